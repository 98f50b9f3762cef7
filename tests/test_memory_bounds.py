"""Sizes a document claims do not become allocations: a block record, a mask band, a vector
stroke, a template surface, a block grid or a thumbnail that asks for gigabytes fails cleanly or
falls back, and the process stays small.

Each case runs in a child interpreter whose address space is limited (RLIMIT_AS, 3 GiB), so a
regression fails the test instead of exhausting the machine; the child reports what the call
returned and its peak resident size. Skipped under a sanitizer runtime (its shadow memory does not
fit the limit) and off Linux."""
from __future__ import annotations

import functools
import json
import os
import struct
import subprocess
import sys
import zlib

import pytest

import clipbuild as cb

ADDRESS_LIMIT = 3 << 30          # bytes of address space the child may map
PEAK_LIMIT_MIB = 256             # resident size a bounded call stays under (the interpreter needs ~20)
W, H = 64, 48

pytestmark = pytest.mark.skipif(
    not sys.platform.startswith("linux") or "asan" in os.environ.get("LD_PRELOAD", "")
    or "ASAN_OPTIONS" in os.environ,
    reason="needs Linux resource limits and no sanitizer runtime")

# The peak of a child's own memory: VmHWM starts afresh at exec, while ru_maxrss keeps the resident
# size the parent (this test run, which grows) had before the exec.
PEAK = r"""
def peak_mib():
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) for line in status if line.startswith("VmHWM:")) / 1024
"""

CHILD = PEAK + r"""
import json, sys
import vellumio

def layer_index(doc, name):
    return next(i for i, layer in enumerate(doc.layers) if layer.name == name)

action, path = sys.argv[1], sys.argv[2]
if action in ("layer_image", "check", "region", "vector"):
    doc = vellumio.ClipFile()
    assert doc.load(path), doc.error
    if action == "layer_image":
        result = doc.layer_image(layer_index(doc, "L"), "image").count(0)
    elif action == "check":
        result = list(doc.check())
    elif action == "region":
        alpha = doc.layer_region(layer_index(doc, "L"), 0, 0, 1 << 23, 1, "masked")[3::4]
        result = [alpha[:1 << 22].count(255), alpha[1 << 22:].count(0)]
    else:
        result = doc.layer_image(layer_index(doc, "Vector"), "image").count(0)
else:
    writer = vellumio.ClipWriter()
    assert writer.load(path), writer.error
    try:
        if action == "add_layer":
            writer.add_layer(2, "New")
        elif action == "set_pixels":
            writer.set_pixels(2, bytes(%d * %d * 4), %d, %d)
        elif action == "resize":
            writer.resize_canvas(%d, %d)
            writer.save(sys.argv[3])
        result = "ok"
    except RuntimeError as error:
        result = str(error)
print(json.dumps({"result": result, "peak_mib": peak_mib()}))
""" % (W, H, W, H, W, H)


