"""The facade (vellumio.facade, also `orvane`: numpy arrays and Pillow images over the reader, the layer tree, blend modes
by name) and the editor (vellumio.editor, also `orvane_write`: every edit from Python and from the shell, each saved file
validated), checked against what the extension itself returns."""
import io
import os
import subprocess
import sys
import tracemalloc
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import SAMPLES_DIR

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

REPO = Path(__file__).resolve().parents[1]
sys.path[:0] = [str(REPO / "tools")]
import orvane  # noqa: E402
import orvane_write  # noqa: E402

W, H = 64, 48


def bgra_to_rgba(bgra, w, h):
    return np.frombuffer(bgra, np.uint8).reshape(h, w, 4)[..., [2, 1, 0, 3]]


def loaded(path):
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    return doc


def tree_doc(preview=False):
    """Back; folder Group { Base, Clipped (clip) }; Shade (multiply, 50 %); Off (hidden);
    Masked (mask on the left quarter); a pass-through folder "Pass"; a second "Base" on top."""
    b = cb.ClipBuilder(W, H, resolution=150.0, preview=preview or None)
    b.add_layer("Back", cb.solid(W, H, (200, 200, 200, 255)))
    group = b.add_folder("Group")
    b.add_layer("Base", cb.rect(W, H, (8, 8, 40, 40), (255, 0, 0, 255)), parent=group)
    b.add_layer("Clipped", cb.pattern(W, H, seed=3, alpha=None), parent=group, clip=1)
    b.add_layer("Shade", cb.rect(W, H, (0, 0, 32, 48), (0, 0, 255, 255)), composite=2, opacity=128)
    b.add_layer("Off", cb.solid(W, H), visibility=0)
    b.add_layer("Masked", cb.solid(W, H, (0, 255, 0, 255)),
                mask=bytes(255 if x < 16 else 0 for y in range(H) for x in range(W)))
    b.add_folder("Pass", composite=30)
    b.add_layer("Base", cb.rect(W, H, (50, 30, 60, 40), (9, 9, 9, 255)))
    return b.build()


@pytest.fixture(scope="module")
def doc_path(tmp_path_factory):
    path = tmp_path_factory.mktemp("facade") / "tree.clip"
    path.write_bytes(tree_doc(preview=True))
    return path


@pytest.fixture
def doc(doc_path):
    return orvane.open(doc_path)


# ---------------------------------------------------------------------------------------------
# opening

def test_open_raises_clear_exceptions(tmp_path):
    with pytest.raises(FileNotFoundError) as missing:
        orvane.open(tmp_path / "nope.clip")
    assert "nope.clip" in str(missing.value)
    text = tmp_path / "text.clip"
    text.write_text("hello, this is not a document")
    with pytest.raises(orvane.ClipOpenError, match="not a .clip file") as bad:
        orvane.open(text)
    assert isinstance(bad.value, OSError) and str(text) in str(bad.value)
    with pytest.raises(IsADirectoryError):
        orvane.open(tmp_path)


def test_document_properties(doc, doc_path):
    clip = loaded(doc_path)
    assert (doc.width, doc.height, doc.size, doc.resolution) == (W, H, (W, H), 150.0)
    assert [layer.name for layer in doc.layers] == [i.name for i in clip.layers]
    assert [layer.index for layer in doc.roots] == clip.roots
    assert repr(doc).startswith("<orvane.Document") and "64x48" in repr(doc)


# ---------------------------------------------------------------------------------------------
# the tree

