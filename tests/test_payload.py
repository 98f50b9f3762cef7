"""External chunk data written by ClipWriter.set_pixels: block records, trailers, block sizes in the
attribute. Checked against an independent decoder of the format (below) and clipbuild's encoder."""
from __future__ import annotations

import struct
import zlib

import pytest

import clipbuild as cb

vellumio = pytest.importorskip("vellumio")

BEGIN, END = "BlockDataBeginChunk", "BlockDataEndChunk"


# ---------------------------------------------------------------- independent decoding helpers
def u32(b, off):
    return struct.unpack_from(">I", b, off)[0]


def utf16_name(b, off):
    """(name, offset after it) of a u32 length + UTF-16BE name."""
    n = u32(b, off)
    return b[off + 4:off + 4 + 2 * n].decode("utf-16-be"), off + 4 + 2 * n


def parse_attribute(blob: bytes) -> dict:
    """The fields of an Offscreen.Attribute blob this suite checks; sections walked from offset 16."""
    p = 16
    assert blob[p + 4:p + 22].decode("utf-16-be") == "Parameter"
    w, h, cols, rows = struct.unpack_from(">4I", blob, p + 22)
    channels = u32(blob, p + 46)
    bh, bw = u32(blob, p + 78), u32(blob, p + 82)
    p += 102
    assert blob[p + 4:p + 22].decode("utf-16-be") == "InitColor"
    init_flag, init_color, k = u32(blob, p + 26), u32(blob, p + 30), u32(blob, p + 34)
    p += 42 + 4 * k
    assert blob[p + 4:p + 22].decode("utf-16-be") == "BlockSize"
    n = u32(blob, p + 26)
    sizes = list(struct.unpack_from(">%dI" % n, blob, p + 34))
    return dict(width=w, height=h, cols=cols, rows=rows, num_channels=channels, block_width=bw,
                block_height=bh, init_flag=init_flag, init_color=init_color, block_sizes=sizes,
                list_start=p + 34, list_end=p + 34 + 4 * n)


def parse_chunk_data(data: bytes, n: int):
    """Records and trailers of an external chunk's data holding n blocks. Every framing field is
    asserted on the way; returns (records, statuses, checksums)."""
    records, pos = [], 0
    for _ in range(n):
        size = u32(data, pos)
        name, f = utf16_name(data, pos + 4)
        assert name == BEGIN
        index, usize, w, h, flag = struct.unpack_from(">5I", data, f)
        rec = dict(offset=pos, size=size, index=index, usize=usize, width=w, height=h, flag=flag)
        if flag:
            be = u32(data, f + 20)
            L = struct.unpack_from("<I", data, f + 24)[0]
            assert be == L + 4
            rec["stream"] = data[f + 28:f + 28 + L]
            end, after = utf16_name(data, f + 28 + L)
            assert size == L + 112
        else:
            end, after = utf16_name(data, f + 20)
            assert size == cb.EMPTY_RECORD
        assert end == END and after - pos == size
        records.append(rec)
        pos += size
    name, p = utf16_name(data, pos)
    assert name == "BlockStatus" and struct.unpack_from(">3I", data, p) == (12, n, 4)
    statuses = list(struct.unpack_from(">%dI" % n, data, p + 12))
    name, p = utf16_name(data, p + 12 + 4 * n)
    assert name == "BlockCheckSum" and struct.unpack_from(">3I", data, p) == (12, n, 4)
    checksums = list(struct.unpack_from(">%dI" % n, data, p + 12))
    assert p + 12 + 4 * n == len(data)          # nothing after the trailers
    return records, statuses, checksums


def decode_rgba_planes(planes: bytes, w=256, h=256) -> bytes:
    """R, G, B, A pixels of an RGBA-layout block (alpha plane, then B, G, R, A' entries)."""
    assert len(planes) == w * (h + 64) * 4
    out = bytearray(w * h * 4)
    colour = planes[256 * w:]
    out[0::4], out[1::4], out[2::4] = colour[2::4], colour[1::4], colour[0::4]
    out[3::4] = planes[:w * h]
    return bytes(out)


