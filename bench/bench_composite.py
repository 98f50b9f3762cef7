#!/usr/bin/env python3
"""Speed of the flattened canvas (`merged_image`), against psd-tools on the same layers.

    PYTHONPATH=build/<dir>/python python bench/bench_composite.py [--size 4000] [--repeat 3]

Documents:
  * large-canvas.clip from ../shared/samples (skipped when absent);
  * a generated SIZE x SIZE document of 12 layers (paper, a large opaque shape, anti-aliased
    discs and strokes in normal, multiply, screen and overlay modes, opacities, one clipped
    layer), written with tests/clipbuild.py and cached in the temporary folder. The same layers
    are written to a PSD with psd-tools, whose `composite(force=True)` is the comparison.

Figures: best of --repeat runs. Mpx-layers/s = canvas megapixels x drawn layers / seconds.
"decode" is the time `layer_image` needs for every drawn layer (the inflate and plane decode the
composite also pays); "blend loop" runs the compositor's row kernels (src/imaging/blend.h,
compiled here with the project's flags) over the decoded layers of the generated document.
"""
from __future__ import annotations

import argparse
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests"))

import clipbuild as cb  # noqa: E402
import vellumio  # noqa: E402

SAMPLES = ROOT.parent / "shared" / "samples"
CACHE = Path(tempfile.gettempdir()) / "vellumio-bench"


# ---------------------------------------------------------------- the generated document
def disc(h, w, cx, cy, r, rgb, alpha=255):
    """An anti-aliased disc (coverage from the distance to the edge) as an H x W x 4 array."""
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    cov = np.clip(r + 0.5 - np.hypot(x + 0.5 - cx, y + 0.5 - cy), 0, 1)
    out = np.zeros((h, w, 4), np.uint8)
    out[..., :3] = rgb
    out[..., 3] = np.round(cov * alpha).astype(np.uint8)
    return out


def strokes(h, w, seed, rgb, count=40, width=6.0):
    """Anti-aliased straight strokes between random points."""
    rng = np.random.default_rng(seed)
    y, x = np.mgrid[0:h, 0:w].astype(np.float32)
    cov = np.zeros((h, w), np.float32)
    for _ in range(count):
        x0, y0 = rng.uniform(0, w), rng.uniform(0, h)
        dx, dy = rng.uniform(-w / 6, w / 6), rng.uniform(-h / 6, h / 6)
        bx0, bx1 = int(max(0, min(x0, x0 + dx) - width - 2)), int(min(w, max(x0, x0 + dx) + width + 2))
        by0, by1 = int(max(0, min(y0, y0 + dy) - width - 2)), int(min(h, max(y0, y0 + dy) + width + 2))
        if bx0 >= bx1 or by0 >= by1:
            continue
        px, py = x[by0:by1, bx0:bx1] + 0.5 - x0, y[by0:by1, bx0:bx1] + 0.5 - y0
        t = np.clip((px * dx + py * dy) / (dx * dx + dy * dy), 0, 1)
        d = np.hypot(px - t * dx, py - t * dy)
        cov[by0:by1, bx0:bx1] = np.maximum(cov[by0:by1, bx0:bx1], np.clip(width / 2 + 0.5 - d, 0, 1))
    out = np.zeros((h, w, 4), np.uint8)
    out[..., :3] = rgb
    out[..., 3] = np.round(cov * 255).astype(np.uint8)
    return out


