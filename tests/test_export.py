"""Export to layered PSD, PSB and OpenRaster: the tree, the layer settings, every layer's pixels
and the merged image as a PSD reader (psd-tools) and a ZIP/PNG reader see them, on builder
fixtures and on the real documents; warnings for what does not carry over; failures that leave
no file behind."""
import io
import os
import stat
import struct
import xml.etree.ElementTree as ET
import zipfile
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import H, W, sample_paths

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")
psd_tools = pytest.importorskip("psd_tools")

DEMO = Path(__file__).resolve().parents[1] / "demo" / "demo.clip"

# The PSD key and OpenRaster operation each blend code is written as, and whether it is exact.
BLEND = {
    0: (b"norm", True, "svg:src-over", True), 1: (b"dark", True, "svg:darken", True),
    2: (b"mul ", True, "svg:multiply", True), 3: (b"idiv", True, "svg:color-burn", True),
    4: (b"lbrn", True, "svg:color-burn", False), 5: (b"fsub", True, "svg:difference", False),
    6: (b"dkCl", True, "svg:darken", False), 7: (b"lite", True, "svg:lighten", True),
    8: (b"scrn", True, "svg:screen", True), 9: (b"div ", True, "svg:color-dodge", True),
    10: (b"div ", False, "svg:color-dodge", False), 11: (b"lddg", True, "svg:plus", True),
    12: (b"lddg", False, "svg:plus", False), 13: (b"lgCl", True, "svg:lighten", False),
    14: (b"over", True, "svg:overlay", True), 15: (b"sLit", True, "svg:soft-light", True),
    16: (b"hLit", True, "svg:hard-light", True), 17: (b"vLit", True, "svg:hard-light", False),
    18: (b"lLit", True, "svg:hard-light", False), 19: (b"pLit", True, "svg:hard-light", False),
    20: (b"hMix", True, "svg:hard-light", False), 21: (b"diff", True, "svg:difference", True),
    22: (b"smud", True, "svg:difference", False), 23: (b"hue ", True, "svg:hue", True),
    24: (b"sat ", True, "svg:saturation", True), 25: (b"colr", True, "svg:color", True),
    26: (b"lum ", True, "svg:luminosity", True), 36: (b"fdiv", True, "svg:color-dodge", False),
}


def expected_blend(code, folder):
    if folder and code == 30:
        return (b"pass", True, "svg:src-over", True)
    return BLEND.get(code, (b"norm", False, "svg:src-over", False))


# ---------------------------------------------------------------------------------------------
# helpers

def load(path):
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    return doc


def rgba_array(bgra, w, h):
    a = np.frombuffer(bgra, dtype=np.uint8).reshape(h, w, 4)
    return a[..., [2, 1, 0, 3]]


def effective_clip(doc, siblings, i):
    """A clipped layer is drawn clipped when an unclipped layer or isolated folder lies below it
    with no pass-through folder or unclipped adjustment layer in between."""
    for j in range(i - 1, -1, -1):
        c = doc.layers[siblings[j]]
        if (c.is_filter and not c.clipping) or (c.is_group and c.composite_raw == 30):
            return False
        if not c.clipping:
            return True
    return False


def mask_grey(doc, index):
    """The layer's mask over the canvas, 255 where the mask surface does not lie."""
    info = doc.layers[index]
    full = np.full((doc.height, doc.width), 255, dtype=np.uint8)
    if info.width <= 0 or info.height <= 0:
        return full
    m = rgba_array(doc.layer_image(index, "mask"), info.width, info.height)
    region = full[info.top:info.top + info.height, info.left:info.left + info.width]
    inside = m[..., 3] == 255
    region[inside] = m[..., 0][inside]
    return full


def psd_key(layer):
    from psd_tools.constants import Tag
    record = layer._record
    block = record.tagged_blocks.get_data(Tag.SECTION_DIVIDER_SETTING) if record.tagged_blocks else None
    if block is not None and getattr(block, "blend_mode", None) is not None:
        return block.blend_mode.value
    return record.blend_mode.value


