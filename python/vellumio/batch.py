"""Many documents at once: one job per document on any concurrent.futures.Executor.

    from concurrent.futures import ProcessPoolExecutor
    from vellumio.batch import map_documents, render_png

    outcomes = map_documents(render_png, paths, ProcessPoolExecutor(), out_dir="renders")

A process pool uses every core of one machine; a Dask cluster spreads the same jobs over many
(``dask_executor("tcp://scheduler:8786")`` or ``distributed.Client(...).get_executor()``). Every
job runs in a worker; a document that fails (unreadable, not a .clip file, a failing call) becomes
an Outcome with its error text and the other documents go on. The jobs given here are plain
module-level functions, so they pickle for any executor; your own job must pickle too (a
module-level function, or functools.partial of one).
"""
from __future__ import annotations

import os
from concurrent.futures import Executor, ProcessPoolExecutor, as_completed
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Iterable, List, Optional, Union

__all__ = ["Outcome", "map_documents", "dask_executor", "render_png", "thumbnail_png", "export_layers"]

PathLike = Union[str, "os.PathLike[str]"]


@dataclass
class Outcome:
    """What one document's job gave: `value` on success, `error` (one line) on failure."""
    path: str
    value: Any = None
    error: Optional[str] = None

    @property
    def ok(self) -> bool:
        return self.error is None


def _run(job: Callable[..., Any], path: str, kwargs: dict) -> Outcome:
    # Runs in the worker: exceptions become text here, so nothing unpicklable travels back.
    try:
        return Outcome(path, job(path, **kwargs))
    except Exception as exc:   # one bad document must not stop the batch
        return Outcome(path, error=f"{type(exc).__name__}: {exc}")


def map_documents(job: Callable[..., Any], paths: Iterable[PathLike], executor: Optional[Executor] = None,
                  *, on_done: Optional[Callable[[Outcome], None]] = None, threads: int = 1,
                  **kwargs: Any) -> List[Outcome]:
    """Run ``job(path, **kwargs)`` for every path, one task per document, on `executor` (any
    concurrent.futures.Executor: a process pool, a Dask client's executor, a thread pool). None
    makes a process pool of one worker per core for the call. Returns one Outcome per path, in the
    order of `paths`; `on_done(outcome)` is called as each document finishes (progress). A job
    that raises, or a worker that dies, gives that document's Outcome an error; the rest go on.
    `threads` is vellumio.set_threads inside each worker (1: the workers already fill the cores)."""
    paths = [os.fspath(p) for p in paths]
    own = executor is None
    if own:
        executor = ProcessPoolExecutor(max_workers=max(1, min(len(paths), os.cpu_count() or 1)))
    outcomes: List[Optional[Outcome]] = [None] * len(paths)
    try:
        futures = {executor.submit(_run, _with_threads, p, {"job": job, "threads": threads, "kwargs": kwargs}): i
                   for i, p in enumerate(paths)}
        for future in as_completed(futures):
            i = futures[future]
            try:
                outcome = future.result()
            except Exception as exc:   # the worker itself failed (killed, unpicklable result)
                outcome = Outcome(paths[i], error=f"{type(exc).__name__}: {exc}")
            outcomes[i] = outcome
            if on_done is not None:
                on_done(outcome)
    finally:
        if own:
            executor.shutdown()
    return [o for o in outcomes if o is not None]


def _with_threads(path: str, job: Callable[..., Any], threads: int, kwargs: dict) -> Any:
    from . import set_threads
    set_threads(threads)
    return job(path, **kwargs)


def dask_executor(address: str) -> Executor:
    """A concurrent.futures executor over an existing Dask cluster (its scheduler's address), for
    map_documents. Needs the optional `distributed` package (pip install "vellumio[dask]")."""
    try:
        from distributed import Client
    except ImportError as exc:   # pragma: no cover - depends on the environment
        raise ImportError("--dask needs the 'distributed' package: pip install \"vellumio[dask]\"") from exc
    return Client(address).get_executor()


# ---------------------------------------------------------------------------------------------
# Ready-made jobs (module-level, so they pickle)

def _open(path: str):
    from . import ClipFile
    if not Path(path).is_file():
        raise OSError(f"{path}: no such file")
    doc = ClipFile()
    if not doc.load(path):
        raise ValueError(f"cannot read as a .clip document: {doc.error or 'load failed'}")
    return doc


def _target(path: str, out_dir: PathLike, suffix: str) -> Path:
    out = Path(out_dir) / (Path(path).stem + suffix)
    out.parent.mkdir(parents=True, exist_ok=True)
    return out


def render_png(path: str, out_dir: PathLike) -> str:
    """The flattened canvas of `path` as OUT_DIR/<name>.png; returns the PNG's path."""
    from .cli import bgra_to_rgba, encode_png
    doc = _open(path)
    if doc.width <= 0 or doc.height <= 0:
        raise ValueError(f"the canvas is empty ({doc.width} x {doc.height})")
    out = _target(path, out_dir, ".png")
    out.write_bytes(encode_png(bgra_to_rgba(doc.merged_image()), doc.width, doc.height))
    return str(out)


def thumbnail_png(path: str, out_dir: PathLike, size: int = 256) -> str:
    """A thumbnail of `path` (long side at most `size`) as OUT_DIR/<name>.png."""
    from .cli import encode_png, thumbnail_pixels
    doc = _open(path)
    rgba, w, h = thumbnail_pixels(doc, size)
    out = _target(path, out_dir, ".png")
    out.write_bytes(encode_png(rgba, w, h))
    return str(out)


def export_layers(path: str, out_dir: PathLike, layers: Optional[List[str]] = None) -> str:
    """Every layer of `path` (or the selected ones) as PNG plus manifest.json in OUT_DIR; returns
    a one-line summary."""
    from .cli import Progress, export_document, select_layers
    doc = _open(path)
    selected = select_layers(doc, layers, Path(path))
    manifest = export_document(doc, Path(path), Path(out_dir), selected, Progress(0, "", True))
    written = sum(1 for r in manifest["layers"] if r["file"])
    return f"{path}: {written} layer images and manifest.json in {out_dir}"
