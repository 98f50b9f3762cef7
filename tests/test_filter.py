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
    pytest.param(blob(9, words(50)), id="type-9-truncated"),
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


# Fitted constants of the saturation / negative lightness rule, mirrored here.
SAT_RAISE, DARKEN = 1.75, 0.546


def hsl_sat_ref(px, degrees, saturation, lightness):
    """The hue turn in HSV, then saturation s and a negative lightness l on the HSL form:
    S_l + (1 - S_l) min(1, 1.75 s) for s > 0, S_l (1 + s) for s < 0, L + 0.546 l for l < 0."""
    r, g, b = (c / 255 for c in px[:3])
    mx, mn = max(r, g, b), min(r, g, b)
    d = mx - mn
    h = 0.0 if d <= 0 else (math.fmod((g - b) / d, 6) if mx == r else ((b - r) / d + 2 if mx == g else (r - g) / d + 4))
    h = math.fmod(math.fmod(h * 60 + degrees, 360) + 360, 360)
    s, v = (d / mx if mx > 0 else 0.0), mx
    ll = v * (1 - s / 2)
    span = min(ll, 1 - ll)
    sl = (v - ll) / span if span > 0 else 0.0
    if saturation > 0:
        sl = sl + (1 - sl) * min(1.0, SAT_RAISE * saturation)
    elif saturation < 0:
        sl = sl * max(0.0, 1 + saturation)
    if lightness < 0:
        ll = ll + DARKEN * lightness
    ll, sl = min(max(ll, 0.0), 1.0), min(max(sl, 0.0), 1.0)
    v = ll + sl * min(ll, 1 - ll)
    s = 2 * (1 - ll / v) if v > 0 else 0.0
    if lightness > 0:
        s, v = s * (1 - lightness), v + (1 - v) * lightness
    hh = h / 60
    i = math.floor(hh)
    f = hh - i
    p, q, t = (1 - s) * v, (1 - s * f) * v, (1 - s * (1 - f)) * v
    out = [(v, t, p), (q, v, p), (p, v, t), (p, q, v), (t, p, v), (v, p, q)][int(i) % 6]
    return tuple(write_back(c * 255) for c in out) + (px[3],)


@pytest.mark.parametrize("hsl", [(60, 50, 0), (60, -80, 0), (60, 0, -40), (60, 30, -30), (-20, 100, 20)],
                         ids=["saturation-up", "saturation-down", "darker", "both", "saturation-and-lighter"])
def test_saturation_and_negative_lightness(write_clip, hsl):
    pixels = random_pixels(3, 64) + opaque((255, 0, 0), (0, 0, 0), (255, 255, 255), (12, 12, 13))
    want = [hsl_sat_ref(p, hsl[0], hsl[1] / 100, hsl[2] / 100) for p in pixels]
    assert adjusted(write_clip, pixels, blob(4, words(*hsl)), w=17) == want


@pytest.mark.parametrize("hsl, ref", [
    pytest.param((60, 30, -30), lambda p: hsl_sat_ref(p, 60, 0.3, -0.3), id="saturation"),
    pytest.param((-152, 0, 21), lambda p: hsl_ref(p, -152, 0.21), id="hue-lightness"),
])
def test_repeated_colours_over_many_distinct_ones(write_clip, hsl, ref):
    """Adjusted colours are remembered by colour: 6,000 distinct colours (more than are kept at
    once, so remembered ones are replaced) each met three times in random order, at every place
    the same as the formula."""
    r = random.Random(7)
    colours = random_pixels(11, 6000)
    pixels = colours * 3
    r.shuffle(pixels)
    want = {p: ref(p) for p in colours}
    got = adjusted(write_clip, pixels, blob(4, words(*hsl)), w=150)
    assert got == [want[p] for p in pixels]


