"""The Python face of the reader: ClipFile's members, the LayerInfo and OffscreenAttr views, argument
conversion and the exceptions each misuse raises."""
import gc
import weakref

import pytest

import clipbuild as cb
import vellumio

W, H = 64, 48


class Index:
    """An object with an index conversion only."""

    def __init__(self, value):
        self.value = value

    def __index__(self):
        return self.value


@pytest.fixture(scope="module")
def tree_bytes():
    """Root: "Bottom" (opacity 128, hidden: visibility 2), folder "Group" holding "Inner"
    (clipped, blend code 3) and "Über" (mask), then "Top"."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Bottom", cb.pattern(W, H), opacity=128, visibility=2)
    g = b.add_folder("Group")
    b.add_layer("Inner", cb.solid(W, H), parent=g, clip=1, composite=3)
    b.add_layer("Über", cb.solid(W, H), parent=g, mask=bytes(W * H))
    b.add_layer("Top", cb.rect(W, H, (1, 2, 3, 4)))
    return b.build()


@pytest.fixture
def doc(write_clip, tree_bytes):
    d = vellumio.ClipFile()
    assert d.load(write_clip(tree_bytes))
    return d


# ---------------------------------------------------------------- module and classes
def test_module_members_in_order():
    assert vellumio.__doc__ == ("CLIP STUDIO PAINT (.clip) lazy reader. Mirrors strataio's read API; see "
                                "tools/orvane.py for the strataio-compatible facade.")
    for name in ("LayerInfo", "OffscreenAttr", "ClipFile"):
        assert isinstance(getattr(vellumio, name), type)


def doc_text(obj):
    """A docstring without pybind11's leading signature line."""
    text = obj.__doc__ or ""
    first, _, rest = text.partition("\n")
    return rest.strip() if "(" in first and "->" in first else text.strip()


DOCS = [
    ("ClipFile.load", "Open and parse. Only metadata (the embedded SQLite, copied) is read; pixels are read and "
                      "decompressed per 256x256 block on demand. A read after the file was truncated or rewritten "
                      "raises RuntimeError('the file changed on disk since it was loaded'); a file removed or "
                      "renamed over keeps its bytes for the document."),
    ("ClipFile.width", "Canvas width in **pixels**. Canvas.CanvasWidth is in CanvasUnit and may be millimetres, "
                       "so this comes from the root folder's 100% mipmap."),
    ("ClipFile.layers", "Flat list, bottom-to-top, with a folder's contents before the folder itself — the same "
                        "ordering strataio uses."),
    ("ClipFile.roots", "Indices of the top-level layers, bottom-to-top."),
    ("ClipFile.children", "Direct children of layers[index]; pass -1 for the top level."),
    ("ClipFile.layer_image", "Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for "
                             "folders."),
    ("ClipFile.layer_region", "Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping "
                              "the rect are decompressed** — this is the one thing CLIP does that PSD cannot."),
    ("ClipFile.merged_image", "Composite every layer bottom-to-top and return BGRA bytes. Matches what CLIP "
                              "STUDIO stored in CanvasPreview."),
    ("ClipFile.preview_png", "The preview CLIP STUDIO stored (CanvasPreview) as (png_bytes, w, h), or None. It "
                             "is the finished artwork, but not always full size."),
    ("LayerInfo", "Read-only view of one layer."),
    ("LayerInfo.main_id", "CLIP's Layer.MainId."),
    ("LayerInfo.name_unicode", "Same as `name` — CLIP stores layer names as UTF-8, so there is no second "
                               "raw/Unicode pair the way PSD has (Pascal name + luni)."),
    ("LayerInfo.opacity", "0..255, normalised from CLIP's 0..256 so it lines up with PSD."),
    ("LayerInfo.opacity_raw", "CLIP's raw LayerOpacity (0..**256**)."),
    ("LayerInfo.composite_raw", "CLIP's raw LayerComposite (see docs/ORVANE_FORMAT.md §9)."),
    ("LayerInfo.is_filter", "True for adjustment layers (they have no pixels of their own)."),
    ("LayerInfo.parent_index", "Index of the enclosing folder, or -1 for top level."),
    ("LayerInfo.children", "Indices of the direct children, bottom-to-top. Empty for non-folders."),
    ("OffscreenAttr", "Decoded Offscreen.Attribute — geometry and per-block sizes."),
]


