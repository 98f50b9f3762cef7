"""Time the layer kinds drawn from parameters (vector strokes, balloons, fill layers, image
materials, the border effect) on the real documents, through the native driver of the tests.

    PYTHONPATH=build/<dir>/python python bench/bench_kinds.py [--repeat N]

For each layer that renderLayerKind draws: milliseconds per call, the size of the image it returns
and its pixels per microsecond; then merged_image of each document for scale (it includes the layer
effects: borders of layers and folders in multi-string-text.clip, tones and borders in
tone-effect.clip)."""
from __future__ import annotations

import argparse
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import test_layer_kinds as tk  # noqa: E402
import vellumio  # noqa: E402

DOCS = ["clipping.clip", "vector-strokes.clip", "vector-offset.clip", "text-layer.clip", "folders-masks.clip",
        "multi-string-text.clip", "tone-effect.clip"]


def main() -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--repeat", type=int, default=5)
    args = ap.parse_args()
    if not tk.SAMPLES.is_dir():
        print("sample documents are absent (%s)" % tk.SAMPLES)
        return 0
    with tempfile.TemporaryDirectory() as tmp:
        try:
            exe = tk.kinds_driver(Path(tmp))
        except BaseException as e:      # pytest.skip raises an exception of its own
            print("driver unavailable: %s" % e)
            return 1
        print("%-20s %-28s %10s %14s %10s" % ("document", "layer", "ms/call", "image", "Mpx/s"))
        for name in DOCS:
            path = tk.SAMPLES / name
            doc = vellumio.ClipFile()
            if not doc.load(str(path)):
                continue
            for i, layer in enumerate(doc.layers):
                proc = subprocess.run([str(exe), "time", str(path), str(i), str(args.repeat)],
                                      capture_output=True, text=True, timeout=600)
                lines = dict(line.split(" ", 1) for line in proc.stdout.splitlines() if " " in line)
                if lines.get("result") != "1":
                    continue
                x, y, w, h = (int(v) for v in lines["at"].split())
                s = float(lines["seconds"])
                print("%-20s %-28s %10.2f %14s %10.1f" % (name, layer.name[:28], s * 1e3, "%dx%d" % (w, h),
                                                          w * h / s / 1e6 if s > 0 else 0))
            t0 = time.perf_counter()
            for _ in range(args.repeat):
                doc.merged_image()
            dt = (time.perf_counter() - t0) / args.repeat
            print("%-20s %-28s %10.2f %14s" % (name, "(merged_image)", dt * 1e3, "%dx%d" % (doc.width, doc.height)))
    return 0


if __name__ == "__main__":
    sys.exit(main())
