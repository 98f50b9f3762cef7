"""Self-consistency of the test document builder, checked with a small independent decoder."""
import sqlite3
import struct
import zlib
from contextlib import closing

import pytest

import clipbuild as cb
from conftest import sample_paths


# ---------------------------------------------------------------- a small independent reader
def u32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def section_name(b, p):
    return b[p + 4:p + 22].decode("utf-16-be")


def parse_attr(blob):
    p = 16
    assert section_name(blob, p) == "Parameter"
    a = dict(zip(("width", "height", "cols", "rows", "color_mode"), (u32(blob, p + o) for o in range(22, 42, 4))))
    a.update(num_channels=u32(blob, p + 46), bit_depth=u32(blob, p + 50), plane_bytes=u32(blob, p + 54),
             block_height=u32(blob, p + 78), block_width=u32(blob, p + 82))
    p += 102
    assert section_name(blob, p) == "InitColor"
    a.update(has_init=u32(blob, p + 26) != 0, init_color=u32(blob, p + 30))
    p += 42 + 4 * u32(blob, p + 34)
    assert section_name(blob, p) == "BlockSize"
    n = u32(blob, p + 26)
    a["block_sizes"] = [u32(blob, p + 34 + 4 * i) for i in range(n)]
    assert len(blob) == p + 34 + 4 * n
    return a


def read_record(data, pos):
    """(record size, block index, width, height, planes or None) of the record at pos."""
    size, nl = u32(data, pos), u32(data, pos + 4)
    assert data[pos + 8:pos + 8 + 2 * nl].decode("utf-16-be") == "BlockDataBeginChunk"
    f = pos + 8 + 2 * nl
    index, usize, w, h, flag = (u32(data, f + 4 * i) for i in range(5))
    planes = None
    if flag:
        n = struct.unpack_from("<I", data, f + 24)[0]
        assert u32(data, f + 20) == n + 4
        planes = zlib.decompress(data[f + 28:f + 28 + n])
        assert len(planes) == usize
        end = f + 28 + n
    else:
        end = f + 20
    assert data[end + 4:end + 4 + 2 * u32(data, end)].decode("utf-16-be") == "BlockDataEndChunk"
    assert end + 4 + 2 * u32(data, end) - pos == size
    return size, index, w, h, planes


