"""What a layer is and shows: kinds (checked against an independent reading of the database),
blend-mode names, layer colours, offsets, content bounds, adjustments, text, layer comps, the
structured check findings and the warnings of damaged blocks."""
import sqlite3
import struct
import warnings
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import H, W, sample_paths

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")

SAMPLES = sample_paths()


def load(data, tmp_path, name="doc.clip"):
    path = tmp_path / name
    path.write_bytes(data)
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    return doc


def columns(conn, table):
    return {r[1] for r in conn.execute("PRAGMA table_info(%s)" % table)}


def fill_blob(flag):
    """A GradationFillInfo holding only its single-colour section."""
    name = "GradationSettingAdd0001"
    return (struct.pack(">I", len(name)) + name.encode("utf-16-be")
            + struct.pack(">5I", 20, flag, 0x28282828, 0xA0A0A0A0, 0xDCDCDCDC))


# ---------------------------------------------------------------- kinds, read independently
def expected_kinds(conn):
    """{MainId: kind} by the rule table, straight from the database."""
    layer_cols = columns(conn, "Layer")

    def col(name, default="NULL"):
        return name if name in layer_cols else default

    tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    vector = set()
    if "VectorObjectList" in tables:
        vector = {r[0] for r in conn.execute("SELECT LayerId FROM VectorObjectList")}
    out = {}
    for mid, ltype, folder, text, balloon, material, fill in conn.execute(
            "SELECT MainId, LayerType, LayerFolder, %s, %s, %s, %s FROM Layer"
            % (col("TextLayerString"), col("VectorNormalBalloonIndex", "0"),
               col("ResizableOriginalMipmap", "0"), col("GradationFillInfo"))):
        ltype, folder = ltype or 0, folder or 0
        if folder & 1:
            kind = "folder"
        elif ltype & 4096:
            kind = "adjustment"
        elif ltype & 0x630 == 0x630:
            kind = "paper"
        elif text:
            kind = "balloon" if balloon else "text"
        elif ltype & 1:
            kind = "raster"
        elif material:
            kind = "image_material"
        elif isinstance(fill, bytes) and fill:
            kind = "fill" if _solid(fill) else "gradient"
        elif mid in vector:
            kind = "vector"
        else:
            kind = "unknown"
        out[mid] = kind
    return out


def _solid(blob):
    name = "GradationSettingAdd0001"
    at = blob.find(struct.pack(">I", len(name)) + name.encode("utf-16-be"))
    if at < 0:
        return False
    at += 4 + 2 * len(name)
    return len(blob) >= at + 8 and struct.unpack(">I", blob[at + 4:at + 8])[0] == 1


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_kinds_agree_with_the_database(path):
    conn = cb.read_db(Path(path).read_bytes())
    expected = expected_kinds(conn)
    doc = vellumio.ClipFile()
    assert doc.load(path)
    assert {layer.main_id: layer.kind for layer in doc.layers} == {
        layer.main_id: expected[layer.main_id] for layer in doc.layers}


def test_every_kind_from_a_built_document(tmp_path):
    b = cb.ClipBuilder(W, H)
    ids = {
        "raster": b.add_layer("r", cb.pattern(W, H)),
        "paper": b.add_layer("p", None, layer_type=0x630, init_color=0xFFFFFFFF),
        "fill": b.add_layer("f", cb.solid(W, H, (255, 255, 255, 255)), layer_type=2,
                            extra=dict(GradationFillInfo=fill_blob(1))),
        "gradient": b.add_layer("g", cb.solid(W, H, (255, 255, 255, 255)), layer_type=2,
                                extra=dict(GradationFillInfo=fill_blob(0))),
        "image_material": b.add_layer("m", None, layer_type=0, extra=dict(ResizableOriginalMipmap=99)),
        "vector": b.add_layer("v", None, layer_type=0),
        "text": b.add_text_layer("t", x=4, y=4),
        "balloon": b.add_text_layer("b", x=4, y=4, extra=dict(VectorNormalBalloonIndex=3)),
        "folder": b.add_folder("d"),
        "adjustment": b.add_adjustment("a", struct.pack(">2I", 6, 0)),
        "unknown": b.add_layer("u", None, layer_type=0),
    }
    b.post_sql += ["CREATE TABLE VectorObjectList (_PW_ID INTEGER PRIMARY KEY, MainId INTEGER, "
                   "CanvasId INTEGER, LayerId INTEGER, VectorData BLOB)",
                   "INSERT INTO VectorObjectList VALUES (1, 1, 1, %d, NULL)" % ids["vector"]]
    doc = load(b.build(), tmp_path)
    got = {layer.main_id: layer.kind for layer in doc.layers}
    assert got == {mid: kind for kind, mid in ids.items()}
    assert expected_kinds(cb.read_db(b.build())) == {**got, b.root: "folder"}


