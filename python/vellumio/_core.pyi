"""CLIP STUDIO PAINT (.clip) lazy reader. Mirrors strataio's read API; see tools/orvane.py for the strataio-compatible facade."""

from typing import Any, Dict, Iterable, List, Literal, Mapping, Optional, Sequence, Tuple, Union

from typing_extensions import Buffer

_Text = Union[str, bytes, bytearray]
_Mode = Literal["masked", "image", "mask"]
_Order = Literal["bgra", "rgba"]

class DamageWarning(UserWarning):
    """A pixel read met a block it could not decode; the result is complete, with that block drawn as its surface's background."""

class LayerInfo:
    """Read-only view of one layer."""

    @property
    def index(self) -> int: ...
    @property
    def main_id(self) -> int:
        """CLIP's Layer.MainId."""
    @property
    def name(self) -> str: ...
    @property
    def name_unicode(self) -> str:
        """Same as `name` — CLIP stores layer names as UTF-8, so there is no second raw/Unicode pair the way PSD has (Pascal name + luni)."""
    @property
    def layer_id(self) -> int: ...
    @property
    def visible(self) -> bool: ...
    @property
    def opacity(self) -> int:
        """0..255, normalised from CLIP's 0..256 so it lines up with PSD."""
    @property
    def opacity_raw(self) -> int:
        """CLIP's raw LayerOpacity (0..**256**)."""
    @property
    def fill_opacity(self) -> int: ...
    @property
    def clipping(self) -> int: ...
    @property
    def composite_raw(self) -> int:
        """CLIP's raw LayerComposite (see docs/ORVANE_FORMAT.md §9)."""
    @property
    def is_group(self) -> bool: ...
    @property
    def is_filter(self) -> bool:
        """True for adjustment layers (they have no pixels of their own)."""
    @property
    def is_text(self) -> bool: ...
    @property
    def has_mask(self) -> bool: ...
    @property
    def transparency_protected(self) -> bool: ...
    @property
    def left(self) -> int: ...
    @property
    def top(self) -> int: ...
    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def right(self) -> int: ...
    @property
    def bottom(self) -> int: ...
    @property
    def parent_index(self) -> int:
        """Index of the enclosing folder, or -1 for top level."""
    @property
    def children(self) -> List[int]:
        """Indices of the direct children, bottom-to-top. Empty for non-folders."""
    @property
    def kind(self) -> str:
        """What the layer is: 'raster', 'paper', 'fill', 'gradient', 'image_material', 'vector', 'text', 'balloon', 'folder', 'adjustment' or 'unknown'."""
    @property
    def blend_mode(self) -> str:
        """Name of the blend mode ('normal', 'multiply', ..., 'pass through' on a folder); 'unknown (N)' for a code without a name."""
    @property
    def layer_color(self) -> Optional[Tuple[int, int, int]]:
        """(r, g, b) the layer is drawn in when its layer colour is on, else None."""
    @property
    def surface_offset(self) -> Tuple[int, int]:
        """(x, y) of the render surface's top-left pixel on the canvas: LayerOffset + LayerRenderOffscrOffset."""
    @property
    def mask_offset(self) -> Tuple[int, int]:
        """(x, y) of the mask surface's top-left pixel on the canvas: LayerOffset + LayerMaskOffset + LayerMaskOffscrOffset (the mask moves with its layer)."""
    @property
    def content_bounds(self) -> Optional[Tuple[int, int, int, int]]:
        """(left, top, right, bottom) of the pixels with alpha above 0 in the layer's own image (mask not applied), or None when there are none. Measured on each access from the block records: empty blocks cost nothing."""
    @property
    def adjustment(self) -> Optional[Dict[str, Any]]:
        """For an adjustment layer, a dict: 'type' (the stored code), 'name' ('brightness', 'tone_curve', 'hue_saturation_luminosity', 'invert', 'threshold', 'gradient_map' or 'unknown'), 'decoded' and the parameters read ('brightness', 'points', 'hue'/'saturation'/'lightness', 'threshold'). None for other layers."""
    @property
    def text(self) -> Optional[str]:
        """The text a text or balloon layer shows, line breaks as newline characters; None for other layers."""
    @property
    def text_strings(self) -> List[str]:
        """Every string of a text layer (several when it holds a string array); empty for other layers."""
    @property
    def text_style(self) -> Optional[Dict[str, Any]]:
        """For a text layer, {'font': name, 'size': number, 'color': (r, g, b)} from its first style record, each None when not stored; the size's unit is not established (it reads as points). None for other layers."""
    def __repr__(self) -> str: ...

