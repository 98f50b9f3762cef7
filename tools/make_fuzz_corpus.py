#!/usr/bin/env python3
"""Write a seed corpus for the fuzz targets in fuzz/.

    python tools/make_fuzz_corpus.py build/fuzz/corpus          # fixtures + real samples
    python tools/make_fuzz_corpus.py --seeds fuzz/seeds         # the small committed seed set

The output folder gets two sub-folders:

  doc/     whole .clip documents, for every target but fuzz_format: small documents made by
           tests/clipbuild.py (every plane layout, init colours, masks and offsets, folders and
           clipping, text and adjustment layers, thumbnails, a stored preview, the drawn layer
           kinds, styled text, layer and folder effects, a gradient map, layer comps) with their database rewritten at SQLite's smallest page size so the fuzzer's
           mutations land on content, plus (without --seeds) a copy of every real sample;
  format/  inputs of fuzz_format: a selector byte, then an attribute blob, block planes or an
           adjustment blob.

--seeds writes builder output only (never sample bytes) and stays well under 2 MB; the committed
fuzz/seeds/ is made this way and replayed by .ci/sanitize.sh.
"""
from __future__ import annotations

import argparse
import contextlib
import hashlib
import shutil
import sqlite3
import struct
import sys
import tempfile
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
import clipbuild as cb  # noqa: E402

SAMPLES = ROOT.parent / "shared" / "samples"


# ---------------------------------------------------------------- small databases
def repage(doc: bytes, page_size: int = 512) -> bytes:
    """The same document with its database copied into one of `page_size`-byte pages (values
    keep their storage class). The database chunk comes after every external chunk, so no
    offset in the file or in ExternalChunk moves."""
    src = cb.read_db(doc)
    with tempfile.TemporaryDirectory() as tmp:
        path = Path(tmp) / "small.sqlite"
        dst = sqlite3.connect(str(path))
        dst.isolation_level = None
        dst.execute("PRAGMA page_size=%d" % page_size)
        dst.execute("PRAGMA journal_mode=MEMORY")
        dst.execute("BEGIN")
        for line in src.iterdump():
            if line in ("BEGIN TRANSACTION;", "COMMIT;"):
                continue
            dst.execute(line)
        dst.execute("COMMIT")
        dst.execute("VACUUM")
        dst.close()
        image = path.read_bytes()
    src.close()
    chunks = []
    for tag, pos, size in cb.walk_chunks(doc):
        if tag == b"CHNKSQLi":
            chunks.append(cb.chunk(b"CHNKSQLi", image))
        elif tag == b"CHNKExta":
            n = struct.unpack(">Q", doc[pos + 64:pos + 72])[0]
            chunks.append(doc[pos:pos + 72 + n])
        else:
            chunks.append(doc[pos:pos + 16 + size])
    first = struct.unpack(">Q", doc[16:24])[0]
    return cb.container(chunks, header_size=first)


# ---------------------------------------------------------------- cheap blocks
def _small_chunk_data(rgba: bytes, width: int, height: int, layout: str = "rgba", level: int = 6):
    """clipbuild.chunk_data, except that each block record is only as large as the part of the
    surface it covers (a 24 x 16 surface is one 24 x 16 block, not a padded 256 x 256 one): the
    same pixels at a fraction of the decoding cost, so the fuzzers run many times faster."""
    B = cb.BLOCK
    cols, rows = (width + B - 1) // B, (height + B - 1) // B
    records = []
    for by in range(rows):
        for bx in range(cols):
            x0, y0 = bx * B, by * B
            bw, bh = min(B, width - x0), min(B, height - y0)
            tile = b"".join(rgba[((y0 + y) * width + x0) * 4:((y0 + y) * width + x0 + bw) * 4] for y in range(bh))
            k = len(records)
            if not any(tile[3::4]):
                records.append(cb.block_record(k, None, bw, bh, usize=cb.plane_size(layout, bw, bh)))
            else:
                records.append(cb.block_record(k, cb.encode_planes(tile, layout, bw, bh), bw, bh, level=level))
    return b"".join(records) + cb.trailers(len(records)), [len(r) for r in records]