# ---------------------------------------------------------------- plain attributes
@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_offsets_and_layer_colour_equal_the_columns(path):
    conn = cb.read_db(Path(path).read_bytes())
    have = columns(conn, "Layer")
    colour = ", ".join(c if c in have else "0" for c in
                       ("DrawColorEnable", "DrawColorMainRed", "DrawColorMainGreen", "DrawColorMainBlue"))
    rows = {r[0]: r[1:] for r in conn.execute(
        "SELECT MainId, LayerOffsetX + LayerRenderOffscrOffsetX, LayerOffsetY + LayerRenderOffscrOffsetY, "
        "LayerOffsetX + LayerMaskOffsetX + LayerMaskOffscrOffsetX, "
        "LayerOffsetY + LayerMaskOffsetY + LayerMaskOffscrOffsetY, %s FROM Layer"
        % colour)}
    doc = vellumio.ClipFile()
    assert doc.load(path)
    for layer in doc.layers:
        sx, sy, mx, my, enable, r, g, bl = rows[layer.main_id]
        assert layer.surface_offset == (sx, sy)
        assert layer.mask_offset == (mx, my)
        colour = tuple((v >> 24) & 255 for v in (r, g, bl)) if enable == 1 else None
        assert layer.layer_color == colour


@pytest.mark.parametrize("code, folder, name", [
    pytest.param(0, False, "normal", id="normal"),
    pytest.param(2, False, "multiply", id="multiply"),
    pytest.param(12, False, "add (glow)", id="add-glow"),
    pytest.param(26, False, "luminosity", id="luminosity"),
    pytest.param(36, False, "divide", id="divide"),
    pytest.param(30, True, "pass through", id="pass-through"),
    pytest.param(30, False, "unknown (30)", id="30-on-a-layer"),
    pytest.param(99, False, "unknown (99)", id="unnamed"),
])
def test_blend_mode_names(tmp_path, code, folder, name):
    b = cb.ClipBuilder(W, H)
    if folder:
        b.add_folder("x", composite=code)
    else:
        b.add_layer("x", cb.pattern(W, H), composite=code)
    layer = load(b.build(), tmp_path).layers[0]
    assert layer.blend_mode == name
    assert layer.composite_raw == code


# ---------------------------------------------------------------- content bounds
def alpha_box(doc, layer):
    """(left, top, right, bottom) of alpha > 0 in layer_image(index, "image"), or None."""
    if layer.width <= 0 or layer.height <= 0:
        return None
    a = np.frombuffer(doc.layer_image(layer.index, "image"), np.uint8).reshape(layer.height, layer.width, 4)[:, :, 3]
    ys, xs = np.nonzero(a)
    if not len(xs):
        return None
    return (layer.left + int(xs.min()), layer.top + int(ys.min()),
            layer.left + int(xs.max()) + 1, layer.top + int(ys.max()) + 1)


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_content_bounds_equal_the_box_of_the_layer_image(path):
    doc = vellumio.ClipFile()
    assert doc.load(path)
    for layer in doc.layers:
        assert layer.content_bounds == alpha_box(doc, layer), (layer.index, layer.name, layer.kind)


