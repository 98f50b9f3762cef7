"""A document's file changed by another program after the load: truncated, overwritten in place,
rewritten with another document, removed, or replaced by a rename. Every read then gives the
document as it was loaded, or raises RuntimeError("the file changed on disk since it was
loaded"); none kills the process (a reader that kept reading a mapping of the file died of
SIGBUS). Each case runs in a child interpreter so that a signal fails one case instead of the
session; the child reads once before the change and once after, and reports which of the two
outcomes it saw.

The change is noticed by a short read or by the file's size or modification time, so the file's
modification time is set an hour back before the load: a change within the timestamp granularity
of the previous write and of the same size is not detectable that way (the reads then decode what
the file holds, within the same bounds as any damaged file)."""
from __future__ import annotations

import json
import os
import subprocess
import sys
import time

import pytest

import clipbuild as cb

W, H = 300, 280          # two block columns and rows, so blocks sit all over the file

pytestmark = pytest.mark.skipif(not sys.platform.startswith("linux"), reason="POSIX file semantics")

CHILD = r"""
import json, os, sys
import vellumio

call, change, path, other = sys.argv[1:5]

def run(doc):
    if call == "layer_image":
        return doc.layer_image(1)
    if call == "layer_region":
        return doc.layer_region(1, 200, 200, 90, 70)
    if call == "merged_image":
        return doc.merged_image()
    if call == "check":
        return doc.check()
    if call == "preview_png":
        return doc.preview_png()
    raise SystemExit("unknown call " + call)

def sqli_end(data):
    pos = int.from_bytes(data[16:24], "big")
    while pos + 16 <= len(data):
        tag, size = data[pos:pos + 8], int.from_bytes(data[pos + 8:pos + 16], "big")
        if tag == b"CHNKExta":
            size = 56 + int.from_bytes(data[pos + 64:pos + 72], "big")
        if tag == b"CHNKSQLi":
            return pos + 16 + size
        pos += 16 + size
    raise SystemExit("no database")

doc = vellumio.ClipFile()
assert doc.load(path), doc.error
before = run(doc)
data = open(path, "rb").read()
if change == "truncate to 0":
    os.truncate(path, 0)
elif change == "truncate to half":
    os.truncate(path, len(data) // 2)
elif change == "truncate to the database end":
    os.truncate(path, sqli_end(data))
elif change == "zeros over the blocks":
    with open(path, "r+b") as f:
        f.seek(200)
        f.write(bytes(sqli_end(data) - 200 - 4096))
elif change == "rewritten with another document":
    with open(path, "r+b") as f:
        f.write(open(other, "rb").read())
        f.truncate()
elif change == "truncated then regrown":
    os.truncate(path, 100)
    os.truncate(path, len(data))
elif change == "deleted":
    os.unlink(path)
elif change == "renamed over":
    os.rename(other, path)
else:
    raise SystemExit("unknown change " + change)
try:
    after = run(doc)
    outcome = "as loaded" if after == before else "different"
except RuntimeError as e:
    outcome = "error: " + str(e)
print(json.dumps(outcome))
"""

CALLS = ["layer_image", "layer_region", "merged_image", "check", "preview_png"]
CHANGED = "error: the file changed on disk since it was loaded"
# change -> outcome of the calls that read the file; preview_png reads only the database, which
# is the load's private copy, so it always gives the preview as loaded
CHANGES = {
    "truncate to 0": CHANGED,
    "truncate to half": CHANGED,
    "truncate to the database end": CHANGED,
    "zeros over the blocks": CHANGED,
    "rewritten with another document": CHANGED,
    "truncated then regrown": CHANGED,
    "deleted": "as loaded",
    "renamed over": "as loaded",
}


def document(seed):
    b = cb.ClipBuilder(W, H, preview=True)
    b.add_layer("Under", cb.pattern(W, H, seed=seed))
    b.add_layer("Over", cb.pattern(W, H, seed=seed + 1, alpha=None), opacity=200)
    return b.build()


@pytest.fixture(scope="module")
def documents():
    return document(1), document(7)


def cases():
    for change, outcome in CHANGES.items():
        for call in CALLS:
            want = "as loaded" if call == "preview_png" else outcome
            yield pytest.param(change, call, want, id="%s-%s" % (change.replace(" ", "-"), call))


@pytest.mark.parametrize("change, call, want", cases())
def test_reads_after_the_file_changed(tmp_path, documents, change, call, want):
    path, other = tmp_path / "doc.clip", tmp_path / "other.clip"
    path.write_bytes(documents[0])
    other.write_bytes(documents[1])
    hour_ago = time.time() - 3600
    os.utime(path, (hour_ago, hour_ago))
    proc = subprocess.run([sys.executable, "-c", CHILD, call, change, str(path), str(other)],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert json.loads(proc.stdout) == want