def generated_layers(size):
    """(name, H x W x 4 RGBA array, blend name, clip-code, opacity 0..256, clipped) bottom to top."""
    h = w = size
    rng = np.random.default_rng(7)
    many = np.zeros((h, w, 4), np.uint8)
    for _ in range(60):
        d = disc(h, w, rng.uniform(0, w), rng.uniform(0, h), rng.uniform(size / 60, size / 15),
                 rng.integers(0, 256, 3), 255)
        a = d[..., 3:4].astype(np.float32) / 255
        many[..., :3] = np.where(a > 0, d[..., :3], many[..., :3])
        many[..., 3] = np.maximum(many[..., 3], d[..., 3])
    gradient = np.zeros((h, w, 4), np.uint8)
    gradient[..., 0] = np.linspace(40, 220, w, dtype=np.float32).astype(np.uint8)[None, :]
    gradient[..., 1] = np.linspace(200, 60, h, dtype=np.float32).astype(np.uint8)[:, None]
    gradient[..., 2] = 128
    gradient[..., 3] = disc(h, w, w / 2, h / 2, size * 0.42, (0, 0, 0))[..., 3]
    return [
        ("paper", np.full((h, w, 4), 255, np.uint8), "normal", 0, 256, False),
        ("body", gradient, "normal", 0, 256, False),
        ("shade", disc(h, w, w * 0.4, h * 0.45, size * 0.3, (90, 60, 140), 255), "multiply", 2, 180, True),
        ("spots", many, "normal", 0, 256, False),
        ("light", disc(h, w, w * 0.6, h * 0.3, size * 0.2, (255, 240, 200), 200), "screen", 8, 256, False),
        ("ink", strokes(h, w, 1, (20, 20, 30), 60, size / 400), "normal", 0, 256, False),
        ("glaze", disc(h, w, w * 0.3, h * 0.7, size * 0.25, (200, 120, 60), 160), "overlay", 14, 256, False),
        ("hatch", strokes(h, w, 2, (60, 30, 10), 120, size / 800), "multiply", 2, 200, False),
        ("rim", disc(h, w, w * 0.7, h * 0.6, size * 0.15, (250, 250, 255), 255), "normal", 0, 120, False),
        ("detail", strokes(h, w, 3, (240, 60, 60), 40, size / 300), "normal", 0, 256, False),
        ("tint", disc(h, w, w * 0.5, h * 0.5, size * 0.45, (30, 90, 200), 90), "normal", 0, 256, False),
        ("highlights", strokes(h, w, 4, (255, 255, 255), 30, size / 200), "screen", 8, 230, False),
    ]


def generated_clip(size, layers):
    path = CACHE / ("generated-%d.clip" % size)
    if path.exists():
        return path
    CACHE.mkdir(parents=True, exist_ok=True)
    b = cb.ClipBuilder(size, size, level=1)
    for name, px, _, code, opacity, clipped in layers:
        b.add_layer(name, px.tobytes(), composite=code, opacity=opacity, clip=1 if clipped else 0,
                    levels=False, thumbnail=False)
    tmp = path.with_suffix(".tmp")
    tmp.write_bytes(b.build())
    os.replace(tmp, path)
    return path


def generated_psd(size, layers):
    from PIL import Image
    from psd_tools import PSDImage
    from psd_tools.api.layers import PixelLayer
    from psd_tools.constants import BlendMode

    path = CACHE / ("generated-%d.psd" % size)
    if path.exists():
        return path
    psd = PSDImage.new("RGBA", (size, size))
    modes = {"normal": BlendMode.NORMAL, "multiply": BlendMode.MULTIPLY, "screen": BlendMode.SCREEN,
             "overlay": BlendMode.OVERLAY}
    for name, px, mode, _, opacity, clipped in layers:
        layer = PixelLayer.frompil(Image.fromarray(px, "RGBA"), psd, name)
        layer.blend_mode = modes[mode]
        layer.opacity = min(255, opacity)
        if clipped:
            layer.clipping = True
        psd.append(layer)
    tmp = path.with_suffix(".tmp")
    psd.save(str(tmp))
    os.replace(tmp, path)
    return path


# ---------------------------------------------------------------- the blend-loop kernel
KERNEL = r"""
#include <chrono>
#include <cstdio>
#include <fstream>
#include <vector>
#include "imaging/blend.h"
// argv: width height repeat then (file code) pairs, bottom to top; each file raw R, G, B, A
int main(int argc, char** argv) {
    const size_t w = std::stoul(argv[1]), h = std::stoul(argv[2]);
    const int repeat = std::stoi(argv[3]);
    std::vector<std::vector<uint8_t>> layers;
    std::vector<int> codes;
    for (int i = 4; i + 1 < argc; i += 2) {
        std::ifstream f(argv[i], std::ios::binary);
        layers.emplace_back(w * h * 4);
        f.read(reinterpret_cast<char*>(layers.back().data()), std::streamsize(w * h * 4));
        codes.push_back(std::stoi(argv[i + 1]));
    }
    std::vector<uint8_t> canvas(w * h * 4);
    double best = 1e30;
    for (int r = 0; r < repeat; ++r) {
        std::fill(canvas.begin(), canvas.end(), 0);
        const auto t0 = std::chrono::steady_clock::now();
        for (size_t k = 0; k < layers.size(); ++k)
            for (size_t y = 0; y < h; ++y)
                clip::blend::overRow(codes[k], canvas.data() + y * w * 4, layers[k].data() + y * w * 4, w);
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        if (s < best) best = s;
    }
    unsigned long sum = 0;
    for (uint8_t v : canvas) sum += v;
    std::printf("%.6f %lu\n", best, sum);
}
"""


