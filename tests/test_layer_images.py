"""Layer images and regions: where a layer's pixels come from (render surface, object offscreen,
thumbnail cell), where they sit on the canvas (layer and offscreen offsets), the layer colour and
the three modes; every layer of every sample, and regions against whole images."""
from __future__ import annotations

import io
import math
import random
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths
from test_storage import OUT, bgra, open_doc, load, pdrv  # noqa: F401  (pdrv is a fixture)

vellumio = pytest.importorskip("vellumio")

MODES = ["image", "mask", "masked"]
CLEAR = bytes(4)


# ---------------------------------------------------------------- expected images
def place(surface: bytes, sw: int, sh: int, sx: int, sy: int, x: int, y: int, w: int, h: int) -> bytes:
    """The w x h canvas window at (x, y) of a sw x sh surface whose top-left pixel sits at canvas
    (sx, sy); transparent where the surface is not."""
    out = bytearray(w * h * 4)
    for row in range(h):
        v = y + row - sy
        if not 0 <= v < sh:
            continue
        for col in range(w):
            u = x + col - sx
            if 0 <= u < sw:
                out[(row * w + col) * 4:(row * w + col) * 4 + 4] = surface[(v * sw + u) * 4:(v * sw + u) * 4 + 4]
    return bytes(out)


def window(img: bytes, iw: int, x: int, y: int, w: int, h: int) -> bytes:
    return b"".join(img[((y + r) * iw + x) * 4:((y + r) * iw + x + w) * 4] for r in range(h))


def mask_values(w: int, h: int) -> bytes:
    """Mask values 1..255 (no block is all zero, so every block carries data)."""
    return bytes((3 * x + 5 * y) % 255 + 1 for y in range(h) for x in range(w))


# ---------------------------------------------------------------- samples
@pytest.mark.parametrize("path", sample_paths())
def test_every_sample_layer_decodes_in_every_mode(path):
    np = pytest.importorskip("numpy")
    d = open_doc(path)
    decoded = 0
    for i, layer in enumerate(d.layers):
        imgs = {m: d.layer_image(i, m) for m in MODES}
        for m, img in imgs.items():
            assert len(img) == layer.width * layer.height * 4, (i, m)
        if layer.is_group:
            assert all(img == b"" for img in imgs.values())
            continue
        image, mask, masked = (np.frombuffer(imgs[m], np.uint8).reshape(-1, 4) for m in MODES)
        # masked keeps the colour and never raises alpha; the mask image is opaque grey or clear
        assert (masked[:, :3] == image[:, :3]).all() and (masked[:, 3] <= image[:, 3]).all()
        assert np.isin(mask[:, 3], (0, 255)).all()
        assert (mask[:, 0] == mask[:, 1]).all() and (mask[:, 1] == mask[:, 2]).all()
        if not layer.has_mask:
            assert (masked == image).all() and not mask.any()
        decoded += bool(image[:, 3].any())
    assert decoded > 0


