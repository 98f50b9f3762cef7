"""Usage: python bench/bench_reads.py [--repeat N] [--rounds N] [--samples DIR] [--size PX] [BUILD ...]

CPU time of the reader's file reads, for one or several builds in one run: load of every sample
document (../shared/samples next to the repository by default), layer_image of every layer and
merged_image of large-canvas.clip, layer_image of a generated SIZE x SIZE painted layer (8192 by
default, the document bench_decode.py generates) and 64 layer_region calls of 256 x 256 spread
over it.

Each BUILD is a folder holding a `vellumio` package (for instance the package of an older
revision copied next to its built extension); without any, the vellumio this interpreter imports
is measured. Every build is measured in a child interpreter started with -S (so that an editable
install does not shadow the folder), the builds taking turns for --rounds rounds; each figure is
the best CPU time (time.process_time of the child: what the process spent, whatever else the
machine runs) over the rounds and the --repeat runs inside each. The last column is the ratio of
the last build to the first.

    python bench/bench_reads.py build/old-package build/cp311-cp311-linux_x86_64/python
"""
import argparse
import json
import os
import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]

CHILD = r"""
import json, sys, time
import vellumio

samples, painted, repeat = json.loads(sys.argv[1]), sys.argv[2], int(sys.argv[3])

def best(work):
    times = []
    for _ in range(repeat):
        start = time.process_time()
        work()
        times.append(time.process_time() - start)
    return min(times) * 1000

def load_all():
    for path in samples:
        doc = vellumio.ClipFile()
        assert doc.load(path), (path, doc.error)

out = {"load every sample": best(load_all)}
large = next((p for p in samples if p.endswith("large-canvas.clip")), None)
if large:
    doc = vellumio.ClipFile()
    assert doc.load(large)
    layers = [l.index for l in doc.layers if not l.is_group]
    out["layer_image, large-canvas (%d layers)" % len(layers)] = best(lambda: [doc.layer_image(i) for i in layers])
    out["merged_image, large-canvas"] = best(doc.merged_image)
doc = vellumio.ClipFile()
assert doc.load(painted), doc.error
out["layer_image, painted %d x %d" % (doc.width, doc.height)] = best(lambda: doc.layer_image(0))
step = max(1, (doc.width - 256) // 8)
spots = [(x * step, y * step) for x in range(8) for y in range(8)]
out["64 layer_region 256 x 256, painted"] = best(lambda: [doc.layer_region(0, x, y, 256, 256) for x, y in spots])
print(json.dumps(out))
"""


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("builds", nargs="*", help="folders holding a vellumio package")
    ap.add_argument("--repeat", type=int, default=5)
    ap.add_argument("--rounds", type=int, default=3)
    ap.add_argument("--samples", default=str(ROOT.parent / "shared" / "samples"))
    ap.add_argument("--size", type=int, default=8192)
    args = ap.parse_args()

    sys.path.insert(0, str(ROOT / "bench"))
    sys.path.insert(0, str(ROOT / "tests"))
    from bench_decode import generated  # noqa: E402  (numpy; the document is cached on disk)
    painted = str(generated(args.size, 64, "painted"))
    samples = sorted(str(p) for p in Path(args.samples).glob("*.clip")) if os.path.isdir(args.samples) else []

    builds = args.builds or [None]
    results = [dict() for _ in builds]
    for _ in range(args.rounds):
        for k, build in enumerate(builds):
            env = dict(os.environ)
            command = [sys.executable]
            if build:
                env["PYTHONPATH"] = str(Path(build).resolve())
                command.append("-S")
            proc = subprocess.run(command + ["-c", CHILD, json.dumps(samples), painted, str(args.repeat)], env=env,
                                  capture_output=True, text=True)
            if proc.returncode != 0:
                sys.exit(proc.stderr)
            for name, ms in json.loads(proc.stdout).items():
                results[k][name] = min(ms, results[k].get(name, ms))

    names = [b or "installed" for b in builds]
    print("CPU time, ms (best of %d rounds x %d runs); %d sample documents" % (args.rounds, args.repeat, len(samples)))
    print("%-42s" % "work" + "".join("%14s" % ("build %d" % (i + 1)) for i in range(len(builds)))
          + ("%12s" % "last/first" if len(builds) > 1 else ""))
    for name in results[0]:
        row = [r[name] for r in results]
        print("%-42s" % name + "".join("%14.1f" % v for v in row)
              + ("%12.3f" % (row[-1] / row[0]) if len(builds) > 1 and row[0] else ""))
    for i, name in enumerate(names):
        print("build %d: %s" % (i + 1, name))


if __name__ == "__main__":
    main()