@pytest.mark.parametrize("size, box, offset, expected", [
    pytest.param((W, H), None, (0, 0), None, id="empty"),
    pytest.param((W, H), (5, 7, 9, 8), (0, 0), (5, 7, 9, 8), id="small"),
    pytest.param((600, 300), (300, 260, 301, 261), (0, 0), (300, 260, 301, 261), id="one-pixel-far-block"),
    pytest.param((600, 300), (1, 1, 599, 299), (-10, -20), (0, 0, 589, 279), id="offset-clipped-by-canvas"),
    pytest.param((W, H), (0, 0, W, H), (3, 2), (3, 2, W, H), id="offset-right"),
])
def test_content_bounds_of_built_layers(tmp_path, size, box, offset, expected):
    w, h = size
    pixels = cb.solid(w, h, (0, 0, 0, 0)) if box is None else cb.rect(w, h, box, (10, 20, 30, 255))
    b = cb.ClipBuilder(w, h)
    b.add_layer("x", pixels, offset=offset)
    doc = load(b.build(), tmp_path)
    layer = doc.layers[0]
    assert layer.content_bounds == expected == alpha_box(doc, layer)


# ---------------------------------------------------------------- adjustments
def adjustment_blob(kind, payload):
    return struct.pack(">2I", kind, len(payload)) + payload


@pytest.mark.parametrize("blob, expected", [
    pytest.param(adjustment_blob(1, struct.pack(">i", -40)),
                 {"type": 1, "name": "brightness", "decoded": True, "brightness": -40}, id="brightness"),
    pytest.param(adjustment_blob(4, struct.pack(">3i", -152, 0, 21)),
                 {"type": 4, "name": "hue_saturation_luminosity", "decoded": True, "hue": -152,
                  "saturation": 0, "lightness": 21}, id="hue"),
    pytest.param(adjustment_blob(6, b""), {"type": 6, "name": "invert", "decoded": True}, id="invert"),
    pytest.param(adjustment_blob(8, struct.pack(">i", 128)),
                 {"type": 8, "name": "threshold", "decoded": True, "threshold": 128}, id="threshold"),
    pytest.param(adjustment_blob(3, struct.pack(">5H", 2, 0, 65535, 65535, 0)),
                 {"type": 3, "name": "tone_curve", "decoded": True, "points": [(0.0, 255.0), (255.0, 0.0)]},
                 id="tone-curve"),
    pytest.param(adjustment_blob(9, bytes(40)), {"type": 9, "name": "gradient_map", "decoded": False},
                 id="gradient-map"),
    pytest.param(adjustment_blob(4, struct.pack(">i", 10)),
                 {"type": 4, "name": "hue_saturation_luminosity", "decoded": False}, id="hue-short"),
    pytest.param(adjustment_blob(3, struct.pack(">3H", 2, 0, 0)),
                 {"type": 3, "name": "tone_curve", "decoded": False}, id="curve-short"),
    pytest.param(adjustment_blob(77, b"\x00" * 4), {"type": 77, "name": "unknown", "decoded": False},
                 id="unknown"),
    pytest.param(b"\x00\x00\x00", None, id="header-short"),
])
def test_adjustment_parameters(tmp_path, blob, expected):
    b = cb.ClipBuilder(W, H)
    b.add_layer("base", cb.pattern(W, H))
    b.add_adjustment("adj", blob)
    doc = load(b.build(), tmp_path)
    assert doc.layers[0].adjustment is None
    assert doc.layers[1].adjustment == expected


# ---------------------------------------------------------------- text
@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_text_of_text_layers_is_the_stored_string(path):
    conn = cb.read_db(Path(path).read_bytes())
    stored = {}
    if "TextLayerString" in columns(conn, "Layer"):
        stored = {r[0]: r[1] for r in conn.execute("SELECT MainId, TextLayerString FROM Layer")}
    doc = vellumio.ClipFile()
    assert doc.load(path)
    for layer in doc.layers:
        raw = stored.get(layer.main_id)
        if raw:
            assert layer.text == raw.decode("utf-8").replace("\r\n", "\n")
            assert layer.kind in ("text", "balloon")
        else:
            assert layer.text is None and layer.text_style is None and layer.text_strings == []


