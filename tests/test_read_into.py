"""Pixel reads into the caller's buffer: layer_image_into, layer_region_into and
merged_image_into give exactly the bytes of layer_image, layer_region and merged_image in both
byte orders, over a buffer whose old content is anything (0xA5 here), on every source a layer's
pixels can come from and at any thread count; a buffer of the wrong size, read-only or not
C-contiguous is refused before anything is written. The numpy conveniences of vellumio.facade and
vellumio.document are built on them and give the arrays they gave before."""
from __future__ import annotations

import warnings
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths
from test_layer_kinds import fill_info, material_info
from test_storage import bgra, open_doc

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")
from vellumio import document as vdocument  # noqa: E402
from vellumio import facade  # noqa: E402

W, H = 600, 520          # 3 x 3 blocks, the last row and column partial
MODES = ("masked", "image", "mask")
ORDERS = ("bgra", "rgba")
THREADS = (1, 2, 7)
DIRT = 0xA5
# canvas rectangles: inside, across block edges, partly and wholly outside, empty
RECTS = [(0, 0, W, H), (250, 250, 20, 300), (-40, 200, 700, 300), (W - 5, H - 7, 64, 64),
         (W + 10, 5, 50, 40), (-100, -100, 30, 30), (10, 10, 0, 5), (5, 5, -3, 4)]


def mask_values(w, h):
    return bytes((3 * x + 5 * y) % 255 + 1 for y in range(h) for x in range(w))


# ---------------------------------------------------------------- documents
def every_source() -> bytes:
    """A layer for each plane layout, surface offsets and a smaller surface, a mask at an offset
    with a layer colour, an init colour without blocks, a layer without pixels, one without a
    render surface, an adjustment layer, a thumbnail-only layer, a text layer, a fill layer and an image material (drawn from their parameters), a
    folder and a hidden layer."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("rgba", cb.pattern(W, H, 1))
    b.add_layer("alpha", cb.pattern(W, H, 2), layout="alpha", offset=(30, -20))
    b.add_layer("grey8", cb.pattern(W, H, 3), layout="grey8", render_offset=(-40, 25))
    b.add_layer("grey1", cb.pattern(W, H, 4), layout="grey1")
    b.add_layer("small", cb.pattern(300, 270, 5), size=(300, 270), offset=(400, 380))
    b.add_layer("masked", cb.pattern(W, H, 6, alpha=None), mask=mask_values(W, H), mask_offset=(17, 9),
                draw_color=(10, 200, 30))
    b.add_layer("small mask", cb.pattern(W, H, 7), mask=mask_values(200, 100), mask_size=(200, 100),
                mask_offset=(250, 300))
    b.add_layer("init", None, init_color=0x80402010)
    b.add_layer("empty", None, thumbnail=False)
    no_surface = b.add_layer("no surface", None, thumbnail=False)
    b._layers[no_surface]["LayerRenderMipmap"] = 0
    b.add_adjustment("adjustment")
    b.add_layer("thumbnail", None, thumb_pixels=cb.pattern(512, 256, 8))
    b.add_text_layer("text", x=50, y=60)
    b.add_layer("fill", cb.solid(W, H, (255, 255, 255, 255)), layer_type=2,
                mask=bytes((x ^ y) & 255 for y in range(H) for x in range(W)),
                extra=dict(GradationFillInfo=fill_info((200, 10, 60))))
    lid = b.add_layer("material", None, layer_type=0, extra=dict(LayerOffsetX=20, LayerOffsetY=-30))
    mipmap = b._mipmap(lid, (90, 70), cb.pattern(90, 70, 9), "rgba", None, False)
    b._extra[lid].update(ResizableOriginalMipmap=mipmap,
                         ResizableImageInfo=material_info(90, 70, scale=(2.5, 1.5), pos=(100.0, 80.0)))
    folder = b.add_folder("folder")
    b.add_layer("inside", cb.rect(W, H, (100, 50, 450, 400), (20, 200, 90, 180)), parent=folder, composite=2)
    b.add_layer("hidden", cb.solid(W, H, (255, 0, 0, 255)), visibility=0)
    return b.build()


def nothing_visible() -> bytes:
    """Every layer hidden: the composite is transparent."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("hidden", cb.pattern(W, H, 1), visibility=0)
    b.add_layer("clear", cb.pattern(W, H, 2), opacity=0)
    return b.build()


