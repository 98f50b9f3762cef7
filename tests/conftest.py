"""Shared fixtures: small documents made by clipbuild, the real sample folder, a file writer."""
import sys
from pathlib import Path

import pytest

TESTS_DIR = Path(__file__).resolve().parent
if str(TESTS_DIR) not in sys.path:
    sys.path.insert(0, str(TESTS_DIR))

import clipbuild as cb  # noqa: E402

SAMPLES_DIR = TESTS_DIR.parents[1] / "shared" / "samples"
W, H = 64, 48                       # canvas of the fixture documents


def sample_paths():
    """Paths (str) of the real documents, sorted by name; empty when the folder is absent,
    so `@pytest.mark.parametrize("path", sample_paths())` skips then."""
    if not SAMPLES_DIR.is_dir():
        return []
    return sorted(str(p) for p in SAMPLES_DIR.glob("*.clip"))


@pytest.fixture
def samples_dir():
    """The folder of real documents; the test is skipped when it is absent."""
    if not SAMPLES_DIR.is_dir():
        pytest.skip("sample documents are absent (../shared/samples)")
    return SAMPLES_DIR


@pytest.fixture(scope="session")
def minimal_clip():
    """64 x 48 canvas, 72 dpi; one raster layer "Paint" (MainId 2) = cb.pattern(64, 48), opaque."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Paint", cb.pattern(W, H))
    return b.build()


@pytest.fixture(scope="session")
def two_layers():
    """64 x 48 canvas; "Bottom" (MainId 2) = cb.pattern(64, 48, seed=1), opaque, then "Top"
    (MainId 3) = cb.pattern(64, 48, seed=2, alpha=None), alpha varying, opacity 256, normal."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("Bottom", cb.pattern(W, H, seed=1))
    b.add_layer("Top", cb.pattern(W, H, seed=2, alpha=None))
    return b.build()


@pytest.fixture(scope="session")
def folder_with_clip():
    """64 x 48 canvas; folder "Folder" (MainId 2, composite 0) holding "Base" (MainId 3) =
    cb.rect(64, 48, (16, 8, 48, 40), (255, 0, 0, 255)) and above it "Clipped" (MainId 4,
    LayerClip 1) = cb.pattern(64, 48, seed=3)."""
    b = cb.ClipBuilder(W, H)
    folder = b.add_folder("Folder")
    b.add_layer("Base", cb.rect(W, H, (16, 8, 48, 40), (255, 0, 0, 255)), parent=folder)
    b.add_layer("Clipped", cb.pattern(W, H, seed=3), parent=folder, clip=1)
    return b.build()


@pytest.fixture
def write_clip(tmp_path):
    """write_clip(data, name="doc.clip") -> str path of a new file in tmp_path holding data."""
    def write(data, name="doc.clip"):
        path = tmp_path / name
        path.write_bytes(data)
        return str(path)
    return write
