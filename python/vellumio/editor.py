"""Edit .clip documents from the shell or from Python, on top of vellumio.ClipWriter, and check
every file it saves with vellumio.validate.

Shell (edits run in the order given; LAYER is an index as `vellumio info` lists it, `id:N` for
a Layer.MainId, or an exact name):

    orvane-write in.clip -o out.clip --rename 3 "Ink" --opacity Ink 60 --blend Ink multiply
    orvane-write in.clip -o out.clip --pixels Sky sky.png --add "Logo" logo.png 40,20
    orvane-write in.clip -o out.clip --delete Sketch --resize 1024 768

Python:

    from vellumio import editor as orvane_write   # also importable as `orvane_write`
    orvane_write.rename("in.clip", "Layer 1", "Ink", out="out.clip")
    with orvane_write.Editor("in.clip") as ed:
        ed.set_opacity("Ink", 60)
        new_id = ed.add_layer("Logo", "logo.png", at=(40, 20))
        ed.save("out.clip")                       # refreshes the preview, then validates

Every save ends with vellumio.validate of the written file; a problem the input did not
already have raises ValidationError (exit status 1 from the shell). The stored preview is
recomputed from the layers before a save whenever an edit changed what the canvas shows.
Opacity is given in percent here; the file stores it on a 0..256 scale. Blend modes are
given by name or code (docs/ORVANE_FORMAT.md, section 9). Pillow is needed only to read PNG
files and to scale layers in a resize.
"""
from __future__ import annotations

import argparse
import os
import shutil
import sqlite3
import sys
import tempfile
import weakref
from pathlib import Path
from typing import Dict, List, Optional, Sequence, Tuple, Union

from . import facade as orvane
from .cli import window

__all__ = [
    "EditError", "Editor", "ValidationError", "add_layer", "delete", "main", "refresh_preview",
    "rename", "replace_pixels", "resize", "set_blend_mode", "set_clipping", "set_opacity",
    "set_visible",
]

LayerRef = Union[int, str]


class EditError(Exception):
    """An edit that cannot be made (unknown layer, wrong image size, the writer refused)."""


class ValidationError(EditError):
    """The saved file has integrity problems the input did not have. `problems` lists them;
    the file has been written."""

    def __init__(self, path: str, problems: List[str]) -> None:
        self.path = path
        self.problems = problems
        lines = "\n".join("  " + p for p in problems)
        super().__init__(f"{path}: validation found {len(problems)} new problem(s):\n{lines}")


def _vellumio():
    return orvane._vellumio()


def _pil_image():
    try:
        from PIL import Image
    except ImportError as exc:
        raise EditError("reading PNG files and scaling layers need Pillow "
                        "(pip install pillow)") from exc
    return Image


# ---------------------------------------------------------------------------------------------
# Layer rows the reader does not expose (placement offsets, the raw visibility bits), read from
# the document's own database.

def _database(path: str) -> sqlite3.Connection:
    """A private copy of the document's embedded database. The chunk walk: a 24-byte header
    whose bytes 16..23 give the first chunk; each chunk an 8-byte tag and a u64 size, CHNKExta
    chunks sized by the u64 at tag + 64, the database image in the CHNKSQLi payload."""
    data = Path(path).read_bytes()
    if len(data) < 24 or data[:8] != b"CSFCHUNK":
        raise EditError(f"{path}: not a .clip file")
    pos, image = int.from_bytes(data[16:24], "big"), None
    while len(data) - pos >= 16:
        tag, size = data[pos:pos + 8], int.from_bytes(data[pos + 8:pos + 16], "big")
        if tag == b"CHNKFoot":
            break
        if tag == b"CHNKExta":
            if len(data) - pos < 72:
                break
            pos += 72 + int.from_bytes(data[pos + 64:pos + 72], "big")
            continue
        if tag == b"CHNKSQLi":
            image = data[pos + 16:pos + 16 + size]
        pos += 16 + size
    if not image:
        raise EditError(f"{path}: no database chunk")
    conn = sqlite3.connect(":memory:")
    if hasattr(conn, "deserialize"):
        conn.deserialize(image)
        return conn
    conn.close()                                    # Python before 3.11: through a file
    fd, tmp = tempfile.mkstemp(suffix=".sqlite")
    with os.fdopen(fd, "wb") as f:
        f.write(image)
    conn = sqlite3.connect(tmp)
    conn.execute("SELECT COUNT(*) FROM sqlite_master").fetchone()
    os.unlink(tmp)
    return conn


