"""PSD and OpenRaster exports opened by real applications: GIMP renders every PSD and lists its
layers, Krita renders every OpenRaster file; each render is compared with vellumio's composite
(PSNR of RGB over white) against the level reached per document, so a regression shows.

Without GIMP or Krita these tests skip, except in CI (the variable CI set), where a missing
program is a failure: .ci/run installs them."""
import os
import sys
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import H, W, sample_paths

vellumio = pytest.importorskip("vellumio")
pytest.importorskip("numpy")
pytest.importorskip("PIL.Image")

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))
import export_clients as clients  # noqa: E402

IN_CI = bool(os.environ.get("CI"))
DEMO = REPO / "demo" / "demo.clip"

# PSNR (dB) each client reached per document, less a margin: the floors of the regression check.
# 99 means identical to vellumio's composite. Figures below 40 dB are explained in the notes of
# the export (a mode or feature the client draws differently). vector-offset (GIMP, 73 dB) and
# vector-strokes (Krita, 40.5 dB) moved when vector lines became thinner: more partly covered
# line pixels over clipped layers, which the clients round or clip differently.
GIMP_PSD = {
    "adjustment-icon": 10, "clipping": 98, "folders-masks": 53, "gradient-map": 22,
    "large-canvas": 98, "many-layers": 98, "mask-icon": 82, "masked-fills": 98,
    "moved-text-ok": 60, "moved-text": 98, "multi-string-text": 11.5, "scaled-material": 98,
    "text-border": 61, "text-layer": 98, "tone-effect": 81, "transformed-material": 98,
    "vector-offset": 72, "vector-strokes": 98, "wide-logo": 98, "demo": 62, "fixture": 30,
}
KRITA_ORA = {
    "adjustment-icon": 10, "clipping": 98, "folders-masks": 62, "gradient-map": 22,
    "large-canvas": 98, "many-layers": 98, "mask-icon": 98, "masked-fills": 84,
    "moved-text-ok": 73, "moved-text": 98, "multi-string-text": 11.5, "scaled-material": 98,
    "text-border": 72, "text-layer": 98, "tone-effect": 93, "transformed-material": 98,
    "vector-offset": 82, "vector-strokes": 40, "wide-logo": 98, "demo": 59, "fixture": 30,
}


def require(available, program):
    if available:
        return
    if IN_CI:
        pytest.fail(f"{program} is not installed; CI needs it (.ci/run installs it)")
    pytest.skip(f"{program} is not installed (apt-get install krita gimp xvfb xauth)")


def fixture_doc():
    """Folders, a clipping group, a mask, blend modes and opacity, drawn the same way by
    vellumio and by both clients."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Paper", cb.solid(W, H, (250, 245, 230, 255)))
    iso = b.add_folder("Isolated", opacity=200)
    b.add_layer("Base", cb.rect(W, H, (8, 6, 40, 30), (200, 30, 30, 255)), parent=iso,
                mask=bytes(255 if x < 30 else 0 for y in range(H) for x in range(W)))
    b.add_layer("Clipped", cb.rect(W, H, (20, 0, 64, 48), (20, 160, 40, 255)), parent=iso, clip=1)
    b.add_layer("Multiply", cb.rect(W, H, (30, 20, 60, 44), (90, 90, 220, 255)), composite=2, opacity=180)
    return b.build()


def documents(tmp_root):
    fixture = tmp_root / "fixture.clip"
    fixture.write_bytes(fixture_doc())
    paths = [Path(p) for p in sample_paths()] + ([DEMO] if DEMO.is_file() else []) + [fixture]
    return {p.stem: p for p in paths}


@pytest.fixture(scope="module")
def exported(tmp_path_factory):
    """Every document exported to PSD and OpenRaster: stem -> (doc, psd warnings, work dir)."""
    work = tmp_path_factory.mktemp("clients")
    out = {}
    for stem, path in documents(work).items():
        doc = vellumio.ClipFile()
        assert doc.load(str(path)), doc.error
        warnings = doc.export(str(work / f"{stem}.psd"))
        doc.export(str(work / f"{stem}.ora"))
        out[stem] = (doc, warnings)
    return work, out


@pytest.fixture(scope="module")
def gimp_run(exported):
    """One GIMP run over every PSD: its output text (renders and listings land in the work
    folder)."""
    require(clients.gimp_available(), "GIMP (gimp-console)")
    work, docs = exported
    jobs = [(work / f"{s}.psd", work / f"{s}.gimp.png", work / f"{s}.gimp.txt") for s in docs]
    return clients.run_gimp(jobs)


STEMS = [Path(p).stem for p in sample_paths()] + (["demo"] if DEMO.is_file() else []) + ["fixture"]


@pytest.mark.parametrize("stem", STEMS)
def test_gimp_renders_psd(exported, gimp_run, stem):
    work, docs = exported
    doc, warnings = docs[stem]
    png = work / f"{stem}.gimp.png"
    assert png.is_file(), f"GIMP wrote no render:\n{gimp_run[-2000:]}"
    value = clients.psnr(png, clients.merged_rgba(doc))
    assert value >= GIMP_PSD[stem], f"{stem}: {value:.2f} dB"


@pytest.mark.parametrize("stem", STEMS)
def test_gimp_lists_the_tree(exported, gimp_run, stem):
    work, docs = exported
    doc, warnings = docs[stem]
    listing = work / f"{stem}.gimp.txt"
    assert listing.is_file(), f"GIMP wrote no listing:\n{gimp_run[-2000:]}"
    assert clients.tree_differences(doc, listing, clients.left_out_adjustments(warnings)) == []


def test_gimp_reports_no_execution_error(gimp_run):
    assert "execution error" not in gimp_run


@pytest.mark.parametrize("stem", STEMS)
def test_krita_renders_ora(exported, stem):
    require(clients.krita_available(), "Krita with xvfb-run")
    work, docs = exported
    doc, _ = docs[stem]
    png = work / f"{stem}.krita-ora.png"
    output = clients.run_krita(work / f"{stem}.ora", png, work / "krita-home")
    assert png.is_file(), f"Krita wrote no render:\n{output[-2000:]}"
    value = clients.psnr(png, clients.merged_rgba(doc))
    assert value >= KRITA_ORA[stem], f"{stem}: {value:.2f} dB"
