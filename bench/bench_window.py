"""Usage: python bench/bench_window.py [--size PX] [--repeat N]

What a composite of a canvas window costs on a SIZE x SIZE document (16,000 by default) of one
painted layer whose every block holds data: ClipFile.composite(rect=...) for windows of 256 x 256
up to 2048 x 2048, aligned on the block grid and not. The time per overlapped block stays flat
while the window grows, and the process's peak memory grows by about the window's size, not the
canvas's: only the blocks the window overlaps are decoded. Figures are the best of N runs, all
measured in this one run, with the time of decoding every block once for scale. The cost per
block depends on its content (partly transparent pixels blend in double precision). The
generated document is cached in the temporary directory.
"""
import argparse
import resource
import struct
import subprocess
import sys
import tempfile
import time
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))
sys.path.insert(0, str(ROOT / "bench"))

import clipbuild as cb  # noqa: E402
import numpy as np  # noqa: E402
import vellumio  # noqa: E402
from bench_decode import painted_tile  # noqa: E402


def generated(size, distinct=16):
    """A size x size canvas, one painted layer, every block with data (edge blocks too)."""
    path = Path(tempfile.gettempdir()) / ("vellumio-bench-window-%d-%d.clip" % (size, distinct))
    if path.exists():
        return path
    rng = np.random.default_rng(size)
    streams = []
    for i in range(distinct):
        planes = cb.encode_planes(painted_tile(rng, i), "rgba")
        streams.append((zlib.compress(planes, 6), len(planes)))
    side = -(-size // 256)
    n = side * side
    begin = struct.pack(">I", 19) + "BlockDataBeginChunk".encode("utf-16-be")
    end = struct.pack(">I", 17) + "BlockDataEndChunk".encode("utf-16-be")
    records = []
    for k in range(n):
        z, u = streams[(k * 7919) % distinct]
        body = begin + struct.pack(">5I", k, u, 256, 256, 1) + struct.pack(">I", len(z) + 4) \
            + struct.pack("<I", len(z)) + z + end
        records.append(struct.pack(">I", 4 + len(body)) + body)
    b = cb.ClipBuilder(size, size)
    b.add_layer("painted", None, levels=False, thumbnail=False)
    row = b.rows["Offscreen"][-1]
    row["Attribute"] = cb.attribute(size, size, [len(r) for r in records])
    b.add_external(row["BlockData"], b"".join(records) + cb.trailers(n))
    path.write_bytes(b.build())
    return path


def best(call, repeat):
    times = []
    for _ in range(repeat):
        t = time.perf_counter()
        call()
        times.append(time.perf_counter() - t)
    return min(times)


def peak_mb():
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024.0   # kilobytes on Linux


def main():
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[1])
    ap.add_argument("--size", type=int, default=16000)
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--generate-only", action="store_true", help=argparse.SUPPRESS)
    args = ap.parse_args()
    if args.generate_only:
        generated(args.size)
        return

    # the document is generated in a child process, so this process's peak memory is the reads'
    subprocess.run([sys.executable, __file__, "--size", str(args.size), "--generate-only"], check=True)
    path = generated(args.size)
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    side = -(-args.size // 256)
    print("%d x %d canvas, %d blocks of 256 x 256 (%.1f MB file); a whole-canvas buffer would be %.0f MB"
          % (args.size, args.size, side * side, path.stat().st_size / 1e6, args.size * args.size * 4 / 1e6))
    print("%-34s %6s %10s %14s %14s" % ("window", "blocks", "ms", "ms per block", "peak MB (+)"))
    mid = (args.size // 2) // 256 * 256
    before = peak_mb()
    print("peak memory after load: %.0f MB" % before)
    for w, aligned in [(256, True), (256, False), (1024, True), (1024, False), (2048, True), (2048, False)]:
        x = mid if aligned else mid + 100
        blocks = ((x + w - 1) // 256 - x // 256 + 1) ** 2
        t = best(lambda: doc.composite(rect=(x, x, w, w)), args.repeat)
        print("%-34s %6d %10.2f %14.3f %8.0f (+%.0f)" % (
            "%d x %d at (%d, %d)%s" % (w, w, x, x, "" if aligned else " unaligned"), blocks, t * 1e3,
            t * 1e3 / blocks, peak_mb(), peak_mb() - before))
        if w == 256 and not aligned:
            small = t
    # for scale: decoding every block once (the block check walks them all, holding one at a time)
    t = time.perf_counter()
    ok, _ = doc.check()
    every = time.perf_counter() - t
    print("every block decoded once (ClipFile.check): %.0f ms, %d x the unaligned 256 x 256 window" %
          (every * 1e3, every / small))


if __name__ == "__main__":
    main()
