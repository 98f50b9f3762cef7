"""Corruption sweep: damaged documents are loaded and read in full in a child process.

Every real sample (skipped when the folder is absent) and a few builder documents are damaged in
five families of ways:

  truncate  cut at and around every chunk boundary and at random points
  bitflip   random bit flips and byte overwrites in the header, the chunk headers, the block data
            and the database
  chunks    chunks swapped, duplicated, dropped, reordered; an unknown tag; chunk sizes and the
            header's first-chunk offset wrong
  database  one statement or blob rewrite on the embedded database: links to missing or looping
            ids, absurd canvas sizes and offsets, absurd sizes in Offscreen.Attribute, absurd
            adjustment, text, thumbnail, preview and layer-kind blobs, dropped tables, deep
            nesting and long chains
  blocks    block records inside the external chunks: wrong index, sizes, lengths, flags, streams

Each mutated document is read the way a user would: `ClipFile.load`, every property of every
layer, `attribute`/`top_offscreen`, `layer_image` in each mode, regions inside, across and far
outside, `merged_image`, `preview_png`, `check`, `validate`, then `ClipWriter` load and save and a
reload of what was saved. The child runs under a memory limit (RLIMIT_AS, not under ASan) and a
per-document alarm, so a crash or a hang fails one test and names the document; a failure must
be one of the documented exceptions and messages (`DOCUMENTED` below), never anything else.

By default a fast subset runs (the builder documents in every family, a few mutants of each
sample). CLIP_SWEEP=full runs the whole sweep. CLIP_SWEEP_KEEP=DIR keeps the document that
crashed or hung there (default: the test's tmp_path). The number of mutated documents each test
ran is printed (pytest -s) and appended to CLIP_SWEEP_REPORT when that is set.
"""
from __future__ import annotations

import contextlib
import importlib.util
import json
import os
import random
import re
import signal
import sqlite3
import struct
import subprocess
import sys
import tempfile
import zlib
from pathlib import Path

import pytest

import clipbuild as cb

TESTS_DIR = Path(__file__).resolve().parent
ROOT = TESTS_DIR.parent
SAMPLES_DIR = TESTS_DIR.parents[1] / "shared" / "samples"
FULL = os.environ.get("CLIP_SWEEP", "") == "full"
UNDER_ASAN = "asan" in os.environ.get("LD_PRELOAD", "")
MEMORY_LIMIT = 3 << 30                 # bytes of address space for the child (not under ASan)
PER_DOCUMENT_SECONDS = int(os.environ.get("CLIP_SWEEP_TIMEOUT", "0")) or (300 if UNDER_ASAN else 60)
MAX_LAYERS_READ = 200                  # layers read per document (mutants with thousands of layers)
MODES = ("image", "mask", "masked")

# What each call may raise on a damaged document (the binding's exception table), and the messages.
# Pixel reads of a document whose load failed raise RuntimeError with this message.
NOT_LOADED = "document is not loaded"

DOCUMENTED = {
    "load": ("cannot open/map file", "not a .clip file", "unknown chunk", "no CHNKSQLi chunk",
             "truncated chunk", "sqlite3_open failed", "sqlite3_deserialize failed: ",
             "Layer query failed: ", "out of memory"),
    "writer_load": ("cannot read file", "cannot open/map file", "not a .clip file", "unknown chunk",
                    "no CHNKSQLi chunk", "truncated chunk", "sqlite3_open failed",
                    "sqlite3_deserialize failed: ", "out of memory"),
    "writer_save": ("cannot write file", "short write", "sqlite3_serialize failed",
                    "internal: binary section size mismatch", "out of memory"),
}
# save's other documented failures: the row-count message, and SQLite's own message when an
# UPDATE or INSERT of the ExternalChunk reconciliation cannot be prepared or run
SAVE_PATTERNS = re.compile(
    r"ExternalChunk rows -?\d+ != chunks \d+$|no such (table|column)|malformed database schema|"
    r"database disk image is malformed|file is not a database|near \".*\": syntax error|"
    r"table \S+ has no column named|.*constraint failed|datatype mismatch|string or blob too big|"
    r"unrecognized token|incomplete input|too many")


# ================================================================ documents
def _name(text: str) -> bytes:
    return struct.pack(">I", len(text)) + text.encode("utf-16-be")


def _word(v: int) -> int:
    return (v & 255) * 0x01010101


def curve_blob(points) -> bytes:
    """FilterLayerInfo of a tone curve (type 3) through `points` (x, y in 0..65535)."""
    payload = struct.pack(">H", len(points)) + b"".join(struct.pack(">HH", x, y) for x, y in points)
    return struct.pack(">II", 3, len(payload)) + payload


def fill_blob(rgb=(40, 160, 220), flag=1) -> bytes:
    return _name("GradationSettingAdd0001") + struct.pack(">5I", 20, flag, *(_word(c) for c in rgb))


def edge_blob(width=1.0, rgb=(250, 20, 20), on=1) -> bytes:
    return _name("EffectEdge") + struct.pack(">Id3I", on, width, *(_word(c) for c in rgb)) + bytes(24)


def material_blob(sw, sh, pos, scale=(1.0, 1.0), rotation=0.0) -> bytes:
    out = bytearray(184)
    struct.pack_into(">I", out, 0x00, 120)
    struct.pack_into(">I", out, 0x08, 4)
    struct.pack_into(">II", out, 0x20, sw, sh)
    struct.pack_into(">ddd", out, 0x28, scale[0], scale[1], rotation)
    struct.pack_into(">dd", out, 0x40, float(pos[0]), float(pos[1]))
    struct.pack_into(">dd", out, 0x50, sw / 2, sh / 2)
    return bytes(out)


def stroke_blob(points, size=2.0, ps=88, count=None, hs=88) -> bytes:
    """One vector stroke record (header + points); `count` overrides the stored point count."""
    head = bytearray(hs)
    struct.pack_into(">I", head, 0, hs)
    struct.pack_into(">I", head, 8, ps)
    struct.pack_into(">II", head, 16, len(points) if count is None else count, 0)
    struct.pack_into(">3I", head, 40, *(_word(20) for _ in range(3)))
    struct.pack_into(">d", head, hs - 12, size)
    body = bytearray()
    for x, y, pressure in points:
        pt = bytearray(ps)
        struct.pack_into(">dd", pt, 0, x, y)
        struct.pack_into(">f", pt, 36, pressure)
        body += pt
    return bytes(head) + bytes(body)


