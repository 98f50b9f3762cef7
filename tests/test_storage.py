"""Offscreen storage: the plane layouts of a block, block records and their checks, whole and
partial offscreen reads with the init colour.

Format functions the extension does not expose (encodeRgbaBlock, decodePlanes, readBlock,
readOffscreen, the count of blocks a window decodes) are driven through `pixel_driver`, a small
native program compiled once per session against the `clip_core` library of the build tree.
"""
from __future__ import annotations

import os
import random
import shutil
import struct
import subprocess
import zlib
from pathlib import Path

import pytest

import clipbuild as cb
from core_driver import _build_tree

vellumio = pytest.importorskip("vellumio")

# ---------------------------------------------------------------- native driver
PIXEL_DRIVER = r"""
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>
#include "clip/clip_file.h"
#include "clip/format.h"
#include "imaging/layer_window.h"
#include "storage/block_decode.h"

using namespace clip;
static std::vector<uint8_t> slurp(const char* path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}
static void spill(const char* path, const std::vector<uint8_t>& b) {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}
static long long num(const char* s) { return std::strtoll(s, nullptr, 10); }
static void result(bool ok) { std::printf("result %s\n", ok ? "true" : "false"); }

int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "encode" || cmd == "decode") {              // IN W H OUT
        std::vector<uint8_t> in = slurp(argv[2]), out;
        uint32_t w = uint32_t(num(argv[3])), h = uint32_t(num(argv[4]));
        if (cmd == "encode") encodeRgbaBlock(in.data(), w, h, out); else decodeRgbaBlock(in.data(), w, h, out);
        spill(argv[5], out);
        return 0;
    }
    if (cmd == "planes") {                 // IN NC BD PB W H X0 Y0 X1 Y1 SIZE OUT
        std::vector<uint8_t> in = slurp(argv[2]);
        OffscreenAttr a;
        a.num_channels = uint32_t(num(argv[3])); a.bit_depth = uint32_t(num(argv[4]));
        a.plane_bytes = uint32_t(num(argv[5]));
        uint32_t w = uint32_t(num(argv[6])), h = uint32_t(num(argv[7]));
        uint32_t x0 = uint32_t(num(argv[8])), y0 = uint32_t(num(argv[9]));
        uint32_t x1 = uint32_t(num(argv[10])), y1 = uint32_t(num(argv[11]));
        long long size = num(argv[12]);
        std::printf("need %llu\n", (unsigned long long)planeBytesNeeded(a, w, h));
        std::vector<uint8_t> out(size_t(x1 > x0 ? x1 - x0 : 0) * (y1 > y0 ? y1 - y0 : 0) * 4 + 4, 0xEE);
        bool ok = decodePlanes(a, in.data(), size < 0 ? in.size() : size_t(size), w, h, x0, y0, x1, y1,
                               out.data(), size_t(x1 - x0) * 4);
        result(ok);
        spill(argv[13], out);
        return 0;
    }
    if (cmd == "png") {                    // IN W H OUT PREFILL
        std::vector<uint8_t> in = slurp(argv[2]);
        std::vector<uint8_t> png(size_t(num(argv[6])), 0x55);
        result(encodePng(in.data(), uint32_t(num(argv[3])), uint32_t(num(argv[4])), png));
        spill(argv[5], png);
        return 0;
    }
    ClipFile doc;
    if (!doc.load(argv[2])) { std::printf("error %s\n", doc.error.c_str()); return 0; }
    if (cmd == "block") {                  // CLIP OFF INDEX OUT
        Block b;
        bool ok = doc.readBlock(num(argv[3]), uint32_t(num(argv[4])), b);
        result(ok);
        if (ok) std::printf("block %u %u %d\n", b.width, b.height, b.empty ? 1 : 0);
        spill(argv[5], b.pixels);
    } else if (cmd == "offscreen") {       // CLIP OFF OUT
        Image im;
        bool ok = doc.readOffscreen(num(argv[3]), im);
        result(ok);
        std::printf("size %u %u\n", im.width, im.height);
        spill(argv[4], im.pixels);
    } else if (cmd == "region") {          // CLIP OFF X Y W H OUT
        Rect r{int32_t(num(argv[4])), int32_t(num(argv[5])), int32_t(num(argv[6])), int32_t(num(argv[7]))};
        Image im;
        im.width = 7;  // shows whether a failed call touched the image
        bool ok = doc.readOffscreenRegion(num(argv[3]), r, im);
        result(ok);
        std::printf("size %u %u\n", im.width, im.height);
        spill(argv[8], im.pixels);
        // blocks the same window decodes
        const OffscreenAttr* a = doc.attribute(num(argv[3]));
        if (a && r.width > 0 && r.height > 0) {
            std::vector<uint8_t> scratch(size_t(r.width) * size_t(r.height) * 4);
            storage::BlockDecoder dec;
            storage::Window on = storage::surfaceOverlap(*a, r.x, r.y, uint32_t(r.width), uint32_t(r.height));
            std::printf("decoded %u\n", storage::decodeWindow(doc, *a, r.x, r.y, on, scratch.data(),
                        size_t(r.width) * 4, storage::PixelOrder::Rgba, dec));
        }
    } else if (cmd == "image-to" || cmd == "region-to") {   // CLIP INDEX MODE BGRA [X Y W H] OUT
        // the sink hands out bytes that are not zero, so unwritten pixels would show
        int32_t index = int32_t(num(argv[3]));
        ImageMode mode = ImageMode(num(argv[4]));
        storage::PixelOrder order = num(argv[5]) ? storage::PixelOrder::Bgra : storage::PixelOrder::Rgba;
        std::vector<uint8_t> buf;
        int calls = 0;
        auto sink = [&](uint32_t w, uint32_t h) { ++calls; buf.assign(size_t(w) * h * 4, 0xEE); return buf.data(); };
        bool ok;
        if (cmd == "image-to") {
            ok = imaging::layerImageTo(doc, index, mode, order, sink);
        } else {
            Rect r{int32_t(num(argv[6])), int32_t(num(argv[7])), int32_t(num(argv[8])), int32_t(num(argv[9]))};
            ok = imaging::layerRegionTo(doc, index, r, mode, order, sink);
        }
        result(ok);
        std::printf("calls %d\n", calls);
        spill(argv[cmd == "image-to" ? 6 : 10], buf);
    } else if (cmd == "pixels" || cmd == "mask") {   // CLIP INDEX OUT
        Image im;
        int32_t x = -999, y = -999;
        const LayerInfo& l = doc.layers.at(size_t(num(argv[3])));
        bool ok = cmd == "pixels" ? doc.layerPixels(l, im, x, y) : doc.layerMask(l, im, x, y);
        result(ok);
        std::printf("at %d %d %u %u\n", x, y, im.width, im.height);
        spill(argv[4], im.pixels);
    }
    return 0;
}
"""

