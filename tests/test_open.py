"""vellumio.open and the Document it returns: every kind of source gives the same document, the
error table, closing, numpy / Pillow conversions, partial composites from Python, in-memory
edits (re-composited, saved, reloaded), the opacity scale, impossible values refused."""
import io
import os
import subprocess
import sys
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import H, W, sample_paths

vellumio = pytest.importorskip("vellumio")


def bgra(rgba: bytes) -> bytes:
    out = bytearray(rgba)
    out[0::4], out[2::4] = rgba[2::4], rgba[0::4]
    return bytes(out)


def described(doc):
    return [(layer.id, layer.name, layer.kind, layer.visible, layer.opacity_raw, layer.blend_code,
             layer.bbox, [c.id for c in layer.children]) for layer in doc.layers]


SOURCES = [
    pytest.param(lambda p: p, id="str"),
    pytest.param(lambda p: Path(p), id="Path"),
    pytest.param(lambda p: Path(p).read_bytes(), id="bytes"),
    pytest.param(lambda p: memoryview(bytearray(Path(p).read_bytes())), id="memoryview"),
    pytest.param(lambda p: open(p, "rb"), id="file-object"),
    pytest.param(lambda p: io.BytesIO(Path(p).read_bytes()), id="BytesIO"),
]


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_every_source_gives_the_same_document(path):
    with vellumio.open(path) as ref:
        layers = described(ref)
        drawn = [layer for layer in ref.layers if not layer.is_group()]
        picked = drawn[:1] + drawn[-1:]
        pixels = [layer.bgra() for layer in picked]
        merged = ref.merged_image()
        size = ref.size
    for k, make in enumerate(SOURCES):
        source = make.values[0](path)
        with vellumio.open(source) as doc:
            assert described(doc) == layers, make.id
            assert doc.size == size
            assert [doc.by_id(layer.id).bgra() for layer in picked] == pixels, make.id
            if make.id in ("bytes", "memoryview"):
                assert doc.merged_image() == merged, make.id
        if hasattr(source, "close"):
            source.close()


def test_the_bytes_are_copied(minimal_clip):
    data = bytearray(minimal_clip)
    doc = vellumio.open(memoryview(data))
    merged = doc.merged_image()
    data[:] = bytes(len(data))                  # the caller's buffer changes afterwards
    assert doc.merged_image() == merged and doc.layers[0].name == "Paint"


# ---------------------------------------------------------------- errors
def _unreadable(tmp_path, clip):
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        pytest.skip("permissions do not bind the superuser")
    p = tmp_path / "locked.clip"
    p.write_bytes(clip)
    p.chmod(0)
    return str(p)


