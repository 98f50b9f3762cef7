"""The `vellumio` command: look into .clip documents, render them, export their layers, make
thumbnails and check their integrity from the shell.

Exit status: 0 success; 1 a check or validation found problems, or a render or export met a
damaged block; 2 anything that stopped the command (bad arguments, a missing file, a file that is
not a .clip document, an output that cannot be written). Errors go to stderr as one line each, never as a traceback.

PNG files are written with zlib alone; Pillow, when installed, decodes stored previews, scales
thumbnails with a Lanczos filter (without it an area filter written here is used) and writes the
other formats `render` offers (JPEG, WebP, TIFF). A render or export that met a block it could not
decode still writes its images, reports each damaged block on stderr and exits with status 1.
"""
from __future__ import annotations

import argparse
import contextlib
import json
import os
import re
import struct
import sys
import warnings
import zlib
from operator import add, mul
from pathlib import Path
from typing import Iterable, List, Optional, Sequence, Tuple

from . import facade as orvane

PROG = "vellumio"

EXIT_OK = 0
EXIT_PROBLEMS = 1
EXIT_ERROR = 2


class CommandError(Exception):
    """A failure that stops the work on one input; reported as one line on stderr."""


# ---------------------------------------------------------------------------------------------
# Pixels and PNG

def bgra_to_rgba(bgra) -> bytearray:
    """Exchange bytes 0 and 2 of every 4-byte pixel, on a copy."""
    out = bytearray(bgra)
    out[0::4] = bgra[2::4]
    out[2::4] = bgra[0::4]
    return out


def _png_chunk(tag: bytes, data: bytes) -> bytes:
    return struct.pack(">I", len(data)) + tag + data + struct.pack(">I", zlib.crc32(tag + data))


def _up_filter(cur: bytes, prev: bytes, high: int, low: int, full: int) -> bytes:
    # Byte-wise (cur - prev) mod 256 over the whole row at once: the high bit of every byte of
    # the minuend is set and cleared in the subtrahend, so no borrow crosses a byte boundary.
    a = int.from_bytes(cur, "big")
    b = int.from_bytes(prev, "big")
    d = ((a | high) - (b & low)) ^ ((a ^ b ^ full) & high)
    return d.to_bytes(len(cur), "big")


def encode_png(rgba, width: int, height: int, level: int = 6) -> bytes:
    """PNG file image of 8-bit RGBA rows (the first row unfiltered, the others with the Up
    filter), one IDAT chunk. Needs nothing beyond zlib."""
    if width <= 0 or height <= 0:
        raise ValueError("cannot encode an empty image as PNG")
    stride = width * 4
    data = bytes(rgba)
    if len(data) != stride * height:
        raise ValueError("pixel buffer size mismatch")
    high = int.from_bytes(b"\x80" * stride, "big")
    low = int.from_bytes(b"\x7f" * stride, "big")
    full = (1 << (8 * stride)) - 1
    rows = [b"\x00" + data[:stride]]
    for y in range(1, height):
        rows.append(b"\x02" + _up_filter(data[y * stride:(y + 1) * stride],
                                         data[(y - 1) * stride:y * stride], high, low, full))
    header = struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + _png_chunk(b"IHDR", header)
            + _png_chunk(b"IDAT", zlib.compress(b"".join(rows), level)) + _png_chunk(b"IEND", b""))


def alpha_bbox(bgra: bytes, width: int, height: int) -> Optional[Tuple[int, int, int, int]]:
    """(x0, y0, x1, y1), exclusive ends, of the pixels whose alpha is not 0; None when every
    pixel is transparent."""
    if width <= 0 or height <= 0:
        return None
    alpha = bytes(bgra[3::4])
    if not alpha.strip(b"\x00"):
        return None
    zero_row = bytes(width)
    rows = [y for y in range(height) if alpha[y * width:(y + 1) * width] != zero_row]
    left, right = width, 0
    for y in rows:
        row = alpha[y * width:(y + 1) * width]
        left = min(left, width - len(row.lstrip(b"\x00")))
        right = max(right, len(row.rstrip(b"\x00")))
    return (left, rows[0], right, rows[-1] + 1)


def crop(pixels, width: int, box: Tuple[int, int, int, int]) -> bytes:
    """Rows y0..y1 and columns x0..x1 of a 4-byte-per-pixel image."""
    x0, y0, x1, y1 = box
    stride = width * 4
    return b"".join(bytes(pixels[y * stride + x0 * 4:y * stride + x1 * 4]) for y in range(y0, y1))


def window(pixels, width: int, height: int, x: int, y: int, w: int, h: int) -> bytearray:
    """A w x h window at (x, y) of a 4-byte-per-pixel image; outside the image it is 0."""
    out = bytearray(w * h * 4)
    x0, x1 = max(x, 0), min(x + w, width)
    if x0 >= x1:
        return out
    for row in range(max(y, 0), min(y + h, height)):
        dst = ((row - y) * w + (x0 - x)) * 4
        src = (row * width + x0) * 4
        out[dst:dst + (x1 - x0) * 4] = pixels[src:src + (x1 - x0) * 4]
    return out


def _pillow():
    try:
        from PIL import Image
    except ImportError:
        return None
    return Image


def _area_weights(src: int, dst: int) -> List[List[Tuple[int, float]]]:
    # Output cell j covers source span [j*src/dst, (j+1)*src/dst); each source pixel counts
    # with the share of that span it covers.
    scale = src / dst
    weights = []
    for j in range(dst):
        a, b = j * scale, (j + 1) * scale
        cells = []
        s = int(a)
        while s < b and s < src:
            overlap = min(b, s + 1) - max(a, s)
            if overlap > 0:
                cells.append((s, overlap / scale))
            s += 1
        weights.append(cells)
    return weights


