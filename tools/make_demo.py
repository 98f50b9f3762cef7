"""Write demo/demo.clip, the small document the README's commands run on, with the project's
own test document builder (tests/clipbuild.py).

    python tools/make_demo.py                 # writes demo/demo.clip
    python tools/make_demo.py -o other.clip

The document (320 x 240, 144 dpi), bottom to top: an opaque sky gradient; a folder "Scene"
holding a sun, stripes clipped to the sun and green hills; a multiply-mode shadow at 80 %
opacity; a hidden sketch layer; and a dark frame whose layer mask cuts out the middle. When
the vellumio extension is importable, its composite of the layers becomes the stored preview;
otherwise the document is written without one.
"""
from __future__ import annotations

import argparse
import math
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import clipbuild as cb  # noqa: E402

W, H = 320, 240


def image(fn) -> bytes:
    """W x H R, G, B, A bytes from fn(x, y) -> (r, g, b, a)."""
    out = bytearray(W * H * 4)
    i = 0
    for y in range(H):
        for x in range(W):
            out[i:i + 4] = bytes(fn(x, y))
            i += 4
    return bytes(out)


def coverage(distance: float) -> int:
    """Alpha of a pixel whose centre is `distance` inside (+) or outside (-) an edge."""
    return max(0, min(255, round((distance + 0.5) * 255)))


def sky(x, y):
    t = y / (H - 1)
    return (round(110 + 135 * t), round(170 + 80 * t), 255, 255)


def sun(x, y):
    d = 52 - math.hypot(x + 0.5 - 210, y + 0.5 - 92)
    return (255, 196, 40, coverage(d))


def stripes(x, y):
    on = ((x + y) // 9) % 2 == 0
    return (236, 92, 36, 170) if on else (0, 0, 0, 0)


def hills(x, y):
    top = 168 + 22 * math.sin(x / 37.0) + 10 * math.sin(x / 13.0 + 1.0)
    return (58, 150, 72, coverage(y + 0.5 - top))


def shadow(x, y):
    d = 1.0 - math.hypot((x + 0.5 - 120) / 90, (y + 0.5 - 200) / 26)
    return (120, 90, 160, coverage(d * 26))


def sketch(x, y):
    return (20, 20, 20, 255) if (x - 40) % 60 == 0 or (y - 30) % 60 == 0 else (0, 0, 0, 0)


def frame_mask(x, y) -> int:
    inner = min(x - 14, W - 15 - x, y - 14, H - 15 - y)
    return 0 if inner >= 0 else 255


def build(preview=None) -> bytes:
    b = cb.ClipBuilder(W, H, resolution=144.0, preview=preview)
    b.add_layer("Sky", image(sky))
    scene = b.add_folder("Scene")
    b.add_layer("Sun", image(sun), parent=scene)
    b.add_layer("Stripes", image(stripes), parent=scene, clip=1)
    b.add_layer("Hills", image(hills), parent=scene)
    b.add_layer("Shadow", image(shadow), composite=2, opacity=205)
    b.add_layer("Sketch", image(sketch), visibility=0)
    mask = bytes(frame_mask(x, y) for y in range(H) for x in range(W))
    b.add_layer("Frame", cb.solid(W, H, (28, 36, 64, 255)), mask=mask)
    return b.build()


def composite(data: bytes):
    """The document's composite as RGBA bytes, or None without a working extension."""
    try:
        import vellumio
    except ImportError:
        return None
    import os
    import tempfile
    fd, tmp = tempfile.mkstemp(suffix=".clip")
    try:
        with os.fdopen(fd, "wb") as f:
            f.write(data)
        doc = vellumio.ClipFile()
        if not doc.load(tmp) or not hasattr(doc, "merged_image"):
            return None
        bgra = doc.merged_image()
    finally:
        os.unlink(tmp)
    rgba = bytearray(bgra)
    rgba[0::4], rgba[2::4] = bgra[2::4], bgra[0::4]
    return bytes(rgba)


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(description="Write the demo .clip document.")
    parser.add_argument("-o", "--output", default=str(ROOT / "demo" / "demo.clip"))
    parser.add_argument("--no-preview", action="store_true",
                        help="do not store a preview even when the extension is available")
    args = parser.parse_args(argv)
    data = build()
    if not args.no_preview:
        rgba = composite(data)
        if rgba is not None:
            data = build(preview=(cb.png(rgba, W, H), W, H))
        else:
            print("make_demo: vellumio not importable, writing without a preview", file=sys.stderr)
    out = Path(args.output)
    out.parent.mkdir(parents=True, exist_ok=True)
    out.write_bytes(data)
    print(f"{out}: {len(data)} bytes")
    return 0


if __name__ == "__main__":
    sys.exit(main())