@pytest.mark.parametrize("path", sample_paths())
def test_sample_regions_equal_windows_of_whole_images(path):
    """Random canvas rectangles, negative and partly outside the layer: the region equals the
    whole image where they overlap."""
    d = open_doc(path)
    rng = random.Random(Path(path).name)
    for i, layer in enumerate(d.layers):
        if layer.width == 0:
            continue
        for mode in ("image", "masked"):
            full = d.layer_image(i, mode)
            L, T, W, H = layer.left, layer.top, layer.width, layer.height
            for _ in range(3):
                w, h = rng.randint(1, W // 2 + 40), rng.randint(1, H // 2 + 40)
                x, y = rng.randint(L - 60, L + W - 10), rng.randint(T - 60, T + H - 10)
                region = d.layer_region(i, x, y, w, h, mode)
                assert len(region) == w * h * 4
                x0, x1, y0, y1 = max(x, L), min(x + w, L + W), max(y, T), min(y + h, T + H)
                if x0 < x1 and y0 < y1:
                    assert window(region, w, x0 - x, y0 - y, x1 - x0, y1 - y0) == \
                        window(full, W, x0 - L, y0 - T, x1 - x0, y1 - y0), (i, mode, x, y, w, h)


def test_wide_logo_surfaces_at_their_offsets_rebuild_the_preview(samples_dir):
    """wide-logo.clip: 1280 x 1024 render surfaces at (-256, -256) on a 905 x 500 canvas. Its
    layers stacked by plain source-over at their canvas windows give the stored preview exactly."""
    Image = pytest.importorskip("PIL.Image")
    d = open_doc(samples_dir / "wide-logo.clip")
    png, w, h = d.preview_png()
    canvas = Image.new("RGBA", (d.width, d.height), (0, 0, 0, 0))
    for i in d.roots:
        layer = d.layers[i]
        assert not layer.is_group and layer.opacity_raw == 256
        if layer.visible:
            img = Image.frombytes("RGBA", (layer.width, layer.height), d.layer_image(i), "raw", "BGRA")
            canvas.alpha_composite(img, (layer.left, layer.top))
    assert (w, h) == (d.width, d.height)
    assert canvas.tobytes() == Image.open(io.BytesIO(png)).convert("RGBA").tobytes()


# ---------------------------------------------------------------- placement
W, H = 300, 200


@pytest.fixture(scope="module")
def placed(tmp_path_factory):
    """A 400 x 300 surface with init colour 0x01020304 (seen in its empty block) at (-50, 10) (offset (-30, 20) + render offset
    (-20, -10)), a 200 x 150 mask at (0, 20) (layer offset (-30, 20) + mask offset (10, 5) + mask offscreen offset (20, -5)),
    and a layer colour on a second layer."""
    pat = bytearray(cb.pattern(400, 300, seed=1, alpha=None))
    for y in range(256):                      # block (1, 0) clear: an empty record, shows the fill
        pat[(y * 400 + 256) * 4:(y * 400 + 400) * 4] = bytes(144 * 4)
    stored = bytes(pat)
    for y in range(256):
        pat[(y * 400 + 256) * 4:(y * 400 + 400) * 4] = bytes((1, 2, 3, 4)) * 144
    pat = bytes(pat)
    mask = mask_values(200, 150)
    b = cb.ClipBuilder(W, H)
    b.add_layer("Placed", stored, size=(400, 300), offset=(-30, 20), render_offset=(-20, -10), mask=mask,
                mask_size=(200, 150), mask_offset=(10, 5), mask_offscr_offset=(20, -5), init_color=0x01020304)
    b.add_layer("Coloured", cb.pattern(W, H, seed=2, alpha=None), draw_color=(10, 200, 30))
    path = tmp_path_factory.mktemp("placed") / "placed.clip"
    path.write_bytes(b.build())
    return open_doc(path), path, pat, mask


def expected_placed(pat, mask, mode, x=0, y=0, w=W, h=H):
    img = bytearray(place(pat, 400, 300, -50, 10, x, y, w, h))
    if mode == "image":
        return bytes(img)
    out = bytearray(w * h * 4)
    for row in range(h):
        for col in range(w):
            mx, my = x + col, y + row - 20      # mask surface at offset + mask offsets: (0, 20)
            inside = 0 <= mx < 200 and 0 <= my < 150
            k = (row * w + col) * 4
            if mode == "mask":
                if inside:
                    m = mask[my * 200 + mx]
                    out[k:k + 4] = bytes((m, m, m, 255))
            elif inside:
                img[k + 3] = img[k + 3] * mask[my * 200 + mx] // 255
    return bytes(out) if mode == "mask" else bytes(img)


@pytest.mark.parametrize("mode", MODES)
def test_surface_and_mask_at_their_offsets(placed, mode):
    d, _, pat, mask = placed
    assert (d.layers[0].left, d.layers[0].top, d.layers[0].width, d.layers[0].height) == (0, 0, W, H)
    assert d.layer_image(0, mode) == bgra(expected_placed(pat, mask, mode))


@pytest.mark.parametrize("rect", [(-60, -5, 40, 30), (-70, 250, 500, 80), (100, 100, 1, 1), (350, 20, 30, 30),
                                  (-51, 9, 402, 302)])
def test_region_takes_canvas_coordinates(placed, rect):
    d, _, pat, mask = placed
    assert d.layer_region(0, *rect, "image") == bgra(expected_placed(pat, mask, "image", *rect))
    assert d.layer_region(0, *rect, "masked") == bgra(expected_placed(pat, mask, "masked", *rect))
    # a region has no mask-only form: "mask" reads the layer's own pixels
    assert d.layer_region(0, *rect, "mask") == d.layer_region(0, *rect, "image")


def test_layer_colour_keeps_alpha(placed):
    d, _, _, _ = placed
    src = cb.pattern(W, H, seed=2, alpha=None)
    expect = bytearray(src)
    expect[0::4], expect[1::4], expect[2::4] = b"\x0a" * (W * H), b"\xc8" * (W * H), b"\x1e" * (W * H)
    assert d.layer_image(1, "image") == bgra(bytes(expect))
    assert d.layer_region(1, 290, 190, 20, 20) == bgra(place(bytes(expect), W, H, 0, 0, 290, 190, 20, 20))


def test_layer_pixels_and_mask_report_their_canvas_position(placed, pdrv):
    d, path, pat, mask = placed
    lines, px = pdrv("pixels", path, 0, OUT)
    assert lines["result"] == "true" and lines["at"] == "-50 10 400 300" and px == pat
    lines, px = pdrv("mask", path, 0, OUT)
    assert lines["result"] == "true" and lines["at"] == "0 20 200 150"
    assert px[3::4] == mask


def test_document_without_offset_columns_places_at_origin(write_clip):
    cols = ["LayerOffsetX", "LayerOffsetY", "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY",
            "LayerMaskOffsetX", "LayerMaskOffsetY", "LayerMaskOffscrOffsetX", "LayerMaskOffscrOffsetY"]
    b = cb.ClipBuilder(W, H, omit_columns=["Layer." + c for c in cols])
    pat = cb.pattern(W, H, seed=4, alpha=None)
    mask = mask_values(W, H)
    b.add_layer("L", pat, offset=(7, 7), render_offset=(5, 5), mask=mask, mask_offset=(3, 3))
    d, _ = load(write_clip, b.build())
    expect = bytearray(pat)
    expect[3::4] = bytes(a * m // 255 for a, m in zip(pat[3::4], mask))
    assert d.layer_image(0) == bgra(bytes(expect))


# ---------------------------------------------------------------- masks (worked examples)
def test_mask_values_0_128_255_and_missing_mask(write_clip):
    px = cb.solid(W, H, (40, 50, 60, 200))
    mask = bytes((0, 128, 255)[x % 3] for y in range(H) for x in range(W))
    b = cb.ClipBuilder(W, H)
    b.add_layer("Masked", px, mask=mask)
    b.add_layer("Plain", px)
    d, _ = load(write_clip, b.build())
    masked = d.layer_image(0, "masked")
    assert masked[3:12:4] == bytes((0, 100, 200))
    assert d.layer_image(0, "mask")[:12] == bytes((0, 0, 0, 255, 128, 128, 128, 255, 255, 255, 255, 255))
    assert d.layer_image(1, "masked") == d.layer_image(1, "image") == bgra(px)
    assert d.layer_image(1, "mask") == bytes(W * H * 4)


def test_mask_smaller_than_layer(write_clip):
    px = cb.solid(W, H, (1, 2, 3, 200))
    b = cb.ClipBuilder(W, H)
    b.add_layer("L", px, mask=bytes([128]) * (100 * 50), mask_size=(100, 50))
    d, _ = load(write_clip, b.build())
    masked, grey = d.layer_image(0, "masked"), d.layer_image(0, "mask")
    for x, y, alpha, m in [(0, 0, 100, 128), (99, 49, 100, 128), (100, 0, 200, None), (0, 50, 200, None)]:
        k = (y * W + x) * 4
        assert masked[k + 3] == alpha
        assert grey[k:k + 4] == (bytes((m, m, m, 255)) if m else CLEAR)


# ---------------------------------------------------------------- other sources
def test_folder_is_empty_in_every_mode(write_clip):
    b = cb.ClipBuilder(W, H)
    f = b.add_folder("F")
    b.add_layer("In", cb.pattern(W, H), parent=f)
    d, _ = load(write_clip, b.build())
    folder = next(i for i, layer in enumerate(d.layers) if layer.is_group)
    assert [d.layer_image(folder, m) for m in MODES] == [b""] * 3
    assert d.layer_region(0, 0, 0, 0, 10) == b"" and d.layer_region(0, 5, 5, 10, -1) == b""


def test_text_layer_reads_its_object_offscreen(write_clip, pdrv):
    text = cb.pattern(120, 30, seed=8, alpha=None)
    b = cb.ClipBuilder(W, H)
    b.add_text_layer("T", text, x=40, y=50, object_size=(120, 30))
    d, path = load(write_clip, b.build())
    layer = d.layers[0]
    assert (layer.left, layer.top, layer.width, layer.height) == (40, 50, 120, 30)
    for mode in ("image", "masked"):
        assert d.layer_image(0, mode) == bgra(text)
    assert d.layer_region(0, 30, 45, 60, 20) == bgra(place(text, 120, 30, 40, 50, 30, 45, 60, 20))
    lines, px = pdrv("pixels", path, 0, OUT)
    assert lines["at"] == "40 50 120 30" and px == text


# ---------------------------------------------------------------- thumbnail cell
TW, TH = 90, 50                                   # a canvas wider than high


def thumb_surface() -> bytes:
    """512 x 256: cell at (0, 0) coloured (8i, 8j, 10), cell at (256, 0) coloured (8i, 8j, 200)."""
    surf = bytearray(512 * 256 * 4)
    for j in range(32):
        for i in range(32):
            surf[(j * 512 + i) * 4:(j * 512 + i) * 4 + 4] = bytes((8 * i, 8 * j, 10, 255))
            surf[(j * 512 + 256 + i) * 4:(j * 512 + 256 + i) * 4 + 4] = bytes((8 * i, 8 * j, 200, 255))
    return bytes(surf)


def cell_index(x, extent, other, fit):
    if fit:
        s = 32 / max(extent, other)
        v = math.floor((32 - extent * s) / 2 + (x + 0.5) * s)
    else:
        v = math.floor((x + 0.5) * 32 / extent)
    return v if 0 <= v < 32 else None


def expected_thumb(cell_x, fit):
    surf = thumb_surface()
    out = bytearray(TW * TH * 4)
    for y in range(TH):
        cy = cell_index(y, TH, TW, fit)
        for x in range(TW):
            cx = cell_index(x, TW, TH, fit)
            if cx is not None and cy is not None:
                k = (cy * 512 + cell_x + cx) * 4
                out[(y * TW + x) * 4:(y * TW + x) * 4 + 4] = surf[k:k + 4]
    return bytes(out)


THUMB_CASES = [
    pytest.param({}, (), 0, True, id="cell-0-fit"),
    pytest.param({"ThumbnailSmallNeedRefresh": 5, "ThumbnailSmallNeedRefresh1": 0}, (), 256, True, id="cell-256"),
    pytest.param({"ThumbnailFixMode": 0}, (), 0, False, id="fill-cell"),
    pytest.param({}, ("ThumbnailFixMode",), 0, True, id="no-fix-mode-column"),
    pytest.param({"ThumbnailSmallNeedRefresh": 3, "ThumbnailSmallNeedRefresh1": 4}, (), None, True,
                 id="no-current-cell"),
    pytest.param({}, ("ThumbnailSmallNeedRefresh", "ThumbnailSmallNeedRefresh1"), None, True,
                 id="cell-columns-missing"),
]


@pytest.mark.parametrize("updates, omitted, cell_x, fit", THUMB_CASES)
def test_thumbnail_fallback_maps_the_cell(write_clip, updates, omitted, cell_x, fit):
    """A layer whose render surface is empty (no pixel chunk, no init colour) and has no object
    offscreen draws the thumbnail's 32 x 32 cell mapped over the canvas."""
    b = cb.ClipBuilder(TW, TH, omit_columns=["LayerThumbnail." + c for c in omitted])
    lid = b.add_layer("Vector", None, thumb_pixels=thumb_surface())
    for column, value in updates.items():
        b.post_sql.append("UPDATE LayerThumbnail SET %s=%d WHERE LayerId=%d" % (column, value, lid))
    d, _ = load(write_clip, b.build())
    expect = bytes(TW * TH * 4) if cell_x is None else expected_thumb(cell_x, fit)
    assert d.layer_image(0, "image") == bgra(expect)
    assert d.layer_region(0, -5, 3, 40, 60) == bgra(place(expect, TW, TH, 0, 0, -5, 3, 40, 60))


def test_thumbnail_mapping_worked_example():
    """905 x 500 canvas fitted in the cell: columns span the cell, rows start at 7."""
    assert [cell_index(x, 905, 500, True) for x in (0, 904)] == [0, 31]
    assert [cell_index(y, 500, 905, True) for y in (0, 499)] == [7, 24]


# ---------------------------------------------------------------- the window form
@pytest.fixture(scope="module")
def mixed(tmp_path_factory):
    """Every kind of source on one 300 x 200 canvas: placed surface with mask and init colour,
    text layer, thumbnail fallback, a layer without any source, a folder with a coloured layer."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Placed", cb.pattern(320, 260, seed=3, alpha=None), size=(320, 260), offset=(-40, 10),
                mask=mask_values(150, 120), mask_size=(150, 120), mask_offset=(60, -20), init_color=0x05060708)
    b.add_text_layer("Text", cb.pattern(80, 20, seed=5), x=-10, y=150, object_size=(80, 20))
    b.add_layer("Vector", None, thumb_pixels=thumb_surface())
    b.add_layer("Nothing", None, thumbnail=False)
    folder = b.add_folder("Folder")
    b.add_layer("Coloured", cb.pattern(W, H, seed=6, alpha=None), parent=folder, draw_color=(1, 2, 3))
    path = tmp_path_factory.mktemp("mixed") / "mixed.clip"
    path.write_bytes(b.build())
    return open_doc(path), path


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_window_form_writes_every_pixel_in_both_orders(mixed, pdrv, mode):
    """The form the binding can fill its result bytes with: every pixel written (the sink's
    bytes start as 0xEE), B, G, R, A or R, G, B, A, equal to layer_image and layer_region."""
    d, path = mixed
    name = MODES[mode]                       # ImageMode values 0, 1, 2
    for i in range(len(d.layers)):
        expect = d.layer_image(i, name)
        lines, out = pdrv("image-to", path, i, mode, 1, OUT)
        assert lines["result"] == "true" and lines["calls"] == "1" and out == expect, (i, name)
        lines, out = pdrv("image-to", path, i, mode, 0, OUT)
        assert out == bgra(expect)
        for rect in [(-45, -25, 120, 90), (250, 150, 100, 100)]:
            lines, out = pdrv("region-to", path, i, mode, 1, *rect, OUT)
            assert lines["result"] == "true" and out == d.layer_region(i, *rect, name), (i, name, rect)


# ---------------------------------------------------------------- wide windows
@pytest.fixture(scope="module")
def wide(tmp_path_factory):
    """A 2100 x 2000 layer (16.8 MB as pixels: whole images and large regions of it are written
    the way results far larger than the caches are) whose every channel varies, with a mask;
    the layer sits at an offset, so block edges fall inside result rows."""
    np = pytest.importorskip("numpy")
    w, h = 2100, 2000
    y, x = np.mgrid[0:h, 0:w]
    rgba = np.stack([(7 * x + 3 * y) & 255, (11 * y + x // 3) & 255, (x * y) & 255, (x + 2 * y) & 255], -1).astype(np.uint8)
    mask = ((3 * x + 5 * y) % 255 + 1).astype(np.uint8)
    b = cb.ClipBuilder(w + 10, h)
    b.add_layer("Wide", rgba.tobytes(), size=(w, h), offset=(7, 0), mask=mask.tobytes(), thumbnail=False,
                levels=False)
    path = tmp_path_factory.mktemp("wide") / "wide.clip"
    path.write_bytes(b.build())
    masked = rgba.copy()
    masked[..., 3] = (rgba[..., 3].astype(np.uint32) * mask // 255).astype(np.uint8)
    return open_doc(path), rgba[..., [2, 1, 0, 3]], masked[..., [2, 1, 0, 3]], path, rgba


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("rect", [None, (7, 0, 2100, 2000), (4, 1, 2101, 1999), (1000, 3, 1111, 1997)])
def test_wide_windows_equal_the_stored_pixels(wide, threads, rect):
    """Whole images (the canvas: the layer's bounds) and large regions, starting on and off 16-byte
    boundaries of the result."""
    np = pytest.importorskip("numpy")
    d, image, masked = wide[:3]
    vellumio.set_threads(threads)
    try:
        for mode, want in (("image", image), ("masked", masked)):
            if rect is None:
                got = d.layer_image(0, mode)
                layer = d.layers[0]
                x, y, w, h = layer.left, layer.top, layer.width, layer.height
            else:
                got = d.layer_region(0, *rect, mode)
                x, y, w, h = rect
            expect = np.zeros((h, w, 4), np.uint8)
            x0, x1 = max(x, 7), min(x + w, 2107)
            y0, y1 = max(y, 0), min(y + h, 2000)
            expect[y0 - y:y1 - y, x0 - x:x1 - x] = want[y0:y1, x0 - 7:x1 - 7]
            assert got == expect.tobytes(), (mode, rect)
    finally:
        vellumio.set_threads(1)


def test_wide_region_in_core_order(wide, pdrv):
    """The same wide path in the core's R, G, B, A order, a region off 16-byte boundaries."""
    np = pytest.importorskip("numpy")
    path, rgba = wide[3:]
    lines, out = pdrv("region-to", path, 0, 0, 0, 4, 1, 2101, 1999, OUT)
    assert lines["result"] == "true"
    expect = np.zeros((1999, 2101, 4), np.uint8)
    expect[:, 3:] = rgba[1:2000, :2098]
    assert out == expect.tobytes()


@pytest.fixture(scope="module")
def holed(tmp_path_factory):
    """The wide layer with three blocks left empty (two side by side in one block row, one on its
    own) and its last block damaged: cells drawn as transparent fill between decoded ones, in
    results large enough to be written around the caches. Returns the document and the
    R, G, B, A pixels every read must give (the canvas is the layer's bounds)."""
    np = pytest.importorskip("numpy")
    w, h = 2100, 2000
    y, x = np.mgrid[0:h, 0:w]
    rgba = np.stack([(5 * x + y) & 255, (3 * y + x // 5) & 255, (x ^ y) & 255, 1 + (x + 3 * y) % 255], -1).astype(np.uint8)
    for col, row in ((2, 1), (3, 1), (6, 4)):
        rgba[row * 256:(row + 1) * 256, col * 256:(col + 1) * 256] = 0   # alpha 0 all over: an empty record
    b = cb.ClipBuilder(w, h)
    b.add_layer("Holed", rgba.tobytes(), thumbnail=False, levels=False)
    path = tmp_path_factory.mktemp("holed") / "holed.clip"
    path.write_bytes(cb.damage_last_block(b.build()))
    want = rgba.copy()
    want[7 * 256:, 8 * 256:] = 0   # the damaged block: transparent fill
    return open_doc(path), want


@pytest.mark.parametrize("threads", [1, 2])
def test_wide_reads_into_buffers_off_line_boundaries(holed, threads):
    """Large reads into buffers that start 0 to 60 bytes past a 64-byte line, so that the rows of
    every block start and end inside lines of the result, next to decoded blocks, empty ones and a
    damaged one; also as Python bytes, and windows that start at odd columns. Every byte as stored."""
    np = pytest.importorskip("numpy")
    d, want = holed
    h, w = want.shape[:2]
    vellumio.set_threads(threads)
    try:
        with pytest.warns(vellumio.DamageWarning):
            assert d.layer_image(0, "image") == want[..., [2, 1, 0, 3]].tobytes()
        spare = np.empty(w * h * 4 + 128, np.uint8)
        start = -spare.ctypes.data % 64
        for offset in (0, 4, 16, 48, 60):
            buf = spare[start + offset:start + offset + w * h * 4].reshape(h, w, 4)
            buf[...] = 77
            with pytest.warns(vellumio.DamageWarning):
                d.layer_image_into(0, buf, "image", "rgba")
            assert np.array_equal(buf, want), offset
            x0, y0, rw, rh = 3 + offset // 4, 1, w - 20, h - 2
            region = spare[start + offset:start + offset + rw * rh * 4].reshape(rh, rw, 4)
            region[...] = 77
            with pytest.warns(vellumio.DamageWarning):
                d.layer_region_into(0, x0, y0, rw, rh, region, "image", "rgba")
            assert np.array_equal(region, want[y0:y0 + rh, x0:x0 + rw]), offset
    finally:
        vellumio.set_threads(1)