def chunks_by_id(clip: bytes) -> dict:
    """external id (bytes) -> (offset of the CHNKExta tag, data bytes), from the container."""
    out = {}
    for tag, pos, _ in cb.walk_chunks(clip):
        if tag == b"CHNKExta":
            n = struct.unpack_from(">Q", clip, pos + 64)[0]
            out[clip[pos + 24:pos + 64]] = (pos, clip[pos + 72:pos + 72 + n])
    return out


TOP_OFFSCREEN_SQL = ("(SELECT i.Offscreen FROM Layer l JOIN Mipmap m ON m.MainId = l.LayerRenderMipmap "
                     "JOIN MipmapInfo i ON i.MainId = m.BaseMipmapInfo WHERE l.MainId = %d)")


def top_offscreen(conn, layer_id: int) -> int:
    """Offscreen.MainId of the 100% level of a layer's render mipmap."""
    return conn.execute("SELECT " + TOP_OFFSCREEN_SQL % layer_id).fetchone()[0]


def decode_surface(clip: bytes, offscreen_id: int):
    """(attribute fields, R, G, B, A bytes of the whole surface) of an RGBA offscreen, decoded
    from the file's bytes alone; empty blocks read as transparent black."""
    conn = cb.read_db(clip)
    blob, ext = conn.execute("SELECT Attribute, BlockData FROM Offscreen WHERE MainId = ?",
                             (offscreen_id,)).fetchone()
    attr = parse_attribute(blob)
    data = chunks_by_id(clip)[bytes(ext)][1]
    records, _, _ = parse_chunk_data(data, attr["cols"] * attr["rows"])
    assert [r["size"] for r in records] == attr["block_sizes"]
    W, H, cols = attr["width"], attr["height"], attr["cols"]
    out = bytearray(W * H * 4)
    for k, rec in enumerate(records):
        if not rec["flag"]:
            continue
        tile = decode_rgba_planes(zlib.decompress(rec["stream"]), rec["width"], rec["height"])
        x0, y0 = (k % cols) * 256, (k // cols) * 256
        for y in range(y0, min(y0 + 256, H)):
            n = min(256, W - x0) * 4
            out[(y * W + x0) * 4:(y * W + x0) * 4 + n] = tile[(y - y0) * 1024:(y - y0) * 1024 + n]
    return attr, bytes(out)


def bgra(rgba: bytes) -> bytes:
    b = bytearray(rgba)
    b[0::4], b[2::4] = rgba[2::4], rgba[0::4]
    return bytes(b)


def set_pixels_and_save(tmp_path, clip: bytes, rgba: bytes, w: int, h: int, layer=2) -> bytes:
    src = tmp_path / "in.clip"
    src.write_bytes(clip)
    writer = vellumio.ClipWriter()
    writer.load(str(src))
    writer.set_pixels(layer, bgra(rgba), w, h)
    out = tmp_path / "out.clip"
    assert writer.save(str(out)) == out.stat().st_size
    return out.read_bytes()


def one_layer(w, h, pixels=None, **kw):
    b = cb.ClipBuilder(w, h)
    b.add_layer("L", cb.pattern(w, h) if pixels is None else pixels, **kw)
    return b.build()


# ---------------------------------------------------------------- record and trailer layout
def test_transparent_block_is_the_bare_empty_record(tmp_path):
    out = set_pixels_and_save(tmp_path, one_layer(256, 256), bytes(256 * 256 * 4), 256, 256)
    conn = cb.read_db(out)
    off = top_offscreen(conn, 2)
    blob, ext = conn.execute("SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()
    data = chunks_by_id(out)[bytes(ext)][1]
    assert len(data) == 104 + 42 + 46
    assert data == cb.block_record(0, None) + cb.trailers(1)
    assert parse_attribute(blob)["block_sizes"] == [104]


@pytest.mark.parametrize("pixel, painted", [
    pytest.param((0, 0, 0, 1), True, id="alpha-1-is-data"),
    pytest.param((200, 100, 50, 0), False, id="colour-without-alpha-is-empty"),
    pytest.param((0, 0, 0, 0), False, id="nothing"),
])
def test_block_with_data_only_when_some_alpha(tmp_path, pixel, painted):
    img = bytearray(256 * 256 * 4)
    if pixel[3] == 0:                       # colour everywhere, alpha nowhere
        img[:] = bytes(pixel) * (256 * 256)
    else:
        img[(77 * 256 + 5) * 4:(77 * 256 + 6) * 4] = bytes(pixel)
    out = set_pixels_and_save(tmp_path, one_layer(256, 256), bytes(img), 256, 256)
    attr, surface = decode_surface(out, top_offscreen(cb.read_db(out), 2))
    assert (attr["block_sizes"][0] > 104) is painted
    expected = bytes(img) if painted else bytes(len(img))
    assert surface == expected


def test_partial_blocks_cover_whole_block_and_pad_with_transparency(tmp_path):
    w = h = 300
    img = cb.pattern(w, h, seed=4, alpha=None)
    out = set_pixels_and_save(tmp_path, one_layer(w, h), img, w, h)
    conn = cb.read_db(out)
    blob, ext = conn.execute("SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?",
                             (top_offscreen(conn, 2),)).fetchone()
    attr = parse_attribute(blob)
    records, statuses, checksums = parse_chunk_data(chunks_by_id(out)[bytes(ext)][1], 4)
    assert [r["index"] for r in records] == [0, 1, 2, 3]
    assert all((r["width"], r["height"], r["usize"]) == (256, 256, 256 * 320 * 4) for r in records)
    assert statuses == [1] * 4 and checksums == [0] * 4
    assert attr["block_sizes"] == [r["size"] for r in records]
    # every tile's planes are exactly the independent encoding of the padded tile
    for k, rec in enumerate(records):
        x0, y0 = (k % 2) * 256, (k // 2) * 256
        tile = bytearray(256 * 256 * 4)
        for y in range(y0, min(y0 + 256, h)):
            n = (min(x0 + 256, w) - x0) * 4
            tile[(y - y0) * 1024:(y - y0) * 1024 + n] = img[(y * w + x0) * 4:(y * w + x0) * 4 + n]
        planes = zlib.decompress(rec["stream"])
        assert planes == cb.encode_planes(bytes(tile), "rgba")
        if k == 3:                          # the last 44 columns and rows, then transparency
            assert tile[44 * 4:48 * 4] == bytes(16) and tile[44 * 1024:45 * 1024] == bytes(1024)


def test_streams_are_standard_zlib_and_trailers_mark_every_block(tmp_path):
    w, h = 600, 300                          # 3 x 2 grid with one block left empty
    img = bytearray(cb.pattern(w, h, seed=2, alpha=None))
    for y in range(256):
        img[(y * w + 256) * 4:(y * w + 512) * 4] = bytes(1024)      # block 1 transparent
    out = set_pixels_and_save(tmp_path, one_layer(w, h), bytes(img), w, h)
    conn = cb.read_db(out)
    blob, ext = conn.execute("SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?",
                             (top_offscreen(conn, 2),)).fetchone()
    records, statuses, checksums = parse_chunk_data(chunks_by_id(out)[bytes(ext)][1], 6)
    assert [r["flag"] for r in records] == [1, 0, 1, 1, 1, 1]
    assert statuses == [1] * 6 and checksums == [0] * 6
    for rec in records:
        if rec["flag"]:
            s = rec["stream"]
            assert s[0] & 0x0F == 8 and (s[0] << 8 | s[1]) % 31 == 0      # zlib header, deflate
            assert len(zlib.decompress(s)) == rec["usize"]
    assert decode_surface(out, top_offscreen(conn, 2))[1] == bytes(img)


# ---------------------------------------------------------------- attribute patching
def test_patched_attribute_ends_at_the_last_block_size(tmp_path):
    b = cb.ClipBuilder(300, 200)
    b.add_layer("L", cb.pattern(300, 200))
    # bytes after the BlockSize section of the layer's 100% level
    b.post_sql.append("UPDATE Offscreen SET Attribute = CAST(Attribute || x'DEADBEEFCAFE' AS BLOB) WHERE MainId = "
                      + TOP_OFFSCREEN_SQL % 2)
    clip = b.build()
    off = top_offscreen(cb.read_db(clip), 2)
    before = bytes(cb.read_db(clip).execute("SELECT Attribute FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0])
    img = cb.pattern(300, 200, seed=9, alpha=None)
    out = set_pixels_and_save(tmp_path, clip, img, 300, 200)
    conn = cb.read_db(out)
    after = bytes(conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0])
    old = parse_attribute(before)
    new = parse_attribute(after)
    assert before.endswith(b"\xde\xad\xbe\xef\xca\xfe")
    assert len(after) == old["list_end"]
    assert after[:old["list_start"]] == before[:old["list_start"]]
    records, _, _ = parse_chunk_data(chunks_by_id(out)[bytes(conn.execute(
        "SELECT BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0])][1], 2)
    assert new["block_sizes"] == [r["size"] for r in records]


def _attribute_sql(layer_id, blob):
    return "UPDATE Offscreen SET Attribute = x'%s' WHERE MainId = %s" % (blob.hex(), TOP_OFFSCREEN_SQL % layer_id)


FAILURES = [
    pytest.param(cb.attribute(300, 200, [104] * 1), (300, 200), "patchBlockSizes failed",
                 id="size-list-one-short"),
    pytest.param(cb.attribute(300, 200, [104] * 3), (300, 200), "patchBlockSizes failed",
                 id="size-list-one-long"),
    pytest.param(cb.attribute(300, 200, [104] * 2, block_width=0), (300, 200), "buildChunkPayload failed",
                 id="block-width-0"),
    pytest.param(cb.attribute(300, 200, [104] * 2), (301, 200), "pixel size does not match the 100% mipmap",
                 id="one-pixel-wider"),
    pytest.param(cb.attribute(300, 200, [104] * 2), (300, 199), "pixel size does not match the 100% mipmap",
                 id="one-pixel-shorter"),
    pytest.param(cb.attribute(300, 200, [104] * 2, num_channels=0), (301, 200), "only RGBA planes supported",
                 id="alpha-layout-before-size"),
    pytest.param(b"\x00" * 15, (300, 200), "cannot parse Attribute", id="short-blob"),
]


@pytest.mark.parametrize("blob, size, message", FAILURES)
def test_failed_pixel_replacement_changes_nothing(tmp_path, blob, size, message):
    b = cb.ClipBuilder(300, 200)
    b.add_layer("L", cb.pattern(300, 200))
    b.post_sql.append(_attribute_sql(2, blob))
    clip = b.build()
    src = tmp_path / "in.clip"
    src.write_bytes(clip)
    writer = vellumio.ClipWriter()
    writer.load(str(src))
    w, h = size
    with pytest.raises(RuntimeError) as err:
        writer.set_pixels(2, bytes(w * h * 4), w, h)
    assert str(err.value) == message
    writer.save(str(tmp_path / "out.clip"))
    assert (tmp_path / "out.clip").read_bytes() == clip


def test_missing_attribute_and_missing_level(tmp_path):
    b = cb.ClipBuilder(64, 64)
    b.add_layer("NoAttr", cb.pattern(64, 64))
    b.add_layer("NoLevel", cb.pattern(64, 64))
    b.add_layer("NoMipmap", cb.pattern(64, 64))
    b.post_sql.append("UPDATE Offscreen SET Attribute = NULL WHERE MainId = " + TOP_OFFSCREEN_SQL % 2)
    b.post_sql.append("UPDATE Mipmap SET BaseMipmapInfo = 999 WHERE LayerId = 3")
    b.post_sql.append("UPDATE Layer SET LayerRenderMipmap = 0 WHERE MainId = 4")
    src = tmp_path / "in.clip"
    src.write_bytes(b.build())
    writer = vellumio.ClipWriter()
    writer.load(str(src))
    for layer, message in [(2, "offscreen has no Attribute"), (3, "no 100% mipmap level"),
                           (4, "layer has no render mipmap"), (99, "layer has no render mipmap"),
                           (-2, "layer has no render mipmap")]:
        with pytest.raises(RuntimeError, match="^%s$" % message):
            writer.set_pixels(layer, bytes(64 * 64 * 4), 64, 64)
