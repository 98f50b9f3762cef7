"""`vellumio.open`: a .clip document from a path, bytes or a binary file object, read lazily,
composited whole or in part, edited in memory and saved once.

    import vellumio
    with vellumio.open("art.clip") as doc:
        for layer, depth in doc.walk():
            print("  " * depth, layer.name, layer.blend_mode, layer.opacity)
        doc.find("Sketch").visible = False              # an edit in memory
        doc.composite(rect=(0, 0, 256, 256))            # BGRA bytes, only the blocks it needs
        doc.topil().save("flat.png")                    # Pillow, when installed
        doc.save("edited.clip")                         # the writer, preview refreshed

Opacity has one scale here, reading and writing: a float from 0.0 to 1.0 that is the stored
value divided by 256, so reading a value and writing it back never changes it
(`opacity_raw` keeps the stored 0..256). Layers are numbered as in `Document.layers` (bottom to
top, a folder after its contents); `Layer.id` is the Layer.MainId the writer uses.

Edits go to a writer that holds the edited document in memory; reads after an edit come from
the writer's serialized state, so a composite shows the edits without a save. numpy and Pillow
are needed only by the methods that return arrays or images.
"""
from __future__ import annotations

import builtins
import os
import shutil
import tempfile
import weakref
from typing import (TYPE_CHECKING, Any, Callable, Dict, Iterable, Iterator, List, Mapping, Optional,
                    Sequence, Tuple, Union)

from . import _core
from . import facade as _facade

if TYPE_CHECKING:  # pragma: no cover
    from . import editor as _editor_module

__all__ = ["ClipFormatError", "Document", "Layer", "Source", "open", "to_numpy", "to_pil"]

Source = Union[str, "os.PathLike[str]", bytes, bytearray, memoryview, Any]
LayerKey = Union["Layer", int]
LayerFilter = Union[Iterable[LayerKey], Callable[["Layer"], bool]]
Rect = Tuple[int, int, int, int]

OPACITY_STEPS = 256           # LayerOpacity runs from 0 to 256 (fully opaque)


class ClipFormatError(ValueError):
    """The input is not a readable .clip document. The message is the reader's (it never
    quotes the input's bytes); `source` names the input ("<bytes>" for data)."""

    def __init__(self, source: str, reason: str) -> None:
        self.source = source
        self.reason = reason
        super().__init__(f"{source}: {reason}")


def to_numpy(bgra: bytes, width: int, height: int):
    """H x W x 4 uint8 RGBA array from B, G, R, A bytes (needs numpy)."""
    return _facade.bgra_to_array(bgra, width, height)


def to_pil(bgra: bytes, width: int, height: int):
    """Pillow RGBA image from B, G, R, A bytes (needs Pillow)."""
    return _facade.bgra_to_image(bgra, width, height)


# ---------------------------------------------------------------------------------------------
# Loading

def _read_source(source: Source) -> Tuple[Optional[str], Optional[bytes], str]:
    """(path, data, label): a path to map, or bytes to copy; `label` names the input in
    messages. OS errors surface as Python's own (FileNotFoundError, IsADirectoryError,
    PermissionError); a file object must be binary."""
    if isinstance(source, (bytes, bytearray, memoryview)):
        return None, bytes(source), "<bytes>"
    if isinstance(source, (str, os.PathLike)):
        path = os.fspath(source)
        if isinstance(path, bytes):
            path = os.fsdecode(path)
        # opening it here gives the OS error its own type and message before the mapping
        with builtins.open(path, "rb") as f:
            if not f.read(1):
                raise ClipFormatError(path, "the file is empty")
        return path, None, path
    read = getattr(source, "read", None)
    if callable(read):
        data = read()
        if not isinstance(data, (bytes, bytearray, memoryview)):
            raise TypeError(f"a binary file object is needed, its read() gave {type(data).__name__}")
        label = getattr(source, "name", None)
        return None, bytes(data), label if isinstance(label, str) else "<file object>"
    try:
        data = memoryview(source).tobytes()
    except TypeError:
        raise TypeError("open() takes a path (str or os.PathLike), bytes-like data or a binary "
                        f"file object, not {type(source).__name__}") from None
    return None, data, "<bytes>"


