"""ClipWriter: load and save over the container, ExternalChunk reconciliation, atomic saves, external
ids, pixel replacement and layer attributes, and the Python class around them."""
from __future__ import annotations

import os
import sqlite3
import stat
import struct
import subprocess
import sys
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths
from test_payload import (TOP_OFFSCREEN_SQL, bgra, chunks_by_id, decode_surface, parse_attribute,
                          top_offscreen)

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")

SAMPLES = [pytest.param(p, id=Path(p).stem) for p in sample_paths()]
M64 = (1 << 64) - 1
GOLDEN = 0x9E3779B97F4A7C15


# ---------------------------------------------------------------- helpers
def reference_ids(seed: int, count: int) -> list:
    """The identifier sequence of the xorshift64 (13, 7, 17) generator, computed here on its own;
    a zero state continues as the golden-ratio state."""
    s, out = seed or GOLDEN, []
    for _ in range(count):
        digits = []
        for _ in range(32):
            s ^= (s << 13) & M64
            s ^= s >> 7
            s ^= (s << 17) & M64
            digits.append("0123456789ABCDEF"[(s & 0xFFFFFFFF) >> 28])
        out.append("extrnlid" + "".join(digits))
    return out


def check_container(data: bytes):
    """The layout a save writes: header size field = file length; CHNKHead, CHNKExta..., CHNKSQLi,
    CHNKFoot last and ending the file; head bytes 8..15 = offset of the CHNKSQLi tag; one
    ExternalChunk row (TEXT id) per chunk whose Offset is the chunk's CHNKExta tag."""
    chunks = cb.walk_chunks(data)
    tags = [t for t, _, _ in chunks]
    assert tags[0] == b"CHNKHead" and tags[-2:] == [b"CHNKSQLi", b"CHNKFoot"]
    assert set(tags[1:-2]) <= {b"CHNKExta"}
    assert struct.unpack_from(">Q", data, 8)[0] == len(data)
    assert chunks[-1][1] + 16 == len(data)
    head_pos, sql_pos = chunks[0][1], chunks[-2][1]
    assert struct.unpack_from(">Q", data, head_pos + 16 + 8)[0] == sql_pos
    conn = cb.read_db(data)
    rows = conn.execute("SELECT ExternalID, Offset, typeof(ExternalID) FROM ExternalChunk").fetchall()
    assert {t for _, _, t in rows} <= {"text"}
    assert sorted((r[0], r[1]) for r in rows) == sorted(
        (ext.decode("ascii"), pos) for ext, (pos, _) in chunks_by_id(data).items())
    assert len(rows) == tags.count(b"CHNKExta")


def save(writer, path) -> bytes:
    n = writer.save(str(path))
    data = Path(path).read_bytes()
    assert n == len(data)
    return data


def loaded(path) -> "vellumio.ClipWriter":
    w = vellumio.ClipWriter()
    assert w.load(str(path)) is True
    return w


def rgba_of(bgra_bytes: bytes) -> bytes:
    return bgra(bgra_bytes)        # the swap is its own inverse


def clear_transparent(rgba) -> np.ndarray:
    """R, G, B, A array with every fully transparent pixel set to 0, 0, 0, 0 (the format keeps
    no colour where alpha is 0 in an empty block)."""
    a = np.frombuffer(rgba, np.uint8).reshape(-1, 4).copy()
    a[a[:, 3] == 0] = 0
    return a


def painted_image(w: int, h: int, seed: int) -> bytes:
    """Colour and alpha varying per pixel, fully transparent along one row and in the top-left
    256 x 256 block when there is more than one block (so one record is written empty)."""
    y, x = np.mgrid[0:h, 0:w].astype(np.uint32)
    img = np.empty((h, w, 4), np.uint8)
    img[..., 0] = (7 * x + 3 * y + seed) & 255
    img[..., 1] = (11 * y + 5 * seed) & 255
    img[..., 2] = (x * y + seed) & 255
    img[..., 3] = (x + 2 * y + 13 * seed) & 255
    if w > 256 or h > 256:
        img[:256, :256, 3] = 0
    img[min(h - 1, 200), :, 3] = 0
    return img.tobytes()


def reader_images(path) -> dict:
    """main_id -> layer_image(index, "image") of every layer, or None while the reader cannot
    decode layers."""
    doc = vellumio.ClipFile()
    assert doc.load(str(path)) is True
    try:
        return {layer.main_id: doc.layer_image(layer.index, "image") for layer in doc.layers}
    except RuntimeError:
        return None


def layer_rows(data: bytes) -> dict:
    conn = cb.read_db(data)
    conn.row_factory = sqlite3.Row
    return {r["MainId"]: dict(r) for r in conn.execute("SELECT * FROM Layer")}


# ---------------------------------------------------------------- the Python class
def test_class_docstring_and_member_order():
    assert vellumio.ClipWriter.__doc__ == (
        "Writer for .clip files. Mirrors tools/orvane_write.py.\n"
        "Rules CLIP STUDIO enforces but a tolerant reader cannot see:\n"
        " * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT\n"
        " * BlockCheckSum must be 0 (a wrong non-zero value is rejected)\n"
        " * Mipmap.MipmapCount must equal the number of levels, or CSP crashes")
    members = ["__init__", "load", "save", "set_layer_attr", "set_pixels", "add_layer", "delete_layer",
               "set_canvas_preview", "resize_canvas", "set_external_id_seed"]
    assert [m for m in vars(vellumio.ClipWriter) if m in members] == members
    docs = {
        "save": "Recompute every chunk offset, update ExternalChunk, serialize the database and write "
                "the file. Returns the byte count.",
        "set_layer_attr": "Layer attributes (opacity is 0..256, **not 255**).",
        "set_pixels": "Replace the 100% mipmap of a layer. Also drops the stale thumbnail.",
        "set_external_id_seed": "Fix the random seed for new external ids (tests).",
    }
    for name, doc in docs.items():
        assert getattr(vellumio.ClipWriter, name).__doc__.rstrip().endswith("\n" + doc)