class OffscreenAttr:
    """Decoded Offscreen.Attribute — geometry and per-block sizes."""

    @property
    def width(self) -> int: ...
    @property
    def height(self) -> int: ...
    @property
    def cols(self) -> int: ...
    @property
    def rows(self) -> int: ...
    @property
    def color_mode(self) -> int: ...
    @property
    def num_channels(self) -> int: ...
    @property
    def bit_depth(self) -> int: ...
    @property
    def plane_bytes(self) -> int: ...
    @property
    def block_width(self) -> int: ...
    @property
    def block_height(self) -> int: ...
    @property
    def has_init_color(self) -> bool: ...
    @property
    def init_color(self) -> int: ...
    @property
    def block_sizes(self) -> List[int]: ...

class ClipFile:
    def __init__(self) -> None: ...
    def load(self, path: _Text) -> bool:
        """Open and parse. Only metadata (the embedded SQLite, copied) is read; pixels are read and decompressed per 256x256 block on demand. A read after the file was truncated or rewritten raises RuntimeError('the file changed on disk since it was loaded'); a file removed or renamed over keeps its bytes for the document."""
    def load_bytes(self, data: Buffer) -> bool:
        """Parse a document held in memory (bytes, bytearray, memoryview or any buffer). The bytes are copied, so the caller's buffer may change or go away afterwards. Returns False with `error` set when they are not a readable document."""
    def close(self) -> None:
        """Release the file (or the copied bytes) and every table; layer views taken before refuse to read, and pixel reads (layer_image, layer_region, merged_image, composite) raise RuntimeError as on a document never loaded. `error` is kept; load again to reuse the object."""
    @property
    def is_loaded(self) -> bool: ...
    @property
    def error(self) -> str: ...
    @property
    def width(self) -> int:
        """Canvas width in **pixels**. Canvas.CanvasWidth is in CanvasUnit and may be millimetres, so this comes from the root folder's 100% mipmap."""
    @property
    def height(self) -> int: ...
    @property
    def resolution(self) -> float: ...
    @property
    def layers(self) -> List[LayerInfo]:
        """Flat list, bottom-to-top, with a folder's contents before the folder itself — the same ordering strataio uses."""
    @property
    def roots(self) -> List[int]:
        """Indices of the top-level layers, bottom-to-top."""
    def children(self, index: int) -> List[int]:
        """Direct children of layers[index]; pass -1 for the top level."""
    def attribute(self, offscreen_id: int) -> Optional[OffscreenAttr]: ...
    def top_offscreen(self, layer_main_id: int, mask: bool = False) -> int: ...
    def layer_image(self, index: int, mode: _Mode = "masked", order: _Order = "bgra") -> bytes:
        """Pixels of one layer as BGRA bytes (layer.width*layer.height*4). Empty bytes for folders."""
    def layer_image_into(self, index: int, out: Buffer, mode: _Mode = "masked", order: _Order = "bgra") -> Tuple[int, int]:
        """layer_image written into `out` instead of new bytes: any writable C-contiguous buffer (bytearray, memoryview, numpy array of any shape and dtype) of exactly layer.width*layer.height*4 bytes, so one buffer can serve many layers of one size. `order` 'bgra' or 'rgba' (numpy's H x W x 4 RGBA straight from the core). Every byte of `out` is written; the interpreter lock is released meanwhile. Returns (width, height) written: (0, 0) for a folder or an empty layer, whose result needs a buffer of 0 bytes. A buffer of the wrong size or not C-contiguous (ValueError) or read-only (TypeError) is refused before anything is written; other failures raise as layer_image does and leave `out` partly written. layer_image, layer_region, merged_image and composite take order='rgba' too."""
    def layer_region(
        self, index: int, x: int, y: int, width: int, height: int, mode: _Mode = "masked", order: _Order = "bgra"
    ) -> bytes:
        """Read only part of a layer as BGRA bytes. **Only the 256x256 blocks overlapping the rect are decompressed** — this is the one thing CLIP does that PSD cannot."""
    def layer_region_into(
        self,
        index: int,
        x: int,
        y: int,
        width: int,
        height: int,
        out: Buffer,
        mode: _Mode = "masked",
        order: _Order = "bgra",
    ) -> Tuple[int, int]:
        """layer_region written into `out`: a writable C-contiguous buffer of exactly width*height*4 bytes (0 for an empty rectangle), checked before anything is written, as layer_image_into. Returns (width, height) written; (0, 0), with `out` untouched, where layer_region returns empty bytes (a folder, a layer without pixels of its own, an empty rectangle)."""
    def merged_image(self, order: _Order = "bgra") -> bytes:
        """Composite every layer bottom-to-top and return BGRA bytes. Matches what CLIP STUDIO stored in CanvasPreview."""
    def merged_image_into(self, out: Buffer, order: _Order = "bgra") -> Tuple[int, int]:
        """merged_image written into `out`: a writable C-contiguous buffer of exactly width*height*4 bytes, checked before anything is written, as layer_image_into. Returns (width, height) written."""
    def composite(
        self,
        layers: Optional[Iterable[int]] = None,
        visible: Mapping[int, bool] = {},
        opacity: Mapping[int, int] = {},
        root: int = 0,
        rect: Optional[Sequence[int]] = None,
        background: Optional[Sequence[int]] = None,
        order: _Order = "bgra",
    ) -> bytes:
        """Composite what the arguments select and return BGRA bytes (R, G, B, A with order='rgba'; rect width*height*4, the canvas by default); with no arguments the same bytes as merged_image. `layers`: Layer.MainIds that take part (everything inside a named folder too; the folders holding them stay as containers; the rest is hidden). `visible` / `opacity`: overrides by MainId (opacity on the stored 0..256 scale). `root`: one layer or folder drawn alone, shown. `rect`: (x, y, width, height) inside the canvas; only the blocks it overlaps are decoded. `background`: (r, g, b, a) drawn under the result."""
    def preview_png(self) -> Optional[Tuple[bytes, int, int]]:
        """The preview CLIP STUDIO stored (CanvasPreview) as (png_bytes, w, h), or None. It is the finished artwork, but not always full size."""
    def export(self, path: str, format: Optional[str] = None) -> List[str]:
        """Write the document as a layered PSD, PSB or OpenRaster file (format 'psd', 'psb' or 'ora'; from the file name's suffix when None) and return the warnings: one line per blend mode, adjustment layer or setting that did not carry over. The file is written beside the target and renamed over it, so a failure (RuntimeError) leaves no partial file."""
    def check(self) -> Tuple[bool, str]:
        """Walk every block and assert the structural invariants. Returns (ok, report)."""
    @property
    def layer_comps(self) -> List[Dict[str, Any]]:
        """Layer comps (named layer states): dicts with 'name', 'main_id', 'decoded' and 'layers' (per entry 'index' (-1 when no layer matches), 'uuid', 'visible', 'flags'). Only visibility is established; the other flag bits are kept raw."""
    def comp_visibility(self, name: str) -> List[bool]:
        """Visibility of every layer index under the named comp (a layer the comp does not list keeps its own). ValueError when no comp has that name."""
    def comp_image(self, name: str) -> bytes:
        """merged_image with each layer's visibility as the named comp sets it (BGRA bytes)."""
    def check_findings(self) -> List[Dict[str, Any]]:
        """The anomalies check() reports, as dicts for programs: 'code' ('attribute_unparsed', 'block_unreadable' or 'empty_block_size'), 'offscreen', 'block', 'size', 'layer_index' and an English 'message'. Empty for an intact document."""
    @property
    def damaged_blocks(self) -> List[Dict[str, Any]]:
        """Blocks the reads of this document met and could not decode since it was loaded (each time met), as dicts with 'layer_index', 'offscreen', 'block' and 'reason'."""

