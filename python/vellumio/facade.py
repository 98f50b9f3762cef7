"""Friendly facade over the `vellumio` extension: open a .clip document, walk its layer tree,
and get pixels as numpy arrays (H x W x 4, RGBA) or Pillow images.

    from vellumio import facade as orvane      # also importable as `orvane`
    doc = orvane.open("demo/demo.clip")
    for layer, depth in doc.walk():                 # top-level layers and folders, top first
        print("  " * depth, layer.name, layer.blend_mode, layer.opacity)
    doc.composite().save("flat.png")                # Pillow image of the whole canvas
    arr = doc.find("Sky").numpy()                   # H x W x 4 uint8, RGBA, straight alpha
    part = doc.layers[0].region(0, 0, 256, 256)     # decodes only the blocks it overlaps

Arrays are written by the core in R, G, B, A order straight into a new numpy array (or into
one the caller passes as `out=`, reused from read to read); the extension's bytes are B, G, R,
A, which Pillow's raw decoder reorders while it builds an image. numpy and Pillow are imported only when a
method needs them. Blend modes have names here; their codes are listed in
docs/ORVANE_FORMAT.md, section 9. The writer's counterpart is vellumio.editor
(also importable as `orvane_write`).
"""
from __future__ import annotations

import os
import re
from typing import TYPE_CHECKING, Iterator, List, Optional, Sequence, Tuple

if TYPE_CHECKING:  # pragma: no cover
    from .document import Source

__all__ = [
    "BLEND_MODES", "PASS_THROUGH", "ClipOpenError", "Document", "Layer",
    "blend_mode_code", "blend_mode_name", "layer_kind", "open",
]

# ---------------------------------------------------------------------------------------------
# Blend modes: Layer.LayerComposite codes and their names.

BLEND_MODES = {
    0: "normal", 1: "darken", 2: "multiply", 3: "color burn", 4: "linear burn", 5: "subtract",
    6: "darker color", 7: "lighten", 8: "screen", 9: "color dodge", 10: "glow dodge",
    11: "add", 12: "add (glow)", 13: "lighter color", 14: "overlay", 15: "soft light",
    16: "hard light", 17: "vivid light", 18: "linear light", 19: "pin light", 20: "hard mix",
    21: "difference", 22: "exclusion", 23: "hue", 24: "saturation", 25: "color",
    26: "luminosity", 36: "divide",
}
PASS_THROUGH = 30            # on a folder: its children blend straight into the folder's parent


def _normalise(name: str) -> str:
    return re.sub(r"[\s_\-()]+", " ", name.lower()).strip()


_CODES_BY_NAME = {_normalise(n): c for c, n in BLEND_MODES.items()}
_CODES_BY_NAME[_normalise("pass through")] = PASS_THROUGH


def blend_mode_name(code: int, folder: bool = False) -> str:
    """Name of a blend-mode code. Code 30 on a folder is "pass through"; a code without a name
    reads "unknown (N)" (the compositor draws such layers in normal mode)."""
    if code == PASS_THROUGH and folder:
        return "pass through"
    name = BLEND_MODES.get(code)
    return name if name is not None else f"unknown ({code})"


def blend_mode_code(name) -> int:
    """Code of a blend mode given by name ("color burn", "color-burn", "Color_Burn" all work),
    or an int / decimal string passed through. ValueError for an unknown name."""
    if isinstance(name, int) and not isinstance(name, bool):
        return name
    text = str(name).strip()
    if re.fullmatch(r"-?\d+", text):
        return int(text)
    code = _CODES_BY_NAME.get(_normalise(text))
    if code is None:
        known = ", ".join(sorted(_CODES_BY_NAME))
        raise ValueError(f"unknown blend mode {name!r} (known: {known})")
    return code


def layer_kind(info) -> str:
    """What a vellumio.LayerInfo is: its `kind` ("raster", "paper", "fill", "gradient",
    "image_material", "vector", "text", "balloon", "folder", "adjustment" or "unknown")."""
    return info.kind