def _load(path: Optional[str], data: Optional[bytes], label: str) -> _core.ClipFile:
    clip = _core.ClipFile()
    ok = clip.load(path) if path is not None else clip.load_bytes(data if data is not None else b"")
    if not ok:
        if data is not None and not data:
            raise ClipFormatError(label, "the data is empty")
        raise ClipFormatError(label, clip.error or "not a .clip document")
    return clip


def open(source: Source) -> "Document":  # noqa: A001 - the usual name of imaging libraries
    """Open a .clip document: a path (str or os.PathLike), bytes-like data (bytes, bytearray,
    memoryview) or a binary file object (open(..., "rb"), io.BytesIO). FileNotFoundError,
    IsADirectoryError, PermissionError for the OS errors; ClipFormatError (a ValueError) when
    the input is not a readable document. Use it in a `with` block, or call close()."""
    path, data, label = _read_source(source)
    return Document._opened(_load(path, data, label), path, data, label)


# ---------------------------------------------------------------------------------------------

def _pixels_to_bgra(pixels: Any, width: int, height: int, at: Tuple[int, int]) -> bytes:
    """B, G, R, A bytes of a width x height surface from a Pillow image, an H x W x 4 RGBA
    array (either placed at `at`, transparent elsewhere) or B, G, R, A bytes of exactly that
    size."""
    if isinstance(pixels, (bytes, bytearray, memoryview)):
        data = bytes(pixels)
        if len(data) != width * height * 4 or tuple(at) != (0, 0):
            raise ValueError(f"B, G, R, A bytes must cover the whole {width} x {height} surface "
                             f"({width * height * 4} bytes) at (0, 0); got {len(data)} bytes at {at}")
        return data
    Image = _facade._pil_image()
    if not isinstance(pixels, Image.Image):
        np = _facade._numpy()
        arr = np.asarray(pixels)
        if arr.ndim != 3 or arr.shape[2] != 4 or arr.dtype != np.uint8:
            raise ValueError(f"pixels must be an H x W x 4 uint8 RGBA array, got shape "
                             f"{arr.shape} {arr.dtype}")
        pixels = Image.fromarray(np.ascontiguousarray(arr), "RGBA")
    surface = Image.new("RGBA", (width, height))
    surface.paste(pixels.convert("RGBA"), tuple(at))
    return surface.tobytes("raw", "BGRA")


def _check_name(name: Any) -> str:
    if not isinstance(name, str):
        raise TypeError(f"a layer name is a str, not {type(name).__name__}")
    try:
        name.encode("utf-8")
    except UnicodeEncodeError:
        raise ValueError(f"layer name {name!r} cannot be stored: it is not valid Unicode text") from None
    if "\x00" in name:
        raise ValueError(f"layer name {name!r} cannot be stored: it contains a NUL character")
    return name


def _opacity_raw(value: Any) -> int:
    """The stored 0..256 value of an opacity given as a float from 0.0 to 1.0."""
    if isinstance(value, bool) or not isinstance(value, (int, float)):
        raise TypeError(f"opacity is a float from 0.0 to 1.0, not {type(value).__name__}")
    if not 0.0 <= float(value) <= 1.0:
        raise ValueError(f"opacity must be between 0.0 and 1.0 (got {value!r}); "
                         f"opacity_raw takes the stored 0..256 scale")
    return round(float(value) * OPACITY_STEPS)


