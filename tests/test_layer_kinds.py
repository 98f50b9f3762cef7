"""Layer kinds drawn from their parameters: image materials, fill layers, the border effect,
vector strokes and balloons.

Most tests call the kinds directly through a small native driver compiled against the
`clip_core` library beside the extension (like core_driver.py); tests of the composite need
the layer-pixel and compositor hooks and skip while those are absent."""
from __future__ import annotations

import math
import os
import shutil
import struct
import subprocess
from pathlib import Path

import pytest

import clipbuild as cb
import core_driver
import vellumio

SAMPLES = Path(__file__).resolve().parents[2] / "shared" / "samples"
W, H = 64, 48

# Fitted constants of the renderers, mirrored here to compute expected pixels independently.
STROKE_WIDTH = 0.5       # stroke radius = STROKE_WIDTH x brush size x M x G(pressure) + grow
STROKE_SOFT = 1.5        # coverage = clamp((r - d) / STROKE_SOFT + 0.5, 0, 1) below AntiAlias 3
STRONG_AA_GROW = 0.25    # grow for AntiAlias 3
# AntiAlias 3: coverage at x = d - r, linear between entries 0.1 apart from -2.0 (1 before, 0 after)
STRONG_EDGE = [1.000, 0.996, 0.994, 0.990, 0.985, 0.979, 0.971, 0.960, 0.947, 0.932, 0.909, 0.886,
               0.856, 0.819, 0.778, 0.734, 0.677, 0.614, 0.545, 0.470, 0.397, 0.312, 0.234, 0.159,
               0.088, 0.037, 0.011, 0.004, 0.001, 0.001, 0.000]
CURVE_TENSION = 0.6      # curve-tool strokes (flag 0x1000): tangent = 0.6 x (next - previous)
# freehand strokes: 0.5 on chords up to 20 px, rising linearly to 0.6 from 60 px on
def freehand_tension(chord):
    return 0.5 + 0.1 * min(1.0, max(0.0, (chord - 20) / 40))


MAX_TANGENT = 1.7        # no tangent longer than 1.7 x its segment's chord
END_PULLBACK = 1.5       # an open stroke stops 1.5 px (path length) short of each end
PRESSURE_FLOOR = 0.015   # pen pressure below it counts as 0

DRIVER_SOURCE = r"""
#include <cstdio>
#include <chrono>
#include <cstring>
#include <string>
#include "clip/clip_file.h"
#include "imaging/layer_kinds.h"

static void dump(const char* path, const clip::Image& img) {
    FILE* f = std::fopen(path, "wb");
    if (!f) return;
    if (!img.pixels.empty()) std::fwrite(img.pixels.data(), 1, img.pixels.size(), f);
    std::fclose(f);
}
int main(int argc, char** argv) {
    if (argc < 4) return 2;
    const std::string cmd = argv[1];
    clip::ClipFile doc;
    if (!doc.load(argv[2])) { std::printf("error %s\n", doc.error.c_str()); return 0; }
    int index = std::atoi(argv[3]);
    if (index < 0 || size_t(index) >= doc.layers.size()) { std::printf("error index\n"); return 0; }
    const clip::LayerInfo& layer = doc.layers[size_t(index)];
    clip::Image img;
    int32_t x = 0, y = 0;
    if (cmd == "render") {            // render FILE INDEX OUT
        const bool ok = clip::renderLayerKind(doc, layer, img, x, y);
        std::printf("result %d\nat %d %d %u %u\n", ok ? 1 : 0, x, y, img.width, img.height);
        if (ok && argc > 4) dump(argv[4], img);
    } else if (cmd == "effect") {     // effect FILE INDEX OUT: the layer's pixels, then its border
        bool ok = clip::renderLayerKind(doc, layer, img, x, y) || doc.layerPixels(layer, img, x, y);
        if (!ok) { std::printf("error no pixels\n"); return 0; }
        ok = clip::applyLayerEffects(doc, layer, img, x, y);
        std::printf("result %d\nat %d %d %u %u\n", ok ? 1 : 0, x, y, img.width, img.height);
        if (argc > 4) dump(argv[4], img);
    } else if (cmd == "time") {       // time FILE INDEX REPEAT: seconds per renderLayerKind call
        const int repeat = argc > 4 ? std::atoi(argv[4]) : 1;
        const auto t0 = std::chrono::steady_clock::now();
        bool ok = false;
        for (int i = 0; i < repeat; ++i) ok = clip::renderLayerKind(doc, layer, img, x, y);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        std::printf("result %d\nat %d %d %u %u\nseconds %.9f\n", ok ? 1 : 0, x, y, img.width, img.height, s / repeat);
    }
    return 0;
}
"""

_BUILT: dict = {}


def kinds_driver(tmp_root: Path) -> Path:
    """The compiled driver; skips the calling test when it cannot be built."""
    if "path" in _BUILT:
        return _BUILT["path"]
    if "skip" in _BUILT:
        pytest.skip(_BUILT["skip"])
    tree = core_driver._build_tree()
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if tree is None or cxx is None:
        _BUILT["skip"] = "no clip_core build tree or no C++ compiler beside the extension"
        pytest.skip(_BUILT["skip"])
    build, cache = tree
    cxx = cache.get("CMAKE_CXX_COMPILER") or cxx
    repo = Path(__file__).resolve().parents[1]
    src, exe = tmp_root / "kinds_driver.cpp", tmp_root / "kinds_driver"
    src.write_text(DRIVER_SOURCE)
    cmd = [cxx, "-std=c++17", "-O2", "-I", str(repo / "include"), "-I", str(repo / "src"), str(src),
           str(build / "libclip_core.a")]
    for key in ("SQLite3_LIBRARY", "ZLIB_LIBRARY_RELEASE", "ZLIB_LIBRARY", "LIBDEFLATE_LIBRARY"):
        value = cache.get(key, "")
        if value and not value.endswith("NOTFOUND") and os.path.exists(value) and value not in cmd:
            cmd.append(value)
    if cache.get("CLIP_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE"):
        cmd[1:1] = ["-fsanitize=address,undefined"]
    cmd += ["-o", str(exe)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        _BUILT["skip"] = "kinds driver did not build: " + proc.stderr[-2000:]
        pytest.skip(_BUILT["skip"])
    _BUILT["path"] = exe
    return exe


@pytest.fixture(scope="session")
def driver(tmp_path_factory):
    return kinds_driver(tmp_path_factory.mktemp("kinds_driver"))


def run(exe, cmd, path, index, tmp_path):
    """(ok, x, y, w, h, pixels) from the driver; a crash fails the test."""
    out = tmp_path / ("out_%s_%d.raw" % (cmd, index))
    if out.exists():
        out.unlink()
    proc = subprocess.run([str(exe), cmd, str(path), str(index), str(out)], capture_output=True, text=True,
                          timeout=120)
    assert proc.returncode == 0, proc.stderr
    lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines() if " " in line)
    assert "error" not in lines, lines
    x, y, w, h = (int(v) for v in lines["at"].split())
    pixels = out.read_bytes() if out.exists() else b""
    return lines["result"] == "1", x, y, w, h, pixels


def index_of(path, name):
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    for i, layer in enumerate(doc.layers):
        if layer.name == name:
            return i
    raise KeyError(name)


# ---------------------------------------------------------------- blobs and chunks
def material_info(sw, sh, scale=(1.0, 1.0), pos=(0.0, 0.0), anchor=(0.0, 0.0), rotation=0.0):
    """ResizableImageInfo (184 bytes): corner list offset, corner count, source size, scale,
    rotation, position, anchor, then the four placed corners."""
    b = bytearray(184)
    struct.pack_into(">I", b, 0x00, 120)
    struct.pack_into(">I", b, 0x08, 4)
    struct.pack_into(">II", b, 0x20, sw, sh)
    struct.pack_into(">ddd", b, 0x28, scale[0], scale[1], rotation)
    struct.pack_into(">dddd", b, 0x40, pos[0], pos[1], anchor[0], anchor[1])
    left, top = pos[0] - scale[0] * anchor[0], pos[1] - scale[1] * anchor[1]
    corners = [(left, top), (left + scale[0] * sw, top), (left, top + scale[1] * sh),
               (left + scale[0] * sw, top + scale[1] * sh)]
    struct.pack_into(">8d", b, 0x78, *[v for c in corners for v in c])
    return bytes(b)


def name16(text):
    return struct.pack(">I", len(text)) + text.encode("utf-16-be")