def _layer_columns(path: str, main_id: int, names: Sequence[str]) -> Dict[str, int]:
    """The named Layer columns of one row; a column the table lacks (or NULL) reads 0."""
    conn = _database(path)
    try:
        present = {row[1] for row in conn.execute("PRAGMA table_info(Layer)")}
        out = {}
        for name in names:
            value = None
            if name in present:
                row = conn.execute(f'SELECT "{name}" FROM Layer WHERE MainId=?', (main_id,)).fetchone()
                value = row[0] if row else None
            out[name] = int(value or 0)
        return out
    finally:
        conn.close()


def _surface_origin(path: str, main_id: int) -> Tuple[int, int]:
    """Canvas position of the top-left pixel of a layer's render surface."""
    c = _layer_columns(path, main_id, ("LayerOffsetX", "LayerOffsetY",
                                       "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY"))
    return (c["LayerOffsetX"] + c["LayerRenderOffscrOffsetX"],
            c["LayerOffsetY"] + c["LayerRenderOffscrOffsetY"])


# ---------------------------------------------------------------------------------------------
# Pixels

def _read_png(path):
    """A Pillow RGBA image of the file."""
    Image = _pil_image()
    try:
        with Image.open(path) as image:
            return image.convert("RGBA")
    except (OSError, ValueError) as exc:
        raise EditError(f"{path}: cannot read the image: {exc}") from exc


def _paste_bgra(image, at: Tuple[int, int], width: int, height: int) -> bytes:
    """B, G, R, A bytes of a width x height surface holding `image` with its top-left corner at
    `at` (surface coordinates); transparent elsewhere, the image cut where it runs outside."""
    Image = _pil_image()
    surface = Image.new("RGBA", (width, height))
    surface.paste(image, at)
    return surface.tobytes("raw", "BGRA")


# ---------------------------------------------------------------------------------------------