def test_iteration_walk_find_parent_children(doc):
    assert [layer.name for layer in doc] == ["Back", "Group", "Shade", "Off", "Masked", "Pass", "Base"]
    assert len(doc) == 7 and doc[1].name == "Group" and doc[-1].name == "Base"
    walked = [(layer.name, depth) for layer, depth in doc.walk()]
    assert walked == [("Base", 0), ("Pass", 0), ("Masked", 0), ("Off", 0), ("Shade", 0),
                      ("Group", 0), ("Clipped", 1), ("Base", 1), ("Back", 0)]
    assert [(l.name, d) for l, d in doc.walk(top_first=False)][:4] == \
        [("Back", 0), ("Group", 0), ("Base", 1), ("Clipped", 1)]
    group = doc.find("Group")
    assert group.is_group() and group.kind == "folder"
    assert [child.name for child in group] == ["Base", "Clipped"] and len(group) == 2
    clipped = doc.find("Clipped")
    assert clipped.parent.name == "Group" and clipped.path == ["Group", "Clipped"]
    assert doc.find("Back").parent is None and doc.find("Back").children == []
    top_base = doc.find("Base")
    assert top_base.parent is None and top_base.index == len(doc.layers) - 1
    assert [l.parent.name if l.parent else None for l in doc.find_all("Base")] == ["Group", None]
    assert doc.find("missing") is None and doc.find_all("missing") == []
    assert list(doc.descendants()) == doc.layers


def test_layer_attributes(doc):
    shade, off, clipped = doc.find("Shade"), doc.find("Off"), doc.find("Clipped")
    assert (shade.blend_mode, shade.blend_code, shade.opacity) == ("multiply", 2, 127)
    assert doc.find("Pass").blend_mode == "pass through"
    assert off.visible is False and shade.visible is True
    assert clipped.clipping is True and shade.clipping is False
    assert doc.find("Masked").has_mask is True and shade.has_mask is False
    assert shade.bbox == (0, 0, W, H) and shade.offset == (0, 0) and shade.size == (W, H)
    assert doc.find("Group").bbox == (0, 0, 0, 0)
    assert shade.id == shade.info.main_id and shade.kind == "raster"
    assert "multiply" in repr(shade)


# ---------------------------------------------------------------------------------------------
# pixels

@pytest.mark.parametrize("mode", ["masked", "image", "mask"])
def test_layer_arrays_and_images_match_the_library(doc, doc_path, mode):
    clip = loaded(doc_path)
    for layer in doc.layers:
        w, h = layer.size
        expected = bgra_to_rgba(clip.layer_image(layer.index, mode), w, h)
        array = layer.numpy(mode)
        assert array.dtype == np.uint8 and array.shape == (h, w, 4)
        assert array.flags.c_contiguous and array.flags.writeable
        assert np.array_equal(array, expected)
        image = layer.topil(mode)
        assert image.mode == "RGBA" and image.size == (w, h)
        if w and h:
            assert np.array_equal(np.asarray(image), expected)


@pytest.mark.parametrize("rect", [(0, 0, 10, 10), (-5, -3, 20, 9), (60, 40, 16, 16), (10, 5, 1, 1)])
def test_regions_match_the_library(doc, doc_path, rect):
    clip = loaded(doc_path)
    x, y, w, h = rect
    for layer in doc.layers:
        data = clip.layer_region(layer.index, x, y, w, h)
        expected = (bgra_to_rgba(data, w, h) if data else np.zeros((h, w, 4), np.uint8))
        assert np.array_equal(layer.region(x, y, w, h), expected)
        assert np.array_equal(np.asarray(layer.region_image(x, y, w, h)), expected)


def test_composite_and_preview(doc, doc_path):
    clip = loaded(doc_path)
    expected = bgra_to_rgba(clip.merged_image(), W, H)
    assert np.array_equal(doc.numpy(), expected)
    assert np.array_equal(np.asarray(doc.composite()), expected)
    assert np.array_equal(np.asarray(doc.topil()), expected)
    assert doc.preview_png() == clip.preview_png()[0]
    preview = doc.preview()
    assert preview.size == (W, H) and np.asarray(preview.convert("RGBA")).min() == 255


def test_array_costs_one_copy(tmp_path):
    """The array is the only allocation beside the bytes the extension returns."""
    size = 512
    b = cb.ClipBuilder(size, size)
    b.add_layer("Noise", cb.pattern(size, size, alpha=None))
    path = tmp_path / "big.clip"
    path.write_bytes(b.build())
    layer = orvane.open(path).layers[0]
    nbytes = size * size * 4
    tracemalloc.start()
    try:
        tracemalloc.reset_peak()
        start = tracemalloc.get_traced_memory()[0]
        array = layer.numpy()
        peak = tracemalloc.get_traced_memory()[1] - start
    finally:
        tracemalloc.stop()
    assert array.nbytes == nbytes
    assert peak < 2.25 * nbytes            # bytes + array; a second copy would make it 3