def _small_empty_chunk_data(width, height, layout):
    B = cb.BLOCK
    cols, rows = (width + B - 1) // B, (height + B - 1) // B
    records = []
    for by in range(rows):
        for bx in range(cols):
            bw, bh = min(B, width - bx * B), min(B, height - by * B)
            records.append(cb.block_record(len(records), None, bw, bh, usize=cb.plane_size(layout, bw, bh)))
    return b"".join(records) + cb.trailers(len(records)), [len(r) for r in records]


@contextlib.contextmanager
def small_blocks():
    saved = cb.chunk_data, cb._empty_chunk_data
    cb.chunk_data, cb._empty_chunk_data = _small_chunk_data, _small_empty_chunk_data
    try:
        yield
    finally:
        cb.chunk_data, cb._empty_chunk_data = saved


# ---------------------------------------------------------------- blobs of the drawn kinds
def _name(text: str) -> bytes:
    return struct.pack(">I", len(text)) + text.encode("utf-16-be")


def _word(v: int) -> int:
    return (v & 255) * 0x01010101


def fill_blob(rgb=(40, 160, 220), flag=1) -> bytes:
    """GradationFillInfo with a stop table, a setting and the single-colour section."""
    stops = _name("GradationData") + struct.pack(">4I", 16, 2, 28, 0) + b"".join(
        struct.pack(">7I", _word(c), _word(c), _word(c), _word(255), 0, pos, 0)
        for c, pos in ((0, 0), (255, 32768)))
    setting = _name("GradationSetting") + struct.pack(">3I", 68, 0, 0) + struct.pack(
        ">7d", 100.0, 100.0, 0.0, 0.0, 0.0, 10.0, 10.0)
    add = _name("GradationSettingAdd0001") + struct.pack(">5I", 20, flag, *(_word(c) for c in rgb))
    return stops + setting + add


def effect_blob(width=1.0, rgb=(250, 20, 20), on=1) -> bytes:
    """LayerEffectInfo whose first section is EffectEdge."""
    return _name("EffectEdge") + struct.pack(">I", on) + struct.pack(">d", width) + struct.pack(
        ">3I", *(_word(c) for c in rgb)) + bytes(24)


def material_blob(sw, sh, pos, scale=(1.0, 1.0)) -> bytes:
    """ResizableImageInfo (184 bytes): source size, scale, position, anchor at the centre and
    the four placed corners."""
    out = bytearray(184)
    struct.pack_into(">I", out, 0x00, 120)
    struct.pack_into(">I", out, 0x08, 4)
    struct.pack_into(">II", out, 0x20, sw, sh)
    struct.pack_into(">ddd", out, 0x28, scale[0], scale[1], 0.0)
    struct.pack_into(">dd", out, 0x40, float(pos[0]), float(pos[1]))
    ax, ay = sw / 2, sh / 2
    struct.pack_into(">dd", out, 0x50, ax, ay)
    left, top = pos[0] - scale[0] * ax, pos[1] - scale[1] * ay
    corners = [(left + scale[0] * u, top + scale[1] * v) for v in (0, sh) for u in (0, sw)]
    struct.pack_into(">8d", out, 0x78, *(c for xy in corners for c in xy))
    return bytes(out)