class Editor:
    """A document open for editing. LAYER references (`ref`) are resolved against the document
    as it was opened: an int or a decimal string is an index in its layer list (bottom-to-top,
    as `vellumio info` numbers them), "id:N" a Layer.MainId, anything else an exact layer name
    (the topmost match, under the names given by earlier edits; added layers count as the
    topmost)."""

    def __init__(self, path, seed: Optional[int] = None) -> None:
        path = os.fspath(path)
        self.original = orvane.open(path)            # FileNotFoundError / ClipOpenError
        self.path = path
        self.writer = _vellumio().ClipWriter()
        if seed is not None:
            self.writer.set_external_id_seed(seed)
        try:
            self.writer.load(path)
        except RuntimeError as exc:
            raise EditError(f"{path}: {exc}") from exc
        # scratch folder for snapshots; removed by close() or when the editor is collected
        self._tmp = tempfile.mkdtemp(prefix="orvane-write-")
        self._cleanup = weakref.finalize(self, shutil.rmtree, self._tmp, True)
        self._snapshot: Optional[str] = path          # a file holding the writer's state
        self._reader = None
        # current names by Layer.MainId, and the ids bottom to top (added layers at the end)
        self._names: Dict[int, str] = {layer.id: layer.name for layer in self.original.layers}
        self._order: List[int] = [layer.id for layer in self.original.layers]
        self._deleted: set = set()
        self.changed_appearance = False
        self.preview_refreshed = False

    # -- life ---------------------------------------------------------------------------------
    def close(self) -> None:
        self._reader = None
        self._cleanup()

    def __enter__(self) -> "Editor":
        return self

    def __exit__(self, *exc) -> None:
        self.close()

    # -- references ---------------------------------------------------------------------------
    def layer_id(self, ref: LayerRef) -> int:
        """The Layer.MainId that `ref` names; EditError when none does."""
        text = str(ref)
        if isinstance(ref, int) and not isinstance(ref, bool):
            main_id = self._index(ref)
        elif text.startswith("id:") and text[3:].lstrip("-").isdigit():
            main_id = int(text[3:])
            if main_id not in self._names and main_id not in self._deleted:
                raise EditError(f"no layer with id {main_id}")
        elif text.isdigit():
            main_id = self._index(int(text))
        else:
            # names as they are now (renames and added layers count), the topmost first
            found = next((mid for mid in reversed(self._order) if self._names.get(mid) == text),
                         None)
            if found is None:
                raise EditError(f"no layer named {text!r}")
            main_id = found
        if main_id in self._deleted:
            raise EditError(f"layer {ref!r} was deleted by an earlier edit")
        return main_id

    def _index(self, index: int) -> int:
        layers = self.original.layers
        if not 0 <= index < len(layers):
            raise EditError(f"no layer with index {index} (the document has {len(layers)})")
        return layers[index].id

    # -- the writer's state as a readable document --------------------------------------------
    def _touch(self, appearance: bool = True) -> None:
        self._snapshot = None
        self._reader = None
        if appearance:
            self.changed_appearance = True
            self.preview_refreshed = False

    def snapshot(self) -> str:
        """Path of a file that holds the edits made so far (written on demand)."""
        if self._snapshot is None:
            path = os.path.join(self._tmp, "snapshot.clip")
            self._save_raw(path)
            self._snapshot = path
            self._reader = None
        return self._snapshot

    def reader(self):
        """A vellumio.ClipFile of the edited document."""
        if self._reader is None:
            clip = _vellumio().ClipFile()
            if not clip.load(self.snapshot()):
                raise EditError(f"the edited document does not load: {clip.error}")
            self._reader = clip
        return self._reader

    def _save_raw(self, path: str) -> int:
        try:
            return self.writer.save(path)
        except RuntimeError as exc:
            raise EditError(str(exc)) from exc

    def _attr(self, main_id: int, **values) -> None:
        try:
            self.writer.set_layer_attr(main_id, **values)
        except RuntimeError as exc:
            raise EditError(f"layer id {main_id}: {exc}") from exc

    # -- attribute edits ----------------------------------------------------------------------
    def set_attributes(self, ref: LayerRef, **values: object) -> None:
        """Set stored Layer attributes as ClipWriter.set_layer_attr takes them (name, opacity
        on the 0..256 scale, visible, composite, clipping, folder); values the file cannot hold
        are refused before anything is written."""
        main_id = self.layer_id(ref)
        try:
            self.writer.set_layer_attr(main_id, **values)
        except (RuntimeError, ValueError) as exc:
            raise EditError(f"layer id {main_id}: {exc}") from exc
        if "name" in values:
            self._names[main_id] = str(values["name"])
        self._touch(appearance=any(k != "name" for k in values))

    def set_surface_pixels(self, ref: LayerRef, bgra: bytes, width: int, height: int) -> None:
        """Replace the pixels of a layer's whole render surface with B, G, R, A bytes."""
        main_id = self.layer_id(ref)
        try:
            self.writer.set_pixels(main_id, bgra, width, height)
        except (RuntimeError, ValueError) as exc:
            raise EditError(f"layer id {main_id}: {exc}") from exc
        self._touch()

    def rename(self, ref: LayerRef, name: str) -> None:
        main_id = self.layer_id(ref)
        self._attr(main_id, name=name)
        self._names[main_id] = name
        self._touch(appearance=False)

    def set_opacity(self, ref: LayerRef, percent: float) -> None:
        """Opacity in percent (0..100), stored as round(percent * 256 / 100)."""
        if not 0 <= float(percent) <= 100:
            raise EditError(f"opacity must be between 0 and 100 percent, got {percent}")
        self._attr(self.layer_id(ref), opacity=round(float(percent) * 256 / 100))
        self._touch()

    def set_visible(self, ref: LayerRef, visible: bool = True) -> None:
        """Show or hide. LayerVisibility is a bit field whose bit 0 means drawn; the other
        bits are kept."""
        main_id = self.layer_id(ref)
        old = _layer_columns(self.snapshot(), main_id, ("LayerVisibility",))["LayerVisibility"]
        self._attr(main_id, visible=(old & ~1) | (1 if visible else 0))
        self._touch()

    def set_blend_mode(self, ref: LayerRef, mode: Union[str, int]) -> None:
        """A blend mode by name ("multiply", "color dodge", "pass through") or code."""
        try:
            code = orvane.blend_mode_code(mode)
        except ValueError as exc:
            raise EditError(str(exc)) from exc
        self._attr(self.layer_id(ref), composite=code)
        self._touch()

    def set_clipping(self, ref: LayerRef, clipped: bool = True) -> None:
        self._attr(self.layer_id(ref), clipping=1 if clipped else 0)
        self._touch()

    # -- pixel edits --------------------------------------------------------------------------
    def _surface(self, main_id: int) -> Tuple[int, int, int, int]:
        """(x, y, width, height) of the layer's render surface on the canvas."""
        clip = self.reader()
        attr = clip.attribute(clip.top_offscreen(main_id))
        if attr is None:
            raise EditError(f"layer id {main_id} has no pixel surface (a folder or an "
                            f"adjustment layer?)")
        x, y = _surface_origin(self.snapshot(), main_id)
        return x, y, attr.width, attr.height

    def replace_pixels(self, ref: LayerRef, png, at: Tuple[int, int] = (0, 0)) -> None:
        """Replace a layer's pixels with an image file, its top-left corner at canvas point
        `at`; the rest of the layer becomes transparent."""
        main_id = self.layer_id(ref)
        image = _read_png(png)
        x, y, w, h = self._surface(main_id)
        bgra = _paste_bgra(image, (at[0] - x, at[1] - y), w, h)
        try:
            self.writer.set_pixels(main_id, bgra, w, h)
        except (RuntimeError, ValueError) as exc:
            raise EditError(f"layer id {main_id}: {exc}") from exc
        self._touch()

    def _template(self) -> int:
        """A plain raster layer to clone: one without a mask whose surface is the canvas."""
        clip = self.reader()
        best = None
        for info in clip.layers:
            if info.is_group or info.is_filter or info.is_text:
                continue
            attr = clip.attribute(clip.top_offscreen(info.main_id))
            if attr is None or attr.num_channels != 4:
                continue
            if not info.has_mask and (attr.width, attr.height) == (clip.width, clip.height):
                return info.main_id
            best = best or info.main_id
        if best is None:
            raise EditError("the document has no raster layer to use as a template")
        return best

    def add_layer(self, name: str, png=None, at: Tuple[int, int] = (0, 0),
                  parent: Optional[LayerRef] = None, above: Optional[LayerRef] = None,
                  template: Optional[LayerRef] = None) -> int:
        """Add a raster layer (normal mode, full opacity, visible, not clipped) holding an
        image file placed at canvas point `at`, or empty. It goes on top of the folder
        `parent` (default: the top level), or just above the sibling `above`. Returns its
        Layer.MainId."""
        template_id = self._template() if template is None else self.layer_id(template)
        parent_id = 0 if parent is None else self.layer_id(parent)
        after = -1 if above is None else self.layer_id(above)
        if above is not None and parent is None:
            clip = self.reader()
            index = next((i.index for i in clip.layers if i.main_id == after), -1)
            if index >= 0 and clip.layers[index].parent_index >= 0:
                parent_id = clip.layers[clip.layers[index].parent_index].main_id
        try:
            main_id = self.writer.add_layer(template_id, name, after=after, parent=parent_id)
        except (RuntimeError, ValueError, TypeError) as exc:
            raise EditError(f"cannot add layer {name!r}: {exc}") from exc
        self._touch()
        self._names[main_id] = name
        self._order.append(main_id)
        self._attr(main_id, opacity=256, composite=0, clipping=0, folder=0)
        if png is not None:
            self.replace_pixels(f"id:{main_id}", png, at)
        return main_id

    def delete(self, ref: LayerRef) -> None:
        """Delete a layer; a folder goes with everything inside it."""
        main_id = self.layer_id(ref)
        clip = self.reader()
        by_id = {info.main_id: info for info in clip.layers}
        doomed: List[int] = []

        def collect(mid: int) -> None:             # contents first, so no layer is orphaned
            info = by_id.get(mid)
            if info is not None and info.is_group:
                for child in info.children:
                    collect(clip.layers[child].main_id)
            doomed.append(mid)
        collect(main_id)
        for mid in doomed:
            try:
                self.writer.delete_layer(mid)
            except RuntimeError as exc:
                raise EditError(f"cannot delete layer id {mid}: {exc}") from exc
            self._deleted.add(mid)
            self._names.pop(mid, None)
            self._touch()

    def move(self, ref: LayerRef, parent: Optional[LayerRef] = None, above: Optional[LayerRef] = None,
             bottom: bool = False) -> None:
        """Move a layer (a folder with its contents) into the folder `parent` (default: the top
        level, or the folder of `above`): on top of it, just above the sibling `above`, or at
        its bottom when `bottom` is true."""
        main_id = self.layer_id(ref)
        parent_id = 0 if parent is None else self.layer_id(parent)
        after = 0 if bottom else -1
        if above is not None:
            after = self.layer_id(above)
            if parent is None:
                clip = self.reader()
                info = next((i for i in clip.layers if i.main_id == after), None)
                if info is not None and info.parent_index >= 0:
                    parent_id = clip.layers[info.parent_index].main_id
        try:
            self.writer.move_layer(main_id, parent=parent_id, after=after)
        except RuntimeError as exc:
            raise EditError(f"cannot move layer id {main_id}: {exc}") from exc
        self._touch()

    def resize(self, width: int, height: int, dpi: float = 0.0) -> None:
        """Resize the canvas and scale every layer's pixels to it (Pillow, Lanczos). Layer
        masks are applied to their layers' pixels first, since masks are not carried over.
        One layer is held at a time; MemoryError, before anything is read or changed, when that
        would take more than vellumio.memory_budget()."""
        if width <= 0 or height <= 0:
            raise EditError(f"canvas size must be positive, got {width} x {height}")
        Image = _pil_image()
        clip = self.reader()
        cw, ch = clip.width, clip.height
        infos = [info for info in clip.layers
                 if not (info.is_group or info.is_filter or info.width <= 0 or info.height <= 0)]
        # held at once for one layer: its pixels, the canvas window they are placed in, the
        # scaler's intermediate (new width x old height), the scaled image, its bytes and the
        # writer's copy and mipmap of them
        largest = max((info.width * info.height for info in infos), default=0)
        need = 4 * (largest + cw * ch + width * ch + 4 * width * height) if infos else 0
        budget = _vellumio().memory_budget()
        if need > budget:
            raise MemoryError(f"the resize needs more memory than the budget allows: {need} bytes for one layer "
                              f"scaled from {cw} x {ch} to {width} x {height}, budget {budget} bytes "
                              f"(raise it with set_memory_budget)")
        try:
            self.writer.resize_canvas(width, height, float(dpi))
        except RuntimeError as exc:
            raise EditError(f"resize failed: {exc}") from exc
        self._touch()
        # `clip` keeps reading the document as it was before the resize (its file stays open)
        for info in infos:
            bgra = clip.layer_image(info.index, "masked" if info.has_mask else "image")
            canvas = window(bgra, info.width, info.height, -info.left, -info.top, cw, ch)
            del bgra
            image = Image.frombuffer("RGBA", (cw, ch), canvas, "raw", "BGRA", 0, 1)
            scaled = image.resize((width, height), Image.LANCZOS)
            del image, canvas
            if scaled.getextrema()[3][1] == 0:
                continue                            # nothing painted: the empty blocks stay
            try:
                self.writer.set_pixels(info.main_id, scaled.tobytes("raw", "BGRA"), width, height)
            except (RuntimeError, ValueError) as exc:
                raise EditError(f"layer id {info.main_id}: cannot put the scaled pixels back: {exc}") from exc

    # -- preview and saving -------------------------------------------------------------------
    def refresh_preview(self) -> None:
        """Store the composite of the edited layers as the preview the application shows when
        it opens the file. Same reduction as the stored preview had, full size otherwise."""
        clip = self.reader()
        w, h = clip.width, clip.height
        bgra = clip.merged_image()
        found = self.original.clip.preview_png()
        if found is not None and found[1] > 0 and self.original.width > found[1]:
            factor = self.original.width / found[1]
            pw, ph = max(1, round(w / factor)), max(1, round(h / factor))
            if (pw, ph) != (w, h):
                Image = _pil_image()
                image = Image.frombuffer("RGBA", (w, h), bgra, "raw", "BGRA", 0, 1)
                bgra = image.resize((pw, ph), Image.LANCZOS).tobytes("raw", "BGRA")
                w, h = pw, ph
        try:
            self.writer.set_canvas_preview(bgra, w, h)
        except (RuntimeError, ValueError) as exc:
            raise EditError(f"cannot store the preview: {exc}") from exc
        self._touch(appearance=False)
        self.preview_refreshed = True

    def save(self, path=None, refresh: bool = True) -> List[str]:
        """Write the document (over the opened file when `path` is None), refreshing the
        stored preview first if an edit changed the picture and `refresh` is true. Then
        validate the written file: problems the input did not have raise ValidationError.
        Returns the problems the input already had (usually none)."""
        target = os.fspath(path) if path is not None else self.path
        before = _vellumio().validate(self.path)
        if refresh and self.changed_appearance and not self.preview_refreshed:
            self.refresh_preview()
        self._save_raw(target)
        after = _vellumio().validate(target)
        new = [p for p in after if p not in before]
        if new:
            raise ValidationError(target, new)
        return [p for p in after if p in before]


