"""The flattened canvas (`merged_image`): blend modes, opacity, masks, placement, clipping groups,
folders and adjustment layers, checked byte for byte against a small compositor written here from
the documented arithmetic; and every real document against the preview stored in it."""
import functools
import io
import math
import random
import warnings

import numpy as np
import pytest
from PIL import Image

import clipbuild as cb
import vellumio
from conftest import SAMPLES_DIR, sample_paths

W, H = 24, 16

# ================================================================ reference arithmetic
EPS = 1e-9


def to_byte(x):
    v = x * 255.0
    if not v > 0:
        return 0
    if v >= 255:
        return 255
    return round(v)                  # Python rounds half to even


def clamp01(v):
    return 0.0 if v < 0 else (1.0 if v > 1 else v)


def burn(a, b):
    return 0.0 if b <= 0 else 1.0 - min((1.0 - a) / max(b, EPS), 1.0)


def dodge(a, b):
    return 1.0 if b >= 1 else min(a / max(1.0 - b, EPS), 1.0)


def soft_d(a):
    return ((16.0 * a - 12.0) * a + 4.0) * a if a <= 0.25 else math.sqrt(max(a, 0.0))


SEPARABLE = {
    1: lambda a, b: min(a, b),
    2: lambda a, b: a * b,
    3: burn,
    4: lambda a, b: a + b - 1.0,
    5: lambda a, b: a - b,
    7: lambda a, b: max(a, b),
    8: lambda a, b: (a + b) - a * b,
    9: dodge,
    10: dodge,
    11: lambda a, b: a + b,
    12: lambda a, b: a + b,
    14: lambda a, b: 2.0 * b * a if a <= 0.5 else 1.0 - 2.0 * (1.0 - b) * (1.0 - a),
    15: lambda a, b: (a - (1.0 - 2.0 * b) * a * (1.0 - a) if b <= 0.5
                      else a + (2.0 * b - 1.0) * (soft_d(a) - a)),
    16: lambda a, b: 2.0 * a * b if b <= 0.5 else 1.0 - 2.0 * (1.0 - a) * (1.0 - b),
    17: lambda a, b: burn(a, 2.0 * b) if b <= 0.5 else dodge(a, 2.0 * (b - 0.5)),
    18: lambda a, b: 2.0 * b + a - 1.0,
    19: lambda a, b: min(a, 2.0 * b) if b <= 0.5 else max(a, 2.0 * b - 1.0),
    20: lambda a, b: 1.0 if a + b >= 1 else 0.0,
    21: lambda a, b: abs(a - b),
    22: lambda a, b: a + b - 2.0 * a * b,
    36: lambda a, b: a / max(b, EPS),
}


def lum(c):
    return 0.3 * c[0] + 0.59 * c[1] + 0.11 * c[2]


def clip_color(c, branches=None):
    l, lo, hi = lum(c), min(c), max(c)
    if lo < 0:
        c = [l + (x - l) * l / max(l - lo, EPS) for x in c]
        if branches is not None:
            branches.add("low")
    if hi > 1:
        c = [l + (x - l) * (1.0 - l) / max(hi - l, EPS) for x in c]
        if branches is not None:
            branches.add("high")
    return [clamp01(x) for x in c]


def set_lum(c, l, branches=None):
    d = l - lum(c)
    return clip_color([x + d for x in c], branches)


def set_sat(c, s):
    mx, mn = max(c), min(c)
    return [s * (x - mn) / (mx - mn) for x in c] if mx > mn else [0.0, 0.0, 0.0]


def blend(code, cb_, cs, branches=None):
    if code in SEPARABLE:
        return [clamp01(SEPARABLE[code](a, b)) for a, b in zip(cb_, cs)]
    if code == 6:
        return list(cb_) if lum(cb_) <= lum(cs) else list(cs)
    if code == 13:
        return list(cb_) if lum(cs) <= lum(cb_) else list(cs)
    if code == 23:
        return set_lum(set_sat(cs, max(cb_) - min(cb_)), lum(cb_), branches)
    if code == 24:
        return set_lum(set_sat(cb_, max(cs) - min(cs)), lum(cb_), branches)
    if code == 25:
        return set_lum(cs, lum(cb_), branches)
    if code == 26:
        return set_lum(cb_, lum(cs), branches)
    return list(cs)                                   # normal and unknown codes


def over(code, d, s):
    """The general merge of source pixel s into destination pixel d (R, G, B, A tuples)."""
    sa = s[3] / 255
    pre = code in (10, 12)
    if not sa > 0 and not pre:
        return tuple(d)
    da = d[3] / 255
    cbk = [d[i] / 255 for i in range(3)]
    cs = [s[i] / 255 for i in range(3)]
    ao = (1 - sa) * da + sa
    if pre:
        b = blend(code, cbk, [sa * c for c in cs])
        c = [(sa * (1 - da) * cs[i] + da * b[i]) / max(ao, EPS) for i in range(3)]
    else:
        b = blend(code, cbk, cs)
        c = [((1 - sa) * da * cbk[i] + ((1 - da) * sa * cs[i] + sa * da * b[i])) / max(ao, EPS) for i in range(3)]
    if not ao > 0:
        c = [0.0, 0.0, 0.0]
    return (to_byte(c[0]), to_byte(c[1]), to_byte(c[2]), to_byte(ao))


def atop(code, d, s):
    """A clipped source onto its group pixel: colour as if the group pixel were opaque, alpha kept."""
    if s[3] == 0 or d[3] == 0:
        return tuple(d)
    sa = s[3] / 255
    cbk = [d[i] / 255 for i in range(3)]
    cs = [s[i] / 255 for i in range(3)]
    if code in (10, 12):
        c = blend(code, cbk, [sa * x for x in cs])
    else:
        b = blend(code, cbk, cs)
        c = [(1 - sa) * cbk[i] + sa * b[i] for i in range(3)]
    return (to_byte(c[0]), to_byte(c[1]), to_byte(c[2]), d[3])


def fade(px, opacity):
    return px if opacity > 255 else px[:3] + (((px[3] * opacity) >> 8) & 255,)


# ================================================================ reference tree
class Node:
    """One child of a folder, for both the builder and the reference compositor."""

    def __init__(self, kind, pixels=None, code=0, opacity=256, clip=0, vis=1, children=(), mask=None,
                 offset=(0, 0), size=None, blob=None, mask_offset=(0, 0), mask_size=None, color=None):
        self.kind, self.pixels, self.code, self.opacity = kind, pixels, code, opacity
        self.clip, self.vis, self.children, self.mask = clip, vis, list(children), mask
        self.offset, self.size, self.blob = offset, size, blob
        self.mask_offset, self.mask_size, self.color = mask_offset, mask_size or size, color


def layer(pixels, **kw):
    return Node("layer", pixels, **kw)


def folder(children, code=0, **kw):
    return Node("folder", children=children, code=code, **kw)


def adjustment(blob, **kw):
    return Node("adjust", blob=blob, **kw)


def add_folder_mask(b, fid, mask, size, offset):
    """Give folder `fid` of builder `b` a mask (the builder's folders have none): an alpha-only
    surface whose alpha is the mask value, at `offset` on the canvas."""
    img = bytearray(b"\xff" * (len(mask) * 4))
    img[3::4] = mask
    row = b._layers[fid]
    row["LayerType"] |= 2
    row["LayerMaskOffsetX"], row["LayerMaskOffsetY"] = offset
    row["LayerLayerMaskMipmap"] = b._mipmap(fid, size, bytes(img), "alpha", None, False)


def build(nodes, w=W, h=H):
    b = cb.ClipBuilder(w, h)

    def add(n, parent):
        if n.kind == "folder":
            fid = b.add_folder("f", parent=parent, composite=n.code, opacity=n.opacity, visibility=n.vis,
                               clip=n.clip)
            if n.mask is not None:
                add_folder_mask(b, fid, n.mask, n.mask_size or (w, h), n.mask_offset)
            for c in n.children:
                add(c, fid)
        elif n.kind == "adjust":
            b.add_adjustment("adj", n.blob, parent=parent, visibility=n.vis, clip=n.clip, mask=n.mask,
                             mask_offset=n.mask_offset, mask_size=n.mask_size, opacity=n.opacity, levels=False,
                             thumbnail=False)
        else:
            b.add_layer("l", n.pixels, parent=parent, opacity=n.opacity, composite=n.code, visibility=n.vis,
                        clip=n.clip, mask=n.mask, offset=n.offset, size=n.size, mask_offset=n.mask_offset,
                        mask_size=n.mask_size, levels=False, thumbnail=False, draw_color=n.color)
    for n in nodes:
        add(n, 0)
    return b.build()