_DRIVER: dict = {}


def pixel_driver(tmp_root: Path) -> Path:
    """Path of the compiled pixel driver; skips the calling test when it cannot be built."""
    if "path" in _DRIVER:
        return _DRIVER["path"]
    if "skip" in _DRIVER:
        pytest.skip(_DRIVER["skip"])
    tree = _build_tree()
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if tree is None or cxx is None:
        _DRIVER["skip"] = "no clip_core build tree or no C++ compiler beside the extension"
        pytest.skip(_DRIVER["skip"])
    build, cache = tree
    repo = Path(__file__).resolve().parents[1]
    src, exe = tmp_root / "pixel_driver.cpp", tmp_root / "pixel_driver"
    src.write_text(PIXEL_DRIVER)
    cmd = [cache.get("CMAKE_CXX_COMPILER") or cxx, "-std=c++17", "-O1", "-I", str(repo / "include"),
           "-I", str(repo / "src"), str(src), str(build / "libclip_core.a")]
    for key in ("SQLite3_LIBRARY", "ZLIB_LIBRARY_RELEASE", "ZLIB_LIBRARY", "LIBDEFLATE_LIBRARY"):
        value = cache.get(key, "")
        if value and not value.endswith("NOTFOUND") and os.path.exists(value) and value not in cmd:
            cmd.append(value)
    if cache.get("CLIP_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE"):
        cmd[1:1] = ["-fsanitize=address,undefined"]
    proc = subprocess.run(cmd + ["-o", str(exe)], capture_output=True, text=True)
    if proc.returncode != 0:
        _DRIVER["skip"] = "pixel driver did not build: " + proc.stderr[-2000:]
        pytest.skip(_DRIVER["skip"])
    _DRIVER["path"] = exe
    return exe