def test_writer_accepts_no_new_attributes():
    with pytest.raises(AttributeError):
        vellumio.ClipWriter().extra = 1


BAD_CALLS = [
    pytest.param(lambda w: w.set_pixels(2.0, bytes(16), 2, 2), TypeError, None, id="float-id"),
    pytest.param(lambda w: w.set_pixels(2, "text" * 4, 2, 2), TypeError, None, id="str-pixels"),
    pytest.param(lambda w: w.set_pixels(2, bytes(16), -2, -2), TypeError, None, id="negative-width"),
    pytest.param(lambda w: w.set_pixels(2, bytes(16), 2**32, 1), TypeError, None, id="width-33-bits"),
    pytest.param(lambda w: w.set_pixels(2, bytes(15), 2, 2), ValueError, "pixel buffer size mismatch",
                 id="15-bytes-for-2x2"),
    pytest.param(lambda w: w.set_pixels(2, bytearray(16), 3, 2), ValueError, "pixel buffer size mismatch",
                 id="16-bytes-for-3x2"),
    pytest.param(lambda w: w.set_pixels(2, bytearray(16), 2, 2), RuntimeError,
                 "pixel size does not match the 100% mipmap", id="16-bytes-pass-the-size-check"),
    pytest.param(lambda w: w.set_layer_attr(2, opacity=1.5), TypeError, None, id="float-opacity"),
    pytest.param(lambda w: w.set_layer_attr(2, name=5, opacity=10), RuntimeError, "int", id="int-name"),
    pytest.param(lambda w: w.set_layer_attr(2, name=[b"x"]), RuntimeError, "list", id="list-name"),
    pytest.param(lambda w: w.set_layer_attr(99), RuntimeError, "no such layer", id="unknown-layer"),
    pytest.param(lambda w: w.set_layer_attr(-2, opacity=5), RuntimeError, "no such layer", id="negative-id"),
    pytest.param(lambda w: w.set_external_id_seed(-1), TypeError, None, id="negative-seed"),
    pytest.param(lambda w: w.set_external_id_seed(2**64), TypeError, None, id="seed-65-bits"),
    pytest.param(lambda w: w.add_layer(2, "N", bgra=123), TypeError,
                 "Object of type 'int' is not an instance of 'buffer'", id="add-layer-int-pixels"),
    pytest.param(lambda w: w.add_layer(2, "N", bgra=bytes(16), width=3, height=2), ValueError,
                 "pixel buffer size mismatch", id="add-layer-wrong-size"),
    pytest.param(lambda w: w.add_layer(2, 5), TypeError, None, id="add-layer-int-name"),
    pytest.param(lambda w: w.set_canvas_preview(123, 2, 2), TypeError, None, id="preview-not-buffer"),
    pytest.param(lambda w: w.set_canvas_preview(bytes(16), 3, 2), ValueError, "pixel buffer size mismatch",
                 id="preview-wrong-size"),
    pytest.param(lambda w: w.delete_layer(99), RuntimeError, "no such layer", id="delete-unknown"),
]


@pytest.mark.parametrize("call, exc, text", BAD_CALLS)
def test_bad_calls_raise_and_change_nothing(tmp_path, write_clip, minimal_clip, call, exc, text):
    w = loaded(write_clip(minimal_clip))
    with pytest.raises(exc) as err:
        call(w)
    if exc is RuntimeError and text in ("int", "list"):      # the binding library's cast failure
        assert "Unable to cast" in str(err.value) and text in str(err.value)
    elif text is not None:
        assert str(err.value) == text
    assert save(w, tmp_path / "out.clip") == minimal_clip


def test_load_and_save_take_bytes_paths(tmp_path, write_clip, minimal_clip):
    path = write_clip(minimal_clip)
    w = vellumio.ClipWriter()
    assert w.load(os.fsencode(path)) is True
    assert w.save(os.fsencode(str(tmp_path / "b.clip"))) == len(minimal_clip)
    assert (tmp_path / "b.clip").read_bytes() == minimal_clip
    assert w.set_external_id_seed(2**64 - 1) is None


def test_save_without_load():
    with pytest.raises(RuntimeError) as err:
        vellumio.ClipWriter().save("/nonexistent/never.clip")
    assert str(err.value) == "save failed: not loaded"


# ---------------------------------------------------------------- load
def _base():
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Paint", cb.pattern(64, 48))
    return b.build()


def _set_u64(data, pos, value):
    return data[:pos] + struct.pack(">Q", value) + data[pos + 8:]


def _chunk_pos(data, tag, nth=0):
    return [p for t, p, _ in cb.walk_chunks(data) if t == tag][nth]