def word(v):
    return struct.pack(">I", v * 0x01010101)


def fill_info(rgb, flag=1):
    """GradationFillInfo: GradationData (two stops), GradationSetting, GradationSettingAdd0001."""
    stops = b"".join(word(c) for c in (100, 102, 102, 255)) + struct.pack(">III", 1, 0, 0) \
        + b"".join(word(c) for c in (76, 33, 56, 255)) + struct.pack(">III", 2, 0x8000, 0)
    body = name16("GradationData") + struct.pack(">IIII", 72, 16, 28, 2) + stops \
        + name16("GradationSetting") + struct.pack(">III", 0, 0, 1) + struct.pack(">7d", 100, 100, 0, 10, 0, 10, 40) \
        + name16("GradationSettingAdd0001") + struct.pack(">II", 20, flag) + b"".join(word(c) for c in rgb) \
        + struct.pack(">I", 1)
    return struct.pack(">II", 8 + len(body), 2) + body


def effect_info(rgb, width=1.0, on=1):
    """LayerEffectInfo: EffectEdge (on/off, width, colour) followed by another section."""
    body = name16("EffectEdge") + struct.pack(">Id", on, width) + b"".join(word(c) for c in rgb) \
        + name16("EffectTone") + bytes(40)
    return struct.pack(">II", 8 + len(body), 2) + body


def stroke_record(points, size=4.0, main=(0, 0, 0), sub=(255, 255, 255), brush=0, flags=0x2081, control=False,
                  tilt=0.0):
    """One stroke record: an 88-byte header, then 88-byte points (104 with control points).
    points: (x, y, pressure, corner or the point's flag word[, cx, cy]); every point's pen tilt
    (offset 40) is `tilt`."""
    ps = 104 if control else 88
    xs, ys = [p[0] for p in points], [p[1] for p in points]
    head = bytearray(88)
    struct.pack_into(">IIIII", head, 0, 88, 72, ps, 88, len(points))
    struct.pack_into(">I", head, 20, flags)
    struct.pack_into(">4i", head, 24, int(min(xs)), int(min(ys)), int(max(xs)) + 1, int(max(ys)) + 1)
    head[40:52] = b"".join(word(c) for c in main)
    head[52:64] = b"".join(word(c) for c in sub)
    struct.pack_into(">dI", head, 64, 1.0, brush)
    struct.pack_into(">dI", head, 76, size, 7)
    out = bytes(head)
    for p in points:
        rec = bytearray(ps)
        struct.pack_into(">dd", rec, 0, p[0], p[1])
        struct.pack_into(">I", rec, 32, int(p[3]))      # the point's flag word (True: a corner)
        struct.pack_into(">ff", rec, 36, p[2], tilt)
        if control:
            struct.pack_into(">dd", rec, 88, p[4], p[5])
        out += bytes(rec)
    return out


VECTOR_ID = cb.new_ext_id(900)


def vector_doc(chunk, offset=(0, 0), balloon=False, effect=None, chunk_id=VECTOR_ID, brushes=()):
    """A canvas with one vector layer (LayerType 0, no pixels) whose VectorObjectList row names
    `chunk`, and nothing else but the BrushStyle rows of `brushes` (add_brush_style arguments)."""
    b = cb.ClipBuilder(W, H)
    for brush in brushes:
        b.add_brush_style(**brush)
    extra = dict(LayerOffsetX=offset[0], LayerOffsetY=offset[1], VectorNormalStrokeIndex=1,
                 VectorNormalBalloonIndex=1 if balloon else 0, VectorNormalType=1 if balloon else 0)
    if effect is not None:
        extra["LayerEffectInfo"] = effect
    lid = b.add_layer("Vector", None, layer_type=0, extra=extra)
    b.add_external(chunk_id, chunk)
    b.post_sql += ["CREATE TABLE VectorObjectList(_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, MainId INTEGER, "
                  "CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
                  "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) VALUES (1, 1, %d, X'%s')"
                  % (lid, VECTOR_ID.hex())]
    return b.build()


def material_doc(src, sw, sh, info, offset=(0, 0)):
    """A canvas with one material layer whose ResizableOriginalMipmap names a mipmap holding `src`."""
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("Material", None, layer_type=0, extra=dict(LayerOffsetX=offset[0], LayerOffsetY=offset[1]))
    mipmap = b._mipmap(lid, (sw, sh), src, "rgba", None, False)
    b._extra[lid].update(ResizableOriginalMipmap=mipmap, ResizableImageInfo=info)
    return b.build()


def fill_doc(blob, mask=None, opacity=256, offset=(0, 0), mask_offscr_offset=(0, 0)):
    """A canvas with one fill layer; `offset` is its layer offset, the render surface staying at
    the canvas origin (render offscreen offset = -offset)."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Fill", cb.solid(W, H, (255, 255, 255, 255)), layer_type=2 if mask is not None else 0,
                mask=mask, opacity=opacity, extra=dict(GradationFillInfo=blob), offset=offset,
                render_offset=(-offset[0], -offset[1]), mask_offscr_offset=mask_offscr_offset)
    return b.build()


def write(tmp_path, data, name="doc.clip"):
    path = tmp_path / name
    path.write_bytes(data)
    return path


def px(img, w, x, y):
    return tuple(img[(y * w + x) * 4:(y * w + x) * 4 + 4])


# ---------------------------------------------------------------- image materials
def test_material_scale_one_at_offset_is_exact_copy(driver, tmp_path):
    sw, sh = 20, 12
    src = cb.pattern(sw, sh, seed=4, alpha=None)
    # anchor (10, 6) lands at layer (15, 13); layer offset (3, 2): source (0, 0) at canvas (8, 9)
    path = write(tmp_path, material_doc(src, sw, sh, material_info(sw, sh, pos=(15.0, 13.0), anchor=(10.0, 6.0)),
                                        offset=(3, 2)))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    got = {}
    for j in range(h):
        for i in range(w):
            p = px(img, w, i, j)
            if p[3]:
                got[(x + i, y + j)] = p
    want = {}
    for j in range(sh):
        for i in range(sw):
            p = tuple(src[(j * sw + i) * 4:(j * sw + i) * 4 + 4])
            if p[3]:
                want[(8 + i, 9 + j)] = p
    assert got == want


@pytest.mark.parametrize("sx, sy, pos, anchor", [
    pytest.param(2.5, 3.0, (20.25, 10.5), (2.0, 1.5), id="up"),
    pytest.param(0.61, 0.61, (30.4, 20.3), (2.0, 1.5), id="down"),
])
def test_material_scaled_is_bilinear_on_premultiplied(driver, tmp_path, sx, sy, pos, anchor):
    """The source fills the rectangle of its placed corners rounded to whole pixels, sampled at
    pixel centres and clamped to the source's outer pixel centres; nothing is drawn outside it."""
    sw, sh = 4, 3
    src = cb.pattern(sw, sh, seed=2, alpha=None)
    path = write(tmp_path, material_doc(src, sw, sh, material_info(sw, sh, (sx, sy), pos, anchor)))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok

    def texel(i, j):
        if 0 <= i < sw and 0 <= j < sh:
            return src[(j * sw + i) * 4:(j * sw + i) * 4 + 4]
        return bytes(4)

    rx0, rx1 = math.floor(pos[0] - sx * anchor[0] + 0.5), math.floor(pos[0] + sx * (sw - anchor[0]) + 0.5)
    ry0, ry1 = math.floor(pos[1] - sy * anchor[1] + 0.5), math.floor(pos[1] + sy * (sh - anchor[1]) + 0.5)
    worst = 0
    for cy in range(H):
        for cx in range(W):
            if not (rx0 <= cx < rx1 and ry0 <= cy < ry1):
                assert not (x <= cx < x + w and y <= cy < y + h) or px(img, w, cx - x, cy - y)[3] == 0
                continue
            u = min(max((cx + 0.5 - rx0) * sw / (rx1 - rx0) - 0.5, 0), sw - 1)      # clamped to the edges
            v = min(max((cy + 0.5 - ry0) * sh / (ry1 - ry0) - 0.5, 0), sh - 1)
            i0, j0 = math.floor(u), math.floor(v)
            fx, fy = u - i0, v - j0
            acc = [0.0] * 4
            for (i, j, wt) in ((i0, j0, (1 - fx) * (1 - fy)), (i0 + 1, j0, fx * (1 - fy)),
                               (i0, j0 + 1, (1 - fx) * fy), (i0 + 1, j0 + 1, fx * fy)):
                t = texel(i, j)
                a = wt * t[3]
                acc = [acc[0] + a * t[0], acc[1] + a * t[1], acc[2] + a * t[2], acc[3] + a]
            inside = x <= cx < x + w and y <= cy < y + h
            got = px(img, w, cx - x, cy - y) if inside else (0, 0, 0, 0)
            alpha = round(acc[3])
            assert abs(got[3] - alpha) <= 1, (cx, cy)
            if alpha >= 16:
                for c in range(3):
                    worst = max(worst, abs(got[c] - acc[c] / acc[3]))
    assert worst <= 1