def fixture_documents() -> dict:
    """name -> bytes of the builder documents the sweep damages."""
    docs = {}
    w, h = 40, 30
    b = cb.ClipBuilder(w, h, preview=True)
    b.add_layer("paint", cb.pattern(w, h, seed=1), mask=bytes((x * 9 + y) & 255 for y in range(h) for x in range(w)),
                offset=(3, -2), mask_offset=(1, 1))
    b.add_layer("alpha", cb.pattern(w, h, seed=2, alpha=None), layout="alpha", levels="empty")
    b.add_layer("grey1", cb.pattern(w, h, seed=3, alpha=None), layout="grey1", levels=False)
    f = b.add_folder("folder", opacity=200)
    b.add_layer("base", cb.rect(w, h, (5, 5, 30, 20)), parent=f)
    b.add_layer("clipped", cb.pattern(w, h, seed=4), parent=f, clip=1, composite=3)
    p = b.add_folder("pass", composite=30)
    b.add_adjustment("curve", curve_blob([(0, 0), (30000, 50000), (65535, 65535)]), parent=p)
    b.add_text_layer("text", x=4, y=6, object_size=(20, 8))
    b.add_layer("thumb-only", None, thumb_pixels=cb.thumbnail_image(cb.pattern(w, h, seed=5), w, h))
    b.add_layer("init", None, init_color=0x80402010)
    docs["layers"] = b.build()

    b = cb.ClipBuilder(300, 20)
    b.add_layer("wide", cb.pattern(300, 20, seed=6, alpha=None), render_offset=(-3, 2))
    b.add_layer("colour", cb.rect(300, 20, (10, 2, 290, 18), (0, 0, 0, 255)), draw_color=(255, 255, 255))
    docs["two-blocks"] = b.build()

    b = cb.ClipBuilder(w, h)
    src = b.add_layer("source", cb.pattern(8, 6, seed=7), size=(8, 6), visibility=0)
    mat = b.add_layer("material", None, layer_type=0, thumbnail=False,
                      extra=dict(ResizableImageInfo=material_blob(8, 6, (12, 9))))
    b._extra[mat]["ResizableOriginalMipmap"] = b._layers[src]["LayerRenderMipmap"]
    b.add_layer("fill", None, layer_type=2, mask=bytes(range(w)) * h, extra=dict(GradationFillInfo=fill_blob()))
    b.add_layer("edge", cb.rect(w, h, (8, 8, 20, 20)), extra=dict(LayerEffectInfo=edge_blob()))
    vec = b.add_layer("vector", None, layer_type=0, thumbnail=False)
    ext = cb.new_ext_id(777)
    b.add_external(ext, stroke_blob([(2.0, 2.0, 1.0), (30.0, 20.0, 0.5)]))
    b.post_sql += [
        "CREATE TABLE VectorObjectList(_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, MainId INTEGER, "
        "CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
        "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) VALUES (1, 1, %d, X'%s')"
        % (vec, ext.hex()),
        "INSERT INTO ExternalTableAndColumnName VALUES ('VectorObjectList', 'VectorData')",
    ]
    docs["kinds"] = b.build()
    return docs


def sample_documents() -> dict:
    if not SAMPLES_DIR.is_dir():
        return {}
    return {p.stem: p for p in sorted(SAMPLES_DIR.glob("*.clip"))}


# ================================================================ container helpers
def chunks_of(doc: bytes) -> list:
    """(tag, start, end) of every whole chunk up to and including CHNKFoot."""
    out = []
    for tag, pos, size in cb.walk_chunks(doc):
        if tag == b"CHNKExta" and len(doc) - pos >= 72:
            end = pos + 72 + struct.unpack(">Q", doc[pos + 64:pos + 72])[0]
        else:
            end = pos + 16 + size
        out.append((tag, pos, min(end, len(doc))))
    return out


def assemble(doc: bytes, pieces: list) -> bytes:
    """The document's 24-byte header (size field recomputed) followed by `pieces`."""
    first = struct.unpack(">Q", doc[16:24])[0]
    pad = doc[24:first] if 24 <= first <= len(doc) else b""
    body = pad + b"".join(pieces)
    return struct.pack(">8sQQ", b"CSFCHUNK", 24 + len(body), 24 + len(pad)) + body


def with_database(doc: bytes, image: bytes) -> bytes:
    """The document with the payload of its (last) CHNKSQLi chunk replaced."""
    pieces = []
    for tag, start, end in chunks_of(doc):
        pieces.append(cb.chunk(b"CHNKSQLi", image) if tag == b"CHNKSQLi" else doc[start:end])
    return assemble(doc, pieces)


# ================================================================ mutation families
def _rng(*parts) -> random.Random:
    return random.Random(zlib.crc32("/".join(map(str, parts)).encode()))