# ---------------------------------------------------------------------------------------------
# One-shot functions: open, edit, save (over the input unless `out` is given), validate.

def _once(src, out, edit, **editor):
    with Editor(src, **editor) as ed:
        result = edit(ed)
        ed.save(out)
        return result


def rename(src, layer: LayerRef, name: str, out=None) -> None:
    _once(src, out, lambda ed: ed.rename(layer, name))


def set_opacity(src, layer: LayerRef, percent: float, out=None) -> None:
    _once(src, out, lambda ed: ed.set_opacity(layer, percent))


def set_visible(src, layer: LayerRef, visible: bool = True, out=None) -> None:
    _once(src, out, lambda ed: ed.set_visible(layer, visible))


def set_blend_mode(src, layer: LayerRef, mode, out=None) -> None:
    _once(src, out, lambda ed: ed.set_blend_mode(layer, mode))


def set_clipping(src, layer: LayerRef, clipped: bool = True, out=None) -> None:
    _once(src, out, lambda ed: ed.set_clipping(layer, clipped))


def replace_pixels(src, layer: LayerRef, png, at=(0, 0), out=None) -> None:
    _once(src, out, lambda ed: ed.replace_pixels(layer, png, at))


def add_layer(src, name: str, png=None, at=(0, 0), parent=None, above=None, out=None) -> int:
    return _once(src, out, lambda ed: ed.add_layer(name, png, at, parent=parent, above=above))