@pytest.mark.parametrize("degrees, place", [
    pytest.param(90.0, lambda i, j: (21 - j, 16 + i), id="quarter-turn"),
    pytest.param(180.0, lambda i, j: (23 - i, 21 - j), id="half-turn"),
    pytest.param(-90.0, lambda i, j: (18 + j, 23 - i), id="quarter-turn-back"),
])
def test_material_rotated_by_degrees_about_its_position(driver, tmp_path, degrees, place):
    """Rotation in degrees, clockwise on the canvas (y down), about the position, where the
    anchor (the source's centre here) lands: whole turns of 90 degrees move pixel centres onto
    pixel centres, so every source pixel is copied to one canvas pixel."""
    sw, sh = 8, 4
    src = cb.pattern(sw, sh, seed=7, alpha=None)
    path = write(tmp_path, material_doc(src, sw, sh, material_info(sw, sh, pos=(20.0, 20.0), anchor=(4.0, 2.0),
                                                                   rotation=degrees)))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    got = {(x + i, y + j): px(img, w, i, j) for j in range(h) for i in range(w) if px(img, w, i, j)[3]}
    want = {place(i, j): tuple(src[(j * sw + i) * 4:(j * sw + i) * 4 + 4]) for j in range(sh) for i in range(sw)}
    assert got == {k: v for k, v in want.items() if v[3]}


# ---------------------------------------------------------------- text layers
BALLOON_BODY = [(10.5, 17.0, 1.0, True), (30.0, 5.0, 1.0, False), (50.25, 17.0, 1.0, False),
                (30.0, 30.5, 1.0, False), (10.5, 17.0, 1.0, True)]      # body centre (30.375, 17.75)


def text_doc(record, offset=(0, 0), balloon=False, strings=()):
    """A canvas with one text layer (object 12 x 6, a pattern) whose origin record is `record`
    (layer coordinates), optionally inside a balloon whose body is BALLOON_BODY."""
    b = cb.ClipBuilder(W, H)
    extra = dict(LayerOffsetX=offset[0], LayerOffsetY=offset[1])
    if balloon:
        extra.update(VectorNormalBalloonIndex=1, VectorNormalType=1)
    lid = b.add_text_layer("Text", cb.pattern(12, 6, seed=9), x=record[0], y=record[1], object_size=(12, 6),
                           strings=strings, extra=extra)
    if balloon:
        b.add_external(VECTOR_ID, stroke_record(BALLOON_BODY, size=1.0))
        b.post_sql = ["CREATE TABLE VectorObjectList(_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, MainId INTEGER, "
                      "CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
                      "INSERT INTO VectorObjectList(MainId, CanvasId, LayerId, VectorData) VALUES (1, 1, %d, X'%s')"
                      % (lid, VECTOR_ID.hex())]
    return b.build()


@pytest.mark.parametrize("record, offset, balloon, left_top", [
    pytest.param((30, 40), (0, 0), False, (30, 40), id="absolute"),
    pytest.param((30, 20), (-18, -8), False, (12, 12), id="moved-by-offset"),
    pytest.param((-5, -3), (0, 0), True, (25, 14), id="balloon"),                 # floor(30.375), floor(17.75)
    pytest.param((-5, -3), (2, -1), True, (27, 13), id="balloon-moved"),          # floor(32.375), floor(16.75)
    pytest.param((-5, -3), (-3, 2), True, (22, 16), id="balloon-moved-back"),     # floor(27.375), floor(19.75)
])
def test_text_surface_placed_by_record_and_anchor(tmp_path, record, offset, balloon, left_top):
    """The origin record is in layer coordinates: the surface's top-left is the record's plus the
    layer offset, or inside a balloon plus floor(body centre + layer offset)."""
    doc = vellumio.ClipFile()
    assert doc.load(str(write(tmp_path, text_doc(record, offset, balloon))))
    layer = doc.layers[0]
    assert (layer.left, layer.top, layer.width, layer.height) == left_top + (12, 6)
    if not balloon:             # drawn there: the composite holds the object's pixels at the bounds
        merged = doc.merged_image()
        src = cb.pattern(12, 6, seed=9)
        for j in range(6):
            for i in range(12):
                k = ((left_top[1] + j) * W + left_top[0] + i) * 4
                s = src[(j * 12 + i) * 4:(j * 12 + i) * 4 + 4]
                if s[3] == 255:
                    assert bytes(merged[k:k + 4]) == bytes((s[2], s[1], s[0], 255))


@pytest.mark.parametrize("offset", [(0, 0), (3, -2)])
def test_text_of_several_strings_draws_each_surface(driver, tmp_path, offset):
    """TextLayerAttributesArray: every string's surface (the first unused object offscreen of its
    width) at its own record plus the anchor, over the others in string order."""
    second = cb.pattern(9, 5, seed=10)
    path = write(tmp_path, text_doc((4, 3), offset, strings=[("two", 20, 30, second, (9, 5))]))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    got = {(x + i, y + j): px(img, w, i, j) for j in range(h) for i in range(w) if px(img, w, i, j)[3]}
    want = {}
    for (sx, sy, src, sw, sh) in ((4, 3, cb.pattern(12, 6, seed=9), 12, 6), (20, 30, second, 9, 5)):
        for j in range(sh):
            for i in range(sw):
                p = tuple(src[(j * sw + i) * 4:(j * sw + i) * 4 + 4])
                if p[3]:
                    want[(sx + offset[0] + i, sy + offset[1] + j)] = p
    assert set(got) == set(want)
    assert all(abs(got[k][c] - want[k][c]) <= 1 for k in want for c in range(4))


# ---------------------------------------------------------------- fill layers
def test_fill_layer_paints_canvas_in_its_colour(driver, tmp_path):
    path = write(tmp_path, fill_doc(fill_info((100, 102, 102)), mask=bytes(W * H)))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok and (x, y, w, h) == (0, 0, W, H)
    assert img == bytes((100, 102, 102, 255)) * (W * H)


def test_fill_layer_with_gradient_keeps_stored_pixels(driver, tmp_path):
    path = write(tmp_path, fill_doc(fill_info((100, 102, 102), flag=0)))
    ok, *_ = run(driver, "render", path, 0, tmp_path)
    assert not ok


def test_raster_layer_is_not_a_kind(driver, tmp_path, minimal_clip):
    ok, *_ = run(driver, "render", write(tmp_path, minimal_clip), 0, tmp_path)
    assert not ok


# ---------------------------------------------------------------- vector strokes
def edge_alpha(r, d, strong=False):
    """Coverage at distance d from a path of radius r: linear, or STRONG_EDGE (AntiAlias 3)."""
    if not strong:
        return max(0.0, min(1.0, (r - d) / STROKE_SOFT + 0.5))
    u = (d - r + 2.0) / 0.1
    if u <= 0:
        return 1.0
    i = int(u)
    if i + 1 >= len(STRONG_EDGE):
        return 0.0
    return STRONG_EDGE[i] + (u - i) * (STRONG_EDGE[i + 1] - STRONG_EDGE[i])


def capsule_alpha(cx, cy, a, b, r, strong=False):
    vx, vy = b[0] - a[0], b[1] - a[1]
    len2 = vx * vx + vy * vy
    t = max(0.0, min(1.0, ((cx - a[0]) * vx + (cy - a[1]) * vy) / len2)) if len2 > 0 else 0.0
    d = math.hypot(cx - (a[0] + t * vx), cy - (a[1] + t * vy))
    return edge_alpha(r, d, strong)


def union_alpha(cx, cy, pieces):
    """Coverage at a pixel centre: the largest over round-capped pieces (a, b, r[, strong])."""
    return max(capsule_alpha(cx, cy, *piece) for piece in pieces)