def damaged() -> bytes:
    """The last block of the layer does not decode: drawn as the surface's background."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("hurt", cb.pattern(W, H, 3), levels=False, thumbnail=False)
    return cb.damage_last_block(b.build())


DOCUMENTS = {"every source": every_source, "nothing visible": nothing_visible, "damaged": damaged}


@pytest.fixture(scope="module")
def documents():
    return {name: make() for name, make in DOCUMENTS.items()}


@pytest.fixture
def threads_setting():
    yield vellumio.set_threads
    vellumio.set_threads(1)


def loaded(data: bytes):
    d = vellumio.ClipFile()
    assert d.load_bytes(data), d.error
    return d


def dirty(n: int) -> bytearray:
    return bytearray([DIRT]) * n


def into_equals_returning(d, order):
    """Every layer image in every mode, every region of RECTS and the composite: the into-form
    over a dirty buffer against the returning form."""
    for i, layer in enumerate(d.layers):
        for mode in MODES:
            want = d.layer_image(i, mode, order)
            buf = dirty(len(want))
            size = (layer.width, layer.height) if want else (0, 0)
            assert d.layer_image_into(i, buf, mode, order) == size, (layer.name, mode)
            assert buf == want, (layer.name, mode)
        for x, y, w, h in RECTS:
            want = d.layer_region(i, x, y, w, h, "masked", order)
            need = max(w, 0) * max(h, 0) * 4
            buf = dirty(need)
            written = d.layer_region_into(i, x, y, w, h, buf, "masked", order)
            if want:
                assert written == (w, h) and buf == want, (layer.name, (x, y, w, h))
            else:           # nothing to write: the buffer is left as it was
                assert written == (0, 0) and buf == dirty(need), (layer.name, (x, y, w, h))
    want = d.merged_image(order)
    buf = dirty(len(want))
    assert d.merged_image_into(buf, order) == (d.width, d.height)
    assert buf == want


# ---------------------------------------------------------------- the extension
@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("order", ORDERS)
@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_into_gives_the_returning_bytes(documents, name, order, threads, threads_setting):
    threads_setting(threads)
    d = loaded(documents[name])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vellumio.DamageWarning)
        into_equals_returning(d, order)


@pytest.mark.parametrize("name", list(DOCUMENTS))
def test_rgba_order_is_the_byte_swap_of_bgra(documents, name):
    d = loaded(documents[name])
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", vellumio.DamageWarning)
        for i in range(len(d.layers)):
            for mode in MODES:
                assert d.layer_image(i, mode, "rgba") == bgra(d.layer_image(i, mode))
            assert d.layer_region(i, -40, 200, 700, 300, "image", "rgba") == bgra(d.layer_region(i, -40, 200, 700, 300, "image"))
        assert d.merged_image("rgba") == bgra(d.merged_image())
        assert d.composite(rect=(10, 20, 300, 200), order="rgba") == bgra(d.composite(rect=(10, 20, 300, 200)))


def test_damaged_block_warns_in_the_into_form_too(documents):
    d = loaded(documents["damaged"])
    buf = dirty(W * H * 4)
    with pytest.warns(vellumio.DamageWarning, match="block 8 could not be decoded"):
        d.layer_image_into(0, buf)
    with pytest.warns(vellumio.DamageWarning, match="block 8 could not be decoded"):
        assert buf == d.layer_image(0)


def test_any_writable_buffer_of_the_right_byte_count(documents):
    """bytearray, a writable memoryview, numpy arrays of any shape and item size."""
    d = loaded(documents["every source"])
    want = d.layer_image(0, "image", "rgba")
    for out in (bytearray(len(want)), memoryview(bytearray(len(want))), np.empty((H, W, 4), np.uint8),
                np.empty(W * H, np.uint32), np.empty((H, W), np.float32), np.empty((2, W * H * 2), np.int8)):
        assert d.layer_image_into(0, out, "image", "rgba") == (W, H)
        assert bytes(memoryview(out).cast("B")) == want


def snapshot(out):
    """The content of any `out` tried here."""
    if isinstance(out, list):
        return list(out)
    return out.tobytes() if isinstance(out, np.ndarray) else bytes(out)


def bad_outs(n):
    """(out, exception, message) for a result of n bytes: none of them may be written."""
    return [
        pytest.param(lambda: dirty(n - 1), ValueError, f"holds {n - 1} bytes: the read needs .* {n} bytes", id="short"),
        pytest.param(lambda: dirty(n + 4), ValueError, f"holds {n + 4} bytes", id="long"),
        pytest.param(lambda: bytes([DIRT]) * n, TypeError, f"read-only: the read needs .* {n} bytes", id="bytes"),
        pytest.param(lambda: memoryview(dirty(n)).toreadonly(), TypeError, "read-only", id="readonly view"),
        pytest.param(lambda: np.full((H, 2 * W, 4), DIRT, np.uint8)[:, ::2], ValueError,
                     f"not C-contiguous: the read needs .* {n} bytes", id="strided array"),
        pytest.param(lambda: np.asfortranarray(np.full((H, W, 4), DIRT, np.uint8)), ValueError,
                     "not C-contiguous", id="fortran array"),
        pytest.param(lambda: [DIRT] * n, TypeError, f"writable C-contiguous buffer of {n} bytes", id="list"),
    ]


@pytest.mark.parametrize("make, error, message", bad_outs(W * H * 4))
@pytest.mark.parametrize("call", ["layer_image_into", "layer_region_into", "merged_image_into"])
def test_a_buffer_that_does_not_fit_is_refused_untouched(documents, call, make, error, message):
    d = loaded(documents["every source"])
    out = make()
    before = snapshot(out)
    args = {"layer_image_into": (0, out), "layer_region_into": (0, 0, 0, W, H, out),
            "merged_image_into": (out,)}[call]
    with pytest.raises(error, match=message):
        getattr(d, call)(*args)
    assert snapshot(out) == before


@pytest.mark.parametrize("call, error, message", [
    pytest.param(lambda d, out: d.layer_image_into(99, out), IndexError, None, id="index"),
    pytest.param(lambda d, out: d.layer_image_into(0, out, "alpha"), ValueError, "mode must be", id="mode"),
    pytest.param(lambda d, out: d.layer_image_into(0, out, order="argb"), ValueError, "order must be", id="order"),
    pytest.param(lambda d, out: d.layer_region_into(99, 0, 0, 4, 4, out), IndexError, None, id="region index"),
    pytest.param(lambda d, out: d.merged_image_into(out, "BGRA"), ValueError, "order must be", id="merged order"),
    pytest.param(lambda d, out: vellumio.ClipFile().merged_image_into(out), RuntimeError, "not loaded",
                 id="not loaded"),
])
def test_bad_arguments_raise_before_the_buffer_is_written(documents, call, error, message):
    d = loaded(documents["every source"])
    out = dirty(W * H * 4)
    with pytest.raises(error, match=message):
        call(d, out)
    assert out == dirty(W * H * 4)


def test_one_buffer_serves_every_layer_of_a_size(documents):
    d = loaded(documents["every source"])
    out = np.empty((H, W, 4), np.uint8)
    for i, layer in enumerate(d.layers):
        if (layer.width, layer.height) == (W, H):
            d.layer_image_into(i, out, "masked", "rgba")
            assert out.tobytes() == d.layer_image(i, "masked", "rgba"), layer.name


# ---------------------------------------------------------------- numpy conveniences
def old_array(data, w, h):
    """The array the conveniences built before: the B, G, R, A bytes reordered by numpy."""
    return facade.bgra_to_array(data, max(w, 0), max(h, 0))


@pytest.mark.parametrize("threads", [1, 2])
def test_numpy_conveniences_give_the_arrays_they_gave(documents, threads, threads_setting):
    threads_setting(threads)
    data = documents["every source"]
    fd, vd = facade.open(data), vdocument.open(data)
    clip = fd.clip
    for layer, vlayer in zip(fd.layers, vd.layers):
        for mode in MODES:
            want = old_array(clip.layer_image(layer.index, mode), *layer.size)
            for got in (layer.numpy(mode), vlayer.numpy(mode)):
                assert got.dtype == np.uint8 and got.flags.c_contiguous and got.flags.writeable
                assert got.shape == want.shape and np.array_equal(got, want), (layer.name, mode)
        for x, y, w, h in RECTS:
            data_region = clip.layer_region(layer.index, x, y, w, h)
            want = old_array(data_region, w, h) if data_region else np.zeros((max(h, 0), max(w, 0), 4), np.uint8)
            assert np.array_equal(layer.region(x, y, w, h), want), (layer.name, (x, y, w, h))
    merged = old_array(clip.merged_image(), W, H)
    assert np.array_equal(fd.numpy(), merged) and np.array_equal(vd.numpy(), merged)
    composite = dict(rect=(30, 40, 200, 150), visible={0: False})
    want = old_array(vd.composite(**composite), 200, 150)
    assert np.array_equal(vd.numpy(**composite), want)


def test_numpy_writes_into_out_and_returns_it(documents):
    data = documents["every source"]
    fd, vd = facade.open(data), vdocument.open(data)
    out = np.full((H, W, 4), DIRT, np.uint8)
    assert fd.layers[0].numpy("image", out=out) is out
    assert np.array_equal(out, old_array(fd.clip.layer_image(0, "image"), W, H))
    assert vd.layers[1].numpy(out=out) is out
    assert np.array_equal(out, old_array(vd.clip.layer_image(1), W, H))
    assert fd.numpy(out=out) is out and vd.numpy(out=out) is out
    assert np.array_equal(out, old_array(fd.clip.merged_image(), W, H))
    assert vd.numpy(out=out, visible={0: False}) is out
    assert np.array_equal(out, old_array(vd.composite(visible={0: False}), W, H))
    region = np.full((40, 50, 4), DIRT, np.uint8)
    assert fd.layers[0].region(-10, -10, 50, 40, out=region) is region
    assert np.array_equal(region, old_array(fd.clip.layer_region(0, -10, -10, 50, 40), 50, 40))


@pytest.mark.parametrize("make, error, message", [
    pytest.param(lambda: np.full((H, W, 4), DIRT, np.float32), TypeError, "dtype uint8", id="dtype"),
    pytest.param(lambda: np.full((W, H, 4), DIRT, np.uint8), ValueError, "shape", id="transposed shape"),
    pytest.param(lambda: np.full(W * H * 4, DIRT, np.uint8), ValueError, "shape", id="flat"),
    pytest.param(lambda: np.full((H, 2 * W, 4), DIRT, np.uint8)[:, ::2], ValueError, "C-contiguous", id="strided"),
    pytest.param(lambda: np.full((H, W, 4), DIRT, np.uint8).copy(order="F"), ValueError, "C-contiguous", id="fortran"),
    pytest.param(lambda: bytearray([DIRT]) * (W * H * 4), TypeError, "numpy array", id="bytearray"),
])
@pytest.mark.parametrize("call", [
    pytest.param(lambda data, out: facade.open(data).layers[0].numpy(out=out), id="facade layer"),
    pytest.param(lambda data, out: vdocument.open(data).layers[0].numpy(out=out), id="document layer"),
    pytest.param(lambda data, out: facade.open(data).numpy(out=out), id="facade document"),
    pytest.param(lambda data, out: vdocument.open(data).numpy(out=out), id="document"),
    pytest.param(lambda data, out: vdocument.open(data).numpy(out=out, visible={0: False}), id="composite"),
])
def test_numpy_refuses_an_out_that_does_not_fit(documents, call, make, error, message):
    out = make()
    before = snapshot(out)
    with pytest.raises(error, match=message):
        call(documents["every source"], out)
    assert snapshot(out) == before


def test_numpy_refuses_a_read_only_out(documents):
    out = np.full((H, W, 4), DIRT, np.uint8)
    out.flags.writeable = False
    with pytest.raises(TypeError, match="read-only"):
        facade.open(documents["every source"]).layers[0].numpy(out=out)
    assert (out == DIRT).all()


# ---------------------------------------------------------------- samples
@pytest.mark.parametrize("path", [pytest.param(p, id=Path(p).stem) for p in sample_paths()])
def test_every_sample_layer_into_equals_returning(path):
    d = open_doc(path)
    for order in ORDERS:
        for i, layer in enumerate(d.layers):
            for mode in (("masked", "mask") if layer.has_mask else ("masked",)):
                want = d.layer_image(i, mode, order)
                buf = dirty(len(want))
                d.layer_image_into(i, buf, mode, order)
                assert buf == want, (layer.name, mode, order)
        want = d.merged_image(order)
        buf = dirty(len(want))
        assert d.merged_image_into(buf, order) == (d.width, d.height)
        assert buf == want
