"""Open vellumio's PSD and OpenRaster exports in real applications and compare what they draw
with vellumio's own composite.

GIMP (gimp-console, Script-Fu batch) loads each PSD, merges the visible layers and writes a PNG,
and lists every layer (name, visibility, opacity, mode, offsets, mask, nesting); Krita
(`krita --export` under xvfb-run, with a HOME of its own) renders PSD and OpenRaster files to
PNG. Renders are compared by PSNR of RGB composited over white.

    python tools/export_clients.py [DOCUMENTS...]      (default: ../shared/samples and the demo)

prints the table per document and client. The tests in tests/test_export_clients.py use the
same functions.
"""
from __future__ import annotations

import math
import os
import re
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path
from typing import Dict, Iterable, List, Optional, Sequence, Tuple

REPO = Path(__file__).resolve().parents[1]
GIMP = "gimp-console"
KRITA = "krita"
XVFB = "xvfb-run"

# Script-Fu: merge the visible layers of a loaded file and save them as PNG; list the layers
# top first as depth, name, visible, opacity, mode, x, y, mask, group (tab separated).
SCRIPT = r"""
(define (vellumio-render in png)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (layer (car (gimp-image-merge-visible-layers image CLIP-TO-IMAGE))))
    (gimp-layer-resize-to-image-size layer)
    (file-png-save RUN-NONINTERACTIVE image layer png png 0 6 0 0 0 0 0)
    (gimp-image-delete image)))
(define (vellumio-walk-layers out layers depth)
  (for-each
    (lambda (l)
      (let ((offs (gimp-drawable-offsets l)))
        (display depth out) (display "\t" out)
        (display (car (gimp-item-get-name l)) out) (display "\t" out)
        (display (car (gimp-item-get-visible l)) out) (display "\t" out)
        (display (car (gimp-layer-get-opacity l)) out) (display "\t" out)
        (display (car (gimp-layer-get-mode l)) out) (display "\t" out)
        (display (car offs) out) (display "\t" out)
        (display (cadr offs) out) (display "\t" out)
        (display (if (= -1 (car (gimp-layer-get-mask l))) 0 1) out) (display "\t" out)
        (display (car (gimp-item-is-group l)) out)
        (newline out)
        (if (= 1 (car (gimp-item-is-group l)))
            (vellumio-walk-layers out (vector->list (cadr (gimp-item-get-children l))) (+ depth 1)))))
    layers))
(define (vellumio-walk in listing)
  (let* ((image (car (gimp-file-load RUN-NONINTERACTIVE in in)))
         (out (open-output-file listing)))
    (vellumio-walk-layers out (vector->list (cadr (gimp-image-get-layers image))) 0)
    (close-output-port out)
    (gimp-image-delete image)))
"""

GIMP_WRAPPER = "Group added by GIMP"


def have(program: str) -> bool:
    return shutil.which(program) is not None


def gimp_available() -> bool:
    return have(GIMP)


def krita_available() -> bool:
    return have(KRITA) and have(XVFB)


def _scheme_string(path: Path) -> str:
    return '"' + str(path).replace("\\", "\\\\").replace('"', '\\"') + '"'


def run_gimp(jobs: Sequence[Tuple[Path, Path, Path]], timeout: int = 600) -> str:
    """One gimp-console run for every (psd, png, listing) job: render and list each file.
    Returns GIMP's output; a file that fails leaves its outputs missing and an "execution error"
    line in the output."""
    with tempfile.TemporaryDirectory() as tmp:
        script = Path(tmp) / "vellumio.scm"
        script.write_text(SCRIPT, encoding="utf-8")
        # definitions do not outlive their batch command: each command loads the script
        load = f"(load {_scheme_string(script)})"
        args = [GIMP, "-i", "-d", "-f"]
        for psd, png, listing in jobs:
            args += ["-b", f"(begin {load} (vellumio-render {_scheme_string(psd)} {_scheme_string(png)}))",
                     "-b", f"(begin {load} (vellumio-walk {_scheme_string(psd)} {_scheme_string(listing)}))"]
        args += ["-b", "(gimp-quit 0)"]
        env = dict(os.environ, HOME=tmp)
        # gimp-console exits 0 even when a batch command fails, and waits forever without the
        # final gimp-quit: the caller checks the outputs, and the run is bounded
        result = subprocess.run(["timeout", str(timeout)] + args, capture_output=True, text=True,
                                errors="replace", env=env, stdin=subprocess.DEVNULL)
        return result.stdout + result.stderr