def _mutations():
    base = _base()
    head, exta, sqli = (_chunk_pos(base, t) for t in (b"CHNKHead", b"CHNKExta", b"CHNKSQLi"))
    db = base[sqli + 16:_chunk_pos(base, b"CHNKFoot")]
    return [
        ("empty", b"", "not a .clip file"),
        ("63-bytes", base[:63], "not a .clip file"),
        ("bad-magic", b"XSFCHUNK" + base[8:], "not a .clip file"),
        ("unknown-tag", base[:exta] + cb.chunk(b"CHNKJunk", b"abc") + base[exta:], "unknown chunk"),
        ("no-database", base[:sqli] + cb.chunk(b"CHNKFoot", b""), "no CHNKSQLi chunk"),
        ("empty-database", base[:sqli] + cb.chunk(b"CHNKSQLi", b"") + cb.chunk(b"CHNKFoot", b""),
         "no CHNKSQLi chunk"),
        ("first-chunk-past-end", _set_u64(base, 16, len(base) + 10), "no CHNKSQLi chunk"),
        ("head-length-past-end", _set_u64(base, head + 8, len(base)), "truncated chunk"),
        ("head-length-wraps", _set_u64(base, head + 8, M64 - 8), "truncated chunk"),
        ("exta-fixed-fields-cut", base[:exta + 60], "truncated chunk"),
        ("exta-data-past-end", _set_u64(base, exta + 64, len(base)), "truncated chunk"),
        ("exta-data-wraps", _set_u64(base, exta + 64, M64 - 70), "truncated chunk"),
        ("database-past-end", base[:sqli] + cb.chunk(b"CHNKSQLi", db)[:-1], "truncated chunk"),
        ("database-length-wraps", _set_u64(base, sqli + 8, M64), "truncated chunk"),
    ]


@pytest.mark.parametrize("name, data, message", [pytest.param(*m, id=m[0]) for m in _mutations()])
def test_load_rejects(write_clip, name, data, message):
    path = write_clip(data)
    with pytest.raises(RuntimeError) as err:
        vellumio.ClipWriter().load(path)
    assert str(err.value) == "load failed: " + message


def test_load_of_missing_file_and_folder(tmp_path):
    for path in (tmp_path / "missing.clip", tmp_path):
        with pytest.raises(RuntimeError) as err:
            vellumio.ClipWriter().load(str(path))
        assert str(err.value) == "load failed: cannot read file"


def test_every_truncation_fails_cleanly(write_clip):
    """Cutting the file anywhere near a chunk boundary gives a load error (or, after the database,
    a document without foot), never a read past the end."""
    base = _base()
    allowed = {"not a .clip file", "no CHNKSQLi chunk", "truncated chunk"}
    foot = _chunk_pos(base, b"CHNKFoot")
    for _, pos, _ in cb.walk_chunks(base):
        for cut in (pos, pos + 7, pos + 16, pos + 30, pos + 71, pos + 72, pos + 200):
            if cut >= len(base):
                continue
            w = vellumio.ClipWriter()
            try:
                w.load(write_clip(base[:cut]))
            except RuntimeError as err:
                assert str(err).removeprefix("load failed: ") in allowed
            else:
                assert cut >= foot


def test_loose_containers_save_in_the_writers_layout(tmp_path, write_clip):
    """A wrong size field, a missing foot and an 8-byte head all load; the save corrects the size,
    adds a zero-length foot and carries the short head unchanged, everything else byte for byte."""
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Paint", cb.pattern(64, 48))
    conn = sqlite3.connect(":memory:")
    conn.deserialize(b.db_bytes())
    off = 24 + 16 + 8                        # the external chunks follow the 8-byte head
    for ext_id, data, _ in b.chunks:
        conn.execute("UPDATE ExternalChunk SET Offset = ? WHERE ExternalID = ?", (off, ext_id.decode()))
        off += 72 + len(data)
    conn.commit()
    clip = cb.container([cb.chunk(b"CHNKHead", b"HEAD8byt")] + [cb.exta(e, d) for e, d, _ in b.chunks]
                        + [cb.chunk(b"CHNKSQLi", conn.serialize())], size=12345)
    out = save(loaded(write_clip(clip)), tmp_path / "out.clip")
    expected = clip + b"CHNKFoot" + bytes(8)
    assert out == expected[:8] + struct.pack(">Q", len(expected)) + expected[16:]


def test_first_chunk_not_at_24_cannot_be_saved(tmp_path, write_clip, minimal_clip):
    chunks = [minimal_clip[p:p + (16 + n if t != b"CHNKExta" else 72 + struct.unpack_from(">Q", minimal_clip, p + 64)[0])]
              for t, p, n in cb.walk_chunks(minimal_clip)]
    w = loaded(write_clip(cb.container(chunks, header_size=32)))
    with pytest.raises(RuntimeError) as err:
        w.save(str(tmp_path / "out.clip"))
    assert str(err.value) == "save failed: internal: binary section size mismatch"
    assert os.listdir(tmp_path) == ["doc.clip"]


# ---------------------------------------------------------------- unedited round trips
@pytest.mark.parametrize("path", SAMPLES)
def test_sample_round_trip_is_byte_identical(tmp_path, path):
    original = Path(path).read_bytes()
    w = loaded(path)
    out = save(w, tmp_path / "out.clip")
    assert out == original
    check_container(out)
    assert save(w, tmp_path / "again.clip") == original          # a save changes nothing
    a, b = vellumio.ClipFile(), vellumio.ClipFile()
    assert a.load(path) and b.load(str(tmp_path / "out.clip"))
    assert [(l.main_id, l.name, l.parent_index, l.left, l.top, l.width, l.height) for l in a.layers] == \
           [(l.main_id, l.name, l.parent_index, l.left, l.top, l.width, l.height) for l in b.layers]
    assert reader_images(tmp_path / "out.clip") == reader_images(path)


def test_fixture_round_trip_is_byte_identical(tmp_path, write_clip, folder_with_clip):
    assert save(loaded(write_clip(folder_with_clip)), tmp_path / "out.clip") == folder_with_clip