@pytest.mark.samples
def test_text_strings_and_style_of_samples(samples_dir):
    doc = vellumio.ClipFile()
    assert doc.load(str(samples_dir / "multi-string-text.clip"))
    (hair,) = [layer for layer in doc.layers if layer.text]
    assert hair.text == "Hair" and hair.text_strings == ["Hair", "Share"]
    assert hair.text_style["font"] == "Century Schoolbook"
    assert doc.load(str(samples_dir / "moved-text-ok.clip"))
    sizes = {layer.text: layer.text_style["size"] for layer in doc.layers if layer.text}
    assert sizes == {"-Chapter 1-": 24.0, "No turn back": 16.0}


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_text_colour_is_the_colour_of_the_drawn_glyphs(path):
    doc = vellumio.ClipFile()
    assert doc.load(path)
    for layer in doc.layers:
        style = layer.text_style
        if not style or style["color"] is None:
            continue
        px = np.frombuffer(doc.layer_image(layer.index, "image"), np.uint8).reshape(-1, 4)
        opaque = px[px[:, 3] == 255][:, :3]
        colours, counts = np.unique(opaque, axis=0, return_counts=True)
        ranked = [(int(r), int(g), int(b)) for b, g, r in colours[counts.argsort()[::-1]]]
        # a text layer shows its glyphs; a balloon's fill comes first, the glyphs next
        assert ranked[0 if layer.kind == "text" else 1] == style["color"], layer.name


@pytest.mark.parametrize("records, style", [
    pytest.param([(0x1F, b"Consolas"), (0x20, struct.pack("<I", 870)),
                  (0x22, bytes.fromhex("0f0f0f0f" "586b586b" "ffffffff"))],
                 {"font": "Consolas", "size": 8.7, "color": (15, 107, 255)}, id="all"),
    pytest.param([(0x1F, b"Arial")], {"font": "Arial", "size": None, "color": None}, id="font-only"),
    pytest.param([(0x20, struct.pack("<I", 1200)), (0x22, b"\x00" * 11)],
                 {"font": None, "size": 12.0, "color": None}, id="colour-wrong-length"),
])
def test_text_style_records(tmp_path, records, style):
    b = cb.ClipBuilder(W, H)
    attrs = cb.text_records(records + [(42, struct.pack("<4i", 4, 4, 123, 33))])
    b.add_text_layer("t", x=4, y=4, text="one\r\ntwo\rthree", extra=dict(TextLayerAttributes=attrs))
    layer = load(b.build(), tmp_path).layers[0]
    assert layer.text == "one\ntwo\nthree"
    assert layer.text_strings == ["one\ntwo\nthree"]
    assert layer.text_style == style
    assert (layer.left, layer.top) == (4, 4)


def test_text_style_of_records_that_do_not_walk(tmp_path):
    b = cb.ClipBuilder(W, H)
    b.add_text_layer("t", x=4, y=4)     # the builder's attributes end in a stray 2 bytes
    layer = load(b.build(), tmp_path).layers[0]
    assert layer.text == "hello"
    assert layer.text_style == {"font": None, "size": None, "color": None}


# ---------------------------------------------------------------- layer comps
@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_comps_of_samples_list_every_layer_with_its_visibility(path):
    doc = vellumio.ClipFile()
    assert doc.load(path)
    for comp in doc.layer_comps:
        assert comp["decoded"]
        assert sorted(e["index"] for e in comp["layers"]) == list(range(len(doc.layers)))
        for entry in comp["layers"]:
            assert entry["visible"] == doc.layers[entry["index"]].visible
        assert doc.comp_visibility(comp["name"]) == [layer.visible for layer in doc.layers]


def test_comp_image_draws_the_comp_visibility(tmp_path):
    def build(top_visible, comp):
        b = cb.ClipBuilder(W, H)
        bottom = b.add_layer("bottom", cb.pattern(W, H, seed=1))
        top = b.add_layer("top", cb.rect(W, H, (10, 10, 40, 30), (250, 0, 0, 255)), visibility=int(top_visible))
        if comp:
            b.add_layer_comp("shown", {bottom: True, top: True})
            b.add_layer_comp("hidden", {top: False})
        return b.build()

    doc = load(build(False, True), tmp_path)
    assert [c["name"] for c in doc.layer_comps] == ["shown", "hidden"]
    assert doc.comp_visibility("shown") == [True, True]
    assert doc.comp_visibility("hidden") == [True, False]
    plain_shown = load(build(True, False), tmp_path, "shown.clip").merged_image()
    plain_hidden = load(build(False, False), tmp_path, "hidden.clip").merged_image()
    assert plain_shown != plain_hidden
    assert doc.comp_image("shown") == plain_shown
    assert doc.comp_image("hidden") == plain_hidden == doc.merged_image()
    with pytest.raises(ValueError, match="no layer comp named 'other'"):
        doc.comp_image("other")