@pytest.mark.parametrize("path, text", DOCS, ids=[d[0] for d in DOCS])
def test_docstrings(path, text):
    obj = vellumio
    for part in path.split("."):
        obj = vars(obj)[part] if isinstance(obj, type) else getattr(obj, part)
    assert doc_text(obj) == text


def test_member_order():
    want = ["load", "is_loaded", "error", "width", "height", "resolution", "layers", "roots", "children",
            "attribute", "top_offscreen", "layer_image", "layer_region", "merged_image", "preview_png"]
    have = [n for n in vars(vellumio.ClipFile) if n in want]
    assert have == want
    props = ["index", "main_id", "name", "name_unicode", "layer_id", "visible", "opacity", "opacity_raw",
             "fill_opacity", "clipping", "composite_raw", "is_group", "is_filter", "is_text", "has_mask",
             "transparency_protected", "left", "top", "width", "height", "right", "bottom", "parent_index",
             "children"]
    assert [n for n in vars(vellumio.LayerInfo) if n in props] == props


@pytest.mark.parametrize("cls", ["LayerInfo", "OffscreenAttr"])
def test_views_have_no_constructor(cls):
    with pytest.raises(TypeError):
        getattr(vellumio, cls)()


def test_objects_accept_no_new_attributes(doc):
    with pytest.raises(AttributeError):
        doc.anything = 1
    with pytest.raises(AttributeError):
        doc.layers[0].anything = 1
    with pytest.raises(AttributeError):
        doc.layers[0].name = "x"


# ---------------------------------------------------------------- a fresh ClipFile
def test_fresh_document():
    d = vellumio.ClipFile()
    assert (d.is_loaded, d.error, d.layers, d.roots) == (False, "", [], [])
    assert (d.width, d.height, d.resolution) == (0, 0, 72.0)
    assert d.children(-1) == [] and d.attribute(1) is None and d.top_offscreen(1) == 0
    assert d.preview_png() is None
    with pytest.raises(RuntimeError, match="not loaded"):   # not empty bytes: a transparent look-alike
        d.merged_image()
    with pytest.raises(IndexError):
        d.children(0)
    with pytest.raises(RuntimeError, match="not loaded"):
        d.layer_image(0)


# ---------------------------------------------------------------- LayerInfo
def test_layer_properties(doc):
    layers = doc.layers
    assert [x.name for x in layers] == ["Bottom", "Inner", "Über", "Group", "Top"]
    assert [x.index for x in layers] == [0, 1, 2, 3, 4]
    assert [x.name_unicode for x in layers] == [x.name for x in layers]
    assert [x.main_id for x in layers] == [x.layer_id for x in layers] == [2, 4, 5, 3, 6]
    assert [x.visible for x in layers] == [False, True, True, True, True]
    assert [x.opacity_raw for x in layers] == [128, 256, 256, 256, 256]
    assert [x.opacity for x in layers] == [127, 255, 255, 255, 255]
    assert [x.clipping for x in layers] == [0, 1, 0, 0, 0]
    assert [x.composite_raw for x in layers] == [0, 3, 0, 0, 0]
    assert [x.is_group for x in layers] == [False, False, False, True, False]
    assert [x.has_mask for x in layers] == [False, False, True, False, False]
    assert [x.fill_opacity for x in layers] == [255] * 5
    assert [x.transparency_protected for x in layers] == [False] * 5
    assert [x.parent_index for x in layers] == [-1, 3, 3, -1, -1]
    assert [x.children for x in layers] == [[], [], [], [1, 2], []]
    for x in layers:
        assert x.children == doc.children(x.index)
        assert x.right - x.left == x.width and x.bottom - x.top == x.height
    assert repr(layers[2]) == "<vellumio.LayerInfo 2 'Über' 64x48>"
    assert repr(layers[3]) == "<vellumio.LayerInfo 3 'Group' 0x0>"


