"""CLIP STUDIO PAINT (.clip) lazy reader. Mirrors strataio's read API; see tools/orvane.py for the strataio-compatible facade."""
# The package: the compiled core (`vellumio._core`) re-exported under the package's name, plus
# the Python modules beside it: `cli` (the `vellumio` command, also `python -m vellumio`),
# `facade` (numpy/Pillow-friendly documents, also importable as `orvane`) and `editor` (edits
# from Python and the shell, also importable as `orvane_write`).
from ._core import (ClipFile, ClipWriter, DamageWarning, LayerInfo, OffscreenAttr, codec, get_threads, memory_budget,
                    set_memory_budget, set_threads,
                    validate)

__version__ = "0.2.0"

# `vellumio.open`: documents from paths, bytes or file objects, composited in part, edited in
# memory and saved once (the module `document`)
from . import document  # noqa: E402
from .document import ClipFormatError, Document, Layer, open, to_numpy, to_pil  # noqa: E402

__all__ = ["ClipFile", "ClipFormatError", "ClipWriter", "DamageWarning", "Document", "Layer", "LayerInfo",
           "OffscreenAttr", "codec", "document", "get_threads", "memory_budget", "open", "set_memory_budget",
           "set_threads", "to_numpy", "to_pil", "validate", "__version__"]