class Layer:
    """One layer or folder of a Document, found by its Layer.MainId, so it stays the same
    layer across edits. Reading a property reads the document as edited so far; setting
    `visible`, `opacity`, `opacity_raw`, `blend_mode`, `name` or `clipping`, set_pixels and
    move_to edit it in memory (Document.save writes it). Iterating a folder yields its children, bottom first."""

    __slots__ = ("_doc", "_id", "__weakref__")

    def __init__(self, doc: "Document", main_id: int) -> None:
        self._doc = doc
        self._id = main_id

    # -- identity and tree --------------------------------------------------------------------
    @property
    def info(self) -> _core.LayerInfo:
        """The vellumio.LayerInfo of this layer in the document as edited so far."""
        return self._doc._info(self._id)

    @property
    def id(self) -> int:
        """Layer.MainId, the writer's id of the layer."""
        return self._id

    @property
    def index(self) -> int:
        """Position in Document.layers (bottom-to-top, a folder after its contents)."""
        return self.info.index

    @property
    def kind(self) -> str:
        """What the layer is: "raster", "paper", "fill", "gradient", "image_material", "vector",
        "text", "balloon", "folder", "adjustment" or "unknown"."""
        return _facade.layer_kind(self.info)

    def is_group(self) -> bool:
        return self.info.is_group

    @property
    def parent(self) -> Optional["Layer"]:
        """The enclosing folder, None at the top level."""
        p = self.info.parent_index
        return None if p < 0 else self._doc.layers[p]

    @property
    def children(self) -> List["Layer"]:
        """Direct children, bottom first (empty for a layer that is not a folder)."""
        layers = self._doc.layers
        return [layers[i] for i in self.info.children]

    def __iter__(self) -> Iterator["Layer"]:
        return iter(self.children)

    def __len__(self) -> int:
        return len(self.info.children)

    def descendants(self) -> Iterator["Layer"]:
        """Everything inside this folder, in painting order."""
        for child in self.children:
            yield from child.descendants()
            yield child

    @property
    def path(self) -> List[str]:
        """Names from the top-level folder down to this layer."""
        names: List[str] = []
        layer: Optional[Layer] = self
        while layer is not None:
            names.append(layer.name)
            layer = layer.parent
        return names[::-1]

    # -- attributes (settable ones edit the document in memory) -------------------------------
    @property
    def name(self) -> str:
        return self.info.name

    @name.setter
    def name(self, value: str) -> None:
        self._doc._set_attr(self, name=_check_name(value))

    @property
    def visible(self) -> bool:
        """The layer's own visibility flag; is_visible() also looks at its folders."""
        return self.info.visible

    @visible.setter
    def visible(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"visible is a bool, not {type(value).__name__}")
        self._doc._edit(lambda ed: ed.set_visible(f"id:{self._id}", value))

    def is_visible(self) -> bool:
        """True when the layer is drawn: it and every folder above it are visible."""
        layer: Optional[Layer] = self
        while layer is not None:
            if not layer.visible:
                return False
            layer = layer.parent
        return True

    @property
    def opacity(self) -> float:
        """0.0 to 1.0: the stored value / 256. Written back unchanged it stores the same value."""
        return self.info.opacity_raw / OPACITY_STEPS

    @opacity.setter
    def opacity(self, value: float) -> None:
        self._doc._set_attr(self, opacity=_opacity_raw(value))

    @property
    def opacity_raw(self) -> int:
        """The stored LayerOpacity, 0..256."""
        return self.info.opacity_raw

    @opacity_raw.setter
    def opacity_raw(self, value: int) -> None:
        if isinstance(value, bool) or not isinstance(value, int):
            raise TypeError(f"opacity_raw is an int from 0 to 256, not {type(value).__name__}")
        if not 0 <= value <= OPACITY_STEPS:
            raise ValueError(f"opacity_raw must be between 0 and 256, got {value}")
        self._doc._set_attr(self, opacity=value)

    @property
    def blend_code(self) -> int:
        """The stored LayerComposite code."""
        return self.info.composite_raw

    @property
    def blend_mode(self) -> str:
        """The blend mode's name ("normal", "multiply", ..., "pass through" on a folder)."""
        info = self.info
        return _facade.blend_mode_name(info.composite_raw, info.is_group)

    @blend_mode.setter
    def blend_mode(self, value: Union[str, int]) -> None:
        code = _facade.blend_mode_code(value)
        if code not in _facade.BLEND_MODES and code != _facade.PASS_THROUGH:
            raise ValueError(f"unknown blend mode code {code}")
        if code == _facade.PASS_THROUGH and not self.info.is_group:
            raise ValueError("pass through applies to folders only")
        self._doc._set_attr(self, composite=code)

    @property
    def clipping(self) -> bool:
        return bool(self.info.clipping)

    @clipping.setter
    def clipping(self, value: bool) -> None:
        if not isinstance(value, bool):
            raise TypeError(f"clipping is a bool, not {type(value).__name__}")
        self._doc._set_attr(self, clipping=1 if value else 0)

    @property
    def has_mask(self) -> bool:
        return self.info.has_mask

    @property
    def bbox(self) -> Tuple[int, int, int, int]:
        """(left, top, right, bottom) in canvas pixels; all 0 for folders."""
        i = self.info
        return (i.left, i.top, i.right, i.bottom)

    @property
    def size(self) -> Tuple[int, int]:
        i = self.info
        return (i.width, i.height)

    # -- pixels -------------------------------------------------------------------------------
    def bgra(self, mode: str = "masked") -> bytes:
        """The layer's pixels over its bbox as B, G, R, A bytes; mode 'masked', 'image' or 'mask'."""
        return self._doc.clip.layer_image(self.index, mode)

    def numpy(self, mode: str = "masked", out: Any = None):
        """H x W x 4 uint8 RGBA array of the layer's bbox (needs numpy), written by the core
        straight into a new array, or into `out` (shape (H, W, 4), uint8, C-contiguous,
        writable), which is returned."""
        w, h = self.size
        arr = _facade.rgba_array(max(w, 0), max(h, 0), out)
        self._doc.clip.layer_image_into(self.index, arr, mode, "rgba")
        return arr

    def topil(self, mode: str = "masked"):
        """Pillow RGBA image of the layer's bbox (needs Pillow)."""
        w, h = self.size
        return to_pil(self.bgra(mode), w, h)

    def region(self, x: int, y: int, width: int, height: int, mode: str = "masked") -> bytes:
        """B, G, R, A bytes of a canvas rectangle of this layer; only the blocks it overlaps
        are decoded."""
        return self._doc.clip.layer_region(self.index, x, y, width, height, mode)

    def composite(self, rect: Optional[Rect] = None, background: Optional[Sequence[int]] = None) -> bytes:
        """This layer or folder drawn alone (shown, with its own opacity, blend mode and mask),
        canvas-size B, G, R, A bytes, or the `rect` window of them."""
        return self._doc.composite(folder=self, rect=rect, background=background)

    # -- edits --------------------------------------------------------------------------------
    def set_pixels(self, pixels: Any, at: Tuple[int, int] = (0, 0)) -> None:
        """Replace the layer's pixels: a Pillow image or an H x W x 4 RGBA array whose top-left
        goes to canvas point `at` (the rest of the layer becomes transparent), or B, G, R, A
        bytes of the layer's whole surface."""
        self._doc._set_pixels(self, pixels, at)

    def move_to(self, parent: Optional[LayerKey] = None, above: Optional[LayerKey] = None,
                bottom: bool = False) -> None:
        """Move this layer into another folder or place (Document.move_layer)."""
        self._doc.move_layer(self, parent=parent, above=above, bottom=bottom)

    def __eq__(self, other: object) -> bool:
        return isinstance(other, Layer) and other._doc is self._doc and other._id == self._id

    def __hash__(self) -> int:
        return hash((id(self._doc), self._id))

    def __repr__(self) -> str:
        try:
            return (f"<vellumio.Layer id={self._id} {self.name!r} {self.kind} {self.blend_mode} "
                    f"opacity={self.opacity:g} visible={self.visible}>")
        except (ValueError, KeyError):
            return f"<vellumio.Layer id={self._id} (unavailable)>"