def merged_over_white(doc):
    m = rgba_array(doc.merged_image(), doc.width, doc.height).astype(np.uint32)
    a = m[..., 3:4]
    rgb = (m[..., :3] * a + 255 * (255 - a) + 127) // 255
    return rgb.astype(np.uint8), m[..., 3].astype(np.uint8)


def bordered_names(path):
    """Names of the layers that carry a layer effect (LayerEffectInfo): their export includes
    the border or tone vellumio draws for them."""
    if path is None:
        return set()
    conn = cb.read_db(Path(path).read_bytes())
    try:
        columns = {row[1] for row in conn.execute("PRAGMA table_info(Layer)")}
        if "LayerEffectInfo" not in columns:
            return set()
        return {name for name, in conn.execute(
            "SELECT LayerName FROM Layer WHERE LayerEffectInfo IS NOT NULL")}
    finally:
        conn.close()


def compare_psd(doc, psd_path, warnings, source=None):
    """The PSD against the document: tree, names, settings, masks, pixels, merged image."""
    from psd_tools import PSDImage
    bordered = bordered_names(source)
    psd = PSDImage.open(psd_path)
    assert (psd.width, psd.height) == (doc.width, doc.height)
    left_out = {w.split("'")[1] for w in warnings if "adjustment" in w and "left out" in w}

    def walk(siblings, group):
        expected = [i for i in siblings
                    if not (doc.layers[i].is_filter and doc.layers[i].name in left_out)]
        got = list(group)
        assert [doc.layers[i].name for i in expected] == [g.name for g in got]
        for i, g in zip(expected, got):
            info = doc.layers[i]
            where = f"{info.name!r}"
            assert g.visible == info.visible, where
            assert g.is_group() == info.is_group, where
            key, _, _, _ = expected_blend(info.composite_raw, info.is_group)
            if info.is_filter:
                key = b"norm"
            assert psd_key(g) == key, where
            passthrough = info.is_group and info.composite_raw == 30
            if not passthrough:
                assert g.opacity == min(info.opacity_raw, 255), where
                want_clip = bool(info.clipping) and effective_clip(doc, siblings, siblings.index(i))
                assert bool(g._record.clipping) == want_clip, where
            has_psd_mask = g.mask is not None and g.mask.width > 0
            if has_psd_mask:
                assert info.has_mask and not passthrough, where
                assert g.mask.background_color == 255
                grey = np.asarray(g.mask.topil())
                l, t, r, b = g.mask.bbox
                assert np.array_equal(grey, mask_grey(doc, i)[t:b, l:r]), where
            if info.is_group:
                walk(list(info.children), g)
            elif not info.is_filter:
                compare_layer_pixels(doc, i, g, has_psd_mask, bordered)

    walk(list(doc.roots), psd)

    from psd_tools.psd.header import FileHeader  # noqa: F401  (header type of get_data)
    channels = psd._record.image_data.get_data(psd._record.header)
    planes = [np.frombuffer(c, dtype=np.uint8).reshape(doc.height, doc.width) for c in channels]
    rgb, alpha = merged_over_white(doc)
    assert np.array_equal(np.stack(planes[:3], axis=-1), rgb)
    assert np.array_equal(planes[3], alpha)
    return psd