def pulled_back(a, b, d=END_PULLBACK):
    """The straight piece a-b shortened by d at each end."""
    length = math.hypot(b[0] - a[0], b[1] - a[1])
    ux, uy = (b[0] - a[0]) / length, (b[1] - a[1]) / length
    return (a[0] + d * ux, a[1] + d * uy), (b[0] - d * ux, b[1] - d * uy)


def assert_stroke_pixels(img, x, y, w, h, pieces, rgb):
    """Every canvas pixel of the rendered layer (x, y, w, h) against the union of `pieces`;
    returns the number of covered pixels."""
    covered = 0
    for cy in range(H):
        for cx in range(W):
            want = round(255 * union_alpha(cx + 0.5, cy + 0.5, pieces))
            inside = x <= cx < x + w and y <= cy < y + h
            got = px(img, w, cx - x, cy - y) if inside else (0, 0, 0, 0)
            assert abs(got[3] - want) <= 1, (cx, cy, got, want)
            if want:
                covered += 1
                assert got[:3] == rgb
    return covered


@pytest.mark.parametrize("offset", [pytest.param((0, 0), id="at-origin"), pytest.param((5, -3), id="offset")])
def test_straight_stroke_constant_pressure_coverage(driver, tmp_path, offset):
    a, b, size = (10.5, 20.25), (50.0, 24.75), 8.0
    chunk = stroke_record([(a[0], a[1], 1.0, True), (b[0], b[1], 1.0, True)], size=size, main=(200, 10, 30))
    path = write(tmp_path, vector_doc(chunk, offset))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = STROKE_WIDTH * size           # no brush row: the size is the line's width
    ca, cb_ = pulled_back((a[0] + offset[0], a[1] + offset[1]), (b[0] + offset[0], b[1] + offset[1]))
    assert assert_stroke_pixels(img, x, y, w, h, [(ca, cb_, r)], (200, 10, 30)) > 300
    # the image spans the stroke's reach, not the canvas
    assert w * h < W * H


def size_effector(pressure_graph=0, second=None, third=None):
    """SizeEffector blob: source flags, a zero word, then (graph, f32) for pen pressure (0x10),
    (graph, f32) for the second source (0x20), one f32 for 0x40."""
    flags, body = 1, b""
    if pressure_graph:
        flags |= 0x10
        body += struct.pack(">If", pressure_graph, 1.0)
    if second is not None:
        flags |= 0x20
        body += struct.pack(">If", second[0], second[1])
    if third is not None:
        flags |= 0x40
        body += struct.pack(">f", third)
    return struct.pack(">II", flags, 0) + body


RAMP = {5: [(0.0, 0.2), (1.0, 1.0)]}             # G(p) = 0.2 + 0.8 p
FALLING = {6: [(0.0, 1.0), (0.3, 1.0), (0.7, 0.0), (1.0, 0.0)]}


# (SizeEffector, StyleFlag, AntiAlias, pressure) -> radius / size and the grow in pixels; every
# point's tilt is 0.4, where the FALLING graph reads 0.75: the second source scales by f32 x 1.75
@pytest.mark.parametrize("effector, style_flag, anti_alias, pressure, scale, grow", [
    pytest.param(b"\x00\x00\x00\x01", 0x1C000, 2, 0.5, 0.5, 0.0, id="no-sources"),
    pytest.param(size_effector(5), 0x1C000, 2, 0.5, 0.5 * 0.6, 0.0, id="pressure-curve"),
    pytest.param(size_effector(5, (6, 1.75)), 0x1C000, 2, 0.5, 0.5 * 0.6 * 1.75 * 1.75, 0.0, id="second-source-multiplies"),
    pytest.param(size_effector(5, (6, 1.75)), 0x1C040, 2, 0.5, 0.5 * 0.6, 0.0, id="second-source-off-with-flag-0x40"),
    pytest.param(size_effector(5, (6, 0.2), 1.0), 0x1C050, 3, 1.0, 0.5, STRONG_AA_GROW, id="three-sources-flag-0x40"),
    pytest.param(size_effector(5, (6, 1.75)), 0x1C000, 3, 0.25, 0.5 * 0.4 * 1.75 * 1.75, STRONG_AA_GROW, id="strong-aa-grows"),
    pytest.param(size_effector(0, (6, 1.5)), 0x1C000, 2, 0.25, 0.5 * 1.5 * 1.75, 0.0, id="second-source-alone"),
    pytest.param(size_effector(0, (9, 1.5)), 0x1C000, 2, 0.25, 0.5 * 1.5, 0.0, id="second-source-without-graph"),
    pytest.param(size_effector(5, (6, float("nan"))), 0x1C000, 2, 0.5, 0.5 * 0.6, 0.0, id="second-source-nan-ignored"),
    pytest.param(b"\x00\x00\x00\x31\x00", 0x1C000, 2, 0.5, 0.5, 0.0, id="truncated-effector"),
])
def test_stroke_width_follows_brush(driver, tmp_path, effector, style_flag, anti_alias, pressure, scale, grow):
    """A straight stroke of constant pressure drawn with a BrushStyle row: radius = 0.5 x size x
    G(pressure) x (second source's f32 x (1 + its graph at the tilt), unless StyleFlag bit 0x40)
    + 0.25 for AntiAlias 3."""
    a, b, size = (12.0, 14.5), (52.25, 30.0), 8.0
    chunk = stroke_record([(a[0], a[1], pressure, True), (b[0], b[1], pressure, True)], size=size,
                          main=(20, 90, 160), brush=3, tilt=0.4)
    brush = dict(main_id=3, size_effector=effector, style_flag=style_flag, anti_alias=anti_alias,
                 graphs={**RAMP, **FALLING})
    path = write(tmp_path, vector_doc(chunk, brushes=[brush]))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = scale * size + grow
    assert assert_stroke_pixels(img, x, y, w, h, [(*pulled_back(a, b), r, anti_alias >= 3)], (20, 90, 160)) > 40


@pytest.mark.parametrize("pattern_style", [pytest.param(0, id="round-tip"), pytest.param(2, id="tip-image")])
def test_tip_image_keeps_plain_edge_and_full_ends(driver, tmp_path, pattern_style):
    """AntiAlias 3: a round tip gets the measured edge and ends pulled back; a brush that stamps
    a tip image (PatternStyle != 0) is drawn round with the linear edge to its very ends."""
    a, b, size = (12.0, 16.0), (50.0, 32.0), 6.0
    chunk = stroke_record([(a[0], a[1], 1.0, True), (b[0], b[1], 1.0, True)], size=size, main=(0, 0, 0), brush=3)
    brush = dict(main_id=3, anti_alias=3, pattern_style=pattern_style)
    path = write(tmp_path, vector_doc(chunk, brushes=[brush]))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = STROKE_WIDTH * size + STRONG_AA_GROW
    piece = (*pulled_back(a, b), r, True) if pattern_style == 0 else (a, b, r)
    assert_stroke_pixels(img, x, y, w, h, [piece], (0, 0, 0))


@pytest.mark.parametrize("tilt, factor", [
    pytest.param(0.0, 2.0, id="tilt-0"),
    pytest.param(0.3, 2.0, id="tilt-0.3"),
    pytest.param(0.5, 1.5, id="tilt-0.5"),
    pytest.param(0.7, 1.0, id="tilt-0.7"),
    pytest.param(1.0, 1.0, id="tilt-1"),
])
def test_stroke_width_follows_tilt(driver, tmp_path, tilt, factor):
    """The size effector's second source reads the points' pen tilt (offset 40) through its
    graph T: the size is scaled by f32 x (1 + T(tilt)) (FALLING: 1 up to 0.3, 0 from 0.7)."""
    a, b, size = (10.0, 14.0), (54.0, 30.0), 4.0
    chunk = stroke_record([(a[0], a[1], 1.0, True), (b[0], b[1], 1.0, True)], size=size, main=(0, 0, 0), brush=3,
                          tilt=tilt)
    brush = dict(main_id=3, size_effector=size_effector(0, (6, 1.5)), graphs=FALLING)
    path = write(tmp_path, vector_doc(chunk, brushes=[brush]))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = 0.5 * size * 1.5 * factor
    assert_stroke_pixels(img, x, y, w, h, [(*pulled_back(a, b), r)], (0, 0, 0))


TRIANGLE = [(10.0, 8.0, 1.0, True), (54.0, 12.0, 1.0, True), (30.0, 40.0, 1.0, True)]