def stroke_record(points, size=2.0, rgb=(10, 10, 10), control=False) -> bytes:
    """One stroke record: 88-byte header, then 88-byte points (104 with a control point)."""
    hs, ps = 88, 104 if control else 88
    head = bytearray(hs)
    struct.pack_into(">I", head, 0, hs)
    struct.pack_into(">I", head, 8, ps)
    struct.pack_into(">II", head, 16, len(points), 0)
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    struct.pack_into(">4i", head, 24, int(min(xs)), int(min(ys)), int(max(xs)) + 1, int(max(ys)) + 1)
    struct.pack_into(">3I", head, 40, *(_word(c) for c in rgb))
    struct.pack_into(">3I", head, 52, *(_word(255) for _ in range(3)))
    struct.pack_into(">d", head, hs - 12, size)
    struct.pack_into(">I", head, hs - 4, 7)
    body = bytearray()
    for k, (x, y, pressure) in enumerate(points):
        pt = bytearray(ps)
        struct.pack_into(">dd", pt, 0, float(x), float(y))
        struct.pack_into(">I", pt, 32, 1 if k in (0, len(points) - 1) else 0)
        struct.pack_into(">f", pt, 36, pressure)
        struct.pack_into(">I", pt, 80, 7)
        if control:
            struct.pack_into(">dd", pt, 88, float(x) + 2.0, float(y) + 1.0)
        body += pt
    return bytes(head) + bytes(body)


def filter_blob(kind: int, payload: bytes) -> bytes:
    return struct.pack(">II", kind, len(payload)) + payload


def curve_payload(points) -> bytes:
    return struct.pack(">H", len(points)) + b"".join(struct.pack(">HH", x, y) for x, y in points)


FILTERS = {
    "brightness": filter_blob(1, struct.pack(">i", 40)),
    "curve": filter_blob(3, curve_payload([(0, 0), (20000, 45000), (65535, 65535)])),
    "hsl": filter_blob(4, struct.pack(">3i", -152, 0, 21)),
    "invert": filter_blob(6, b""),
    "threshold": filter_blob(8, struct.pack(">i", 128)),
}


# a gradient map (type 9): three stops of 28 bytes (R, G, B, A words, flag, position = level x
# 128, curve point count), the middle segment with a two-point curve
_MAP_BODY = struct.pack(">4I", 16, 28, 3, 16) + b"".join(
    struct.pack(">7I", *(c * 0x01010101 for c in rgb), 0xFFFFFFFF, 0x10, level * 128, points)
    for rgb, level, points in (((0, 0, 0), 0, 2), ((200, 40, 10), 100, 0), ((255, 255, 255), 255, 0))
) + struct.pack(">4d", 0.0, 0.0, 1.0, 1.0)
GRADIENT_MAP = filter_blob(9, struct.pack(">I", len(_MAP_BODY)) + _MAP_BODY)


# ---------------------------------------------------------------- documents
W, H = 24, 16


TS = (48, 32)                       # thumbnail surfaces: one small block holding the 32 x 32 cell


def _docs():
    """(name, bytes) of every fixture document: built with small block records and small
    thumbnails, except "full-blocks", which keeps the builder's padded 256 x 256 blocks and its
    512 x 256 thumbnails."""
    with small_blocks():
        out = _fixtures()
    b = cb.ClipBuilder(W, H, preview=True)
    b.add_layer("Paint", cb.pattern(W, H, seed=7, alpha=None), mask=bytes((i * 5) & 255 for i in range(W * H)))
    out.append(("full-blocks", b.build()))
    return out