def compare_layer_pixels(doc, index, layer, has_psd_mask, bordered):
    """The layer's channels inside its trimmed bounds equal layer_image there (masked when
    the PSD carries no mask for a layer that has one); outside, layer_image is transparent."""
    info = doc.layers[index]
    mode = "image" if has_psd_mask or not info.has_mask else "masked"
    if info.width <= 0 or info.height <= 0:
        assert layer.width == 0 or layer.height == 0
        return
    want = rgba_array(doc.layer_image(index, mode), info.width, info.height)
    l, t, r, b = layer.left, layer.top, layer.right, layer.bottom
    canvas = np.zeros((doc.height, doc.width, 4), dtype=np.uint8)
    x0, y0 = max(info.left, 0), max(info.top, 0)
    x1, y1 = min(info.left + info.width, doc.width), min(info.top + info.height, doc.height)
    x1, y1 = max(x0, x1), max(y0, y1)
    canvas[y0:y1, x0:x1] = want[y0 - info.top:y1 - info.top, x0 - info.left:x1 - info.left]
    if r <= l or b <= t:
        assert not canvas[..., 3].any(), f"{info.name!r}: pixels but an empty record"
        return
    got = np.asarray(layer.topil().convert("RGBA"))
    assert got.shape == (b - t, r - l, 4)
    inside = canvas[t:b, l:r]
    # pixels drawn beyond the layer's bounds (a balloon, a border effect) only exist in the export
    drawn_here = np.zeros(canvas.shape[:2], dtype=bool)
    drawn_here[y0:y1, x0:x1] = True
    sel = drawn_here[t:b, l:r]
    if info.name in bordered:
        # layer effects (border, tone) change the pixels layer_image shows: the merged image and
        # the client renders check them
        return
    assert np.array_equal(got[sel], inside[sel]), f"{info.name!r}: pixels differ"
    outside = canvas.copy()
    outside[t:b, l:r] = 0
    assert not outside[..., 3].any(), f"{info.name!r}: trimmed away pixels"


def read_ora(path):
    with zipfile.ZipFile(path) as z:
        names = z.namelist()
        first = z.infolist()[0]
        stack = ET.fromstring(z.read("stack.xml"))
        files = {n: z.read(n) for n in names}
    return first, names, stack, files


def png_rgba(data):
    return np.asarray(Image.open(io.BytesIO(data)).convert("RGBA"))


def compare_ora(doc, ora_path, warnings):
    first, names, stack, files = read_ora(ora_path)
    assert first.filename == "mimetype" and first.compress_type == zipfile.ZIP_STORED
    assert files["mimetype"] == b"image/openraster"
    assert int(stack.get("w")) == doc.width and int(stack.get("h")) == doc.height
    merged = png_rgba(files["mergedimage.png"])
    assert np.array_equal(merged, rgba_array(doc.merged_image(), doc.width, doc.height))
    thumb = Image.open(io.BytesIO(files["Thumbnails/thumbnail.png"]))
    assert max(thumb.size) <= 256
    # every layer element names a PNG in the archive and lies inside the canvas
    count = 0
    for el in stack.iter("layer"):
        count += 1
        assert el.get("src") in files
        png = Image.open(io.BytesIO(files[el.get("src")]))
        x, y = int(el.get("x")), int(el.get("y"))
        assert 0 <= x and x + png.size[0] <= doc.width and 0 <= y and y + png.size[1] <= doc.height
        assert el.get("composite-op", "").startswith("svg:")
    drawn = [i for i, info in enumerate(doc.layers) if not info.is_group and not info.is_filter]
    assert count == len(drawn)


# ---------------------------------------------------------------------------------------------
# builder documents