def delete(src, layer: LayerRef, out=None) -> None:
    _once(src, out, lambda ed: ed.delete(layer))


def resize(src, width: int, height: int, dpi: float = 0.0, out=None) -> None:
    _once(src, out, lambda ed: ed.resize(width, height, dpi))


def refresh_preview(src, out=None) -> None:
    _once(src, out, lambda ed: ed.refresh_preview())


# ---------------------------------------------------------------------------------------------
# Command line

class _Edit(argparse.Action):
    """Collect edits in command-line order: namespace.edits = [(name, values), ...]."""

    def __init__(self, option_strings, dest, arity=(1, 1), **kwargs):
        self.arity = arity
        super().__init__(option_strings, dest, **kwargs)

    def __call__(self, parser, namespace, values, option_string=None):
        values = values if isinstance(values, list) else [values]
        low, high = self.arity
        if not low <= len(values) <= high:
            parser.error(f"{option_string} takes {low} to {high} values, got {len(values)}")
        edits = getattr(namespace, "edits", None) or []
        edits.append((self.dest, values))
        namespace.edits = edits


def _point(text: str) -> Tuple[int, int]:
    try:
        x, y = (int(v) for v in text.split(","))
    except ValueError:
        raise EditError(f"expected X,Y, got {text!r}")
    return x, y