def _fixtures():
    px = cb.pattern(W, H, seed=1)
    soft = cb.pattern(W, H, seed=2, alpha=None)
    box = cb.rect(W, H, (4, 3, 18, 12), (200, 30, 60, 255))
    out = []

    b = cb.ClipBuilder(W, H)
    b.add_layer("Paint", px, thumb_size=TS)
    out.append(("one-layer", b))

    b = cb.ClipBuilder(W, H)
    for layout in ("rgba", "alpha", "grey8", "grey1"):
        b.add_layer(layout, soft, layout=layout, levels="empty", thumb_size=TS)
    b.add_layer("init", None, init_color=0x3366CCFF, thumb_size=TS)
    out.append(("layouts", b))

    b = cb.ClipBuilder(W, H)
    mask = bytes((x * 11 + y * 7) & 255 for y in range(H) for x in range(W))
    b.add_layer("masked", px, mask=mask, mask_offset=(2, 1), mask_offscr_offset=(-1, 0), thumb_size=TS)
    b.add_layer("small-mask", box, mask=bytes(8 * 6), mask_size=(8, 6), mask_init_color=0xFFFFFFFF, thumb_size=TS)
    out.append(("masks", b))

    b = cb.ClipBuilder(W, H, preview=True)
    f = b.add_folder("Folder", opacity=200)
    b.add_layer("Base", box, parent=f, thumb_size=TS)
    b.add_layer("Clipped", soft, parent=f, clip=1, composite=3, thumb_size=TS)
    p = b.add_folder("Pass", composite=30)
    b.add_layer("inner", px, parent=p, opacity=128, composite=12, thumb_size=TS)
    b.add_adjustment("invert", FILTERS["invert"], parent=p, thumb_size=TS)
    n1 = b.add_folder("Outer")
    n2 = b.add_folder("Inner", parent=n1)
    b.add_layer("deep", box, parent=n2, visibility=2, thumb_size=TS)
    b.add_layer("colour", box, draw_color=(255, 255, 255), thumb_size=TS)
    out.append(("folders", b))

    b = cb.ClipBuilder(W, H)
    b.add_layer("Bottom", px, thumb_size=TS)
    for code in (1, 2, 5, 9, 10, 14, 17, 20, 24, 27, 99):
        b.add_layer("mode%d" % code, soft, composite=code, opacity=160, thumb_size=TS)
    out.append(("blend", b))

    b = cb.ClipBuilder(W, H)
    b.add_layer("Bottom", px, thumb_size=TS)
    for name, blob in FILTERS.items():
        b.add_adjustment(name, blob, thumb_size=TS)
    b.add_adjustment("masked-adjustment", FILTERS["brightness"],
                     mask=bytes((i * 3) & 255 for i in range(W * H)), thumb_size=TS)
    out.append(("adjustments", b))

    b = cb.ClipBuilder(W, H)
    b.add_text_layer("Text", x=3, y=2, object_size=(12, 6), thumb_size=TS)
    b.add_text_layer("Text1", x=-5, y=4, object_size=(10, 4), extra=dict(TextLayerType=1), thumb_size=TS)
    out.append(("text", b))

    b = cb.ClipBuilder(W, H)
    thumb = cb.thumbnail_image(px, W, H, *TS)
    b.add_layer("thumb-only", None, thumb_pixels=thumb, thumb_size=TS)
    b.add_layer("offset", cb.pattern(40, 28, seed=4), size=(40, 28), offset=(-8, -6),
                render_offset=(2, 1), thumb_size=TS)
    out.append(("placement", b))

    b = cb.ClipBuilder(260, 6)
    b.add_layer("wide", cb.pattern(260, 6, seed=5, alpha=None), thumb_size=TS)
    out.append(("two-blocks", b))

    # clipping groups over two cells of the compositor's grid: a base in a mode under clipped
    # layers (one hidden, one placed on the second cell), a plain layer, a hidden base under a
    # shown clipped layer
    b = cb.ClipBuilder(270, 6)
    b.add_layer("Base", cb.pattern(270, 6, seed=8), composite=2, opacity=170, thumb_size=TS)
    b.add_layer("Clipped", cb.pattern(270, 6, seed=9), clip=1, composite=8, thumb_size=TS)
    b.add_layer("Hidden clipped", cb.pattern(270, 6, seed=10), clip=1, visibility=0, thumb_size=TS)
    b.add_layer("Placed", cb.pattern(14, 6, seed=11), size=(14, 6), offset=(256, 0), clip=1, thumb_size=TS)
    b.add_layer("Plain", cb.pattern(270, 6, seed=12), composite=21, thumb_size=TS)
    b.add_layer("Hidden base", cb.pattern(270, 6, seed=13), visibility=0, thumb_size=TS)
    b.add_layer("On hidden", cb.pattern(270, 6, seed=14), clip=1, thumb_size=TS)
    out.append(("groups-two-cells", b))

    b = cb.ClipBuilder(W, H, unit=1, resolution=350.0, omit_columns={"Layer.LayerOffsetX", "Layer.DrawColorEnable"})
    b.elem_scheme = False
    b.add_layer("Paint", box, thumb_size=TS)
    out.append(("plain-schema", b))

    b = cb.ClipBuilder(W, H)
    src = b.add_layer("source", cb.pattern(8, 6, seed=6), size=(8, 6), visibility=0, thumb_size=TS)
    mat = b.add_layer("material", None, layer_type=0, thumbnail=False, extra=dict(
        ResizableImageInfo=material_blob(8, 6, (10, 7))))
    b._extra[mat]["ResizableOriginalMipmap"] = b._layers[src]["LayerRenderMipmap"]
    b.add_layer("fill", None, layer_type=2, mask=bytes((x * 20) & 255 for y in range(H) for x in range(W)),
                extra=dict(GradationFillInfo=fill_blob()), thumb_size=TS)
    b.add_layer("edge", box, extra=dict(LayerEffectInfo=effect_blob()), thumb_size=TS)
    vec = b.add_layer("vector", None, layer_type=0, thumbnail=False)
    ext = cb.new_ext_id(900)
    data = stroke_record([(2, 2, 1.0), (10, 9, 0.5), (20, 3, 0.8)]) + \
        stroke_record([(3, 12, 1.0), (15, 14, 1.0)], size=1.5, control=True)
    b.add_external(ext, data)
    b.post_sql += [
        "CREATE TABLE VectorObjectList(_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, MainId INTEGER, "
        "CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
        "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) VALUES (1, 1, %d, X'%s')"
        % (vec, ext.hex()),
        "INSERT INTO ExternalTableAndColumnName VALUES ('VectorObjectList', 'VectorData')",
    ]
    out.append(("kinds", b))

    # what a layer shows beyond its row: styled text, effects on a layer and a folder, a gradient
    # map, a hue rotation named in 2-, 3- and 4-byte UTF-8, layer comps (one whose entry list does
    # not walk)
    b = cb.ClipBuilder(W, H)
    base = b.add_layer("Bottom", px, thumb_size=TS)
    f = b.add_folder("Bordered", extra=dict(LayerEffectInfo=cb.layer_effect_info(edge_rgb=(250, 20, 20), width=2.0,
                                                                                  edge_on=1)))
    inner = b.add_layer("inner", box, parent=f, thumb_size=TS)
    toned = b.add_layer("Toned", soft, extra=dict(LayerEffectInfo=cb.layer_effect_info(tone_on=1, frequency=30.0)),
                        thumb_size=TS)
    attrs = cb.text_records([(0x1F, b"Arial"), (0x20, struct.pack("<I", 1200)),
                             (0x22, bytes.fromhex("0f0f0f0f" "586b586b" "ffffffff")),
                             (42, struct.pack("<4i", 2, 2, 13, 7))])
    text = b.add_text_layer("Styled", x=2, y=2, object_size=(12, 6), text="one\r\ntwo",
                            extra=dict(TextLayerAttributes=attrs), thumb_size=TS)
    b.add_adjustment("map", GRADIENT_MAP, thumb_size=TS)
    b.add_adjustment("Farbton \u00fc \u8272\u76f8 \U0001f3a8", filter_blob(4, struct.pack(">3i", 30, 0, 0)), thumb_size=TS)
    b.add_layer_comp("first", {base: True, toned: False, text: True})
    b.add_layer_comp("second", {base: False, inner: True})
    b.add_layer_comp("broken", {}, blob=struct.pack(">2I", 8, 5) + bytes(7))
    out.append(("details", b))
    return [(name, b.build()) for name, b in out]