def _reduce_lines(lines: Sequence[Sequence[float]], weights) -> List[List[float]]:
    # One output line per weight list: the weighted sum of the input lines, element-wise.
    out = []
    for cells in weights:
        acc: List[float] = [0.0] * len(lines[0])
        for s, w in cells:
            acc = list(map(add, acc, map(mul, lines[s], [w] * len(lines[s]))))
        out.append(acc)
    return out


def area_scale(rgba, width: int, height: int, new_width: int, new_height: int) -> bytearray:
    """Shrink an RGBA image with an area (box) filter over premultiplied colour, in plain
    Python: every output pixel is the coverage-weighted mean of the source pixels under it."""
    rgba = bytes(rgba)
    stride = width * 4
    alpha_cols = [rgba[4 * x + 3::stride] for x in range(width)]
    hweights = _area_weights(width, new_width)
    vweights = _area_weights(height, new_height)
    planes = []
    for c in range(4):
        if c == 3:
            cols = alpha_cols
        else:
            cols = [list(map(mul, rgba[4 * x + c::stride], alpha_cols[x])) for x in range(width)]
        narrow = _reduce_lines(cols, hweights)               # new_width columns of height
        rows = [list(r) for r in zip(*narrow)]                # height rows of new_width
        planes.append(_reduce_lines(rows, vweights))          # new_height rows of new_width
    out = bytearray(new_width * new_height * 4)
    i = 0
    for y in range(new_height):
        r_row, g_row, b_row, a_row = planes[0][y], planes[1][y], planes[2][y], planes[3][y]
        for x in range(new_width):
            a = a_row[x]
            if a > 0:
                out[i] = min(255, int(r_row[x] / a + 0.5))
                out[i + 1] = min(255, int(g_row[x] / a + 0.5))
                out[i + 2] = min(255, int(b_row[x] / a + 0.5))
                out[i + 3] = min(255, int(a + 0.5))
            i += 4
    return out


def fit_size(width: int, height: int, size: int) -> Tuple[int, int]:
    """The size with the long side at most `size`, keeping the aspect ratio; never larger."""
    longest = max(width, height)
    if longest <= size:
        return width, height
    scale = size / longest
    return max(1, round(width * scale)), max(1, round(height * scale))


def scale_rgba(rgba, width: int, height: int, new_width: int, new_height: int) -> bytes:
    """Shrink RGBA pixels: Pillow's Lanczos filter when Pillow is installed (it works on
    premultiplied colour), otherwise the area filter."""
    if (new_width, new_height) == (width, height):
        return bytes(rgba)
    Image = _pillow()
    if Image is None:
        return bytes(area_scale(rgba, width, height, new_width, new_height))
    image = Image.frombuffer("RGBA", (width, height), bytes(rgba), "raw", "RGBA", 0, 1)
    return image.resize((new_width, new_height), Image.LANCZOS, reducing_gap=3.0).tobytes()


# ---------------------------------------------------------------------------------------------
# Progress bar on stderr

class Progress:
    """A one-line bar on stderr, drawn only when stderr is a terminal and -q is not given."""

    def __init__(self, total: int, label: str, quiet: bool, stream=None) -> None:
        self.stream = stream if stream is not None else sys.stderr
        self.total = total
        self.label = label
        self.done = 0
        try:
            tty = self.stream.isatty()
        except (AttributeError, ValueError):
            tty = False
        self.enabled = tty and not quiet and total > 1
        self.drawn = False

    def advance(self, text: str = "") -> None:
        self.done += 1
        if not self.enabled:
            return
        width = 24
        filled = width * self.done // self.total
        text = text if len(text) <= 40 else text[:37] + "..."
        self.stream.write(f"\r\x1b[K{self.label} [{'#' * filled}{'.' * (width - filled)}] "
                          f"{self.done}/{self.total} {text}")
        self.stream.flush()
        self.drawn = True

    def clear(self) -> None:
        """Erase the bar before something else is printed on the terminal."""
        if self.drawn:
            self.stream.write("\r\x1b[K")
            self.stream.flush()
            self.drawn = False

    close = clear


# ---------------------------------------------------------------------------------------------
# Inputs

def collect_inputs(paths: Iterable[str], recursive: bool) -> List[Path]:
    """Files as given; folders expanded to the .clip files inside (all levels with -r)."""
    found: List[Path] = []
    for name in paths:
        path = Path(name)
        if path.is_dir():
            pattern = "**/*" if recursive else "*"
            inside = sorted(p for p in path.glob(pattern)
                            if p.suffix.lower() == ".clip" and p.is_file())
            if not inside:
                raise CommandError(f"{name}: no .clip files in this folder"
                                   + ("" if recursive else " (use -r to look in subfolders)"))
            found.extend(inside)
        else:
            found.append(path)
    return found


def _vellumio():
    try:
        return orvane._vellumio()
    except ImportError as exc:
        raise CommandError(str(exc)) from exc


def open_document(path: Path):
    """A loaded vellumio.ClipFile, or CommandError with a one-line reason."""
    if not path.exists():
        raise CommandError(f"{path}: no such file")
    if path.is_dir():
        raise CommandError(f"{path}: is a folder")
    clip = _vellumio().ClipFile()
    if not clip.load(str(path)):
        raise CommandError(f"{path}: cannot read as a .clip document: {clip.error or 'load failed'}")
    return clip


def write_file(path: Path, data: bytes) -> None:
    try:
        if path.parent and not path.parent.exists():
            path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    except OSError as exc:
        raise CommandError(f"{path}: cannot write: {exc.strerror or exc}") from exc


def report_error(message: str) -> None:
    print(f"{PROG}: {message}", file=sys.stderr)


# ---------------------------------------------------------------------------------------------
# Layer descriptions shared by info and export