def test_reconciliation_inserts_updates_and_deletes_rows(tmp_path, write_clip):
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Paint", cb.pattern(64, 48))
    b.add_layer("Top", cb.pattern(64, 48, seed=1))
    b.add_external(b"extrnlid" + b"A" * 32, b"loose chunk", row=False)        # a chunk without row
    ghost = "extrnlid" + "0" * 32
    b.post_sql += ["INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('%s', 5)" % ghost,
                   "UPDATE ExternalChunk SET Offset = Offset + 3 WHERE rowid = 2"]  # a stale offset
    clip = b.build()
    rows = cb.read_db(clip).execute("SELECT COUNT(*) FROM ExternalChunk").fetchone()[0]
    assert rows == len(chunks_by_id(clip))                   # one missing, one extra
    out = save(loaded(write_clip(clip)), tmp_path / "out.clip")
    check_container(out)
    conn = cb.read_db(out)
    assert conn.execute("SELECT COUNT(*) FROM ExternalChunk WHERE ExternalID = ?", (ghost,)).fetchone()[0] == 0
    assert cb.walk_chunks(out)[1:-2] == cb.walk_chunks(clip)[1:-2]   # chunks where they were


# ---------------------------------------------------------------- saving safely
def test_save_over_the_loaded_file_keeps_mode_and_links(tmp_path, minimal_clip, two_layers):
    real = tmp_path / "real.clip"
    real.write_bytes(two_layers)
    real.chmod(0o640)
    link = tmp_path / "link.clip"
    link.symlink_to(real.name)
    w = vellumio.ClipWriter()
    w.load(str(link))
    w.set_layer_attr(2, name="Renamed")
    w.save(str(link))
    assert link.is_symlink() and stat.S_IMODE(real.stat().st_mode) == 0o640
    assert layer_rows(real.read_bytes())[2]["LayerName"] == "Renamed"
    assert sorted(os.listdir(tmp_path)) == ["link.clip", "real.clip"]


def test_save_to_a_name_at_the_length_limit(tmp_path, write_clip, minimal_clip):
    target = tmp_path / ("n" * 250 + ".clip")
    assert save(loaded(write_clip(minimal_clip)), target) == minimal_clip
    assert sorted(os.listdir(tmp_path)) == sorted(["doc.clip", target.name])


@pytest.mark.parametrize("target", ["missing-folder/out.clip", "a-folder"])
def test_save_to_an_impossible_target(tmp_path, write_clip, minimal_clip, target):
    w = loaded(write_clip(minimal_clip))
    (tmp_path / "a-folder").mkdir()
    with pytest.raises(RuntimeError) as err:
        w.save(str(tmp_path / target))
    assert str(err.value) == "save failed: cannot write file"
    assert sorted(os.listdir(tmp_path)) == ["a-folder", "doc.clip"]
    assert os.listdir(tmp_path / "a-folder") == []


_FAILING_SAVE = r"""
import os, resource, sys
import vellumio
path, how = sys.argv[1], sys.argv[2]
w = vellumio.ClipWriter()
w.load(path)
w.set_layer_attr(2, name="edited")
if how == "fsize":                    # the file system "fills up" half way through the new file
    limit = os.path.getsize(path) // 2
    resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
elif how == "nobody":                 # a folder this process may not write to
    os.setgid(65534)
    os.setuid(65534)
try:
    w.save(path)
except RuntimeError as err:
    print(err)
else:
    print("saved")
"""


@pytest.mark.parametrize("how, message", [
    pytest.param("fsize", "save failed: short write", id="file-size-limit"),
    pytest.param("unwritable", "save failed: cannot write file", id="unwritable-folder"),
])
def test_failed_save_leaves_the_original_untouched(tmp_path, two_layers, how, message):
    folder = tmp_path / "docs"
    folder.mkdir()
    path = folder / "doc.clip"
    path.write_bytes(two_layers)
    if how == "unwritable":
        if os.geteuid() == 0:
            how = "nobody"
        else:
            folder.chmod(0o500)
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(vellumio.__file__).parent)] + [p for p in sys.path if p]))
    try:
        run = subprocess.run([sys.executable, "-c", _FAILING_SAVE, str(path), how], env=env,
                             capture_output=True, text=True, timeout=120)
    finally:
        folder.chmod(0o700)
    assert run.stdout.strip() == message, run.stderr
    assert path.read_bytes() == two_layers
    assert os.listdir(folder) == ["doc.clip"]


# ---------------------------------------------------------------- external ids
def test_reference_generator_gives_the_documented_ids():
    assert reference_ids(1, 2) == ["extrnlid40659EE19383905EA0C7C9AD64557617",
                                   "extrnlid245E2689D2404F14960EB0E783D01DA8"]
    assert reference_ids(42, 1) == ["extrnlid9FD583AEA4A378A5ED05695AFA6762BD"]


def _new_block_ids(before: bytes, after: bytes) -> list:
    """BlockData ids of Offscreen rows added between two files, in MainId order."""
    old = {r[0] for r in cb.read_db(before).execute("SELECT MainId FROM Offscreen")}
    return [bytes(r[1]).decode() for r in cb.read_db(after).execute(
        "SELECT MainId, BlockData FROM Offscreen ORDER BY MainId") if r[0] not in old]


