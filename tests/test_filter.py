"""Adjustment layers (Layer.FilterLayerInfo): brightness, tone curve, hue/saturation/lightness,
invert and threshold, applied by the compositor to everything below them. Expected colours are
computed here from the documented arithmetic."""
import math
import random
import struct

import pytest

import clipbuild as cb
import vellumio


def blob(kind, payload=b"", length=None):
    return struct.pack(">II", kind, len(payload) if length is None else length) + payload


def words(*values):
    return b"".join(struct.pack(">i", v) for v in values)


def curve(points, n=None, length=None):
    payload = struct.pack(">H", len(points) if n is None else n) + b"".join(struct.pack(">HH", x, y) for x, y in points)
    return blob(3, payload, length)


def write_back(v):
    if not v > 0:
        return 0
    if v >= 255:
        return 255
    return round(v)


# ---------------------------------------------------------------- reference colour changes
def hsl_ref(px, degrees, lightness=0.0):
    r, g, b = (c / 255 for c in px[:3])
    mx, mn = max(r, g, b), min(r, g, b)
    d = mx - mn
    if d <= 0:
        h = 0.0
    elif mx == r:
        h = math.fmod((g - b) / d, 6)
    elif mx == g:
        h = (b - r) / d + 2
    else:
        h = (r - g) / d + 4
    h = h * 60
    s = d / mx if mx > 0 else 0.0
    v = mx
    h = math.fmod(h + degrees, 360)
    h = math.fmod(h + 360, 360)
    if lightness > 0:
        s = s * (1 - lightness)
        v = v + (1 - v) * lightness
    hh = h / 60
    i = math.floor(hh)
    f = hh - i
    p, q, t = (1 - s) * v, (1 - s * f) * v, (1 - s * (1 - f)) * v
    out = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][int(i) % 6]
    return tuple(write_back(c * 255) for c in out) + (px[3],)


def curve_lut(points):
    n = len(points)
    xs = [x / 65535 * 255 for x, _ in points]
    ys = [y / 65535 * 255 for _, y in points]
    weight = [1.0]
    for k in range(1, n):
        weight.append(((n - k) * weight[k - 1]) / k)
    sx, sy = [], []
    for s in range(20001):
        t = s / 20000
        u = 1.0 - t
        x = y = 0.0
        for j in range(n):
            w = (math.pow(u, n - 1 - j) * weight[j]) * math.pow(t, j)
            x += w * xs[j]
            y += w * ys[j]
        sx.append(x)
        sy.append(y)
    lut, i = [], 0
    for v in range(256):
        while i < 19999 and v > sx[i + 1]:
            i += 1
        f = (v - sx[i]) / (sx[i + 1] - sx[i]) if sx[i + 1] > sx[i] else 0.0
        f = min(max(f, 0.0), 1.0)
        lut.append(write_back(f * (sy[i + 1] - sy[i]) + sy[i]))
    return lut


# ---------------------------------------------------------------- documents
def adjusted(write_clip, pixels, filter_blob, w=None, below=None):
    """Composite of an opaque layer holding `pixels` (a list of R, G, B, A tuples) under an
    adjustment layer with `filter_blob`; returns the list of resulting pixels."""
    w = w or len(pixels)
    h = len(pixels) // w
    b = cb.ClipBuilder(w, h)
    if below:
        below(b)
    b.add_layer("p", b"".join(bytes(p) for p in pixels), levels=False, thumbnail=False)
    b.add_adjustment("adj", filter_blob, levels=False, thumbnail=False)
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(b.build())), doc.error
    out = doc.merged_image()
    return [(out[i + 2], out[i + 1], out[i], out[i + 3]) for i in range(0, len(out), 4)]


def opaque(*colours):
    return [tuple(c) + (255,) for c in colours]


def random_pixels(seed, n=512):
    r = random.Random(seed)
    return [(r.randrange(256), r.randrange(256), r.randrange(256), 255) for _ in range(n)]


EDGE_CASES = [
    pytest.param(blob(6), opaque((10, 20, 30)), opaque((245, 235, 225)), id="invert"),
    pytest.param(blob(1, words(100)), opaque((200, 10, 0)), opaque((255, 110, 100)), id="brightness+100"),
    pytest.param(blob(1, words(-50)), opaque((200, 10, 0)), opaque((150, 0, 0)), id="brightness-50"),
    pytest.param(blob(8, words(128)), opaque((128, 127, 255)), opaque((255, 0, 255)), id="threshold-128"),
    pytest.param(blob(4, words(120, 0, 0)), opaque((255, 0, 0)), opaque((0, 255, 0)), id="hue-120-on-red"),
    pytest.param(blob(4, words(30, 0, 0)), opaque((255, 0, 0), (253, 0, 0)), opaque((255, 128, 0), (253, 126, 0)),
                 id="ties-to-even"),
    pytest.param(curve([(0, 65535), (65535, 0)]), opaque((0, 255, 0)), opaque((255, 0, 255)), id="inverting-curve"),
]


@pytest.mark.parametrize("filter_blob, pixels, want", EDGE_CASES)
def test_edge_cases(write_clip, filter_blob, pixels, want):
    assert adjusted(write_clip, pixels, filter_blob) == want


