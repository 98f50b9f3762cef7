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
CALLS = %r

def run(doc, call):
    if call == "layer_image":
        return doc.layer_image(1)
    if call == "layer_region":
        return doc.layer_region(1, 200, 200, 90, 70)
    if call == "merged_image":
        return doc.merged_image()
    if call == "layer_image_into":
        out = bytearray(doc.layers[1].width * doc.layers[1].height * 4)
        doc.layer_image_into(1, out)
        return bytes(out)
    if call == "merged_image_into":
        out = bytearray(doc.width * doc.height * 4)
        doc.merged_image_into(out, "rgba")
        return bytes(out)
    if call == "check":
        return doc.check()
    if call == "preview_png":
        return doc.preview_png()
    if call in ("export psd", "export ora"):
        out = path + ".out." + call[-3:]
        warnings = doc.export(out)
        with open(out, "rb") as f:
            return warnings, f.read()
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

source = sys.argv[5]
doc = vellumio.ClipFile()
if source == "bytes":
    assert doc.load_bytes(open(path, "rb").read()), doc.error
else:
    assert doc.load(path), doc.error
calls = CALLS if call == "every call" else [call]
before = [run(doc, call) for call in calls]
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
outcomes = []
for call, was in zip(calls, before):
    try:
        outcomes.append("as loaded" if run(doc, call) == was else "different")
    except RuntimeError as e:
        outcomes.append("error: " + str(e))
print(json.dumps(outcomes if len(calls) > 1 else outcomes[0]))
"""

CALLS = ["layer_image", "layer_region", "merged_image", "layer_image_into", "merged_image_into", "check", "preview_png", "export psd", "export ora"]
CHILD = CHILD % (CALLS,)
CHANGED = "error: the file changed on disk since it was loaded"
# change -> outcome of the calls that read the file (an export's message starts "export failed: ");
# preview_png reads only the database, which is the load's private copy, so it always gives the
# preview as loaded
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
            if call.startswith("export"):
                want = want.replace("error: ", "error: export failed: ")
            yield pytest.param(change, call, want, id="%s-%s" % (change.replace(" ", "-"), call))


@pytest.mark.parametrize("change, call, want", list(cases()))
def test_reads_after_the_file_changed(tmp_path, documents, change, call, want):
    path, other = tmp_path / "doc.clip", tmp_path / "other.clip"
    path.write_bytes(documents[0])
    other.write_bytes(documents[1])
    hour_ago = time.time() - 3600
    os.utime(path, (hour_ago, hour_ago))
    proc = subprocess.run([sys.executable, "-c", CHILD, call, change, str(path), str(other), "file"],
                          capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert json.loads(proc.stdout) == want


@pytest.mark.parametrize("change", list(CHANGES))
def test_a_document_opened_from_bytes_ignores_its_file(tmp_path, documents, change):
    """load_bytes copies the bytes: whatever happens to the file they came from afterwards, every
    call gives the document as loaded (one child per change runs them all)."""
    path, other = tmp_path / "doc.clip", tmp_path / "other.clip"
    path.write_bytes(documents[0])
    other.write_bytes(documents[1])
    proc = subprocess.run([sys.executable, "-c", CHILD, "every call", change, str(path), str(other), "bytes"],
                          capture_output=True, text=True, timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-2000:])
    assert json.loads(proc.stdout) == ["as loaded"] * len(CALLS)

