"""The embedded database is untrusted input, its schema included. The file's triggers never run on
the reader's or the writer's statements, a view standing where a table belongs is refused with a
clear error instead of being run, functions called from the schema must be innocuous, and every
statement runs under a work budget.

Each document is read and edited in a child interpreter with an alarm, so a hang fails one case
instead of the session. The edits touch every table the writer changes: a layer's attributes, a
layer's pixels (Offscreen, Mipmap, MipmapInfo, LayerThumbnail), an added and a deleted layer, the
canvas preview, and the save itself (ExternalChunk)."""
from __future__ import annotations

import json
import subprocess
import sys

import pytest

import clipbuild as cb
import core_driver

W, H = 64, 48
WRITER_TABLES = ["Layer", "Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail", "ExternalChunk",
                 "CanvasPreview", "Canvas", "ElemScheme"]
READER_TABLES = ["Canvas", "CanvasPreview", "Layer", "Mipmap", "MipmapInfo", "Offscreen",
                 "LayerThumbnail", "ExternalChunk"]
# A statement that would empty the document: what a hostile trigger does.
WIPE = "DELETE FROM Offscreen; DELETE FROM Mipmap; DELETE FROM ExternalChunk; UPDATE Layer SET LayerName='x';"
RECURSIVE = "WITH RECURSIVE r(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM r) SELECT x FROM r"

CHILD = r"""
import json, signal, sys
import vellumio

signal.alarm(60)
path, out = sys.argv[1:3]
result = {}
doc = vellumio.ClipFile()
result["load"] = doc.load(path) or doc.error
if result["load"] is True:
    result["layers"] = [l.name for l in doc.layers]
    result["pixels"] = [doc.layer_image(i).hex()[:64] for i in range(len(doc.layers))]
    result["check"] = doc.check()[0]
w = vellumio.ClipWriter()
try:
    w.load(path)
    ids = [l.main_id for l in doc.layers]
    w.set_layer_attr(ids[0], name="Renamed", opacity=128)
    w.set_pixels(ids[1], bytes(range(256)) * (%(W)d * %(H)d * 4 // 256), %(W)d, %(H)d)
    new = w.add_layer(ids[0], "Added")
    w.delete_layer(new)
    w.set_canvas_preview(bytes(%(W)d * %(H)d * 4), %(W)d, %(H)d)
    w.save(out)
    result["edit"] = "saved"
except RuntimeError as e:
    result["edit"] = "error: " + str(e)
result["validate"] = vellumio.validate(path)
if result["edit"] == "saved":
    result["validate_saved"] = vellumio.validate(out)
    again = vellumio.ClipFile()
    assert again.load(out), again.error
    result["saved_layers"] = [l.name for l in again.layers]
    result["saved_pixels"] = [again.layer_image(i).hex()[:64] for i in range(len(again.layers))]
print(json.dumps(result))
""" % {"W": W, "H": H}


def document(post_sql=()):
    b = cb.ClipBuilder(W, H, preview=True)
    b.add_layer("Under", cb.pattern(W, H, seed=1))
    b.add_layer("Over", cb.rect(W, H, (4, 4, 40, 30)))
    b.post_sql += list(post_sql)
    return b.build()


def run_child(tmp_path, data):
    path, out = tmp_path / "doc.clip", tmp_path / "out.clip"
    path.write_bytes(data)
    proc = subprocess.run([sys.executable, "-c", CHILD, str(path), str(out)], capture_output=True, text=True,
                          timeout=300)
    assert proc.returncode == 0, (proc.returncode, proc.stderr[-3000:])
    return json.loads(proc.stdout)


@pytest.fixture(scope="module")
def plain(tmp_path_factory):
    """What the edits give on the same document without anything hostile in its schema."""
    return run_child(tmp_path_factory.mktemp("plain"), document())