@pytest.fixture(scope="session")
def pdrv(tmp_path_factory):
    """drive(*args, out=True) -> (dict of output lines by first word, bytes written to OUT)."""
    root = tmp_path_factory.mktemp("pixel_driver")
    exe = pixel_driver(root)
    counter = [0]

    def drive(*args):
        counter[0] += 1
        out = root / ("out%d.bin" % counter[0])
        argv = [str(exe)] + [str(out) if a is OUT else str(a) for a in args]
        proc = subprocess.run(argv, capture_output=True, text=True, timeout=120)
        assert proc.returncode == 0, proc.stderr
        lines = {}
        for line in proc.stdout.splitlines():
            key, _, value = line.partition(" ")
            lines[key] = value
        return lines, (out.read_bytes() if out.exists() else b"")

    def put(data: bytes, name=None) -> Path:
        counter[0] += 1
        path = root / (name or "in%d.bin" % counter[0])
        path.write_bytes(data)
        return path

    drive.put = put
    return drive


OUT = object()          # placeholder argument: the driver's output file


# ---------------------------------------------------------------- helpers
def open_doc(path):
    d = vellumio.ClipFile()
    assert d.load(str(path)), d.error
    return d


def load(write_clip, data: bytes, name="doc.clip"):
    """(loaded ClipFile, path) of `data` written to a new file."""
    path = write_clip(data, name)
    return open_doc(path), path


def expect_layout(rgba: bytes, layout: str) -> bytes:
    """What a layer stored in `layout` decodes to, from the R, G, B, A pixels it was made from."""
    out = bytearray(len(rgba))
    r, a = rgba[0::4], rgba[3::4]
    if layout == "rgba":
        return bytes(rgba)
    if layout == "alpha":
        out[0::4] = out[1::4] = out[2::4] = b"\xff" * len(a)
        out[3::4] = a
    elif layout == "grey8":
        out[0::4] = out[1::4] = out[2::4] = r
        out[3::4] = a
    else:                                   # grey1: a byte >= 128 is a set bit
        g = bytes(255 if v >= 128 else 0 for v in r)
        out[0::4] = out[1::4] = out[2::4] = g
        out[3::4] = bytes(255 if v >= 128 else 0 for v in a)
    return bytes(out)


def bgra(rgba: bytes) -> bytes:
    out = bytearray(rgba)
    out[0::4], out[2::4] = rgba[2::4], rgba[0::4]
    return bytes(out)


def render_offscreen(d, index) -> int:
    return d.top_offscreen(d.layers[index].main_id)


# ---------------------------------------------------------------- plane codec
def test_encode_worked_example(pdrv):
    px = bytes((10, 20, 30, 255)) * (256 * 256)
    _, planes = pdrv("encode", pdrv.put(px), 256, 256, OUT)
    assert planes == b"\xff" * 65536 + bytes((30, 20, 10, 255)) * 65536
    _, back = pdrv("decode", pdrv.put(planes), 256, 256, OUT)
    assert back == px


def test_rgba_round_trip_keeps_colour_of_transparent_pixels(pdrv):
    rng = random.Random(1)
    px = bytes(rng.randrange(256) for _ in range(256 * 256 * 4))
    px = bytearray(px)
    px[3::4] = bytes(0 if i % 3 == 0 else px[4 * i + 3] for i in range(256 * 256))
    _, planes = pdrv("encode", pdrv.put(bytes(px)), 256, 256, OUT)
    assert planes[:65536] == bytes(px[3::4])
    _, back = pdrv("decode", pdrv.put(planes), 256, 256, OUT)
    assert back == bytes(px)