class ClipWriter:
    """Writer for .clip files. Mirrors tools/orvane_write.py.
    Rules CLIP STUDIO enforces but a tolerant reader cannot see:
     * Offscreen.BlockData is a BLOB, ExternalChunk.ExternalID is TEXT
     * BlockCheckSum must be 0 (a wrong non-zero value is rejected)
     * Mipmap.MipmapCount must equal the number of levels, or CSP crashes"""

    def __init__(self) -> None: ...
    def load(self, path: _Text) -> bool: ...
    def save(self, path: _Text) -> int:
        """Recompute every chunk offset, update ExternalChunk, serialize the database and write the file. Returns the byte count."""
    def set_layer_attr(
        self,
        main_id: int,
        name: Optional[_Text] = None,
        opacity: int = -1,
        visible: int = -1,
        composite: int = -1,
        clipping: int = -1,
        folder: int = -1,
    ) -> bool:
        """Layer attributes (opacity is 0..256, **not 255**)."""
    def set_pixels(self, main_id: int, bgra: Buffer, width: int, height: int) -> bool:
        """Replace the 100% mipmap of a layer. Also drops the stale thumbnail."""
    def add_layer(
        self,
        copy_from: int,
        name: _Text,
        bgra: Optional[Buffer] = None,
        width: int = 0,
        height: int = 0,
        after: int = -1,
        parent: int = 0,
    ) -> int:
        """Clone an existing layer as the template and add a new one. Returns the new Layer.MainId."""
    def delete_layer(self, main_id: int) -> bool: ...
    def move_layer(self, main_id: int, parent: int = 0, after: int = -1) -> bool:
        """Move a layer (a folder with its contents) into the folder `parent` (0: the top level) after the sibling `after` (-1: on top of the folder, 0: at its bottom)."""
    def set_canvas_preview(self, bgra: Buffer, width: int, height: int) -> bool:
        """CLIP STUDIO shows this image the moment the file opens, so a stale one makes the canvas look wrong until a layer is touched."""
    def resize_canvas(self, width: int, height: int, dpi: float = 0.0) -> bool:
        """Rebuild the canvas at a new size (mipmap chains grow or shrink). All block data is dropped; the caller must put it back."""
    def set_external_id_seed(self, seed: int) -> None:
        """Fix the random seed for new external ids (tests)."""
    @property
    def compression_level(self) -> int:
        """zlib level (1 to 9, default 9) of the blocks that set_pixels, add_layer and the canvas edits compress. CLIP STUDIO itself writes level 1: larger files, much faster saves. Every level reads back to the same pixels."""
    @compression_level.setter
    def compression_level(self, level: int) -> None: ...

def set_memory_budget(bytes: int) -> None:
    """Bytes of canvas-size buffers one composite, export or resize may hold at once (default 4 GiB; 0 restores it). Work that would need more raises MemoryError before allocating."""
def memory_budget() -> int:
    """The current memory budget in bytes."""
def validate(path: _Text) -> List[str]:
    """Check referential integrity and return the list of problems (empty is good). Run this before opening a written file in CLIP STUDIO."""

def set_threads(count: int) -> None:
    """Threads one call may use, the calling thread included (at most 256). 1, the default, starts no thread. Blocks of a layer or region are decoded, the composite is merged and the writer's blocks are compressed on that many threads; every result is the same bytes whatever the count."""

def get_threads() -> int:
    """The thread count set by set_threads (1 by default)."""

codec: str
"""The inflate/deflate library the extension was built with: "libdeflate" (fast) or "zlib"."""
