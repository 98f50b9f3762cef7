"""Usage: python bench/bench_save.py [--repeat N] [--samples DIR] [--big-mb MB] [--paint PX] [--skip-big]

Times ClipWriter.save on every real document in the sample folder (../shared/samples next to the
repository by default) and on a generated document of about 200 MB (noise layers, built with
tests/clipbuild.py), against copying the same file (read it whole, write it whole, with and
without fsync: a save also fsyncs, because it replaces the target through a synced temporary
file). Then times set_pixels of a fully painted 4096 x 4096 layer, which compresses every block
at level 9 with the codec the module was built with (libdeflate when present, zlib otherwise).

Run it against a build tree, e.g.
    PYTHONPATH=build/<dir>/python python bench/bench_save.py
and once more against a build configured with -DCLIP_USE_LIBDEFLATE=OFF to see zlib's figures.
"""
import argparse
import os
import statistics
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import numpy as np  # noqa: E402

import clipbuild as cb  # noqa: E402
import vellumio  # noqa: E402


def codec_in_use():
    """"libdeflate" when the extension mapped libdeflate into the process, else "zlib"."""
    with open("/proc/self/maps") as f:
        return "libdeflate" if "libdeflate" in f.read() else "zlib"


def best_median(fn, repeat):
    times = []
    for _ in range(repeat):
        start = time.perf_counter()
        fn()
        times.append(time.perf_counter() - start)
    return min(times), statistics.median(times)


def copy_file(src, dst, sync):
    with open(src, "rb") as f:
        data = f.read()
    with open(dst, "wb") as f:
        f.write(data)
        if sync:
            f.flush()
            os.fsync(f.fileno())


def big_document(megabytes):
    """Noise layers on a 4096-wide canvas, 100% level only, no thumbnails: the chunks cannot be
    compressed, so the file is about `megabytes` MB."""
    layers = 2
    block_bytes = 256 * 320 * 4                   # planes of one block, stored about as they are
    rows = max(1, round(megabytes * 1e6 / (layers * 16 * block_bytes)))
    w, h = 4096, rows * 256
    b = cb.ClipBuilder(w, h, level=1)
    for i in range(layers):
        b.add_layer("noise %d" % i, os.urandom(w * h * 4), levels=False, thumbnail=False)
    return b.build(), (w, h)


def painted(w, h):
    """Every pixel opaque: smooth gradients with a little noise, like a painted layer."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    rng = np.random.default_rng(1)
    img = np.empty((h, w, 4), np.uint8)
    img[..., 0] = (128 + 100 * np.sin(x / 300.0) + rng.integers(0, 8, (h, w))).astype(np.uint8)
    img[..., 1] = (128 + 100 * np.cos(y / 500.0)).astype(np.uint8)
    img[..., 2] = ((x + y) / (w + h) * 255).astype(np.uint8)
    img[..., 3] = 255
    return img.tobytes()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--repeat", type=int, default=5, help="runs per measurement (default 5)")
    parser.add_argument("--samples", default=str(ROOT.parent / "shared" / "samples"))
    parser.add_argument("--big-mb", type=float, default=200.0, help="size of the generated document")
    parser.add_argument("--paint", type=int, default=4096, help="side of the painted layer (default 4096)")
    parser.add_argument("--skip-big", action="store_true", help="leave out the generated document")
    args = parser.parse_args()

    print("codec: %s" % codec_in_use())
    with tempfile.TemporaryDirectory() as tmp:
        tmp = Path(tmp)
        docs = sorted(Path(args.samples).glob("*.clip")) if Path(args.samples).is_dir() else []
        if not args.skip_big:
            start = time.perf_counter()
            data, (w, h) = big_document(args.big_mb)
            big = tmp / ("generated-%dx%d.clip" % (w, h))
            big.write_bytes(data)
            del data
            print("generated %s (%.1f MB) in %.1f s" % (big.name, big.stat().st_size / 1e6,
                                                        time.perf_counter() - start))
            docs.append(big)

        print("\n%-26s %9s %9s %9s %9s %9s %7s" % ("document", "MB", "load ms", "save ms", "copy ms",
                                                 "copy+sync", "save/cs"))
        for path in docs:
            writer = vellumio.ClipWriter()
            load = best_median(lambda: writer.load(str(path)), args.repeat)
            out = tmp / "out.clip"
            save = best_median(lambda: writer.save(str(out)), args.repeat)
            identical = out.read_bytes() == path.read_bytes()
            copy = best_median(lambda: copy_file(path, tmp / "copy.clip", False), args.repeat)
            synced = best_median(lambda: copy_file(path, tmp / "copy.clip", True), args.repeat)
            print("%-26s %9.1f %9.1f %9.1f %9.1f %9.1f %7.2f%s" % (
                path.name[:26], path.stat().st_size / 1e6, load[1] * 1e3, save[1] * 1e3, copy[1] * 1e3,
                synced[1] * 1e3, save[1] / synced[1], "" if identical else "  (bytes differ!)"))

        # set_pixels of a fully painted layer: every block is compressed at level 9
        side = args.paint
        b = cb.ClipBuilder(side, side)
        b.add_layer("painted", None, thumbnail=True)
        src = tmp / "paint.clip"
        src.write_bytes(b.build())
        pixels = painted(side, side)
        writer = vellumio.ClipWriter()
        writer.load(str(src))
        best, median = best_median(lambda: writer.set_pixels(2, pixels, side, side), args.repeat)
        size = writer.save(str(tmp / "painted.clip"))
        mpx = side * side / 1e6
        print("\nset_pixels %dx%d fully painted (%s): best %.0f ms, median %.0f ms, %.1f Mpx/s, "
              "%.0f MB of planes/s; saved file %.1f MB" % (
                  side, side, codec_in_use(), best * 1e3, median * 1e3, mpx / median,
                  mpx * 1.25 * 4 / median, size / 1e6))

        # the floor: Python's zlib at level 9 on the same block planes, compression alone
        img = np.frombuffer(pixels, np.uint8).reshape(side, side, 4)
        elapsed, compressed = 0.0, 0
        for by in range(0, side, 256):
            for bx in range(0, side, 256):
                tile = np.zeros((256, 256, 4), np.uint8)
                part = img[by:by + 256, bx:bx + 256]
                tile[:part.shape[0], :part.shape[1]] = part
                planes = cb.encode_planes(tile.tobytes(), "rgba")
                start = time.perf_counter()
                compressed += len(zlib.compress(planes, 9))
                elapsed += time.perf_counter() - start
        print("zlib.compress level 9 of the same planes alone: %.0f ms (%.1f MB of streams)" % (
            elapsed * 1e3, compressed / 1e6))


if __name__ == "__main__":
    main()