def pixels_of(data, w, h):
    return [tuple(data[i:i + 4]) for i in range(0, w * h * 4, 4)]


def adjust_px(blob, px):
    """Reference adjustment for the blobs these tests use: invert (6) and brightness (1)."""
    kind = int.from_bytes(blob[:4], "big")
    if kind == 6:
        return (255 - px[0], 255 - px[1], 255 - px[2], px[3])
    if kind == 1:
        k = int.from_bytes(blob[8:12], "big", signed=True)
        return tuple(min(255, max(0, c + k)) for c in px[:3]) + (px[3],)
    raise ValueError(kind)


def source(n, w, h):
    """Canvas-size pixels of a node after placement, mask and opacity."""
    if n.kind == "folder":
        out = [(0, 0, 0, 0)] * (w * h)
        run(n.children, out, w, h)
    else:
        out = [(0, 0, 0, 0)] * (w * h)
        sw, sh = n.size or (w, h)
        src = pixels_of(n.pixels, sw, sh)
        if n.color is not None:
            src = [tuple(n.color) + (p[3],) for p in src]
        for y in range(sh):
            for x in range(sw):
                cx, cy = x + n.offset[0], y + n.offset[1]
                if 0 <= cx < w and 0 <= cy < h:
                    out[cy * w + cx] = src[y * sw + x]
    if n.mask is not None:
        mw, mh = n.mask_size or (w, h)
        for y in range(mh):
            for x in range(mw):
                # the mask moves with its layer: offset + mask offset
                cx, cy = x + n.offset[0] + n.mask_offset[0], y + n.offset[1] + n.mask_offset[1]
                if 0 <= cx < w and 0 <= cy < h:
                    p = out[cy * w + cx]
                    out[cy * w + cx] = p[:3] + (p[3] * n.mask[y * mw + x] // 255,)
    return [fade(p, n.opacity) for p in out]


def run(nodes, target, w, h):
    """Children bottom to top into target (a list of pixels), with the clipping-group rules."""
    group, group_code, group_open = None, 0, False

    def close():
        nonlocal group, group_open
        if group is not None:
            target[:] = [over(group_code, d, s) for d, s in zip(target, group)]
        group, group_open = None, False

    for n in nodes:
        visible = n.vis & 1
        if n.kind == "folder" and n.code == 30:
            close()
            if visible:
                run(n.children, target, w, h)
            continue
        if n.kind == "adjust":
            close()
            if visible:
                adjusted = [adjust_px(n.blob, p) for p in target]
                m = [255] * (w * h)
                if n.mask is not None:
                    mw, mh = n.mask_size or (w, h)
                    for y in range(mh):
                        for x in range(mw):
                            cx, cy = x + n.mask_offset[0], y + n.mask_offset[1]
                            if 0 <= cx < w and 0 <= cy < h:
                                m[cy * w + cx] = n.mask[y * mw + x]
                if n.opacity < 256:
                    # the unadjusted colour U and the adjusted A mixed by (m / 255) (o / 256)
                    adjusted = [tuple(round(u[c] + (a[c] - u[c]) * (k / 255 * (n.opacity / 256))) for c in range(3))
                                + (u[3],) for u, a, k in zip(target, adjusted, m)]
                elif n.mask is not None:
                    adjusted = [tuple(round((u[c] * (255 - k) + a[c] * k) / 255) for c in range(3)) + (u[3],)
                                for u, a, k in zip(target, adjusted, m)]
                target[:] = adjusted
            continue
        if n.clip and group_open:
            if visible and group is not None:
                group = [atop(n.code, d, s) for d, s in zip(group, source(n, w, h))]
            continue
        close()
        if n.clip:
            if visible:
                target[:] = [over(n.code, d, s) for d, s in zip(target, source(n, w, h))]
            continue
        group_open, group_code = True, n.code
        group = source(n, w, h) if visible else None
    close()


def reference(nodes, w=W, h=H):
    out = [(0, 0, 0, 0)] * (w * h)
    run(nodes, out, w, h)
    return bytes(v for p in out for v in p)


# ================================================================ helpers
def rgba(bgra: bytes) -> bytes:
    a = bytearray(bgra)
    a[0::4], a[2::4] = a[2::4], a[0::4]
    return bytes(a)


@pytest.fixture
def merged(write_clip):
    """merged(data) -> R, G, B, A bytes of the document's composite."""
    def go(data):
        doc = vellumio.ClipFile()
        assert doc.load(write_clip(data)), doc.error
        return rgba(doc.merged_image())
    return go


def noise(seed, w=W, h=H, alpha="mixed"):
    """Random R, G, B, A: alpha 0 and 255 a quarter of the time each, else random."""
    r = random.Random(seed)
    out = bytearray()
    for _ in range(w * h):
        out += bytes(r.randrange(256) for _ in range(3))
        if alpha == "mixed":
            k = r.random()
            out.append(0 if k < 0.25 else 255 if k < 0.5 else r.randrange(256))
        else:
            out.append(alpha)
    return bytes(out)


def mask_noise(seed, w=W, h=H):
    r = random.Random(seed)
    return bytes(r.choice((0, 255, r.randrange(256))) for _ in range(w * h))


def hsv_blob(kind, *words):
    return kind.to_bytes(4, "big") + (4 * len(words)).to_bytes(4, "big") + b"".join(
        w.to_bytes(4, "big", signed=True) for w in words)


INVERT = hsv_blob(6)
BRIGHTEN = hsv_blob(1, 40)


def first_diff(got, want):
    for i in range(0, len(want), 4):
        if got[i:i + 4] != want[i:i + 4]:
            return "pixel %d: got %s, want %s" % (i // 4, tuple(got[i:i + 4]), tuple(want[i:i + 4]))
    return "lengths %d vs %d" % (len(got), len(want))


def check(merged, nodes, w=W, h=H):
    got, want = merged(build(nodes, w, h)), reference(nodes, w, h)
    assert got == want, first_diff(got, want)


# ================================================================ blend modes
CODES = list(range(0, 37)) + [-1, 99, 1 << 40]


@pytest.mark.parametrize("code", CODES, ids=lambda c: "code%d" % c)
def test_blend_code_over_random_pixels(merged, code):
    """Every code, over random backdrops and sources (alpha 0, 255 and between)."""
    w, h = 48, 32
    check(merged, [layer(noise(1000 + code % 977, w, h)), layer(noise(2000 + code % 977, w, h), code=code)], w, h)


@pytest.mark.parametrize("code", [0, 2, 8], ids=lambda c: "code%d" % c)
def test_rows_around_the_vector_widths(write_clip, code):
    """Rows of 1 to 33 pixels (the vector loops' last, partial group of 16, 8 or 4), over noise
    with every alpha, with and without opacity (straight from the block planes, or through a
    row), whole and into buffers whose rows start off a 16-byte boundary."""
    for w in (1, 3, 8, 15, 17, 31, 33):
        h = 5
        for opacity in (256, 200):
            nodes = [layer(noise(40 + w, w, h)), layer(noise(80 + w, w, h), code=code, opacity=opacity)]
            want = reference(nodes, w, h)
            doc = vellumio.ClipFile()
            assert doc.load(write_clip(build(nodes, w, h))), doc.error
            bgra = doc.merged_image()
            assert rgba(bgra) == want, (w, opacity)
            buf = bytearray(w * h * 4 + 3)
            for at in (0, 1, 3):   # 1 and 3: not even 4-byte aligned
                view = memoryview(buf)[at:at + w * h * 4]
                for order, expected in (("bgra", bgra), ("rgba", want)):
                    assert doc.merged_image_into(view, order) == (w, h)
                    assert bytes(view) == expected, (w, opacity, at, order)


@pytest.mark.parametrize("code", [0, 2, 8], ids=lambda c: "code%d" % c)
def test_rows_whose_alpha_starts_and_ends_anywhere(write_clip, code):
    """A layer whose rows hold alpha only in spans that start and end at every kind of place for
    the 64-byte zero scans that find them (first and last byte of a step, across a step, the
    block's last column, the next block's first, a row without any), over noise: whole, and in
    windows whose rows start at odd columns of the blocks."""
    w, h = 300, 12
    spans = [(), ((0, 1),), ((255, 256),), ((63, 65),), ((64, 128),), ((1, 2), (254, 255)), ((256, 257),),
             ((299, 300),), ((100, 201),), ((0, 300),), ((62, 63), (191, 193)), ()]
    r = random.Random(code)
    top = bytearray(w * h * 4)
    for y, row in enumerate(spans):
        for x0, x1 in row:
            for x in range(x0, x1):
                top[(y * w + x) * 4:(y * w + x) * 4 + 4] = bytes(r.randrange(256) for _ in range(3)) + bytes([r.choice((255, 1 + r.randrange(254)))])
    nodes = [layer(noise(7, w, h)), layer(bytes(top), code=code)]
    want = reference(nodes, w, h)
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(build(nodes, w, h))), doc.error
    assert rgba(doc.merged_image()) == want
    for x, ww in ((1, 299), (3, 250), (65, 200), (255, 45), (63, 3)):
        cut = b"".join(want[(y * w + x) * 4:(y * w + x + ww) * 4] for y in range(1, h))
        assert rgba(doc.composite(rect=(x, 1, ww, h - 1))) == cut, (x, ww)


def test_unknown_codes_are_normal(merged):
    w, h = 32, 16
    bottom, top = noise(5, w, h), noise(6, w, h)
    normal = merged(build([layer(bottom), layer(top)], w, h))
    for code in (27, 30, 35, 37, 99, -1):
        assert merged(build([layer(bottom), layer(top, code=code)], w, h)) == normal, code


def test_two_known_results(merged):
    """Multiply over white gives the source; screen over black gives the source."""
    w, h = 8, 8
    src = noise(7, w, h, alpha=255)
    assert merged(build([layer(cb.solid(w, h, (255, 255, 255, 255))), layer(src, code=2)], w, h)) == src
    assert merged(build([layer(cb.solid(w, h, (0, 0, 0, 255))), layer(src, code=8)], w, h)) == src


# ClipColor: backdrop, source and the branches of the final SetLum that the pair must reach
CLIP_COLOR = [
    pytest.param(25, (250, 250, 250), (0, 0, 255), {"high"}, id="color-high"),
    pytest.param(25, (5, 5, 5), (255, 255, 0), {"low"}, id="color-low"),
    pytest.param(26, (0, 0, 255), (255, 255, 255), {"high"}, id="luminosity-high"),
    pytest.param(26, (255, 255, 0), (0, 0, 0), {"low"}, id="luminosity-low"),
    pytest.param(23, (0, 0, 255), (255, 255, 0), {"low"}, id="hue-low"),
    pytest.param(24, (255, 255, 0), (0, 0, 255), set(), id="saturation-none"),
    pytest.param(23, (250, 250, 240), (0, 0, 255), {"high"}, id="hue-high"),
    pytest.param(24, (0, 0, 250), (255, 0, 0), {"low"}, id="saturation-low"),
    pytest.param(25, (128, 128, 128), (10, 200, 30), set(), id="color-inside"),
]


@pytest.mark.parametrize("code, backdrop, src, branches", CLIP_COLOR)
def test_clip_color_branches(merged, code, backdrop, src, branches):
    seen = set()
    blend(code, [c / 255 for c in backdrop], [c / 255 for c in src], seen)
    assert seen == branches
    w, h = 4, 4
    nodes = [layer(cb.solid(w, h, backdrop + (255,))), layer(cb.solid(w, h, src + (255,)), code=code)]
    got = merged(build(nodes, w, h))
    assert got == reference(nodes, w, h)
    assert got[:4] == bytes(over(code, backdrop + (255,), src + (255,)))


# ================================================================ exactness of the short cuts
def grid(fn, w=256, h=256):
    """A w x h image whose pixel (x, y) is fn(x, y)."""
    return b"".join(bytes(fn(x, y)) for y in range(h) for x in range(w))


# The general formula on whole arrays of byte inputs, for the codes whose blend function is easy
# to write on arrays; the same operations in the same order as over() above.
BLEND_NP = {
    0: lambda a, b: b,
    2: lambda a, b: np.clip(a * b, 0.0, 1.0),
    8: lambda a, b: np.clip((a + b) - a * b, 0.0, 1.0),
    10: lambda a, b: np.clip(np.where(b >= 1, 1.0, np.minimum(a / np.maximum(1.0 - b, EPS), 1.0)), 0.0, 1.0),
    12: lambda a, b: np.clip(a + b, 0.0, 1.0),
    21: lambda a, b: np.clip(np.abs(a - b), 0.0, 1.0),
}


def to_byte_np(x):
    v = x * 255.0
    return np.where(v > 0, np.where(v >= 255, 255, np.rint(v)), 0).astype(np.int64)


def over_np(code, sa, da, cb_, cs):
    """(colour byte, alpha byte) of the general merge for broadcastable integer arrays."""
    u = np.arange(256, dtype=np.float64) / 255.0
    Sa, Da, Cb, Cs = u[sa], u[da], u[cb_], u[cs]
    ao = (1 - Sa) * Da + Sa
    if code in (10, 12):
        c = (Sa * (1 - Da) * Cs + Da * BLEND_NP[code](Cb, Sa * Cs)) / np.maximum(ao, EPS)
    else:
        c = ((1 - Sa) * Da * Cb + ((1 - Da) * Sa * Cs + Sa * Da * BLEND_NP[code](Cb, Cs))) / np.maximum(ao, EPS)
    c = np.where(ao > 0, c, 0.0)
    return to_byte_np(c), to_byte_np(ao)


ALL = np.arange(256)


def test_opaque_normal_source_is_copied():
    """Normal code, source alpha 255: the general formula gives the source bytes for every
    destination alpha, destination colour and source colour."""
    da, cb_, cs = ALL[:, None, None], ALL[None, :, None], ALL[None, None, :]
    colour, alpha = over_np(0, 255, da, cb_, cs)
    assert np.array_equal(colour, np.broadcast_to(cs, colour.shape)) and np.all(alpha == 255)


@pytest.mark.parametrize("code", sorted(BLEND_NP), ids=lambda c: "code%d" % c)
def test_source_over_empty_pixel_is_copied(code):
    """Source alpha above 0 over a destination of alpha 0: the result is the source itself, for
    every source alpha, source colour and (ignored) destination colour."""
    sa, cb_, cs = ALL[1:, None, None], ALL[None, :, None], ALL[None, None, :]
    colour, alpha = over_np(code, sa, 0, cb_, cs)
    assert np.array_equal(colour, np.broadcast_to(cs, colour.shape))
    assert np.array_equal(alpha, np.broadcast_to(sa, alpha.shape))


@pytest.mark.parametrize("code", [10, 12], ids=lambda c: "code%d" % c)
def test_premultiplied_codes_with_transparent_source(code):
    """Codes 10 and 12 with source alpha 0: an empty destination becomes 0, 0, 0, 0; any other is
    unchanged, whatever the source colour."""
    da, cb_, cs = ALL[:, None, None], ALL[None, :, None], ALL[None, None, :]
    colour, alpha = over_np(code, 0, da, cb_, cs)
    want = np.where(da == 0, 0, cb_)
    assert np.array_equal(colour, np.broadcast_to(want, colour.shape))
    assert np.array_equal(alpha, np.broadcast_to(da, alpha.shape))


def test_array_formula_agrees_with_pixel_formula():
    r = random.Random(9)
    for code in BLEND_NP:
        for _ in range(300):
            d = tuple(r.randrange(256) for _ in range(4))
            s_ = tuple(r.randrange(256) for _ in range(4))
            colour, alpha = over_np(code, s_[3], d[3], np.array(d[:3]), np.array(s_[:3]))
            assert tuple(colour) + (int(alpha),) == over(code, d, s_), (code, d, s_)


def test_opaque_destination_needs_no_division():
    """(1 - Sa) + Sa is exactly 1 for every byte: over an opaque pixel Ao = 1."""
    for sa in range(256):
        assert (1 - sa / 255) * 1.0 + sa / 255 == 1.0


# B as an integer numerator over 65025, for the codes the merge over an opaque pixel computes in
# integers (normal, multiply, screen, overlay)
INTEGER_FORMS = {
    0: (lambda a, b: b + 0 * a, lambda cb_, cs: 255 * cs + 0 * cb_),
    2: (lambda a, b: a * b, lambda cb_, cs: cb_ * cs),
    8: (lambda a, b: (a + b) - a * b, lambda cb_, cs: 255 * cb_ + 255 * cs - cb_ * cs),
    14: (lambda a, b: np.where(a <= 0.5, 2.0 * b * a, 1.0 - 2.0 * (1.0 - b) * (1.0 - a)),
         lambda cb_, cs: np.where(cb_ <= 127, 2 * cb_ * cs, 65025 - 2 * (255 - cb_) * (255 - cs))),
}


@pytest.mark.parametrize("code", sorted(INTEGER_FORMS), ids=lambda c: "code%d" % c)
def test_integer_merge_over_opaque_equals_double_formula(code):
    """Over an opaque pixel (and atop a group) the colour is C = (1 - Sa)*Cb + Sa*B. For these
    codes the compositor computes it as (2N + 65025) // 130050 with N = (255 - sa)*cb*255 + sa*nb;
    this is the double formula's byte for every (sa, cb, cs)."""
    unit = np.arange(256, dtype=np.float64) / 255.0
    a, b = unit[:, None], unit[None, :]
    cb_, cs = np.arange(256, dtype=np.int64)[:, None], np.arange(256, dtype=np.int64)[None, :]
    double_b, integer_b = INTEGER_FORMS[code]
    bb = np.clip(double_b(a, b), 0.0, 1.0)
    nb = integer_b(cb_, cs)
    for sa in range(1, 256):
        v = ((1.0 - unit[sa]) * a + unit[sa] * bb) * 255.0
        want = np.where(v > 0, np.where(v >= 255, 255, np.rint(v)), 0)   # rint: ties to even
        got = (2 * ((255 - sa) * cb_ * 255 + sa * nb) + 65025) // 130050
        assert np.array_equal(got, want), sa


def test_rounding_by_one_multiply():
    """The wide loops round t = x + 128 (0 <= x <= 65025) to (t + (t >> 8)) >> 8 with the high
    half of one 16-bit multiply, (t * 257) >> 16: the same for every such t."""
    t = np.arange(128, 65025 + 128 + 1, dtype=np.int64)
    assert np.array_equal((t * 257) >> 16, (t + (t >> 8)) >> 8)


def test_normal_merge_in_16_bit_lanes_equals_double_formula():
    """Normal code over an opaque pixel, four pixels at a time: with m = (255 - sa)*cb + sa*cs the
    byte is ((m + 128) + ((m + 128) >> 8)) >> 8, for every (sa, cb, cs) including sa 0 and 255."""
    unit = np.arange(256, dtype=np.float64) / 255.0
    cb_, cs = np.arange(256)[:, None], np.arange(256)[None, :]
    for sa in range(256):
        v = ((1.0 - unit[sa]) * unit[cb_] + unit[sa] * unit[cs]) * 255.0
        want = np.where(v > 0, np.where(v >= 255, 255, np.rint(v)), 0)
        t = (255 - sa) * cb_ + sa * cs + 128
        assert np.array_equal((t + (t >> 8)) >> 8, want), sa


@pytest.mark.parametrize("code", [2, 8], ids=lambda c: "code%d" % c)
def test_opaque_product_in_16_bit_lanes_equals_double_formula(code):
    """Multiply and screen of an opaque source over an opaque pixel, four pixels at a time: with
    r = ((t + 128) + ((t + 128) >> 8)) >> 8 for t = cb*cs the byte is r (multiply) or cb + cs - r
    (screen), for every (cb, cs)."""
    unit = np.arange(256, dtype=np.float64) / 255.0
    double_b = INTEGER_FORMS[code][0]
    v = np.clip(double_b(unit[:, None], unit[None, :]), 0.0, 1.0) * 255.0
    want = np.where(v > 0, np.where(v >= 255, 255, np.rint(v)), 0)
    cb_, cs = np.arange(256)[:, None], np.arange(256)[None, :]
    t = cb_ * cs + 128
    r = (t + (t >> 8)) >> 8
    assert np.array_equal(r if code == 2 else cb_ + cs - r, want)


@pytest.mark.parametrize("code", [0, 2, 8, 10, 12, 26], ids=lambda c: "code%d" % c)
def test_short_cuts_in_the_library(merged, code):
    """The library on exhaustive grids: every (destination alpha, source value) pair under an
    opaque source, every (source alpha, source value) pair over an empty canvas."""
    w = h = 256
    backdrop = grid(lambda x, y: ((x * 5) & 255, (y * 3) & 255, x ^ y, x), w, h)       # alpha = column
    opaque = grid(lambda x, y: (y, 255 - y, (x + y) & 255, 255), w, h)
    got = merged(build([layer(backdrop), layer(opaque, code=code)], w, h))
    want = b"".join(bytes(over(code, backdrop[i:i + 4], opaque[i:i + 4])) for i in range(0, len(got), 4))
    assert got == want, first_diff(got, want)
    if code == 0:
        assert got[(w * h - 1) * 4:] == opaque[-4:] and all(
            got[i:i + 4] == opaque[i:i + 4] for i in range(0, len(got), 4 * 37))
    alone = grid(lambda x, y: (y, (x * 7) & 255, 255 - y, x), w, h)                  # alpha = column
    got = merged(build([layer(alone, code=code)], w, h))
    want = bytearray(alone)
    for i in range(0, len(want), 4):
        if want[i + 3] == 0:
            want[i:i + 4] = b"\0\0\0\0"
    assert got == bytes(want)


# ================================================================ rounding and opacity
# (backdrop, source) pairs whose merged red is exactly 127.5 or 126.5 before rounding
TIES = [
    pytest.param((0, 0, 0, 2), (254, 0, 0, 2), 128, id="127.5-to-128"),
    pytest.param((254, 0, 0, 2), (0, 0, 0, 2), 126, id="126.5-to-126"),
]


@pytest.mark.parametrize("backdrop, src, red", TIES)
def test_ties_round_to_even(merged, backdrop, src, red):
    sa, da = src[3] / 255, backdrop[3] / 255
    ao = (1 - sa) * da + sa
    cb_, cs = backdrop[0] / 255, src[0] / 255
    exact = ((1 - sa) * da * cb_ + ((1 - da) * sa * cs + sa * da * cs)) / ao * 255
    assert exact in (127.5, 126.5) and round(exact) == red
    nodes = [layer(cb.solid(2, 2, backdrop)), layer(cb.solid(2, 2, src))]
    assert merged(build(nodes, 2, 2))[0] == red


OPACITY = [
    pytest.param(255, 255, 254, id="255-gives-254"),
    pytest.param(128, 255, 127, id="half"),
    pytest.param(256, 255, 255, id="256-opaque"),
    pytest.param(300, 200, 200, id="above-256-untouched"),
    pytest.param(0, 255, 0, id="zero"),
    pytest.param(-1, 200, (200 * -1 >> 8) & 255, id="negative-32-bit"),
    pytest.param(77, 3, 0, id="small-alpha"),
]


@pytest.mark.parametrize("opacity, alpha, want", OPACITY)
def test_opacity_shift(merged, opacity, alpha, want):
    got = merged(build([layer(cb.solid(2, 2, (10, 20, 30, alpha)), opacity=opacity)], 2, 2))
    assert got[3] == want
    assert got[:3] == (bytes((10, 20, 30)) if want else b"\0\0\0")


def test_empty_document_and_fresh_clipfile(merged):
    assert merged(build([], 5, 3)) == bytes(5 * 3 * 4)
    with pytest.raises(RuntimeError, match="not loaded"):   # not empty bytes: a transparent look-alike
        vellumio.ClipFile().merged_image()


# ================================================================ visibility, placement, colour
@pytest.mark.parametrize("vis", range(6), ids=lambda v: "visibility%d" % v)
def test_visibility_bit_0(merged, vis):
    nodes = [layer(noise(1), vis=vis)]
    got = merged(build(nodes))
    assert got == (cb.solid(W, H, (0, 0, 0, 0)) if vis % 2 == 0 else reference(nodes))
    if vis % 2:
        assert got != bytes(W * H * 4)


PLACEMENT = [
    pytest.param(dict(offset=(5, 3), size=(10, 6)), id="inside"),
    pytest.param(dict(offset=(-4, -2), size=(12, 8)), id="negative"),
    pytest.param(dict(offset=(-8, -8), size=(40, 30)), id="larger-than-canvas"),
    pytest.param(dict(offset=(W - 3, H - 2), size=(10, 10)), id="past-the-edge"),
    pytest.param(dict(offset=(W + 5, 0), size=(4, 4)), id="off-canvas"),
]


@pytest.mark.parametrize("where", PLACEMENT)
def test_surface_placement(merged, where):
    w, h = where["size"]
    check(merged, [layer(noise(3)), layer(noise(4, w, h), **where)])


def sparse(seed, w, h, boxes):
    """Noise inside the given boxes, transparent elsewhere (so whole blocks stay empty)."""
    src, out = noise(seed, w, h), bytearray(w * h * 4)
    for x0, y0, x1, y1 in boxes:
        for y in range(y0, y1):
            out[(y * w + x0) * 4:(y * w + x1) * 4] = src[(y * w + x0) * 4:(y * w + x1) * 4]
    return bytes(out)


def test_layers_of_many_blocks(merged):
    """Surfaces of several 256 x 256 blocks, some recorded empty, at offsets that are not block
    multiples, with a mask on its own grid, an init colour and a clipped layer."""
    w, h = 560, 300
    nodes = [
        layer(sparse(50, w, h, [(0, 0, 40, 300), (500, 250, 560, 300)])),
        layer(sparse(51, 700, 420, [(100, 20, 380, 60), (600, 300, 700, 420)]), size=(700, 420), offset=(-90, -70),
              code=2, mask=mask_noise(52, 600, 320), mask_size=(600, 320), mask_offset=(-20, -10)),
        layer(sparse(53, w, h, [(250, 100, 270, 290)]), clip=1, opacity=200),
        layer(sparse(54, 300, 200, [(0, 0, 300, 200)]), size=(300, 200), offset=(270, 120), opacity=77),
    ]
    check(merged, nodes, w, h)


def plain_stack(w, h):
    """A stack of plain layers over several 256 x 256 cells: modes with and without an integer
    form, a hidden layer, a mask, opacity, surfaces placed on the cell grid and off it, a
    premultiplied code, and a base with a clipped layer on it."""
    return [
        layer(sparse(60, w, h, [(0, 0, w, h)])),
        layer(sparse(61, w, h, [(10, 10, 120, 90), (250, 240, w - 20, h)]), code=2),
        layer(sparse(62, w, h, [(0, 0, w, h)]), vis=0),
        layer(sparse(63, w, h, [(200, 200, 300, 280)]), code=8, opacity=150, mask=mask_noise(64, w, h)),
        layer(sparse(65, 100, 90, [(0, 0, 100, 90)]), size=(100, 90), offset=(256, 0), code=14),
        layer(sparse(66, w, h, [(40, 150, w - 10, 170)]), code=25),
        layer(sparse(67, 120, 70, [(0, 0, 120, 70)]), size=(120, 70), offset=(200, 230), code=2),
        layer(sparse(68, w, h, [(100, 100, w, 140)]), code=21, opacity=255),
        layer(sparse(69, w, h, [(0, 250, w, h)]), code=10),
        layer(sparse(70, w, h, [(60, 60, w - 5, 90)]), code=3, opacity=90),
        layer(sparse(71, w, h, [(0, 0, w, h)])),
        layer(sparse(72, w, h, [(50, 0, 70, h)]), clip=1, code=2),
        layer(sparse(73, w, h, [(250, 10, w - 1, h - 1)]), code=16),
        layer(sparse(74, w, h, [(0, 20, w, 40), (0, 260, w, 280)]), code=6),
    ]


def group_stack(w, h):
    """Clipping groups over several 256 x 256 cells among plain layers: a base in a mode with
    opacity whose clipped layers cover cells it leaves empty, a hidden clipped layer, clipped
    layers with a mask, a layer colour and an on-grid offset, a hidden base with a shown clipped
    layer, two groups in a row, and a group that ends the stack."""
    return [
        layer(sparse(80, w, h, [(0, 0, w, h)])),
        layer(sparse(81, w, h, [(20, 30, 200, 240), (270, 0, w, 60)]), code=2, opacity=170),
        layer(sparse(82, w, h, [(0, 0, w, h)]), clip=1, code=8),
        layer(sparse(83, w, h, [(0, 0, w, h)]), clip=1, vis=0),
        layer(sparse(84, w, h, [(100, 100, w, h)]), clip=1, opacity=140, mask=mask_noise(85, w, h)),
        layer(sparse(86, w, h, [(0, 200, w, 260)]), code=21),
        layer(sparse(87, w, h, [(0, 0, w, h)]), vis=0),
        layer(sparse(88, w, h, [(0, 0, w, h)]), clip=1),
        layer(sparse(89, w, h, [(240, 0, 280, h)]), code=14),
        layer(sparse(90, 44, 270, [(0, 0, 44, 270)]), size=(44, 270), offset=(256, 0), clip=1, code=2),
        layer(sparse(91, w, h, [(5, 5, w - 5, h - 5)]), opacity=200),
        layer(sparse(92, w, h, [(0, 0, w, h)]), clip=1, code=15, color=(250, 20, 90)),
        layer(sparse(93, w, h, [(50, 50, 150, 150)]), code=8),
        layer(sparse(94, w, h, [(0, 0, w, h)]), clip=1, code=26),
    ]


@functools.lru_cache(maxsize=2)
def stack_case(kind):
    """(width, height, document bytes, reference R, G, B, A bytes) of plain_stack or group_stack,
    computed once."""
    w, h = 300, 270
    nodes = plain_stack(w, h) if kind == "plain" else group_stack(w, h)
    return w, h, build(nodes, w, h), reference(nodes, w, h)


@pytest.mark.parametrize("kind", ["plain", "groups"])
@pytest.mark.parametrize("threads", [1, 2, 7])
def test_stack_of_plain_layers(merged, write_clip, threads, kind):
    """Consecutive plain layers and clipping groups are merged cell by cell rather than layer by
    layer (a group in the cell's part, not a canvas-size buffer); the result is the layer-by-layer
    reference, whole and through windows, on any number of threads."""
    w, h, data, want = stack_case(kind)
    vellumio.set_threads(threads)
    try:
        got = merged(data)
        assert got == want, first_diff(got, want)
        doc = vellumio.ClipFile()
        assert doc.load(write_clip(data)), doc.error
        for x, y, ww, hh in [(100, 120, 170, 140), (256, 0, 44, 270), (3, 255, 297, 2)]:
            cut = b"".join(want[((y + j) * w + x) * 4:((y + j) * w + x + ww) * 4] for j in range(hh))
            assert rgba(doc.composite(rect=(x, y, ww, hh))) == cut, (x, y, ww, hh)
    finally:
        vellumio.set_threads(1)


def patches(seed, w, h, boxes):
    """Random R, G, B, A (every alpha) inside the boxes, transparent elsewhere; numpy, for large
    canvases."""
    r = np.random.default_rng(seed)
    out = np.zeros((h, w, 4), np.uint8)
    for x0, y0, x1, y1 in boxes:
        out[y0:y1, x0:x1] = r.integers(0, 256, (y1 - y0, x1 - x0, 4), np.uint8)
    return out.tobytes()


@pytest.mark.parametrize("threads", [1, 2])
def test_large_result_merged_apart(write_clip, threads):
    """A result far larger than the caches, whose plain layers and clipping group make the whole
    composite: each cell is merged apart and written once, in B, G, R, A order. The bytes are those
    of the R, G, B, A composite and of windows (merged in place), with empty cells, partial cells
    at the edges, and into buffers whose rows start off any 16-byte boundary."""
    w, h = 2100, 2050   # 17.2 MB: partial cells on the right and at the bottom
    nodes = [
        layer(patches(1, w, h, [(0, 0, 300, 300), (2000, 1900, 2100, 2050)])),
        layer(patches(2, w, h, [(250, 250, 900, 600)]), code=2, opacity=180),
        layer(patches(3, w, h, [(200, 200, 700, 700)]), clip=1, code=8),
        layer(patches(4, w, h, [(1030, 1500, 1800, 1530)]), code=0),
    ]
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(build(nodes, w, h))), doc.error
    vellumio.set_threads(threads)
    try:
        bgra = doc.merged_image()
        want = doc.merged_image(order="rgba")
        assert rgba(bgra) == want
        assert np.frombuffer(want, np.uint8)[3::4].any()
        for x, y, ww, hh in [(240, 240, 700, 400), (1990, 1890, 110, 160)]:
            cut = b"".join(want[((y + j) * w + x) * 4:((y + j) * w + x + ww) * 4] for j in range(hh))
            assert rgba(doc.composite(rect=(x, y, ww, hh))) == cut, (x, y, ww, hh)
        buf = bytearray(w * h * 4 + 12)
        for at in (4, 3):
            view = memoryview(buf)[at:at + w * h * 4]
            assert doc.merged_image_into(view) == (w, h)
            assert view == bgra, at
    finally:
        vellumio.set_threads(1)