def layer_record(info) -> dict:
    folder = info.is_group
    return {
        "index": info.index,
        "main_id": info.main_id,
        "name": info.name,
        "kind": info.kind,
        "parent": None if info.parent_index < 0 else info.parent_index,
        "children": list(info.children),
        "blend_mode": orvane.blend_mode_name(info.composite_raw, folder),
        "composite": info.composite_raw,
        "opacity": info.opacity,
        "opacity_raw": info.opacity_raw,
        "visible": bool(info.visible),
        "clipping": bool(info.clipping),
        "mask": bool(info.has_mask),
        "surface_offset": list(info.surface_offset),
        "mask_offset": list(info.mask_offset),
        "layer_color": None if info.layer_color is None else list(info.layer_color),
        "text": info.text,
        "adjustment": info.adjustment,
    }


@contextlib.contextmanager
def damage_watch(messages: List[str]):
    """Append to `messages` the text of every vellumio.DamageWarning raised inside the block
    (each message once); other warnings pass through unchanged."""
    damage = _vellumio().DamageWarning
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", damage)
        try:
            yield
        finally:
            others = []
            for w in caught:
                if issubclass(w.category, damage):
                    if str(w.message) not in messages:
                        messages.append(str(w.message))
                else:
                    others.append(w)
    for w in others:
        warnings.warn_explicit(w.message, w.category, w.filename, w.lineno)


def report_damage(path: Path, messages: Sequence[str]) -> int:
    """Print each damage message on stderr; EXIT_PROBLEMS when there were any, else EXIT_OK."""
    for message in messages:
        report_error(f"{path}: damaged block: {message}")
    return EXIT_PROBLEMS if messages else EXIT_OK


def tree_order(clip) -> List[Tuple[int, int]]:
    """(index, depth) pairs as a layer panel lists them: top first, a folder before its contents."""
    layers = clip.layers
    out: List[Tuple[int, int]] = []
    stack = [(i, 0) for i in clip.roots]            # bottom first, so pop() takes the top
    while stack:
        index, depth = stack.pop()
        out.append((index, depth))
        info = layers[index]
        if info.is_group:
            stack.extend((c, depth + 1) for c in info.children)
    return out


def percent(opacity_raw: int) -> str:
    return f"{round(opacity_raw * 100 / 256)}%"


# ---------------------------------------------------------------------------------------------
# Subcommands

def cmd_info(args) -> int:
    files = collect_inputs(args.files, args.recursive)
    status, results = EXIT_OK, []
    for n, path in enumerate(files):
        try:
            clip = open_document(path)
        except CommandError as exc:
            report_error(str(exc))
            status = EXIT_ERROR
            continue
        preview = clip.preview_png()
        layers = clip.layers
        if args.json:
            records = []
            for index, depth in tree_order(clip):
                info = layers[index]
                record = layer_record(info)
                record["depth"] = depth
                record["bounds"] = [info.left, info.top, info.width, info.height]
                records.append(record)
            records.sort(key=lambda r: r["index"])
            results.append({
                "file": str(path), "width": clip.width, "height": clip.height,
                "resolution": clip.resolution, "roots": list(clip.roots),
                "preview": None if preview is None else [preview[1], preview[2]],
                "layers": records,
                "comps": [comp_record(c) for c in clip.layer_comps],
            })
            continue
        if n:
            print()
        print_info(path, clip, preview)
        if args.text:
            print_texts(clip)
    if args.json:
        single = len(args.files) == 1 and len(files) == 1 and not Path(args.files[0]).is_dir()
        payload = results[0] if single and results else results
        json.dump(payload, sys.stdout, indent=2, ensure_ascii=False)
        print()
    return status


def print_info(path: Path, clip, preview) -> None:
    layers = clip.layers
    summary = f"canvas {clip.width} x {clip.height} px, {clip.resolution:g} dpi, {len(layers)} layers"
    if preview is not None:
        summary += f", stored preview {preview[1]} x {preview[2]}"
    comps = clip.layer_comps
    if comps:
        summary += ", layer comps " + ", ".join(f"#{i} {c['name']!r}" for i, c in enumerate(comps))
    print(f"{path}")
    print(f"  {summary}")
    if not layers:
        return
    rows = []
    for index, depth in tree_order(clip):
        info = layers[index]
        record = layer_record(info)
        if info.width > 0 and info.height > 0:
            bounds = f"{info.left},{info.top} {info.width}x{info.height}"
        else:
            bounds = "-"
        rows.append((str(index), "  " * depth + info.name, record["kind"], record["blend_mode"],
                     percent(info.opacity_raw), "yes" if record["visible"] else "no",
                     "clip" if record["clipping"] else "", "mask" if record["mask"] else "",
                     bounds))
    head = ("#", "layer (top first)", "kind", "blend", "opacity", "visible", "clip", "mask",
            "bounds")
    widths = [max(len(r[c]) for r in rows + [head]) for c in range(len(head))]
    right = {0, 4}
    for row in [head] + rows:
        cells = [cell.rjust(widths[c]) if c in right else cell.ljust(widths[c])
                 for c, cell in enumerate(row)]
        print("  " + "  ".join(cells).rstrip())


def comp_record(comp: dict) -> dict:
    return {"name": comp["name"], "decoded": comp["decoded"],
            "hidden": [e["index"] for e in comp["layers"] if not e["visible"] and e["index"] >= 0]}


def print_texts(clip) -> None:
    """The text of every text and balloon layer, top first, with its font, size and colour."""
    layers = clip.layers
    found = False
    for index, _ in tree_order(clip):
        info = layers[index]
        if info.text is None:
            continue
        if not found:
            print("  text:")
            found = True
        style = info.text_style or {}
        details = [f"{style['font']}" if style.get("font") else None,
                   f"{style['size']:g}" if style.get("size") is not None else None,
                   "#%02x%02x%02x" % tuple(style["color"]) if style.get("color") else None]
        extra = ", ".join(d for d in details if d)
        print(f"  {index:>3}  {info.name}" + (f"  ({extra})" if extra else ""))
        for line in "\n".join(info.text_strings).split("\n"):
            print(f"       | {line}")
    if not found:
        print("  text: none")