@pytest.mark.parametrize("flags, closed", [
    pytest.param(0x2081, False, id="open"),
    pytest.param(0x2181, True, id="closed-0x100"),
    pytest.param(0x1181, True, id="closed-curve-tool"),
])
def test_closed_stroke_joins_last_point_to_first(driver, tmp_path, flags, closed):
    """Header flag 0x100 draws the piece from the last point back to the first; corner points
    keep the pieces straight."""
    size = 3.0
    path = write(tmp_path, vector_doc(stroke_record(TRIANGLE, size=size, main=(0, 0, 0), flags=flags)))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    pts = [(p[0], p[1]) for p in TRIANGLE]
    r = STROKE_WIDTH * size
    if closed:
        pieces = [(pts[0], pts[1], r), (pts[1], pts[2], r), (pts[2], pts[0], r)]
    else:   # an open stroke stops short of its ends
        pieces = [(pulled_back(pts[0], pts[1])[0], pts[1], r), (pts[1], pulled_back(pts[1], pts[2])[1], r)]
    assert_stroke_pixels(img, x, y, w, h, pieces, (0, 0, 0))
    mid = (int((pts[2][0] + pts[0][0]) / 2), int((pts[2][1] + pts[0][1]) / 2))
    inside = x <= mid[0] < x + w and y <= mid[1] < y + h
    assert (inside and px(img, w, mid[0] - x, mid[1] - y)[3] == 255) == closed


def cardinal_samples(points, tension, max_tangent=MAX_TANGENT, pullback=END_PULLBACK):
    """The renderer's samples of an open stroke without corners inside: per segment
    ceil(chord / 2) steps of a cubic Hermite with tangents tension x (next - previous) (tension a
    number or a function of the chord), each no longer than max_tangent x the chord; then
    `pullback` of path length cut off each end."""
    n = len(points)
    out = [points[0]]
    for i in range(n - 1):
        p1, p2 = points[i], points[i + 1]
        p0 = points[i - 1] if i > 0 else p1
        p3 = points[i + 2] if i + 2 < n else p2
        chord = math.hypot(p2[0] - p1[0], p2[1] - p1[1])
        k = tension(chord) if callable(tension) else tension
        tangents = []
        for u, v in ((p0, p2), (p1, p3)):
            m = [k * (v[0] - u[0]), k * (v[1] - u[1])]
            length = math.hypot(*m)
            if max_tangent and length > max_tangent * chord:
                m = [c * max_tangent * chord / length for c in m]
            tangents.append(m)
        (m1, m2), steps = tangents, max(1, math.ceil(chord / 2))
        for k in range(1, steps + 1):
            t = k / steps
            h00, h10, h01, h11 = 2 * t**3 - 3 * t**2 + 1, t**3 - 2 * t**2 + t, 3 * t**2 - 2 * t**3, t**3 - t**2
            out.append(tuple(h00 * p1[c] + h10 * m1[c] + h01 * p2[c] + h11 * m2[c] for c in range(2)))
    if not pullback:
        return out
    at = [0.0]
    for i in range(1, len(out)):
        at.append(at[-1] + math.hypot(out[i][0] - out[i - 1][0], out[i][1] - out[i - 1][1]))
    lo, hi = min(pullback, at[-1] / 2), max(at[-1] - pullback, at[-1] / 2)

    def point_at(u):
        i = next((j for j in range(1, len(at)) if at[j] > u), len(at) - 1)
        f = (u - at[i - 1]) / (at[i] - at[i - 1]) if at[i] > at[i - 1] else 0.0
        return tuple(out[i - 1][c] + f * (out[i][c] - out[i - 1][c]) for c in range(2))
    return [point_at(lo)] + [p for p, u in zip(out, at) if lo < u < hi] + [point_at(hi)]


WAVE = [(6.0, 30.0), (20.0, 8.0), (40.0, 40.0), (58.0, 12.0)]


@pytest.mark.parametrize("flags, tension, other_tension", [
    pytest.param(0x2081, freehand_tension, CURVE_TENSION, id="freehand"),
    pytest.param(0x1081, CURVE_TENSION, 0.5, id="curve-tool"),
])
def test_stroke_follows_spline_of_its_kind(driver, tmp_path, flags, tension, other_tension):
    """Freehand strokes follow a cardinal spline through their points whose tension grows with
    the chord (0.5 up to 20 px, 0.6 from 60 px: here the chords are 26 to 38 px), curve-tool
    strokes (flag 0x1000) one of tension 0.6: both drawn exactly from their samples, and each
    differs from the other's."""
    size = 2.0
    chunk = stroke_record([(x_, y_, 1.0, i in (0, len(WAVE) - 1)) for i, (x_, y_) in enumerate(WAVE)],
                          size=size, main=(0, 120, 0), flags=flags)
    path = write(tmp_path, vector_doc(chunk))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = STROKE_WIDTH * size
    samples = cardinal_samples(WAVE, tension)
    pieces = [(samples[i - 1], samples[i], r) for i in range(1, len(samples))]
    assert_stroke_pixels(img, x, y, w, h, pieces, (0, 120, 0))
    # the other kind's spline would be told apart: pixels whose coverage differs by more than 8
    other = cardinal_samples(WAVE, other_tension)
    other_pieces = [(other[i - 1], other[i], r) for i in range(1, len(other))]
    apart = sum(abs(union_alpha(cx + 0.5, cy + 0.5, pieces) - union_alpha(cx + 0.5, cy + 0.5, other_pieces)) * 255 > 8
                for cy in range(H) for cx in range(W))
    assert apart >= 20


# A, B, C, D with corners at B and C (flag 0x43 where the application cut a stroke)
CUT_STROKE = [(8.0, 10.0), (20.0, 14.0), (44.0, 30.0), (56.0, 38.0)]


@pytest.mark.parametrize("first, last, stroke_flags, drawn", [
    pytest.param(1, 1, 0x2081, (0, 3), id="no-flags"),
    pytest.param(0x10, 1, 0x2081, (1, 3), id="first-0x10"),
    pytest.param(1, 0x20, 0x2081, (0, 2), id="last-0x20"),
    pytest.param(0x10, 0x20, 0x2081, (1, 2), id="both"),
    pytest.param(0x11, 0x21, 0x2181, None, id="closed-keeps-all"),
])
def test_stroke_ends_flagged_past_the_line(driver, tmp_path, first, last, stroke_flags, drawn):
    """A first point flagged 0x10 and a last point flagged 0x20 are left out of an open stroke:
    the line runs between their neighbours, pulled back as any open end."""
    size = 4.0
    flags = [first, 0x43, 0x43, last]
    chunk = stroke_record([(x_, y_, 1.0, f) for (x_, y_), f in zip(CUT_STROKE, flags)], size=size,
                          main=(0, 0, 0), flags=stroke_flags)
    path = write(tmp_path, vector_doc(chunk))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = STROKE_WIDTH * size
    if drawn is None:
        pts = CUT_STROKE
        pieces = [(pts[i], pts[(i + 1) % 4], r) for i in range(4)]
    else:
        pts = CUT_STROKE[drawn[0]:drawn[1] + 1]
        pieces = [(pts[i], pts[i + 1], r) for i in range(len(pts) - 1)]
        pieces[0] = (pulled_back(pts[0], pts[1])[0], pieces[0][1], r)
        pieces[-1] = (pieces[-1][0], pulled_back(pts[-2], pts[-1])[1], r)
    assert_stroke_pixels(img, x, y, w, h, pieces, (0, 0, 0))


STEEP = {7: [(0.0, 0.0), (0.003, 1.0), (1.0, 1.0)]}     # full size from pressure 0.003 on


@pytest.mark.parametrize("pressure, full", [
    pytest.param(0.0, False, id="zero"),
    pytest.param(0.009, False, id="below-floor"),
    pytest.param(0.0149, False, id="just-below-floor"),
    pytest.param(0.021, True, id="above-floor"),
    pytest.param(0.5, True, id="half"),
])
def test_pressure_below_floor_counts_as_none(driver, tmp_path, pressure, full):
    """Pen pressure below 0.015 reads the pressure graph at 0 (a pen lifting off)."""
    a, b, size = (10.0, 20.0), (54.0, 28.0), 6.0
    chunk = stroke_record([(a[0], a[1], pressure, True), (b[0], b[1], pressure, True)], size=size,
                          main=(0, 0, 0), brush=4)
    brush = dict(main_id=4, size_effector=size_effector(7), anti_alias=2, graphs=STEEP)
    path = write(tmp_path, vector_doc(chunk, brushes=[brush]))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = STROKE_WIDTH * size if full else 0.0
    assert_stroke_pixels(img, x, y, w, h, [(*pulled_back(a, b), r)], (0, 0, 0))