# ---------------------------------------------------------------------------------------------
# Optional dependencies, imported on first use.

def _numpy():
    try:
        import numpy
    except ImportError as exc:          # pragma: no cover - depends on the environment
        raise ImportError("orvane: this needs numpy (pip install numpy)") from exc
    return numpy


def _pil_image():
    try:
        from PIL import Image
    except ImportError as exc:          # pragma: no cover - depends on the environment
        raise ImportError("orvane: this needs Pillow (pip install pillow)") from exc
    return Image


def _vellumio():
    import vellumio                     # the package: its names can be patched in one place
    return vellumio


def bgra_to_array(bgra: bytes, width: int, height: int):
    """H x W x 4 uint8 RGBA array from B, G, R, A bytes: one copy, the byte reorder itself."""
    np = _numpy()
    src = np.frombuffer(bgra, dtype=np.uint8).reshape(height, width, 4)
    out = np.empty((height, width, 4), dtype=np.uint8)     # the one allocation
    out[..., 0] = src[..., 2]
    out[..., 1] = src[..., 1]
    out[..., 2] = src[..., 0]
    out[..., 3] = src[..., 3]
    return out


def rgba_array(width: int, height: int, out=None):
    """The H x W x 4 uint8 array an R, G, B, A read writes into: a new numpy.empty one, or `out`
    once checked (a numpy array of exactly that shape, dtype uint8, C-contiguous and writable;
    TypeError or ValueError otherwise, with `out` untouched)."""
    np = _numpy()
    shape = (height, width, 4)
    if out is None:
        return np.empty(shape, dtype=np.uint8)
    if not isinstance(out, np.ndarray):
        raise TypeError(f"out must be a numpy array of shape {shape} and dtype uint8, not {type(out).__name__}")
    if out.dtype != np.uint8:
        raise TypeError(f"out must have dtype uint8, not {out.dtype}")
    if out.shape != shape:
        raise ValueError(f"out must have shape {shape}, not {out.shape}")
    if not out.flags.c_contiguous:
        raise ValueError("out must be C-contiguous")
    if not out.flags.writeable:
        raise TypeError("out is read-only")
    return out


def bgra_to_image(bgra: bytes, width: int, height: int):
    """Pillow RGBA image from B, G, R, A bytes; Pillow's raw decoder reorders while it copies."""
    Image = _pil_image()
    if width <= 0 or height <= 0:
        return Image.new("RGBA", (max(width, 0), max(height, 0)))
    return Image.frombuffer("RGBA", (width, height), bgra, "raw", "BGRA", 0, 1)


# ---------------------------------------------------------------------------------------------

class ClipOpenError(OSError):
    """A file (or data) that exists but cannot be opened as a .clip document. The message
    names the input and gives the reader's reason; it never quotes the input's bytes."""