def run_limited(action, path, *extra):
    """{"result": ..., "peak_mib": ...} of CHILD run on `path` under ADDRESS_LIMIT; an exception,
    a crash or a kill fails the test."""
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
    proc = subprocess.run([sys.executable, "-c", CHILD, action, str(path), *map(str, extra)],
                          capture_output=True, text=True, timeout=300, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


# ---------------------------------------------------------------- document pieces
def _name(text):
    return struct.pack(">I", len(text)) + text.encode("utf-16-be")


def data_record(index, stream, usize, w, h):
    """A block record with data whose header claims `usize` uncompressed bytes and w x h pixels."""
    body = (_name("BlockDataBeginChunk") + struct.pack(">5I", index, usize, w, h, 1)
            + struct.pack(">I", len(stream) + 4) + struct.pack("<I", len(stream)) + stream
            + _name("BlockDataEndChunk"))
    return struct.pack(">I", 4 + len(body)) + body


@functools.lru_cache(maxsize=None)
def zeros_stream(n):
    """A zlib stream of n zero bytes (level 1: about 230:1, within what a record may claim)."""
    c, mib = zlib.compressobj(1), bytes(1 << 20)
    parts = [c.compress(mib) for _ in range(n >> 20)]
    parts += [c.compress(bytes(n & ((1 << 20) - 1))), c.flush()]
    return b"".join(parts)


def top_offscreen(layer):
    """SQL for the MainId of the 100% offscreen of a layer's render mipmap."""
    return ("(SELECT Offscreen FROM MipmapInfo WHERE MainId=(SELECT BaseMipmapInfo FROM Mipmap WHERE "
            "MainId=(SELECT LayerRenderMipmap FROM Layer WHERE MainId=%d)))" % layer)


def set_attribute(b, offscreen_sql, blob, ext_id=None):
    sets = "Attribute=X'%s'" % blob.hex() + ("" if ext_id is None else ", BlockData=X'%s'" % ext_id.hex())
    b.post_sql.append("UPDATE Offscreen SET %s WHERE MainId=%s" % (sets, offscreen_sql))


UNCOMPRESSED = 1 << 28           # 256 MiB of planes claimed by one record


def block_claim_doc(layout):
    """Layer "L" whose 100% offscreen holds one record claiming UNCOMPRESSED bytes of planes:
    "side" as a 16384 x 16384 alpha block (the attribute's block size agreeing), "plane-offset" as a
    256 x 256 grey block whose grey plane starts UNCOMPRESSED - 65536 bytes in."""
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("L", None, levels=False, thumbnail=False)
    stream = zeros_stream(UNCOMPRESSED)
    if layout == "side":
        side = 1 << 14
        record = data_record(0, stream, UNCOMPRESSED, side, side)
        attr = cb.attribute(W, H, [len(record)], num_channels=0, cols=1, rows=1, block_width=side,
                            block_height=side)
    else:
        record = data_record(0, stream, UNCOMPRESSED, 256, 256)
        attr = cb.attribute(W, H, [len(record)], num_channels=1, bit_depth=8,
                            plane_bytes=UNCOMPRESSED - 65536, cols=1, rows=1)
    ext_id = cb.new_ext_id(700)
    b.add_external(ext_id, record + cb.trailers(1))
    set_attribute(b, top_offscreen(lid), attr, ext_id)
    return b.build()


# ---------------------------------------------------------------- reader
@pytest.mark.parametrize("layout", ["side", "plane-offset"])
def test_block_record_claiming_huge_planes_is_not_inflated(tmp_path, layout):
    path = tmp_path / "doc.clip"
    path.write_bytes(block_claim_doc(layout))
    # the layer reads as a transparent window, as for any block that fails its checks
    image = run_limited("layer_image", path)
    assert image["result"] == W * H * 4
    assert image["peak_mib"] < PEAK_LIMIT_MIB
    # the check reports the block instead of decoding it
    check = run_limited("check", path)
    ok, report = check["result"]
    assert not ok and "ブロック展開失敗" in report and " block 0\n" in report
    assert check["peak_mib"] < PEAK_LIMIT_MIB


def test_mask_band_is_no_taller_than_the_window(tmp_path):
    # a 2^23 x 1 region of an opaque red layer whose mask surface (2^22 wide, one transparent
    # block) starts at x = 2^22: the mask's band scratch is one row of the overlap, not a whole
    # block row of 256 (4 GiB), and the mask is applied
    b = cb.ClipBuilder(W, 1)
    lid = b.add_layer("L", None, init_color=0xFF0000FF, mask=bytes(W), mask_offset=(1 << 22, 0),
                      levels=False, thumbnail=False)
    set_attribute(b, top_offscreen(lid),
                  cb.attribute(1 << 23, 1, [104], init_color=0xFF0000FF, init_entries=4, cols=1, rows=1))
    mask_sql = ("(SELECT Offscreen FROM MipmapInfo WHERE MainId=(SELECT BaseMipmapInfo FROM Mipmap WHERE "
                "MainId=(SELECT LayerLayerMaskMipmap FROM Layer WHERE MainId=%d)))" % lid)
    set_attribute(b, mask_sql, cb.attribute(1 << 22, 1, [104], num_channels=0, cols=1, rows=1))
    path = tmp_path / "doc.clip"
    path.write_bytes(b.build())
    out = run_limited("region", path)
    assert out["result"] == [1 << 22, 1 << 22]     # left half kept opaque, right half masked out
    assert out["peak_mib"] < PEAK_LIMIT_MIB


def stroke_chunk(points, size=4.0):
    """One stroke record: 88-byte header (hs 88, ps 88, point count, brush size at 76), then one
    88-byte point (x, y as f64, pressure 1 as f32 at 36) per (x, y)."""
    head = bytearray(88)
    struct.pack_into(">5I", head, 0, 88, 72, 88, 88, len(points))
    struct.pack_into(">I", head, 20, 0x2081)
    struct.pack_into(">d", head, 76, size)
    point = bytearray(88)
    out = [bytes(head)]
    for x, y in points:
        struct.pack_into(">dd", point, 0, x, y)
        struct.pack_into(">f", point, 36, 1.0)
        out.append(bytes(point))
    return b"".join(out)


def test_vector_stroke_flattening_to_millions_of_samples_draws_nothing(tmp_path):
    # 32768 points 1100 pixels apart: each segment flattens to 512 pieces, 16.8 million samples in
    # all (400 MB), far beyond what any real stroke needs; the layer draws nothing instead
    points = [(2.0 + 1100.0 * (i & 1), 10.0) for i in range(1 << 15)]
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("Vector", None, layer_type=0, extra=dict(VectorNormalStrokeIndex=1))
    ext_id = cb.new_ext_id(701)
    b.add_external(ext_id, stroke_chunk(points))
    b.post_sql += ["CREATE TABLE VectorObjectList(_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, MainId INTEGER, "
                   "CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
                   "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) VALUES (1, 1, %d, X'%s')"
                   % (lid, ext_id.hex())]
    path = tmp_path / "doc.clip"
    path.write_bytes(b.build())
    out = run_limited("vector", path)
    assert out["result"] == W * H * 4                # every byte 0: nothing drawn
    assert out["peak_mib"] < PEAK_LIMIT_MIB


# ---------------------------------------------------------------- writer
WRITER_CLAIMS = [
    # a template whose 100% level claims 25000 x 25000 pixels (2.5 GB of transparent pixels)
    pytest.param("add_layer", dict(width=25000, height=25000, cols=1, rows=1), id="template-surface"),
    # 20000 x 20000 blocks: one tile would be 1.6 GB
    pytest.param("set_pixels", dict(width=W, height=H, cols=1, rows=1, block_width=20000, block_height=20000),
                 id="block-size"),
    # a 2048 x 2048 grid over a 64 x 48 image with one listed size: 4 million records (470 MB)
    pytest.param("set_pixels", dict(width=W, height=H, cols=2048, rows=2048), id="block-grid"),
]


@pytest.mark.parametrize("action, geometry", WRITER_CLAIMS)
def test_writer_refuses_claimed_geometry_before_allocating(tmp_path, action, geometry):
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("L", cb.pattern(W, H), levels=False)
    g = dict(geometry)
    set_attribute(b, top_offscreen(lid), cb.attribute(g.pop("width"), g.pop("height"), [104], **g))
    path = tmp_path / "doc.clip"
    path.write_bytes(b.build())
    out = run_limited(action, path)
    assert out["result"] == "buildChunkPayload failed"
    assert out["peak_mib"] < PEAK_LIMIT_MIB


def test_resize_skips_thumbnail_claiming_impossible_surface(tmp_path):
    # a thumbnail claiming 5931520 x 5931520 pixels would be rewritten with 536 million block
    # sizes (a 2 GiB blob no database value can hold); it is left as it was
    b = cb.ClipBuilder(W, H)
    b.add_layer("L", cb.pattern(W, H), levels=False)
    blob = cb.attribute(5931520, 5931520, [104], cols=1, rows=1)
    thumb_sql = "(SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=(SELECT LayerRenderThumbnail " \
                "FROM Layer WHERE MainId=2))"
    set_attribute(b, thumb_sql, blob)
    path, saved = tmp_path / "doc.clip", tmp_path / "out.clip"
    path.write_bytes(b.build())
    out = run_limited("resize", path, saved)
    assert out["result"] == "ok"
    assert out["peak_mib"] < PEAK_LIMIT_MIB
    conn = cb.read_db(saved.read_bytes())
    after = conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=%s" % thumb_sql).fetchone()[0]
    assert bytes(after) == blob


# ---------------------------------------------------------------- memory budget
BUDGET_CHILD = PEAK + r"""
import json, os, sys
import vellumio

path, budget = sys.argv[1], int(sys.argv[2])
action = sys.argv[3] if len(sys.argv) > 3 else "merged_image"
vellumio.set_memory_budget(budget)
doc = vellumio.ClipFile()
assert doc.load(path), doc.error
try:
    if action == "merged_image":
        result = len(doc.merged_image())
    elif action.startswith("window "):
        result = len(doc.composite(rect=[int(v) for v in action.split()[1:]]))
    elif action.startswith("export "):
        out = path + "." + action.split()[1]
        doc.export(out)
        result = os.path.getsize(out)
    elif action.startswith("resize "):
        from vellumio import editor
        width, height = (int(v) for v in action.split()[1:])
        with editor.Editor(path) as ed:
            ed.resize(width, height)
            ed.save(path + ".resized.clip")
        resized = vellumio.ClipFile()
        assert resized.load(path + ".resized.clip"), resized.error
        result = [resized.width, resized.height]
except MemoryError as error:
    result = "MemoryError: " + str(error)
    # a refused export or resize leaves no file behind
    assert sorted(os.listdir(os.path.dirname(path))) == ["doc.clip"], os.listdir(os.path.dirname(path))
vellumio.set_memory_budget(0)
print(json.dumps({"result": result, "budget_after": vellumio.memory_budget(),
                  "peak_mib": peak_mib()}))
"""

BIG = 12000                      # a 12000 x 12000 canvas: 576,000,000 bytes per canvas-size buffer


def nested_folders_doc(composite):
    """Three folders nested in each other (blend `composite`: 0 isolates, 30 passes through) around
    one small layer, on a BIG x BIG canvas."""
    b = cb.ClipBuilder(BIG, BIG)
    parent = 0
    for depth in range(3):
        parent = b.add_folder("F%d" % depth, parent=parent, composite=composite)
    b.add_layer("L", cb.solid(64, 64, (10, 20, 30, 255)), parent=parent, size=(64, 64), offset=(100, 100),
                levels=False, thumbnail=False)
    return b.build()


def run_budget(path, budget, *action):
    """The budget child's report for `action` on `path` under ADDRESS_LIMIT."""
    def limit():
        import resource
        resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_LIMIT, ADDRESS_LIMIT))
    proc = subprocess.run([sys.executable, "-c", BUDGET_CHILD, str(path), str(budget), *action], capture_output=True,
                          text=True, timeout=300, preexec_fn=limit)
    assert proc.returncode == 0, proc.stderr[-3000:]
    return json.loads(proc.stdout.splitlines()[-1])