def mut_truncate(doc: bytes, key: str, full: bool):
    cuts = {0, 1, 23, 24, 63, 64, len(doc) - 1, len(doc) // 2}
    for tag, start, end in chunks_of(doc):
        for d in (0, 1, 8, 16, 24, 40, 64, 71, 72, 100):
            cuts.add(start + d)
        cuts.update((end - 1, end - 4))
    rng = _rng(key, "truncate")
    cuts.update(rng.randrange(len(doc)) for _ in range(60 if full else 8))
    cuts = sorted(c for c in cuts if 0 <= c < len(doc))
    if not full:
        cuts = cuts[::3]
    for c in cuts:
        yield "cut%d" % c, doc[:c]


def mut_bitflip(doc: bytes, key: str, full: bool):
    rng = _rng(key, "bitflip")
    chunks = chunks_of(doc)
    regions = [("header", 0, 24)]
    regions += [("tag@%d" % s, s, s + 16) for _, s, _ in chunks]
    regions += [("exta@%d" % s, s + 16, e) for t, s, e in chunks if t == b"CHNKExta" and e - s > 16]
    regions += [("db", s + 16, e) for t, s, e in chunks if t == b"CHNKSQLi"]
    per_region = 6 if full else 1
    n_db = 300 if full else 24
    for name, lo, hi in regions:
        if hi <= lo:
            continue
        for k in range(n_db if name == "db" else per_region):
            pos = rng.randrange(lo, hi)
            out = bytearray(doc)
            how = rng.randrange(4)
            if how == 0:
                out[pos] ^= 1 << rng.randrange(8)
            elif how == 1:
                out[pos] = 0xFF
            elif how == 2:
                out[pos] = 0
            else:
                out[pos:pos + 4] = bytes(rng.randrange(256) for _ in range(4))[:len(out) - pos]
            yield "%s:%d:%d" % (name, pos, how), bytes(out)


def mut_chunks(doc: bytes, key: str, full: bool):
    chunks = chunks_of(doc)
    pieces = [doc[s:e] for _, s, e in chunks]
    tags = [t for t, _, _ in chunks]
    extas = [i for i, t in enumerate(tags) if t == b"CHNKExta"]
    sql = [i for i, t in enumerate(tags) if t == b"CHNKSQLi"]

    def variant(seq):
        return assemble(doc, seq)

    if len(extas) >= 2:
        a, b = extas[0], extas[-1]
        seq = list(pieces)
        seq[a], seq[b] = seq[b], seq[a]
        yield "swap-first-last-exta", variant(seq)
        seq = list(pieces)
        seq[extas[0]], seq[extas[1]] = seq[extas[1]], seq[extas[0]]
        yield "swap-adjacent-exta", variant(seq)
        seq = [pieces[i] for i in range(len(pieces)) if i not in extas[1::2]]
        yield "drop-every-other-exta", variant(seq)
    for i, t in enumerate(tags):
        name = t.decode("ascii", "replace")
        yield "dup-%s-%d" % (name, i), variant(pieces[:i + 1] + [pieces[i]] + pieces[i + 1:])
        yield "drop-%s-%d" % (name, i), variant(pieces[:i] + pieces[i + 1:])
        if not full and t == b"CHNKExta" and i not in extas[:1]:
            continue
        # size fields: payload size of the outer header, and the inner data size of CHNKExta
        for label, value in (("zero", 0), ("plus1", None), ("huge", (1 << 64) - 1), ("past", 1 << 40)):
            out = bytearray(pieces[i])
            size = struct.unpack(">Q", out[8:16])[0]
            struct.pack_into(">Q", out, 8, size + 1 if value is None else value)
            yield "size-%s-%s-%d" % (label, name, i), variant(pieces[:i] + [bytes(out)] + pieces[i + 1:])
            if t == b"CHNKExta" and len(out) >= 72:
                out = bytearray(pieces[i])
                n = struct.unpack(">Q", out[64:72])[0]
                struct.pack_into(">Q", out, 64, n + 1 if value is None else value)
                yield "inner-%s-%d" % (label, i), variant(pieces[:i] + [bytes(out)] + pieces[i + 1:])
    yield "unknown-tag-first", variant([cb.chunk(b"CHNKJunk", b"x" * 8)] + pieces)
    yield "unknown-tag-after-foot", variant(pieces + [cb.chunk(b"CHNKJunk", b"x" * 8)])
    yield "junk-after-foot", variant(pieces + [b"\xff" * 100])
    yield "no-foot", variant([p for p, t in zip(pieces, tags) if t != b"CHNKFoot"])
    yield "reversed", variant(pieces[::-1])
    if sql:
        yield "empty-sqli", variant([cb.chunk(b"CHNKSQLi", b"") if t == b"CHNKSQLi" else p
                                     for p, t in zip(pieces, tags)])
        yield "sqli-not-sqlite", variant([cb.chunk(b"CHNKSQLi", b"SQLite format 3\x00" + bytes(4080))
                                          if t == b"CHNKSQLi" else p for p, t in zip(pieces, tags)])
    for first in (0, 8, 25, len(doc), 1 << 40, (1 << 64) - 1):
        out = bytearray(doc)
        struct.pack_into(">Q", out, 16, first)
        yield "first-chunk-%d" % first, bytes(out)
    out = bytearray(doc)
    struct.pack_into(">Q", out, 8, 3)
    yield "size-field-wrong", bytes(out)


# ---------------------------------------------------------------- database
def _attr_edit(**changes):
    """A function that rewrites one Offscreen.Attribute blob: Parameter words (width, height,
    cols, rows, num_channels, bit_depth, plane_bytes, block_width, block_height), the InitColor
    entry count, the block sizes, the header's section sizes."""
    param_at = {"width": 0, "height": 4, "cols": 8, "rows": 12, "num_channels": 24, "bit_depth": 28,
                "plane_bytes": 32, "block_height": 56, "block_width": 60}

    def edit(blob):
        if not isinstance(blob, bytes) or len(blob) < 16 + 102:
            return blob
        out = bytearray(blob)
        for k, v in changes.items():
            if k in param_at:
                struct.pack_into(">I", out, 16 + 22 + param_at[k], v & 0xFFFFFFFF)
            elif k == "init_entries":
                struct.pack_into(">I", out, 16 + 102 + 22 + 12, v & 0xFFFFFFFF)
            elif k == "init_flag":
                struct.pack_into(">I", out, 16 + 102 + 22 + 4, v & 0xFFFFFFFF)
            elif k == "block_sizes":
                init_len = struct.unpack(">I", out[8:12])[0]
                at = 16 + 102 + init_len + 22
                if at + 12 <= len(out):
                    n = struct.unpack(">I", out[at + 4:at + 8])[0]
                    for i in range(min(n, (len(out) - at - 12) // 4)):
                        struct.pack_into(">I", out, at + 12 + 4 * i, v & 0xFFFFFFFF)
            elif k == "block_count":
                init_len = struct.unpack(">I", out[8:12])[0]
                at = 16 + 102 + init_len + 22
                if at + 8 <= len(out):
                    struct.pack_into(">I", out, at + 4, v & 0xFFFFFFFF)
            elif k == "header":
                struct.pack_into(">4I", out, 0, *(x & 0xFFFFFFFF for x in v))
            elif k == "cut":
                out = out[:v]
        return bytes(out)
    return edit


ATTRIBUTE_EDITS = {
    "attr-zero-size": _attr_edit(width=0, height=0),
    "attr-one-pixel": _attr_edit(width=1, height=1),
    "attr-max-side": _attr_edit(width=0xFFFFFFFF, height=0xFFFFFFFF),
    "attr-100k-square": _attr_edit(width=100000, height=100000),
    "attr-65535-grid": _attr_edit(width=65535 * 256, height=65535 * 256, cols=65535, rows=65535),
    "attr-cols-rows-huge": _attr_edit(cols=0xFFFFFFFF, rows=0xFFFFFFFF),
    "attr-cols-rows-zero": _attr_edit(cols=0, rows=0),
    "attr-block-zero": _attr_edit(block_width=0, block_height=0),
    "attr-block-one": _attr_edit(block_width=1, block_height=1),
    "attr-block-huge": _attr_edit(block_width=0xFFFFFFFF, block_height=0xFFFFFFFF),
    "attr-block-65536": _attr_edit(block_width=65536, block_height=65536),
    "attr-channels-2": _attr_edit(num_channels=2),
    "attr-channels-255": _attr_edit(num_channels=255),
    "attr-grey1-planes-huge": _attr_edit(num_channels=1, bit_depth=1, plane_bytes=0xFFFFFFFF),
    "attr-grey8-planes-huge": _attr_edit(num_channels=1, bit_depth=8, plane_bytes=0x7FFFFFFF),
    "attr-alpha-only": _attr_edit(num_channels=0),
    "attr-block-sizes-huge": _attr_edit(block_sizes=0xFFFFFFFF),
    "attr-block-sizes-zero": _attr_edit(block_sizes=0),
    "attr-block-count-huge": _attr_edit(block_count=0x3FFFFFFF),
    "attr-init-entries-huge": _attr_edit(init_flag=1, init_entries=0x3FFFFFFF),
    "attr-header-huge": _attr_edit(header=(0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF)),
    "attr-header-zero": _attr_edit(header=(0, 0, 0, 0)),
    "attr-cut-40": _attr_edit(cut=40),
    "attr-cut-130": _attr_edit(cut=130),
}

# layers of the synthetic deep folder nesting and of the long sibling chain
DEEP_NESTING = LONG_CHAIN = 5000 if FULL else 1000
ROOT_Q = "(SELECT CanvasRootFolder FROM Canvas LIMIT 1)"
FIRST_LAYER_Q = "(SELECT MIN(MainId) FROM Layer WHERE LayerFolder=0)"
BIG_CURVE = curve_blob([(i * 65535 // 65534, (i * 7919) % 65536) for i in range(65535)])

# name -> list of SQL statements; blobs go in as parameters through the function blob(k)
DATABASE_EDITS = {
    "root-missing": ["UPDATE Canvas SET CanvasRootFolder=987654"],
    "root-zero": ["UPDATE Canvas SET CanvasRootFolder=0"],
    "root-is-raster": ["UPDATE Canvas SET CanvasRootFolder=%s" % FIRST_LAYER_Q],
    "root-row-deleted": ["DELETE FROM Layer WHERE MainId=%s" % ROOT_Q],
    "current-missing": ["UPDATE Canvas SET CanvasCurrentLayer=987654"],
    "canvas-1e12": ["UPDATE Canvas SET CanvasWidth=1e12, CanvasHeight=1e12"],
    "canvas-negative": ["UPDATE Canvas SET CanvasWidth=-5, CanvasHeight=-7"],
    "canvas-null": ["UPDATE Canvas SET CanvasWidth=NULL, CanvasHeight=NULL, CanvasResolution=NULL"],
    "canvas-text": ["UPDATE Canvas SET CanvasWidth='wide', CanvasRootFolder='1', CanvasResolution='x'"],
    "canvas-1e12-no-root-mipmap": ["UPDATE Canvas SET CanvasWidth=1e12, CanvasHeight=3",
                                   "UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=%s" % ROOT_Q],
    "canvas-2e9-no-root-mipmap": ["UPDATE Canvas SET CanvasWidth=2147483647, CanvasHeight=2147483647",
                                  "UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=%s" % ROOT_Q],
    "canvas-rows": ["INSERT INTO Canvas SELECT * FROM Canvas", "DELETE FROM Canvas WHERE rowid=(SELECT MIN(rowid) FROM Canvas)"],
    "resolution-absurd": ["UPDATE Canvas SET CanvasResolution=-1e308"],
    "next-self-loop": ["UPDATE Layer SET LayerNextIndex=MainId"],
    "next-missing": ["UPDATE Layer SET LayerNextIndex=987654 WHERE MainId=%s" % FIRST_LAYER_Q],
    "next-back-to-first": ["UPDATE Layer SET LayerNextIndex=(SELECT LayerFirstChildIndex FROM Layer "
                           "WHERE MainId=%s) WHERE LayerNextIndex=0 AND MainId<>%s" % (ROOT_Q, ROOT_Q)],
    "child-is-root": ["UPDATE Layer SET LayerFirstChildIndex=%s WHERE LayerFolder<>0" % ROOT_Q],
    "child-is-self": ["UPDATE Layer SET LayerFirstChildIndex=MainId WHERE LayerFolder<>0"],
    "child-missing": ["UPDATE Layer SET LayerFirstChildIndex=987654 WHERE MainId=%s" % ROOT_Q],
    "all-folders": ["UPDATE Layer SET LayerFolder=1"],
    "all-folders-children-root": ["UPDATE Layer SET LayerFolder=1, LayerFirstChildIndex=%s" % ROOT_Q],
    "no-folders": ["UPDATE Layer SET LayerFolder=0"],
    "duplicate-ids": ["UPDATE Layer SET MainId=%s WHERE MainId<>%s" % (FIRST_LAYER_Q, ROOT_Q)],
    "layer-row-missing": ["DELETE FROM Layer WHERE MainId=(SELECT MainId FROM Layer ORDER BY MainId LIMIT 1 OFFSET 2)"],
    "ids-as-text": ["UPDATE Layer SET LayerFirstChildIndex=CAST(LayerFirstChildIndex AS TEXT), "
                    "LayerNextIndex=CAST(LayerNextIndex AS TEXT), LayerRenderMipmap=CAST(LayerRenderMipmap AS TEXT)"],
    "ids-as-real": ["UPDATE Layer SET LayerRenderMipmap=LayerRenderMipmap+0.5, LayerOpacity=1e300"],
    "ids-negative": ["UPDATE Layer SET LayerRenderMipmap=-LayerRenderMipmap, LayerFirstChildIndex=-LayerFirstChildIndex"],
    "ids-huge": ["UPDATE Layer SET LayerRenderMipmap=9223372036854775807, LayerLayerMaskMipmap=-9223372036854775808"],
    "render-missing": ["UPDATE Layer SET LayerRenderMipmap=987654"],
    "mask-is-render": ["UPDATE Layer SET LayerLayerMaskMipmap=LayerRenderMipmap, LayerType=LayerType|2"],
    "render-is-mask": ["UPDATE Layer SET LayerRenderMipmap=LayerLayerMaskMipmap WHERE LayerLayerMaskMipmap<>0"],
    "mask-claimed-missing": ["UPDATE Layer SET LayerType=LayerType|2, LayerLayerMaskMipmap=987654"],
    "all-adjustment-no-blob": ["UPDATE Layer SET LayerType=4096, FilterLayerInfo=NULL WHERE MainId<>%s" % ROOT_Q],
    "type-minus-one": ["UPDATE Layer SET LayerType=-1"],
    "opacity-absurd": ["UPDATE Layer SET LayerOpacity=-1, LayerComposite=-7, LayerClip=1099511627776, LayerVisibility=-1"],
    "opacity-huge": ["UPDATE Layer SET LayerOpacity=1000000000, LayerComposite=1099511627776, LayerClip=1"],
    "offsets-max": ["UPDATE Layer SET LayerOffsetX=2147483647, LayerOffsetY=2147483647, "
                    "LayerRenderOffscrOffsetX=2147483647, LayerRenderOffscrOffsetY=2147483647"],
    "offsets-min": ["UPDATE Layer SET LayerOffsetX=-2147483648, LayerOffsetY=-2147483648, "
                    "LayerRenderOffscrOffsetX=-2147483648, LayerRenderOffscrOffsetY=-2147483648, "
                    "LayerMaskOffsetX=-2147483648, LayerMaskOffscrOffsetX=-2147483648"],
    "offsets-64bit": ["UPDATE Layer SET LayerOffsetX=9223372036854775807, LayerMaskOffsetY=-9223372036854775808"],
    "draw-colour-absurd": ["UPDATE Layer SET DrawColorEnable=1, DrawColorMainRed=-1, DrawColorMainGreen=1e20, DrawColorMainBlue=NULL"],
    "mipmap-base-missing": ["UPDATE Mipmap SET BaseMipmapInfo=987654"],
    "mipmap-count-absurd": ["UPDATE Mipmap SET MipmapCount=-1"],
    "level-self-loop": ["UPDATE MipmapInfo SET NextIndex=MainId"],
    "level-loop-to-first": ["UPDATE MipmapInfo SET NextIndex=(SELECT MIN(MainId) FROM MipmapInfo)"],
    "level-offscreen-missing": ["UPDATE MipmapInfo SET Offscreen=987654"],
    "level-offscreen-null": ["UPDATE MipmapInfo SET Offscreen=NULL, ThisScale=NULL"],
    "blockdata-null": ["UPDATE Offscreen SET BlockData=NULL"],
    "blockdata-int": ["UPDATE Offscreen SET BlockData=12345"],
    "blockdata-short": ["UPDATE Offscreen SET BlockData=X'00'"],
    "blockdata-missing-chunk": ["UPDATE Offscreen SET BlockData=CAST('extrnlid' || hex(zeroblob(16)) AS BLOB)"],
    "blockdata-shared": ["UPDATE Offscreen SET BlockData=(SELECT BlockData FROM Offscreen ORDER BY MainId LIMIT 1)"],
    "blockdata-as-text": ["UPDATE Offscreen SET BlockData=CAST(BlockData AS TEXT)"],
    "attribute-null": ["UPDATE Offscreen SET Attribute=NULL"],
    "attribute-empty": ["UPDATE Offscreen SET Attribute=X''"],
    "attribute-text": ["UPDATE Offscreen SET Attribute=CAST(Attribute AS TEXT)"],
    "attribute-plus-byte": ["UPDATE Offscreen SET Attribute=Attribute || X'00'"],
    "attribute-largest-everywhere": ["UPDATE Offscreen SET Attribute=(SELECT Attribute FROM Offscreen "
                                     "ORDER BY length(Attribute) DESC LIMIT 1)"],
    "offscreen-rows-deleted": ["DELETE FROM Offscreen"],
    "thumbnail-missing": ["UPDATE LayerThumbnail SET ThumbnailOffscreen=987654"],
    "thumbnail-cells-absurd": ["UPDATE LayerThumbnail SET ThumbnailSmallNeedRefresh=0, ThumbnailSmallNeedRefresh1=0, "
                               "ThumbnailFixMode=7, ThumbnailCanvasWidth=0, ThumbnailCanvasHeight=-1"],
    "thumbnail-fallback-huge-canvas": ["UPDATE Layer SET LayerRenderMipmap=0",
                                       "UPDATE Canvas SET CanvasWidth=1e9, CanvasHeight=1e9",
                                       "UPDATE LayerThumbnail SET ThumbnailCanvasWidth=1000000000, "
                                       "ThumbnailCanvasHeight=1000000000, ThumbnailFixMode=0"],
    "preview-absurd": ["UPDATE CanvasPreview SET ImageWidth=1000000000, ImageHeight=1000000000"],
    "preview-garbage": ["UPDATE CanvasPreview SET ImageData=X'89504E470D0A1A0A', ImageWidth=-1"],
    "preview-null": ["UPDATE CanvasPreview SET ImageData=NULL"],
    "preview-text": ["UPDATE CanvasPreview SET ImageData='png'"],
    "externalchunk-empty": ["DELETE FROM ExternalChunk"],
    "externalchunk-offsets": ["UPDATE ExternalChunk SET Offset=9223372036854775807"],
    "externalchunk-ids": ["UPDATE ExternalChunk SET ExternalID=X'00'"],
    "elemscheme-absurd": ["UPDATE ElemScheme SET MaxIndex=9223372036854775807"],
    "filter-big-curve": ["UPDATE Layer SET LayerType=4096, FilterLayerInfo=blob(0) WHERE MainId=%s" % FIRST_LAYER_Q],
    "filter-truncated": ["UPDATE Layer SET FilterLayerInfo=X'0000000300000010000400' WHERE FilterLayerInfo IS NOT NULL",
                         "UPDATE Layer SET LayerType=4096, FilterLayerInfo=X'00000001FFFFFFFF00' WHERE MainId=%s" % FIRST_LAYER_Q],
    "filter-every-layer": ["UPDATE Layer SET LayerType=4096, FilterLayerInfo=blob(1) WHERE MainId<>%s" % ROOT_Q],
    "text-attributes-absurd": ["UPDATE Layer SET TextLayerString=X'FF', TextLayerAttributes=blob(2)"],
    "text-attributes-truncated": ["UPDATE Layer SET TextLayerString='t', TextLayerAttributes=X'2A00000010000000'"],
    "name-not-utf8": ["UPDATE Layer SET LayerName=X'FFFE41'"],
    "kind-material-absurd": ["UPDATE Layer SET ResizableImageInfo=blob(3), ResizableOriginalMipmap=LayerRenderMipmap "
                             "WHERE MainId<>%s" % ROOT_Q],
    "kind-material-nan": ["UPDATE Layer SET ResizableImageInfo=blob(4), ResizableOriginalMipmap=LayerRenderMipmap "
                          "WHERE MainId<>%s" % ROOT_Q],
    "kind-fill-everywhere": ["UPDATE Layer SET GradationFillInfo=blob(5) WHERE MainId<>%s" % ROOT_Q],
    "kind-fill-truncated": ["UPDATE Layer SET GradationFillInfo=substr(blob(5), 1, 60)"],
    "kind-edge-widest": ["UPDATE Layer SET LayerEffectInfo=blob(6) WHERE MainId<>%s" % ROOT_Q],
    "kind-edge-nan": ["UPDATE Layer SET LayerEffectInfo=blob(7)"],
    "kind-vector-on-pixel-chunks": [
        "CREATE TABLE IF NOT EXISTS VectorObjectList(MainId INTEGER, CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
        "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) "
        "SELECT o.MainId, 1, l.MainId, o.BlockData FROM Layer l JOIN Offscreen o ON o.LayerId=l.MainId"],
    "kind-vector-absurd-strokes": [
        "CREATE TABLE IF NOT EXISTS VectorObjectList(MainId INTEGER, CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
        "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) "
        "SELECT 1, 1, MainId, (SELECT ExternalID FROM ExternalChunk LIMIT 1) FROM Layer"],
    "deep-nesting": [
        "UPDATE Layer SET LayerFirstChildIndex=1000000, LayerFolder=1 WHERE MainId=%s" % ROOT_Q,
        "CREATE TEMP TABLE n(i INTEGER)",
        "WITH RECURSIVE c(i) AS (SELECT 1000000 UNION ALL SELECT i + 1 FROM c WHERE i < %d) INSERT INTO n SELECT i FROM c"
        % (1000000 + DEEP_NESTING - 1),
        "INSERT INTO Layer(MainId, CanvasId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, "
        "LayerComposite, LayerFirstChildIndex, LayerNextIndex) SELECT i, 1, 'f', 0, 1, 1, 256, 0, "
        "CASE WHEN i < %d THEN i + 1 ELSE 0 END, 0 FROM n" % (1000000 + DEEP_NESTING - 1)],
    "long-chain": [
        "UPDATE Layer SET LayerFirstChildIndex=2000000, LayerFolder=1 WHERE MainId=%s" % ROOT_Q,
        "CREATE TEMP TABLE n(i INTEGER)",
        "WITH RECURSIVE c(i) AS (SELECT 2000000 UNION ALL SELECT i + 1 FROM c WHERE i < %d) INSERT INTO n SELECT i FROM c"
        % (2000000 + LONG_CHAIN - 1),
        "INSERT INTO Layer(MainId, CanvasId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, "
        "LayerComposite, LayerRenderMipmap, LayerNextIndex) SELECT i, 1, 'l', 1, 0, "
        # one layer in 50 visible: the walk meets every layer, the composite draws 100 full
        # surfaces instead of 5000 (minutes on the largest sample's canvas, for no new path)
        "CASE WHEN i %% 50 = 0 THEN 1 ELSE 0 END, 256, 0, "
        "(SELECT MIN(LayerRenderMipmap) FROM Layer WHERE LayerRenderMipmap<>0), "
        "CASE WHEN i < %d THEN i + 1 ELSE 0 END FROM n" % (2000000 + LONG_CHAIN - 1)],
    "drop-layer-table": ["DROP TABLE Layer"],
    "drop-canvas-table": ["DROP TABLE Canvas"],
    "drop-mipmap-tables": ["DROP TABLE Mipmap", "DROP TABLE MipmapInfo"],
    "drop-offscreen-table": ["DROP TABLE Offscreen"],
    "drop-thumbnail-preview": ["DROP TABLE LayerThumbnail", "DROP TABLE CanvasPreview"],
    "drop-externalchunk": ["DROP TABLE ExternalChunk"],
    "drop-elemscheme": ["DROP TABLE ElemScheme"],
}
DATABASE_EDITS.update({name: [("attr", name)] for name in ATTRIBUTE_EDITS})
# the subset that runs on the real samples in the fast sweep
FAST_SAMPLE_EDITS = ("root-missing", "next-back-to-first", "canvas-1e12-no-root-mipmap", "attr-100k-square",
                     "attr-block-huge", "blockdata-shared", "filter-big-curve", "offsets-min", "kind-edge-widest")

BLOBS = [
    BIG_CURVE,
    curve_blob([(0, 65535), (65535, 0)]),
    b"\x00\x07" + struct.pack("<6i", 42, 16, -2147483648, -2147483648, 2147483647, 2147483647) + struct.pack("<2I", 43, 0),
    material_blob(0xFFFFFFFF, 0xFFFFFFFF, (1e300, -1e300), (1e-300, 1e300), 1e300),
    material_blob(8, 6, (float("nan"), float("inf")), (float("nan"), 1.0), float("nan")),
    fill_blob(),
    edge_blob(256.0),
    edge_blob(float("nan")),
]


def _db_apply(conn: sqlite3.Connection, statements) -> None:
    conn.create_function("blob", 1, lambda k: BLOBS[k], deterministic=True)
    for sql in statements:
        if isinstance(sql, tuple):
            edit = ATTRIBUTE_EDITS[sql[1]]
            conn.create_function("attr_edit", 1, edit)
            conn.execute("UPDATE Offscreen SET Attribute=attr_edit(Attribute)")
        else:
            conn.execute(sql)


def mut_database(doc: bytes, key: str, full: bool, names=None):
    for name in (names or DATABASE_EDITS):
        conn = cb.read_db(doc)
        conn.isolation_level = None
        try:
            _db_apply(conn, DATABASE_EDITS[name])
        except sqlite3.Error:
            conn.close()
            continue       # a table or column this document does not have
        image = conn.serialize()
        conn.close()
        yield name, with_database(doc, image)


# ---------------------------------------------------------------- block records
_BEGIN = _name("BlockDataBeginChunk")


def _records(doc: bytes):
    """(offset of the record's size field, offset just after the begin name) for every block
    record in the external chunks."""
    for tag, start, end in chunks_of(doc):
        if tag != b"CHNKExta":
            continue
        at = start + 72
        while True:
            at = doc.find(_BEGIN, at, end)
            if at < 0:
                break
            yield at - 4, at + len(_BEGIN)
            at += len(_BEGIN)


BLOCK_EDITS = {
    # field offset after the name (index 0, U 4, width 8, height 12, flag 16, L+4 20, L (LE) 24, stream 28)
    "index+1": (0, lambda v: v + 1),
    "usize-zero": (4, lambda v: 0),
    "usize-huge": (4, lambda v: 0xFFFFFFFF),
    "usize-plus1": (4, lambda v: v + 1),
    "usize-minus1": (4, lambda v: v - 1),
    "width-zero": (8, lambda v: 0),
    "width-257": (8, lambda v: 257),
    "width-huge": (8, lambda v: 0xFFFFFFFF),
    "height-huge": (12, lambda v: 0xFFFFFFFF),
    "flag-set": (16, lambda v: 1),
    "flag-two": (16, lambda v: 2),
    "length-field-huge": (20, lambda v: 0xFFFFFFFF),
    "length-le-huge": (24, "le", lambda v: 0xFFFFFFFF),
    "length-le-short": (24, "le", lambda v: max(v - 7, 0)),
    "stream-garbage": (28, "bytes", b"\x78\x9c\xff\xff\xff\xff"),
    "record-size-zero": (-4, "record", lambda v: 0),
    "record-size-huge": (-4, "record", lambda v: 0xFFFFFFFF),
    "name-length-huge": (-len(_BEGIN), "record", lambda v: 0x7FFFFFFF),
}


def _edit_record(out: bytearray, size_at: int, fields: int, edit) -> None:
    off, *rest = edit
    if rest and rest[0] == "bytes":
        pos = fields + off
        out[pos:pos + len(rest[1])] = rest[1][:max(0, len(out) - pos)]
        return
    if rest and rest[0] == "record":
        pos = size_at if off == -4 else fields + off
        fmt, fn = ">I", rest[1]
    elif rest and rest[0] == "le":
        pos, fmt, fn = fields + off, "<I", rest[1]
    else:
        pos, fmt, fn = fields + off, ">I", rest[0]
    if pos < 0 or pos + 4 > len(out):
        return
    v = struct.unpack(fmt, out[pos:pos + 4])[0]
    struct.pack_into(fmt, out, pos, fn(v) & 0xFFFFFFFF)


def mut_blocks(doc: bytes, key: str, full: bool):
    records = list(_records(doc))
    if not records:
        return
    rng = _rng(key, "blocks")
    for name, edit in BLOCK_EDITS.items():
        out = bytearray(doc)
        for size_at, fields in records:        # every record at once
            _edit_record(out, size_at, fields, edit)
        yield name + "-all", bytes(out)
        for _ in range(3 if full else 0):      # one record alone
            size_at, fields = records[rng.randrange(len(records))]
            out = bytearray(doc)
            _edit_record(out, size_at, fields, edit)
            yield "%s-at%d" % (name, size_at), bytes(out)
    # trailers: counts of BlockStatus and BlockCheckSum sections
    for label in ("BlockStatus", "BlockCheckSum"):
        marker = _name(label)
        out = bytearray(doc)
        at = out.find(marker)
        while at >= 0:
            pos = at + len(marker) + 4
            if pos + 4 <= len(out):
                struct.pack_into(">I", out, pos, 0xFFFFFFFF)
            at = out.find(marker, at + 1)
        yield "trailer-count-%s" % label, bytes(out)


def mut_as_is(doc: bytes, key: str, full: bool):
    """The document itself (regression inputs are replayed this way)."""
    yield "as-is", doc


FAMILIES = {
    "truncate": mut_truncate,
    "bitflip": mut_bitflip,
    "chunks": mut_chunks,
    "database": mut_database,
    "blocks": mut_blocks,
}
SWEEP_FAMILIES = list(FAMILIES)
FAMILIES["as-is"] = mut_as_is


def mut_sample_slice(doc: bytes, key: str, full: bool):
    """The fast sweep's few mutants of a real document, one or more from each family: those that
    fail early for every sample, and for the documents under 1 MB some that load and must be
    read in full (a large sample read in full costs seconds)."""
    small = len(doc) < (1 << 20)
    sql = [(s, e) for t, s, e in chunks_of(doc) if t == b"CHNKSQLi"]
    cuts = [len(doc) // 3] + ([sql[-1][0] + 4096] if sql else [])
    for c in cuts:
        yield "cut%d" % c, doc[:c]
    chunk_picks = ("drop-CHNKSQLi", "unknown-tag-first", "first-chunk-25")
    for name, data in mut_chunks(doc, key, False):
        if name.startswith(chunk_picks):
            yield name, data
    if not small:
        yield from mut_database(doc, key, False, ("root-missing", "drop-layer-table"))
        return
    for k, (name, data) in enumerate(mut_bitflip(doc, key, False)):
        if name.startswith("db") and k % 7 == 0:
            yield name, data
    yield from mut_database(doc, key, False, FAST_SAMPLE_EDITS)
    for name, data in mut_blocks(doc, key, False):
        if name in ("usize-huge-all", "width-huge-all", "stream-garbage-all"):
            yield name, data


FAMILIES["sample-slice"] = mut_sample_slice


def mutants(doc: bytes, key: str, family: str, full: bool, sample: bool):
    """(name, bytes) of every mutant of `doc` in `family`."""
    yield from FAMILIES[family](doc, key, full)


# ================================================================ the reading, in the child
class Undocumented(AssertionError):
    pass


def _expect(call, what, allowed, messages=None):
    """call() -> (value, None) or (None, message) for a documented failure; Undocumented for
    anything else."""
    try:
        return call(), None
    except allowed as e:
        text = str(e)
        if messages is not None and isinstance(e, RuntimeError) and not any(
                text == m or (m.endswith(": ") and text.startswith(m)) for m in messages):
            raise Undocumented("%s: undocumented message %r" % (what, text))
        return None, "%s: %s" % (type(e).__name__, text)
    except Exception as e:      # noqa: BLE001 - anything else is the finding
        raise Undocumented("%s raised %s: %s" % (what, type(e).__name__, e)) from e


def _message_ok(text: str, allowed) -> bool:
    if allowed is DOCUMENTED["writer_save"] and SAVE_PATTERNS.match(text):
        return True
    return any(text == m or (m.endswith(": ") and text.startswith(m)) or text.startswith(m + ": ") for m in allowed)


def _note(stats: dict, what: str, message: str) -> None:
    """Count a failure message (digits folded) under stats["messages"]."""
    key = "%s: %s" % (what, re.sub(r"\d+", "N", message)[:120])
    messages = stats.setdefault("messages", {})
    messages[key] = messages.get(key, 0) + 1


def _writer_call(call, verb: str, stats: dict) -> bool:
    """ClipWriter.load or .save: True when it returned; False for a documented failure (a
    RuntimeError "<verb> failed: " + a documented message, or MemoryError); Undocumented else."""
    try:
        call()
        return True
    except MemoryError:
        _note(stats, "writer " + verb, "MemoryError")
        return False
    except RuntimeError as e:
        text, prefix = str(e), verb + " failed: "
        if not text.startswith(prefix) or not _message_ok(text[len(prefix):], DOCUMENTED["writer_" + verb]):
            raise Undocumented("ClipWriter.%s: undocumented message %r" % (verb, text)) from e
        _note(stats, "writer", text)
        return False
    except Exception as e:      # noqa: BLE001 - anything else is the finding
        raise Undocumented("ClipWriter.%s raised %s: %s" % (verb, type(e).__name__, e)) from e


def full_read(path: str, scratch: str, stats: dict) -> None:
    """Read the document at `path` through every public call; raise Undocumented on anything the
    documentation does not allow. Counts outcomes into `stats`."""
    import vellumio

    def count(key):
        stats[key] = stats.get(key, 0) + 1

    f = vellumio.ClipFile()
    ok = f.load(path)
    err, _ = _expect(lambda: f.error, "error", (UnicodeDecodeError,))
    if not ok:
        if not err or not _message_ok(err, DOCUMENTED["load"]):
            raise Undocumented("load failed with undocumented message %r" % err)
        count("load failed")
        _note(stats, "load", err)
    else:
        count("loaded")
    layers = f.layers
    width, height = f.width, f.height
    f.resolution, f.is_loaded, f.roots
    if not isinstance(width, int) or width < 0 or height < 0:
        raise Undocumented("canvas size %r x %r" % (width, height))
    picked = list(range(len(layers)))
    if len(picked) > MAX_LAYERS_READ:
        picked = picked[:MAX_LAYERS_READ // 2] + picked[-MAX_LAYERS_READ // 2:]
    for i in picked:
        layer = layers[i]
        for prop in ("index", "main_id", "layer_id", "visible", "opacity", "opacity_raw", "fill_opacity",
                     "clipping", "composite_raw", "is_group", "is_filter", "is_text", "has_mask",
                     "transparency_protected", "left", "top", "width", "height", "right", "bottom",
                     "parent_index", "children"):
            getattr(layer, prop)
        _expect(lambda: layer.name, "name", (UnicodeDecodeError,))
        _expect(lambda: repr(layer), "repr", (UnicodeDecodeError,))
        f.children(i)
        for mask in (False, True):
            off = f.top_offscreen(layer.main_id, mask)
            if off:
                a = f.attribute(off)
                if a is not None:
                    (a.width, a.height, a.cols, a.rows, a.num_channels, a.bit_depth, a.plane_bytes,
                     a.block_width, a.block_height, a.has_init_color, a.init_color, len(a.block_sizes))
        x, y, w, h = layer.left, layer.top, layer.width, layer.height
        clamp = lambda v: max(-2 ** 31, min(2 ** 31 - 1, v))  # noqa: E731
        regions = [(clamp(x + w // 3), clamp(y + h // 3), clamp(w // 2 + 3), clamp(h // 2 + 3)),
                   (-7, 250, 20, 20), (clamp(x - 5), clamp(y - 5), 300, 7),
                   (-2 ** 31, -2 ** 31, 16, 16), (2 ** 31 - 9, 2 ** 31 - 9, 16, 16), (0, 0, 0, 10)]
        for mode in MODES:
            data, failed = _expect(lambda: f.layer_image(i, mode), "layer_image", (RuntimeError, MemoryError),
                                   ("layer_image failed", NOT_LOADED))
            count("layer_image failed" if failed else "layer_image")
            if data is not None and len(data) % 4:
                raise Undocumented("layer_image returned %d bytes" % len(data))
            for r in regions:
                data, failed = _expect(lambda: f.layer_region(i, *r, mode), "layer_region",
                                       (RuntimeError, MemoryError), ("layer_region failed", NOT_LOADED))
                count("layer_region failed" if failed else "layer_region")
                if data and len(data) != r[2] * r[3] * 4:
                    raise Undocumented("layer_region%r returned %d bytes" % (r, len(data)))
    data, failed = _expect(f.merged_image, "merged_image", (RuntimeError, MemoryError), ("merged_image failed", NOT_LOADED))
    count("merged_image failed" if failed else "merged_image")
    if data is not None and len(data) != width * height * 4:
        raise Undocumented("merged_image returned %d bytes for %d x %d" % (len(data), width, height))
    preview = f.preview_png()
    if preview is not None and not (isinstance(preview[0], bytes) and len(preview) == 3):
        raise Undocumented("preview_png returned %r" % (preview,))
    _expect(f.check, "check", (UnicodeDecodeError,))
    del f

    problems, _ = _expect(lambda: vellumio.validate(path), "validate", (UnicodeDecodeError,))
    count("validate problems" if problems else "validate clean")

    wr = vellumio.ClipWriter()
    wr.set_external_id_seed(7)
    if not _writer_call(lambda: wr.load(path), "load", stats):
        count("writer load failed")
        return
    out = os.path.join(scratch, "saved.clip")
    if not _writer_call(lambda: wr.save(out), "save", stats):
        count("writer save failed")
        return
    count("writer saved")
    g = vellumio.ClipFile()
    if g.load(out):
        count("saved reloads")
        for i in range(min(len(g.layers), 8)):
            _expect(lambda: g.layer_image(i), "layer_image (saved)", (RuntimeError, MemoryError), ("layer_image failed", NOT_LOADED))
    _expect(lambda: vellumio.validate(out), "validate (saved)", (UnicodeDecodeError,))
    os.unlink(out)


def edit_all(path: str, scratch: str, stats: dict) -> None:
    """The writer's edits over a document: attributes and pixels of every layer (pixels of the
    size its 100 % offscreen claims, when that is small), a thumbnail drop through set_pixels, a
    new preview, a canvas resize, and a save; each may fail only with a RuntimeError."""
    import vellumio

    def count(key):
        stats[key] = stats.get(key, 0) + 1

    f = vellumio.ClipFile()
    if not f.load(path):
        return
    ids = [layer.main_id for layer in f.layers[:16]]
    sizes = {}
    for mid in ids:
        off = f.top_offscreen(mid)
        a = f.attribute(off) if off else None
        if a is not None and 0 < a.width * a.height <= 512 * 512:
            sizes[mid] = (a.width, a.height)
    del f
    wr = vellumio.ClipWriter()
    wr.set_external_id_seed(11)
    if not _writer_call(lambda: wr.load(path), "load", stats):
        return
    for mid in ids:
        _expect(lambda: wr.set_layer_attr(mid, name="edited", opacity=128, visible=1, composite=2, clipping=0),
                "set_layer_attr", (RuntimeError,))
        if mid in sizes:
            w, h = sizes[mid]
            done, failed = _expect(lambda: wr.set_pixels(mid, (bytes(range(256)) * (w * h // 64 + 1))[:w * h * 4], w, h),
                                   "set_pixels", (RuntimeError, MemoryError))
            count("set_pixels failed" if failed else "set_pixels")
        _expect(lambda: wr.add_layer(mid, "added"), "add_layer", (RuntimeError, MemoryError))
    if ids:
        _expect(lambda: wr.delete_layer(ids[-1]), "delete_layer", (RuntimeError,))
    _expect(lambda: wr.set_canvas_preview(bytes(4 * 6 * 5), 6, 5), "set_canvas_preview", (RuntimeError, MemoryError))
    _expect(lambda: wr.resize_canvas(33, 21, 100.0), "resize_canvas", (RuntimeError, MemoryError))
    out = os.path.join(scratch, "edited.clip")
    saved = _writer_call(lambda: wr.save(out), "save", stats)
    count("edited saved" if saved else "edited save failed")
    if saved:
        g = vellumio.ClipFile()
        if g.load(out):
            _expect(g.merged_image, "merged_image (edited)", (RuntimeError, MemoryError), ("merged_image failed", NOT_LOADED))
        _expect(lambda: vellumio.validate(out), "validate (edited)", (UnicodeDecodeError,))
        os.unlink(out)


def _limit_child() -> None:
    with contextlib.suppress(Exception):
        import resource
        resource.setrlimit(resource.RLIMIT_CORE, (0, 0))
        if not UNDER_ASAN:
            resource.setrlimit(resource.RLIMIT_AS, (MEMORY_LIMIT, MEMORY_LIMIT))


def _worker(job_path: str) -> int:
    """Child entry: read every mutant of the job; one line per document on stdout."""
    job = json.loads(Path(job_path).read_text())
    _limit_child()
    signal.signal(signal.SIGALRM, signal.SIG_DFL)       # the alarm kills the child: a hang fails
    stats, problems, n = {}, [], 0
    with tempfile.TemporaryDirectory() as scratch:
        path = os.path.join(scratch, "mutant.clip")
        for src in job["sources"]:
            doc = Path(src["path"]).read_bytes()
            for name, data in mutants(doc, src["key"], job["family"], job["full"], src["sample"]):
                Path(path).write_bytes(data)
                print("BEGIN", src["key"], name, flush=True)
                signal.alarm(PER_DOCUMENT_SECONDS)
                try:
                    full_read(path, scratch, stats)
                    if job.get("edits"):
                        edit_all(path, scratch, stats)
                except Undocumented as e:
                    problems.append("%s %s: %s" % (src["key"], name, e))
                signal.alarm(0)
                print("END", flush=True)
                n += 1
    print("RESULT " + json.dumps({"documents": n, "stats": stats, "problems": problems}), flush=True)
    return 0


# ================================================================ the tests
def _run_batch(sources: list, family: str, tmp_path: Path, edits: bool = False) -> dict:
    job = tmp_path / "job.json"
    job.write_text(json.dumps({"sources": sources, "family": family, "full": FULL, "edits": edits}))
    env = dict(os.environ)
    paths = [str(TESTS_DIR)] + [os.path.abspath(p) for p in env.get("PYTHONPATH", "").split(os.pathsep) if p]
    found = importlib.util.find_spec("vellumio")         # the module this test process would use
    if found is not None and found.origin:
        paths.insert(1, os.path.dirname(os.path.abspath(found.origin)))
    env["PYTHONPATH"] = os.pathsep.join(paths)
    code = "import sys, test_corruption as t; sys.exit(t._worker(sys.argv[1]))"
    budget = PER_DOCUMENT_SECONDS * 40 + 600
    try:
        proc = subprocess.run([sys.executable, "-c", code, str(job)], env=env, cwd=str(tmp_path),
                              capture_output=True, text=True, timeout=budget)
        out, rc, err = proc.stdout, proc.returncode, proc.stderr
    except subprocess.TimeoutExpired as e:
        out = e.stdout.decode() if isinstance(e.stdout, bytes) else (e.stdout or "")
        rc, err = "timeout after %ds" % budget, ""
    lines = out.splitlines()
    result = next((json.loads(l[7:]) for l in lines if l.startswith("RESULT ")), None)
    if rc != 0 or result is None:
        begun = [l.split(" ", 2)[1:] for l in lines if l.startswith("BEGIN ")]
        last = begun[-1] if begun and lines and not lines[-1].startswith("END") else None
        detail = "child ended with %s (signal %s) after %d documents" % (
            rc, -rc if isinstance(rc, int) and rc < 0 else "-", len(begun))
        if last:
            kept = _keep(sources, family, last, tmp_path)
            detail += "; crashed or hung on %s %s (kept as %s)" % (last[0], last[1], kept)
        pytest.fail(detail + "\n" + err[-4000:])
    return result


def _keep(sources, family, last, tmp_path) -> str:
    key, name = last
    keep = Path(os.environ.get("CLIP_SWEEP_KEEP", str(tmp_path)))
    keep.mkdir(parents=True, exist_ok=True)
    for src in sources:
        if src["key"] != key:
            continue
        doc = Path(src["path"]).read_bytes()
        for n, data in mutants(doc, key, family, FULL, src["sample"]):
            if n == name:
                out = keep / ("%s-%s-%s.clip" % (key, family, "".join(c if c.isalnum() else "_" for c in name)))
                out.write_bytes(data)
                return str(out)
    return "(not regenerated)"


def _report(test_id: str, result: dict) -> None:
    counts = {k: v for k, v in result["stats"].items() if isinstance(v, int)}
    line = "%s: %d mutated documents; %s" % (test_id, result["documents"],
                                             ", ".join("%s %d" % kv for kv in sorted(counts.items())))
    messages = result["stats"].get("messages", {})
    if messages:
        line += "\n    " + "\n    ".join("%5d  %s" % (n, m) for m, n in sorted(messages.items()))
    print("\n" + line)
    report = os.environ.get("CLIP_SWEEP_REPORT")
    if report:
        with open(report, "a") as f:
            f.write(json.dumps({"test": test_id, "full": FULL, **result}) + "\n")


@pytest.fixture(scope="module")
def fixture_paths(tmp_path_factory):
    folder = tmp_path_factory.mktemp("sweep-fixtures")
    paths = {}
    for name, data in fixture_documents().items():
        p = folder / (name + ".clip")
        p.write_bytes(data)
        paths[name] = str(p)
    return paths


@pytest.mark.parametrize("family", SWEEP_FAMILIES)
def test_sweep_fixtures(family, fixture_paths, tmp_path):
    """Every mutant of the builder documents in one family: no crash, no hang, documented
    failures only."""
    sources = [{"key": k, "path": p, "sample": False} for k, p in fixture_paths.items()]
    result = _run_batch(sources, family, tmp_path)
    _report("fixtures-" + family, result)
    assert result["documents"] > 0
    assert result["problems"] == []


SAMPLES = sample_documents()


_NO_SAMPLES = [pytest.param("absent", marks=pytest.mark.skip(reason="sample documents are absent (../shared/samples)"))]


@pytest.mark.parametrize("sample", sorted(SAMPLES) or _NO_SAMPLES)
def test_sweep_samples_fast(sample, tmp_path):
    """A few mutants of each real document from every family (the default sweep)."""
    if FULL:
        pytest.skip("CLIP_SWEEP=full runs test_sweep_samples instead")
    sources = [{"key": sample, "path": str(SAMPLES[sample]), "sample": True}]
    result = _run_batch(sources, "sample-slice", tmp_path)
    _report("%s-slice" % sample, result)
    assert result["documents"] > 0
    assert result["problems"] == []


def _full_cases():
    if not FULL:
        return [pytest.param("-", "-", marks=pytest.mark.skip(reason="the full sweep runs with CLIP_SWEEP=full"),
                             id="full-sweep-off")]
    if not SAMPLES:
        return [pytest.param("-", "-", marks=pytest.mark.skip(reason="sample documents are absent"), id="absent")]
    return [pytest.param(s, f, id="%s-%s" % (s, f)) for s in sorted(SAMPLES) for f in SWEEP_FAMILIES]


@pytest.mark.slow
@pytest.mark.parametrize("sample, family", _full_cases())
def test_sweep_samples(sample, family, tmp_path):
    """Every mutant of a real document in one family (CLIP_SWEEP=full)."""
    sources = [{"key": sample, "path": str(SAMPLES[sample]), "sample": True}]
    result = _run_batch(sources, family, tmp_path)
    _report("%s-%s" % (sample, family), result)
    assert result["documents"] > 0
    assert result["problems"] == []


def test_fixture_documents_read_clean(fixture_paths, tmp_path):
    """The undamaged builder documents go through the same reading without a failure, so the
    sweep's mutants start from documents that exercise every path."""
    stats = {}
    for name, path in fixture_paths.items():
        full_read(path, str(tmp_path), stats)
    assert stats.get("load failed", 0) == 0 and stats.get("merged_image failed", 0) == 0
    assert stats.get("writer saved") == len(fixture_paths) == stats.get("saved reloads")