def test_decode_ignores_fourth_byte_of_colour_entries(pdrv):
    px = cb.pattern(256, 256, seed=4, alpha=None)
    planes = bytearray(cb.encode_planes(px, "rgba"))
    planes[65536 + 3::4] = bytes((i * 7) & 255 for i in range(65536))
    _, back = pdrv("decode", pdrv.put(bytes(planes)), 256, 256, OUT)
    assert back == px


def test_grey1_worked_example(pdrv):
    planes = bytearray(2 * 8192)
    planes[0] = 0x80
    lines, out = pdrv("planes", pdrv.put(bytes(planes)), 1, 1, 8192, 256, 256, 0, 0, 8, 1, -1, OUT)
    assert lines["result"] == "true"
    assert out[:32] == bytes((0, 0, 0, 255)) + bytes(28)


def test_alpha_only_worked_example(pdrv):
    planes = bytes([77]) * (256 * 256)
    lines, out = pdrv("planes", pdrv.put(planes), 0, 8, 0, 256, 256, 0, 0, 1, 1, -1, OUT)
    assert lines["result"] == "true" and out[:4] == bytes((255, 255, 255, 77))


# (layout, num_channels, bit_depth, plane_bytes, bytes needed for 256 x 256)
LAYOUTS = [
    pytest.param("rgba", 4, 8, 65536, 256 * 320 * 4, id="rgba"),
    pytest.param("alpha", 0, 8, 0, 65536, id="alpha"),
    pytest.param("grey8", 1, 8, 65536, 2 * 65536, id="grey8"),
    pytest.param("grey1", 1, 1, 8192, 2 * 8192, id="grey1"),
]


@pytest.mark.parametrize("layout, nc, bd, pb, need", LAYOUTS)
def test_decode_planes_window_and_short_buffer(pdrv, layout, nc, bd, pb, need):
    tile = cb.pattern(256, 256, seed=7, alpha=None)
    planes = cb.encode_planes(tile, layout)
    path = pdrv.put(planes)
    full = expect_layout(tile, layout)
    lines, out = pdrv("planes", path, nc, bd, pb, 256, 256, 0, 0, 256, 256, -1, OUT)
    assert lines["need"] == str(need) and lines["result"] == "true"
    assert out[:-4] == full
    # a window: columns 5..77, rows 100..130, packed into its own stride
    lines, out = pdrv("planes", path, nc, bd, pb, 256, 256, 5, 100, 77, 130, -1, OUT)
    assert lines["result"] == "true"
    assert out[:-4] == b"".join(full[(y * 256 + 5) * 4:(y * 256 + 77) * 4] for y in range(100, 130))
    assert out[-4:] == b"\xee" * 4                       # nothing written past the window
    # one byte short of what the layout reads: refused, nothing written
    lines, out = pdrv("planes", path, nc, bd, pb, 256, 256, 0, 0, 256, 256, need - 1, OUT)
    assert lines["result"] == "false" and set(out) == {0xEE}


# ---------------------------------------------------------------- layouts in documents
@pytest.mark.parametrize("layout", ["rgba", "alpha", "grey8", "grey1"])
def test_layer_in_every_layout_decodes(write_clip, layout):
    w, h = 300, 270                          # 2 x 2 blocks, cut at 44 and 14 pixels
    px = cb.pattern(w, h, seed=2, alpha=None)
    b = cb.ClipBuilder(w, h)
    b.add_layer("L", px, layout=layout, levels=False)
    d, _ = load(write_clip, b.build())
    assert d.layer_image(0, "image") == bgra(expect_layout(px, layout))


