"""Fuzz findings, replayed through the Python module.

fuzz/crashers/doc/ holds whole documents that once crashed, hung or over-allocated in a fuzz
target (load, writer, validate); fuzz/crashers/format/ holds inputs of the format target (a
selector byte, then the bytes of one format function). Each is read in a child process with the
corruption sweep's full reading (load, every layer in every mode, regions, merged_image, check,
validate, writer load and save, a reload) plus the writer's edits, under the same memory limit and
alarm; a format input is first placed where a document carries such bytes (an attribute blob, a
block's planes or stream, an adjustment blob, a preview). The C++ replay of the same files under
the sanitizers is .ci/sanitize.sh.
"""
from __future__ import annotations

import struct
from pathlib import Path

import pytest

import clipbuild as cb
from test_corruption import _run_batch

CRASHERS = Path(__file__).resolve().parents[1] / "fuzz" / "crashers"


def _inputs(kind: str):
    folder = CRASHERS / kind
    files = sorted(p for p in folder.glob("*") if p.is_file()) if folder.is_dir() else []
    if not files:
        return [pytest.param(None, id="none", marks=pytest.mark.skip(reason="no %s regression inputs" % kind))]
    return [pytest.param(p, id=p.name) for p in files]


W, H = 40, 24


def _layer_doc(*, attribute=None, chunk=None, layout="rgba", filter_blob=None, preview=None) -> bytes:
    """A small document whose painted layer (MainId 2) carries the given pieces: its 100 %
    offscreen's Attribute, its pixel chunk's data, an adjustment layer's blob, a stored preview."""
    b = cb.ClipBuilder(W, H, preview=preview)
    lid = b.add_layer("painted", cb.pattern(W, H, seed=3, alpha=None), layout=layout)
    b.add_layer("above", cb.rect(W, H, (4, 4, 30, 20), (10, 200, 30, 255)))
    if filter_blob is not None:
        b.add_adjustment("adjust", filter_blob)
    if attribute is not None:
        b.post_sql.append("UPDATE Offscreen SET Attribute=X'%s' WHERE MainId=(SELECT Offscreen FROM MipmapInfo "
                          "WHERE MainId=(SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=(SELECT LayerRenderMipmap "
                          "FROM Layer WHERE MainId=%d)))" % (attribute.hex(), lid))
    doc = b.build()
    if chunk is not None:          # the first external chunk is the painted layer's 100 % level
        tag, pos, _ = next(c for c in cb.walk_chunks(doc) if c[0] == b"CHNKExta")
        n = struct.unpack(">Q", doc[pos + 64:pos + 72])[0]
        new = cb.exta(doc[pos + 24:pos + 64], chunk)
        doc = doc[:pos] + new + doc[pos + 72 + n:]
        doc = doc[:8] + struct.pack(">Q", len(doc)) + doc[16:]
    return doc


def _records_chunk(planes: bytes, w: int, h: int, stream: bytes | None = None) -> bytes:
    """Chunk data of one block record holding `planes` (or the raw zlib `stream`), then trailers."""
    if stream is None:
        record = cb.block_record(0, planes, w, h)
    else:
        begin, end = cb._name("BlockDataBeginChunk"), cb._name("BlockDataEndChunk")
        body = begin + struct.pack(">5I", 0, len(planes), w, h, 1) + struct.pack(">I", len(stream) + 4) \
            + struct.pack("<I", len(stream)) + stream + end
        record = struct.pack(">I", 4 + len(body)) + body
    return record + cb.trailers(1)


def format_document(data: bytes) -> bytes:
    """The document that carries a fuzz_format input where the reader or writer meets such bytes
    (selectors as in fuzz/fuzz_format.cpp)."""
    sel, p = data[0] % 8 if data else 0, data[1:]
    if sel in (0, 2, 6):                                  # attribute blob
        return _layer_doc(attribute=p)
    if sel == 1:                                          # retargeted attribute: u16 w, u16 h, blob
        return _layer_doc(attribute=p[4:])
    if sel == 3 and len(p) >= 6:                          # planes: channels, depth, plane bytes, w-1, h-1
        layout = {4: "rgba", 0: "alpha"}.get(p[0] % 6, "grey1" if p[1] == 1 else "grey8")
        w, h = 1 + p[4], 1 + p[5]
        return _layer_doc(chunk=_records_chunk(p[6:], w, h), layout=layout)
    if sel == 4:                                          # adjustment blob
        return _layer_doc(filter_blob=p)
    if sel == 5 and len(p) >= 2:                          # zlib stream inflated into a block
        expected = ((p[0] << 8) | p[1]) * 4
        return _layer_doc(chunk=_records_chunk(bytes(expected), 256, max(1, expected // 1024 - 64), stream=p[2:]))
    w, h = (p[0] % 64 or 1, p[1] % 64 or 1) if len(p) >= 2 else (1, 1)
    return _layer_doc(preview=(cb.png(bytes(4 * w * h), w, h)[:8] + p, w, h))


@pytest.mark.parametrize("path", _inputs("doc"))
def test_document_regression(path, tmp_path):
    """A document that once broke a fuzz target reads, validates, saves and edits cleanly."""
    result = _run_batch([{"key": path.name, "path": str(path), "sample": False}], "as-is", tmp_path, edits=True)
    assert result["documents"] == 1
    assert result["problems"] == []


@pytest.mark.parametrize("path", _inputs("format"))
def test_format_regression(path, tmp_path):
    """A format-function input that once broke the format target, carried by a document."""
    doc = tmp_path / "carrier.clip"
    doc.write_bytes(format_document(path.read_bytes()))
    result = _run_batch([{"key": path.name, "path": str(doc), "sample": False}], "as-is", tmp_path, edits=True)
    assert result["documents"] == 1
    assert result["problems"] == []


def test_format_carriers_cover_every_selector(tmp_path):
    """Every selector of the format target has a carrier document that loads (so a regression
    input of any kind really reaches the reader)."""
    import vellumio
    blob = cb.attribute(W, H, [104])
    planes = cb.encode_planes(cb.pattern(8, 8), "rgba", 8, 8)
    inputs = [bytes([0]) + blob, bytes([1, 0, 50, 0, 20]) + blob, bytes([2]) + blob,
              bytes([3, 4, 8, 0, 0, 7, 7]) + planes, bytes([4, 0, 0, 0, 6, 0, 0, 0, 0]),
              bytes([5, 0, 16]) + b"x\x9c", bytes([6]) + blob, bytes([7, 3, 2]) + b"\x00" * 24]
    for data in inputs:
        path = tmp_path / ("sel%d.clip" % data[0])
        path.write_bytes(format_document(data))
        f = vellumio.ClipFile()
        assert f.load(str(path)), (data[0], f.error)
        assert [layer.name for layer in f.layers][:2] == ["painted", "above"]