@pytest.mark.parametrize("composite, budget, want", [
    # the composite (576 MB) and the first isolated folder's buffer (576 MB more) exceed 1 GiB:
    # refused before the folder's buffer is allocated
    pytest.param(0, 1 << 30, "MemoryError: the composite needs more memory than the budget allows: "
                 "576000000 bytes held and 576000000 more needed for a folder or clipping group, "
                 "budget 1073741824 bytes (raise it with set_memory_budget)", id="isolated-folders-past-budget"),
    # the canvas alone is past a budget of 500 MB
    pytest.param(30, 500_000_000, "MemoryError: the composite needs more memory than the budget allows: "
                 "576000000 bytes for the canvas, budget 500000000 bytes (raise it with set_memory_budget)",
                 id="canvas-past-budget"),
    # pass-through folders draw into the composite itself: within the same 1 GiB
    pytest.param(30, 1 << 30, BIG * BIG * 4, id="pass-through-within-budget"),
])
def test_composite_past_the_memory_budget_fails_before_allocating(tmp_path, composite, budget, want):
    path = tmp_path / "doc.clip"
    path.write_bytes(nested_folders_doc(composite))
    out = run_budget(path, budget)
    assert out["result"] == want
    assert out["budget_after"] == 4 << 30
    assert out["peak_mib"] < 2 * BIG * BIG * 4 / (1 << 20) + 200   # the composite and its copy, no more