@pytest.mark.parametrize("seed", [1, 42, 0, 2**64 - 1])
def test_seeded_ids_follow_the_generator(tmp_path, write_clip, minimal_clip, seed):
    w = vellumio.ClipWriter()
    w.set_external_id_seed(seed)                     # before the load: the seed survives it
    w.load(write_clip(minimal_clip))
    w.add_layer(2, "One")
    first = _new_block_ids(minimal_clip, save(w, tmp_path / "a.clip"))
    assert len(first) >= 2 and len(set(first)) == len(first)
    assert sorted(first) == sorted(reference_ids(seed, len(first)))
    # a reload continues the sequence instead of restarting it
    w.load(write_clip(minimal_clip))
    w.add_layer(2, "Two")
    second = _new_block_ids(minimal_clip, save(w, tmp_path / "b.clip"))
    assert sorted(second) == sorted(reference_ids(seed, 2 * len(first))[len(first):])


def test_zero_seed_still_gives_distinct_ids(tmp_path, write_clip, minimal_clip):
    w = vellumio.ClipWriter()
    w.load(write_clip(minimal_clip))
    w.set_external_id_seed(0)
    for k in range(5):
        w.add_layer(2, "L%d" % k)
    ids = _new_block_ids(minimal_clip, save(w, tmp_path / "z.clip"))
    assert len(ids) >= 10 and len(set(ids)) == len(ids)
    assert "extrnlid" + "0" * 32 not in ids
    assert sorted(ids) == sorted(reference_ids(GOLDEN, len(ids)))


def test_unseeded_writers_differ(tmp_path, write_clip, minimal_clip):
    ids = []
    for k in range(2):
        w = loaded(write_clip(minimal_clip))
        w.add_layer(2, "New")
        ids.append(_new_block_ids(minimal_clip, save(w, tmp_path / ("%d.clip" % k))))
    assert not set(ids[0]) & set(ids[1])


def test_fixed_seed_edits_are_reproducible(tmp_path, write_clip, two_layers):
    def edit(seed, name):
        w = vellumio.ClipWriter()
        w.set_external_id_seed(seed)
        w.load(write_clip(two_layers))
        new = w.add_layer(2, "Added", bgra=bgra(cb.pattern(64, 48, seed=5)), width=64, height=48)
        w.set_pixels(3, bgra(cb.pattern(64, 48, seed=6, alpha=None)), 64, 48)
        w.set_layer_attr(new, opacity=100, name="Added again")
        return save(w, tmp_path / name)
    a, b, c = edit(7, "a.clip"), edit(7, "b.clip"), edit(8, "c.clip")
    assert a == b and a != c
    check_container(a)


# ---------------------------------------------------------------- layer attributes
ATTRS = [
    pytest.param(dict(opacity=128), {"LayerOpacity": 128}, dict(opacity_raw=128), id="opacity-128"),
    pytest.param(dict(opacity=0), {"LayerOpacity": 0}, dict(opacity_raw=0, opacity=0), id="opacity-0"),
    pytest.param(dict(opacity=256), {"LayerOpacity": 256}, dict(opacity_raw=256, opacity=255), id="opacity-256"),
    pytest.param(dict(visible=0), {"LayerVisibility": 0}, dict(visible=False), id="hide"),
    pytest.param(dict(visible=False, clipping=True), {"LayerVisibility": 0, "LayerClip": 1},
                 dict(visible=False, clipping=True), id="bools-pass-as-ints"),
    pytest.param(dict(composite=2), {"LayerComposite": 2}, dict(composite_raw=2), id="composite"),
    pytest.param(dict(folder=1), {"LayerFolder": 1}, dict(is_group=True), id="folder-flag"),
    pytest.param(dict(name="Nüe 名前"), {"LayerName": "Nüe 名前"}, dict(name="Nüe 名前"), id="name-str"),
    pytest.param(dict(name=b"raw"), {"LayerName": "raw"}, dict(name="raw"), id="name-bytes"),
    pytest.param(dict(name=bytearray(b"ba")), {"LayerName": "ba"}, dict(name="ba"), id="name-bytearray"),
    pytest.param(dict(name=""), {"LayerName": ""}, dict(name=""), id="name-empty"),
    pytest.param(dict(opacity=-1, visible=-7, composite=-1, clipping=-1, folder=-2), {}, {}, id="negatives-leave"),
]


@pytest.mark.parametrize("kwargs, columns, info", ATTRS)
def test_set_layer_attr(tmp_path, write_clip, two_layers, kwargs, columns, info):
    w = loaded(write_clip(two_layers))
    assert w.set_layer_attr(3, **kwargs) is True
    out = save(w, tmp_path / "out.clip")
    before, after = layer_rows(two_layers), layer_rows(out)
    expected = {k: dict(v) for k, v in before.items()}
    expected[3].update(columns)
    assert after == expected
    if not columns:
        assert out == two_layers
    doc = vellumio.ClipFile()
    assert doc.load(str(tmp_path / "out.clip"))
    layer = next(l for l in doc.layers if l.main_id == 3)
    assert {k: getattr(layer, k) for k in info} == info


@pytest.mark.parametrize("kwargs, error, message", [
    pytest.param(dict(opacity=257), RuntimeError, "opacity must be 0..256, got 257", id="opacity-257"),
    pytest.param(dict(opacity=999, name="kept?"), RuntimeError, "opacity must be 0..256, got 999", id="opacity-999"),
    pytest.param(dict(composite=777), RuntimeError, "unknown blend mode code 777", id="composite-777"),
    pytest.param(dict(composite=27, opacity=10), RuntimeError, "unknown blend mode code 27", id="composite-27"),
    pytest.param(dict(name=b"\xff\xfe"), RuntimeError, "layer name is not valid UTF-8", id="name-not-utf8"),
    pytest.param(dict(name=b"\xed\xa0\x80"), RuntimeError, "layer name is not valid UTF-8", id="name-surrogate"),
    pytest.param(dict(name="a\0b", opacity=5), ValueError, "layer name contains a NUL character and cannot be stored",
                 id="name-nul"),
])
def test_set_layer_attr_refuses_values_the_file_cannot_hold(tmp_path, write_clip, two_layers, kwargs, error,
                                                           message):
    w = loaded(write_clip(two_layers))
    with pytest.raises(error) as err:
        w.set_layer_attr(3, **kwargs)
    assert str(err.value) == message
    assert save(w, tmp_path / "out.clip") == two_layers          # nothing was written


