"""A save killed at any moment leaves the target as it was or as the complete new file, never
anything else: the writer writes a temporary beside the target, flushes it and renames it over.

A child process loads a document, edits it and saves over its own source; the parent kills it
with SIGKILL after a random delay spread over the length of a save, and compares the target with
the old bytes and the new ones (the same edit saved without interruption). A temporary left by a
killed save is removed by a later save into the same folder, once its process is gone and it is
a minute old; nothing else is touched.

Each series runs once with one worker thread and twice with two (the block compression of the
pixel edits then runs on both), the last one killing anywhere from the edit to the end of the
save. The suite runs a short series; CLIP_KILL_TRIALS=N runs N trials per document and edit in each
(the long run: CLIP_KILL_TRIALS=25 gives 225 trials per series)."""
from __future__ import annotations

import os
import random
import signal
import subprocess
import sys
import time

import pytest

import clipbuild as cb
import vellumio

EDITS = ["attributes", "pixels", "added layer"]
SEED = 0x5EED

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="POSIX signals and rename")

CHILD = r"""
import os, sys
import vellumio

path, edit, side, threads, window = sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]), sys.argv[5]
vellumio.set_threads(threads)
w = vellumio.ClipWriter()
w.set_external_id_seed(%d)
w.load(path)
if window == "edit and save":
    sys.stdout.write("ready\n")
    sys.stdout.flush()
if edit == "attributes":
    w.set_layer_attr(2, name="Renamed", opacity=100, visible=0)
elif edit == "pixels":
    w.set_pixels(2, (bytes(range(0, 256, 3)) * (side * side * 4 // 85 + 1))[:side * side * 4], side, side)
elif edit == "added layer":
    w.add_layer(2, "Added", (bytes(range(0, 256, 5)) * (side * side * 4 // 51 + 1))[:side * side * 4], side, side)
target = sys.argv[6] if len(sys.argv) > 6 else path
if window == "save":
    sys.stdout.write("ready\n")
    sys.stdout.flush()
w.save(target)
sys.stdout.write("saved\n")
sys.stdout.flush()
""" % SEED


def noisy(side, seed):
    rng = random.Random(seed)
    return rng.randbytes(side * side * 4)


def document(side, layers, seed):
    """A document whose pixel data barely compresses, so that a save takes long enough to be
    interrupted in the middle of its write."""
    b = cb.ClipBuilder(side, side, preview=True)
    for i in range(layers):
        b.add_layer("L%d" % i, noisy(side, seed + i))
    return b.build()


DOCUMENTS = {"small": (200, 1), "medium": (700, 2), "large": (1200, 3)}


def start(path, edit, side, threads, window, target=None):
    args = [sys.executable, "-c", CHILD, str(path), edit, str(side), str(threads), window] + (
        [str(target)] if target else [])
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    assert proc.stdout.readline() == "ready\n", proc.stderr.read()
    return proc


# (worker threads, what the kill may interrupt, trials per document and edit in the suite): the
# block compression of the pixel edits runs on the worker threads, so with two threads the kill
# also lands in the middle of a parallel compression
RUNS = [
    pytest.param(1, "save", 4, id="one-thread-save"),
    pytest.param(2, "save", 2, id="two-threads-save"),
    pytest.param(2, "edit and save", 2, id="two-threads-edit-and-save"),
]


@pytest.fixture(scope="module")
def references(tmp_path_factory):
    """(name, side, old bytes, {edit: new bytes}) per document: each edit saved without
    interruption."""
    out = []
    folder = tmp_path_factory.mktemp("kill-reference")
    for name, (side, layers) in DOCUMENTS.items():
        old = document(side, layers, seed=len(out) * 10)
        src = folder / (name + ".clip")
        src.write_bytes(old)
        new = {}
        for edit in EDITS:
            target = folder / ("%s-%s.clip" % (name, edit.replace(" ", "-")))
            proc = start(src, edit, side, 1, "save", target)
            assert proc.stdout.readline() == "saved\n", proc.stderr.read()
            proc.communicate()
            assert proc.returncode == 0
            new[edit] = target.read_bytes()
            assert new[edit] != old and vellumio.validate(str(target)) == []
        out.append((name, side, old, new))
    return out


def timed(references, folder, threads, window):
    """{(document, edit): seconds from "ready" to "saved"}, each saved with `threads` workers; the
    bytes must be those of the one-thread save."""
    took = {}
    for name, side, old, new in references:
        src = folder / (name + ".clip")
        src.write_bytes(old)
        for edit in EDITS:
            target = folder / "timed.clip"
            proc = start(src, edit, side, threads, window, target)
            began = time.monotonic()
            assert proc.stdout.readline() == "saved\n", proc.stderr.read()
            took[name, edit] = time.monotonic() - began
            proc.communicate()
            assert proc.returncode == 0
            assert target.read_bytes() == new[edit]
    return took


@pytest.mark.parametrize("threads, window, trials", RUNS)
def test_a_killed_save_leaves_the_old_or_the_new_file(tmp_path, references, threads, window, trials):
    trials = int(os.environ.get("CLIP_KILL_TRIALS", trials))
    took = timed(references, tmp_path, threads, window)
    rng = random.Random(2026 + threads)
    outcomes = {"old": 0, "new": 0, "other": 0}
    others = []
    for name, side, old, new in references:
        for edit in EDITS:
            for trial in range(trials):
                path = tmp_path / (name + ".clip")
                path.write_bytes(old)
                proc = start(path, edit, side, threads, window)
                time.sleep(rng.uniform(0, 1.1 * took[name, edit]))
                proc.send_signal(signal.SIGKILL)
                proc.communicate()
                got = path.read_bytes()
                kind = "old" if got == old else "new" if got == new[edit] else "other"
                outcomes[kind] += 1
                if kind == "other":
                    others.append((name, edit, trial, len(got)))
    print("kill run, %d thread(s), kill during %s: %d trials over %d documents x %d edits: %r" % (
        threads, window, sum(outcomes.values()), len(references), len(EDITS), outcomes))
    assert others == []
    assert outcomes["other"] == 0 and sum(outcomes.values()) == len(references) * len(EDITS) * trials


def test_a_later_save_removes_what_killed_saves_left(tmp_path, references):
    name, side, old, new = references[0]
    path = tmp_path / "doc.clip"
    path.write_bytes(old)
    dead = subprocess.run([sys.executable, "-c", "import os; print(os.getpid())"], capture_output=True,
                          text=True).stdout.strip()
    sleeper = subprocess.Popen([sys.executable, "-c", "import time; time.sleep(120)"])
    live = str(sleeper.pid)
    left = {
        ".clip-save-%s-1" % dead: True,          # its process is gone: removed
        ".clip-save-%s-17" % dead: True,
        ".clip-save-%s-2" % live: False,         # its process still runs: kept
        ".clip-save-%s-3.bak" % dead: False,     # not a name the writer makes: kept
        ".clip-save-notes": False,
        "clip-save-%s-4" % dead: False,
    }
    minute_ago = time.time() - 120
    for entry in left:
        (tmp_path / entry).write_bytes(b"partial")
        os.utime(tmp_path / entry, (minute_ago, minute_ago))
    fresh = tmp_path / (".clip-save-%s-99" % dead)
    fresh.write_bytes(b"being written")           # too young to be taken for a leftover: kept
    try:
        w = vellumio.ClipWriter()
        w.load(str(path))
        w.save(str(path))
    finally:
        sleeper.kill()
        sleeper.wait()
    for entry, removed in left.items():
        assert (tmp_path / entry).exists() is not removed, entry
    assert fresh.exists()