def test_layers_builds_new_views_each_time(doc):
    a, b = doc.layers, doc.layers
    assert a is not b and a[0] is not b[0] and a[0].main_id == b[0].main_id
    r = doc.roots
    r.append(99)
    assert doc.roots == [0, 3, 4]
    c = doc.layers[3].children
    c.clear()
    assert doc.layers[3].children == [1, 2]


@pytest.mark.parametrize("visibility", range(8))
def test_visible_is_bit_zero(write_clip, visibility):
    b = cb.ClipBuilder(W, H)
    b.add_layer("x", cb.solid(W, H), visibility=visibility)
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    assert d.layers[0].visible is (visibility % 2 == 1)


@pytest.mark.parametrize("raw", [0, 1, 2, 127, 128, 255, 256, 257, 258, 1000, -1, -256, 2 ** 40])
def test_opacity_normalisation(write_clip, raw):
    b = cb.ClipBuilder(W, H)
    b.add_layer("x", cb.solid(W, H), opacity=raw)
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    view = d.layers[0]
    expected = 255 if raw > 257 else int(raw * 255 / 256)      # truncated toward zero
    assert view.opacity == expected and view.opacity <= 255
    wrapped = (raw + 2 ** 31) % 2 ** 32 - 2 ** 31               # the raw value as a signed 32-bit field
    assert view.opacity_raw == wrapped


def test_invalid_utf8_name(write_clip):
    b = cb.ClipBuilder(W, H)
    b.add_layer("x", cb.solid(W, H))
    b.post_sql.append("UPDATE Layer SET LayerName=CAST(X'41FF42' AS TEXT) WHERE MainId=2")
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    view = d.layers[0]
    for read in (lambda: view.name, lambda: view.name_unicode, lambda: repr(view)):
        with pytest.raises(UnicodeDecodeError):
            read()
    assert view.main_id == 2 and view.width == W


def test_null_name_reads_as_empty(write_clip):
    b = cb.ClipBuilder(W, H)
    b.add_layer("x", cb.solid(W, H))
    b.post_sql.append("UPDATE Layer SET LayerName=NULL WHERE MainId=2")
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    assert d.layers[0].name == "" and repr(d.layers[0]) == "<vellumio.LayerInfo 0 '' 64x48>"


STALE = "stale layer view: the document was reloaded"


def reload_same(d, path):
    assert d.load(path)


def reload_other(d, path):
    assert d.load(path.replace("doc.clip", "other.clip"))


def reload_failed(d, path):
    assert not d.load(path + ".missing")


@pytest.mark.parametrize("reload", [reload_same, reload_other, reload_failed], ids=["same", "other", "failed"])
def test_view_after_reload_refuses_to_read(write_clip, tree_bytes, reload):
    path = write_clip(tree_bytes)
    other = cb.ClipBuilder(W, H)
    other.add_layer("only", cb.solid(W, H))
    write_clip(other.build(), "other.clip")
    d = vellumio.ClipFile()
    assert d.load(path)
    views = d.layers
    reload(d, path)
    for view in (views[0], views[4]):
        for read in (lambda: view.name, lambda: view.children, lambda: view.width, lambda: repr(view),
                     lambda: view.index):
            with pytest.raises(RuntimeError, match=STALE):
                read()
    # views taken after the reload work
    if d.layers:
        assert d.layers[0].name in ("Bottom", "only")