def tree_doc():
    """Folders (isolated with a mask, pass-through), clipping, masks, hidden layers, opacity,
    blend modes, an adjustment layer, a layer with an offset surface."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Paper", cb.solid(W, H, (250, 245, 230, 255)))
    iso = b.add_folder("Isolated", opacity=160)
    b.add_layer("Base", cb.rect(W, H, (8, 6, 40, 30), (200, 30, 30, 255)), parent=iso,
                mask=bytes((x * 4) % 256 for y in range(H) for x in range(W)))
    b.add_layer("Clipped", cb.pattern(W, H, seed=5), parent=iso, clip=1, composite=2)
    b.add_layer("Hidden", cb.pattern(W, H, seed=6), parent=iso, visibility=0)
    passf = b.add_folder("Pass", composite=30)
    b.add_layer("Screen", cb.rect(W, H, (20, 10, 60, 44), (30, 90, 200, 180)), parent=passf,
                composite=8, opacity=128)
    b.add_adjustment("Invert", struct.pack(">II", 6, 0))
    b.add_layer("Small", cb.pattern(20, 10, seed=7, alpha=None), size=(20, 10), offset=(30, 20))
    b.add_layer("Empty", cb.solid(W, H, (0, 0, 0, 0)))
    return b.build()


@pytest.fixture(scope="module")
def tree_clip(tmp_path_factory):
    path = tmp_path_factory.mktemp("tree") / "tree.clip"
    path.write_bytes(tree_doc())
    return path


def test_psd_tree_settings_pixels_merged(tree_clip, tmp_path):
    doc = load(tree_clip)
    warnings = doc.export(str(tmp_path / "out.psd"))
    assert warnings == []
    psd = compare_psd(doc, tmp_path / "out.psd", warnings)
    names = [layer.name for layer in psd.descendants()]
    assert "Invert" in names and "Empty" in names
    empty = next(layer for layer in psd.descendants() if layer.name == "Empty")
    assert (empty.width, empty.height) == (0, 0)
    small = next(layer for layer in psd.descendants() if layer.name == "Small")
    assert (small.left, small.top) >= (30, 20) and small.right <= 50 and small.bottom <= 30
    assert psd._record.header.version == 1


def test_ora_tree_and_pixels(tree_clip, tmp_path):
    doc = load(tree_clip)
    warnings = doc.export(str(tmp_path / "out.ora"))
    assert warnings == ["layer 'Invert': adjustment layer left out (OpenRaster has no adjustment layers)",
                        "layer 'Clipped': blend mode multiply of a clipped layer is written as svg:src-atop "
                        "(normal, clipped)"] or sorted(warnings) == sorted(
        ["layer 'Invert': adjustment layer left out (OpenRaster has no adjustment layers)",
         "layer 'Clipped': blend mode multiply of a clipped layer is written as svg:src-atop (normal, clipped)"])
    compare_ora(doc, tmp_path / "out.ora", warnings)
    _, _, stack, files = read_ora(tmp_path / "out.ora")
    top = stack.find("stack")
    # top first: Empty, Small, Pass, Isolated, Paper
    assert [el.get("name") for el in top] == ["Empty", "Small", "Pass", "Isolated", "Paper"]
    passf = top[2]
    assert passf.tag == "stack" and passf.get("isolation") == "auto"
    iso = top[3]
    assert iso.get("isolation") == "isolate" and float(iso.get("opacity")) == pytest.approx(160 / 256)
    # the clipping group inside the isolated folder: a stack holding Clipped atop Base
    group = [el for el in iso if el.get("name") == "Base"][0]
    assert group.tag == "stack" and group.get("isolation") == "isolate"
    assert [(el.get("name"), el.get("composite-op")) for el in group] == [
        ("Clipped", "svg:src-atop"), ("Base", "svg:src-over")]
    # the mask is applied into the layer's pixels
    base = group[1]
    i = next(k for k, info in enumerate(doc.layers) if info.name == "Base")
    want = rgba_array(doc.layer_image(i, "masked"), W, H)
    got = png_rgba(files[base.get("src")])
    x, y = int(base.get("x")), int(base.get("y"))
    assert np.array_equal(got, want[y:y + got.shape[0], x:x + got.shape[1]])
    hidden = [el for el in iso.iter("layer") if el.get("name") == "Hidden"][0]
    assert hidden.get("visibility") == "hidden"


BLEND_CASES = [pytest.param(code, id=f"code-{code}") for code in list(range(0, 37)) + [99, -1]]


@pytest.mark.parametrize("code", BLEND_CASES)
def test_blend_code_warnings(tmp_path, code):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Under", cb.solid(W, H, (90, 90, 90, 255)))
    b.add_layer("Blend", cb.pattern(W, H, seed=4), composite=code)
    path = tmp_path / "doc.clip"
    path.write_bytes(b.build())
    doc = load(path)
    key, psd_exact, op, ora_exact = expected_blend(code, False)
    psd_warnings = doc.export(str(tmp_path / "out.psd"))
    ora_warnings = doc.export(str(tmp_path / "out.ora"))
    if psd_exact:
        assert psd_warnings == []
    else:
        assert len(psd_warnings) == 1 and psd_warnings[0].startswith("layer 'Blend': blend mode ")
        assert "no PSD equivalent" in psd_warnings[0]
    if ora_exact:
        assert ora_warnings == []
    else:
        assert len(ora_warnings) == 1 and ora_warnings[0].startswith("layer 'Blend': blend mode ")
        assert ora_warnings[0].endswith("written as " + op)
    from psd_tools import PSDImage
    assert psd_key(list(PSDImage.open(tmp_path / "out.psd"))[1]) == key
    _, _, stack, _ = read_ora(tmp_path / "out.ora")
    assert stack.find("stack")[0].get("composite-op") == op


ADJUSTMENTS = [
    pytest.param(struct.pack(">II", 6, 0), "invert", None, id="invert"),
    pytest.param(struct.pack(">IIiii", 4, 12, 120, 0, 0), "huesaturation", None, id="hue"),
    pytest.param(struct.pack(">IIi", 1, 4, 40), None, "brightness offset", id="brightness"),
    pytest.param(struct.pack(">IIi", 8, 4, 128), None, "threshold", id="threshold"),
    pytest.param(struct.pack(">IIHHHHH", 3, 10, 2, 0, 0, 65535, 65535), None, "tone curve", id="curve"),
    pytest.param(struct.pack(">IIiii", 4, 12, 30, 40, -10), None, "saturation and lightness", id="hsl"),
    pytest.param(struct.pack(">II", 9, 0), None, "gradient map", id="gradient-map"),
    pytest.param(struct.pack(">II", 2, 0), None, "adjustment type 2", id="unknown-type"),
    pytest.param(struct.pack(">II", 4, 4) + b"\0\0\0\x10", None, "hue rotation without", id="short-hue"),
]


@pytest.mark.parametrize("blob, kind, warning", ADJUSTMENTS)
def test_adjustment_layers(tmp_path, blob, kind, warning):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Under", cb.pattern(W, H, seed=2))
    b.add_adjustment("Adjust", blob)
    path = tmp_path / "doc.clip"
    path.write_bytes(b.build())
    doc = load(path)
    warnings = doc.export(str(tmp_path / "out.psd"))
    from psd_tools import PSDImage
    layers = list(PSDImage.open(tmp_path / "out.psd"))
    if kind:
        assert warnings == []
        assert [layer.kind for layer in layers] == ["pixel", kind]
        if kind == "huesaturation":
            assert layers[1].master == (120, 0, 0) or getattr(layers[1], "data", None) is not None
    else:
        assert [layer.name for layer in layers] == ["Under"]
        assert len(warnings) == 1 and warnings[0].startswith("layer 'Adjust': adjustment")
        assert warning in warnings[0]


def test_psb_wide_document(tmp_path):
    """A 32,000 x 800 canvas passes PSD's 30,000 pixels a side: written as PSB."""
    w, h = 32000, 800
    b = cb.ClipBuilder(w, h)
    b.add_layer("Far", cb.pattern(300, 200, seed=9, alpha=None), size=(300, 200), offset=(31500, 500))
    b.add_layer("Near", cb.rect(600, 300, (0, 0, 600, 300), (10, 200, 90, 255)), size=(600, 300),
                offset=(100, 50))
    path = tmp_path / "wide.clip"
    path.write_bytes(b.build())
    doc = load(path)
    assert doc.export(str(tmp_path / "wide.psd")) == [
        "canvas 32000 x 800 or its layer data does not fit PSD: written as PSB (large document format)"]
    for name in ("wide.psd", "wide.psb"):
        if name == "wide.psb":
            assert doc.export(str(tmp_path / name), "psb") == []
        from psd_tools import PSDImage
        psd = PSDImage.open(tmp_path / name)
        assert psd._record.header.version == 2
        compare_psd(doc, tmp_path / name, [])