def test_set_layer_attr_stops_at_a_missing_column(tmp_path, write_clip):
    b = cb.ClipBuilder(64, 48, omit_columns={"Layer.LayerClip"})
    b.add_layer("Paint", cb.pattern(64, 48))
    clip = b.build()
    w = loaded(write_clip(clip))
    with pytest.raises(RuntimeError) as err:
        w.set_layer_attr(99)
    assert str(err.value) == "no such layer"
    with pytest.raises(RuntimeError) as err:                 # no new message: the last one stays
        w.set_layer_attr(2, opacity=100, composite=3, clipping=1, folder=1, name="late")
    assert str(err.value) == "no such layer"
    row = layer_rows(save(w, tmp_path / "out.clip"))[2]
    assert (row["LayerOpacity"], row["LayerComposite"], row["LayerFolder"], row["LayerName"]) == \
           (100, 3, 0, "Paint")


# ---------------------------------------------------------------- pixel replacement
def _pick_layer(clip: bytes):
    """A layer (not a folder, no layer colour) whose 100% level is RGBA without init colour, or
    None when the document has none (a document of fill layers only).
    Raster layers whose thumbnail has a chunk come first, surfaces placed away from the canvas
    origin before others."""
    conn = cb.read_db(clip)
    columns = {r[1] for r in conn.execute("PRAGMA table_info(Layer)")}
    colour = "AND COALESCE(DrawColorEnable, 0) = 0 " if "DrawColorEnable" in columns else ""
    chunks = chunks_by_id(clip)
    candidates = []
    for lid, layer_type, placed in conn.execute(
            "SELECT MainId, LayerType, COALESCE(LayerOffsetX + LayerRenderOffscrOffsetX, 0) != 0 OR "
            "COALESCE(LayerOffsetY + LayerRenderOffscrOffsetY, 0) != 0 FROM Layer WHERE LayerRenderMipmap "
            "AND NOT (LayerFolder & 1) AND NOT (LayerType & 256) " + colour + "ORDER BY MainId"):
        attr = parse_attribute(bytes(conn.execute(
            "SELECT Attribute FROM Offscreen WHERE MainId = " + TOP_OFFSCREEN_SQL % lid).fetchone()[0]))
        thumb = conn.execute("SELECT o.BlockData FROM Layer l JOIN LayerThumbnail t ON t.MainId = "
                             "l.LayerRenderThumbnail JOIN Offscreen o ON o.MainId = t.ThumbnailOffscreen "
                             "WHERE l.MainId = ?", (lid,)).fetchone()
        if attr["num_channels"] == 4 and attr["init_flag"] == 0:
            thumb_chunk = bool(thumb and thumb[0] is not None and bytes(thumb[0]) in chunks)
            candidates.append((not (layer_type & 1 and thumb_chunk), not placed, lid))
    return min(candidates)[2] if candidates else None


def _chain(conn, layer_id):
    """Offscreen ids of a layer's render mipmap levels, 100% first."""
    info = conn.execute("SELECT m.BaseMipmapInfo FROM Layer l JOIN Mipmap m ON m.MainId = l.LayerRenderMipmap "
                        "WHERE l.MainId = ?", (layer_id,)).fetchone()[0]
    out, seen = [], set()
    while info and info not in seen:
        seen.add(info)
        off, info = conn.execute("SELECT Offscreen, NextIndex FROM MipmapInfo WHERE MainId = ?", (info,)).fetchone()
        out.append(off)
    return out


@pytest.fixture(scope="module")
def edited_samples(tmp_path_factory):
    """Per sample: set_pixels on one layer, saved. path -> (original, saved path, layer, image)."""
    folder = tmp_path_factory.mktemp("edited")
    out = {}
    for path in sample_paths():
        original = Path(path).read_bytes()
        conn = cb.read_db(original)
        layer = _pick_layer(original)
        if layer is None:
            continue
        attr = parse_attribute(bytes(conn.execute(
            "SELECT Attribute FROM Offscreen WHERE MainId = " + TOP_OFFSCREEN_SQL % layer).fetchone()[0]))
        img = painted_image(attr["width"], attr["height"], seed=layer)
        w = loaded(path)
        assert w.set_pixels(layer, bgra(img), attr["width"], attr["height"]) is True
        saved = folder / Path(path).name
        save(w, saved)
        out[path] = (original, saved, layer, img)
    return out