# ---------------------------------------------------------------------------------------------
# blend modes by name

NAMES = {0: "normal", 1: "darken", 2: "multiply", 3: "color burn", 4: "linear burn",
         5: "subtract", 6: "darker color", 7: "lighten", 8: "screen", 9: "color dodge",
         10: "glow dodge", 11: "add", 12: "add (glow)", 13: "lighter color", 14: "overlay",
         15: "soft light", 16: "hard light", 17: "vivid light", 18: "linear light",
         19: "pin light", 20: "hard mix", 21: "difference", 22: "exclusion", 23: "hue",
         24: "saturation", 25: "color", 26: "luminosity", 36: "divide"}


@pytest.mark.parametrize("code, name", sorted(NAMES.items()))
def test_blend_names_round_trip(code, name):
    assert orvane.blend_mode_name(code) == name
    assert orvane.blend_mode_code(name) == code
    assert orvane.blend_mode_code(name.upper().replace(" ", "-")) == code
    assert orvane.blend_mode_code(str(code)) == code


@pytest.mark.parametrize("code, folder, name", [
    pytest.param(30, True, "pass through", id="pass-through-folder"),
    pytest.param(30, False, "unknown (30)", id="30-on-a-layer"),
    pytest.param(27, False, "unknown (27)", id="unnamed-code"),
    pytest.param(-1, False, "unknown (-1)", id="negative"),
])
def test_blend_names_of_other_codes(code, folder, name):
    assert orvane.blend_mode_name(code, folder) == name


def test_blend_code_aliases_and_errors():
    assert orvane.blend_mode_code("add_glow") == 12 == orvane.blend_mode_code("Add (Glow)")
    assert orvane.blend_mode_code("pass-through") == 30
    with pytest.raises(ValueError, match="unknown blend mode 'sparkle'"):
        orvane.blend_mode_code("sparkle")


# ---------------------------------------------------------------------------------------------
# orvane_write from Python

@pytest.fixture
def edit_doc(tmp_path):
    path = tmp_path / "in.clip"
    path.write_bytes(tree_doc(preview=True))
    return path


def layer_named(clip, name, nth=-1):
    return [i for i in clip.layers if i.name == name][nth]


def png_file(path, rgba, w, h):
    Path(path).write_bytes(cb.png(rgba, w, h))
    return path


def stored_preview(clip):
    data, w, h = clip.preview_png()
    with Image.open(io.BytesIO(data)) as image:
        return np.asarray(image.convert("RGBA")), w, h


def assert_preview_is_composite(clip):
    preview, w, h = stored_preview(clip)
    assert (w, h) == (clip.width, clip.height)
    assert np.array_equal(preview, bgra_to_rgba(clip.merged_image(), w, h))


ATTRIBUTE_EDITS = [
    pytest.param(lambda s, o: orvane_write.rename(s, "Shade", "Shadow", out=o),
                 lambda c: layer_named(c, "Shadow").composite_raw == 2, id="rename"),
    pytest.param(lambda s, o: orvane_write.set_opacity(s, "Shade", 25, out=o),
                 lambda c: layer_named(c, "Shade").opacity_raw == 64, id="opacity"),
    pytest.param(lambda s, o: orvane_write.set_visible(s, "Off", True, out=o),
                 lambda c: layer_named(c, "Off").visible, id="show"),
    pytest.param(lambda s, o: orvane_write.set_visible(s, "Back", False, out=o),
                 lambda c: not layer_named(c, "Back").visible, id="hide"),
    pytest.param(lambda s, o: orvane_write.set_blend_mode(s, "Shade", "screen", out=o),
                 lambda c: layer_named(c, "Shade").composite_raw == 8, id="blend-name"),
    pytest.param(lambda s, o: orvane_write.set_blend_mode(s, "Group", "pass through", out=o),
                 lambda c: layer_named(c, "Group").composite_raw == 30, id="blend-folder"),
    pytest.param(lambda s, o: orvane_write.set_clipping(s, "Clipped", False, out=o),
                 lambda c: layer_named(c, "Clipped").clipping == 0, id="unclip"),
    pytest.param(lambda s, o: orvane_write.set_blend_mode(s, "id:2", 2, out=o),
                 lambda c: layer_named(c, "Back").composite_raw == 2, id="by-id-and-code"),
    pytest.param(lambda s, o: orvane_write.rename(s, 1, "First Base", out=o),
                 lambda c: c.layers[1].name == "First Base", id="by-index"),
]


