"""PNG encoding of R, G, B, A pixels and the preview stored in a document (CanvasPreview)."""
from __future__ import annotations

import io
import random
import struct
import zlib
from contextlib import closing
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths
from test_storage import OUT, load, open_doc, pdrv  # noqa: F401  (pdrv is a fixture)

vellumio = pytest.importorskip("vellumio")

SIGNATURE = bytes((137, 80, 78, 71, 13, 10, 26, 10))
IEND = bytes((0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130))


def chunks(png: bytes):
    """(type, data) of every chunk, checking each length and CRC."""
    assert png[:8] == SIGNATURE
    pos, out = 8, []
    while pos < len(png):
        n, kind = struct.unpack_from(">I4s", png, pos)
        data = png[pos + 8:pos + 8 + n]
        assert struct.unpack_from(">I", png, pos + 8 + n)[0] == zlib.crc32(kind + data)
        out.append((kind, data))
        pos += 12 + n
    assert pos == len(png)
    return out


def encode(pdrv, rgba: bytes, w: int, h: int, prefill: int = 0):
    lines, png = pdrv("png", pdrv.put(rgba), w, h, OUT, prefill)
    return lines["result"] == "true", png


# ---------------------------------------------------------------- encodePng
def test_one_red_pixel(pdrv):
    Image = pytest.importorskip("PIL.Image")
    ok, png = encode(pdrv, bytes((255, 0, 0, 255)), 1, 1)
    assert ok
    img = Image.open(io.BytesIO(png))
    assert img.mode == "RGBA" and img.size == (1, 1) and img.getpixel((0, 0)) == (255, 0, 0, 255)


def test_layout_ihdr_idat_iend(pdrv):
    ok, png = encode(pdrv, cb.pattern(3, 2, alpha=None), 3, 2)
    assert ok
    parts = chunks(png)
    assert [k for k, _ in parts] == [b"IHDR", b"IDAT", b"IEND"]
    assert parts[0][1] == bytes((0, 0, 0, 3, 0, 0, 0, 2, 8, 6, 0, 0, 0))
    assert png[-12:] == IEND
    # the stream: filter byte 0, then the row's bytes, row after row
    rows = cb.pattern(3, 2, alpha=None)
    assert zlib.decompress(parts[1][1]) == b"\0" + rows[:12] + b"\0" + rows[12:]


@pytest.mark.parametrize("w, h", [(1, 1), (257, 3), (64, 300), (640, 480)])
def test_pillow_reads_the_same_pixels(pdrv, w, h):
    Image = pytest.importorskip("PIL.Image")
    rng = random.Random(w * h)
    rgba = bytes(rng.randrange(256) for _ in range(w * h * 4)) if w * h < 5000 else cb.pattern(w, h, alpha=None)
    ok, png = encode(pdrv, rgba, w, h)
    assert ok
    img = Image.open(io.BytesIO(png))
    assert img.mode == "RGBA" and img.size == (w, h) and img.tobytes() == rgba


@pytest.mark.parametrize("w, h", [(0, 5), (5, 0), (0, 0)])
def test_zero_dimension_fails_untouched(pdrv, w, h):
    ok, png = encode(pdrv, b"", w, h, prefill=9)
    assert not ok and png == b"\x55" * 9


def test_previous_content_is_replaced(pdrv):
    ok, png = encode(pdrv, bytes(4 * 4), 2, 2, prefill=1000)
    assert ok and png[:8] == SIGNATURE and png[-12:] == IEND and len(chunks(png)) == 3


# ---------------------------------------------------------------- stored preview
def test_preview_png_returns_stored_bytes_unchanged(write_clip):
    stored = b"not even a PNG \x00\xff" * 50                  # the bytes are never decoded
    b = cb.ClipBuilder(40, 30, preview=(stored, 20, 15))
    d, _ = load(write_clip, b.build())
    assert d.preview_png() == (stored, 20, 15)


@pytest.mark.parametrize("post_sql", [
    pytest.param(["DELETE FROM CanvasPreview"], id="no-row"),
    pytest.param(["UPDATE CanvasPreview SET ImageData=x''"], id="empty-data"),
    pytest.param(["UPDATE CanvasPreview SET ImageData=NULL"], id="null-data"),
    pytest.param(["DROP TABLE CanvasPreview"], id="no-table"),
])
def test_preview_png_none(write_clip, post_sql):
    b = cb.ClipBuilder(40, 30, preview=True)
    b.post_sql += post_sql
    d, _ = load(write_clip, b.build())
    assert d.preview_png() is None


def test_preview_png_of_fresh_document():
    assert vellumio.ClipFile().preview_png() is None


@pytest.mark.parametrize("path", sample_paths())
def test_sample_preview_is_the_stored_blob(path):
    with closing(cb.read_db(Path(path).read_bytes())) as conn:
        w, h, blob = conn.execute("SELECT ImageWidth, ImageHeight, ImageData FROM CanvasPreview").fetchone()
    png, pw, ph = open_doc(path).preview_png()
    assert (png, pw, ph) == (blob, w, h)
    assert png[:8] == SIGNATURE