def test_init_colour_fills_empty_blocks_and_surface_without_chunk(write_clip):
    w, h = 300, 200
    px = cb.rect(w, h, (256, 0, 300, 200), (1, 2, 3, 255))   # only the right column of blocks
    b = cb.ClipBuilder(w, h)
    b.add_layer("Painted", px, init_color=0x10203040, levels=False)
    b.add_layer("White", None, init_color=0xFFFFFFFF, levels=False)
    d, _ = load(write_clip, b.build())
    fill = bytes((0x10, 0x20, 0x30, 0x40))
    expect = bytearray(fill * (w * h))
    for y in range(h):
        expect[(y * w + 256) * 4:(y * w + 300) * 4] = bytes((1, 2, 3, 255)) * 44
    assert d.layer_image(0, "image") == bgra(bytes(expect))
    assert d.layer_image(1) == b"\xff" * (w * h * 4)


# ---------------------------------------------------------------- block records
def one_block_doc(records, sizes, w=512, h=256, init_color=0x11223344, data_tail=None, **attr):
    """A w x h canvas whose one layer's render surface has the given records (chunk data:
    records, then trailers unless `data_tail` says otherwise) and block sizes."""
    b = cb.ClipBuilder(w, h)
    b.add_layer("L", None, levels=False, thumbnail=False)
    row = b.rows["Offscreen"][-1]
    body = b"".join(records)
    body += cb.trailers(len(sizes)) if data_tail is None else data_tail
    row["Attribute"] = cb.attribute(w, h, sizes, init_color=init_color, **attr)
    b.add_external(row["BlockData"], body)
    return b.build()


def good_record(index, seed, layout="rgba"):
    """(record, decoded R, G, B, A pixels) of a full 256 x 256 block."""
    tile = cb.pattern(256, 256, seed=seed, alpha=None)
    return cb.block_record(index, cb.encode_planes(tile, layout)), expect_layout(tile, layout)


def record_fields(index, planes, *, u=None, w=256, h=256, flag=1, be_extra=4, index_field=None,
                  name="BlockDataBeginChunk", size_delta=0, stream=None, l_extra=0):
    """A block record with data, every field settable."""
    z = zlib.compress(planes) if stream is None else stream
    begin = struct.pack(">I", len(name)) + name.encode("utf-16-be")
    end = struct.pack(">I", 17) + "BlockDataEndChunk".encode("utf-16-be")
    body = begin + struct.pack(">5I", index if index_field is None else index_field,
                               len(planes) if u is None else u, w, h, flag)
    n = len(z) + l_extra
    body += struct.pack(">I", n + be_extra) + struct.pack("<I", n) + z + end
    return struct.pack(">I", 4 + len(body) + size_delta) + body


PLANES = cb.encode_planes(cb.pattern(256, 256, seed=9), "rgba")
ALPHA_257 = bytes(range(256)) * 256          # 257 x 255 alpha pixels: fits a 256 x 256 block's bytes
BAD_RECORDS = [
    pytest.param(lambda: record_fields(1, PLANES, size_delta=1), 0, "rgba", id="size-field-differs"),
    pytest.param(lambda: record_fields(1, PLANES, name="BlockDataBeginChunX"), 0, "rgba", id="wrong-name"),
    pytest.param(lambda: record_fields(1, PLANES, index_field=0), 0, "rgba", id="index-differs"),
    pytest.param(lambda: record_fields(1, PLANES, be_extra=5), 0, "rgba", id="be-length-not-le-plus-4"),
    pytest.param(lambda: record_fields(1, PLANES, stream=zlib.compress(PLANES[:-1]), u=len(PLANES)), 0, "rgba",
                 id="inflates-short"),
    pytest.param(lambda: record_fields(1, PLANES, stream=zlib.compress(PLANES + b"\0"), u=len(PLANES)), 0, "rgba",
                 id="inflates-long"),
    pytest.param(lambda: record_fields(1, PLANES, stream=b"\x78\x9c" + bytes(200)), 0, "rgba", id="corrupt-stream"),
    pytest.param(lambda: record_fields(1, ALPHA_257[:257 * 255], w=257, h=255), 0, "alpha", id="wider-than-block"),
    pytest.param(lambda: record_fields(1, ALPHA_257[:255 * 257], w=255, h=257), 0, "alpha", id="taller-than-block"),
    pytest.param(lambda: record_fields(1, PLANES + bytes(1024)), 0, "rgba", id="u-above-layout"),
    pytest.param(lambda: record_fields(1, ALPHA_257 + b"\0"), 0, "alpha", id="u-above-layout-alpha"),
    pytest.param(lambda: record_fields(1, PLANES[:-1]), 0, "rgba", id="u-below-layout"),
    pytest.param(lambda: record_fields(1, PLANES, u=0xFFFFFFFF), 0, "rgba", id="u-absurd"),
    pytest.param(lambda: record_fields(1, bytes(65536), stream=zlib.compress(bytes(60))), 0, "alpha",
                 id="u-beyond-deflate-reach"),
    pytest.param(lambda: record_fields(1, PLANES, l_extra=100), 0, "rgba", id="stream-past-record"),
    pytest.param(lambda: record_fields(1, PLANES, size_delta=10 ** 6), 10 ** 6, "rgba", id="record-past-chunk"),
]