@pytest.mark.parametrize("edit, holds", ATTRIBUTE_EDITS)
def test_attribute_edits(tmp_path, edit_doc, edit, holds):
    out = tmp_path / "out.clip"
    before = edit_doc.read_bytes()
    edit(str(edit_doc), str(out))
    assert edit_doc.read_bytes() == before                  # the input is untouched
    clip = loaded(out)
    assert holds(clip)
    assert vellumio.validate(str(out)) == []
    assert len(clip.layers) == len(loaded(edit_doc).layers)


def test_visibility_keeps_the_other_bits(tmp_path):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Paper", cb.solid(W, H), visibility=2)         # hidden, bit 1 set
    src = tmp_path / "paper.clip"
    src.write_bytes(b.build())
    orvane_write.set_visible(src, "Paper", True, out=tmp_path / "shown.clip")
    conn = cb.read_db((tmp_path / "shown.clip").read_bytes())
    assert conn.execute("SELECT LayerVisibility FROM Layer WHERE LayerName='Paper'").fetchone() == (3,)
    assert loaded(tmp_path / "shown.clip").layers[0].visible


def test_an_edit_that_changes_the_picture_refreshes_the_preview(tmp_path, edit_doc):
    out = tmp_path / "out.clip"
    orvane_write.set_visible(edit_doc, "Back", False, out=out)
    assert_preview_is_composite(loaded(out))
    # a rename does not touch the picture, so the stored preview is kept as it was
    orvane_write.rename(edit_doc, "Back", "Paper", out=tmp_path / "renamed.clip")
    assert loaded(tmp_path / "renamed.clip").preview_png() == loaded(edit_doc).preview_png()


def test_replace_pixels_and_add_layer(tmp_path, edit_doc):
    art = cb.pattern(20, 10, seed=5, alpha=None)
    png = png_file(tmp_path / "art.png", art, 20, 10)
    out = tmp_path / "out.clip"
    with orvane_write.Editor(edit_doc, seed=3) as ed:
        ed.replace_pixels("Shade", png, at=(-5, 40))
        new_top = ed.add_layer("Logo", png, at=(30, 4))
        ed.add_layer("Inside", png, parent="Group")
        ed.add_layer("Above back", above="Back")
        ed.set_opacity("Logo", 50)                          # added layers are found by name
        ed.save(out)
    clip = loaded(out)
    art = np.frombuffer(art, np.uint8).reshape(10, 20, 4)
    shade = bgra_to_rgba(clip.layer_image(layer_named(clip, "Shade").index), W, H)
    expected = np.zeros((H, W, 4), np.uint8)
    expected[40:48, 0:15] = art[0:8, 5:20]
    assert np.array_equal(shade[..., 3], expected[..., 3])
    painted = expected[..., 3] > 0
    assert np.array_equal(shade[painted], expected[painted])
    logo = layer_named(clip, "Logo")
    assert logo.main_id == new_top and logo.index == len(clip.layers) - 1 and logo.parent_index == -1
    assert (logo.opacity_raw, logo.composite_raw, logo.clipping, logo.visible) == (128, 0, 0, True)
    got = bgra_to_rgba(clip.layer_image(logo.index, "image"), W, H)
    assert np.array_equal(got[4:14, 30:50][art[..., 3] > 0], art[art[..., 3] > 0])
    assert got[..., 3].sum() == art[..., 3].astype(int).sum()
    inside = layer_named(clip, "Inside")
    group = layer_named(clip, "Group")
    assert inside.parent_index == group.index and group.children[-1] == inside.index
    above = layer_named(clip, "Above back")
    assert clip.roots[:2] == [layer_named(clip, "Back").index, above.index]
    assert not any(bgra_to_rgba(clip.layer_image(above.index), W, H)[..., 3].ravel())
    assert vellumio.validate(str(out)) == []
    assert_preview_is_composite(clip)