# ---------------------------------------------------------------- format inputs
def _format_inputs():
    """(name, bytes) for fuzz_format: a selector byte (see fuzz/fuzz_format.cpp: 0 parseAttribute,
    1 retargetAttribute, 2 patchBlockSizes, 3 decodePlanes, 4 applyFilterBlob, 5 inflate,
    6 buildChunkPayload and mipLevels, 7 encodePng), then the input."""
    attrs = {
        "rgba": cb.attribute(300, 20, [104, 5000], 4, 8, 0),
        "alpha-init": cb.attribute(20, 20, [104], 0, 8, 0, init_color=0x10203040, init_entries=4),
        "grey1": cb.attribute(256, 512, [104, 104], 1, 1, 8192),
    }
    out = []
    for name, blob in attrs.items():
        out.append(("sel0-%s" % name, bytes([0]) + blob))
        out.append(("sel1-%s" % name, bytes([1]) + struct.pack(">HH", 600, 300) + blob))
        out.append(("sel2-%s" % name, bytes([2]) + blob))
    tile = cb.pattern(16, 16, seed=3, alpha=None)
    for layout, (nc, bd, pb, _) in cb.LAYOUTS.items():
        planes = cb.encode_planes(tile, layout, 16, 16)
        pb = 16 * 16 if layout == "grey8" else ((16 * 16 + 7) // 8 if layout == "grey1" else 0)
        # num_channels, bit depth, plane_bytes (u16 BE), width - 1, height - 1, then the planes
        out.append(("sel3-%s" % layout, bytes([3, nc, bd]) + struct.pack(">H", pb) + bytes([15, 15]) + planes))
    for name, blob in FILTERS.items():
        out.append(("sel4-%s" % name, bytes([4]) + blob))
    raw = cb.encode_planes(tile, "rgba", 16, 16)
    out.append(("sel5-inflate", bytes([5]) + struct.pack(">H", len(raw) // 4) + zlib.compress(raw, 6)))
    for name, blob in attrs.items():
        out.append(("sel6-%s" % name, bytes([6]) + blob))
    out.append(("sel7-png", bytes([7, 5, 3]) + tile[:60]))
    return out


def write(out_dir: Path, seeds: bool, samples: Path | None) -> dict:
    counts = {}
    for sub in ("doc", "format"):
        d = out_dir / sub
        d.mkdir(parents=True, exist_ok=True)
        counts[sub] = 0
    for name, data in _docs():
        (out_dir / "doc" / (name + ".clip")).write_bytes(repage(data))
        counts["doc"] += 1
    for name, data in _format_inputs():
        (out_dir / "format" / name).write_bytes(data)
        counts["format"] += 1
    if not seeds and samples is not None and samples.is_dir():
        for p in sorted(samples.glob("*.clip")):
            shutil.copyfile(p, out_dir / "doc" / ("sample-" + p.name))
            counts["doc"] += 1
    return counts


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("out", type=Path, help="output folder (doc/ and format/ are made inside)")
    ap.add_argument("--seeds", action="store_true", help="builder fixtures only (the committed seed set)")
    ap.add_argument("--samples", type=Path, default=SAMPLES, help="folder of real documents (default: %(default)s)")
    args = ap.parse_args(argv)
    counts = write(args.out, args.seeds, None if args.seeds else args.samples)
    total = sum(f.stat().st_size for f in args.out.rglob("*") if f.is_file())
    digest = hashlib.sha1(b"".join(f.read_bytes() for f in sorted(args.out.rglob("*")) if f.is_file())).hexdigest()
    print("wrote %d documents and %d format inputs to %s (%d bytes, sha1 %s)"
          % (counts["doc"], counts["format"], args.out, total, digest[:12]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
