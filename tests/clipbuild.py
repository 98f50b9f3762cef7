"""From-scratch writer of .clip documents for the test suite (struct, zlib and sqlite3 only).

Low-level helpers build single pieces of the format (chunks, Offscreen.Attribute blobs, block
records, plane layouts, PNG); `ClipBuilder` assembles whole documents: canvas, layer tree, mipmap
chains, thumbnails, text and adjustment layers, preview. The same calls always give the same bytes.
"""
from __future__ import annotations

import os
import sqlite3
import struct
import tempfile
import zlib

BLOCK = 256                       # blocks are 256 x 256 pixels
EMPTY_RECORD = 104                # size of a block record without pixel data
_M64 = (1 << 64) - 1

# plane layout -> (num_channels, bit_depth, plane_bytes of a 256 x 256 block, color_mode)
LAYOUTS = {
    "rgba": (4, 8, 65536, 33),
    "alpha": (0, 8, 0, 1),
    "grey8": (1, 8, 65536, 1),
    "grey1": (1, 1, 8192, 1),
}


# ---------------------------------------------------------------- container
def chunk(tag: bytes, payload: bytes) -> bytes:
    return struct.pack(">8sQ", tag, len(payload)) + payload


def exta(ext_id: bytes, data: bytes) -> bytes:
    """CHNKExta chunk: payload = u64 40, the 40-byte id, u64 N, N data bytes (payload size N + 56)."""
    return chunk(b"CHNKExta", struct.pack(">Q", 40) + ext_id + struct.pack(">Q", len(data)) + data)


def head_chunk(sql_offset: int) -> bytes:
    """CHNKHead with a 40-byte payload; payload bytes 8..15 hold the offset of the CHNKSQLi tag."""
    return chunk(b"CHNKHead", struct.pack(">QQQ", 256, sql_offset, 16) + bytes(16))


def container(chunks: list, header_size: int = 24, size: int | None = None) -> bytes:
    """File header (magic, u64 file size, u64 offset of the first chunk) + chunks.

    The header is always 24 bytes; a `header_size` above 24 pads with zeros up to it, so the
    chunks start where the header says. `size` overrides the size field (default: the real size).
    """
    body = bytes(max(0, header_size - 24)) + b"".join(chunks)
    total = 24 + len(body) if size is None else size
    return struct.pack(">8sQQ", b"CSFCHUNK", total, header_size) + body


def walk_chunks(clip: bytes) -> list:
    """(tag, offset of the tag, payload size field) of every chunk up to and including CHNKFoot."""
    out = []
    pos = struct.unpack(">Q", clip[16:24])[0] if len(clip) >= 24 else len(clip)
    while len(clip) - pos >= 16:
        tag, size = struct.unpack(">8sQ", clip[pos:pos + 16])
        out.append((tag, pos, size))
        if tag == b"CHNKFoot":
            break
        if tag == b"CHNKExta":
            if len(clip) - pos < 72:
                break
            pos += 72 + struct.unpack(">Q", clip[pos + 64:pos + 72])[0]
        else:
            pos += 16 + size
    return out


def read_db(clip: bytes) -> sqlite3.Connection:
    """A connection to a private copy of the document's database (the last CHNKSQLi payload)."""
    image = None
    for tag, pos, size in walk_chunks(clip):
        if tag == b"CHNKSQLi":
            image = clip[pos + 16:pos + 16 + size]
    if image is None:
        raise ValueError("no CHNKSQLi chunk")
    conn = sqlite3.connect(":memory:")
    if hasattr(conn, "deserialize"):
        conn.deserialize(image)
        return conn
    conn.close()
    fd, path = tempfile.mkstemp(suffix=".sqlite")
    with os.fdopen(fd, "wb") as f:
        f.write(image)
    conn = sqlite3.connect(path)
    conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()   # opens the file before unlink
    os.unlink(path)
    return conn


def new_ext_id(n: int) -> bytes:
    """Deterministic external id n: b"extrnlid" + 32 upper-case hexadecimal digits."""
    return b"extrnlid" + ("%016X%016X" % (_mix(2 * n), _mix(2 * n + 1))).encode("ascii")


def _mix(x: int) -> int:
    x = (x + 0x9E3779B97F4A7C15) & _M64
    x = ((x ^ (x >> 30)) * 0xBF58476D1CE4E5B9) & _M64
    x = ((x ^ (x >> 27)) * 0x94D049BB133111EB) & _M64
    return x ^ (x >> 31)


# ---------------------------------------------------------------- Offscreen.Attribute
def _name(text: str) -> bytes:
    return struct.pack(">I", len(text)) + text.encode("utf-16-be")


def attribute(width, height, block_sizes, num_channels=4, bit_depth=8, plane_bytes=0,
              init_color=None, init_entries=0, header_size=16, *, color_mode=None,
              cols=None, rows=None, block_width=BLOCK, block_height=BLOCK) -> bytes:
    """Offscreen.Attribute blob: 16-byte header, then Parameter (102 bytes), InitColor (42 + 4k)
    and BlockSize (34 + 4n). `header_size` is only the header's first word: the sections always
    start at offset 16. `init_color` None clears the InitColor flag; an int 0xRRGGBBAA sets it."""
    cols = (width + BLOCK - 1) // BLOCK if cols is None else cols
    rows = (height + BLOCK - 1) // BLOCK if rows is None else rows
    rgba = num_channels == 4
    if color_mode is None:
        color_mode = 33 if rgba else 1
    param = _name("Parameter") + struct.pack(
        ">20I", width, height, cols, rows, color_mode, 1, num_channels, bit_depth, plane_bytes,
        4 if rgba else 0, 1024 if rgba else 0,            # param_word9, param_word10
        1, 256, plane_bytes,
        block_height, block_width,                        # offsets 78, 82: height first
        8, 8, 0, 0)
    init = _name("InitColor") + struct.pack(
        ">5I", 20, 0 if init_color is None else 1, init_color or 0, init_entries, 4) \
        + bytes(4 * init_entries)
    sizes = _name("BlockSize") + struct.pack(">3I", 12, len(block_sizes), 4) \
        + struct.pack(">%dI" % len(block_sizes), *block_sizes)
    return struct.pack(">4I", header_size, len(param), len(init), len(sizes)) + param + init + sizes