def trigger_cases():
    for table in WRITER_TABLES:
        for event in ("INSERT", "UPDATE", "DELETE"):
            sql = "CREATE TRIGGER hostile_%s_%s AFTER %s ON %s BEGIN %s END" % (event, table, event, table, WIPE)
            yield pytest.param([sql], id="trigger-after-%s-on-%s" % (event.lower(), table))
    # the one a user met: renaming a layer emptied every offscreen of the saved file
    yield pytest.param(["CREATE TRIGGER t AFTER UPDATE ON Layer BEGIN DELETE FROM Offscreen; END"],
                       id="trigger-after-update-on-Layer-delete-from-Offscreen")
    yield pytest.param(["CREATE TRIGGER t BEFORE UPDATE ON Layer BEGIN SELECT RAISE(ABORT, 'no'); END"],
                       id="trigger-raise-abort")
    # an unrelated view, recursive or not, is never run: the document reads as it is
    yield pytest.param(["CREATE VIEW Spin AS " + RECURSIVE], id="recursive-view-elsewhere")
    # functions called from the schema: innocuous ones work as they always did
    yield pytest.param(["CREATE INDEX named ON Layer(lower(LayerName))"], id="index-on-a-function")


@pytest.mark.parametrize("post_sql", list(trigger_cases()))
def test_schema_objects_never_run_on_our_statements(tmp_path, plain, post_sql):
    got = run_child(tmp_path, document(post_sql))
    for key in ("load", "layers", "pixels", "check", "edit", "validate", "validate_saved", "saved_layers",
                "saved_pixels"):
        assert got[key] == plain[key], key


def view_cases():
    for table in READER_TABLES:
        yield pytest.param(table, "SELECT * FROM %s_data" % table, id="view-for-%s" % table)
    yield pytest.param("Layer", "SELECT * FROM Layer_data UNION ALL SELECT * FROM Layer_data WHERE MainId IN (%s)"
                       % RECURSIVE, id="recursive-view-for-Layer")


@pytest.mark.parametrize("table, select", list(view_cases()))
def test_a_view_in_place_of_a_table_is_refused(tmp_path, table, select):
    data = document(["ALTER TABLE %s RENAME TO %s_data" % (table, table),
                     "CREATE VIEW %s AS %s" % (table, select)])
    got = run_child(tmp_path, data)
    message = ("the document's database defines %s as a view, not a table: a document whose data needs its own "
               "views or triggers to be read is refused" % table)
    assert got["load"] == message
    assert got["edit"] == "error: load failed: " + message
    assert got["validate"] == ["cannot load: " + message]


def test_a_function_the_schema_needs_but_nobody_defines(tmp_path, plain):
    # A partial index whose condition calls a function of another program: reading never needs
    # it, an edit of the indexed table cannot be made and says why; nothing is run in its place.
    b = cb.ClipBuilder(W, H, preview=True)
    b.add_layer("Under", cb.pattern(W, H, seed=1))
    b.add_layer("Over", cb.rect(W, H, (4, 4, 40, 30)))
    b.sql_functions["app_only"] = (1, lambda v: 1)
    b.post_sql.append("CREATE INDEX app ON Layer(MainId) WHERE app_only(MainId)")
    got = run_child(tmp_path, b.build())
    for key in ("load", "layers", "pixels", "check", "validate"):
        assert got[key] == plain[key], key
    assert got["edit"] == "error: unknown function: app_only()"


def test_no_statement_outlives_its_budget(tmp_path):
    # the writer's connection interrupts a statement that never ends (the same budget guards the
    # reader's): a recursive query counting forever is stopped with "interrupted"
    exe = core_driver.driver(tmp_path)
    path = tmp_path / "doc.clip"
    path.write_bytes(document())
    out = core_driver.run(exe, "sql", path, "SELECT count(*) FROM (%s)" % RECURSIVE)
    assert out["error"] == "interrupted"
    out = core_driver.run(exe, "sql", path, "SELECT count(*) FROM Layer")
    assert (out["result"], out["error"]) == ("3", "")