def test_delete_takes_a_folder_with_its_contents(tmp_path, edit_doc):
    out = tmp_path / "out.clip"
    orvane_write.delete(edit_doc, "Group", out=out)
    clip = loaded(out)
    assert [i.name for i in clip.layers] == ["Back", "Shade", "Off", "Masked", "Pass", "Base"]
    assert vellumio.validate(str(out)) == []


def test_resize_scales_every_layer(tmp_path, edit_doc):
    out = tmp_path / "out.clip"
    orvane_write.resize(edit_doc, 32, 24, dpi=75.0, out=out)
    before, after = loaded(edit_doc), loaded(out)
    assert (after.width, after.height, after.resolution) == (32, 24, 75.0)
    assert [i.name for i in after.layers] == [i.name for i in before.layers]
    for old, new in zip(before.layers, after.layers):
        if old.is_group:
            continue
        # masks cannot be carried over, so they are applied to the pixels first
        rgba = bgra_to_rgba(before.layer_image(old.index, "masked" if old.has_mask else "image"),
                            W, H)
        expected = np.asarray(Image.fromarray(np.ascontiguousarray(rgba), "RGBA")
                              .resize((32, 24), Image.LANCZOS))
        got = bgra_to_rgba(after.layer_image(new.index, "image"), 32, 24)
        assert np.array_equal(got[..., 3], expected[..., 3]), old.name
        painted = expected[..., 3] > 0
        assert np.array_equal(got[painted], expected[painted]), old.name
    back = bgra_to_rgba(after.layer_image(layer_named(after, "Back").index), 32, 24)
    assert (back == np.array([200, 200, 200, 255], np.uint8)).all()
    assert vellumio.validate(str(out)) == []
    assert_preview_is_composite(after)


def test_the_same_edits_with_a_seed_give_the_same_bytes(tmp_path, edit_doc):
    png = png_file(tmp_path / "a.png", cb.solid(4, 4, (1, 2, 3, 255)), 4, 4)
    outputs = []
    for n in range(2):
        out = tmp_path / f"out{n}.clip"
        with orvane_write.Editor(edit_doc, seed=42) as ed:
            ed.add_layer("New", png, at=(3, 3))
            ed.set_blend_mode("Shade", "overlay")
            ed.save(out)
        outputs.append(out.read_bytes())
    assert outputs[0] == outputs[1]


EDIT_ERRORS = [
    pytest.param(lambda ed: ed.rename("Nope", "x"), "no layer named 'Nope'", id="unknown-name"),
    pytest.param(lambda ed: ed.rename(99, "x"), "no layer with index 99", id="bad-index"),
    pytest.param(lambda ed: ed.rename("id:999", "x"), "no layer with id 999", id="bad-id"),
    pytest.param(lambda ed: ed.set_blend_mode("Shade", "sparkle"), "unknown blend mode",
                 id="bad-blend"),
    pytest.param(lambda ed: ed.set_opacity("Shade", 120), "between 0 and 100", id="bad-opacity"),
    pytest.param(lambda ed: (ed.delete("Shade"), ed.rename("Shade", "x")), "no layer named 'Shade'",
                 id="deleted-name"),
    pytest.param(lambda ed: ed.rename(f"id:{(ed.layer_id('Shade'), ed.delete('Shade'))[0]}", "x"),
                 "was deleted", id="deleted-id"),
    pytest.param(lambda ed: ed.replace_pixels("Group", "x.png"), "cannot read the image",
                 id="missing-png"),
    pytest.param(lambda ed: ed.resize(0, 10), "must be positive", id="empty-resize"),
]


@pytest.mark.parametrize("edit, message", EDIT_ERRORS)
def test_edit_errors(edit_doc, edit, message):
    with orvane_write.Editor(edit_doc) as ed:
        with pytest.raises(orvane_write.EditError, match=message.replace("(", r"\(")):
            edit(ed)