# ---------------------------------------------------------------- block data
def block_record(index, planes, w=BLOCK, h=BLOCK, level=6, usize=None) -> bytes:
    """One block record. `planes` None gives the 104-byte empty record; otherwise the planes are
    zlib-compressed at `level` and the uncompressed-size field is len(planes) unless `usize` says."""
    begin, end = _name("BlockDataBeginChunk"), _name("BlockDataEndChunk")
    if planes is None:
        u = w * (h + 64) * 4 if usize is None else usize
        body = begin + struct.pack(">5I", index, u, w, h, 0) + end
    else:
        z = zlib.compress(bytes(planes), level)
        u = len(planes) if usize is None else usize
        body = begin + struct.pack(">5I", index, u, w, h, 1) \
            + struct.pack(">I", len(z) + 4) + struct.pack("<I", len(z)) + z + end
    return struct.pack(">I", 4 + len(body)) + body


def trailers(n: int) -> bytes:
    """BlockStatus (every status 1) and BlockCheckSum (every checksum 0) sections for n blocks."""
    return (_name("BlockStatus") + struct.pack(">3I", 12, n, 4) + struct.pack(">I", 1) * n
            + _name("BlockCheckSum") + struct.pack(">3I", 12, n, 4) + bytes(4 * n))


_BIT = bytes(1 if v >= 128 else 0 for v in range(256))


def _pack_bits(values: bytes) -> bytes:
    bits = values.translate(_BIT) + bytes(-len(values) % 8)
    return bytes(map(lambda a, b, c, d, e, f, g, h:
                     a << 7 | b << 6 | c << 5 | d << 4 | e << 3 | f << 2 | g << 1 | h,
                     *(bits[k::8] for k in range(8))))


def encode_planes(tile: bytes, layout: str, w=BLOCK, h=BLOCK) -> bytes:
    """Planes of one w x h R, G, B, A tile.
    rgba: alpha plane (256 * w bytes, row stride w) then B, G, R, A entries at 256 * w.
    alpha: one alpha byte per pixel.  grey8: alpha plane, grey plane (the red byte) at w * h.
    grey1: alpha bits then grey bits (set when the byte is >= 128), most significant bit first,
    the grey plane at ceil(w * h / 8)."""
    tile = bytes(tile)
    alpha = tile[3::4]
    if layout == "rgba":
        out = bytearray(w * (h + 64) * 4)
        out[:len(alpha)] = alpha
        colour = bytearray(len(tile))
        colour[0::4], colour[1::4], colour[2::4], colour[3::4] = tile[2::4], tile[1::4], tile[0::4], alpha
        out[256 * w:] = colour
        return bytes(out)
    if layout == "alpha":
        return alpha
    if layout == "grey8":
        return alpha + tile[0::4]
    if layout == "grey1":
        return _pack_bits(alpha) + _pack_bits(tile[0::4])
    raise ValueError("unknown layout %r" % layout)