def _percent(text: str) -> float:
    try:
        return float(text.rstrip("%"))
    except ValueError:
        raise EditError(f"expected a percentage, got {text!r}")


def _int(text: str) -> int:
    try:
        return int(text)
    except ValueError:
        raise EditError(f"expected an integer, got {text!r}")


def apply_edit(ed: Editor, name: str, v: List[str]) -> str:
    """Run one command-line edit; returns a line describing it."""
    if name == "rename":
        ed.rename(v[0], v[1])
        return f"renamed {v[0]!r} to {v[1]!r}"
    if name == "opacity":
        ed.set_opacity(v[0], _percent(v[1]))
        return f"opacity of {v[0]!r} set to {v[1].rstrip('%')}%"
    if name in ("show", "hide"):
        ed.set_visible(v[0], name == "show")
        return f"{'shown' if name == 'show' else 'hidden'}: {v[0]!r}"
    if name == "blend":
        ed.set_blend_mode(v[0], v[1])
        return f"blend mode of {v[0]!r} set to {v[1]}"
    if name in ("clip", "unclip"):
        ed.set_clipping(v[0], name == "clip")
        return f"{'clipped' if name == 'clip' else 'unclipped'}: {v[0]!r}"
    if name == "pixels":
        ed.replace_pixels(v[0], v[1], _point(v[2]) if len(v) > 2 else (0, 0))
        return f"pixels of {v[0]!r} replaced from {v[1]}"
    if name in ("add", "add_into", "add_above"):
        where, rest = (None, v) if name == "add" else (v[0], v[1:])
        at = _point(rest[2]) if len(rest) > 2 else (0, 0)
        png = rest[1] if len(rest) > 1 else None
        main_id = ed.add_layer(rest[0], png, at, parent=where if name == "add_into" else None,
                               above=where if name == "add_above" else None)
        return f"added layer {rest[0]!r} (id {main_id})"
    if name == "delete":
        ed.delete(v[0])
        return f"deleted {v[0]!r}"
    if name == "resize":
        ed.resize(_int(v[0]), _int(v[1]), float(v[2]) if len(v) > 2 else 0.0)
        return f"canvas resized to {v[0]} x {v[1]}"
    if name == "refresh_preview":
        ed.refresh_preview()
        return "preview refreshed"
    raise EditError(f"unknown edit {name}")           # pragma: no cover - parser prevents it


