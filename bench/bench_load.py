"""Usage: python bench/bench_load.py [--repeat N] [--samples DIR] [--layers N] [--size PX] [--no-indexes]

Times ClipFile.load on every real document in the sample folder (../shared/samples next to the
repository by default) and on a generated document (500 layers on a 10000 x 10000 canvas by
default, built with tests/clipbuild.py), and prints one row per document: file size, canvas,
layer count, and the best and median load time over N runs. Loading reads metadata only (the
chunk index, the database, the layer tree and the attributes needed for bounds), so the time
should follow the size of the database, not the canvas or the pixel data.

Run it against a build tree, e.g.
    PYTHONPATH=build/<dir>/python python bench/bench_load.py
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import clipbuild as cb  # noqa: E402
import vellumio  # noqa: E402


def generated_document(layers, size, indexes=True):
    """`layers` raster layers in folders of 25 on a size x size canvas. Every tenth layer has a
    512 x 512 painted surface placed inside the canvas; the others have full-size surfaces with
    complete mipmap chains but no pixel chunk. With `indexes`, every table gets the index on
    MainId that documents saved by the application carry."""
    b = cb.ClipBuilder(size, size, resolution=350.0)
    if indexes:
        b.post_sql += ["CREATE INDEX 'idx%s' on %s(MainId)" % (t, t) for t in
                       ("Canvas", "CanvasPreview", "Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail")]
    folder = 0
    painted = cb.pattern(512, 512, seed=1)
    for i in range(layers):
        if i % 25 == 0:
            folder = b.add_folder("folder %d" % (i // 25))
        if i % 10 == 0:
            b.add_layer("painted %d" % i, painted, parent=folder, size=(512, 512),
                        offset=(37 * i % (size - 512), 53 * i % (size - 512)), levels=False)
        else:
            b.add_layer("layer %d" % i, None, parent=folder, opacity=128 + i % 128)
    return b.build()


def time_load(path, repeat):
    times = []
    for _ in range(repeat):
        doc = vellumio.ClipFile()
        start = time.perf_counter()
        ok = doc.load(str(path))
        times.append(time.perf_counter() - start)
        if not ok:
            raise SystemExit("%s: load failed: %s" % (path, doc.error))
    return doc, times


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=20, help="loads per document (default 20)")
    parser.add_argument("--samples", default=str(ROOT.parent / "shared" / "samples"),
                        help="folder of .clip documents (default ../shared/samples)")
    parser.add_argument("--layers", type=int, default=500, help="layers of the generated document")
    parser.add_argument("--size", type=int, default=10000, help="canvas side of the generated document")
    parser.add_argument("--no-indexes", action="store_true",
                        help="leave the MainId indexes out of the generated document's tables")
    args = parser.parse_args()

    paths = sorted(Path(args.samples).glob("*.clip")) if Path(args.samples).is_dir() else []
    with tempfile.TemporaryDirectory() as tmp:
        start = time.perf_counter()
        data = generated_document(args.layers, args.size, not args.no_indexes)
        built = time.perf_counter() - start
        gen = Path(tmp) / ("generated-%d-layers-%dpx.clip" % (args.layers, args.size))
        gen.write_bytes(data)
        print("generated %s in %.1f s (%.1f MB)" % (gen.name, built, len(data) / 1e6))
        print()
        header = "%-36s %9s %13s %7s %10s %10s" % ("document", "size MB", "canvas", "layers", "best ms", "median ms")
        print(header)
        print("-" * len(header))
        for path in paths + [gen]:
            doc, times = time_load(path, args.repeat)
            print("%-36s %9.2f %13s %7d %10.2f %10.2f" % (
                path.name, os.path.getsize(path) / 1e6, "%dx%d" % (doc.width, doc.height), len(doc.layers),
                min(times) * 1e3, statistics.median(times) * 1e3))


if __name__ == "__main__":
    main()