def test_new_validation_problems_raise_but_old_ones_do_not(tmp_path, edit_doc, monkeypatch):
    b = cb.ClipBuilder(W, H)
    b.add_layer("Only", cb.solid(W, H))
    b.set_current(99)                                       # already broken in the input
    broken = tmp_path / "broken.clip"
    broken.write_bytes(b.build())
    with orvane_write.Editor(broken) as ed:
        kept = ed.save(tmp_path / "same.clip")
    assert kept == ["Canvas.CanvasCurrentLayer=99 is not in Layer (points at a deleted layer)"]

    real = vellumio.validate
    monkeypatch.setattr(vellumio, "validate",
                        lambda p: real(p) + (["invented problem"] if "out" in Path(p).name else []))
    with pytest.raises(orvane_write.ValidationError) as failure:
        orvane_write.rename(edit_doc, "Back", "Paper", out=tmp_path / "out.clip")
    assert failure.value.problems == ["invented problem"]
    assert (tmp_path / "out.clip").exists()


# ---------------------------------------------------------------------------------------------
# orvane-write from the shell

def run_write(*args):
    env = dict(os.environ)
    paths = [str(REPO / "tools")]
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    return subprocess.run([sys.executable, "-m", "orvane_write", *map(str, args)],
                          capture_output=True, encoding="utf-8", env=env)


def test_shell_edits_run_in_order(tmp_path, edit_doc):
    png = png_file(tmp_path / "dot.png", cb.solid(2, 2, (0, 0, 0, 255)), 2, 2)
    out = tmp_path / "out.clip"
    result = run_write(edit_doc, "-o", out, "--seed", "1",
                       "--rename", "Shade", "Shadow", "--opacity", "Shadow", "50%",
                       "--blend", "Shadow", "color burn", "--hide", "Back", "--show", "Off",
                       "--unclip", "Clipped", "--clip", "Masked",
                       "--add", "Dot", png, "-1,-1", "--add-into", "Group", "Empty",
                       "--pixels", "Dot", png, "62,46", "--delete", "Pass")
    assert result.returncode == 0, result.stderr
    assert result.stdout.splitlines()[-1] == f"saved {out}: valid"
    clip = loaded(out)
    shadow = layer_named(clip, "Shadow")
    assert (shadow.opacity_raw, shadow.composite_raw) == (128, 3)
    assert not layer_named(clip, "Back").visible and layer_named(clip, "Off").visible
    assert layer_named(clip, "Clipped").clipping == 0 and layer_named(clip, "Masked").clipping == 1
    assert "Pass" not in [i.name for i in clip.layers]
    dot = bgra_to_rgba(clip.layer_image(layer_named(clip, "Dot").index), W, H)
    ys, xs = dot[..., 3].nonzero()
    assert (ys.tolist(), xs.tolist()) == ([46, 46, 47, 47], [62, 63, 62, 63])
    assert layer_named(clip, "Empty").parent_index == layer_named(clip, "Group").index
    assert_preview_is_composite(clip)


def test_shell_overwrites_the_input_without_output_option(tmp_path, edit_doc):
    result = run_write(edit_doc, "-q", "--keep-preview", "--rename", "Back", "Paper")
    assert (result.returncode, result.stdout, result.stderr) == (0, "", "")
    assert layer_named(loaded(edit_doc), "Paper").index == 0


@pytest.mark.parametrize("argv, message", [
    pytest.param(["{doc}"], "no edit given", id="no-edit"),
    pytest.param(["{doc}", "--rename", "Back"], "expected 2 arguments", id="short-rename"),
    pytest.param(["{doc}", "--pixels", "Back"], "takes 2 to 3 values", id="short-pixels"),
    pytest.param(["{doc}", "--bogus"], "unrecognized arguments", id="unknown-option"),
])
def test_shell_usage_errors(edit_doc, argv, message):
    result = run_write(*[a.format(doc=edit_doc) for a in argv])
    assert result.returncode == 2 and message in result.stderr and "Traceback" not in result.stderr