def test_view_keeps_its_document_alive(write_clip, tree_bytes):
    d = vellumio.ClipFile()
    assert d.load(write_clip(tree_bytes))
    view = d.layers[4]
    ref = weakref.ref(d)
    del d
    gc.collect()
    assert ref() is not None
    assert (view.name, view.width, view.children) == ("Top", W, [])
    del view
    gc.collect()
    assert ref() is None


# ---------------------------------------------------------------- OffscreenAttr
def test_offscreen_attr_is_a_snapshot(write_clip, tree_bytes):
    d = vellumio.ClipFile()
    assert d.load(write_clip(tree_bytes))
    a = d.attribute(d.top_offscreen(2))
    values = (a.width, a.height, a.cols, a.rows, a.color_mode, a.num_channels, a.bit_depth, a.plane_bytes,
              a.block_width, a.block_height, a.has_init_color, a.init_color, a.block_sizes)
    assert values[:4] == (W, H, 1, 1) and values[8:10] == (256, 256)
    assert d.attribute(d.top_offscreen(2)) is not a
    assert not d.load(write_clip(b"", "empty.clip"))
    del d
    gc.collect()
    assert (a.width, a.height, a.cols, a.rows, a.color_mode, a.num_channels, a.bit_depth, a.plane_bytes,
            a.block_width, a.block_height, a.has_init_color, a.init_color, a.block_sizes) == values
    sizes = a.block_sizes
    sizes.append(1)
    assert a.block_sizes == values[-1]


def test_offscreen_attr_fields_are_plain_python_values(doc):
    a = doc.attribute(doc.top_offscreen(5, True))
    assert type(a.has_init_color) is bool and type(a.width) is int
    assert isinstance(a.block_sizes, list)
    assert a.num_channels == 0


# ---------------------------------------------------------------- argument conversion
@pytest.mark.parametrize("call", [
    pytest.param(lambda d: d.children(2 ** 31), id="children-2**31"),
    pytest.param(lambda d: d.children(-2 ** 31 - 1), id="children-below-int32"),
    pytest.param(lambda d: d.layer_image(2 ** 32), id="layer_image-2**32"),
    pytest.param(lambda d: d.layer_image(2 ** 70), id="layer_image-2**70"),
    pytest.param(lambda d: d.layer_region(0, 2 ** 31, 0, 1, 1), id="region-x-2**31"),
    pytest.param(lambda d: d.layer_region(0, 0, 0, 1, 2 ** 31), id="region-height-2**31"),
    pytest.param(lambda d: d.children(1.0), id="children-float"),
    pytest.param(lambda d: d.layer_image(0.0), id="layer_image-float"),
    pytest.param(lambda d: d.layer_region(0, 0.5, 0, 1, 1), id="region-float"),
    pytest.param(lambda d: d.children("0"), id="children-str"),
    pytest.param(lambda d: d.attribute(2 ** 63), id="attribute-2**63"),
    pytest.param(lambda d: d.attribute(1.0), id="attribute-float"),
    pytest.param(lambda d: d.top_offscreen(2, "yes"), id="top_offscreen-mask-str"),
    pytest.param(lambda d: d.layer_image(0, 1), id="mode-int"),
    pytest.param(lambda d: d.layer_image(0, None), id="mode-none"),
])
def test_wrong_argument_types_raise_type_error(doc, call):
    with pytest.raises(TypeError):
        call(doc)


def test_index_like_arguments_are_accepted(doc):
    assert doc.children(Index(3)) == [1, 2]
    assert doc.children(True) == []                     # bool is an int
    assert doc.attribute(Index(doc.top_offscreen(2))) is not None
    assert len(doc.layer_region(Index(4), Index(0), 0, Index(2), 2)) == 16


@pytest.mark.parametrize("mask, expected_mask", [(True, True), (False, False), (None, False), (0, False),
                                                 (1, True), (2.5, True), (0.0, False)])
def test_mask_flag_conversion(doc, mask, expected_mask):
    assert doc.top_offscreen(5, mask) == doc.top_offscreen(5, expected_mask)
    assert doc.top_offscreen(5, True) != doc.top_offscreen(5, False)