class _Formatter(argparse.HelpFormatter):
    """Show an edit's arguments once ("--pixels LAYER PNG [X,Y]"), not argparse's repetition."""

    def _format_args(self, action, default_metavar):
        if isinstance(action, _Edit) and action.nargs == "+":
            return action.metavar
        return super()._format_args(action, default_metavar)


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog="orvane-write",
        formatter_class=_Formatter,
        usage="%(prog)s IN.clip [-o OUT.clip] [--seed N] [--keep-preview] [-q] EDIT [EDIT ...]",
        description="Edit a .clip document and save it; the saved file is always validated. "
                    "Edits run in the order given. LAYER: an index as 'vellumio info' lists "
                    "it, id:N for a Layer.MainId, or an exact name.",
        epilog="Exit status: 0 saved and valid, 1 saved but validation found new problems, "
               "2 nothing saved (bad arguments, unreadable input, an edit that failed).")
    parser.add_argument("input", metavar="IN.clip")
    parser.add_argument("-o", "--output", metavar="OUT.clip",
                        help="file to write (default: overwrite IN.clip)")
    parser.add_argument("--seed", type=int, metavar="N", help="fixed seed for new chunk ids (reproducible files)")
    parser.add_argument("--keep-preview", action="store_true",
                        help="do not recompute the stored preview before saving")
    parser.add_argument("-q", "--quiet", action="store_true", help="print nothing on success")
    e = parser.add_argument_group("edits")
    e.add_argument("--rename", nargs=2, metavar=("LAYER", "NAME"), arity=(2, 2), action=_Edit)
    e.add_argument("--opacity", nargs=2, metavar=("LAYER", "PERCENT"), arity=(2, 2), action=_Edit)
    e.add_argument("--show", metavar="LAYER", action=_Edit)
    e.add_argument("--hide", metavar="LAYER", action=_Edit)
    e.add_argument("--blend", nargs=2, metavar=("LAYER", "MODE"), arity=(2, 2), action=_Edit,
                   help="blend mode by name (multiply, 'color dodge', 'pass through', ...) or code")
    e.add_argument("--clip", metavar="LAYER", help="clip to the layer below", action=_Edit)
    e.add_argument("--unclip", metavar="LAYER", action=_Edit)
    e.add_argument("--pixels", nargs="+", metavar="LAYER PNG [X,Y]", arity=(2, 3), action=_Edit,
                   help="replace the layer's pixels with a PNG placed at canvas point X,Y (0,0)")
    e.add_argument("--add", nargs="+", metavar="NAME [PNG [X,Y]]", arity=(1, 3), action=_Edit,
                   help="add a layer on top of the document, empty or from a PNG")
    e.add_argument("--add-into", dest="add_into", nargs="+", metavar="FOLDER NAME [PNG [X,Y]]",
                   arity=(2, 4), action=_Edit, help="add a layer on top of a folder's contents")
    e.add_argument("--add-above", dest="add_above", nargs="+", metavar="LAYER NAME [PNG [X,Y]]",
                   arity=(2, 4), action=_Edit, help="add a layer just above LAYER")
    e.add_argument("--delete", metavar="LAYER", help="delete a layer (a folder with its contents)",
                   action=_Edit)
    e.add_argument("--resize", nargs="+", metavar="W H [DPI]", arity=(2, 3), action=_Edit,
                   help="resize the canvas, scaling every layer (needs Pillow)")
    e.add_argument("--refresh-preview", dest="refresh_preview", nargs=0, arity=(0, 0), action=_Edit,
                   help="store the composite as the preview (done anyway when an edit "
                        "changes the picture, unless --keep-preview)")
    return parser