# A document's words over an isolated folder, hue 0, saturation +40, lightness -10: its main
# colours before and after, as the application drew them. The rule is a fit, not exact: the
# error allowed per colour is the one it reaches (largest channel difference).
SATURATION_TABLE = [
    pytest.param((243, 97, 97), (253, 60, 60), 3, id="red"),
    pytest.param((115, 230, 115), (74, 249, 74), 3, id="green"),
    pytest.param((76, 76, 255), (47, 47, 255), 1, id="blue"),
    pytest.param((247, 144, 255), (244, 115, 255), 1, id="pink"),
    pytest.param((157, 237, 255), (128, 231, 255), 1, id="sky"),
    pytest.param((250, 244, 255), (237.5, 216, 255), 2.5, id="lilac"),
    pytest.param((248, 240, 168), (255, 243, 137), 3, id="cream"),
]


@pytest.mark.parametrize("before, after, error", SATURATION_TABLE)
def test_saturation_table_of_a_document(write_clip, before, after, error):
    got = adjusted(write_clip, opaque(before), blob(4, words(0, 40, -10)))[0]
    assert max(abs(g - a) for g, a in zip(got[:3], after)) <= error, got


# ---------------------------------------------------------------- gradient map (type 9)
MAP_STEPS = 2040        # steps of the luminance table over 0..255


def gradient_map(stops, curves=None, record=28, count=None, declared=None):
    """FilterLayerInfo of type 9: size of the gradient data, header of 16 bytes (16, record size,
    count, 16; `declared` overrides the record size field), `record`-byte stops (R, G, B, A words with the 16-bit value in both halves, flag,
    position = level x 128, curve point count), then each stop's curve points as f64 pairs."""
    curves = curves or [[] for _ in stops]
    recs = b"".join(struct.pack(">7I", *(c * 0x01010101 for c in rgb), 0xFFFFFFFF, 0x10, round(level * 128), len(cv))
                    + bytes(record - 28) for (rgb, level), cv in zip(stops, curves))
    pts = b"".join(struct.pack(">dd", x, y) for cv in curves for x, y in cv)
    body = struct.pack(">4I", 16, record if declared is None else declared, len(stops) if count is None else count,
                       16) + recs + pts
    return blob(9, struct.pack(">I", len(body)) + body)


def bspline_samples(points, n=4096):
    """Clamped uniform B-spline of degree 2 (1 for two points) over `points`, sampled by de Boor."""
    d = 2 if len(points) >= 3 else 1
    spans = len(points) - d
    knots = [min(max((i - d) / spans, 0.0), 1.0) for i in range(len(points) + d + 1)]
    out = []
    for s in range(n + 1):
        u = s / n
        span = d
        while span + 1 < len(points) and u >= knots[span + 1]:
            span += 1
        pts = [list(points[span - d + i]) for i in range(d + 1)]
        for r in range(1, d + 1):
            for j in range(d, r - 1, -1):
                lo, hi = knots[j + span - d], knots[j + 1 + span - r]
                a = (u - lo) / (hi - lo) if hi > lo else 0.0
                pts[j] = [(1 - a) * pts[j - 1][k] + a * pts[j][k] for k in range(2)]
        out.append(pts[d])
    return out


def map_ref(px, stops, curves=None):
    """Luminance 0.299 R + 0.587 G + 0.114 B at the nearest of MAP_STEPS steps, its segment's two
    stop colours mixed by the segment's curve (linear without points); the end colours outside."""
    curves = curves or [[] for _ in stops]
    y = 0.299 * px[0] + 0.587 * px[1] + 0.114 * px[2]
    y = int(y * MAP_STEPS / 255 + 0.5) * 255 / MAP_STEPS
    cols = [[c * 257 / 65535 * 255 for c in rgb] for rgb, _ in stops]
    levels = [lv for _, lv in stops]
    if y <= levels[0]:
        return tuple(write_back(c) for c in cols[0]) + (px[3],)
    for i in range(len(stops) - 1):
        if y <= levels[i + 1]:
            t = (y - levels[i]) / (levels[i + 1] - levels[i])
            s = t
            if len(curves[i]) >= 2:
                samples = bspline_samples(curves[i])
                for (x0, y0), (x1, y1) in zip(samples, samples[1:]):
                    if t <= x1:
                        s = y0 + (min(max((t - x0) / (x1 - x0), 0.0), 1.0) if x1 > x0 else 0.0) * (y1 - y0)
                        break
            return tuple(write_back(a + (b - a) * s) for a, b in zip(cols[i], cols[i + 1])) + (px[3],)
    return tuple(write_back(c) for c in cols[-1]) + (px[3],)