class Document:
    """A .clip document opened by vellumio.open. Reads are lazy (pixels decode block by block
    when asked for); edits are held in memory until save(). Iterating yields the top-level
    layers, bottom first. A context manager: leaving the `with` block closes it, and a closed
    document refuses every use with ValueError."""

    def __init__(self, source: Source) -> None:
        path, data, label = _read_source(source)
        self._setup(_load(path, data, label), path, data, label)

    @classmethod
    def _opened(cls, clip: _core.ClipFile, path: Optional[str], data: Optional[bytes], label: str) -> "Document":
        doc = cls.__new__(cls)
        doc._setup(clip, path, data, label)
        return doc

    def _setup(self, clip: _core.ClipFile, path: Optional[str], data: Optional[bytes], label: str) -> None:
        self._base: Optional[_core.ClipFile] = clip
        self.path = path
        self.name = label
        self._data = data
        self._editor: Optional["_editor_module.Editor"] = None
        self._tmp: Optional[str] = None
        self._cleanup: Optional[weakref.finalize] = None
        self._objects: Dict[int, Layer] = {}
        self._views: Tuple[Optional[_core.ClipFile], List[_core.LayerInfo], Dict[int, _core.LayerInfo]] = (None, [], {})
        self._closed = False

    # -- life ---------------------------------------------------------------------------------
    def close(self) -> None:
        """Release the file and any edit state; edits not saved are lost."""
        if self._closed:
            return
        self._closed = True
        if self._editor is not None:
            self._editor.close()
            self._editor = None
        if self._base is not None:
            self._base.close()
            self._base = None
        self._views = (None, [], {})
        if self._cleanup is not None:
            self._cleanup()
        self._data = None

    @property
    def closed(self) -> bool:
        return self._closed

    def __enter__(self) -> "Document":
        self._check_open()
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def _check_open(self) -> None:
        if self._closed:
            raise ValueError(f"{self.name}: the document is closed")

    @property
    def clip(self) -> _core.ClipFile:
        """The vellumio.ClipFile that answers reads: the opened file, or after an edit the
        edited document as the writer holds it."""
        self._check_open()
        if self._editor is not None:
            return self._editor.reader()
        assert self._base is not None
        return self._base

    @property
    def modified(self) -> bool:
        """True once an edit has been made (saved or not)."""
        return self._editor is not None

    def _infos(self) -> Tuple[List[_core.LayerInfo], Dict[int, _core.LayerInfo]]:
        """The layer views of the current reader and a look-up by MainId, made once per reader."""
        clip = self.clip
        if self._views[0] is not clip:
            infos = clip.layers
            self._views = (clip, infos, {info.main_id: info for info in infos})
        return self._views[1], self._views[2]

    def _info(self, main_id: int) -> _core.LayerInfo:
        info = self._infos()[1].get(main_id)
        if info is None:
            raise ValueError(f"layer id {main_id} is not in the document (deleted?)")
        return info

    def _layer(self, main_id: int) -> Layer:
        layer = self._objects.get(main_id)
        if layer is None:
            layer = self._objects[main_id] = Layer(self, main_id)
        return layer

    # -- canvas -------------------------------------------------------------------------------
    @property
    def width(self) -> int:
        return self.clip.width

    @property
    def height(self) -> int:
        return self.clip.height

    @property
    def size(self) -> Tuple[int, int]:
        clip = self.clip
        return (clip.width, clip.height)

    @property
    def resolution(self) -> float:
        return self.clip.resolution

    # -- tree ---------------------------------------------------------------------------------
    @property
    def layers(self) -> List[Layer]:
        """Every layer and folder, bottom-to-top, a folder after its contents."""
        return [self._layer(info.main_id) for info in self._infos()[0]]

    @property
    def roots(self) -> List[Layer]:
        """Top-level layers and folders, bottom first."""
        layers = self.layers
        return [layers[i] for i in self.clip.roots]

    def __iter__(self) -> Iterator[Layer]:
        return iter(self.roots)

    def __len__(self) -> int:
        return len(self.clip.roots)

    def __getitem__(self, i: int) -> Layer:
        return self.roots[i]

    def descendants(self) -> Iterator[Layer]:
        """Every layer in painting order (the order of `layers`)."""
        return iter(self.layers)

    def walk(self, top_first: bool = True) -> Iterator[Tuple[Layer, int]]:
        """(layer, depth) pairs, folders before their contents, the way a layer panel lists
        them (top first unless top_first is False)."""
        def visit(items: Sequence[Layer], depth: int) -> Iterator[Tuple[Layer, int]]:
            for layer in (list(reversed(items)) if top_first else items):
                yield layer, depth
                if layer.is_group():
                    yield from visit(layer.children, depth + 1)
        return visit(self.roots, 0)

    def find(self, name: str) -> Optional[Layer]:
        """The topmost layer or folder with exactly this name, or None."""
        for layer in reversed(self.layers):
            if layer.name == name:
                return layer
        return None

    def find_all(self, name: str) -> List[Layer]:
        """Every layer with exactly this name, bottom first."""
        return [layer for layer in self.layers if layer.name == name]

    def by_id(self, main_id: int) -> Layer:
        """The layer with this Layer.MainId (KeyError when there is none)."""
        if main_id not in self._infos()[1]:
            raise KeyError(main_id)
        return self._layer(main_id)

    def _resolve(self, key: LayerKey) -> Layer:
        if isinstance(key, Layer):
            if key._doc is not self:
                raise ValueError("that layer belongs to another document")
            return key
        if isinstance(key, int) and not isinstance(key, bool):
            layers = self.layers
            if not 0 <= key < len(layers):
                raise IndexError(f"no layer with index {key} (the document has {len(layers)})")
            return layers[key]
        raise TypeError(f"a layer is given as a Layer or an index, not {type(key).__name__}")

    # -- pixels -------------------------------------------------------------------------------
    def merged_image(self) -> bytes:
        """The whole canvas composited, B, G, R, A bytes (width * height * 4)."""
        return self.clip.merged_image()

    def composite(self, layers: Optional[LayerFilter] = None, *,
                  visible: Optional[Mapping[LayerKey, bool]] = None,
                  opacity: Optional[Mapping[LayerKey, float]] = None,
                  folder: Optional[LayerKey] = None, rect: Optional[Rect] = None,
                  background: Optional[Sequence[int]] = None, comp: Optional[str] = None) -> bytes:
        """Composite what the arguments select, without saving; B, G, R, A bytes of the canvas
        or of `rect`. With no arguments: the same bytes as merged_image().

        layers: the layers that take part, as Layers, indices, or a predicate called with each
            Layer (everything inside a selected folder takes part; the folders holding them
            stay as containers; everything else is hidden).
        visible, opacity: overrides, keyed by Layer or index (opacity from 0.0 to 1.0).
        folder: one layer or folder drawn alone, as if it were the only visible root.
        rect: (x, y, width, height) inside the canvas; only the blocks it overlaps decode.
        background: (r, g, b, a) drawn under the result.
        comp: the name of a layer comp: each layer's visibility as the comp sets it (`visible`
            overrides it again). ValueError when no comp has that name."""
        return self._composite(layers, visible=visible, opacity=opacity, folder=folder, rect=rect,
                               background=background, comp=comp)

    def _composite(self, layers: Optional[LayerFilter] = None, *,
                   visible: Optional[Mapping[LayerKey, bool]] = None,
                   opacity: Optional[Mapping[LayerKey, float]] = None,
                   folder: Optional[LayerKey] = None, rect: Optional[Rect] = None,
                   background: Optional[Sequence[int]] = None, comp: Optional[str] = None,
                   order: str = "bgra") -> bytes:
        clip = self.clip
        ids: Optional[List[int]] = None
        if layers is not None:
            if callable(layers):
                predicate = layers
                ids = [layer.id for layer in self.layers if predicate(layer)]
            else:
                ids = [self._resolve(k).id for k in layers]
        vis: Dict[int, bool] = {}
        if comp is not None:
            shown = clip.comp_visibility(comp)
            vis.update((info.main_id, bool(shown[info.index])) for info in self._infos()[0])
        vis.update((self._resolve(k).id, bool(v)) for k, v in (visible or {}).items())
        opa = {self._resolve(k).id: _opacity_raw(v) for k, v in (opacity or {}).items()}
        root = 0 if folder is None else self._resolve(folder).id
        return clip.composite(ids, vis, opa, root, None if rect is None else tuple(rect),
                              None if background is None else tuple(background), order)

    def numpy(self, out: Any = None, **composite: Any):
        """The composite (same arguments as composite()) as an H x W x 4 uint8 RGBA array, new
        or `out` (shape (H, W, 4), uint8, C-contiguous, writable), which is returned. With no
        arguments the core writes the canvas straight into the array."""
        w, h = self._result_size(composite.get("rect"))
        if not composite:
            arr = _facade.rgba_array(w, h, out)
            self.clip.merged_image_into(arr, "rgba")
            return arr
        if out is not None:
            _facade.rgba_array(w, h, out)       # checked before the composite runs
        data = self._composite(order="rgba", **composite)
        arr = _facade.rgba_array(w, h, out)
        arr[...] = _facade._numpy().frombuffer(data, dtype="uint8").reshape(arr.shape)
        return arr

    def topil(self, **composite: Any):
        """The composite (same arguments as composite()) as a Pillow RGBA image."""
        w, h = self._result_size(composite.get("rect"))
        return to_pil(self.composite(**composite), w, h)

    @property
    def comps(self) -> List[str]:
        """Names of the document's layer comps (composite(comp=name) draws one)."""
        return [str(c["name"]) for c in self.clip.layer_comps]

    def _result_size(self, rect: Optional[Rect]) -> Tuple[int, int]:
        return (rect[2], rect[3]) if rect is not None else self.size

    def preview_png(self) -> Optional[bytes]:
        """The PNG the paint application stored as the document's preview, or None."""
        found = self.clip.preview_png()
        return found[0] if found else None

    # -- edits --------------------------------------------------------------------------------
    def _edit_path(self) -> str:
        """A file the writer can load: the opened file, or the opened bytes written out once."""
        if self.path is not None:
            return self.path
        if self._tmp is None:
            self._tmp = tempfile.mkdtemp(prefix="vellumio-")
            self._cleanup = weakref.finalize(self, shutil.rmtree, self._tmp, True)
        source = os.path.join(self._tmp, "opened.clip")
        if not os.path.exists(source):
            with builtins.open(source, "wb") as f:
                f.write(self._data or b"")
        return source

    def _writer(self) -> "_editor_module.Editor":
        self._check_open()
        if self._editor is None:
            from . import editor
            self._editor = editor.Editor(self._edit_path())
        return self._editor

    def _edit(self, change: Callable[["_editor_module.Editor"], Any]) -> Any:
        from .editor import EditError
        ed = self._writer()
        try:
            return change(ed)
        except EditError as exc:
            raise ValueError(str(exc)) from exc

    def _set_attr(self, layer: Layer, **values: Any) -> None:
        self._info(layer.id)                       # a deleted layer is refused here
        self._edit(lambda ed: ed.set_attributes(f"id:{layer.id}", **values))

    def _set_pixels(self, layer: Layer, pixels: Any, at: Tuple[int, int]) -> None:
        self._info(layer.id)

        def change(ed: "_editor_module.Editor") -> None:
            x, y, w, h = ed._surface(layer.id)
            bgra = _pixels_to_bgra(pixels, w, h, (at[0] - x, at[1] - y) if not isinstance(
                pixels, (bytes, bytearray, memoryview)) else tuple(at))
            ed.set_surface_pixels(f"id:{layer.id}", bgra, w, h)
        self._edit(change)

    def add_layer(self, name: str, pixels: Any = None, at: Tuple[int, int] = (0, 0),
                  parent: Optional[LayerKey] = None, above: Optional[LayerKey] = None) -> Layer:
        """Add a raster layer (normal mode, opaque, visible) on top of `parent` (a folder; the
        top level by default) or just above the sibling `above`, empty or holding `pixels`
        (as Layer.set_pixels takes them) at canvas point `at`. Returns the new layer."""
        _check_name(name)
        parent_id = None if parent is None else f"id:{self._resolve(parent).id}"
        above_id = None if above is None else f"id:{self._resolve(above).id}"
        main_id = self._edit(lambda ed: ed.add_layer(name, None, parent=parent_id, above=above_id))
        layer = self._layer(main_id)
        if pixels is not None:
            layer.set_pixels(pixels, at)
        return layer

    def move_layer(self, layer: LayerKey, parent: Optional[LayerKey] = None, above: Optional[LayerKey] = None,
                   bottom: bool = False) -> None:
        """Move a layer (a folder with everything inside it) into the folder `parent` (default:
        the top level, or the folder of `above`): on top of it, just above the sibling `above`,
        or at its bottom when `bottom` is true."""
        target = self._resolve(layer)
        parent_ref = None if parent is None else f"id:{self._resolve(parent).id}"
        above_ref = None if above is None else f"id:{self._resolve(above).id}"
        self._edit(lambda ed: ed.move(f"id:{target.id}", parent=parent_ref, above=above_ref, bottom=bottom))

    def delete_layer(self, layer: LayerKey) -> None:
        """Delete a layer; a folder goes with everything inside it."""
        target = self._resolve(layer)
        self._edit(lambda ed: ed.delete(f"id:{target.id}"))

    def save(self, path: Union[str, "os.PathLike[str]", None] = None, refresh_preview: bool = True) -> None:
        """Write the document with every edit to `path` (over the opened file when None),
        refreshing the stored preview first unless refresh_preview is False; the written file
        is then validated (vellumio.editor.ValidationError for new integrity problems)."""
        self._check_open()
        if path is None and self.path is None:
            raise ValueError("the document was opened from data: save() needs a path")
        target = os.fspath(path) if path is not None else self.path
        ed = self._writer()
        ed.save(target, refresh=refresh_preview)

    # -- checks -------------------------------------------------------------------------------
    def check(self) -> Tuple[bool, str]:
        """Decode every block and report structural anomalies: (ok, report)."""
        return self.clip.check()

    def __repr__(self) -> str:
        if self._closed:
            return f"<vellumio.Document {self.name!r} closed>"
        return f"<vellumio.Document {self.name!r} {self.width}x{self.height} {len(self.clip.layers)} layers>"
