#!/usr/bin/env python3
"""Compare each document's composite with the preview the application stored in it.

    python tools/preview_diff.py [FILE.clip ...]        (default: every ../shared/samples/*.clip)
    python tools/preview_diff.py --save DIR              also write composite and preview PNGs

Both images are put over white (RGB). When the stored preview is smaller than the canvas by an
integer factor k, the composite is reduced by a k x k box filter over premultiplied colour first.
Prints, per document: canvas size, k, PSNR (dB), the largest channel difference and the share of
pixels whose largest channel difference is above 2.
"""
from __future__ import annotations

import argparse
import io
import math
import sys
import time
from pathlib import Path

import numpy as np
from PIL import Image

import vellumio

SAMPLES = Path(__file__).resolve().parents[2] / "shared" / "samples"


def over_white(rgba: np.ndarray) -> np.ndarray:
    """H x W x 4 (uint8 or float, straight alpha) -> H x W x 3 float64 over white."""
    rgba = rgba.astype(np.float64)
    a = rgba[..., 3:4] / 255.0
    return rgba[..., :3] * a + 255.0 * (1.0 - a)


def reduce_box(rgba: np.ndarray, k: int) -> np.ndarray:
    """k x k box filter over premultiplied colour; returns straight-alpha float RGBA."""
    h, w = rgba.shape[0] // k * k, rgba.shape[1] // k * k
    x = rgba[:h, :w].astype(np.float64)
    a = x[..., 3:4] / 255.0
    pre = np.concatenate([x[..., :3] * a, x[..., 3:4]], axis=2)
    pre = pre.reshape(h // k, k, w // k, k, 4).mean(axis=(1, 3))
    alpha = pre[..., 3:4]
    colour = np.where(alpha > 0, pre[..., :3] / np.maximum(alpha / 255.0, 1e-12), 0.0)
    return np.concatenate([colour, alpha], axis=2)


def compare(composite: np.ndarray, preview: np.ndarray) -> dict:
    """Figures for a composite (H x W x 4 RGBA) against a preview (h x w x 4 RGBA)."""
    k = 1
    if preview.shape[:2] != composite.shape[:2]:
        k = composite.shape[1] // preview.shape[1]
        composite = reduce_box(composite, k)[:preview.shape[0], :preview.shape[1]]
    a, b = over_white(composite), over_white(preview)
    diff = np.abs(a - b)
    mse = float(np.mean(diff ** 2))
    psnr = math.inf if mse == 0 else 10 * math.log10(255.0 ** 2 / mse)
    worst = diff.max(axis=2)
    return dict(k=k, psnr=psnr, max=float(worst.max()), over2=float(np.mean(np.round(worst) > 2) * 100))


def composite_of(doc) -> np.ndarray:
    bgra = np.frombuffer(doc.merged_image(), np.uint8).reshape(doc.height, doc.width, 4)
    return bgra[..., [2, 1, 0, 3]]


def preview_of(doc) -> np.ndarray | None:
    got = doc.preview_png()
    if got is None:
        return None
    return np.asarray(Image.open(io.BytesIO(got[0])).convert("RGBA"))


def main(argv=None) -> int:
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("files", nargs="*")
    ap.add_argument("--save", metavar="DIR", help="write <name>.composite.png and <name>.preview.png")
    args = ap.parse_args(argv)
    files = [Path(f) for f in args.files] or sorted(SAMPLES.glob("*.clip"))
    print("%-22s %11s %2s %9s %5s %7s %8s" % ("document", "canvas", "k", "PSNR dB", "max", "% > 2", "time s"))
    for path in files:
        doc = vellumio.ClipFile()
        if not doc.load(str(path)):
            print("%-22s load failed: %s" % (path.name, doc.error))
            continue
        t = time.perf_counter()
        comp = composite_of(doc)
        t = time.perf_counter() - t
        prev = preview_of(doc)
        if prev is None:
            print("%-22s no stored preview" % path.name)
            continue
        r = compare(comp, prev)
        print("%-22s %11s %2d %9.2f %5.0f %7.3f %8.3f" % (path.name, "%dx%d" % (doc.width, doc.height), r["k"],
                                                         r["psnr"], r["max"], r["over2"], t))
        if args.save:
            out = Path(args.save)
            out.mkdir(parents=True, exist_ok=True)
            Image.fromarray(comp, "RGBA").save(out / (path.stem + ".composite.png"))
            Image.fromarray(prev, "RGBA").save(out / (path.stem + ".preview.png"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