ERRORS = [
    pytest.param(lambda tmp, clip: str(tmp / "missing.clip"), FileNotFoundError, "missing.clip", id="missing"),
    pytest.param(lambda tmp, clip: str(tmp), IsADirectoryError, str, id="directory"),
    pytest.param(_unreadable, PermissionError, "locked.clip", id="unreadable"),
    pytest.param(lambda tmp, clip: (tmp / "empty.clip").write_bytes(b"") and None or str(tmp / "empty.clip"),
                 vellumio.ClipFormatError, "empty", id="empty-file"),
    pytest.param(lambda tmp, clip: b"", vellumio.ClipFormatError, "<bytes>: the data is empty", id="empty-bytes"),
    pytest.param(lambda tmp, clip: b"SECRET" * 50, vellumio.ClipFormatError, "not a .clip file", id="not-a-document"),
    pytest.param(lambda tmp, clip: io.BytesIO(clip[:len(clip) // 2]), vellumio.ClipFormatError, "truncated",
                 id="truncated"),
    pytest.param(lambda tmp, clip: io.StringIO("text"), TypeError, "binary file object", id="text-file-object"),
    pytest.param(lambda tmp, clip: 12, TypeError, "not int", id="wrong-type"),
]


@pytest.mark.parametrize("make, error, words", ERRORS)
def test_open_error_table(tmp_path, minimal_clip, make, error, words):
    source = make(tmp_path, minimal_clip)
    with pytest.raises(error) as err:
        vellumio.open(source)
    text = str(err.value)
    assert (words(tmp_path) if callable(words) else words) in text
    assert "SECRET" not in text and len(text) < 300
    if error is vellumio.ClipFormatError:
        assert isinstance(err.value, ValueError)


@pytest.mark.parametrize("use", [
    pytest.param(lambda d: d.layers, id="layers"),
    pytest.param(lambda d: d.merged_image(), id="merged_image"),
    pytest.param(lambda d: d.composite(rect=(0, 0, 1, 1)), id="composite"),
    pytest.param(lambda d: d.find("Paint"), id="find"),
    pytest.param(lambda d: d.width, id="width"),
    pytest.param(lambda d: d.save("x.clip"), id="save"),
])
def test_a_closed_document_refuses_use(minimal_clip, use):
    with vellumio.open(minimal_clip) as doc:
        layer = doc.layers[0]
    assert doc.closed
    with pytest.raises(ValueError, match="the document is closed"):
        use(doc)
    with pytest.raises(ValueError, match="the document is closed"):
        layer.bgra()


# ---------------------------------------------------------------- pixels and partial composites
def test_numpy_and_pillow_conversions(two_layers):
    np = pytest.importorskip("numpy")
    pytest.importorskip("PIL")
    doc = vellumio.open(two_layers)
    merged = doc.merged_image()
    arr = doc.numpy()
    assert arr.shape == (H, W, 4) and arr.dtype == np.uint8
    assert bgra(arr.tobytes()) == merged
    assert doc.topil().tobytes() == arr.tobytes()
    part = doc.numpy(rect=(3, 4, 10, 5))
    assert part.shape == (5, 10, 4) and (part == arr[4:9, 3:13]).all()
    top = doc.find("Top")
    assert top.numpy().tobytes() == cb.pattern(W, H, seed=2, alpha=None)
    assert top.topil().size == (W, H)


def test_python_selections(folder_with_clip):
    doc = vellumio.open(folder_with_clip)
    base, clipped = doc.find("Base"), doc.find("Clipped")
    # indices, Layers and a predicate name the same subset
    by_layer = doc.composite([base])
    assert doc.composite([base.index]) == by_layer
    assert doc.composite(lambda layer: layer.name == "Base") == by_layer
    assert by_layer == doc.composite(visible={clipped: False})
    assert doc.composite(opacity={clipped: 0.0}) == by_layer
    assert doc.find("Folder").composite() == doc.merged_image()
    assert base.composite(rect=(16, 8, 2, 2)) == bgra(cb.solid(2, 2, (255, 0, 0, 255)))


def test_is_visible_follows_the_folders(folder_with_clip):
    doc = vellumio.open(folder_with_clip)
    folder, base = doc.find("Folder"), doc.find("Base")
    assert base.is_visible()
    folder.visible = False
    assert base.visible and not base.is_visible() and not folder.is_visible()


# ---------------------------------------------------------------- edits in memory, saved once
EDITS = [
    pytest.param(lambda d: setattr(d.find("Top"), "visible", False),
                 lambda w: w.set_layer_attr(3, visible=0), id="hide"),
    pytest.param(lambda d: setattr(d.find("Top"), "opacity", 0.5),
                 lambda w: w.set_layer_attr(3, opacity=128), id="opacity"),
    pytest.param(lambda d: setattr(d.find("Top"), "opacity_raw", 17),
                 lambda w: w.set_layer_attr(3, opacity=17), id="opacity-raw"),
    pytest.param(lambda d: setattr(d.find("Top"), "blend_mode", "multiply"),
                 lambda w: w.set_layer_attr(3, composite=2), id="blend"),
    pytest.param(lambda d: setattr(d.find("Top"), "name", "Renamed"),
                 lambda w: w.set_layer_attr(3, name="Renamed"), id="rename"),
    pytest.param(lambda d: setattr(d.find("Top"), "clipping", True),
                 lambda w: w.set_layer_attr(3, clipping=1), id="clipping"),
    pytest.param(lambda d: d.find("Top").set_pixels(bgra(cb.rect(W, H, (0, 0, 20, 10), (0, 200, 0, 255)))),
                 lambda w: w.set_pixels(3, bgra(cb.rect(W, H, (0, 0, 20, 10), (0, 200, 0, 255))), W, H),
                 id="pixels"),
    pytest.param(lambda d: d.delete_layer(d.find("Bottom")),
                 lambda w: w.delete_layer(2), id="delete"),
    pytest.param(lambda d: d.find("Top").move_to(bottom=True),
                 lambda w: w.move_layer(3, after=0), id="move-to-bottom"),
    pytest.param(lambda d: d.find("Bottom").move_to(above=d.find("Top")),
                 lambda w: w.move_layer(2, after=3), id="move-above"),
]


@pytest.mark.parametrize("edit, reference", [
    pytest.param(lambda d: d.find("Clipped").move_to(), lambda w: w.move_layer(4), id="out-of-folder"),
    pytest.param(lambda d: d.find("Base").move_to(above=d.find("Folder")), lambda w: w.move_layer(3, after=2),
                 id="above-the-folder"),
    pytest.param(lambda d: d.find("Clipped").move_to(parent=d.find("Folder"), bottom=True),
                 lambda w: w.move_layer(4, parent=2, after=0), id="bottom-of-folder"),
])
def test_folder_membership_edits(tmp_path, write_clip, folder_with_clip, edit, reference):
    src = write_clip(folder_with_clip)
    writer = vellumio.ClipWriter()
    writer.load(src)
    reference(writer)
    writer.save(str(tmp_path / "reference.clip"))
    expected = vellumio.open(tmp_path / "reference.clip")
    doc = vellumio.open(src)
    edit(doc)
    assert doc.merged_image() == expected.merged_image() and described(doc) == described(expected)
    doc.save(tmp_path / "moved.clip")
    assert described(vellumio.open(tmp_path / "moved.clip")) == described(expected)
    assert vellumio.validate(str(tmp_path / "moved.clip")) == []


@pytest.mark.parametrize("edit, reference", EDITS)
def test_edits_recomposite_then_save_and_reload(request, tmp_path, write_clip, two_layers, edit, reference):
    src = write_clip(two_layers)
    writer = vellumio.ClipWriter()
    writer.load(src)
    reference(writer)
    writer.save(str(tmp_path / "reference.clip"))
    expected = vellumio.open(tmp_path / "reference.clip")

    doc = vellumio.open(src)
    edit(doc)
    assert doc.modified
    assert doc.merged_image() == expected.merged_image()           # re-composited, not saved
    assert described(doc) == described(expected)
    assert Path(src).read_bytes() == two_layers                      # nothing written yet
    out = tmp_path / "edited.clip"
    doc.save(out)
    with vellumio.open(out) as again:
        assert again.merged_image() == expected.merged_image()
        assert described(again) == described(expected)
        # the preview is stored again when the picture changed (a rename leaves it as it was)
        assert (again.preview_png() is not None) == (request.node.callspec.id != "rename")
    assert vellumio.validate(str(out)) == []


def test_add_layer_with_pixels_from_bytes_source(tmp_path, two_layers):
    pytest.importorskip("PIL")
    np = pytest.importorskip("numpy")
    doc = vellumio.open(two_layers)                     # opened from data, saved to a path
    patch = np.zeros((4, 6, 4), np.uint8)
    patch[...] = (10, 20, 30, 255)
    new = doc.add_layer("Patch", patch, at=(5, 7))
    assert new.name == "Patch" and doc.layers[-1] == new
    arr = doc.numpy()
    assert (arr[7:11, 5:11] == (10, 20, 30, 255)).all()
    with pytest.raises(ValueError, match="needs a path"):
        doc.save()
    doc.save(tmp_path / "out.clip")
    assert (vellumio.open(tmp_path / "out.clip").numpy() == arr).all()


def test_opacity_round_trip_for_every_value(minimal_clip):
    doc = vellumio.open(minimal_clip)
    layer = doc.layers[0]
    for raw in range(257):
        layer.opacity_raw = raw
        read = layer.opacity
        layer.opacity = read                           # read and written back: unchanged
        assert layer.opacity_raw == raw and layer.opacity == read == raw / 256
    for percent in range(101):
        layer.opacity = percent / 100
        read = layer.opacity
        assert abs(read - percent / 100) <= 1 / 512
        layer.opacity = read
        assert layer.opacity == read


@pytest.mark.parametrize("edit, error", [
    pytest.param(lambda d: setattr(d.layers[0], "opacity", 1.5), ValueError, id="opacity-above-1"),
    pytest.param(lambda d: setattr(d.layers[0], "opacity", -0.01), ValueError, id="opacity-negative"),
    pytest.param(lambda d: setattr(d.layers[0], "opacity", 255), ValueError, id="opacity-255-scale"),
    pytest.param(lambda d: setattr(d.layers[0], "opacity", "half"), TypeError, id="opacity-text"),
    pytest.param(lambda d: setattr(d.layers[0], "opacity_raw", 257), ValueError, id="opacity-raw-257"),
    pytest.param(lambda d: setattr(d.layers[0], "blend_mode", "sparkle"), ValueError, id="blend-name"),
    pytest.param(lambda d: setattr(d.layers[0], "blend_mode", 777), ValueError, id="blend-code"),
    pytest.param(lambda d: setattr(d.layers[0], "blend_mode", "pass through"), ValueError, id="pass-through-layer"),
    pytest.param(lambda d: setattr(d.layers[0], "name", "a\0b"), ValueError, id="name-nul"),
    pytest.param(lambda d: setattr(d.layers[0], "name", "\ud800"), ValueError, id="name-surrogate"),
    pytest.param(lambda d: setattr(d.layers[0], "name", 5), TypeError, id="name-int"),
    pytest.param(lambda d: setattr(d.layers[0], "visible", 1), TypeError, id="visible-int"),
    pytest.param(lambda d: d.layers[0].set_pixels(b"\0" * 7), ValueError, id="pixels-size"),
    pytest.param(lambda d: d.layers[0].move_to(parent=d.layers[0]), ValueError, id="move-into-itself"),
])
def test_impossible_values_are_refused_and_the_file_untouched(tmp_path, write_clip, minimal_clip, edit, error):
    src = write_clip(minimal_clip)
    doc = vellumio.open(src)
    with pytest.raises(error):
        edit(doc)
    assert Path(src).read_bytes() == minimal_clip
    assert described(doc) == described(vellumio.open(minimal_clip))      # nothing held in memory either


def test_python_m_vellumio_help():
    result = subprocess.run([sys.executable, "-m", "vellumio", "--help"], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 0 and "usage" in result.stdout.lower()


def test_package_names():
    assert isinstance(vellumio.__version__, str)
    assert issubclass(vellumio.ClipFormatError, ValueError)
    assert vellumio.open is vellumio.document.open
    assert (Path(vellumio.__file__).parent / "py.typed").is_file()


def test_comp_composites(tmp_path):
    b = cb.ClipBuilder(W, H)
    bottom = b.add_layer("bottom", cb.pattern(W, H, seed=1))
    top = b.add_layer("top", cb.rect(W, H, (10, 10, 40, 30), (250, 0, 0, 255)), visibility=0)
    b.add_layer_comp("shown", {bottom: True, top: True})
    doc = vellumio.open(b.build())
    assert doc.comps == ["shown"]
    assert doc.composite(comp="shown") == doc.clip.comp_image("shown") != doc.merged_image()
    assert doc.composite(comp="shown", visible={doc.find("top"): False}) == doc.merged_image()
    assert doc.composite(comp="shown", rect=(5, 5, 20, 20)) == \
        doc.composite(visible={doc.find("top"): True}, rect=(5, 5, 20, 20))
    with pytest.raises(ValueError, match="no layer comp named"):
        doc.composite(comp="other")