def blend_loop(doc, size, repeat):
    """Seconds of the row kernels over the document's decoded layers (best of `repeat`), or None
    when no C++ compiler is around."""
    work = CACHE / "kernel"
    work.mkdir(parents=True, exist_ok=True)
    exe = work / "blend_bench"
    src = work / "blend_bench.cpp"
    src.write_text(KERNEL)
    cmd = ["c++", "-std=c++17", "-O3", "-ffp-contract=off", "-I", str(ROOT / "src"), str(src), "-o", str(exe)]
    if subprocess.run(cmd, capture_output=True).returncode != 0:
        return None
    args = [str(exe), str(size), str(size), str(repeat)]
    for i, layer in enumerate(doc.layers):
        if layer.is_group or not layer.visible:
            continue
        raw = bytearray(doc.layer_image(i, "image"))
        raw[0::4], raw[2::4] = raw[2::4], raw[0::4]
        if layer.opacity_raw <= 255:                    # opacity is applied before the merge
            a = np.frombuffer(bytes(raw), np.uint8).reshape(-1, 4)[:, 3].astype(np.uint32)
            raw[3::4] = ((a * layer.opacity_raw) >> 8).astype(np.uint8).tobytes()
        path = work / ("layer%d.raw" % i)
        path.write_bytes(bytes(raw))
        args += [str(path), str(layer.composite_raw)]
    out = subprocess.run(args, capture_output=True, text=True, check=True).stdout.split()
    return float(out[0])


# ---------------------------------------------------------------- measurements
def best_of(fn, repeat):
    best = float("inf")
    for _ in range(repeat):
        t = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - t)
    return best


def drawn_layers(doc):
    return [i for i, l in enumerate(doc.layers) if not l.is_group and l.visible]


def report(name, doc, repeat):
    drawn = drawn_layers(doc)
    mpx = doc.width * doc.height / 1e6
    t_merge = best_of(doc.merged_image, repeat)
    t_decode = best_of(lambda: [doc.layer_image(i, "image") for i in drawn], repeat)
    print("%-24s %5dx%-5d layers %2d  merged_image %7.3f s  %7.1f Mpx-layers/s   decode %6.3f s"
          % (name, doc.width, doc.height, len(drawn), t_merge, mpx * len(drawn) / t_merge, t_decode))
    return t_merge, len(drawn)


def main(argv=None):
    ap = argparse.ArgumentParser(description="merged_image speed against psd-tools")
    ap.add_argument("--size", type=int, default=4000, help="side of the generated canvas (4000)")
    ap.add_argument("--repeat", type=int, default=3)
    ap.add_argument("--no-psd", action="store_true", help="skip the psd-tools comparison")
    args = ap.parse_args(argv)

    sample = SAMPLES / "large-canvas.clip"
    if sample.exists():
        doc = vellumio.ClipFile()
        doc.load(str(sample))
        report(sample.name, doc, args.repeat)

    layers = generated_layers(args.size)
    path = generated_clip(args.size, layers)
    doc = vellumio.ClipFile()
    if not doc.load(str(path)):
        raise SystemExit("generated document does not load: " + doc.error)
    t_merge, n = report("generated-%d.clip" % args.size, doc, args.repeat)
    mpx = args.size * args.size / 1e6
    t_blend = blend_loop(doc, args.size, args.repeat)
    if t_blend is not None:
        print("%-24s blend loop %7.3f s  %7.1f Mpx-layers/s" % ("", t_blend, mpx * n / t_blend))

    if not args.no_psd:
        from psd_tools import PSDImage
        psd_path = generated_psd(args.size, layers)
        psd = PSDImage.open(str(psd_path))
        t_psd = best_of(lambda: psd.composite(force=True), max(1, min(args.repeat, 2)))
        print("%-24s psd-tools composite %7.3f s  %7.1f Mpx-layers/s   vellumio is %.1fx faster"
              % ("generated-%d.psd" % args.size, t_psd, mpx * n / t_psd, t_psd / t_merge))


if __name__ == "__main__":
    main()