def run_krita(src: Path, png: Path, home: Path, timeout: int = 300) -> str:
    """Render one PSD or OpenRaster file to PNG with Krita. Returns Krita's output."""
    home.mkdir(parents=True, exist_ok=True)
    env = dict(os.environ, HOME=str(home), XDG_RUNTIME_DIR=str(home), QT_QPA_PLATFORM="xcb")
    for _ in range(3):
        result = subprocess.run(["timeout", str(timeout), XVFB, "-a", KRITA, "--export", "--export-filename",
                                 str(png), str(src)], capture_output=True, text=True, errors="replace",
                                env=env, stdin=subprocess.DEVNULL)
        text = result.stdout + result.stderr + f"\nexit status {result.returncode}"
        # two X servers started at once by xvfb-run -a can race for one display number: again
        if "could not connect to display" not in text:
            break
    return text


def over_white(rgba):
    import numpy as np
    a = rgba[..., 3:4].astype(np.float64) / 255.0
    return rgba[..., :3].astype(np.float64) * a + 255.0 * (1.0 - a)


def psnr(png: Path, reference_rgba) -> float:
    """PSNR in dB of the PNG against the reference (H x W x 4 RGBA array), RGB over white;
    99 for identical images, 0 when the sizes differ."""
    import numpy as np
    from PIL import Image
    with Image.open(png) as image:
        got = np.asarray(image.convert("RGBA"))
    if got.shape != reference_rgba.shape:
        return 0.0
    mse = float(np.mean((over_white(got) - over_white(reference_rgba)) ** 2))
    return 99.0 if mse == 0 else min(99.0, 10 * math.log10(255.0 ** 2 / mse))


def merged_rgba(doc):
    import numpy as np
    a = np.frombuffer(doc.merged_image(), dtype=np.uint8).reshape(doc.height, doc.width, 4)
    return a[..., [2, 1, 0, 3]]


def gimp_tree(listing: Path) -> List[Tuple[int, str, int, float, int]]:
    """The listing as (depth, name, visible, opacity, mask), top first, with GIMP's wrapper
    groups around clipped layers removed (their children move up one level) and the " #N" GIMP
    appends to repeated names dropped."""
    rows = []
    for line in listing.read_text(encoding="utf-8", errors="replace").splitlines():
        parts = line.split("\t")
        if len(parts) != 9:
            continue
        rows.append((int(parts[0]), parts[1], int(parts[2]), float(parts[3]), int(parts[7])))
    out, lifted = [], []   # lifted: depths of the wrapper groups still open
    for depth, name, visible, opacity, mask in rows:
        while lifted and depth <= lifted[-1]:
            lifted.pop()
        if name.startswith(GIMP_WRAPPER):
            lifted.append(depth)
            continue
        out.append((depth - len(lifted), re.sub(r" #\d+$", "", name), visible, opacity, mask))
    return out


def vellumio_tree(doc, left_out=(), adjustments=True) -> List[Tuple[int, str, int, float]]:
    """The document's tree top first as (depth, name, visible, opacity percent), without the
    adjustment layers the export left out (without any with adjustments=False)."""
    out = []

    def walk(children, depth):
        for i in reversed(children):
            info = doc.layers[i]
            if info.is_filter and (info.name in left_out or not adjustments):
                continue
            passthrough = info.is_group and info.composite_raw == 30
            opacity = 100.0 if passthrough else min(info.opacity_raw, 255) / 255 * 100
            out.append((depth, info.name, int(info.visible), opacity))
            if info.is_group:
                walk(list(info.children), depth + 1)

    walk(list(doc.roots), 0)
    return out