@pytest.mark.parametrize("blob", [
    pytest.param(b"", id="empty"),
    pytest.param(struct.pack(">2I", 8, 5), id="count-beyond-the-blob"),
    pytest.param(struct.pack(">2I", 8, 1) + struct.pack(">2I", 0xFFFFFFFF, 16), id="entry-size-huge"),
    pytest.param(struct.pack(">2I", 999, 0), id="first-entry-outside"),
])
def test_malformed_comp_is_listed_undecoded(tmp_path, blob):
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("x", cb.pattern(W, H), visibility=0)
    b.add_layer_comp("bad", {lid: True}, blob=blob)
    doc = load(b.build(), tmp_path)
    (comp,) = doc.layer_comps
    assert comp["name"] == "bad" and not comp["decoded"]
    assert doc.comp_visibility("bad") == [False]      # nothing listed: the layer's own state


# ---------------------------------------------------------------- damage
def damaged_document():
    """Two layers, 100 % levels only; block 0 of "Hurt" has a stream that does not inflate."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Fine", cb.pattern(W, H, seed=1), levels=False, thumbnail=False)
    b.add_layer("Hurt", cb.pattern(W, H, seed=2), levels=False, thumbnail=False)
    return cb.damage_last_block(b.build())


def test_damaged_block_warns_naming_layer_and_block(tmp_path):
    doc = load(damaged_document(), tmp_path)
    with pytest.warns(vellumio.DamageWarning, match=r"layer 'Hurt' \(index 1, offscreen \d+\): block 0 could not"):
        image = doc.layer_image(1)
    assert len(image) == W * H * 4
    with pytest.warns(vellumio.DamageWarning, match="layer 'Hurt'"):
        doc.merged_image()
    with pytest.warns(vellumio.DamageWarning, match="layer 'Hurt'"):
        assert doc.layers[1].content_bounds is None
    doc.layer_image(0)                          # the intact layer: no warning (they are errors here)
    assert {d["layer_index"] for d in doc.damaged_blocks} == {1}
    (finding,) = doc.check_findings()
    assert finding["code"] == "block_unreadable" and finding["block"] == 0 and finding["layer_index"] == 1
    assert "block 0 cannot be read" in finding["message"]
    assert doc.check()[0] is False


def test_intact_document_has_no_damage(tmp_path, two_layers):
    doc = load(two_layers, tmp_path)
    with warnings.catch_warnings():
        warnings.simplefilter("error")
        doc.merged_image()
        [doc.layer_image(i) for i in range(len(doc.layers))]
    assert doc.damaged_blocks == [] and doc.check_findings() == []


def test_check_findings_name_every_report_line(tmp_path):
    b = cb.ClipBuilder(W, H)
    b.add_layer("x", cb.pattern(W, H))
    b.post_sql.append("UPDATE Offscreen SET Attribute = X'0011' WHERE MainId = 1")
    doc = load(b.build(), tmp_path)
    ok, report = doc.check()
    findings = doc.check_findings()
    assert not ok and findings
    assert len(findings) == len(report.splitlines()) - 1
    assert findings[0]["code"] == "attribute_unparsed" and findings[0]["block"] is None


def test_new_views_refuse_a_reloaded_document(tmp_path, minimal_clip):
    path = tmp_path / "doc.clip"
    path.write_bytes(minimal_clip)
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    layer = doc.layers[0]
    assert layer.kind == "raster" and layer.content_bounds == (0, 0, W, H)
    assert doc.load(str(path))
    with pytest.raises(RuntimeError, match="stale layer view"):
        layer.kind