HOOK = [(10.0, 10.0), (11.0, 13.0), (54.0, 40.0)]       # a short segment beside a long one


def test_tangent_limited_to_chord(driver, tmp_path):
    """A tangent is never longer than 1.7 x its segment's chord: the short first segment does not
    loop back, as an unlimited spline through the same points would."""
    size = 2.0
    chunk = stroke_record([(x_, y_, 1.0, i in (0, 2)) for i, (x_, y_) in enumerate(HOOK)], size=size, main=(0, 0, 0))
    path = write(tmp_path, vector_doc(chunk))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    r = STROKE_WIDTH * size
    samples = cardinal_samples(HOOK, freehand_tension)
    pieces = [(samples[i - 1], samples[i], r) for i in range(1, len(samples))]
    assert_stroke_pixels(img, x, y, w, h, pieces, (0, 0, 0))
    loop = cardinal_samples(HOOK, freehand_tension, max_tangent=0)
    loop_pieces = [(loop[i - 1], loop[i], r) for i in range(1, len(loop))]
    apart = sum(abs(union_alpha(cx + 0.5, cy + 0.5, pieces) - union_alpha(cx + 0.5, cy + 0.5, loop_pieces)) * 255 > 8
                for cy in range(H) for cx in range(W))
    assert apart >= 8


def test_balloon_fills_union_and_strokes_outline(driver, tmp_path):
    square = [(10.0, 10.0, 1.0, True), (40.0, 10.0, 1.0, True), (40.0, 38.0, 1.0, True), (10.0, 38.0, 1.0, True)]
    tail = [(30.0, 30.0, 1.0, True), (58.0, 44.0, 1.0, True), (36.0, 30.0, 1.0, True)]
    chunk = stroke_record(square, size=2.0, main=(250, 0, 0), sub=(0, 0, 250)) + \
        stroke_record(tail, size=2.0, main=(250, 0, 0), sub=(0, 0, 250))
    path = write(tmp_path, vector_doc(chunk, balloon=True))
    ok, x, y, w, h, img = run(driver, "render", path, 0, tmp_path)
    assert ok
    at = lambda cx, cy: px(img, w, cx - x, cy - y)
    assert at(25, 24) == (0, 0, 250, 255)             # inside: the sub colour
    assert at(25, 10)[:3] == (250, 0, 0)              # on the square's top edge: the outline
    assert at(33, 31) == (0, 0, 250, 255)             # the tail's edge inside the square: not stroked
    assert at(50, 40)[0] == 250                       # the tail outside the square: stroked
    assert 0 < x <= 10 and 0 < y <= 10                # the image starts near the shapes, not at the origin


# ---------------------------------------------------------------- border effect
def edge_profile(width):
    """(R, S, F) of the border profile for a width, mirrored from the renderer."""
    if width <= 1:
        return 2.1 * width, 1.0, 1.0
    if width >= 2:
        return width + 0.1, 1.25, 1 / 255
    t = width - 1
    return 2.1 + t * (width + 0.1 - 2.1), 1.0 + 0.25 * t, 1.0 + t * (1 / 255 - 1.0)