@pytest.mark.parametrize("argv, message", [
    pytest.param(["{missing}", "--hide", "x"], "missing.clip: no such file", id="missing-input"),
    pytest.param(["{doc}", "--hide", "Nope"], "no layer named 'Nope'", id="unknown-layer"),
    pytest.param(["{doc}", "--blend", "Back", "sparkle"], "unknown blend mode", id="bad-blend"),
    pytest.param(["{doc}", "--add", "X", "{missing}"], "cannot read the image", id="missing-png"),
])
def test_shell_edit_errors_save_nothing(tmp_path, edit_doc, argv, message):
    out = tmp_path / "out.clip"
    names = dict(doc=edit_doc, missing=tmp_path / "missing.clip")
    result = run_write(*[a.format(**names) for a in argv], "-o", out)
    assert result.returncode == 2
    assert message in result.stderr and "Traceback" not in result.stderr
    assert not out.exists()


# ---------------------------------------------------------------------------------------------
# the real documents

def sample(name):
    path = SAMPLES_DIR / name
    if not path.is_file():
        pytest.skip("sample documents are absent (../shared/samples)")
    return path


@pytest.mark.samples
def test_sample_replace_pixels_on_an_offset_surface(tmp_path):
    """wide-logo.clip has render surfaces larger than the canvas, placed at negative offsets."""
    src = sample("wide-logo.clip")
    conn = cb.read_db(src.read_bytes())
    main_id = conn.execute(
        "SELECT MainId FROM Layer WHERE LayerType & 1 AND COALESCE(DrawColorEnable, 0) = 0 "
        "AND LayerOffsetX + LayerRenderOffscrOffsetX < 0 ORDER BY MainId").fetchone()[0]
    doc = orvane.open(src)
    target = next(layer for layer in doc.layers if layer.id == main_id)
    attr = doc.clip.attribute(doc.clip.top_offscreen(main_id))
    assert (attr.width, attr.height) != doc.size          # the surface is not the canvas
    art = cb.pattern(doc.width, doc.height, seed=9)
    png = png_file(tmp_path / "art.png", art, doc.width, doc.height)
    out = tmp_path / "out.clip"
    orvane_write.replace_pixels(src, f"id:{main_id}", png, out=out)
    after = orvane.open(out)
    assert np.array_equal(after.layers[target.index].numpy("image"),
                          np.frombuffer(art, np.uint8).reshape(doc.height, doc.width, 4))
    for before_layer, after_layer in zip(doc.layers, after.layers):
        if before_layer.index != target.index:
            assert np.array_equal(before_layer.numpy(), after_layer.numpy())
    assert vellumio.validate(str(out)) == []


@pytest.mark.samples
def test_sample_resize_keeps_the_picture(tmp_path):
    src = sample("wide-logo.clip")
    before = orvane.open(src)
    w, h = before.width // 2, before.height // 2
    out = tmp_path / "half.clip"
    orvane_write.resize(src, w, h, out=out)
    after = orvane.open(out)
    assert after.size == (w, h)
    expected = np.asarray(before.composite().resize((w, h), Image.LANCZOS)).astype(float)
    diff = np.abs(after.numpy().astype(float) - expected)
    assert diff.mean() < 2.0                               # edges resample differently
    assert vellumio.validate(str(out)) == []
    assert [l.name for l in after.layers] == [l.name for l in before.layers]


@pytest.mark.parametrize("make", [
    pytest.param(lambda data: data, id="bytes"),
    pytest.param(lambda data: memoryview(data), id="memoryview"),
    pytest.param(lambda data: io.BytesIO(data), id="BytesIO"),
])
def test_open_takes_data_and_never_quotes_it(doc_path, make):
    data = Path(doc_path).read_bytes()
    assert [layer.name for layer in orvane.open(make(data)).layers] == \
           [layer.name for layer in orvane.open(doc_path).layers]
    with pytest.raises(orvane.ClipOpenError) as bad:
        orvane.open(make(b"SECRET" * 1000))
    assert "SECRET" not in str(bad.value) and len(str(bad.value)) < 200
