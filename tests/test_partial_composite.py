"""Partial composites of ClipFile.composite on the real documents and on built ones: the whole
selection equals merged_image, a subset or an override equals merged_image of a copy saved with
that visibility and opacity, one root drawn alone equals a copy where it is the only visible
root, a rectangle equals the same window of the whole, a background goes under the result."""
import pytest

import clipbuild as cb
from conftest import H, W, sample_paths

vellumio = pytest.importorskip("vellumio")


def load(path):
    doc = vellumio.ClipFile()
    assert doc.load(path), doc.error
    return doc


def window(bgra, width, x, y, w, h):
    return b"".join(bgra[((y + j) * width + x) * 4:((y + j) * width + x + w) * 4] for j in range(h))


def saved_copy(path, tmp_path, hidden=(), shown=(), opacity=None):
    """merged_image of a copy of `path` written with those layers hidden / shown and opacities
    (Layer.MainId -> 0..256) set."""
    writer = vellumio.ClipWriter()
    writer.load(path)
    for main_id in hidden:
        writer.set_layer_attr(main_id, visible=0)
    for main_id in shown:
        writer.set_layer_attr(main_id, visible=1)
    for main_id, value in (opacity or {}).items():
        writer.set_layer_attr(main_id, opacity=value)
    out = str(tmp_path / "copy.clip")
    writer.save(out)
    return load(out).merged_image()