def tree_differences(doc, listing: Path, left_out=()) -> List[str]:
    """What GIMP's listing of the PSD says differently from the document's tree. GIMP imports
    no adjustment layers, so they are left out of the comparison."""
    mine = vellumio_tree(doc, left_out, adjustments=False)
    theirs = gimp_tree(listing)
    problems = []
    if [(d, n) for d, n, _, _ in mine] != [(d, n) for d, n, _, _, _ in theirs]:
        problems.append("layer names or nesting differ: " +
                        repr([(d, n) for d, n, _, _ in mine]) + " vs " + repr([(d, n) for d, n, _, _, _ in theirs]))
        return problems
    for (d, name, visible, opacity), (_, _, gv, go, _) in zip(mine, theirs):
        if visible != gv:
            problems.append(f"{name!r}: visible {visible} in vellumio, {gv} in GIMP")
        if abs(opacity - go) > 0.5:
            problems.append(f"{name!r}: opacity {opacity:.1f} % in vellumio, {go:.1f} % in GIMP")
    return problems


def left_out_adjustments(warnings: Iterable[str]) -> set:
    return {w.split("'")[1] for w in warnings if "adjustment" in w and "left out" in w}


def default_documents() -> List[Path]:
    samples = REPO.parent.parent / "shared" / "samples"
    docs = sorted(samples.glob("*.clip")) if samples.is_dir() else []
    demo = REPO / "demo" / "demo.clip"
    return docs + ([demo] if demo.is_file() else [])


def measure(documents: Sequence[Path], work: Path, krita_psd: bool = True) -> Dict[str, dict]:
    """Export every document, render with every client present, return per document the
    PSNR of each client (None when it did not render) and GIMP's tree differences."""
    import vellumio
    results: Dict[str, dict] = {}
    docs = {}
    jobs = []
    for path in documents:
        doc = vellumio.ClipFile()
        if not doc.load(str(path)):
            continue
        stem = path.stem
        psd, ora = work / f"{stem}.psd", work / f"{stem}.ora"
        warnings = doc.export(str(psd))
        doc.export(str(ora))
        docs[stem] = (doc, warnings)
        results[stem] = {"gimp_psd": None, "krita_psd": None, "krita_ora": None, "tree": None}
        jobs.append((psd, work / f"{stem}.gimp.png", work / f"{stem}.gimp.txt"))
    if gimp_available() and jobs:
        run_gimp(jobs)
        for psd, png, listing in jobs:
            doc, warnings = docs[psd.stem]
            if png.is_file():
                results[psd.stem]["gimp_psd"] = psnr(png, merged_rgba(doc))
            if listing.is_file():
                results[psd.stem]["tree"] = tree_differences(doc, listing, left_out_adjustments(warnings))
    if krita_available():
        home = work / "krita-home"
        for stem, (doc, _) in docs.items():
            kinds = ("ora", "psd") if krita_psd else ("ora",)
            for kind in kinds:
                png = work / f"{stem}.krita-{kind}.png"
                run_krita(work / f"{stem}.{kind}", png, home)
                if png.is_file():
                    results[stem][f"krita_{kind}"] = psnr(png, merged_rgba(doc))
    return results


def main(argv: Optional[Sequence[str]] = None) -> int:
    args = list(sys.argv[1:] if argv is None else argv)
    documents = [Path(a) for a in args] or default_documents()
    with tempfile.TemporaryDirectory() as tmp:
        results = measure(documents, Path(tmp))

    def cell(v):
        return "   -  " if v is None else f"{v:6.2f}"

    print(f"{'document':26} {'GIMP PSD':>9} {'Krita PSD':>9} {'Krita ORA':>9}  GIMP tree")
    for stem, r in results.items():
        tree = "-" if r["tree"] is None else ("same" if not r["tree"] else "; ".join(r["tree"])[:120])
        print(f"{stem:26} {cell(r['gimp_psd']):>9} {cell(r['krita_psd']):>9} {cell(r['krita_ora']):>9}  {tree}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