@pytest.mark.parametrize("path", SAMPLES)
def test_set_pixels_on_sample(edited_samples, path):
    if path not in edited_samples:
        pytest.skip("the document has no raster layer with an RGBA surface")
    original, saved, layer, img = edited_samples[path]
    data = saved.read_bytes()
    check_container(data)
    old, new = cb.read_db(original), cb.read_db(data)
    levels = _chain(old, layer)
    # the 100% level decodes to exactly the pixels written
    attr, surface = decode_surface(data, levels[0])
    assert np.array_equal(clear_transparent(surface), clear_transparent(img))
    assert (attr["block_sizes"][0] == cb.EMPTY_RECORD) == (len(attr["block_sizes"]) > 1)
    # the thumbnail's chunk is gone and every refresh column holds 50
    thumb = old.execute("SELECT LayerRenderThumbnail FROM Layer WHERE MainId = ?", (layer,)).fetchone()[0]
    thumb_ext = bytes(old.execute("SELECT o.BlockData FROM LayerThumbnail t JOIN Offscreen o "
                                  "ON o.MainId = t.ThumbnailOffscreen WHERE t.MainId = ?", (thumb,)).fetchone()[0])
    assert thumb_ext not in chunks_by_id(data)
    new.row_factory = sqlite3.Row
    row = dict(new.execute("SELECT * FROM LayerThumbnail WHERE MainId = ?", (thumb,)).fetchone())
    flags = {k: v for k, v in row.items() if "NeedRefresh" in k}
    assert flags and set(flags.values()) == {50}
    old.row_factory = sqlite3.Row
    old_row = dict(old.execute("SELECT * FROM LayerThumbnail WHERE MainId = ?", (thumb,)).fetchone())
    assert {k: v for k, v in row.items() if k not in flags} == {k: v for k, v in old_row.items() if k not in flags}
    # every other chunk is carried over byte for byte, in its order
    before, after = chunks_by_id(original), chunks_by_id(data)
    layer_ext = bytes(old.execute("SELECT BlockData FROM Offscreen WHERE MainId = ?", (levels[0],)).fetchone()[0])
    assert list(after) == [e for e in before if e != thumb_ext] + ([layer_ext] if layer_ext not in before else [])
    assert (thumb_ext in before) == (len(after) == len(before) - 1 + (layer_ext not in before))
    assert all(after[e][1] == before[e][1] for e in after if e != layer_ext)
    # the database changed only in the edited rows
    changed_offscreens = [r["MainId"] for r in new.execute("SELECT * FROM Offscreen")
                          if dict(r) != dict(old.execute("SELECT * FROM Offscreen WHERE MainId = ?",
                                                         (r["MainId"],)).fetchone())]
    assert changed_offscreens == [levels[0]]
    assert layer_rows(data) == layer_rows(original)
    assert len(levels) >= 2                                      # lower levels kept (checked above)


@pytest.mark.parametrize("path", SAMPLES)
def test_set_pixels_on_sample_reads_back_in_the_reader(edited_samples, path):
    if path not in edited_samples:
        pytest.skip("the document has no raster layer with an RGBA surface")
    original, saved, layer, img = edited_samples[path]
    before, after = reader_images(path), reader_images(saved)
    if before is None:
        pytest.skip("the reader cannot decode layer images in this build")
    if not cb.read_db(original).execute("SELECT LayerType & 1 FROM Layer WHERE MainId = ?", (layer,)).fetchone()[0]:
        pytest.skip("the edited layer is not a raster layer: the reader draws its kind from other data")
    assert {k: v for k, v in after.items() if k != layer} == {k: v for k, v in before.items() if k != layer}
    # the reader returns the canvas-aligned window of the layer's surface
    doc = vellumio.ClipFile()
    doc.load(str(saved))
    info = next(l for l in doc.layers if l.main_id == layer)
    sx, sy = cb.read_db(original).execute(
        "SELECT COALESCE(LayerOffsetX, 0) + COALESCE(LayerRenderOffscrOffsetX, 0), COALESCE(LayerOffsetY, 0) "
        "+ COALESCE(LayerRenderOffscrOffsetY, 0) FROM Layer WHERE MainId = ?", (layer,)).fetchone()
    attr = parse_attribute(bytes(cb.read_db(original).execute(
        "SELECT Attribute FROM Offscreen WHERE MainId = " + TOP_OFFSCREEN_SQL % layer).fetchone()[0]))
    surface = np.frombuffer(img, np.uint8).reshape(attr["height"], attr["width"], 4)
    expected = np.zeros((info.height, info.width, 4), np.uint8)
    x0, y0 = max(info.left, sx), max(info.top, sy)
    x1, y1 = min(info.left + info.width, sx + attr["width"]), min(info.top + info.height, sy + attr["height"])
    if x1 > x0 and y1 > y0:
        expected[y0 - info.top:y1 - info.top, x0 - info.left:x1 - info.left] = surface[y0 - sy:y1 - sy, x0 - sx:x1 - sx]
    got = rgba_of(after[layer])
    assert np.array_equal(clear_transparent(got), clear_transparent(expected.tobytes()))


def test_set_pixels_without_thumbnail_and_with_lost_chunk(tmp_path, write_clip):
    b = cb.ClipBuilder(300, 200)
    b.add_layer("NoThumb", cb.pattern(300, 200), thumbnail=False)
    b.add_layer("Lost", cb.pattern(300, 200, seed=1))
    lost = b.chunks[len(cb.mip_levels(300, 200))][0]              # "Lost"'s 100% chunk follows NoThumb's levels
    clip = b.build()
    conn = cb.read_db(clip)
    assert bytes(conn.execute("SELECT BlockData FROM Offscreen WHERE MainId = " + TOP_OFFSCREEN_SQL % 3)
                 .fetchone()[0]) == lost
    # drop "Lost"'s chunk from the file (its ExternalChunk row stays): the replacement is appended
    # after the other chunks and the row gets the new offset
    stripped = cb.container([cb.head_chunk(0)] + [cb.exta(e, d) for e, (_, d) in chunks_by_id(clip).items()
                                                  if e != lost]
                            + [cb.chunk(b"CHNKSQLi", b.db_bytes()), cb.chunk(b"CHNKFoot", b"")])
    w = loaded(write_clip(stripped))
    img2, img3 = cb.pattern(300, 200, seed=7, alpha=None), cb.pattern(300, 200, seed=8)
    w.set_pixels(2, bgra(img2), 300, 200)
    w.set_pixels(3, bgra(img3), 300, 200)
    out = save(w, tmp_path / "out.clip")
    check_container(out)
    assert list(chunks_by_id(out))[-1] == lost
    for layer, img in ((2, img2), (3, img3)):
        _, surface = decode_surface(out, top_offscreen(cb.read_db(out), layer))
        assert np.array_equal(clear_transparent(surface), clear_transparent(img))