def kept(doc, selected):
    """Indices drawn when `selected` (indices) take part: them and their contents, plus the
    folders holding them as containers."""
    keep, stack = set(), list(selected)
    while stack:
        k = stack.pop()
        if k in keep:
            continue
        keep.add(k)
        stack.extend(doc.layers[k].children)
        p = doc.layers[k].parent_index
        while p >= 0:
            keep.add(p)
            p = doc.layers[p].parent_index
    return keep


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_sample_whole_selection_and_windows(path):
    doc = load(path)
    merged = doc.merged_image()
    assert doc.composite() == merged
    assert doc.composite(layers=[layer.main_id for layer in doc.layers]) == merged
    w, h = doc.width, doc.height
    for x, y, rw, rh in [(0, 0, w, h), (w // 3, h // 4, max(1, w // 3), max(1, h // 2)),
                         (w - 1, h - 1, 1, 1), (0, h // 2, w, max(1, h // 7))]:
        assert doc.composite(rect=(x, y, rw, rh)) == window(merged, w, x, y, rw, rh), (x, y, rw, rh)


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_sample_subset_and_overrides_match_a_saved_copy(path, tmp_path):
    doc = load(path)
    leaves = [layer.index for layer in doc.layers if not layer.is_group]
    selected = leaves[::2]
    keep = kept(doc, selected)
    hidden = [layer.main_id for layer in doc.layers if layer.index not in keep]
    got = doc.composite(layers=[doc.layers[i].main_id for i in selected])
    assert got == saved_copy(path, tmp_path, hidden=hidden)

    # one visibility flipped, one opacity halved
    flip = doc.layers[leaves[-1]]
    fade = doc.layers[leaves[0]]
    got = doc.composite(visible={flip.main_id: not flip.visible}, opacity={fade.main_id: 128})
    expected = saved_copy(path, tmp_path, hidden=[flip.main_id] if flip.visible else [],
                          shown=[] if flip.visible else [flip.main_id], opacity={fade.main_id: 128})
    assert got == expected


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_sample_root_alone_matches_only_visible_root(path, tmp_path):
    doc = load(path)
    roots = [doc.layers[i] for i in doc.roots if not doc.layers[i].clipping]
    chosen = [r for r in roots if r.is_group][:2] or roots[-1:]
    for alone in chosen:
        others = [doc.layers[i].main_id for i in doc.roots if doc.layers[i].main_id != alone.main_id]
        expected = saved_copy(path, tmp_path, hidden=others, shown=[alone.main_id])
        assert doc.composite(root=alone.main_id) == expected, alone.name


def test_nested_folder_alone_and_background():
    b = cb.ClipBuilder(W, H)
    b.add_layer("Under", cb.solid(W, H, (0, 0, 255, 255)))
    outer = b.add_folder("Outer", opacity=128)
    inner = b.add_folder("Inner", parent=outer)
    b.add_layer("Red", cb.rect(W, H, (8, 8, 40, 30), (255, 0, 0, 255)), parent=inner)
    doc = vellumio.ClipFile()
    assert doc.load_bytes(b.build())
    red = doc.layers[[layer.name for layer in doc.layers].index("Red")]
    inner_id = doc.layers[red.parent_index].main_id
    # the inner folder alone: the red rectangle, the outer folder's opacity plays no part
    assert doc.composite(root=inner_id) == doc.layer_region(red.index, 0, 0, W, H)
    # a background under a transparent window is the background itself
    assert doc.composite(root=inner_id, rect=(0, 0, 2, 2), background=(1, 2, 3, 255)) == bytes([3, 2, 1, 255]) * 4


@pytest.mark.parametrize("kwargs, error", [
    pytest.param({"rect": (0, 0, 0, 1)}, ValueError, id="empty-rect"),
    pytest.param({"rect": (W - 1, 0, 2, 1)}, ValueError, id="rect-outside"),
    pytest.param({"rect": (-1, 0, 1, 1)}, ValueError, id="rect-negative"),
    pytest.param({"opacity": {2: 257}}, ValueError, id="opacity-high"),
    pytest.param({"background": (0, 0, 0, 256)}, ValueError, id="background-byte"),
    pytest.param({"root": 999}, ValueError, id="unknown-root"),
    pytest.param({"layers": [1.5]}, TypeError, id="float-id"),
])
def test_composite_refuses_impossible_arguments(minimal_clip, kwargs, error):
    doc = vellumio.ClipFile()
    assert doc.load_bytes(minimal_clip)
    with pytest.raises(error):
        doc.composite(**kwargs)


@pytest.mark.parametrize("call", [
    pytest.param(lambda d: d.merged_image(), id="merged_image"),
    pytest.param(lambda d: d.composite(), id="composite"),
    pytest.param(lambda d: d.layer_image(0), id="layer_image"),
    pytest.param(lambda d: d.layer_region(0, 0, 0, 1, 1), id="layer_region"),
])
def test_pixel_reads_of_an_unloaded_or_closed_document_raise(minimal_clip, call):
    with pytest.raises(RuntimeError, match="not loaded"):
        call(vellumio.ClipFile())
    doc = vellumio.ClipFile()
    assert doc.load_bytes(minimal_clip)
    call(doc)
    doc.close()
    with pytest.raises(RuntimeError, match="not loaded"):
        call(doc)


@pytest.mark.parametrize("on_folder", [pytest.param(False, id="layer-border"), pytest.param(True, id="folder-border")])
def test_windows_of_border_effects(on_folder):
    """A border reaches into a window from a shape outside it: the window still equals the same
    part of the whole composite."""
    from test_layer_kinds import effect_info
    b = cb.ClipBuilder(W, H)
    effect = dict(LayerEffectInfo=effect_info((0, 255, 0), width=3.0))
    parent = b.add_folder("Folder", opacity=200, extra=effect if on_folder else None)
    b.add_layer("Shape", cb.rect(W, H, (20, 10, 40, 30), (255, 0, 0, 255)), parent=parent,
                extra=None if on_folder else effect)
    doc = vellumio.ClipFile()
    assert doc.load_bytes(b.build())
    merged = doc.merged_image()
    for x, y, w, h in [(0, 0, 21, 11), (39, 29, 6, 6), (16, 6, 5, 30), (0, 0, W, H)]:
        assert doc.composite(rect=(x, y, w, h)) == window(merged, W, x, y, w, h), (x, y, w, h)