MAPS = [
    pytest.param([((0, 0, 0), 0), ((200, 40, 10), 100), ((255, 255, 255), 255)], None, id="linear"),
    pytest.param([((20, 50, 72), 40), ((219, 239, 175), 200)], None, id="ends-held"),
    pytest.param([((0, 1, 5), 0), ((20, 50, 72), 70), ((22, 119, 87), 140), ((219, 239, 175), 255)],
                 [[(0, 0), (0.25, 0.1), (0.75, 0.9), (1, 1)], [(0, 0), (1, 1)], [], []], id="s-curve"),
    pytest.param([((0, 0, 0), 0), ((16, 67, 54), 70), ((255, 255, 255), 255)],
                 [[(0, 0), (0.18, 0.09), (0.34, 0.34), (0.56, 0.9), (1, 1)], [], []], id="five-points"),
]


@pytest.mark.parametrize("stops, curves", MAPS)
def test_gradient_map(write_clip, stops, curves):
    pixels = random_pixels(9, 256) + opaque((0, 0, 0), (255, 255, 255), (255, 0, 0), (0, 0, 255))
    got = adjusted(write_clip, pixels, gradient_map(stops, curves), w=26)
    want = [map_ref(p, stops, curves) for p in pixels]
    worst = max(abs(g[c] - w[c]) for g, w in zip(got, want) for c in range(4))
    assert worst <= (1 if curves else 0)


@pytest.mark.parametrize("filter_blob", [
    pytest.param(gradient_map([((0, 0, 0), 0), ((255, 255, 255), 255)], count=0), id="no-stops"),
    pytest.param(gradient_map([((0, 0, 0), 0), ((255, 255, 255), 255)], count=40), id="stops-past-blob"),
    pytest.param(gradient_map([((0, 0, 0), 0), ((255, 255, 255), 255)], declared=24), id="record-below-28"),
    pytest.param(gradient_map([((0, 0, 0), 200), ((255, 255, 255), 100)]), id="positions-decrease"),
    pytest.param(gradient_map([((0, 0, 0), 0), ((255, 255, 255), 255)], [[(0, 0), (1, 1)], []])[:-8],
                 id="points-past-blob"),
])
def test_malformed_gradient_map_changes_nothing(write_clip, filter_blob):
    pixels = random_pixels(4, 64)
    assert adjusted(write_clip, pixels, filter_blob, w=16) == pixels


def test_clipped_adjustment_changes_its_group_only(write_clip):
    """A clipped adjustment layer acts on the clipping group built below it (base and clipped
    layers), not on what lies under the group; the group keeps its alpha."""
    base = [(10, 200, 30, 255)] * 8
    top = [(100, 50, 25, 255)] * 4 + [(0, 0, 0, 0)] * 4
    b = cb.ClipBuilder(4, 2)
    b.add_layer("base", b"".join(bytes(p) for p in base), levels=False, thumbnail=False)
    b.add_layer("top", b"".join(bytes(p) for p in top), levels=False, thumbnail=False)
    b.add_adjustment("invert", blob(6), clip=1, levels=False, thumbnail=False)
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(b.build()))
    out = doc.merged_image()
    got = [(out[i + 2], out[i + 1], out[i], out[i + 3]) for i in range(0, len(out), 4)]
    assert got == [(155, 205, 230, 255)] * 4 + [(10, 200, 30, 255)] * 4


@pytest.mark.parametrize("opacity", [256, 179, 128, 0])
def test_adjustment_opacity_mixes_with_the_unadjusted_colour(write_clip, opacity):
    pixels = random_pixels(5, 32)
    b = cb.ClipBuilder(8, 4)
    b.add_layer("p", b"".join(bytes(p) for p in pixels), levels=False, thumbnail=False)
    b.add_adjustment("invert", blob(6), opacity=opacity, levels=False, thumbnail=False)
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(b.build()))
    out = doc.merged_image()
    got = [(out[i + 2], out[i + 1], out[i], out[i + 3]) for i in range(0, len(out), 4)]
    want = [tuple(write_back(c + (255 - 2 * c) * opacity / 256) for c in p[:3]) + (255,) for p in pixels]
    assert got == want