@pytest.mark.parametrize("make, entry_delta, layout", BAD_RECORDS)
def test_bad_record_fails_that_block_only(write_clip, pdrv, make, entry_delta, layout):
    """Block 1's record breaks one rule; the attribute's size entry is the record's length
    (plus `entry_delta`)."""
    good, tile = good_record(0, seed=3, layout=layout)
    bad = make()
    nc, bd, pb, _ = cb.LAYOUTS[layout]
    d, path = load(write_clip, one_block_doc([good, bad], [len(good), len(bad) + entry_delta],
                                             num_channels=nc, bit_depth=bd, plane_bytes=pb))
    off = render_offscreen(d, 0)
    lines, _ = pdrv("block", path, off, 1, OUT)
    assert lines["result"] == "false"
    lines, px = pdrv("block", path, off, 0, OUT)
    assert lines["result"] == "true" and px == tile
    # the layer: block 0 decoded, block 1 shows the fill, and the read says so
    with pytest.warns(vellumio.DamageWarning, match=r"\): block 1 could not be decoded"):
        img = d.layer_image(0, "image")
    fill = bytes((0x33, 0x22, 0x11, 0x44))                  # B, G, R, A of 0x11223344
    for y in (0, 100, 255):
        row = img[y * 512 * 4:(y + 1) * 512 * 4]
        assert row[:1024] == bgra(tile[y * 1024:(y + 1) * 1024])
        assert row[1024:] == fill * 256


def test_good_records_decode_with_stored_dimensions(write_clip, pdrv):
    good0, tile0 = good_record(0, seed=1)
    good1, tile1 = good_record(1, seed=2)
    d, path = load(write_clip, one_block_doc([good0, good1], [len(good0), len(good1)]))
    off = render_offscreen(d, 0)
    lines, px = pdrv("block", path, off, 1, OUT)
    assert lines["result"] == "true" and lines["block"] == "256 256 0" and px == tile1
    lines, _ = pdrv("block", path, off, 2, OUT)            # index == number of blocks
    assert lines["result"] == "false"


def test_empty_record_and_record_ending_at_chunk_end(write_clip, pdrv):
    empty = cb.block_record(0, None)
    good, tile = good_record(1, seed=5)
    d, path = load(write_clip, one_block_doc([empty, good], [len(empty), len(good)], data_tail=b""))
    off = render_offscreen(d, 0)
    lines, px = pdrv("block", path, off, 0, OUT)
    assert lines["result"] == "true" and lines["block"] == "256 256 1" and px == b""
    lines, px = pdrv("block", path, off, 1, OUT)           # its last byte is the chunk's last
    assert lines["result"] == "true" and px == tile
    # the same record claimed one byte longer runs past the chunk
    longer = good[:3] + bytes([good[3] + 1]) + good[4:]
    d, path = load(write_clip, one_block_doc([empty, longer], [len(empty), len(good) + 1], data_tail=b""),
                   "longer.clip")
    lines, _ = pdrv("block", path, render_offscreen(d, 0), 1, OUT)
    assert lines["result"] == "false"