UNCHANGED = [
    pytest.param(blob(2, words(50)), id="type-2"),
    pytest.param(blob(5, words(50)), id="type-5"),
    pytest.param(blob(7, words(50)), id="type-7"),
    pytest.param(blob(9, words(50)), id="type-9"),
    pytest.param(blob(1000), id="unknown-type"),
    pytest.param(blob(1, b"", 0), id="brightness-without-payload"),
    pytest.param(blob(8, words(7), 3), id="threshold-length-3"),
    pytest.param(blob(4, words(120, 0), 8), id="hsl-length-8"),
    pytest.param(curve([(0, 65535)]), id="curve-one-point"),
    pytest.param(curve([(0, 65535), (65535, 0)], length=9), id="curve-length-short"),
    pytest.param(curve([(0, 65535), (65535, 0)], length=400), id="curve-past-blob"),
    pytest.param(curve([(0, 65535), (65535, 0)], n=40), id="curve-count-past-payload"),
    pytest.param(curve([(0, 0), (65535, 65535)]), id="identity-curve"),
    pytest.param(blob(4, words(360, 0, 0)), id="hue-360"),
    pytest.param(blob(4, words(0, 0, 0)), id="hue-0"),
    pytest.param(blob(4, words(-720, 0, 0)), id="hue-minus-720"),
    pytest.param(b"\x00\x00\x00\x06\x00\x00", id="blob-below-8-bytes"),
]


@pytest.mark.parametrize("filter_blob", UNCHANGED)
def test_unchanged(write_clip, filter_blob):
    pixels = [(v, (v * 7) & 255, 255 - v, 255) for v in range(256)]
    assert adjusted(write_clip, pixels, filter_blob, w=32) == pixels


def test_grey_keeps_its_colour_for_any_angle(write_clip):
    greys = opaque(*((v, v, v) for v in range(0, 256, 5)))
    for degrees in (1, 77, 180, -90, 1000):
        assert adjusted(write_clip, greys, blob(4, words(degrees, 0, 0))) == greys


def test_alpha_zero_pixels_are_adjusted(write_clip):
    """Invert on the empty canvas gives (255, 255, 255, 0); a brightness of -245 on that gives
    (10, 10, 10, 0); inverting once more gives (245, 245, 245, 0)."""
    b = cb.ClipBuilder(2, 1)
    for f in (blob(6), blob(1, words(-245)), blob(6)):
        b.add_adjustment("adj", f, levels=False, thumbnail=False)
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(b.build()))
    assert doc.merged_image() == bytes((245, 245, 245, 0)) * 2


def test_threshold_per_channel(write_clip):
    pixels = [(v, 255 - v, (v * 3) & 255, 255) for v in range(256)]
    want = [tuple(255 if c >= 100 else 0 for c in p[:3]) + (255,) for p in pixels]
    assert adjusted(write_clip, pixels, blob(8, words(100)), w=32) == want


CURVES = [
    pytest.param([(0, 0), (20000, 50000), (45000, 10000), (65535, 65535)], id="s-curve"),
    pytest.param([(0, 10000), (65535, 50000)], id="raised-line"),
    pytest.param([(0, 0), (30000, 65535), (50000, 65535)], id="ends-below-255"),
]


@pytest.mark.parametrize("points", CURVES)
def test_tone_curve(write_clip, points):
    lut = curve_lut(points)
    pixels = [(v, 255 - v, (v * 5) & 255, 255) for v in range(256)]
    want = [(lut[p[0]], lut[p[1]], lut[p[2]], 255) for p in pixels]
    assert adjusted(write_clip, pixels, curve(points), w=32) == want


HSL = [
    pytest.param((-152, 0, 21), id="sample-values"),
    pytest.param((45, 0, 100), id="lightness-100"),
    pytest.param((200, 0, 1), id="lightness-1"),
    pytest.param((-400, 0, 60), id="hue-below-minus-360"),
    pytest.param((90, 0, 0), id="hue-only"),
]


@pytest.mark.parametrize("hsl", HSL)
def test_hue_and_lightness(write_clip, hsl):
    pixels = random_pixels(sum(hsl)) + opaque((255, 0, 0), (0, 0, 0), (255, 255, 255), (12, 12, 13))
    degrees, _, light = hsl
    want = [hsl_ref(p, degrees, light / 100) for p in pixels]
    assert adjusted(write_clip, pixels, blob(4, words(*hsl)), w=43) == want
    if light == 100:
        assert all(p == (255, 255, 255, 255) for p in want)


@pytest.mark.parametrize("hsl", [(60, 50, 0), (60, -80, 0), (60, 0, -40), (60, 30, -30)],
                         ids=["saturation-up", "saturation-down", "darker", "both"])
def test_saturation_and_negative_lightness_are_not_applied(write_clip, hsl):
    """No formula for these matches the application's output: only the hue turns."""
    pixels = random_pixels(3, 64)
    assert adjusted(write_clip, pixels, blob(4, words(*hsl)), w=16) == [hsl_ref(p, hsl[0]) for p in pixels]