def expected_edge(alpha, w, h, width):
    """Edge alpha 0..1 per pixel: max over q of min(1, a(q) / F) x clamp((R - |p - q|) / S + 0.5, 0, 1)."""
    r, s, f = edge_profile(width)
    shape = [(i % w, i // w, min(1.0, a / 255 / f)) for i, a in enumerate(alpha) if a]
    out = []
    for cy in range(h):
        for cx in range(w):
            best = 0.0
            for qx, qy, g in shape:
                best = max(best, g * min(1.0, max(0.0, (r - math.hypot(cx - qx, cy - qy)) / s + 0.5)))
            out.append(best)
    return out


def square_and_faint():
    """A blue square with one faint pixel beside it."""
    pixels = bytearray(cb.rect(W, H, (20, 15, 30, 25), (0, 0, 255, 255)))
    faint = (20 * W + 31) * 4
    pixels[faint:faint + 4] = bytes((0, 0, 255, 40))
    return pixels


def scattered():
    """Blue dots of mixed alpha, some near the edges of the layer, one short bar: shapes whose nearest
    pixel changes often along a row and a column."""
    pixels = bytearray(W * H * 4)
    spots = [(0, 0, 255), (5, 3, 90), (7, 3, 255), (40, 2, 1), (63, 20, 200), (30, 47, 255), (31, 30, 128),
             (50, 40, 255), (12, 33, 60)] + [(x, 24, 255) for x in range(18, 26)]
    for x, y, a in spots:
        pixels[(y * W + x) * 4:(y * W + x) * 4 + 4] = bytes((0, 0, 255, a))
    return pixels


@pytest.mark.parametrize("shape", [pytest.param(square_and_faint, id="square"), pytest.param(scattered, id="dots")])
@pytest.mark.parametrize("width", [pytest.param(1.0, id="w1"), pytest.param(1.5, id="w1.5"),
                                   pytest.param(3.0, id="w3"), pytest.param(5.9, id="w5.9"),
                                   pytest.param(16.0, id="w16")])
def test_border_effect_profile(driver, tmp_path, width, shape):
    # the edge goes under the layer, whose pixels go over it
    pixels = shape()
    b = cb.ClipBuilder(W, H)
    b.add_layer("Shape", bytes(pixels), extra=dict(LayerEffectInfo=effect_info((255, 0, 0), width=width)))
    ok, x, y, w, h, img = run(driver, "effect", write(tmp_path, b.build()), 0, tmp_path)
    assert ok and (w, h) == (W, H)
    edge = expected_edge(pixels[3::4], W, H, width)
    for cy in range(H):
        for cx in range(W):
            i = cy * W + cx
            la, ea = pixels[i * 4 + 3] / 255, round(255 * edge[i]) / 255
            ao = la + ea * (1 - la)
            got = px(img, w, cx, cy)
            assert abs(got[3] - round(255 * ao)) <= 1, (cx, cy, got)
            if ao > 0:
                want_r = 255 * ea * (1 - la) / ao
                assert abs(got[0] - want_r) <= 1 and abs(got[2] - (255 - want_r)) <= 1, (cx, cy, got)


# ---------------------------------------------------------------- tone effect
# Fitted threshold table of the tone screen, mirrored from the renderer: black below the value.
TONE_TABLE = [
    [20, 114, 216, 52, 20, 156, 216, 62], [206, 114, 12, 114, 195, 93, 12, 114],
    [225, 75, 4, 156, 211, 65, 4, 167], [47, 114, 191, 93, 30, 114, 183, 93],
    [20, 152, 216, 69, 20, 156, 216, 55], [198, 105, 12, 114, 203, 105, 12, 114],
    [240, 73, 4, 170, 216, 74, 4, 165], [38, 114, 178, 83, 46, 114, 187, 93],
]


def toned(rgba, x, y):
    """The tone screen's pixel for a layer pixel at canvas (x, y)."""
    r, g, b, a = rgba
    if a == 0:
        return rgba
    lum = (299 * r + 587 * g + 114 * b + 500) // 1000
    v = 0 if lum < TONE_TABLE[y % 8][x % 8] else 255
    return (v, v, v, a)


def ramp(w, h):
    """Greys rising left to right, one colour band, a half-transparent band and a transparent one."""
    out = bytearray()
    for y in range(h):
        for x in range(w):
            v = x * 255 // (w - 1)
            rgba = (v, v, v, 255) if y < 30 else (v, 40, 200, 255) if y < 36 else (v, v, v, 128) if y < 42 else (v, v, v, 0)
            out += bytes(rgba)
    return bytes(out)


@pytest.mark.parametrize("frequency, angle", [pytest.param(60.0, 45, id="60lpi"), pytest.param(85.0, 45, id="85lpi"),
                                              pytest.param(39.9, 45, id="39.9lpi")])
def test_tone_effect_screen(driver, tmp_path, frequency, angle):
    pixels = ramp(W, H)
    b = cb.ClipBuilder(W, H)
    b.add_layer("Tone", pixels, extra=dict(LayerEffectInfo=cb.layer_effect_info(tone_on=1, frequency=frequency,
                                                                                angle=angle)))
    ok, x, y, w, h, img = run(driver, "effect", write(tmp_path, b.build()), 0, tmp_path)
    assert ok and (x, y, w, h) == (0, 0, W, H)
    for cy in range(H):
        for cx in range(W):
            i = (cy * W + cx) * 4
            assert px(img, w, cx, cy) == toned(tuple(pixels[i:i + 4]), cx, cy), (cx, cy)


def test_tone_effect_off_keeps_pixels(driver, tmp_path):
    pixels = ramp(W, H)
    b = cb.ClipBuilder(W, H)
    b.add_layer("Flat", pixels, extra=dict(LayerEffectInfo=cb.layer_effect_info(tone_on=0)))
    ok, *_, img = run(driver, "effect", write(tmp_path, b.build()), 0, tmp_path)
    assert not ok and img == pixels


def test_border_effect_off_changes_nothing(driver, tmp_path):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Shape", cb.rect(W, H, (20, 15, 30, 25)), extra=dict(LayerEffectInfo=effect_info((255, 0, 0), on=0)))
    ok, *_ , img = run(driver, "effect", write(tmp_path, b.build()), 0, tmp_path)
    assert not ok and img == cb.rect(W, H, (20, 15, 30, 25))


# ---------------------------------------------------------------- malformed input
GOOD_STROKE = stroke_record([(10.0, 10.0, 1.0, True), (30.0, 12.0, 0.5, False), (40.0, 30.0, 1.0, True)])


def _patch(data, offset, fmt, value):
    b = bytearray(data)
    struct.pack_into(fmt, b, offset, value)
    return bytes(b)


CORRUPT_CHUNKS = [
    pytest.param(GOOD_STROKE[:50], id="truncated-header"),
    pytest.param(GOOD_STROKE[:-10], id="truncated-point"),
    pytest.param(GOOD_STROKE + b"\x00" * 7, id="trailing-bytes"),
    pytest.param(_patch(GOOD_STROKE, 16, ">I", 1000), id="count-past-end"),
    pytest.param(_patch(GOOD_STROKE, 16, ">I", 0xFFFFFFFF), id="count-huge"),
    pytest.param(_patch(GOOD_STROKE, 0, ">I", 0xFFFFFFF0), id="header-size-absurd"),
    pytest.param(_patch(GOOD_STROKE, 8, ">I", 4), id="point-size-tiny"),
    pytest.param(_patch(GOOD_STROKE, 88, ">d", float("nan")), id="nan-x"),
    pytest.param(_patch(GOOD_STROKE, 88 + 88 + 8, ">d", float("inf")), id="inf-y"),
    pytest.param(_patch(GOOD_STROKE, 88, ">d", 1e300), id="far-coordinate"),
    pytest.param(_patch(GOOD_STROKE, 76, ">d", float("nan")), id="nan-size"),
    pytest.param(_patch(GOOD_STROKE, 76, ">d", 1e12), id="absurd-size"),
    pytest.param(_patch(GOOD_STROKE, 88 + 36, ">f", float("nan")), id="nan-pressure"),
    pytest.param(b"", id="empty"),
]


@pytest.mark.parametrize("chunk", CORRUPT_CHUNKS)
@pytest.mark.parametrize("balloon", [False, True], ids=["stroke", "balloon"])
def test_malformed_vector_chunk_draws_nothing(driver, tmp_path, chunk, balloon):
    ok, x, y, w, h, img = run(driver, "render", write(tmp_path, vector_doc(chunk, balloon=balloon)), 0, tmp_path)
    assert ok and not any(img[3::4])


def test_vector_row_naming_missing_chunk_draws_nothing(driver, tmp_path):
    data = vector_doc(GOOD_STROKE, chunk_id=cb.new_ext_id(901))
    ok, x, y, w, h, img = run(driver, "render", write(tmp_path, data), 0, tmp_path)
    assert ok and not any(img[3::4])


def _info(**kw):
    return material_info(8, 8, pos=(20.0, 20.0), **kw)


CORRUPT_MATERIALS = [
    pytest.param(_info()[:0x50], id="truncated"),
    pytest.param(_patch(_info(), 0x28, ">d", float("nan")), id="nan-scale"),
    pytest.param(_patch(_info(), 0x40, ">d", float("inf")), id="inf-position"),
    pytest.param(_patch(_info(), 0x28, ">d", 0.0), id="zero-scale"),
    pytest.param(_patch(_info(), 0x28, ">d", 1e9), id="absurd-scale"),
    pytest.param(_patch(_info(), 0x20, ">I", 0), id="zero-width"),
    pytest.param(_patch(_info(), 0x20, ">I", 0xFFFFFFFF), id="absurd-width"),
    pytest.param(_patch(_info(), 0x40, ">d", -1e300), id="far-position"),
]


@pytest.mark.parametrize("info", CORRUPT_MATERIALS)
def test_malformed_material_draws_nothing(driver, tmp_path, info):
    src = cb.solid(8, 8, (10, 20, 30, 255))
    ok, x, y, w, h, img = run(driver, "render", write(tmp_path, material_doc(src, 8, 8, info)), 0, tmp_path)
    assert ok and not any(img[3::4])


def test_material_naming_missing_mipmap_draws_nothing(driver, tmp_path):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Material", None, layer_type=0, extra=dict(ResizableOriginalMipmap=999, ResizableImageInfo=_info()))
    ok, x, y, w, h, img = run(driver, "render", write(tmp_path, b.build()), 0, tmp_path)
    assert ok and not any(img[3::4])


@pytest.mark.parametrize("blob", [
    pytest.param(fill_info((1, 2, 3))[:-12], id="fill-truncated"),
    pytest.param(b"\x00" * 7, id="fill-tiny"),
    pytest.param(fill_info((1, 2, 3)).replace("Add0001".encode("utf-16-be"), "Add0009".encode("utf-16-be")),
                 id="fill-section-missing"),
])
def test_malformed_fill_keeps_stored_pixels(driver, tmp_path, blob):
    ok, *_ = run(driver, "render", write(tmp_path, fill_doc(blob)), 0, tmp_path)
    assert not ok


@pytest.mark.parametrize("blob", [
    pytest.param(effect_info((255, 0, 0))[:30], id="truncated"),
    pytest.param(_patch(effect_info((255, 0, 0)), 8 + 24 + 4, ">d", float("nan")), id="nan-width"),
    pytest.param(_patch(effect_info((255, 0, 0)), 8 + 24 + 4, ">d", 1e9), id="absurd-width"),
    pytest.param(_patch(effect_info((255, 0, 0)), 8 + 24 + 4, ">d", -2.0), id="negative-width"),
])
def test_malformed_effect_draws_no_border(driver, tmp_path, blob):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Shape", cb.rect(W, H, (20, 15, 30, 25)), extra=dict(LayerEffectInfo=blob))
    ok, *_, img = run(driver, "effect", write(tmp_path, b.build()), 0, tmp_path)
    assert not ok and img == cb.rect(W, H, (20, 15, 30, 25))


# ---------------------------------------------------------------- with the hooks in place
@pytest.fixture
def hooked(tmp_path):
    path = write(tmp_path, fill_doc(fill_info((100, 102, 102))), "probe.clip")
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    if bytes(doc.merged_image()[:4]) != bytes((102, 102, 100, 255)):     # B, G, R, A
        pytest.skip("layerPixels / compositor hooks for the layer kinds are not in place")


@pytest.mark.parametrize("offset, mask_offscr_offset, mask_at", [
    pytest.param((0, 0), (0, 0), (0, 0), id="no-offset"),
    pytest.param((2, 3), (-2, -3), (0, 0), id="offset-undone-by-offscreen"),
    pytest.param((5, -4), (0, 0), (5, -4), id="mask-moves-with-layer"),
])
def test_fill_mask_placed_with_its_layer(hooked, tmp_path, offset, mask_offscr_offset, mask_at):
    """The mask surface sits at layer offset + mask offset + mask offscreen offset."""
    mask = bytes(255 if (x // 4 + y // 3) % 2 else 0 for y in range(H) for x in range(W))
    path = write(tmp_path, fill_doc(fill_info((100, 102, 102)), mask=mask, offset=offset,
                                    mask_offscr_offset=mask_offscr_offset))
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    img = doc.merged_image()
    for y in range(H):
        for x in range(W):
            mx, my = x - mask_at[0], y - mask_at[1]
            m = mask[my * W + mx] if 0 <= mx < W and 0 <= my < H else 255
            assert img[(y * W + x) * 4 + 3] == m, (x, y)


def test_fill_under_mask_and_opacity_in_composite(hooked, tmp_path):
    mask = bytes((255 if x < W // 2 else 0) for y in range(H) for x in range(W))
    path = write(tmp_path, fill_doc(fill_info((100, 102, 102)), mask=mask, opacity=128))
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    img = doc.merged_image()
    assert bytes(img[:4]) == bytes((102, 102, 100, 127))            # left half: alpha 255 * 128 >> 8
    assert bytes(img[(W - 1) * 4:(W - 1) * 4 + 4]) == bytes(4)       # right half: masked out


def test_folder_border_goes_around_its_contents(hooked, tmp_path):
    # two squares in a folder with a width-3 border: the edge surrounds their union, at the
    # folder's opacity; the squares themselves have no border of their own
    b = cb.ClipBuilder(W, H)
    fid = b.add_folder("Folder", opacity=128, extra=dict(LayerEffectInfo=effect_info((0, 255, 0), width=3.0)))
    b.add_layer("A", cb.rect(W, H, (10, 10, 20, 20), (0, 0, 255, 255)), parent=fid)
    b.add_layer("B", cb.rect(W, H, (24, 12, 30, 30), (0, 0, 255, 255)), parent=fid)
    doc = vellumio.ClipFile()
    assert doc.load(str(write(tmp_path, b.build())))
    img = doc.merged_image()                                           # B, G, R, A
    alpha = [255 if (10 <= x < 20 and 10 <= y < 20) or (24 <= x < 30 and 12 <= y < 30) else 0
             for y in range(H) for x in range(W)]
    edge = expected_edge(alpha, W, H, 3.0)
    for i, (a, e) in enumerate(zip(alpha, edge)):
        ao = 255 if a else round(255 * e)
        assert abs(img[i * 4 + 3] - ((ao * 128) >> 8)) <= 1, (i % W, i // W)
        if ao and not a:
            assert tuple(img[i * 4:i * 4 + 3]) == (0, 255, 0)


def test_tone_screen_follows_the_canvas_in_composite(hooked, tmp_path):
    # a flat grey square placed by its surface offset: the screen stays aligned with the canvas
    grey = cb.rect(24, 20, (0, 0, 24, 20), (150, 150, 150, 255))
    b = cb.ClipBuilder(W, H)
    b.add_layer("Tone", grey, size=(24, 20), render_offset=(13, 6),
                extra=dict(LayerEffectInfo=cb.layer_effect_info(tone_on=1)))
    doc = vellumio.ClipFile()
    assert doc.load(str(write(tmp_path, b.build())))
    img = doc.merged_image()                                           # B, G, R, A
    for y in range(H):
        for x in range(W):
            want = toned((150, 150, 150, 255), x, y) if 13 <= x < 37 and 6 <= y < 26 else (0, 0, 0, 0)
            got = tuple(img[(y * W + x) * 4:(y * W + x) * 4 + 4])
            assert (got[2], got[1], got[0], got[3]) == want, (x, y)


# PSNR of RGB over white against the stored preview, after the kinds (regression floors).
FLOORS = {"clipping.clip": 32.5, "folders-masks.clip": 46.0}


def _psnr_over_white(a, b):
    total, n = 0.0, 0
    for i in range(0, len(a), 4):
        aa, ba = a[i + 3] / 255, b[i + 3] / 255
        for c in range(3):
            d = (a[i + c] * aa + 255 * (1 - aa)) - (b[i + c] * ba + 255 * (1 - ba))
            total += d * d
        n += 3
    return 99.0 if total == 0 else 10 * math.log10(255 * 255 * n / total)


@pytest.mark.parametrize("name", sorted(FLOORS))
def test_samples_reach_floor(hooked, name):
    path = SAMPLES / name
    if not path.is_file():
        pytest.skip("sample documents are absent (../shared/samples)")
    pil = pytest.importorskip("PIL.Image")
    import io
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    png = doc.preview_png()
    png = png[0] if isinstance(png, tuple) else png
    preview = pil.open(io.BytesIO(bytes(png))).convert("RGBA")
    merged = bytearray(doc.merged_image())
    merged[0::4], merged[2::4] = merged[2::4], merged[0::4]
    assert preview.size == (doc.width, doc.height)
    assert _psnr_over_white(bytes(merged), preview.tobytes()) >= FLOORS[name]


# ---------------------------------------------------------------- real documents, kinds alone
def _sample(name):
    path = SAMPLES / name
    if not path.is_file():
        pytest.skip("sample documents are absent (../shared/samples)")
    return path


def test_sample_fill_layer_colour(driver, tmp_path):
    path = _sample("folders-masks.clip")
    ok, x, y, w, h, img = run(driver, "render", path, index_of(path, "Fill in mono 1"), tmp_path)
    assert ok and (x, y, w, h) == (0, 0, 225, 225) and img[:4] == bytes((100, 102, 102, 255))


def test_sample_line_art_stays_in_its_strokes(driver, tmp_path):
    path = _sample("clipping.clip")
    ok, x, y, w, h, img = run(driver, "render", path, index_of(path, "선화 복사"), tmp_path)
    assert ok and 0 < w * h < 1000 * 1000
    alpha, red = img[3::4], img[0::4]
    assert len(alpha) - alpha.count(0) > 20000
    assert {r for r, a in zip(red, alpha) if a == 255} == {0}                       # black line art


def test_sample_balloon_colours(driver, tmp_path):
    path = _sample("text-layer.clip")
    ok, x, y, w, h, img = run(driver, "render", path, index_of(path, "GRS"), tmp_path)
    assert ok
    colours = set(zip(img[0::4], img[1::4], img[2::4], img[3::4]))
    assert (255, 190, 209, 255) in colours and (255, 255, 255, 255) in colours


@pytest.mark.parametrize("array", [
    pytest.param(lambda a: a[:-3], id="truncated"),
    pytest.param(lambda a: struct.pack("<I", 1 << 30) + a[4:], id="length-past-blob"),
    pytest.param(lambda a: a[:4 + struct.unpack_from("<I", a)[0]], id="one-string"),
    pytest.param(lambda a: a.replace(struct.pack("<2i", 42, 16), struct.pack("<2i", 41, 16)), id="no-origin-record"),
])
def test_malformed_string_array_draws_the_first_string(tmp_path, array):
    """A TextLayerAttributesArray that does not walk to its end, or holds one string, is not
    used: the layer is its first string's surface at its bounds, as a text of one string."""
    second = cb.pattern(9, 5, seed=10)
    b = cb.ClipBuilder(W, H)
    lid = b.add_text_layer("Text", cb.pattern(12, 6, seed=9), x=4, y=3, object_size=(12, 6),
                           strings=[("two", 20, 30, second, (9, 5))])
    b._extra[lid]["TextLayerAttributesArray"] = array(b._extra[lid]["TextLayerAttributesArray"])
    doc = vellumio.ClipFile()
    assert doc.load(str(write(tmp_path, b.build())))
    layer = doc.layers[0]
    assert (layer.left, layer.top, layer.width, layer.height) == (4, 3, 12, 6)
    merged = doc.merged_image()
    assert all(merged[((30 + j) * W + 20 + i) * 4 + 3] == 0 for j in range(5) for i in range(9))


def test_sample_every_string_at_its_place(driver, tmp_path):
    """multi-string-text.clip: a text layer of two strings; where either string's glyphs are
    opaque, the composite equals the stored preview exactly."""
    path = _sample("multi-string-text.clip")
    pil = pytest.importorskip("PIL.Image")
    import io
    ok, x, y, w, h, img = run(driver, "render", path, index_of(path, "Hair"), tmp_path)
    assert ok
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    merged = doc.merged_image()
    preview = pil.open(io.BytesIO(bytes(doc.preview_png()[0]))).convert("RGBA").tobytes()
    glyphs = [(x + i, y + j) for j in range(h) for i in range(w) if img[(j * w + i) * 4 + 3] == 255]
    assert len(glyphs) > 15000 and min(p[1] for p in glyphs) < 600 < 700 < max(p[1] for p in glyphs)
    for cx, cy in glyphs:
        k = (cy * doc.width + cx) * 4
        assert (merged[k + 2], merged[k + 1], merged[k]) == tuple(preview[k:k + 3]), (cx, cy)