def plane_size(layout: str, w=BLOCK, h=BLOCK) -> int:
    """Length of the planes of one w x h block in `layout`."""
    return {"rgba": w * (h + 64) * 4, "alpha": w * h, "grey8": 2 * w * h,
            "grey1": 2 * ((w * h + 7) // 8)}[layout]


def chunk_data(rgba: bytes, width: int, height: int, layout: str = "rgba", level: int = 6):
    """Cut a width x height R, G, B, A image into 256 x 256 blocks, row-major, each padded with
    transparent pixels; a block whose alpha is all 0 becomes the empty record.
    Returns (chunk data with trailers, list of record sizes)."""
    cols, rows = (width + BLOCK - 1) // BLOCK, (height + BLOCK - 1) // BLOCK
    records = []
    for by in range(rows):
        for bx in range(cols):
            tile = bytearray(BLOCK * BLOCK * 4)
            x0, x1 = bx * BLOCK, min(bx * BLOCK + BLOCK, width)
            for y in range(min(BLOCK, height - by * BLOCK)):
                src = ((by * BLOCK + y) * width + x0) * 4
                tile[y * BLOCK * 4:y * BLOCK * 4 + (x1 - x0) * 4] = rgba[src:src + (x1 - x0) * 4]
            k = len(records)
            if not any(tile[3::4]):
                records.append(block_record(k, None, usize=plane_size(layout)))
            else:
                records.append(block_record(k, encode_planes(tile, layout), level=level))
    return b"".join(records) + trailers(len(records)), [len(r) for r in records]


def _empty_chunk_data(width, height, layout):
    n = ((width + BLOCK - 1) // BLOCK) * ((height + BLOCK - 1) // BLOCK)
    records = [block_record(k, None, usize=plane_size(layout)) for k in range(n)]
    return b"".join(records) + trailers(n), [EMPTY_RECORD] * n


# ---------------------------------------------------------------- images
def png(rgba: bytes, w: int, h: int) -> bytes:
    """RGBA PNG: IHDR, one IDAT (filter 0 on every row, zlib level 9), IEND."""
    def part(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    rows = b"".join(b"\x00" + rgba[y * w * 4:(y + 1) * w * 4] for y in range(h))
    return (b"\x89PNG\r\n\x1a\n" + part(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0))
            + part(b"IDAT", zlib.compress(rows, 9)) + part(b"IEND", b""))


def mip_levels(width: int, height: int) -> list:
    """Sizes of a mipmap chain: halve until one level past the first that fits one block."""
    w, h, out = width, height, []
    fits = lambda s: 1 <= s[0] <= BLOCK and 1 <= s[1] <= BLOCK
    while True:
        out.append((w, h))
        if len(out) >= 2 and fits(out[-1]) and fits(out[-2]):
            return out
        w, h = (1 if w < 2 else w // 2), (1 if h < 2 else h // 2)


def solid(w: int, h: int, rgba=(0, 0, 0, 255)) -> bytes:
    return bytes(rgba) * (w * h)


def rect(w: int, h: int, box, rgba=(255, 0, 0, 255)) -> bytes:
    """A transparent w x h image with the pixels x0 <= x < x1, y0 <= y < y1 of box set to rgba."""
    x0, y0, x1, y1 = box
    out = bytearray(w * h * 4)
    for y in range(max(0, y0), min(h, y1)):
        out[(y * w + x0) * 4:(y * w + x1) * 4] = bytes(rgba) * (x1 - x0)
    return bytes(out)


def pattern(w: int, h: int, seed: int = 0, alpha=255) -> bytes:
    """Deterministic test image: R = 7x + 31s, G = 11y + 17s, B = 3(x + y) + 5s (mod 256);
    A = `alpha`, or (x + 2y + 13s) mod 256 when `alpha` is None."""
    out = bytearray()
    for y in range(h):
        row = bytearray(w * 4)
        row[0::4] = bytes((7 * x + 31 * seed) & 255 for x in range(w))
        row[1::4] = bytes(((11 * y + 17 * seed) & 255,)) * w
        row[2::4] = bytes((3 * (x + y) + 5 * seed) & 255 for x in range(w))
        row[3::4] = (bytes((x + 2 * y + 13 * seed) & 255 for x in range(w)) if alpha is None
                     else bytes((alpha,)) * w)
        out += row
    return bytes(out)


def _half(img, w, h, w2, h2):
    """2 x 2 box filter on every byte, edges clamped: a w x h image to the next level w2 x h2."""
    if not w or not h:
        return bytes(w2 * h2 * 4)
    out = bytearray()
    for y in range(h2):
        r0, r1 = (_pairs(img, w, min(2 * y + d, h - 1), w2) for d in (0, 1))
        row = bytearray(w2 * 4)
        for c in range(4):
            row[c::4] = bytes(map(lambda a, b, p, q: (a + b + p + q + 2) >> 2,
                                  r0[c::8], r0[c + 4::8], r1[c::8], r1[c + 4::8]))
        out += row
    return bytes(out)


def _pairs(img, w, y, w2):
    row = img[y * w * 4:(y + 1) * w * 4]
    if 2 * w2 > w:
        row += row[-4:] * (2 * w2 - w)
    return row[:8 * w2]


def thumbnail_image(src, sw, sh, tw=512, th=256, cell=32):
    """A tw x th surface holding a cell x cell image at (0, 0): src fitted keeping its aspect,
    centred, nearest neighbour; transparent elsewhere."""
    out = bytearray(tw * th * 4)
    cell = min(cell, tw, th)
    if not src or sw <= 0 or sh <= 0 or cell <= 0:
        return bytes(out)
    if sw >= sh:
        dw, dh = cell, max(1, (sh * cell + sw // 2) // sw)
    else:
        dw, dh = max(1, (sw * cell + sh // 2) // sh), cell
    ox, oy = (cell - dw) // 2, (cell - dh) // 2
    for y in range(dh):
        sy = y * sh // dh
        for x in range(dw):
            p, q = (sy * sw + x * sw // dw) * 4, ((oy + y) * tw + ox + x) * 4
            out[q:q + 4] = src[p:p + 4]
    return bytes(out)


def text_attributes(left, top, width, height) -> bytes:
    """TextLayerAttributes: a few unaligned junk bytes, then the little-endian origin record
    42, 16, left, top, right, bottom, then a closing record."""
    return (struct.pack("<3I", 11, 4, 1) + b"\x00\x07"
            + struct.pack("<6i", 42, 16, left, top, left + width - 1, top + height - 1)
            + struct.pack("<2I", 43, 0))


def layer_effect_info(edge_rgb=(255, 255, 255), width=3.0, edge_on=0, tone_on=0, frequency=60.0, angle=45,
                      resolution=None) -> bytes:
    """Layer.LayerEffectInfo as the application writes it: EffectEdge (on, width in pixels, colour
    words), EffectTone (on, resolution, frequency in lines per inch, angle in degrees), then the
    other sections with the values every sample carries."""
    def named(text):
        return struct.pack(">I", len(text)) + text.encode("utf-16-be")
    resolution = (72.0 if tone_on else 300.0) if resolution is None else resolution
    body = named("EffectEdge") + struct.pack(">Id", edge_on, width) \
        + b"".join(struct.pack(">I", c * 0x01010101) for c in edge_rgb)
    body += named("EffectTone") + struct.pack(">IdIIIdIIII", tone_on, resolution, 1, 0, 20, frequency,
                                              1 if tone_on else 0, 0, angle, 30) + bytes(32)
    body += named("EffectTextureMap") + struct.pack(">IIII", 16, 0, 30, 0x80808080)
    body += named("EffectApplyOpacity") + struct.pack(">II", 8, 1)
    body += named("EffectToneAreaColor") + struct.pack(">IIII", 16, 0x6F, 0xD7, 0xF1)
    body += named("EffectTonePosterize") + struct.pack(">7I", 28, 0, 2, 60, 50, 120, 30)
    return struct.pack(">II", 8 + len(body), 2) + body


def comp_layer_info(entries) -> bytes:
    """LayerComp.CompLayerInfo: offset of the first entry (8), entry count, then per (uuid bytes,
    flags) an entry of size, uuid length, uuid, flags and a zero word (big-endian)."""
    out = struct.pack(">2I", 8, len(entries))
    for uuid, flags in entries:
        out += struct.pack(">2I", 16 + len(uuid), len(uuid)) + uuid + struct.pack(">2I", flags, 0)
    return out


def damage_last_block(clip: bytes) -> bytes:
    """The document with the zlib stream of its last block record (in file order) replaced by a
    header followed by bytes that do not inflate; the record's fields stay as they were."""
    name = struct.pack(">I", 19) + "BlockDataBeginChunk".encode("utf-16-be")
    at = clip.rfind(name)
    if at < 0:
        raise ValueError("the document has no block record")
    out = bytearray(clip)
    stream = at + len(name) + 28            # index, U, width, height, flag, L + 4, L (LE), stream
    out[stream:stream + 6] = b"\x78\x9c\xff\xff\xff\xff"
    return bytes(out)


def text_records(records) -> bytes:
    """Little-endian (tag, length, bytes) records back to back, as TextLayerAttributes holds
    them: `records` is a list of (tag, bytes)."""
    return b"".join(struct.pack("<2I", tag, len(data)) + data for tag, data in records)


# ---------------------------------------------------------------- database schema
def _cols(text):
    types = {"I": "INTEGER", "T": "TEXT", "B": "BLOB", "R": "REAL"}
    return [(n, types[t]) for n, t in (item.split(":") for item in text.split())]


_THUMB_FLAGS = ["Thumbnail%sNeedRefresh%s" % (s, k) for k in ("", "1") for s in
                ("Smaller", "Small", "Middle", "Large", "Larger", "Middle2x", "Larger2x")]
SCHEMA = {
    "Canvas": _cols("MainId:I CanvasUnit:I CanvasWidth:R CanvasHeight:R CanvasResolution:R "
                    "CanvasChannelBytes:I CanvasDefaultChannelOrder:I CanvasRootFolder:I "
                    "CanvasCurrentLayer:I CanvasDoSimulateColor:I CanvasDefaultColorTypeIndex:I "
                    "CanvasDefaultColorBlackChecked:I CanvasDefaultColorWhiteChecked:I "
                    "CanvasDefaultToneLine:R CanvasDoublePage:I CanvasRenderMipmapForceSaved:I"),
    "CanvasPreview": _cols("MainId:I CanvasId:I ImageType:I ImageWidth:I ImageHeight:I ImageData:B"),
    "Layer": _cols(
        "MainId:I CanvasId:I LayerName:T LayerType:I LayerLock:I LayerClip:I LayerMasking:I "
        "LayerOffsetX:I LayerOffsetY:I LayerRenderOffscrOffsetX:I LayerRenderOffscrOffsetY:I "
        "LayerMaskOffsetX:I LayerMaskOffsetY:I LayerMaskOffscrOffsetX:I LayerMaskOffscrOffsetY:I "
        "LayerOpacity:I LayerComposite:I LayerUsePaletteColor:I LayerNoticeablePaletteColor:I "
        "LayerPaletteRed:I LayerPaletteGreen:I LayerPaletteBlue:I LayerFolder:I LayerVisibility:I "
        "LayerSelect:I LayerNextIndex:I LayerFirstChildIndex:I LayerUuid:T LayerRenderMipmap:I "
        "LayerLayerMaskMipmap:I LayerRenderThumbnail:I LayerLayerMaskThumbnail:I "
        "DrawColorMainRed:I DrawColorMainGreen:I DrawColorMainBlue:I DrawColorEnable:I "
        "LayerColorTypeIndex:I LayerColorTypeBlackChecked:I LayerColorTypeWhiteChecked:I "
        "MonochromeFillInfo:B VectorNormalStrokeIndex:I VectorNormalFillIndex:I "
        "VectorNormalBalloonIndex:I VectorNormalType:I MaterialContentType:I TextLayerType:I "
        "TextLayerString:B TextLayerAttributes:B TextLayerAddAttributesV01:B "
        "TextLayerAttributesVersion:I FilterLayerInfo:B LayerEffectInfo:B LightTableInfo:B "
        "ResizableImageInfo:B ResizableOriginalMipmap:I GradationFillInfo:B"),
    "Mipmap": _cols("MainId:I CanvasId:I LayerId:I MipmapCount:I BaseMipmapInfo:I"),
    "MipmapInfo": _cols("MainId:I CanvasId:I LayerId:I ThisScale:R Offscreen:I NextIndex:I"),
    "Offscreen": _cols("MainId:I CanvasId:I LayerId:I Attribute:B BlockData:B"),
    "LayerThumbnail": _cols(
        "MainId:I CanvasId:I LayerId:I " + " ".join(f + ":I" for f in _THUMB_FLAGS) +
        " ThumbnailDrewMode:I ThumbnailFixMode:I ThumbnailCanvasWidth:I ThumbnailCanvasHeight:I "
        "ThumbnailUseDrawColor:I ThumbnailMainColorRed:I ThumbnailMainColorGreen:I "
        "ThumbnailMainColorBlue:I ThumbnailSubColorRed:I ThumbnailSubColorGreen:I "
        "ThumbnailSubColorBlue:I ThumbnailOffscreen:I ThumbnailColorTypeIndex:I "
        "ThumbnailColorTypeBlack:I ThumbnailColorTypeWhite:I ThumbnailPrewviewColorTypeIndex:I "
        "ThumbnailPrewviewColorTypeBlack:I ThumbnailPrewviewColorTypeWhite:I "
        "ThumbnailPrewviewColorTypeOpacity:I ThumbnailPrewviewColorTypeImage:I "
        "ThumbnailPrewviewColorTypeAlpha:I ThumbnailPrewviewMaskBinarize:I "
        "ThumbnailPrewviewMaskThreshold:I ThumbnailDrewUseCanvasAspect0:I "
        "ThumbnailDrewUseCanvasAspect1:I"),
    "ElemScheme": _cols("TableName:T ElemType:I MaxIndex:I"),
}
# tables of the file format that have no _PW_ID column
PLAIN_TABLES = {
    "ExternalChunk": _cols("ExternalID:B Offset:I"),
    "ExternalTableAndColumnName": _cols("TableName:T ColumnName:T"),
    "RemovedExternal": _cols("ExternalID:B"),
}
_ELEM_TYPES = {"Offscreen": 0, "MipmapInfo": 0, "Mipmap": 0, "LayerThumbnail": 0, "Layer": 4}
_SQL_TYPES = {int: "INTEGER", float: "REAL", str: "TEXT", bytes: "BLOB"}


# ---------------------------------------------------------------- the builder
class ClipBuilder:
    """A document under construction. Layer ids are Layer.MainId values; the root folder is 1.

    Tables are filled in call order with MainIds from 1 upward per table; offscreens get external
    ids new_ext_id(1), new_ext_id(2), ... in creation order, chunk or not. Extra hooks for tests:
    `elem_scheme` (write ElemScheme rows), `post_sql` (statements run on the finished database),
    `sql_functions` (name -> (argument count, callable), defined while the database is written, so
    post_sql can create schema objects that call functions no reader defines),
    `omit_columns` ("Table.Column" names left out of the schema), `add_external` (raw chunks)."""

    def __init__(self, width=300, height=200, resolution=72.0, unit=0, canvas_width=None,
                 canvas_height=None, preview=None, *, omit_columns=(), level=6):
        self.width, self.height = width, height
        self.resolution, self.unit, self.level = resolution, unit, level
        self.canvas_width = width if canvas_width is None else canvas_width
        self.canvas_height = height if canvas_height is None else canvas_height
        if preview is True:
            preview = (png(solid(width, height, (255, 255, 255, 255)), width, height), width, height)
        self.preview = preview
        self.elem_scheme = True
        self.post_sql = []
        self.sql_functions = {}
        self.omit_columns = set(omit_columns)
        self.current = None
        self.rows = {t: [] for t in list(SCHEMA) + list(PLAIN_TABLES)}
        self.chunks = []                  # (ext_id, data, write an ExternalChunk row)
        self._layers, self._children, self._extra, self._order = {}, {}, {}, []
        self._ext = 0
        self.root = self._new_layer(None, "", 256, folder=True)

    # ------------------------------------------------------------ public calls
    def add_layer(self, name, pixels=None, parent=0, opacity=256, composite=0, visibility=1,
                  clip=0, mask=None, layout="rgba", init_color=None, size=None, offset=(0, 0),
                  render_offset=(0, 0), mask_offset=(0, 0), mask_offscr_offset=(0, 0),
                  thumbnail=True, thumb_pixels=None, levels=True, layer_type=None, extra=None,
                  *, draw_color=None, mask_size=None, mask_init_color=None, thumb_size=(512, 256)):
        """A raster layer (LayerType bit 0, bit 1 with a mask). `pixels`: R, G, B, A bytes of
        the render surface (`size`, default the canvas), None for no pixel chunk. `levels`: True
        = full chain with box-filtered lower levels, "empty" = lower levels hold empty blocks,
        False = the 100 % level only. `mask`: one value per pixel of `mask_size` (default
        `size`), stored alpha-only. Returns the layer's MainId."""
        size = (self.width, self.height) if size is None else tuple(size)
        _check(pixels, size, 4, "pixels")
        if layer_type is None:
            layer_type = 1 | (2 if mask is not None else 0)
        lid = self._new_layer(parent, name, layer_type, opacity=opacity, composite=composite,
                              visibility=visibility, clip=clip)
        row = self._layers[lid]
        row.update(LayerOffsetX=offset[0], LayerOffsetY=offset[1],
                   LayerRenderOffscrOffsetX=render_offset[0], LayerRenderOffscrOffsetY=render_offset[1],
                   LayerMaskOffsetX=mask_offset[0], LayerMaskOffsetY=mask_offset[1],
                   LayerMaskOffscrOffsetX=mask_offscr_offset[0], LayerMaskOffscrOffsetY=mask_offscr_offset[1])
        if draw_color is not None:
            row.update(DrawColorEnable=1, DrawColorMainRed=draw_color[0] * 0x01010101,
                       DrawColorMainGreen=draw_color[1] * 0x01010101,
                       DrawColorMainBlue=draw_color[2] * 0x01010101)
        row["LayerRenderMipmap"] = self._mipmap(lid, size, pixels, layout, init_color, levels)
        if thumbnail:
            src = pixels
            if src is None and init_color is not None:
                src = solid(size[0], size[1], init_color.to_bytes(4, "big"))
            row["LayerRenderThumbnail"] = self._thumbnail(lid, src, size, thumb_pixels, thumb_size)
        if mask is not None:
            msize = size if mask_size is None else tuple(mask_size)
            _check(mask, msize, 1, "mask")
            m = bytes(mask)
            alpha_img = bytearray(b"\xff" * (len(m) * 4))     # white, alpha = mask value
            alpha_img[3::4] = m
            grey = bytearray(b"\xff" * (len(m) * 4))          # opaque grey for the thumbnail
            grey[0::4] = grey[1::4] = grey[2::4] = m
            row["LayerLayerMaskMipmap"] = self._mipmap(lid, msize, bytes(alpha_img), "alpha",
                                                       mask_init_color, levels)
            if thumbnail:
                row["LayerLayerMaskThumbnail"] = self._thumbnail(lid, bytes(grey), msize, None, thumb_size)
        self._extra[lid] = dict(extra or {})
        return lid

    def add_folder(self, name, parent=0, composite=0, opacity=256, visibility=1, clip=0,
                   extra=None):
        """A folder (LayerType 0, LayerFolder 1) with a render mipmap and thumbnail, no chunks."""
        fid = self._new_layer(parent, name, 0, folder=True, opacity=opacity, composite=composite,
                              visibility=visibility, clip=clip)
        self._extra[fid] = dict(extra or {})
        return fid

    def add_text_layer(self, name, pixels=None, x=0, y=0, parent=0, text="hello",
                       object_size=(120, 30), strings=(), **kw):
        """A text layer: LayerType 0, a render surface without pixels or init colour, and an
        object offscreen (neither a mipmap level nor a thumbnail) of `object_size` holding
        `pixels` (default: opaque black). TextLayerAttributes places it at (x, y), in layer
        coordinates. `strings`: more strings as (text, x, y, pixels, (w, h)); each gets its own
        object offscreen, and the layer a TextLayerStringArray and TextLayerAttributesArray
        (u32 little-endian length + attributes, per string, the first string included)."""
        ow, oh = object_size
        pixels = solid(ow, oh) if pixels is None else pixels
        _check(pixels, object_size, 4, "pixels")
        extra = dict(TextLayerType=0, TextLayerString=text.encode("utf-8"),
                     TextLayerAttributes=text_attributes(x, y, ow, oh), TextLayerAttributesVersion=1)
        if strings:
            every = [(text, x, y, pixels, object_size)] + list(strings)
            extra.update(
                TextLayerStringArray=b"".join(struct.pack("<I", len(t)) + t.encode("utf-8") for t, *_ in every),
                TextLayerAttributesArray=b"".join(struct.pack("<I", len(a)) + a for a in (
                    text_attributes(sx, sy, sw, sh) for _, sx, sy, _, (sw, sh) in every)))
        extra.update(kw.pop("extra", None) or {})
        kw.setdefault("thumb_pixels", thumbnail_image(pixels, ow, oh, *kw.get("thumb_size", (512, 256))))
        tid = self.add_layer(name, None, parent, layer_type=kw.pop("layer_type", 0), extra=extra, **kw)
        self._offscreen(tid, ow, oh, "rgba", pixels)
        for _, _, _, spx, (sw, sh) in strings:
            _check(spx, (sw, sh), 4, "pixels")
            self._offscreen(tid, sw, sh, "rgba", spx)
        return tid

    def add_adjustment(self, name, filter_blob=b"", parent=0, **kw):
        """An adjustment layer: LayerType 4096 (| 2 with a mask), no pixels, FilterLayerInfo."""
        extra = dict(FilterLayerInfo=bytes(filter_blob))
        extra.update(kw.pop("extra", None) or {})
        kw.setdefault("layer_type", 4096 | (2 if kw.get("mask") is not None else 0))
        return self.add_layer(name, None, parent, extra=extra, **kw)

    def add_layer_comp(self, name, visible, flags=0x660, blob=None):
        """A LayerComp row (the table is created on first use) naming `name`, with one entry per
        layer of `visible` ({MainId: bool}): the layer's uuid and `flags` | bit 0 when visible.
        `blob` replaces the CompLayerInfo built so. Returns the comp's MainId."""
        if not any("CREATE TABLE LayerComp" in sql for sql in self.post_sql):
            self.post_sql.append("CREATE TABLE LayerComp (_PW_ID INTEGER PRIMARY KEY, MainId INTEGER, "
                                 "BankId INTEGER, CompNextIndex INTEGER, CompName TEXT, CompUuid BLOB, "
                                 "CompLayerInfo BLOB)")
        entries = [(bytes.fromhex(self._layers[lid]["LayerUuid"].replace("-", "")), flags | (1 if v else 0))
                   for lid, v in visible.items()]
        info = comp_layer_info(entries) if blob is None else blob
        comp_id = sum("INSERT INTO LayerComp" in sql for sql in self.post_sql) + 1
        self.post_sql.append("INSERT INTO LayerComp (MainId, BankId, CompNextIndex, CompName, CompUuid, "
                             "CompLayerInfo) VALUES (%d, 3, 0, '%s', X'%s', X'%s')"
                             % (comp_id, name.replace("'", "''"), "00" * 16, info.hex()))
        return comp_id

    def add_brush_style(self, main_id, size_effector=b"\x00\x00\x00\x01", style_flag=0x1C000, anti_alias=2,
                        graphs=None, pattern_style=0):
        """A BrushStyle row (the brush tables are created on first use) with its SizeEffector
        blob, StyleFlag, AntiAlias and PatternStyle (non-zero: the brush stamps a tip image), and
        one BrushEffectorGraphData row per entry of `graphs` ({MainId: [(x, y), ...]},
        ControlPoints as f64 pairs). Vector strokes name the row by `main_id`."""
        if not any("CREATE TABLE BrushStyle" in sql for sql in self.post_sql):
            self.post_sql.append("CREATE TABLE BrushStyle (_PW_ID INTEGER PRIMARY KEY, MainId INTEGER, "
                                 "CanvasId INTEGER, StyleFlag INTEGER, SizeEffector BLOB, AntiAlias INTEGER, "
                                 "PatternStyle INTEGER)")
            self.post_sql.append("CREATE TABLE BrushEffectorGraphData (_PW_ID INTEGER PRIMARY KEY, MainId INTEGER, "
                                 "CanvasId INTEGER, ControlNumber INTEGER, ControlDataSize INTEGER, "
                                 "ControlPoints BLOB)")
        self.post_sql.append("INSERT INTO BrushStyle (MainId, CanvasId, StyleFlag, SizeEffector, AntiAlias, "
                             "PatternStyle) VALUES (%d, 1, %d, X'%s', %d, %d)"
                             % (main_id, style_flag, bytes(size_effector).hex(), anti_alias, pattern_style))
        for gid, points in (graphs or {}).items():
            blob = b"".join(struct.pack(">dd", x, y) for x, y in points)
            self.post_sql.append("INSERT INTO BrushEffectorGraphData (MainId, CanvasId, ControlNumber, "
                                 "ControlDataSize, ControlPoints) VALUES (%d, 1, %d, 16, X'%s')"
                                 % (gid, len(points), blob.hex()))

    def add_external(self, ext_id: bytes, data: bytes, row: bool = True):
        """A raw external chunk after those of the offscreens; `row` False leaves it out of
        ExternalChunk."""
        self.chunks.append((ext_id, data, row))

    def set_current(self, lid):
        self.current = lid

    def build(self) -> bytes:
        """The whole file: header, CHNKHead, one CHNKExta per chunk, CHNKSQLi, CHNKFoot."""
        _, sql_offset = self._offsets()
        chunks = [head_chunk(sql_offset)] + [exta(e, d) for e, d, _ in self.chunks]
        chunks += [chunk(b"CHNKSQLi", self.db_bytes()), chunk(b"CHNKFoot", b"")]
        return container(chunks)

    def save(self, path):
        with open(path, "wb") as f:
            f.write(self.build())
        return path

    def db_bytes(self) -> bytes:
        """The SQLite database image alone."""
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "doc.sqlite")
            conn = sqlite3.connect(path)
            try:
                self._fill(conn)
            finally:
                conn.close()
            with open(path, "rb") as f:
                return f.read()

    # ------------------------------------------------------------ rows
    def _next_id(self, table):
        return len(self.rows[table]) + 1

    def _add(self, table, **values):
        values.setdefault("MainId", self._next_id(table))
        values.setdefault("CanvasId", 1)
        self.rows[table].append(values)
        return values["MainId"]

    def _new_layer(self, parent, name, layer_type, folder=False, opacity=256, composite=0,
                   visibility=1, clip=0):
        lid = self._next_id("Layer")
        row = dict(MainId=lid, CanvasId=1, LayerName=name, LayerType=layer_type, LayerLock=0,
                   LayerClip=clip, LayerMasking=0, LayerOpacity=opacity, LayerComposite=composite,
                   LayerFolder=1 if folder else 0, LayerVisibility=visibility, LayerSelect=0,
                   LayerUuid="%016x-%016x" % (_mix(lid), _mix(lid + 1000)),
                   LayerRenderMipmap=0, LayerLayerMaskMipmap=0, LayerRenderThumbnail=0,
                   LayerLayerMaskThumbnail=0, LayerUsePaletteColor=0, LayerNoticeablePaletteColor=0,
                   LayerPaletteRed=0, LayerPaletteGreen=0, LayerPaletteBlue=0)
        for k in ("LayerOffsetX", "LayerOffsetY", "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY",
                  "LayerMaskOffsetX", "LayerMaskOffsetY", "LayerMaskOffscrOffsetX", "LayerMaskOffscrOffsetY"):
            row[k] = 0
        self.rows["Layer"].append(row)
        self._layers[lid] = row
        if folder:      # a surface of canvas size and a thumbnail waiting for a refresh, no chunks
            self._children[lid] = []
            row.update(LayerMasking=32, LayerRenderMipmap=self._mipmap(
                lid, (self.width, self.height), None, "rgba", None, True))
            row["LayerRenderThumbnail"] = self._thumbnail(lid, None, (self.width, self.height), None,
                                                          (512, 256), chunk=False)
        if parent is not None:
            parent = parent or self.root
            if parent not in self._children:
                raise ValueError("parent %d is not a folder" % parent)
            self._children[parent].append(lid)
            self._order.append(lid)
        return lid

    def _offscreen(self, lid, w, h, layout, pixels=None, init_color=None, empty_chunk=False):
        self._ext += 1
        ext_id = new_ext_id(self._ext)
        nc, bd, pb, cm = LAYOUTS[layout]
        if pixels is not None:
            data, sizes = chunk_data(pixels, w, h, layout, self.level)
        elif empty_chunk:
            data, sizes = _empty_chunk_data(w, h, layout)
        else:
            data, sizes = None, [EMPTY_RECORD] * (((w + 255) // 256) * ((h + 255) // 256))
        if data is not None:
            self.chunks.append((ext_id, data, True))
        attr = attribute(w, h, sizes, nc, bd, pb, init_color, 4 if init_color is not None else 0,
                         color_mode=cm)
        return self._add("Offscreen", LayerId=lid, Attribute=attr, BlockData=ext_id)

    def _mipmap(self, lid, size, pixels, layout, init_color, levels):
        sizes = mip_levels(*size) if levels else [size]
        mid = self._next_id("Mipmap")
        first = self._next_id("MipmapInfo")
        self._add("Mipmap", LayerId=lid, MipmapCount=len(sizes), BaseMipmapInfo=first)
        img, prev = pixels, size
        for i, (w, h) in enumerate(sizes):
            if i and img is not None and levels is True:
                img = _half(img, prev[0], prev[1], w, h)
            empty = i > 0 and pixels is not None and levels == "empty"
            off = self._offscreen(lid, w, h, layout, None if empty else img, init_color, empty)
            info = self._next_id("MipmapInfo")
            self._add("MipmapInfo", MainId=info, LayerId=lid, ThisScale=100.0 / (1 << i),
                      Offscreen=off, NextIndex=info + 1 if i + 1 < len(sizes) else 0)
            prev = (w, h)
        return mid

    def _thumbnail(self, lid, src, size, thumb_pixels, thumb_size, chunk=True):
        tw, th = thumb_size
        _check(thumb_pixels, thumb_size, 4, "thumb_pixels")
        if thumb_pixels is None and chunk:
            thumb_pixels = thumbnail_image(src, size[0], size[1], tw, th)
        off = self._offscreen(lid, tw, th, "rgba", thumb_pixels if chunk else None)
        flags = {f: (0 if f == "ThumbnailSmallNeedRefresh" and chunk else 1) for f in _THUMB_FLAGS}
        return self._add(
            "LayerThumbnail", LayerId=lid, ThumbnailDrewMode=0, ThumbnailFixMode=-1,
            ThumbnailCanvasWidth=self.width, ThumbnailCanvasHeight=self.height,
            ThumbnailUseDrawColor=0, ThumbnailOffscreen=off, ThumbnailColorTypeIndex=0,
            ThumbnailColorTypeBlack=1, ThumbnailColorTypeWhite=1, ThumbnailDrewUseCanvasAspect0=1,
            ThumbnailDrewUseCanvasAspect1=1, **flags)

    # ------------------------------------------------------------ assembly
    def _offsets(self):
        off, out = 24 + 16 + 40, []
        for _, data, _ in self.chunks:
            out.append(off)
            off += 72 + len(data)
        return out, off

    def _fill(self, conn):
        for lid, row in self._layers.items():
            kids = self._children.get(lid, [])
            row["LayerFirstChildIndex"] = kids[0] if kids else 0
            for a, b in zip(kids, kids[1:] + [0]):
                self._layers[a]["LayerNextIndex"] = b
        self._layers[self.root]["LayerNextIndex"] = 0
        rows = {t: [dict(r) for r in rs] for t, rs in self.rows.items()}
        for r in rows["Layer"]:
            r.update(self._extra.get(r["MainId"], {}))
        current = self.current if self.current is not None else (self._order[-1] if self._order else self.root)
        rows["Canvas"] = [dict(
            MainId=1, CanvasUnit=self.unit, CanvasWidth=float(self.canvas_width),
            CanvasHeight=float(self.canvas_height), CanvasResolution=float(self.resolution),
            CanvasChannelBytes=1, CanvasDefaultChannelOrder=33, CanvasRootFolder=self.root,
            CanvasCurrentLayer=current, CanvasDoSimulateColor=0, CanvasDefaultColorTypeIndex=0,
            CanvasDefaultColorBlackChecked=1, CanvasDefaultColorWhiteChecked=1,
            CanvasDefaultToneLine=60.0, CanvasDoublePage=0, CanvasRenderMipmapForceSaved=0)]
        if self.preview:
            data, w, h = self.preview
            rows["CanvasPreview"] = [dict(MainId=1, CanvasId=1, ImageType=1, ImageWidth=w,
                                          ImageHeight=h, ImageData=data)]
        if self.elem_scheme:
            rows["ElemScheme"] = [dict(TableName=t, ElemType=e,
                                       MaxIndex=max([r["MainId"] for r in rows[t]] or [0]))
                                  for t, e in _ELEM_TYPES.items()]
        offsets, _ = self._offsets()
        rows["ExternalChunk"] = [dict(ExternalID=e.decode("ascii"), Offset=o)
                                 for (e, _, keep), o in zip(self.chunks, offsets) if keep]
        rows["ExternalTableAndColumnName"] = [dict(TableName="Offscreen", ColumnName="BlockData")]

        conn.isolation_level = None
        conn.execute("PRAGMA journal_mode=MEMORY")
        conn.execute("BEGIN")
        for table in list(SCHEMA) + list(PLAIN_TABLES):
            cols = [c for c in (SCHEMA.get(table) or PLAIN_TABLES[table])
                    if "%s.%s" % (table, c[0]) not in self.omit_columns]
            names = {c[0] for c in cols}
            for r in rows[table]:               # columns named only by `extra` join the schema
                for k, v in r.items():
                    if k not in names and "%s.%s" % (table, k) not in self.omit_columns:
                        cols.append((k, _SQL_TYPES.get(type(v), "")))
                        names.add(k)
            decl = ", ".join("%s %s DEFAULT NULL" % c for c in cols)
            if table in SCHEMA:
                decl = "_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, " + decl
            conn.execute("CREATE TABLE %s(%s)" % (table, decl))
            for r in rows[table]:
                keys = [k for k in r if k in names]
                conn.execute("INSERT INTO %s (%s) VALUES (%s)" % (table, ", ".join(keys),
                             ", ".join("?" * len(keys))), [r[k] for k in keys])
        for name, (arity, function) in self.sql_functions.items():
            conn.create_function(name, arity, function, deterministic=True)
        for sql in self.post_sql:
            conn.execute(sql)
        conn.execute("COMMIT")


def _check(data, size, per_pixel, what):
    if data is not None and len(data) != size[0] * size[1] * per_pixel:
        raise ValueError("%s: %d bytes for %dx%d" % (what, len(data), size[0], size[1]))