def test_set_pixels_drops_every_copy_of_the_thumbnail_chunk(tmp_path, write_clip):
    """The thumbnail's id occurs twice among the chunks: both leave. The LayerThumbnail table has no
    refresh columns here, so its row stays as it was."""
    b = cb.ClipBuilder(64, 48, omit_columns={"LayerThumbnail." + f for f in cb._THUMB_FLAGS})
    b.add_layer("Paint", cb.pattern(64, 48))
    clip0 = b.build()
    conn = cb.read_db(clip0)
    thumb_ext = bytes(conn.execute("SELECT o.BlockData FROM Layer l JOIN LayerThumbnail t ON t.MainId = "
                                   "l.LayerRenderThumbnail JOIN Offscreen o ON o.MainId = t.ThumbnailOffscreen "
                                   "WHERE l.MainId = 2").fetchone()[0])
    b.add_external(thumb_ext, b"second copy", row=False)
    clip = b.build()
    assert [e for e, _, _ in b.chunks].count(thumb_ext) == 2
    w = loaded(write_clip(clip))
    img = cb.pattern(64, 48, seed=3, alpha=None)
    w.set_pixels(2, bgra(img), 64, 48)
    out = save(w, tmp_path / "out.clip")
    check_container(out)
    assert thumb_ext not in chunks_by_id(out)
    assert len(chunks_by_id(out)) == len(b.chunks) - 2
    query = "SELECT * FROM LayerThumbnail ORDER BY MainId"
    assert cb.read_db(out).execute(query).fetchall() == conn.execute(query).fetchall()
    _, surface = decode_surface(out, top_offscreen(cb.read_db(out), 2))
    assert np.array_equal(clear_transparent(surface), clear_transparent(img))


# ---------------------------------------------------------------- moving layers
def tree(path):
    """Names of the tree, top level bottom to top, a folder as (name, [children])."""
    doc = vellumio.ClipFile()
    assert doc.load(str(path))

    def node(i):
        layer = doc.layers[i]
        return (layer.name, [node(c) for c in layer.children]) if layer.is_group else layer.name
    return [node(i) for i in doc.roots]


@pytest.mark.parametrize("kwargs, expected", [
    pytest.param(dict(main_id=4), [("Folder", ["Base"]), "Clipped"], id="out-to-the-top"),
    pytest.param(dict(main_id=3, after=0), ["Base", ("Folder", ["Clipped"])], id="out-to-the-bottom"),
    pytest.param(dict(main_id=4, parent=2, after=0), [("Folder", ["Clipped", "Base"])], id="bottom-of-its-folder"),
    pytest.param(dict(main_id=3, parent=2, after=4), [("Folder", ["Clipped", "Base"])], id="after-a-sibling"),
    pytest.param(dict(main_id=3, parent=2), [("Folder", ["Clipped", "Base"])], id="top-of-its-folder"),
    pytest.param(dict(main_id=2, after=0), [("Folder", ["Base", "Clipped"])], id="the-only-root-in-place"),
])
def test_move_layer(tmp_path, write_clip, folder_with_clip, kwargs, expected):
    w = loaded(write_clip(folder_with_clip))
    assert w.move_layer(**kwargs) is True
    save(w, tmp_path / "out.clip")
    assert tree(tmp_path / "out.clip") == expected
    assert vellumio.validate(str(tmp_path / "out.clip")) == []


@pytest.mark.parametrize("kwargs, message", [
    pytest.param(dict(main_id=99), "no such layer", id="unknown-layer"),
    pytest.param(dict(main_id=3, parent=99), "no such folder", id="unknown-folder"),
    pytest.param(dict(main_id=3, parent=4), "the target is not a folder", id="into-a-layer"),
    pytest.param(dict(main_id=2, parent=2), "a layer cannot be moved into itself", id="into-itself"),
    pytest.param(dict(main_id=3, parent=2, after=3), "a layer cannot be placed after itself", id="after-itself"),
    pytest.param(dict(main_id=4, after=3), "the sibling to follow is not in the target folder", id="after-elsewhere"),
])
def test_move_layer_refusals_change_nothing(tmp_path, write_clip, folder_with_clip, kwargs, message):
    w = loaded(write_clip(folder_with_clip))
    with pytest.raises(RuntimeError) as err:
        w.move_layer(**kwargs)
    assert str(err.value) == message
    assert save(w, tmp_path / "out.clip") == folder_with_clip


def test_move_folder_into_its_own_contents_is_refused(tmp_path, write_clip):
    b = cb.ClipBuilder(64, 48)
    outer = b.add_folder("Outer")
    inner = b.add_folder("Inner", parent=outer)
    b.add_layer("Paint", cb.pattern(64, 48), parent=inner)
    clip = b.build()
    w = loaded(write_clip(clip))
    with pytest.raises(RuntimeError, match="a folder cannot be moved into its own contents"):
        w.move_layer(outer, parent=inner)
    assert save(w, tmp_path / "out.clip") == clip