def test_keywords(doc):
    assert doc.children(index=3) == [1, 2]
    assert doc.top_offscreen(layer_main_id=5, mask=True) == doc.top_offscreen(5, True)
    assert doc.attribute(offscreen_id=doc.top_offscreen(2)).width == W
    assert doc.layer_image(index=4, mode="image") == doc.layer_image(4, "image")
    assert doc.layer_region(index=4, x=0, y=0, width=3, height=3, mode="image") == doc.layer_region(4, 0, 0, 3, 3, "image")


def test_children_negative_is_top_level(doc):
    assert doc.children(-1) == doc.children(-5) == doc.children(-2 ** 31) == doc.roots == [0, 3, 4]
    assert doc.children(4) == []
    with pytest.raises(IndexError) as info:
        doc.children(5)
    assert str(info.value) == ""


# ---------------------------------------------------------------- image methods: argument checks
@pytest.mark.parametrize("mode", ["Mask", "", "masked ", " image", "imag", "MASKED", "mask\0"])
def test_unknown_mode(doc, mode):
    with pytest.raises(ValueError, match="^mode must be 'masked', 'image' or 'mask'$"):
        doc.layer_image(0, mode)
    with pytest.raises(ValueError, match="^mode must be 'masked', 'image' or 'mask'$"):
        doc.layer_region(0, 0, 0, 1, 1, mode)
    with pytest.raises(IndexError):
        doc.layer_image(-1, mode)                        # the index is checked first
    with pytest.raises(IndexError):
        doc.layer_region(len(doc.layers), 0, 0, 1, 1, mode)


@pytest.mark.parametrize("mode", ["image", b"image", bytearray(b"image")], ids=["str", "bytes", "bytearray"])
def test_mode_as_text_or_bytes(doc, mode):
    assert doc.layer_image(4, mode) == doc.layer_image(4, "image")


def test_layer_image_lengths_and_defaults(doc):
    for view in doc.layers:
        for mode in ("image", "mask", "masked"):
            assert len(doc.layer_image(view.index, mode)) == view.width * view.height * 4
    assert doc.layer_image(3) == b""                    # folder
    assert doc.layer_image(4) == doc.layer_image(4, "masked")
    with pytest.raises(IndexError) as info:
        doc.layer_image(len(doc.layers))
    assert str(info.value) == ""
    assert doc.layer_image(len(doc.layers) - 1) is not None


def test_layer_image_is_bgra(write_clip):
    b = cb.ClipBuilder(2, 1)
    b.add_layer("x", bytes((10, 20, 30, 40, 1, 2, 3, 4)))
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    assert d.layer_image(0, "image") == bytes((30, 20, 10, 40, 3, 2, 1, 4))


@pytest.mark.parametrize("width, height", [(0, 10), (10, 0), (-1, 5), (0, 0)])
def test_empty_region(doc, width, height):
    assert doc.layer_region(4, 0, 0, width, height) == b""


def test_region_lengths(doc):
    assert len(doc.layer_region(4, -5, -5, 10, 7)) == 10 * 7 * 4
    assert len(doc.layer_region(4, W - 1, H - 1, 300, 2)) == 300 * 2 * 4


def test_merged_image_length(doc):
    assert len(doc.merged_image()) == doc.width * doc.height * 4


def test_document_without_layers_merges_to_zeros(write_clip):
    b = cb.ClipBuilder(W, H)
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    assert d.is_loaded is False and d.error == ""
    assert d.merged_image() == bytes(W * H * 4)


def test_preview_png(write_clip):
    b = cb.ClipBuilder(W, H, preview=True)
    b.add_layer("x", cb.solid(W, H))
    d = vellumio.ClipFile()
    assert d.load(write_clip(b.build()))
    data, w, h = d.preview_png()
    assert (data, w, h) == (b.preview[0], W, H)