# ---------------------------------------------------------------- tiles merged from their blocks
TW, TH = 600, 530   # 3 x 3 cells of 256, the last ones partial


def tile_image(seed, w=TW, h=TH, edges=False):
    """R, G, B, A of w x h: random colour, alpha 0 or 255 in patches, random in between. With
    `edges`, alpha only on the rows and columns at block edges (0, 255, 256, 511, 512)."""
    r = np.random.default_rng(seed)
    px = r.integers(0, 256, (h, w, 4), np.uint8)
    y, x = np.mgrid[0:h, 0:w]
    a = px[..., 3]
    a[((x // 37 + y // 23) % 3) == 0] = 0
    a[((x // 53 + y // 41) % 4) == 1] = 255
    if edges:
        on = np.isin(x % 256, (0, 255)) | np.isin(y % 256, (0, 255))
        a[~on] = 0
    return px.tobytes()


def small_record_layer(b, name, seed, cell=(1, 1), record=(100, 70), broken=False, **kw):
    """A canvas-size layer whose one block with data is a record of `record` pixels, smaller than
    its 256 x 256 cell (`cell`: column, row): the rest of the cell is transparent. `broken`: the
    record claims 4 bytes more than its stream inflates to (the block is damage)."""
    cols, rows = (TW + 255) // 256, (TH + 255) // 256
    rw, rh = record
    records = [cb.block_record(k, None) for k in range(cols * rows)]
    k = cell[1] * cols + cell[0]
    planes = cb.encode_planes(tile_image(seed, rw, rh), "rgba", rw, rh)
    records[k] = cb.block_record(k, planes, rw, rh, usize=len(planes) + 4 if broken else None)
    first = len(b.rows["Offscreen"])   # the render surface comes first, a mask after it
    b.add_layer(name, None, levels=False, thumbnail=False, **kw)
    row = b.rows["Offscreen"][first]
    row["Attribute"] = cb.attribute(TW, TH, [len(r) for r in records])
    b.add_external(row["BlockData"], b"".join(records) + cb.trailers(len(records)))


# each case: the layers as (name, builder add_layer arguments); "small" adds a layer whose block
# record is smaller than its cell (small_record_layer)
FROM_BLOCKS = [
    pytest.param([("a", dict(seed=1)), ("b", dict(seed=2, composite=2)), ("c", dict(seed=3, composite=8, opacity=180)),
                  ("d", dict(seed=4, composite=14, opacity=255)), ("e", dict(seed=5, composite=25))],
                 id="partly-transparent-modes-opacity"),
    pytest.param([("a", dict(seed=6, edges=True)), ("b", dict(seed=7, edges=True, composite=2)),
                  ("c", dict(seed=8, edges=True, composite=8, offset=(1, -1)))], id="alpha-at-block-edges"),
    pytest.param([("a", dict(seed=9)), ("b", dict(seed=10, offset=(-70, 30), composite=2)),
                  ("c", dict(seed=11, size=(300, 200), offset=(170, 260), composite=21)),
                  ("d", dict(seed=12, offset=(256, -256)))], id="off-grid-offsets"),
    pytest.param([("a", dict(seed=13)), ("b", dict(seed=14, clip=1, composite=2)),
                  ("c", dict(seed=15, clip=1, opacity=120, offset=(9, 4))), ("d", dict(seed=16, visibility=0)),
                  ("e", dict(seed=17, composite=8)), ("f", dict(seed=18, clip=1, visibility=0))],
                 id="clipping-hidden"),
    pytest.param([("a", dict(seed=19, mask=True)), ("b", dict(seed=20, composite=2)),
                  ("c", dict(seed=21, mask=True, clip=1)), ("d", dict(seed=22, draw_color=(10, 200, 30)))],
                 id="masks-layer-colour"),
    pytest.param([("a", dict(seed=23)), ("b", dict(seed=24, layout="grey1", composite=2)),
                  ("c", dict(seed=25, layout="grey8", opacity=99)), ("d", dict(seed=26, layout="alpha", composite=8))],
                 id="grey-and-alpha-layouts"),
    pytest.param([("a", dict(seed=27)), ("small", dict(seed=28, composite=2)),
                  ("small", dict(seed=29, cell=(2, 2), record=(40, 256), opacity=200))], id="record-smaller-than-cell"),
    pytest.param([("a", dict(seed=30)), ("small", dict(seed=31, cell=(0, 1), broken=True, composite=8)),
                  ("b", dict(seed=32, composite=2))], id="damaged-block"),
]


def from_blocks_document(layers, twin):
    """The document of one FROM_BLOCKS case. With `twin`, every layer without a mask gets a mask
    of 255 (which leaves its alpha as it is), so its tiles take the layer-window reader instead
    of being merged from their blocks: the two documents must composite to the same bytes."""
    b = cb.ClipBuilder(TW, TH)
    for name, args in layers:
        args = dict(args)
        opaque_mask = dict(mask=b"\xff" * 256, mask_size=(16, 16)) if twin else {}
        if name == "small":
            small_record_layer(b, name, **args, **opaque_mask)
            continue
        seed, edges = args.pop("seed"), args.pop("edges", False)
        w, h = args.get("size", (TW, TH))
        if args.pop("mask", False):
            opaque_mask = dict(mask=np.random.default_rng(seed + 100).integers(0, 256, w * h, np.uint8).tobytes())
        b.add_layer(name, tile_image(seed, w, h, edges), levels=False, thumbnail=False, **args, **opaque_mask)
    return b.build()


@pytest.mark.parametrize("layers", FROM_BLOCKS)
def test_tiles_merged_from_blocks_match_drawn_tiles(layers, write_clip):
    """Tiles of layers without mask or fill colour are merged straight from their inflated
    blocks; the same layers with a mask of 255 take the tile drawn by the layer-window reader.
    Same bytes whole, through windows and into a buffer holding other bytes (which the composite
    clears cell by cell when a run of plain layers starts it), same damage, on 1, 2 and 7
    threads."""
    paths = [write_clip(from_blocks_document(layers, twin), "twin%d.clip" % twin) for twin in (False, True)]
    results = []
    try:
        for n in (1, 2, 7):
            vellumio.set_threads(n)
            for path in paths:
                doc = vellumio.ClipFile()
                assert doc.load(path), doc.error
                with warnings.catch_warnings():
                    warnings.simplefilter("ignore", vellumio.DamageWarning)
                    out = [doc.merged_image()] + [doc.composite(rect=r) for r in [(100, 120, 300, 240), (255, 0, 2, TH),
                                                                                  (0, 255, TW, 3), (513, 1, 87, 529)]]
                    # into a buffer holding other bytes, in both orders
                    for order in ("bgra", "rgba"):
                        buf = bytearray(b"\x5a\xa5\x01\xfe" * (TW * TH))
                        assert doc.merged_image_into(buf, order) == (TW, TH)
                        out.append(bytes(buf))
                damage = sorted((d["layer_index"], d["block"], d["reason"]) for d in doc.damaged_blocks)
                results.append((out, damage))
    finally:
        vellumio.set_threads(1)
    assert all(r == results[0] for r in results[1:])
    merged, into_bgra, into_rgba = results[0][0][0], results[0][0][-2], results[0][0][-1]
    assert into_bgra == merged and into_rgba == rgba(merged)
    assert (results[0][1] != []) == any(args.get("broken") for _, args in layers)
    assert any(p[3] for p in np.frombuffer(results[0][0][0], np.uint8).reshape(-1, 4)[::97])


# the documents' merged image in both orders and each layer's image, hashed, in a child whose
# VELLUMIO_SIMD lowers the vector loops the composite may choose
WIDTH_CHILD = """
import hashlib, json, sys, warnings
import vellumio
out = {}
with warnings.catch_warnings():
    warnings.simplefilter("ignore", vellumio.DamageWarning)
    for path in sys.argv[1:]:
        doc = vellumio.ClipFile()
        assert doc.load(path), doc.error
        parts = [doc.merged_image(), doc.merged_image(order="rgba"), doc.composite(rect=(doc.width // 7, doc.height // 5, doc.width // 2 + 1, doc.height // 3 + 1))]
        parts += [doc.layer_image(i, order=o) for i in range(len(doc.layers)) for o in ("bgra", "rgba")]
        out[path] = [hashlib.sha256(p).hexdigest() for p in parts]
print(json.dumps(out))
"""


def test_vector_widths_give_the_same_bytes(tmp_path):
    """The row loops run sixteen, eight or four pixels at a time as the processor allows;
    VELLUMIO_SIMD lowers that choice, so every width this processor has gives the same composite
    and layer bytes, on every layer table case and every sample."""
    import json
    import os
    import subprocess
    import sys
    paths = []
    for k, case in enumerate(FROM_BLOCKS):
        path = tmp_path / ("case%d.clip" % k)
        path.write_bytes(from_blocks_document(case.values[0], False))
        paths.append(str(path))
    paths += sample_paths()
    results = {}
    for width in ("sse2", "avx2", "best"):
        env = dict(os.environ, VELLUMIO_SIMD=width)
        run = subprocess.run([sys.executable, "-c", WIDTH_CHILD] + paths, env=env, capture_output=True,
                             text=True, cwd=str(tmp_path))
        assert run.returncode == 0, run.stderr
        results[width] = json.loads(run.stdout)
    for path in paths:
        assert results["sse2"][path] == results["best"][path], path
        assert results["avx2"][path] == results["best"][path], path


def test_init_colour_layer(merged, write_clip):
    """A render surface without pixel data but with an init colour is that colour everywhere."""
    b = cb.ClipBuilder(300, 20)
    b.add_layer("fill", None, init_color=0x20406080, levels=False, thumbnail=False)
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(b.build()))
    assert rgba(doc.merged_image()) == cb.solid(300, 20, (0x20, 0x40, 0x60, 0x80))


MASKS = [
    pytest.param(dict(), id="aligned"),
    pytest.param(dict(mask_offset=(3, 2), mask_size=(10, 8)), id="smaller-offset"),
    pytest.param(dict(mask_offset=(-5, -4), mask_size=(40, 30)), id="larger-negative"),
]


@pytest.mark.parametrize("where", MASKS)
def test_mask_placement(merged, where):
    size = where.get("mask_size", (W, H))
    nodes = [layer(noise(8)), layer(noise(9), code=2, opacity=200, mask=mask_noise(10, *size), **where)]
    check(merged, nodes)


def test_mask_value_arithmetic(merged):
    """alpha 200 under mask value 128 becomes 200 * 128 // 255 = 100; outside the mask it keeps 200."""
    nodes = [layer(cb.solid(4, 2, (1, 2, 3, 200)), mask=bytes([128, 0, 255, 128]), mask_size=(2, 2),
                   size=(4, 2), mask_offset=(1, 0))]
    got = merged(build(nodes, 4, 2))
    assert [got[i + 3] for i in range(0, 16, 4)] == [200, 100, 0, 200]


def test_layer_colour_keeps_alpha(merged):
    """A layer with a layer colour is drawn in that colour; a paper layer stores black pixels."""
    paper = cb.solid(W, H, (0, 0, 0, 255))
    got = merged(build([layer(paper, color=(255, 255, 255))]))
    assert got == cb.solid(W, H, (255, 255, 255, 255))
    check(merged, [layer(noise(11), color=(30, 60, 90)), layer(noise(12), code=2)])


# ================================================================ clipping groups
def base_img(seed):
    """Partly transparent base: a ring of alpha values around a transparent hole."""
    out = bytearray(noise(seed))
    for y in range(H):
        for x in range(W):
            i = (y * W + x) * 4
            out[i + 3] = 0 if 8 <= x < 14 and 5 <= y < 10 else (x * 11 + y * 5) & 255
    return bytes(out)


CLIPPING = [
    pytest.param([layer(noise(20)), layer(base_img(21)), layer(noise(22), clip=1)], id="normal-atop"),
    pytest.param([layer(noise(20)), layer(base_img(21), opacity=180), layer(noise(22), clip=1, code=2, opacity=150),
                  layer(noise(23), clip=1, code=26)], id="modes-and-opacity"),
    pytest.param([layer(noise(20)), layer(base_img(21), code=2), layer(noise(22), clip=1, code=8)],
                 id="group-enters-with-base-mode"),
    pytest.param([layer(noise(20)), layer(base_img(21), mask=mask_noise(5)), layer(noise(22), clip=1, mask=mask_noise(6))],
                 id="masks"),
    pytest.param([layer(noise(22), clip=1), layer(noise(23), clip=1, code=2)], id="no-base-drawn-unclipped"),
    pytest.param([layer(noise(20)), layer(base_img(21), vis=0), layer(noise(22), clip=1)], id="hidden-base-hides-group"),
    pytest.param([layer(noise(20)), layer(base_img(21), vis=2), layer(noise(22), clip=1, vis=4),
                  layer(noise(23), clip=1)], id="hidden-base-hidden-clipped"),
    pytest.param([layer(base_img(21)), layer(noise(22), clip=1, vis=0), layer(noise(23), clip=1, code=2)],
                 id="hidden-clipped-skipped"),
    pytest.param([layer(base_img(21)), layer(noise(22), clip=1), layer(noise(24)), layer(noise(23), clip=1)],
                 id="next-unclipped-starts-group"),
    pytest.param([layer(base_img(21)), folder([layer(noise(22))], code=30), layer(noise(23), clip=1)],
                 id="pass-through-ends-group"),
    pytest.param([layer(base_img(21)), adjustment(INVERT), layer(noise(23), clip=1)], id="adjustment-ends-group"),
    pytest.param([layer(base_img(21)), adjustment(INVERT, vis=0), layer(noise(23), clip=1)],
                 id="hidden-adjustment-ends-group"),
    pytest.param([layer(noise(20)), layer(base_img(21)), folder([layer(noise(22)), layer(noise(23), code=2)],
                                                            clip=1, opacity=200, code=8)], id="clipped-isolated-folder"),
    pytest.param([layer(base_img(21)), folder([layer(noise(22))], code=30, clip=1), layer(noise(23), clip=1)],
                 id="clipped-pass-through-folder"),
    pytest.param([layer(noise(20)), folder([layer(base_img(21)), layer(noise(22), code=2)], opacity=190, code=2),
                  layer(noise(23), clip=1, code=25)], id="folder-as-base"),
    pytest.param([folder([layer(base_img(21))]), folder([layer(noise(22), clip=1)])], id="no-clipping-across-folders"),
    pytest.param([layer(noise(20)), layer(base_img(21)), layer(noise(22), clip=1, code=10),
                  layer(noise(23), clip=1, code=12)], id="premultiplied-atop"),
]


@pytest.mark.parametrize("nodes", CLIPPING)
def test_clipping_groups(merged, nodes):
    check(merged, nodes)


def test_clipped_layer_only_where_base_has_alpha(merged):
    """Over a base pixel of alpha 0 a clipped layer contributes nothing; the base alpha is kept."""
    base = cb.rect(4, 1, (0, 0, 2, 1), (10, 20, 30, 100))
    got = merged(build([layer(base, size=(4, 1)), layer(cb.solid(4, 1, (200, 0, 0, 255)), size=(4, 1), clip=1)], 4, 1))
    assert got == bytes((200, 0, 0, 100)) * 2 + bytes(8)


# ================================================================ folders and adjustment layers
FOLDERS = [
    pytest.param([layer(noise(30)), folder([layer(noise(31)), adjustment(INVERT)])], id="isolated-adjustment"),
    pytest.param([layer(noise(30)), folder([layer(noise(31)), adjustment(INVERT)], code=30)],
                 id="pass-through-adjustment"),
    pytest.param([layer(noise(30)), folder([layer(noise(31), code=2)], opacity=128)], id="isolated-opacity"),
    pytest.param([layer(noise(30)), folder([layer(noise(31), code=2)], opacity=128, code=30)],
                 id="pass-through-ignores-opacity"),
    pytest.param([layer(noise(30)), folder([layer(noise(31))], mask=mask_noise(3))], id="isolated-folder-mask"),
    pytest.param([layer(noise(30)), folder([layer(noise(31))], mask=mask_noise(3, 40, 30), mask_size=(40, 30),
                                           mask_offset=(-5, -4), opacity=100)], id="folder-mask-offset"),
    pytest.param([layer(noise(30)), folder([layer(noise(31)), folder([layer(noise(32), code=21)], code=30),
                                            folder([layer(noise(33), code=5)], code=8)], code=16)], id="nested"),
    pytest.param([layer(noise(30)), folder([layer(noise(31))], vis=0), folder([layer(noise(32))], vis=4, code=30)],
                 id="hidden-folders"),
    pytest.param([layer(noise(30)), adjustment(BRIGHTEN, mask=mask_noise(4))], id="adjustment-through-mask"),
    pytest.param([layer(noise(30)), adjustment(BRIGHTEN, mask=mask_noise(4, 10, 6), mask_size=(10, 6),
                                               mask_offset=(4, 3))], id="adjustment-mask-offset"),
    pytest.param([adjustment(INVERT), layer(noise(30), code=10), layer(noise(31), code=12)],
                 id="premultiplied-clears-transparent"),
    pytest.param([layer(noise(30)), adjustment(INVERT, opacity=179)], id="adjustment-opacity"),
    pytest.param([layer(noise(30)), adjustment(BRIGHTEN, opacity=77, mask=mask_noise(4, 10, 6), mask_size=(10, 6),
                                               mask_offset=(4, 3))], id="adjustment-mask-and-opacity"),
    pytest.param([layer(noise(30)), adjustment(INVERT, opacity=128, mask=mask_noise(5))],
                 id="adjustment-halves-under-mask"),
]


@pytest.mark.parametrize("nodes", FOLDERS)
def test_folders_and_adjustments(merged, nodes):
    check(merged, nodes)


def test_adjustment_changes_transparent_pixels_and_code_10_clears_them(merged):
    """Invert on an empty canvas gives (255, 255, 255, 0); a code-10 layer with alpha 0 there
    turns those pixels into (0, 0, 0, 0), a code-0 layer leaves them."""
    top = cb.rect(4, 2, (0, 0, 2, 2), (100, 50, 25, 255))
    assert merged(build([adjustment(INVERT), layer(top, size=(4, 2))], 4, 2))[8:12] == bytes((255, 255, 255, 0))
    got = merged(build([adjustment(INVERT), layer(top, size=(4, 2), code=10)], 4, 2))
    assert got[8:12] == bytes(4) and got[:4] == bytes((100, 50, 25, 255))


def test_deep_nesting_is_bounded(merged):
    """A chain of 300 nested isolated folders composites without exhausting memory or stack."""
    node = layer(noise(40, 4, 4), size=(4, 4))
    for _ in range(300):
        node = folder([node])
    got = merged(build([layer(cb.solid(4, 4, (1, 2, 3, 255)), size=(4, 4)), node], 4, 4))
    assert got == cb.solid(4, 4, (1, 2, 3, 255))


# ================================================================ real documents
def over_white(rgba_arr):
    x = rgba_arr.astype(np.float64)
    a = x[..., 3:4] / 255.0
    return x[..., :3] * a + 255.0 * (1.0 - a)


def box_reduce(rgba_arr, k):
    h, w = rgba_arr.shape[0] // k * k, rgba_arr.shape[1] // k * k
    x = rgba_arr[:h, :w].astype(np.float64)
    a = x[..., 3:4] / 255.0
    pre = np.concatenate([x[..., :3] * a, x[..., 3:4]], axis=2).reshape(h // k, k, w // k, k, 4).mean(axis=(1, 3))
    alpha = pre[..., 3:4]
    colour = np.where(alpha > 0, pre[..., :3] / np.maximum(alpha / 255.0, 1e-12), 0.0)
    return np.concatenate([colour, alpha], axis=2)


def preview_figures(path):
    """(PSNR dB, largest channel difference, % of pixels off by more than 2) of the composite
    against the stored preview, both over white."""
    doc = vellumio.ClipFile()
    assert doc.load(path), doc.error
    comp = np.frombuffer(doc.merged_image(), np.uint8).reshape(doc.height, doc.width, 4)[..., [2, 1, 0, 3]]
    png, pw, ph = doc.preview_png()
    prev = np.asarray(Image.open(io.BytesIO(png)).convert("RGBA"))
    assert prev.shape[:2] == (ph, pw)
    if (pw, ph) != (doc.width, doc.height):
        comp = box_reduce(comp, doc.width // pw)[:ph, :pw]
    diff = np.abs(over_white(comp) - over_white(prev))
    mse = float(np.mean(diff ** 2))
    worst = diff.max(axis=2)
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    return psnr, float(worst.max()), float(np.mean(np.round(worst) > 2) * 100)


# Levels reached (regression floors): PSNR at least, largest difference and share above 2 at most.
# Below 50 dB: vector line art drawn from its strokes, not exactly (clipping.clip,
# vector-strokes.clip whose brush stamps a triangular tip, vector-offset.clip); a border
# effect whose width rule is approximate (folders-masks.clip); a balloon's outline drawn from its
# strokes (text-layer.clip); border effects fitted, not exact (multi-string-text.clip); a text
# drawn away from where the application puts it (text-border.clip).
FLOORS = {
    "adjustment-icon.clip": (54.5, 2, 0.0),
    "clipping.clip": (38.9, 190, 2.9),
    "folders-masks.clip": (46.5, 89, 0.6),
    "gradient-map.clip": (56.5, 1, 0.0),
    "large-canvas.clip": (71.4, 1, 0.0),
    "many-layers.clip": (math.inf, 0, 0.0),
    "mask-icon.clip": (math.inf, 0, 0.0),
    "masked-fills.clip": (72.7, 1, 0.0),
    "moved-text.clip": (math.inf, 0, 0.0),
    "moved-text-ok.clip": (71.6, 2, 0.0),
    "multi-string-text.clip": (24.7, 225, 2.5),
    "scaled-material.clip": (67.3, 2, 0.0),
    "text-border.clip": (12.5, 255, 15.0),
    "text-layer.clip": (39.8, 65, 1.5),
    "tone-effect.clip": (45.3, 255, 0.06),
    "transformed-material.clip": (65.9, 2, 0.0),
    "vector-offset.clip": (25.9, 200, 14.0),
    "vector-strokes.clip": (22.7, 255, 6.0),
    "wide-logo.clip": (math.inf, 0, 0.0),
}

# The window of a document that shows one cause: (x, y, width, height), PSNR at least, largest
# difference at most. A text in a balloon (the text's surface), four moved texts (the canvas),
# gradient fills under masks placed with their layer (the canvas), a gradient map under a mask
# and a clipped one at opacity 179 (the canvas), a material turned by 0.065 degrees (its box), a
# material scaled by 0.61 (its edges), a folder's border of width 8.27 around a layer's of width
# 3.54 (multi-string-text.clip), texts with borders of width 3 (text-border.clip), toned layers
# under line art (tone-effect.clip), vector line art over flat colours (clipping.clip,
# vector-strokes.clip: the strokes' reach; vector-offset.clip: a closed curve-tool outline).
WINDOWS = {
    "clipping.clip": ((135, 23, 730, 976), 37.4, 190),
    "vector-strokes.clip": ((5, 4, 391, 391), 22.6, 255),
    "vector-offset.clip": ((20, 40, 130, 50), 32.9, 70),
    "tone-effect.clip": ((560, 680, 500, 500), 36.5, 255),
    "multi-string-text.clip": ((600, 100, 250, 650), 33.2, 196),
    "text-border.clip": ((0, 110, 120, 80), 23.4, 204),
    "text-layer.clip": ((141, 265, 737, 499), 47.2, 65),
    "moved-text.clip": ((0, 0, 463, 517), math.inf, 0),
    "masked-fills.clip": ((0, 0, 582, 334), 72.8, 1),
    "gradient-map.clip": ((0, 0, 1000, 652), 56.5, 1),
    "transformed-material.clip": ((0, 0, 300, 100), 55.5, 2),
    "scaled-material.clip": ((72, 82, 383, 375), 64.6, 2),
}


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths(), ids=lambda p: p.rsplit("/", 1)[-1])
def test_sample_matches_stored_preview(path):
    name = path.rsplit("/", 1)[-1]
    if name not in FLOORS:
        pytest.skip("no recorded level for %s" % name)
    psnr, worst, share = preview_figures(path)
    floor_psnr, floor_max, floor_share = FLOORS[name]
    assert psnr >= floor_psnr and worst <= floor_max and share <= floor_share, (psnr, worst, share)


@pytest.mark.samples
@pytest.mark.parametrize("name", sorted(WINDOWS))
def test_sample_cause_window_matches_stored_preview(samples_dir, name):
    path = samples_dir / name
    if not path.is_file():
        pytest.skip("%s is absent" % name)
    (x, y, w, h), floor_psnr, floor_max = WINDOWS[name]
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    comp = np.frombuffer(doc.merged_image(), np.uint8).reshape(doc.height, doc.width, 4)[..., [2, 1, 0, 3]]
    prev = np.asarray(Image.open(io.BytesIO(doc.preview_png()[0])).convert("RGBA"))
    diff = np.abs(over_white(comp[y:y + h, x:x + w]) - over_white(prev[y:y + h, x:x + w]))
    mse = float(np.mean(diff ** 2))
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    assert psnr >= floor_psnr and diff.max() <= floor_max, (psnr, diff.max())


@pytest.mark.samples
def test_sample_composite_is_deterministic(samples_dir):
    doc = vellumio.ClipFile()
    assert doc.load(str(samples_dir / "many-layers.clip"))
    first = doc.merged_image()
    assert len(first) == doc.width * doc.height * 4
    assert doc.merged_image() == first
