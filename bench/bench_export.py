"""Usage: python bench/bench_export.py [--samples DIR] [--skip-generated] [--keep DIR]

Times ClipFile.export to PSD on the largest real document (by file size, ../shared/samples next
to the repository by default) and on a generated 6000 x 6000 document of 40 layers (4 covering
the canvas, 36 of 1500 x 1500 at staggered offsets, built with tests/clipbuild.py and kept in the
temporary folder between runs), against psd-tools building a PSD of the same layers (each
layer's pixels as vellumio draws them, trimmed, with name, offset, opacity, visibility and blend
key) and saving it, in one run. Each contender runs in a child process of its own, so its peak
resident memory (VmHWM) is its own; the child's resident size after loading the document is
printed too (the part every contender shares).

The psd-tools side is timed from pixels already in memory (reading the layers out of the .clip
is not counted against it), and it writes no merged image of its own, where vellumio's export
also composites the canvas for the merged-image section.
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

GENERATED = Path(tempfile.gettempdir()) / "vellumio-bench-export-6000x6000x40.clip"

CHILD = r'''
import json, resource, sys, time
import numpy as np
import vellumio

def rss_mb():
    # VmHWM: the peak of this process's own address space (ru_maxrss would carry over the
    # parent's peak through fork and exec)
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                return int(line.split()[1]) / 1024
    return resource.getrusage(resource.RUSAGE_SELF).ru_maxrss / 1024

mode, src, dst = sys.argv[1:4]
doc = vellumio.ClipFile()
assert doc.load(src), doc.error
loaded = rss_mb()
if mode == "vellumio":
    start = time.perf_counter()
    warnings = doc.export(dst, "psd")
    seconds = time.perf_counter() - start
else:
    from PIL import Image
    from psd_tools import PSDImage
    from psd_tools.api.layers import PixelLayer
    from psd_tools.constants import BlendMode
    keys = {0: BlendMode.NORMAL, 2: BlendMode.MULTIPLY, 8: BlendMode.SCREEN, 14: BlendMode.OVERLAY}
    layers = []
    for i, info in enumerate(doc.layers):
        if info.is_group or info.is_filter or info.width <= 0 or info.height <= 0:
            continue
        a = np.frombuffer(doc.layer_image(i, "masked"), np.uint8).reshape(info.height, info.width, 4)
        ys, xs = np.nonzero(a[..., 3])
        if len(xs) == 0:
            continue
        y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
        crop = np.ascontiguousarray(a[y0:y1, x0:x1][..., [2, 1, 0, 3]])
        layers.append((info, Image.fromarray(crop, "RGBA"), info.top + int(y0), info.left + int(x0)))
    start = time.perf_counter()
    psd = PSDImage.new("RGBA", (doc.width, doc.height))
    for info, image, top, left in layers:
        layer = PixelLayer.frompil(image, psd, info.name, top, left)
        layer.opacity = min(info.opacity_raw, 255)
        layer.visible = info.visible
        layer.blend_mode = keys.get(info.composite_raw, BlendMode.NORMAL)
        psd.append(layer)
    psd.save(dst)
    seconds = time.perf_counter() - start
print(json.dumps({"seconds": seconds, "loaded_mb": loaded, "peak_mb": rss_mb()}))
'''


def generated_document():
    """6000 x 6000, 40 layers; built once and kept."""
    if GENERATED.is_file():
        return GENERATED
    import numpy as np
    import clipbuild as cb
    w = h = 6000
    b = cb.ClipBuilder(w, h)
    yy, xx = np.mgrid[0:h, 0:w]
    for k in range(4):
        img = np.empty((h, w, 4), np.uint8)
        img[..., 0] = (xx // 7 + 40 * k) % 256
        img[..., 1] = (yy // 9 + 60 * k) % 256
        img[..., 2] = ((xx + yy) // 23 + 20 * k) % 256
        img[..., 3] = 255 if k == 0 else ((np.hypot(xx - 3000, yy - 3000) // 40 + 50 * k) % 256)
        b.add_layer(f"Full {k}", img.tobytes(), thumbnail=False, levels=False, composite=(0, 2, 8, 14)[k])
    s = 1500
    yy, xx = np.mgrid[0:s, 0:s]
    disc = np.hypot(xx - s / 2, yy - s / 2) < s * 0.45
    for k in range(36):
        img = np.zeros((s, s, 4), np.uint8)
        img[..., 0] = (xx // 5 + 7 * k) % 256
        img[..., 1] = (yy // 3 + 11 * k) % 256
        img[..., 2] = (150 + 3 * k) % 256
        img[..., 3] = np.where(disc, 255, 0)
        offset = ((k % 6) * 900, (k // 6) * 900)
        b.add_layer(f"Stroke {k}", img.tobytes(), size=(s, s), offset=offset, thumbnail=False,
                    levels=False, opacity=256 - 4 * k)
    GENERATED.write_bytes(b.build())
    return GENERATED


def run_child(mode, src, dst):
    env = dict(os.environ)
    out = subprocess.run([sys.executable, "-c", CHILD, mode, str(src), str(dst)], capture_output=True,
                         text=True, env=env)
    if out.returncode != 0:
        raise SystemExit(f"{mode} failed on {src}:\n{out.stderr[-3000:]}")
    result = json.loads(out.stdout.strip().splitlines()[-1])
    result["size_mb"] = Path(dst).stat().st_size / 1e6
    return result


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--samples", default=str(ROOT.parents[1] / "shared" / "samples"))
    parser.add_argument("--skip-generated", action="store_true")
    parser.add_argument("--keep", help="folder to keep the PSD files in")
    args = parser.parse_args()
    documents = []
    samples = sorted(Path(args.samples).glob("*.clip"), key=lambda p: p.stat().st_size)
    if samples:
        documents.append(("largest sample: " + samples[-1].name, samples[-1]))
    if not args.skip_generated:
        started = time.perf_counter()
        path = generated_document()
        print(f"(generated document ready in {time.perf_counter() - started:.1f} s: {path})")
        documents.append(("generated 6000x6000, 40 layers", path))
    import vellumio
    with tempfile.TemporaryDirectory() as tmp:
        out_dir = Path(args.keep) if args.keep else Path(tmp)
        out_dir.mkdir(parents=True, exist_ok=True)
        print(f"{'document':34} {'contender':9} {'seconds':>8} {'peak MB':>8} {'loaded MB':>9} {'file MB':>8}")
        for label, path in documents:
            doc = vellumio.ClipFile()
            doc.load(str(path))
            rows = {}
            for mode in ("vellumio", "psd-tools"):
                rows[mode] = run_child(mode, path, out_dir / f"{path.stem}.{mode}.psd")
                r = rows[mode]
                print(f"{label[:34]:34} {mode:9} {r['seconds']:8.2f} {r['peak_mb']:8.0f} {r['loaded_mb']:9.0f} "
                      f"{r['size_mb']:8.1f}")
            ratio = rows["psd-tools"]["seconds"] / max(rows["vellumio"]["seconds"], 1e-9)
            print(f"{'':34} {'ratio':9} {ratio:8.1f}x  ({doc.width} x {doc.height}, {len(doc.layers)} layers)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