def test_psb_on_request_small(tmp_path, minimal_clip, write_clip):
    doc = load(write_clip(minimal_clip))
    assert doc.export(str(tmp_path / "small.psd"), format="PSB") == []
    from psd_tools import PSDImage
    assert PSDImage.open(tmp_path / "small.psd")._record.header.version == 2
    compare_psd(doc, tmp_path / "small.psd", [])


def test_export_replaces_target_and_keeps_mode(tmp_path, two_layers, write_clip):
    doc = load(write_clip(two_layers))
    target = tmp_path / "out.psd"
    target.write_bytes(b"old")
    os.chmod(target, 0o640)
    doc.export(str(target))
    assert target.read_bytes()[:4] == b"8BPS"
    assert stat.S_IMODE(target.stat().st_mode) == 0o640
    assert sorted(p.name for p in tmp_path.iterdir()) == ["doc.clip", "out.psd"]


def _read_only_target(tmp_path):
    target = tmp_path / "out.psd"
    target.write_bytes(b"keep me")
    os.chmod(target, 0o444)
    return target


def _unwritable_folder(tmp_path):
    folder = tmp_path / "locked"
    folder.mkdir()
    os.chmod(folder, 0o555)
    return folder / "out.psd"


FAILURES = [
    pytest.param(_unwritable_folder, None, RuntimeError, "folder is not writable", id="unwritable-folder"),
    pytest.param(lambda t: t / "missing" / "out.psd", None, RuntimeError, "folder does not exist",
                 id="missing-folder"),
    pytest.param(_read_only_target, None, RuntimeError, "target is read-only", id="read-only-target"),
    pytest.param(lambda t: t / "out.png", None, ValueError, "unknown export format", id="unknown-suffix"),
    pytest.param(lambda t: t / "out.psd", "tiff", ValueError, "unknown export format", id="unknown-format"),
    pytest.param(lambda t: t / "out.psd", "unloaded", RuntimeError, "document not loaded", id="not-loaded"),
    pytest.param(lambda t: t / "out.ora", "failed-load", RuntimeError, "document not loaded", id="failed-load"),
]