def parse_region(text: str) -> Tuple[int, int, int, int]:
    parts = text.split(",")
    try:
        x, y, w, h = (int(p) for p in parts)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected X,Y,W,H (four integers), got {text!r}")
    if w <= 0 or h <= 0:
        raise argparse.ArgumentTypeError(f"width and height must be positive, got {text!r}")
    return x, y, w, h


def positive_int(text: str) -> int:
    try:
        value = int(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    if value <= 0:
        raise argparse.ArgumentTypeError(f"expected a positive integer, got {text!r}")
    return value


# Output formats of `render`, by file suffix. PNG is written here; the others need Pillow.
RENDER_FORMATS = {".png": "PNG", ".jpg": "JPEG", ".jpeg": "JPEG", ".webp": "WEBP", ".tif": "TIFF",
                  ".tiff": "TIFF"}


def output_format(out: Path) -> str:
    """The format the suffix of `out` asks for; CommandError for an unknown suffix, or for a
    format that needs Pillow when Pillow is not installed."""
    fmt = RENDER_FORMATS.get(out.suffix.lower())
    if fmt is None:
        known = ", ".join(RENDER_FORMATS)
        raise CommandError(f"{out}: unknown image suffix {out.suffix or '(none)'!r} (known: {known})")
    if fmt != "PNG" and _pillow() is None:
        raise CommandError(f"{out}: writing {fmt} needs Pillow (pip install pillow); .png works without it")
    return fmt


def encode_image(rgba, width: int, height: int, fmt: str) -> bytes:
    """RGBA pixels as a file of `fmt`. JPEG has no alpha: the picture is flattened onto white."""
    if fmt == "PNG":
        return encode_png(rgba, width, height)
    import io
    Image = _pillow()
    image = Image.frombytes("RGBA", (width, height), bytes(rgba))
    options = {}
    if fmt == "JPEG":
        flat = Image.new("RGB", image.size, (255, 255, 255))
        flat.paste(image, mask=image.getchannel("A"))
        # 4:4:4 chroma: artwork has sharp colour edges that subsampling smears
        image, options = flat, {"quality": 95, "subsampling": 0}
    elif fmt == "WEBP":
        options = {"lossless": True}
    buffer = io.BytesIO()
    try:
        image.save(buffer, fmt, **options)
    except (OSError, ValueError) as exc:
        raise CommandError(f"cannot encode {width} x {height} as {fmt}: {exc}") from exc
    return buffer.getvalue()


def find_comp(clip, name: str, path: Path) -> str:
    """The comp `name` names: a comp's exact name, else #N for the N-th comp (from 0)."""
    comps = clip.layer_comps
    names = [c["name"] for c in comps]
    if name in names:
        return name
    match = re.fullmatch(r"#(\d+)", name)
    if match and int(match.group(1)) < len(comps):
        return names[int(match.group(1))]
    listed = ", ".join(f"#{i} {n!r}" for i, n in enumerate(names)) or "none"
    raise CommandError(f"{path}: no layer comp {name!r} (the document has: {listed})")


def cmd_render(args) -> int:
    if getattr(args, "files", None) is not None:
        return run_many(args, ".png")
    path = Path(args.file)
    out = Path(args.output)
    fmt = output_format(out)
    if args.preview and args.comp is not None:
        raise CommandError("--preview and --comp cannot be combined: the stored preview is one picture")
    clip = open_document(path)
    if args.preview:
        found = clip.preview_png()
        if found is None:
            raise CommandError(f"{path}: the document has no stored preview")
        if fmt == "PNG":
            write_file(out, found[0])
        else:
            import io
            try:
                image = _pillow().open(io.BytesIO(found[0])).convert("RGBA")
            except Exception as exc:   # noqa: BLE001 - a stored preview Pillow cannot read
                raise CommandError(f"{path}: cannot decode the stored preview: {exc}") from exc
            write_file(out, encode_image(image.tobytes(), image.width, image.height, fmt))
        return EXIT_OK
    width, height = clip.width, clip.height
    damage: List[str] = []
    with damage_watch(damage):
        if args.comp is not None:
            pixels = clip.comp_image(find_comp(clip, args.comp, path))
        else:
            pixels = clip.merged_image()
    if args.region is not None:
        x, y, w, h = args.region
        pixels, width, height = window(pixels, width, height, x, y, w, h), w, h
    if width <= 0 or height <= 0:
        raise CommandError(f"{path}: the canvas is empty ({width} x {height})")
    try:
        data = encode_image(bgra_to_rgba(pixels), width, height, fmt)
    except CommandError as exc:
        raise CommandError(f"{out}: {exc}") from exc
    write_file(out, data)
    return report_damage(path, damage)


def _safe_name(name: str) -> str:
    cleaned = re.sub(r"[^\w.-]+", "_", name, flags=re.UNICODE).strip("._")
    return cleaned[:60] or "layer"


def select_layers(clip, wanted: Optional[Sequence[str]], path: Path) -> List[int]:
    layers = clip.layers
    if not wanted:
        return list(range(len(layers)))
    chosen: List[int] = []
    for item in wanted:
        if re.fullmatch(r"-?\d+", item):
            index = int(item)
            if not 0 <= index < len(layers):
                raise CommandError(f"{path}: no layer with index {index} "
                                   f"(the document has {len(layers)})")
            matches = [index]
        else:
            matches = [i for i, info in enumerate(layers) if info.name == item]
            if not matches:
                raise CommandError(f"{path}: no layer named {item!r}")
        chosen.extend(m for m in matches if m not in chosen)
    return sorted(chosen)


def export_document(clip, path: Path, out_dir: Path, selected: Sequence[int],
                    progress: Progress, damage: Optional[List[str]] = None) -> dict:
    """Write the selected layers (indices) as trimmed PNGs and manifest.json into out_dir; the
    damage met on the way is appended to `damage` when given."""
    damage = [] if damage is None else damage
    layers = clip.layers
    try:
        out_dir.mkdir(parents=True, exist_ok=True)
    except OSError as exc:
        raise CommandError(f"{out_dir}: cannot create the folder: {exc.strerror or exc}") from exc
    depth = {index: d for index, d in tree_order(clip)}
    records = []
    for index in selected:
        info = layers[index]
        record = layer_record(info)
        record["depth"] = depth.get(index, 0)
        names, p = [], index
        while p >= 0:
            names.append(layers[p].name)
            p = layers[p].parent_index
        record["path"] = names[::-1]
        siblings = clip.children(info.parent_index)
        record["sibling_index"] = siblings.index(index) if index in siblings else None
        record.update(file=None, x=None, y=None, width=0, height=0)
        if not info.is_group and info.width > 0 and info.height > 0:
            with damage_watch(damage):
                pixels = clip.layer_image(index, "masked")
            box = alpha_bbox(pixels, info.width, info.height)
            if box is not None:
                x0, y0, x1, y1 = box
                name = f"{index:03d}_{_safe_name(info.name)}.png"
                rgba = bgra_to_rgba(crop(pixels, info.width, box))
                write_file(out_dir / name, encode_png(rgba, x1 - x0, y1 - y0))
                record.update(file=name, x=info.left + x0, y=info.top + y0,
                              width=x1 - x0, height=y1 - y0)
        records.append(record)
        progress.advance(info.name)
    manifest = {
        "source": str(path),
        "canvas": {"width": clip.width, "height": clip.height, "resolution": clip.resolution},
        "order": "bottom-to-top; a folder follows its contents",
        "layers": records,
    }
    text = json.dumps(manifest, indent=2, ensure_ascii=False) + "\n"
    write_file(out_dir / "manifest.json", text.encode("utf-8"))
    return manifest


def cmd_export(args) -> int:
    files = collect_inputs(args.files, args.recursive)
    out_root = Path(args.output)
    several = len(files) > 1 or any(Path(f).is_dir() for f in args.files)
    if several and (args.jobs != 1 or args.dask):
        return run_batch(args, "export", {str(p): str(t) for p, t in export_targets(files, out_root).items()})
    use_threads(args, len(files) > 1)
    status = EXIT_OK
    jobs = []
    for path in files:
        try:
            clip = open_document(path)
            jobs.append((path, clip, select_layers(clip, args.layer, path)))
        except CommandError as exc:
            report_error(str(exc))
            status = EXIT_ERROR
    progress = Progress(sum(len(job[2]) for job in jobs), "export", args.quiet)
    used_names = set()
    for path, clip, selected in jobs:
        target = out_root
        if several:                 # one subfolder per document, named after it
            name, k = path.stem, 2
            while name in used_names:
                name, k = f"{path.stem}-{k}", k + 1
            used_names.add(name)
            target = out_root / name
        damage: List[str] = []
        try:
            manifest = export_document(clip, path, target, selected, progress, damage)
        except CommandError as exc:
            progress.clear()
            report_error(str(exc))
            status = EXIT_ERROR
            continue
        progress.clear()
        status = max(status, report_damage(path, damage))
        if not args.quiet:
            written = sum(1 for r in manifest["layers"] if r["file"])
            print(f"{path}: {written} layer images and manifest.json in {target}")
    progress.close()
    return status


def thumbnail_pixels(clip, size: int) -> Tuple[bytes, int, int]:
    """RGBA pixels with the long side at most `size`: from the stored preview when it is at
    least that large (decoded with Pillow), else rendered from the layers."""
    found = clip.preview_png()
    Image = _pillow()
    if found is not None and Image is not None and max(found[1], found[2]) >= size:
        import io
        try:
            image = Image.open(io.BytesIO(found[0]))
            image = image.convert("RGBA")
        except Exception:            # a stored preview Pillow cannot read: render instead
            image = None
        if image is not None:
            w, h = fit_size(image.width, image.height, size)
            if (w, h) != image.size:
                image = image.resize((w, h), Image.LANCZOS, reducing_gap=3.0)
            return image.tobytes(), w, h
    width, height = clip.width, clip.height
    if width <= 0 or height <= 0:
        raise CommandError("the canvas is empty")
    rgba = bgra_to_rgba(clip.merged_image())
    w, h = fit_size(width, height, size)
    return scale_rgba(rgba, width, height, w, h), w, h


def cmd_thumbnail(args) -> int:
    if getattr(args, "files", None) is not None:
        return run_many(args, ".png")
    path = Path(args.file)
    clip = open_document(path)
    damage: List[str] = []
    try:
        with damage_watch(damage):
            rgba, w, h = thumbnail_pixels(clip, args.size)
    except CommandError as exc:
        raise CommandError(f"{path}: {exc}") from exc
    write_file(Path(args.output), encode_png(rgba, w, h))
    return report_damage(path, damage)


# ---------------------------------------------------------------------------------------------
# Batches: one document per process (-j) or per Dask task (--dask)

def use_threads(args, batch: bool = False) -> None:
    """Threads inside one call: --threads, else every core for one document in this process and
    1 in a batch's worker (the processes fill the cores; a command run there for its one document
    keeps that)."""
    batch = batch or getattr(args, "in_batch", False)
    count = getattr(args, "threads", None) or (1 if batch else os.cpu_count() or 1)
    _vellumio().set_threads(count)


def export_targets(files: Sequence[Path], out_root: Path) -> dict:
    """{path: folder} of a several-document export: one subfolder per document, named after it."""
    targets, used = {}, set()
    for path in files:
        name, k = path.stem, 2
        while name in used:
            name, k = f"{path.stem}-{k}", k + 1
        used.add(name)
        targets[path] = out_root / name
    return targets


def run_many(args, suffix: str) -> int:
    """render / thumbnail over FILE...: one document runs here as before (OUT is the image);
    several documents (or a folder) make OUT a folder receiving NAME<suffix> for each."""
    files = collect_inputs(args.files, getattr(args, "recursive", False))
    several = len(files) > 1 or any(Path(f).is_dir() for f in args.files)
    if not several and not args.dask:
        single = argparse.Namespace(**vars(args))
        single.file, single.files = str(files[0]), None
        use_threads(single)
        return single.run(single)
    if getattr(args, "preview", False) or getattr(args, "region", None) is not None:
        raise CommandError("--preview and --region take one document")
    out_root = Path(args.output)
    return run_batch(args, args.command, {str(p): str(out_root / (p.stem + suffix)) for p in files})


def document_job(path: str, command: str, options: dict, outputs: dict) -> Tuple[int, str, str]:
    """One document of a batch, in a worker: the command's own one-document code. Returns its exit
    status and what it printed on stdout and stderr (shown by the batch, so that lines from a
    cluster's workers are not lost), or raises (reported by the batch) when the document cannot be
    handled."""
    import contextlib
    import io

    args = argparse.Namespace(**options)
    args.output = outputs[path]
    args.dask, args.jobs = None, 1   # the document is handled here, not sent on as a batch of its own
    if command == "export":
        args.files, args.recursive = [path], False
    elif command == "convert":
        args.files, args.output, args.recursive = [path, outputs[path]], None, False
    else:
        args.file, args.files = path, None
    args.in_batch = True
    use_threads(args)
    run = {"render": cmd_render, "thumbnail": cmd_thumbnail, "export": cmd_export, "convert": cmd_convert}[command]
    printed, errors = io.StringIO(), io.StringIO()
    with contextlib.redirect_stdout(printed), contextlib.redirect_stderr(errors):
        status = run(args)
    return status, printed.getvalue(), errors.getvalue()


def run_batch(args, command: str, outputs: dict) -> int:
    """Run `command` on every document (keys of `outputs`, each writing to its value) on -j
    processes (default: one per core) or on the Dask cluster at --dask; report every failure on
    stderr and go on. Exit status: 2 when a document failed, else the highest of the documents'."""
    from concurrent.futures import ProcessPoolExecutor
    from functools import partial
    from . import batch

    if args.dask:
        try:
            executor = batch.dask_executor(args.dask)
        except ImportError as exc:
            raise CommandError(str(exc)) from exc
        except OSError as exc:
            raise CommandError(f"cannot reach the Dask scheduler at {args.dask}: {exc}") from exc
    else:
        workers = max(1, min(len(outputs), args.jobs or os.cpu_count() or 1))
        executor = ProcessPoolExecutor(max_workers=workers)
    options = {k: v for k, v in vars(args).items() if k not in ("run", "files", "file")}
    progress = Progress(len(outputs), command, getattr(args, "quiet", False))
    status = EXIT_OK

    def done(outcome):
        nonlocal status
        progress.clear()
        if outcome.ok:
            code, printed, errors = outcome.value
            status = max(status, code or EXIT_OK)
            if printed:
                sys.stdout.write(printed)
                sys.stdout.flush()
            if errors:
                sys.stderr.write(errors)
                sys.stderr.flush()
        else:
            status = EXIT_ERROR
            text = outcome.error
            for prefix in ("CommandError: ", "OSError: ", "ValueError: "):
                if text.startswith(prefix):
                    text = text[len(prefix):]
            report_error(text if text.startswith(outcome.path) else f"{outcome.path}: {text}")
        progress.advance(Path(outcome.path).name)

    try:
        batch.map_documents(partial(document_job, command=command, options=options, outputs=outputs),
                            list(outputs), executor, on_done=done, threads=args.threads or 1)
    finally:
        executor.shutdown()
        client = getattr(executor, "_client", None)
        if client is not None:
            client.close()
    progress.close()
    return status


def cmd_check(args) -> int:
    files = collect_inputs(args.files, args.recursive)
    progress = Progress(len(files), "check", args.quiet)
    status = EXIT_OK
    for path in files:
        try:
            clip = open_document(path)
        except CommandError as exc:
            progress.clear()
            report_error(str(exc))
            status = EXIT_ERROR
            progress.advance(path.name)
            continue
        ok, report = clip.check()
        progress.clear()
        if not ok:
            status = max(status, EXIT_PROBLEMS)
            print(f"{path}: problems found")
            sys.stdout.write(report if report.endswith("\n") or not report else report + "\n")
        elif not args.quiet:
            print(f"{path}: ok")
            sys.stdout.write(report if report.endswith("\n") or not report else report + "\n")
        sys.stdout.flush()
        progress.advance(path.name)
    progress.close()
    return status


def cmd_validate(args) -> int:
    files = collect_inputs(args.files, args.recursive)
    progress = Progress(len(files), "validate", args.quiet)
    status = EXIT_OK
    validate = _vellumio().validate
    for path in files:
        if not path.exists():
            progress.clear()
            report_error(f"{path}: no such file")
            status = EXIT_ERROR
            progress.advance(path.name)
            continue
        problems = validate(str(path))
        progress.clear()
        if len(problems) == 1 and problems[0].startswith("cannot load: "):
            report_error(f"{path}: cannot read as a .clip document: "
                         f"{problems[0][len('cannot load: '):]}")
            status = EXIT_ERROR
        elif problems:
            status = max(status, EXIT_PROBLEMS)
            print(f"{path}: {len(problems)} problem{'s' if len(problems) != 1 else ''}")
            for line in problems:
                print(f"  {line}")
        elif not args.quiet:
            print(f"{path}: ok")
        sys.stdout.flush()
        progress.advance(path.name)
    progress.close()
    return status


CONVERT_SUFFIXES = {".psd": "psd", ".psb": "psb", ".ora": "ora"}


def convert_jobs(args) -> List[Tuple[Path, Path]]:
    """(input, output) pairs. Without -o: exactly IN and OUT.(psd|psb|ora). With -o DIR: each
    input becomes DIR/<name>.<format>; files found in a folder keep their path below it."""
    if args.output is None:
        if len(args.files) != 2 or Path(args.files[1]).suffix.lower() not in CONVERT_SUFFIXES:
            raise CommandError("convert: give IN.clip OUT.psd|OUT.psb|OUT.ora, or -o DIR with "
                               "the documents")
        return [(Path(args.files[0]), Path(args.files[1]))]
    suffix = "." + (args.format or "psd")
    out_root = Path(args.output)
    jobs: List[Tuple[Path, Path]] = []
    for name in args.files:
        given = Path(name)
        if given.is_dir():
            for path in collect_inputs([name], args.recursive):
                jobs.append((path, out_root / path.relative_to(given).with_suffix(suffix)))
        else:
            jobs.append((given, out_root / (given.stem + suffix)))
    seen = {}
    for src, dst in jobs:
        if dst in seen:
            raise CommandError(f"{src}: would write {dst} again (also made from {seen[dst]})")
        seen[dst] = src
    return jobs


def cmd_convert(args) -> int:
    jobs = convert_jobs(args)
    sources = [str(src) for src, _ in jobs]
    several = len(jobs) > 1 and len(set(sources)) == len(sources)
    if (several and args.jobs != 1) or (args.dask and len(set(sources)) == len(sources)):
        return run_batch(args, "convert", {str(src): str(dst) for src, dst in jobs})
    use_threads(args, len(jobs) > 1)
    progress = Progress(len(jobs), "convert", args.quiet)
    status = EXIT_OK
    for src, dst in jobs:
        try:
            clip = open_document(src)
            fmt = args.format or CONVERT_SUFFIXES.get(dst.suffix.lower())
            if dst.parent and not dst.parent.exists():
                try:
                    dst.parent.mkdir(parents=True, exist_ok=True)
                except OSError as exc:
                    raise CommandError(f"{dst.parent}: cannot create: {exc.strerror or exc}") from exc
            try:
                warnings = clip.export(str(dst), fmt)
            except (RuntimeError, ValueError) as exc:
                raise CommandError(f"{src}: {exc}") from exc
        except CommandError as exc:
            progress.clear()
            report_error(str(exc))
            status = EXIT_ERROR
            progress.advance(src.name)
            continue
        progress.clear()
        if warnings:
            status = max(status, EXIT_PROBLEMS)
        if not args.quiet or warnings:
            print(f"{src} -> {dst}" + (f" ({len(warnings)} warning{'s' if len(warnings) != 1 else ''})"
                                       if warnings else ""))
        for line in warnings:
            print(f"  warning: {line}")
        sys.stdout.flush()
        progress.advance(src.name)
    progress.close()
    return status


# ---------------------------------------------------------------------------------------------
# Argument parsing

class _Parser(argparse.ArgumentParser):
    def error(self, message):           # argparse's usage error, exit status 2
        self.print_usage(sys.stderr)
        self.exit(EXIT_ERROR, f"{self.prog}: error: {message}\n")


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(
        prog=PROG,
        description="Read, render, export and check CLIP STUDIO PAINT .clip documents.",
        epilog="Exit status: 0 success, 1 a check found problems or a render or export met a "
               "damaged block, 2 an error (bad arguments, "
               "missing or unreadable files). Run 'vellumio COMMAND --help' for details. "
               "Python users: see vellumio.facade; blend-mode codes: docs/ORVANE_FORMAT.md §9.")
    parser.add_argument("--version", action="version", version=f"%(prog)s {_version()}\n{_codec_line()}")
    sub = parser.add_subparsers(dest="command", metavar="COMMAND", parser_class=_Parser)
    sub.required = True

    def many(p):
        p.add_argument("files", nargs="+", metavar="FILE",
                       help=".clip documents or folders holding them")
        p.add_argument("-r", "--recursive", action="store_true",
                       help="look for .clip files in subfolders of the folders given")

    def quiet(p, text):
        p.add_argument("-q", "--quiet", action="store_true", help=text)

    def jobs(p):
        p.add_argument("-j", "--jobs", type=positive_int, default=None, metavar="N",
                       help="documents handled at once, one process each (default: one per core); "
                            "a document that fails is reported and the others go on")
        p.add_argument("--threads", type=positive_int, default=None, metavar="N",
                       help="threads inside one call (default: every core for one document, 1 per "
                            "process in a batch)")
        p.add_argument("--dask", metavar="ADDRESS",
                       help="run one task per document on the Dask cluster whose scheduler is at "
                            "ADDRESS (needs the 'distributed' package: pip install vellumio[dask])")

    p = sub.add_parser("info", help="canvas size and the layer tree",
                       description="Print the canvas size, resolution, layer comps and the layer "
                                   "tree (top first, indented by folder) with kind (raster, paper, "
                                   "fill, gradient, image_material, vector, text, balloon, folder, "
                                   "adjustment or unknown), blend mode, opacity, visibility, "
                                   "clipping, mask and bounds.")
    many(p)
    p.add_argument("--json", action="store_true",
                   help="machine-readable output: one object for one file, a list for several")
    p.add_argument("--text", action="store_true",
                   help="also print the text of text and balloon layers with font, size and colour")
    p.set_defaults(run=cmd_info)

    p = sub.add_parser("render", help="the flattened canvas as an image",
                       description="Composite every visible layer and write the canvas. The "
                                   "suffix of OUT chooses the format: .png (always), .jpg/.jpeg "
                                   "(flattened onto white), .webp (lossless) and .tif/.tiff with "
                                   "Pillow installed; any other suffix is refused. Exit status 1 "
                                   "when a damaged block was met (the image is still written).")
    p.add_argument("files", nargs="+", metavar="FILE",
                   help="a .clip document; with several (or a folder) OUT is a folder receiving NAME.png "
                        "for each")
    p.add_argument("-o", "--output", required=True, metavar="OUT", help="image file (or folder) to write")
    group = p.add_mutually_exclusive_group()
    group.add_argument("--preview", action="store_true",
                       help="write the preview stored in the document instead (as stored; "
                            "not always full size)")

    group.add_argument("--region", type=parse_region, metavar="X,Y,W,H",
                       help="only this rectangle of the canvas (may reach outside it)")
    p.add_argument("--comp", metavar="NAME",
                   help="draw the layers as the layer comp NAME shows them (its exact name, or #N "
                        "for the N-th comp; 'info' lists them)")
    jobs(p)
    p.set_defaults(run=cmd_render)

    p = sub.add_parser("export", help="every layer as PNG plus manifest.json",
                       description="Write each layer as a PNG trimmed to its painted pixels, "
                                   "and manifest.json with each layer's name, kind, tree position, "
                                   "offset of the trimmed image on the canvas, blend mode, "
                                   "opacity, visibility and clipping. With several documents "
                                   "each gets a subfolder named after it. Exit status 1 when a "
                                   "damaged block was met (the images are still written).")
    many(p)
    p.add_argument("-o", "--output", required=True, metavar="DIR", help="folder to write into")
    p.add_argument("--layer", action="append", metavar="INDEX|NAME",
                   help="export only this layer (index in the bottom-to-top list, or exact "
                        "name); repeatable")
    quiet(p, "no progress bar and no summary lines")
    jobs(p)
    p.set_defaults(run=cmd_export)

    p = sub.add_parser("convert", help="layered PSD, PSB or OpenRaster",
                       description="Write documents as layered PSD, PSB or OpenRaster files: "
                                   "'convert IN.clip OUT.psd' (or .psb, .ora), or 'convert -o DIR "
                                   "--format psd FILES...' for several. Each blend mode or "
                                   "adjustment layer that does not carry over is printed as a "
                                   "warning; exit status 1 when there is any.")
    p.add_argument("files", nargs="+", metavar="FILE",
                   help="IN.clip OUT.(psd|psb|ora), or with -o the documents and folders")
    p.add_argument("-o", "--output", metavar="DIR", help="folder to write into (several documents)")
    p.add_argument("--format", choices=sorted(set(CONVERT_SUFFIXES.values())), type=str.lower,
                   help="file format (default: from OUT's suffix; psd with -o)")
    p.add_argument("-r", "--recursive", action="store_true",
                   help="look for .clip files in subfolders of the folders given")
    quiet(p, "no progress bar and no lines for documents converted without warnings")
    jobs(p)
    p.set_defaults(run=cmd_convert)

    p = sub.add_parser("thumbnail", help="a small PNG for file managers",
                       description="Write a thumbnail whose long side is at most SIZE: the "
                                   "stored preview when it is large enough, otherwise a render "
                                   "of the layers, scaled with a good filter.")
    p.add_argument("files", nargs="+", metavar="FILE",
                   help="a .clip document; with several (or a folder) OUT.png is a folder receiving "
                        "NAME.png for each")
    p.add_argument("output", metavar="OUT.png", help="PNG file (or folder) to write")
    p.add_argument("-s", "--size", type=positive_int, default=256, metavar="N",
                   help="long side in pixels (default 256)")
    jobs(p)
    p.set_defaults(run=cmd_thumbnail)

    p = sub.add_parser("check", help="decode every block and report anomalies",
                       description="Decode every pixel block and report structural anomalies. "
                                   "Exit status 1 when any document has one.")
    many(p)
    quiet(p, "print only the documents with problems; no progress bar")
    p.set_defaults(run=cmd_check)

    p = sub.add_parser("validate", help="check the links between the document's tables",
                       description="Check referential integrity (layer tree, mipmap chains, "
                                   "thumbnails, orphan rows, chunk table), as the paint "
                                   "application needs it. Exit status 1 when a problem is "
                                   "found.")
    many(p)
    quiet(p, "print only the documents with problems; no progress bar")
    p.set_defaults(run=cmd_validate)
    return parser


def _version() -> str:
    try:
        from importlib.metadata import version
        return version("vellumio")
    except Exception:
        return "(not installed)"


def _codec_line() -> str:
    """Which inflate/deflate library the core was built with, and how to get the fast one."""
    from . import codec
    if codec == "libdeflate":
        return "codec: libdeflate"
    return ("codec: zlib (the slower fallback: install libdeflate's development files, e.g. "
            "'apt-get install libdeflate-dev', then reinstall vellumio)")


def _join_negative_values(argv: Sequence[str]) -> List[str]:
    # "--region -10,-5,64,64" would read as an unknown option: argparse takes only plain
    # negative numbers as values. Glue such a value to its option ("--region=-10,...").
    out: List[str] = []
    for arg in argv:
        if out and out[-1] == "--region" and re.fullmatch(r"-\d+(,-?\d+){3}", arg):
            out[-1] = f"--region={arg}"
        else:
            out.append(arg)
    return out


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = build_parser()
    args = parser.parse_args(_join_negative_values(sys.argv[1:] if argv is None else argv))
    try:
        return args.run(args)
    except CommandError as exc:
        report_error(str(exc))
        return EXIT_ERROR
    except BrokenPipeError:
        # Output piped into a command that stopped reading (head): not an error of ours.
        # Point stdout at /dev/null so the interpreter's final flush stays quiet.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_OK
    except (RuntimeError, ValueError, OSError, MemoryError) as exc:
        # A failure inside the library (for example a layer that cannot be decoded): one
        # line, no traceback. VELLUMIO_DEBUG=1 shows the traceback instead.
        if os.environ.get("VELLUMIO_DEBUG"):
            raise
        report_error(f"{type(exc).__name__}: {exc}")
        return EXIT_ERROR
    except KeyboardInterrupt:
        print(file=sys.stderr)
        return 130


if __name__ == "__main__":
    sys.exit(main())
