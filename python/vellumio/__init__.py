"""CLIP STUDIO PAINT (.clip) lazy reader. Mirrors strataio's read API; see tools/orvane.py for the strataio-compatible facade."""
# The package: the compiled core (`vellumio._core`) re-exported under the package's name, plus
# the Python modules beside it: `cli` (the `vellumio` command, also `python -m vellumio`),
# `facade` (numpy/Pillow-friendly documents, also importable as `orvane`) and `editor` (edits
# from Python and the shell, also importable as `orvane_write`).
from ._core import (ClipFile, ClipWriter, DamageWarning, LayerInfo, OffscreenAttr, codec, get_threads, set_threads,
                    validate)

__version__ = "0.2.0"

__all__ = ["ClipFile", "ClipWriter", "DamageWarning", "LayerInfo", "OffscreenAttr", "codec", "get_threads",
           "set_threads", "validate", "__version__"]
