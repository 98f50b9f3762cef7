"""Usage: python bench/bench_content_bounds.py [--repeat N] [--size PX] [--samples DIR]

What LayerInfo.content_bounds costs against the full decode it replaces, in one run: "decode" is
layer_image of the whole layer alone, "decode+box" adds the box of its alpha found with numpy (what
a caller had to do before); the ratios are bounds / decode and bounds / (decode+box).

1. a generated SIZE x SIZE layer (8192 by default) whose blocks are all empty records except
   three painted ones far apart: a large sparse layer;
2. the same size with every block painted (the worst case: every block must be looked at);
3. every raster layer of the sample documents (../shared/samples by default), summed per file.

Figures are the best of N runs in milliseconds, and the ratio bounds / full decode. Run it
against the installed package (or a build tree on PYTHONPATH):
    python bench/bench_content_bounds.py --repeat 5
Generated documents are cached in the temporary directory between runs.
"""
import argparse
import struct
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import clipbuild as cb  # noqa: E402
import numpy as np  # noqa: E402
import vellumio  # noqa: E402

BEGIN = struct.pack(">I", 19) + "BlockDataBeginChunk".encode("utf-16-be")
END = struct.pack(">I", 17) + "BlockDataEndChunk".encode("utf-16-be")


def painted_tile(seed):
    """A 256 x 256 tile: a soft-edged disc on transparency."""
    y, x = np.mgrid[0:256, 0:256]
    alpha = np.clip(90 - np.hypot(x - 128, y - 128), 0, 1) * 255
    rgb = np.empty((256, 256, 3), np.uint8)
    rgb[:] = ((seed * 70) % 256, 120, 200)
    return np.dstack([rgb, alpha.astype(np.uint8)]).tobytes()


def generated(size, painted):
    """A size x size canvas with one raster layer; `painted` is 'sparse' (three painted blocks,
    the rest empty records) or 'full' (every block painted). Cached on disk."""
    path = Path(tempfile.gettempdir()) / ("vellumio-bench-bounds-%s-%d.clip" % (painted, size))
    if path.exists():
        return path
    cols = size // 256
    n = cols * cols
    planes = cb.encode_planes(painted_tile(1), "rgba")
    stream = zlib.compress(planes, 6)
    chosen = set(range(n)) if painted == "full" else {cols + 1, n // 2 + cols // 3, n - 2}
    records = []
    for k in range(n):
        if k in chosen:
            body = BEGIN + struct.pack(">5I", k, len(planes), 256, 256, 1) + struct.pack(">I", len(stream) + 4) \
                + struct.pack("<I", len(stream)) + stream + END
        else:
            body = BEGIN + struct.pack(">5I", k, len(planes), 256, 256, 0) + END
        records.append(struct.pack(">I", 4 + len(body)) + body)
    b = cb.ClipBuilder(size, size)
    b.add_layer("layer", None, levels=False, thumbnail=False)
    row = b.rows["Offscreen"][-1]
    row["Attribute"] = cb.attribute(size, size, [len(r) for r in records])
    b.add_external(row["BlockData"], b"".join(records) + cb.trailers(n))
    path.write_bytes(b.build())
    return path


def best(fn, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        times.append(time.perf_counter() - t)
    return min(times)


def full_decode_box(doc, layer):
    a = np.frombuffer(doc.layer_image(layer.index, "image"), np.uint8).reshape(layer.height, layer.width, 4)[:, :, 3]
    ys, xs = np.nonzero(a)
    if not len(xs):
        return None
    return (layer.left + int(xs.min()), layer.top + int(ys.min()), layer.left + int(xs.max()) + 1,
            layer.top + int(ys.max()) + 1)


def measure(doc, layers, repeat):
    bounds = best(lambda: [layer.content_bounds for layer in layers], repeat)
    decode = best(lambda: [doc.layer_image(layer.index, "image") for layer in layers], repeat)
    full = best(lambda: [full_decode_box(doc, layer) for layer in layers], repeat)
    for layer in layers:
        assert layer.content_bounds == full_decode_box(doc, layer), layer.name
    return bounds, decode, full


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--size", type=int, default=8192)
    ap.add_argument("--samples", default=str(ROOT.parent / "shared" / "samples"))
    args = ap.parse_args()

    print("%-30s %10s %12s %12s %8s %8s" % ("layer", "bounds ms", "decode ms", "decode+box", "b/decode",
                                             "b/d+box"))
    row = "%-30s %10.2f %12.2f %12.2f %8.4f %8.4f  %s"
    for painted in ("sparse", "full"):
        doc = vellumio.ClipFile()
        assert doc.load(str(generated(args.size, painted)))
        bounds, decode, full = measure(doc, doc.layers, args.repeat)
        label = "%d x %d, %s" % (args.size, args.size, painted)
        print(row % (label, bounds * 1e3, decode * 1e3, full * 1e3, bounds / decode, bounds / full,
                     "box %s" % (doc.layers[0].content_bounds,)))
    samples = Path(args.samples)
    if samples.is_dir():
        for path in sorted(samples.glob("*.clip")):
            doc = vellumio.ClipFile()
            if not doc.load(str(path)):
                continue
            layers = [layer for layer in doc.layers if layer.kind == "raster"]
            if not layers:
                continue
            bounds, decode, full = measure(doc, layers, args.repeat)
            print(row % (path.name, bounds * 1e3, decode * 1e3, full * 1e3, bounds / decode, bounds / full,
                         "(%d raster layers)" % len(layers)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