class Layer:
    """One layer or folder of a Document. Iterating a folder yields its children, bottom first."""

    __slots__ = ("_doc", "_info")

    def __init__(self, doc: "Document", info) -> None:
        self._doc = doc
        self._info = info

    # -- identity and tree --------------------------------------------------------------------
    @property
    def info(self):
        """The underlying vellumio.LayerInfo."""
        return self._info

    @property
    def index(self) -> int:
        """Position in Document.layers (bottom-to-top, a folder after its contents)."""
        return self._info.index

    @property
    def id(self) -> int:
        """Layer.MainId, the id the writer (vellumio.editor) uses."""
        return self._info.main_id

    @property
    def name(self) -> str:
        return self._info.name

    @property
    def kind(self) -> str:
        return layer_kind(self._info)

    @property
    def parent(self) -> Optional["Layer"]:
        p = self._info.parent_index
        return None if p < 0 else self._doc.layers[p]

    @property
    def children(self) -> List["Layer"]:
        layers = self._doc.layers
        return [layers[i] for i in self._info.children]

    def __iter__(self) -> Iterator["Layer"]:
        return iter(self.children)

    def __len__(self) -> int:
        return len(self._info.children)

    def is_group(self) -> bool:
        return self._info.is_group

    @property
    def path(self) -> List[str]:
        """Names from the top-level folder down to this layer."""
        names: List[str] = []
        layer: Optional[Layer] = self
        while layer is not None:
            names.append(layer.name)
            layer = layer.parent
        return names[::-1]

    # -- attributes ---------------------------------------------------------------------------
    @property
    def blend_code(self) -> int:
        return self._info.composite_raw

    @property
    def blend_mode(self) -> str:
        return blend_mode_name(self._info.composite_raw, self._info.is_group)

    @property
    def opacity(self) -> int:
        """0..255."""
        return self._info.opacity

    @property
    def visible(self) -> bool:
        return self._info.visible

    @property
    def clipping(self) -> bool:
        return bool(self._info.clipping)

    @property
    def has_mask(self) -> bool:
        return self._info.has_mask

    @property
    def bbox(self) -> Tuple[int, int, int, int]:
        """(left, top, right, bottom) in canvas pixels; all 0 for folders."""
        i = self._info
        return (i.left, i.top, i.right, i.bottom)

    @property
    def offset(self) -> Tuple[int, int]:
        return (self._info.left, self._info.top)

    @property
    def size(self) -> Tuple[int, int]:
        return (self._info.width, self._info.height)

    # -- pixels -------------------------------------------------------------------------------
    def bgra(self, mode: str = "masked") -> bytes:
        """The layer's pixels as the extension returns them (B, G, R, A, layer.size)."""
        return self._doc.clip.layer_image(self.index, mode)

    def numpy(self, mode: str = "masked", out=None):
        """H x W x 4 uint8 RGBA array of the layer's bounds; mode 'masked', 'image' or 'mask'.
        The core writes R, G, B, A straight into a new array, or into `out` (shape (H, W, 4),
        uint8, C-contiguous, writable), which is returned: one array can serve every layer of a
        size."""
        w, h = self.size
        arr = rgba_array(max(w, 0), max(h, 0), out)
        self._doc.clip.layer_image_into(self.index, arr, mode, "rgba")
        return arr

    def topil(self, mode: str = "masked"):
        """Pillow RGBA image of the layer's bounds."""
        w, h = self.size
        return bgra_to_image(self.bgra(mode), w, h)

    def region(self, x: int, y: int, width: int, height: int, mode: str = "masked", out=None):
        """H x W x 4 RGBA array of a canvas rectangle of this layer (may reach outside the
        canvas). Only the 256 x 256 blocks that overlap it are decompressed. Written into `out`
        when given (checked as in numpy())."""
        arr = rgba_array(max(width, 0), max(height, 0), out)
        if self._doc.clip.layer_region_into(self.index, x, y, width, height, arr, mode, "rgba") == (0, 0):
            arr.fill(0)                 # no pixels of its own: transparent
        return arr

    def region_image(self, x: int, y: int, width: int, height: int, mode: str = "masked"):
        """Pillow RGBA image of a canvas rectangle of this layer."""
        data = self._doc.clip.layer_region(self.index, x, y, width, height, mode)
        if not data:
            return _pil_image().new("RGBA", (max(width, 0), max(height, 0)))
        return bgra_to_image(data, width, height)

    def __repr__(self) -> str:
        return (f"<orvane.Layer {self.index} {self.name!r} {self.kind} {self.blend_mode} "
                f"opacity={self.opacity} visible={self.visible}>")