def decode_planes(planes, a, w, h):
    n, out = w * h, bytearray(w * h * 4)
    nc, bd, pb = a["num_channels"], a["bit_depth"], a["plane_bytes"]
    if nc == 4:
        colour = planes[256 * w:256 * w + 4 * n]
        out[0::4], out[1::4], out[2::4], out[3::4] = colour[2::4], colour[1::4], colour[0::4], planes[:n]
    elif nc == 0:
        out[0::4] = out[1::4] = out[2::4] = b"\xff" * n
        out[3::4] = planes[:n]
    elif bd == 1:
        bits = lambda base: bytes(255 if planes[base + i // 8] >> (7 - i % 8) & 1 else 0 for i in range(n))
        out[0::4] = out[1::4] = out[2::4] = bits(pb)
        out[3::4] = bits(0)
    else:
        out[0::4] = out[1::4] = out[2::4] = planes[pb:pb + n]
        out[3::4] = planes[:n]
    return out


def chunk_table(clip):
    """External id -> chunk data, from the container itself."""
    out = {}
    for tag, pos, _ in cb.walk_chunks(clip):
        if tag == b"CHNKExta":
            n = struct.unpack_from(">Q", clip, pos + 64)[0]
            out[clip[pos + 24:pos + 64]] = clip[pos + 72:pos + 72 + n]
    return out


def read_offscreen(clip, db, offscreen_id):
    """Whole surface as R, G, B, A bytes (None when its chunk is absent)."""
    blob, ext = db.execute("SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?", (offscreen_id,)).fetchone()
    a, data = parse_attr(blob), chunk_table(clip).get(ext)
    if data is None:
        return a, None
    img, pos = bytearray(a["width"] * a["height"] * 4), 0
    for k, size in enumerate(a["block_sizes"]):
        rsize, index, w, h, planes = read_record(data, pos)
        assert (rsize, index) == (size, k)
        assert (rsize == 104) == (planes is None)
        if planes is not None:
            tile, bx, by = decode_planes(planes, a, w, h), k % a["cols"] * 256, k // a["cols"] * 256
            for y in range(min(h, a["height"] - by)):
                cw, at = min(w, a["width"] - bx) * 4, ((by + y) * a["width"] + bx) * 4
                img[at:at + cw] = tile[y * w * 4:y * w * 4 + cw]
        pos += rsize
    assert data[pos:] == cb.trailers(len(a["block_sizes"]))
    return a, bytes(img)


def top_offscreen(db, layer_id, column="LayerRenderMipmap"):
    return db.execute("SELECT i.Offscreen FROM Layer l JOIN Mipmap m ON m.MainId = l.%s "
                      "JOIN MipmapInfo i ON i.MainId = m.BaseMipmapInfo WHERE l.MainId=?" % column,
                      (layer_id,)).fetchone()[0]


def chain(db, mipmap_id):
    count, info = db.execute("SELECT MipmapCount, BaseMipmapInfo FROM Mipmap WHERE MainId=?", (mipmap_id,)).fetchone()
    out = []
    while info:
        scale, off, info = db.execute("SELECT ThisScale, Offscreen, NextIndex FROM MipmapInfo WHERE MainId=?",
                                      (info,)).fetchone()
        out.append((scale, off))
    return count, out


# ---------------------------------------------------------------- tests
@pytest.mark.parametrize("size, levels", [
    pytest.param((1000, 1000), [(1000, 1000), (500, 500), (250, 250), (125, 125)], id="1000"),
    pytest.param((256, 256), [(256, 256), (128, 128)], id="256"),
    pytest.param((257, 257), [(257, 257), (128, 128), (64, 64)], id="257"),
    pytest.param((300, 200), [(300, 200), (150, 100), (75, 50)], id="300x200"),
    pytest.param((4096, 100), [(4096, 100), (2048, 50), (1024, 25), (512, 12), (256, 6), (128, 3)], id="4096x100"),
    pytest.param((1, 1), [(1, 1), (1, 1)], id="1x1"),
    pytest.param((0, 0), [(0, 0), (1, 1), (1, 1)], id="0x0"),
])
def test_mip_levels(size, levels):
    assert cb.mip_levels(*size) == levels


def test_container_layout_matches_database(folder_with_clip):
    clip = folder_with_clip
    chunks = cb.walk_chunks(clip)
    tags = [t for t, _, _ in chunks]
    assert tags[0] == b"CHNKHead" and tags[-2:] == [b"CHNKSQLi", b"CHNKFoot"]
    assert set(tags[1:-2]) == {b"CHNKExta"}
    assert struct.unpack_from(">QQ", clip, 8) == (len(clip), 24)
    head, sqli, foot = chunks[0], chunks[-2], chunks[-1]
    assert head[1:] == (24, 40)
    assert struct.unpack_from(">Q", clip, 24 + 16 + 8)[0] == sqli[1]
    assert foot[2] == 0 and foot[1] + 16 == len(clip)
    for _, pos, size in chunks[1:-2]:
        assert size == struct.unpack_from(">Q", clip, pos + 64)[0] + 56
        assert struct.unpack_from(">Q", clip, pos + 16)[0] == 40
    with closing(cb.read_db(clip)) as db:
        rows = db.execute("SELECT ExternalID, Offset, typeof(ExternalID) FROM ExternalChunk").fetchall()
        blockdata = {r[0] for r in db.execute("SELECT BlockData FROM Offscreen")}
        kinds = db.execute("SELECT DISTINCT typeof(BlockData) FROM Offscreen").fetchall()
    assert sorted((r[1], r[0].encode()) for r in rows) == [(p, clip[p + 24:p + 64]) for _, p, _ in chunks[1:-2]]
    assert {r[2] for r in rows} == {"text"} and kinds == [("blob",)]
    assert {r[0].encode() for r in rows} <= blockdata


def test_blocks_match_attributes(two_layers):
    with closing(cb.read_db(two_layers)) as db:
        ids = [r[0] for r in db.execute("SELECT MainId FROM Offscreen")]
        with_chunks = 0
        for off in ids:
            a, img = read_offscreen(two_layers, db, off)
            assert len(a["block_sizes"]) == a["cols"] * a["rows"]
            assert (a["cols"], a["rows"]) == ((a["width"] + 255) // 256, (a["height"] + 255) // 256)
            assert (a["block_width"], a["block_height"]) == (256, 256)
            with_chunks += img is not None
    assert with_chunks == len(chunk_table(two_layers))


def expected(rgba, layout):
    out = bytearray(rgba)
    for i in range(0, len(out), 4):
        r, a = out[i], out[i + 3]
        if layout == "alpha":
            out[i:i + 3] = b"\xff\xff\xff"
        elif layout == "grey8":
            out[i:i + 3] = bytes((r, r, r))
        elif layout == "grey1":
            g = 255 if r >= 128 else 0
            out[i:i + 4] = bytes((g, g, g, 255 if a >= 128 else 0))
    return bytes(out)


@pytest.mark.parametrize("layout", ["rgba", "alpha", "grey8", "grey1"])
def test_planes_decode_back(layout):
    img = cb.pattern(300, 200, seed=5, alpha=None)       # two blocks wide, partial blocks
    b = cb.ClipBuilder(300, 200)
    lid = b.add_layer("L", img, layout=layout, levels=False, thumbnail=False)
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        a, got = read_offscreen(clip, db, top_offscreen(db, lid))
    assert (a["width"], a["height"], a["cols"], a["rows"]) == (300, 200, 2, 1)
    assert got == expected(img, layout)


def test_rgba_block_layout():
    tile = bytes((10, 20, 30, 255)) * (256 * 256)
    planes = cb.encode_planes(tile, "rgba")
    assert planes == b"\xff" * 65536 + bytes((30, 20, 10, 255)) * 65536
    assert len(cb.block_record(0, None)) == 104
    rec = cb.block_record(3, planes)
    assert len(rec) == 112 + len(zlib.compress(planes, 6)) and u32(rec, 0) == len(rec)
    assert read_record(rec, 0)[1:4] == (3, 256, 256) and len(cb.trailers(5)) == 38 + 42 + 8 * 5


def test_transparent_blocks_are_empty_records():
    img = cb.rect(600, 300, (0, 0, 10, 10), (1, 2, 3, 255))   # 3 x 2 blocks, only block 0 drawn
    data, sizes = cb.chunk_data(img, 600, 300)
    assert sizes[1:] == [104] * 5 and sizes[0] > 104
    assert len(data) == sum(sizes) + len(cb.trailers(6))


def test_attribute_fields():
    blob = cb.attribute(905, 500, [104, 500, 104], init_color=0x11223344, init_entries=4)
    a = parse_attr(blob)
    assert (a["width"], a["height"], a["cols"], a["rows"]) == (905, 500, 4, 2)
    assert a["block_sizes"] == [104, 500, 104] and a["has_init"] and a["init_color"] == 0x11223344
    assert struct.unpack_from(">4I", blob) == (16, 102, 42 + 16, 34 + 12)
    assert not parse_attr(cb.attribute(1, 1, [104]))["has_init"]


def test_canvas_root_and_tree(folder_with_clip):
    with closing(cb.read_db(folder_with_clip)) as db:
        canvas = db.execute("SELECT MainId, CanvasWidth, CanvasHeight, CanvasRootFolder, CanvasCurrentLayer, "
                            "CanvasResolution FROM Canvas").fetchall()
        assert canvas == [(1, 64.0, 48.0, 1, 4, 72.0)]
        rows = {r[0]: r[1:] for r in db.execute(
            "SELECT MainId, LayerType, LayerFolder, LayerFirstChildIndex, LayerNextIndex, LayerClip FROM Layer")}
        assert rows == {1: (256, 1, 2, 0, 0), 2: (0, 1, 3, 0, 0), 3: (1, 0, 0, 4, 0), 4: (1, 0, 0, 0, 1)}
        root_off = top_offscreen(db, 1)
        a, img = read_offscreen(folder_with_clip, db, root_off)
        assert (a["width"], a["height"], img) == (64, 48, None)
        _, base = read_offscreen(folder_with_clip, db, top_offscreen(db, 3))
    assert base == cb.rect(64, 48, (16, 8, 48, 40), (255, 0, 0, 255))


def test_mipmap_chain_levels():
    img = cb.pattern(6, 2, alpha=None)
    b = cb.ClipBuilder(6, 2)
    lid = b.add_layer("L", img)
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        count, levels = chain(db, db.execute("SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", (lid,)).fetchone()[0])
        surfaces = [read_offscreen(clip, db, off) for _, off in levels]
    assert count == len(levels) == 2 and [s for s, _ in levels] == [100.0, 50.0]
    assert [(a["width"], a["height"]) for a, _ in surfaces] == [(6, 2), (3, 1)]
    px = lambda x, y, c: img[(y * 6 + x) * 4 + c]
    assert surfaces[1][1] == bytes(
        (px(2 * x, 0, c) + px(2 * x + 1, 0, c) + px(2 * x, 1, c) + px(2 * x + 1, 1, c) + 2) >> 2
        for x in range(3) for c in range(4))


def test_thumbnail_cell():
    b = cb.ClipBuilder(300, 200)
    lid = b.add_layer("L", cb.solid(300, 200, (9, 8, 7, 255)))
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        t = db.execute("SELECT ThumbnailOffscreen, ThumbnailSmallNeedRefresh, ThumbnailFixMode, "
                       "ThumbnailCanvasWidth, ThumbnailCanvasHeight FROM LayerThumbnail "
                       "WHERE MainId=(SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?)", (lid,)).fetchone()
        a, img = read_offscreen(clip, db, t[0])
    assert t[1:] == (0, -1, 300, 200) and (a["width"], a["height"]) == (512, 256)
    drawn = {(i // 4 % 512, i // 4 // 512) for i in range(3, len(img), 4) if img[i]}
    assert drawn == {(x, y) for x in range(32) for y in range(5, 26)}   # 32 x 21 cell, centred
    assert img[(5 * 512) * 4:(5 * 512) * 4 + 4] == bytes((9, 8, 7, 255))


def test_mask_layer():
    mask = bytes((x * 3 + y) & 255 for y in range(40) for x in range(50))
    b = cb.ClipBuilder(50, 40)
    lid = b.add_layer("M", cb.solid(50, 40), mask=mask, draw_color=(1, 2, 3))
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        row = db.execute("SELECT LayerType, LayerLayerMaskThumbnail, DrawColorEnable, DrawColorMainRed, "
                         "DrawColorMainBlue FROM Layer WHERE MainId=?", (lid,)).fetchone()
        a, img = read_offscreen(clip, db, top_offscreen(db, lid, "LayerLayerMaskMipmap"))
    assert row[0] == 3 and row[1] != 0 and row[2:] == (1, 0x01010101, 0x03030303)
    assert a["num_channels"] == 0 and img[3::4] == mask


def test_init_colour_without_pixels():
    b = cb.ClipBuilder(20, 10)
    lid = b.add_layer("Paper", None, init_color=0xFFEEDDFF)
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        a, img = read_offscreen(clip, db, top_offscreen(db, lid))
    assert a["has_init"] and a["init_color"] == 0xFFEEDDFF and img is None


def test_text_layer_object_offscreen():
    obj = cb.pattern(120, 30, seed=7)
    b = cb.ClipBuilder(300, 200)
    tid = b.add_text_layer("T", obj, x=30, y=40, text="hello", object_size=(120, 30))
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        objects = [r[0] for r in db.execute(
            "SELECT MainId FROM Offscreen WHERE LayerId=? AND MainId NOT IN (SELECT Offscreen FROM MipmapInfo) "
            "AND MainId NOT IN (SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE ThumbnailOffscreen IS NOT NULL)",
            (tid,))]
        text, attrs, ltype = db.execute("SELECT TextLayerString, TextLayerAttributes, LayerType FROM Layer "
                                        "WHERE MainId=?", (tid,)).fetchone()
        render, render_img = read_offscreen(clip, db, top_offscreen(db, tid))
        _, img = read_offscreen(clip, db, objects[0])
    assert len(objects) == 1 and img == obj and text == b"hello" and ltype == 0
    assert render_img is None and not render["has_init"]
    hits = [struct.unpack_from("<6i", attrs, s) for s in range(len(attrs) - 23)
            if struct.unpack_from("<2i", attrs, s) == (42, 16)]
    assert hits == [(42, 16, 30, 40, 149, 69)] and attrs.index(struct.pack("<i", 42)) % 4 != 0


def test_adjustment_layer():
    b = cb.ClipBuilder(40, 30)
    aid = b.add_adjustment("Invert", filter_blob=b"\x00\x00\x00\x04")
    clip = b.build()
    with closing(cb.read_db(clip)) as db:
        ltype, blob = db.execute("SELECT LayerType, FilterLayerInfo FROM Layer WHERE MainId=?", (aid,)).fetchone()
        _, img = read_offscreen(clip, db, top_offscreen(db, aid))
    assert ltype == 4096 and blob == b"\x00\x00\x00\x04" and img is None


def test_elem_scheme_and_preview():
    b = cb.ClipBuilder(30, 20, preview=True)
    b.add_layer("L", cb.pattern(30, 20))
    on = b.build()
    b.elem_scheme = False
    off = b.build()
    with closing(cb.read_db(on)) as db:
        scheme = dict(db.execute("SELECT TableName, MaxIndex FROM ElemScheme"))
        maxima = {t: db.execute("SELECT MAX(MainId) FROM %s" % t).fetchone()[0] for t in scheme}
        w, h, data = db.execute("SELECT ImageWidth, ImageHeight, ImageData FROM CanvasPreview").fetchone()
    with closing(cb.read_db(off)) as db:
        assert db.execute("SELECT COUNT(*) FROM ElemScheme").fetchone()[0] == 0
    assert set(scheme) == {"Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail"} and scheme == maxima
    assert (w, h) == (30, 20) and data == cb.png(cb.solid(30, 20, (255,) * 4), 30, 20)


def test_png_structure():
    rgba = cb.pattern(5, 3, alpha=None)
    data = cb.png(rgba, 5, 3)
    assert data[:8] == b"\x89PNG\r\n\x1a\n"
    pos, parts = 8, []
    while pos < len(data):
        n = u32(data, pos)
        kind, body = data[pos + 4:pos + 8], data[pos + 8:pos + 8 + n]
        assert u32(data, pos + 8 + n) == zlib.crc32(kind + body)
        parts.append((kind, body))
        pos += 12 + n
    assert [k for k, _ in parts] == [b"IHDR", b"IDAT", b"IEND"]
    assert parts[0][1] == struct.pack(">IIBBBBB", 5, 3, 8, 6, 0, 0, 0)
    assert zlib.decompress(parts[1][1]) == b"".join(b"\x00" + rgba[y * 20:(y + 1) * 20] for y in range(3))


def test_deterministic_ids_and_bytes():
    def make():
        b = cb.ClipBuilder(300, 200)
        b.add_layer("L", cb.pattern(300, 200), mask=bytes(300 * 200))
        return b.build()
    assert make() == make()
    ext = cb.new_ext_id(1)
    assert len(ext) == 40 and ext.startswith(b"extrnlid") and ext[8:] == ext[8:].upper()
    assert int(ext[8:], 16) >= 0 and len({cb.new_ext_id(n) for n in range(100)}) == 100


def test_extra_columns_and_omitted_columns():
    b = cb.ClipBuilder(10, 10, omit_columns={"Layer.TextLayerString"})
    b.add_layer("L", None, extra={"LayerNextIndex": 99, "SomeNewColumn": 5})
    with closing(cb.read_db(b.build())) as db:
        cols = {r[1] for r in db.execute("PRAGMA table_info(Layer)")}
        assert db.execute("SELECT LayerNextIndex, SomeNewColumn FROM Layer WHERE MainId=2").fetchone() == (99, 5)
    assert "TextLayerString" not in cols and "LayerSelect" in cols


def test_fixture_documents_parse(minimal_clip, two_layers, folder_with_clip, write_clip):
    for clip in (minimal_clip, two_layers, folder_with_clip):
        with closing(cb.read_db(clip)) as db:
            assert db.execute("SELECT COUNT(*) FROM Layer").fetchone()[0] >= 2
    with open(write_clip(minimal_clip), "rb") as f:
        assert f.read() == minimal_clip


TABLES = ["Canvas", "Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail", "CanvasPreview",
          "ExternalChunk", "ElemScheme", "ExternalTableAndColumnName"]


@pytest.mark.samples
def test_schema_resembles_real_documents(samples_dir):
    real = {}
    for path in sample_paths():
        with open(path, "rb") as f, closing(cb.read_db(f.read())) as db:
            for t in TABLES:
                real.setdefault(t, set()).update((r[1], r[2]) for r in db.execute("PRAGMA table_info(%s)" % t))
    with closing(cb.read_db(cb.ClipBuilder(8, 8).build())) as db:
        for t in TABLES:
            ours = {(r[1], r[2]) for r in db.execute("PRAGMA table_info(%s)" % t)}
            assert ours <= real[t], (t, ours - real[t])