def test_missing_chunk_reads_as_fill(write_clip, pdrv):
    b = cb.ClipBuilder(300, 200)
    b.add_layer("L", None, levels=False, thumbnail=False)
    d, path = load(write_clip, b.build())
    lines, px = pdrv("offscreen", path, render_offscreen(d, 0), OUT)
    assert lines["result"] == "true" and lines["size"] == "300 200" and px == bytes(300 * 200 * 4)


# ---------------------------------------------------------------- offscreen reads
@pytest.fixture(scope="module")
def grid_doc(tmp_path_factory):
    """600 x 600 canvas, one layer: pattern over a 3 x 3 block grid, init colour 0x0A0B0C0D."""
    b = cb.ClipBuilder(600, 600)
    b.add_layer("L", cb.pattern(600, 600, seed=6), init_color=0x0A0B0C0D, levels=False, thumbnail=False)
    path = tmp_path_factory.mktemp("grid") / "grid.clip"
    path.write_bytes(b.build())
    d = vellumio.ClipFile()
    assert d.load(str(path))
    return str(path), render_offscreen(d, 0), cb.pattern(600, 600, seed=6)


def crop(rgba, w, h, x, y, cw, ch, fill):
    """The cw x ch window at (x, y) of a w x h image, `fill` off the image."""
    out = bytearray()
    for yy in range(y, y + ch):
        for xx in range(x, x + cw):
            inside = 0 <= xx < w and 0 <= yy < h
            out += rgba[(yy * w + xx) * 4:(yy * w + xx) * 4 + 4] if inside else fill
    return bytes(out)


REGIONS = [
    pytest.param((-10, -10, 20, 20), 1, id="negative-corner"),
    pytest.param((1000, 0, 10, 10), 0, id="right-of-surface"),
    pytest.param((250, 250, 12, 12), 4, id="four-block-corner"),
    pytest.param((256, 0, 256, 256), 1, id="one-aligned-block"),
    pytest.param((255, 0, 256, 256), 2, id="one-pixel-over"),
    pytest.param((-300, 500, 1200, 300), 6, id="wider-than-surface"),
]


@pytest.mark.parametrize("rect, blocks", REGIONS)
def test_region_decodes_only_overlapping_blocks(pdrv, grid_doc, rect, blocks):
    path, off, px = grid_doc
    lines, img = pdrv("region", path, off, *rect, OUT)
    assert lines["result"] == "true" and lines["size"] == "%d %d" % rect[2:]
    assert lines["decoded"] == str(blocks)
    assert img == crop(px, 600, 600, *rect, bytes((10, 11, 12, 13)))


def test_region_empty_rect_fails_untouched(pdrv, grid_doc):
    path, off, _ = grid_doc
    lines, img = pdrv("region", path, off, 0, 0, 0, 10, OUT)
    assert lines["result"] == "false" and lines["size"] == "7 0" and img == b""


def test_cols_zero_keeps_fill(write_clip, pdrv):
    good, _ = good_record(0, seed=1)
    d, path = load(write_clip, one_block_doc([good], [len(good)], w=256, h=256, init_color=0x01020304, cols=0))
    lines, px = pdrv("offscreen", path, render_offscreen(d, 0), OUT)
    assert lines["result"] == "true" and px == bytes((1, 2, 3, 4)) * (256 * 256)


def test_absurd_surface_fails_cleanly(write_clip, pdrv):
    """A surface claimed at 100000 x 100000 (40 GB) is refused; the layer window of the canvas
    still reads, and a huge region read fails instead of allocating."""
    b = cb.ClipBuilder(300, 200)
    b.add_layer("L", None, levels=False, thumbnail=False)
    b.rows["Offscreen"][-1]["Attribute"] = cb.attribute(100000, 100000, [104] * 4, init_color=0x01020304,
                                                        cols=2, rows=2)
    d, path = load(write_clip, b.build())
    lines, _ = pdrv("offscreen", path, render_offscreen(d, 0), OUT)
    assert lines["result"] == "false"
    assert d.layer_image(0, "image") == bytes((3, 2, 1, 4)) * (300 * 200)
    with pytest.raises(RuntimeError, match="layer_region failed"):
        d.layer_region(0, 0, 0, 50000, 50000)