@pytest.mark.parametrize("make_target, how, error, message", FAILURES)
def test_export_failures(tmp_path, minimal_clip, write_clip, make_target, how, error, message):
    target = make_target(tmp_path)
    before = target.read_bytes() if target.exists() else None
    doc = vellumio.ClipFile()
    if how == "failed-load":
        assert not doc.load(write_clip(b"not a clip file at all" * 4, "bad.clip"))
    elif how != "unloaded":
        assert doc.load(write_clip(minimal_clip))
    try:
        with pytest.raises(error, match=message):
            if how in (None, "unloaded", "failed-load"):
                doc.export(str(target))
            else:
                doc.export(str(target), how)
        after = target.read_bytes() if target.exists() else None
        assert after == before
        folder = target.parent
        if folder.is_dir():
            assert not [p for p in folder.iterdir() if p.name.startswith(".clip-export-")]
    finally:
        for p in tmp_path.rglob("*"):
            os.chmod(p, 0o755)


# ---------------------------------------------------------------------------------------------
# real documents

REAL = sample_paths() + ([str(DEMO)] if DEMO.is_file() else [])


@pytest.mark.samples
@pytest.mark.parametrize("path", REAL, ids=lambda p: p.rsplit("/", 1)[-1])
def test_real_documents_psd(tmp_path, path):
    doc = load(path)
    warnings = doc.export(str(tmp_path / "out.psd"))
    compare_psd(doc, tmp_path / "out.psd", warnings, path)


@pytest.mark.samples
@pytest.mark.parametrize("path", REAL, ids=lambda p: p.rsplit("/", 1)[-1])
def test_real_documents_ora(tmp_path, path):
    doc = load(path)
    warnings = doc.export(str(tmp_path / "out.ora"))
    compare_ora(doc, tmp_path / "out.ora", warnings)