PAST = "MemoryError: the %s needs more memory than the budget allows: "
BUDGET_TAIL = ", budget 500000000 bytes (raise it with set_memory_budget)"


@pytest.mark.parametrize("action, want", [
    # a window of the whole canvas is the canvas; a small one fits (its folders' buffers are
    # window-sized too)
    pytest.param("window 0 0 12000 12000", PAST % "composite" + "576000000 bytes for the window" + BUDGET_TAIL,
                 id="window-past-budget"),
    pytest.param("window 100 100 300 200", 300 * 200 * 4, id="small-window-within-budget"),
    # every export carries the merged image: refused before a byte is written
    pytest.param("export psd", PAST % "export" + "576000000 bytes for the merged image" + BUDGET_TAIL,
                 id="export-psd-past-budget"),
    pytest.param("export ora", PAST % "export" + "576000000 bytes for the merged image" + BUDGET_TAIL,
                 id="export-ora-past-budget"),
])
def test_partial_composite_and_export_past_the_budget(tmp_path, action, want):
    path = tmp_path / "doc.clip"
    path.write_bytes(nested_folders_doc(0))
    out = run_budget(path, 500_000_000, action)
    assert out["result"] == want
    assert out["peak_mib"] < 200


@pytest.mark.parametrize("size, want", [
    # one layer scaled to 12000 x 12000 holds more than 2 GB on the way: refused before the
    # writer or anything else changes
    pytest.param((12000, 12000), "MemoryError: the resize needs more memory than the budget allows: "
                 "%d bytes for one layer scaled from 64 x 48 to 12000 x 12000, budget 1073741824 bytes "
                 "(raise it with set_memory_budget)" % (4 * (64 * 48 + 64 * 48 + 12000 * 48 + 4 * 12000 * 12000)),
                 id="resize-past-budget"),
    pytest.param((256, 192), [256, 192], id="resize-within-budget"),
])
def test_resize_past_the_budget_fails_before_allocating(tmp_path, size, want):
    pytest.importorskip("PIL.Image")
    b = cb.ClipBuilder(W, H)
    b.add_layer("L", cb.pattern(W, H, seed=3))
    path = tmp_path / "doc.clip"
    path.write_bytes(b.build())
    out = run_budget(path, 1 << 30, "resize %d %d" % size)
    assert out["result"] == want
    assert out["peak_mib"] < 200