def _shield_negative_points(argv: Sequence[str]) -> List[str]:
    # argparse reads "-50,0" as an option; a leading blank makes it a value ("int" ignores it)
    return [" " + a if len(a) > 1 and a[0] == "-" and a[1].isdigit() and "," in a else a
            for a in argv]


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(_shield_negative_points(sys.argv[1:] if argv is None else argv))
    edits = getattr(args, "edits", None) or []
    if not edits:
        parser.error("no edit given (see --help)")
    say = (lambda text: None) if args.quiet else print
    target = args.output or args.input
    try:
        with Editor(args.input, seed=args.seed) as ed:
            for name, values in edits:
                say(apply_edit(ed, name, values))
            kept = ed.save(target, refresh=not args.keep_preview)
            say(f"saved {target}: valid" + (f" ({len(kept)} problem(s) already in the input)"
                                            if kept else ""))
    except ValidationError as exc:
        print(f"orvane-write: {exc}", file=sys.stderr)
        return 1
    except EditError as exc:
        print(f"orvane-write: {exc}", file=sys.stderr)
        return 2
    except OSError as exc:
        where = f"{exc.filename}: " if exc.filename else ""
        print(f"orvane-write: {where}{exc.strerror or exc}", file=sys.stderr)
        return 2
    return 0


if __name__ == "__main__":
    sys.exit(main())