class Document:
    """A loaded .clip document. Iterating yields the top-level layers, bottom first."""

    def __init__(self, path: "Source") -> None:
        from . import document          # the one loader: paths, bytes-like data, file objects
        if isinstance(path, (str, os.PathLike)):
            name = os.fspath(path)
            if not os.path.exists(name):
                raise FileNotFoundError(2, "no such file", name)
            if os.path.isdir(name):
                raise IsADirectoryError(21, "is a directory", name)
        try:
            # OS errors (missing, a folder, no permission) keep their own types
            file, data, label = document._read_source(path)
            clip = document._load(file, data, label)
        except document.ClipFormatError as exc:
            raise ClipOpenError(f"cannot open {exc.source}: {exc.reason}") from None
        self.path = file if file is not None else label
        self.clip = clip
        self._layers = [Layer(self, info) for info in clip.layers]

    # -- canvas -------------------------------------------------------------------------------
    @property
    def width(self) -> int:
        return self.clip.width

    @property
    def height(self) -> int:
        return self.clip.height

    @property
    def size(self) -> Tuple[int, int]:
        return (self.clip.width, self.clip.height)

    @property
    def resolution(self) -> float:
        return self.clip.resolution

    # -- tree ---------------------------------------------------------------------------------
    @property
    def layers(self) -> List[Layer]:
        """Every layer and folder, bottom-to-top, a folder after its contents."""
        return self._layers

    @property
    def roots(self) -> List[Layer]:
        """Top-level layers, bottom first."""
        return [self._layers[i] for i in self.clip.roots]

    def __iter__(self) -> Iterator[Layer]:
        return iter(self.roots)

    def __len__(self) -> int:
        return len(self.clip.roots)

    def __getitem__(self, i: int) -> Layer:
        return self.roots[i]

    def descendants(self) -> Iterator[Layer]:
        """Every layer in painting order (the order of `layers`)."""
        return iter(self._layers)

    def walk(self, top_first: bool = True) -> Iterator[Tuple[Layer, int]]:
        """(layer, depth) pairs, depth first, folders before their contents, the way a layer
        panel lists them (top first unless top_first is False)."""
        def visit(items: Sequence[Layer], depth: int):
            for layer in (reversed(items) if top_first else items):
                yield layer, depth
                if layer.is_group():
                    yield from visit(layer.children, depth + 1)
        return visit(self.roots, 0)

    def find(self, name: str) -> Optional[Layer]:
        """The topmost layer or folder with exactly this name, or None."""
        for layer in reversed(self._layers):
            if layer.name == name:
                return layer
        return None

    def find_all(self, name: str) -> List[Layer]:
        """Every layer with exactly this name, bottom first."""
        return [layer for layer in self._layers if layer.name == name]

    # -- pixels -------------------------------------------------------------------------------
    def numpy(self, out=None):
        """The composite of the whole canvas: H x W x 4 uint8 RGBA, written straight into a new
        array or into `out` (checked as in Layer.numpy)."""
        arr = rgba_array(self.width, self.height, out)
        self.clip.merged_image_into(arr, "rgba")
        return arr

    def composite(self):
        """The composite of the whole canvas as a Pillow RGBA image."""
        return bgra_to_image(self.clip.merged_image(), self.width, self.height)

    topil = composite

    def preview_png(self) -> Optional[bytes]:
        """The PNG the paint application stored when it saved the file, or None."""
        found = self.clip.preview_png()
        return found[0] if found else None

    def preview(self):
        """The stored preview as a Pillow image (not always full size), or None."""
        data = self.preview_png()
        if data is None:
            return None
        import io
        image = _pil_image().open(io.BytesIO(data))
        image.load()
        return image

    # -- checks -------------------------------------------------------------------------------
    def check(self) -> Tuple[bool, str]:
        """Decode every block and report structural anomalies: (ok, report)."""
        return self.clip.check()

    def validate(self) -> List[str]:
        """Referential integrity of the file on disk; an empty list is good."""
        return _vellumio().validate(self.path)

    def __repr__(self) -> str:
        return (f"<orvane.Document {self.path!r} {self.width}x{self.height} "
                f"{len(self._layers)} layers>")


def open(path: "Source") -> Document:  # noqa: A001 - mirrors the usual open() of imaging libraries
    """Open a .clip document from a path, bytes-like data or a binary file object (as
    vellumio.open takes them). FileNotFoundError when the path does not exist, ClipOpenError
    (an OSError) when the input is not a readable .clip document."""
    return Document(path)
