"""The file validator (`validate`) and the block structure check (`ClipFile.check`).

Broken documents are builder fixtures whose database is edited after the fact (the builder's
`post_sql` hook), so each case states the one link it breaks. Expected problem lines are written
out literally from the ids of the fixture; a small Python re-implementation of both checks
(`reference_problems`, `reference_check`) gives the expected result for the real documents."""
import hashlib
import os
import sqlite3
import struct
import subprocess
import sys
import zlib
from pathlib import Path

import pytest

import clipbuild as cb
import vellumio
from conftest import sample_paths

W, H = 64, 48

VALIDATE_DOC = ("Check referential integrity and return the list of problems (empty is good). "
                "Run this before opening a written file in CLIP STUDIO.")
CHECK_DOC = "Walk every block and assert the structural invariants. Returns (ok, report)."


# ---------------------------------------------------------------- fixture documents
def tree_builder(post_sql=()):
    """64 x 48 canvas. Root 1 holds "Folder" (2) and "C" (7); "Folder" holds "A" (3), "Inner"
    (4, a folder holding "D" (5), a layer without pixels) and "B" (6, with a mask). Every layer
    has a two-level render mipmap and a thumbnail; C is the current layer."""
    b = cb.ClipBuilder(W, H)
    folder = b.add_folder("Folder")
    b.add_layer("A", cb.pattern(W, H, 1), parent=folder)
    inner = b.add_folder("Inner", parent=folder)
    b.add_layer("D", None, parent=inner)
    b.add_layer("B", cb.pattern(W, H, 2), parent=folder, mask=bytes(range(H)) * W)
    b.add_layer("C", cb.pattern(W, H, 3))
    b.post_sql.extend(post_sql)
    return b


class Facts:
    """Ids of a built document, read back from its database."""

    def __init__(self, data):
        db = cb.read_db(data)
        q = lambda sql, *a: db.execute(sql, a).fetchall()
        self.layer = {name: i for i, name in q("SELECT MainId, LayerName FROM Layer")}
        self.layer["root"] = q("SELECT CanvasRootFolder FROM Canvas")[0][0]
        self.layers = sorted(i for (i,) in q("SELECT MainId FROM Layer"))
        self.mip, self.infos, self.offs, self.thumb, self.thumb_off = {}, {}, {}, {}, {}
        for name, lid in self.layer.items():
            mip, thumb = q("SELECT LayerRenderMipmap, LayerRenderThumbnail FROM Layer WHERE MainId=?", lid)[0]
            self.mip[name], self.thumb[name] = mip, thumb
            info = q("SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mip)[0][0]
            self.infos[name], self.offs[name] = [], []
            while info:
                off, info_next = q("SELECT Offscreen, NextIndex FROM MipmapInfo WHERE MainId=?", info)[0]
                self.infos[name].append(info)
                self.offs[name].append(off)
                info = info_next
            self.thumb_off[name] = q("SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", thumb)[0][0]
        self.chunks = sum(1 for tag, _, _ in cb.walk_chunks(data) if tag == b"CHNKExta")
        self.rows = q("SELECT COUNT(*) FROM ExternalChunk")[0][0]
        db.close()


@pytest.fixture(scope="module")
def facts():
    return Facts(tree_builder().build())


def extend_chain(k, name, levels, count):
    """SQL that makes the render chain of `name` `levels` long (new levels reuse the last
    level's offscreen) and sets its MipmapCount to `count`."""
    last, off, extra = k.infos[name][-1], k.offs[name][-1], levels - len(k.infos[name])
    return [
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO MipmapInfo (MainId, CanvasId, LayerId, ThisScale, Offscreen, NextIndex) "
        "SELECT 1000 + i, 1, %d, 1.0, %d, CASE WHEN i < %d THEN 1001 + i ELSE 0 END FROM n"
        % (extra, k.layer[name], off, extra),
        "UPDATE MipmapInfo SET NextIndex=1001 WHERE MainId=%d" % last,
        "UPDATE Mipmap SET MipmapCount=%d WHERE MainId=%d" % (count, k.mip[name]),
    ]


def count_line(mipmap, declared, actual):
    return "Mipmap #%d.MipmapCount=%d != actual levels %d (CSP walks past the end and crashes)" % (
        mipmap, declared, actual)


def unreachable(*ids):
    return ["layer #%d is unreachable from the tree" % i for i in ids]


# Each case: (sql edits, expected problems), both from the fixture's ids `k`.
BROKEN = [
    pytest.param(lambda k: ([], []), id="intact"),
    # Canvas references
    pytest.param(lambda k: (["UPDATE Canvas SET CanvasRootFolder=99"],
                            ["Canvas.CanvasRootFolder=99 is not in Layer"] + unreachable(*k.layers)),
                 id="root-missing"),
    pytest.param(lambda k: (["UPDATE Canvas SET CanvasRootFolder=0"],
                            ["Canvas.CanvasRootFolder=0 is not in Layer"] + unreachable(*k.layers)),
                 id="root-zero"),
    pytest.param(lambda k: (["UPDATE Canvas SET CanvasCurrentLayer=42"],
                            ["Canvas.CanvasCurrentLayer=42 is not in Layer (points at a deleted layer)"]),
                 id="current-deleted"),
    pytest.param(lambda k: (["UPDATE Canvas SET CanvasCurrentLayer=0"], []), id="current-zero"),
    pytest.param(lambda k: (["UPDATE Canvas SET CanvasCurrentLayer=-3"],
                            ["Canvas.CanvasCurrentLayer=-3 is not in Layer (points at a deleted layer)"]),
                 id="current-negative"),
    # tree walk
    pytest.param(lambda k: (["UPDATE Layer SET LayerNextIndex=%d WHERE MainId=%d" % (k.layer["A"], k.layer["B"])],
                            ["layer sibling chain loops at #%d" % k.layer["A"]]),
                 id="sibling-loop"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerFirstChildIndex=%d WHERE MainId=%d" % ((k.layer["Inner"],) * 2)],
                            ["layer sibling chain loops at #%d" % k.layer["Inner"]] + unreachable(k.layer["D"])),
                 id="folder-contains-itself"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerNextIndex=%d WHERE MainId=%d" % (k.layer["root"], k.layer["C"])],
                            ["layer sibling chain loops at #%d" % k.layer["root"]]),
                 id="loop-to-root"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerNextIndex=77 WHERE MainId=%d" % k.layer["A"]],
                            ["chain points at missing layer #77"] + unreachable(k.layer["Inner"], k.layer["D"],
                                                                                 k.layer["B"])),
                 id="missing-in-chain"),
    pytest.param(lambda k: (["DELETE FROM Layer WHERE MainId=%d" % k.layer["Inner"]],
                            ["chain points at missing layer #%d" % k.layer["Inner"]]
                            + unreachable(k.layer["D"], k.layer["B"])
                            + ["Offscreen has 3 orphan rows (LayerId not in Layer)",
                               "Mipmap has 1 orphan rows (LayerId not in Layer)",
                               "MipmapInfo has 2 orphan rows (LayerId not in Layer)",
                               "LayerThumbnail has 1 orphan rows (LayerId not in Layer)"]),
                 id="deleted-folder-row"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerFirstChildIndex=88 WHERE MainId=%d" % k.layer["Folder"]],
                            ["chain points at missing layer #88"]
                            + unreachable(k.layer["A"], k.layer["Inner"], k.layer["D"], k.layer["B"])),
                 id="first-child-missing"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerNextIndex=0 WHERE MainId=%d" % k.layer["Folder"],
                             "UPDATE Layer SET LayerFirstChildIndex=0 WHERE MainId=%d" % k.layer["Inner"]],
                            unreachable(k.layer["D"], k.layer["C"])),
                 id="unreachable-ascending"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerNextIndex=%d WHERE MainId=%d" % (k.layer["C"], k.layer["root"])],
                            []),
                 id="root-siblings-not-walked"),
    pytest.param(lambda k: (["UPDATE Layer SET LayerFirstChildIndex=90 WHERE MainId=%d" % k.layer["Inner"],
                             "UPDATE Layer SET LayerNextIndex=91 WHERE MainId=%d" % k.layer["B"],
                             "UPDATE Layer SET LayerNextIndex=%d WHERE MainId=%d" % (k.layer["Folder"], k.layer["C"])],
                            ["chain points at missing layer #90", "chain points at missing layer #91",
                             "layer sibling chain loops at #%d" % k.layer["Folder"]] + unreachable(k.layer["D"])),
                 id="walk-order-across-levels"),
    # render mipmaps
    pytest.param(lambda k: (["UPDATE Layer SET LayerRenderMipmap=555 WHERE MainId=%d" % k.layer["A"]],
                            ["Layer #%d.LayerRenderMipmap=555 is not in Mipmap" % k.layer["A"]]),
                 id="mipmap-missing"),
    pytest.param(lambda k: (["DELETE FROM MipmapInfo WHERE MainId=%d" % k.infos["A"][1]],
                            ["Layer #%d mipmap chain breaks at MipmapInfo #%d" % (k.layer["A"], k.infos["A"][1]),
                             count_line(k.mip["A"], 2, 1)]),
                 id="chain-breaks"),
    pytest.param(lambda k: (["DELETE FROM MipmapInfo WHERE MainId=%d" % k.infos["A"][1],
                             "UPDATE Mipmap SET MipmapCount=1 WHERE MainId=%d" % k.mip["A"]],
                            ["Layer #%d mipmap chain breaks at MipmapInfo #%d" % (k.layer["A"], k.infos["A"][1])]),
                 id="chain-breaks-count-1"),
    pytest.param(lambda k: (["UPDATE Mipmap SET BaseMipmapInfo=999 WHERE MainId=%d" % k.mip["C"]],
                            ["Layer #%d mipmap chain breaks at MipmapInfo #999" % k.layer["C"],
                             count_line(k.mip["C"], 2, 0)]),
                 id="base-level-missing"),
    pytest.param(lambda k: (["UPDATE Mipmap SET BaseMipmapInfo=0 WHERE MainId=%d" % k.mip["C"]],
                            [count_line(k.mip["C"], 2, 0)]),
                 id="no-levels"),
    pytest.param(lambda k: (["UPDATE MipmapInfo SET Offscreen=0 WHERE MainId=%d" % k.infos["A"][0]],
                            ["MipmapInfo #%d.Offscreen=0 is missing" % k.infos["A"][0]]),
                 id="level-offscreen-zero"),
    pytest.param(lambda k: (["DELETE FROM Offscreen WHERE MainId=%d" % k.offs["B"][1]],
                            ["MipmapInfo #%d.Offscreen=%d is missing" % (k.infos["B"][1], k.offs["B"][1])]),
                 id="level-offscreen-deleted"),
    pytest.param(lambda k: (["UPDATE MipmapInfo SET NextIndex=%d WHERE MainId=%d" % (k.infos["A"][0], k.infos["A"][1])],
                            ["Layer #%d mipmap chain does not terminate" % k.layer["A"], count_line(k.mip["A"], 2, 65)]),
                 id="chain-cycle"),
    pytest.param(lambda k: (["UPDATE MipmapInfo SET NextIndex=%d WHERE MainId=%d" % (k.infos["A"][0], k.infos["A"][1]),
                             "UPDATE Mipmap SET MipmapCount=65 WHERE MainId=%d" % k.mip["A"]],
                            ["Layer #%d mipmap chain does not terminate" % k.layer["A"]]),
                 id="chain-cycle-count-65"),
    pytest.param(lambda k: (extend_chain(k, "A", 65, 65), ["Layer #%d mipmap chain does not terminate" % k.layer["A"]]),
                 id="chain-of-65"),
    pytest.param(lambda k: (extend_chain(k, "A", 64, 64), []), id="chain-of-64"),
    pytest.param(lambda k: (extend_chain(k, "A", 80, 80), ["Layer #%d mipmap chain does not terminate" % k.layer["A"],
                                                          count_line(k.mip["A"], 80, 65)]),
                 id="chain-of-80"),
    pytest.param(lambda k: (extend_chain(k, "C", 3, 4), [count_line(k.mip["C"], 4, 3)]), id="three-levels-count-4"),
    pytest.param(lambda k: (["UPDATE Mipmap SET MipmapCount=3 WHERE MainId=%d" % k.mip["B"]],
                            [count_line(k.mip["B"], 3, 2)]),
                 id="count-mismatch"),
    pytest.param(lambda k: (["UPDATE Mipmap SET MipmapCount=-1 WHERE MainId=%d" % k.mip["B"]],
                            [count_line(k.mip["B"], -1, 2)]),
                 id="count-negative"),
    # thumbnails
    pytest.param(lambda k: (["UPDATE Layer SET LayerRenderThumbnail=444 WHERE MainId=%d" % k.layer["C"]],
                            ["Layer #%d.LayerRenderThumbnail=444 is missing" % k.layer["C"]]),
                 id="thumbnail-missing"),
    pytest.param(lambda k: (["UPDATE LayerThumbnail SET ThumbnailOffscreen=0 WHERE MainId=%d" % k.thumb["C"]],
                            ["LayerThumbnail #%d.ThumbnailOffscreen=0 is missing" % k.thumb["C"]]),
                 id="thumbnail-offscreen-zero"),
    pytest.param(lambda k: (["DELETE FROM Offscreen WHERE MainId=%d" % k.thumb_off["A"]],
                            ["LayerThumbnail #%d.ThumbnailOffscreen=%d is missing" % (k.thumb["A"], k.thumb_off["A"])]),
                 id="thumbnail-offscreen-deleted"),
    # orphan rows, one table at a time; a NULL LayerId does not count
    *[pytest.param(lambda k, t=table, n=n: (["UPDATE %s SET LayerId=999 WHERE LayerId=%d" % (t, k.layer["C"])],
                                       ["%s has %d orphan rows (LayerId not in Layer)" % (t, n)]),
                   id="orphan-" + table)
      for table, n in (("Offscreen", 3), ("Mipmap", 1), ("MipmapInfo", 2), ("LayerThumbnail", 1))],
    pytest.param(lambda k: (["UPDATE Offscreen SET LayerId=NULL WHERE LayerId=%d" % k.layer["C"]], []),
                 id="orphan-null-not-counted"),
    # storage classes
    pytest.param(lambda k: (["UPDATE Offscreen SET BlockData=CAST(BlockData AS TEXT) WHERE MainId=%d" % k.offs["A"][0]],
                            ["Offscreen.BlockData must be stored as blob"]),
                 id="blockdata-one-text"),
    pytest.param(lambda k: (["UPDATE Offscreen SET BlockData=CAST(BlockData AS TEXT)"],
                            ["Offscreen.BlockData must be stored as blob"]),
                 id="blockdata-all-text"),
    pytest.param(lambda k: (["UPDATE Offscreen SET BlockData=NULL WHERE MainId=%d" % k.thumb_off["root"]],
                            ["Offscreen.BlockData must be stored as blob"]),
                 id="blockdata-null"),
    pytest.param(lambda k: (["UPDATE ExternalChunk SET ExternalID=CAST(ExternalID AS BLOB) WHERE rowid=1"],
                            ["ExternalChunk.ExternalID must be stored as text"]),
                 id="external-id-blob"),
    # ExternalChunk rows against the container's chunks
    pytest.param(lambda k: (["DELETE FROM ExternalChunk WHERE rowid=2"],
                            ["ExternalChunk has %d rows but the file has %d chunks" % (k.rows - 1, k.chunks)]),
                 id="chunk-row-missing"),
    pytest.param(lambda k: (["INSERT INTO ExternalChunk (ExternalID, Offset) VALUES ('extrnlid%s', 0)" % ("0" * 32)],
                            ["ExternalChunk has %d rows but the file has %d chunks" % (k.rows + 1, k.chunks)]),
                 id="chunk-row-extra"),
    # one problem of every step at once, listed in the order of the steps
    pytest.param(lambda k: (["UPDATE Canvas SET CanvasCurrentLayer=42",
                             "UPDATE Layer SET LayerNextIndex=77 WHERE MainId=%d" % k.layer["B"],
                             "UPDATE Layer SET LayerNextIndex=0 WHERE MainId=%d" % k.layer["Folder"],
                             "UPDATE Mipmap SET MipmapCount=5 WHERE MainId=%d" % k.mip["A"],
                             "UPDATE LayerThumbnail SET ThumbnailOffscreen=0 WHERE MainId=%d" % k.thumb["A"],
                             "UPDATE MipmapInfo SET LayerId=999 WHERE MainId=%d" % k.infos["D"][0],
                             "UPDATE Offscreen SET BlockData=CAST(BlockData AS TEXT) WHERE MainId=1",
                             "UPDATE ExternalChunk SET ExternalID=CAST(ExternalID AS BLOB)",
                             "DELETE FROM ExternalChunk WHERE rowid=1"],
                            ["Canvas.CanvasCurrentLayer=42 is not in Layer (points at a deleted layer)",
                             "chain points at missing layer #77"] + unreachable(k.layer["C"])
                            + [count_line(k.mip["A"], 5, 2),
                               "LayerThumbnail #%d.ThumbnailOffscreen=0 is missing" % k.thumb["A"],
                               "MipmapInfo has 1 orphan rows (LayerId not in Layer)",
                               "Offscreen.BlockData must be stored as blob",
                               "ExternalChunk.ExternalID must be stored as text",
                               "ExternalChunk has %d rows but the file has %d chunks" % (k.rows - 1, k.chunks)]),
                 id="every-step-in-order"),
]


@pytest.mark.parametrize("case", BROKEN)
def test_validate_broken_documents(case, facts, write_clip):
    sql, expected = case(facts)
    data = tree_builder(sql).build()
    path = write_clip(data)
    assert vellumio.validate(path) == expected
    assert reference_problems(data) == expected     # the reference agrees on every case


def test_validate_mipmap_and_thumbnail_lines_in_layer_row_order(write_clip):
    """Mipmap and thumbnail problems come in Layer row order, mipmap before thumbnail."""
    b = tree_builder()
    k = Facts(b.build())
    b.post_sql += ["UPDATE Layer SET LayerRenderThumbnail=401 WHERE MainId=%d" % k.layer["A"],
                   "UPDATE Layer SET LayerRenderMipmap=501 WHERE MainId=%d" % k.layer["B"],
                   "UPDATE Layer SET LayerRenderThumbnail=402 WHERE MainId=%d" % k.layer["B"],
                   "UPDATE Layer SET LayerRenderMipmap=502 WHERE MainId=%d" % k.layer["A"]]
    assert vellumio.validate(write_clip(b.build())) == [
        "Layer #%d.LayerRenderMipmap=502 is not in Mipmap" % k.layer["A"],
        "Layer #%d.LayerRenderThumbnail=401 is missing" % k.layer["A"],
        "Layer #%d.LayerRenderMipmap=501 is not in Mipmap" % k.layer["B"],
        "Layer #%d.LayerRenderThumbnail=402 is missing" % k.layer["B"]]


def test_validate_chunk_without_row(write_clip, facts):
    b = tree_builder()
    b.add_external(cb.new_ext_id(500), cb.trailers(0), row=False)
    assert vellumio.validate(write_clip(b.build())) == [
        "ExternalChunk has %d rows but the file has %d chunks" % (facts.rows, facts.chunks + 1)]


def test_validate_empty_tables(write_clip):
    """No Offscreen rows: the storage-class line (an empty set is not {blob}); an ExternalChunk
    table without rows in a file without chunks: nothing."""
    b = cb.ClipBuilder(W, H)
    b.post_sql += ["UPDATE Layer SET LayerRenderMipmap=0, LayerRenderThumbnail=0",
                   "DELETE FROM Offscreen", "DELETE FROM Mipmap", "DELETE FROM MipmapInfo",
                   "DELETE FROM LayerThumbnail"]
    data = b.build()
    assert [t for t, _, _ in cb.walk_chunks(data)].count(b"CHNKExta") == 0
    assert vellumio.validate(write_clip(data)) == ["Offscreen.BlockData must be stored as blob"]


def test_validate_missing_tables(write_clip):
    """Statements that do not prepare are never reported; their checks see empty sets or 0."""
    b = cb.ClipBuilder(W, H)
    b.post_sql += ["DROP TABLE LayerThumbnail", "DROP TABLE ExternalChunk"]
    root = 1
    assert vellumio.validate(write_clip(b.build())) == [
        "Layer #%d.LayerRenderThumbnail=1 is missing" % root]


def test_validate_deep_nesting_in_a_small_stack(tmp_path):
    """4000 folders nested in one another, the innermost pointing back at the outermost, walked
    in a thread with a 64 KiB stack: a walk that recursed once per level would need at least
    4000 frames of 32 bytes (128 KiB) there. Runs in a child process so that a crash fails the
    test instead of the run. (Every look-up scans the Layer table, which has no index on MainId,
    so the walk costs depth x layers row visits: kept to a few thousand levels.)"""
    depth = 4000
    b = tree_builder([
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO Layer (MainId, CanvasId, LayerName, LayerType, LayerFolder, LayerNextIndex, "
        "LayerFirstChildIndex, LayerRenderMipmap, LayerRenderThumbnail) "
        "SELECT 10000 + i, 1, 'nest', 0, 1, 0, CASE WHEN i < %d THEN 10001 + i ELSE 10001 END, 0, 0 FROM n"
        % (depth, depth),
        "UPDATE Layer SET LayerNextIndex=10001 WHERE MainId=7",        # after "C", the top layer
    ])
    path = tmp_path / "deep.clip"
    path.write_bytes(b.build())
    code = (
        "import sys, threading, vellumio\n"
        "threading.stack_size(64 * 1024)\n"
        "out = []\n"
        "t = threading.Thread(target=lambda: out.append(vellumio.validate(sys.argv[1])))\n"
        "t.start(); t.join()\n"
        "print(repr(out[0]))\n")
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(p for p in sys.path if p))
    run = subprocess.run([sys.executable, "-c", code, str(path)], capture_output=True, text=True,
                         timeout=300, env=env)
    assert run.returncode == 0, run.stderr
    assert run.stdout.strip() == repr(["layer sibling chain loops at #10001"])


def test_validate_load_failures(tmp_path):
    assert vellumio.validate(str(tmp_path / "absent.clip")) == ["cannot load: cannot read file"]
    junk = tmp_path / "junk.clip"
    junk.write_bytes(b"not a clip file at all" * 4)
    assert vellumio.validate(str(junk)) == ["cannot load: not a .clip file"]


def test_validate_ignores_the_load_warning(facts, write_clip):
    """A size field that disagrees with the file loads with a warning, which is not a problem."""
    data = bytearray(tree_builder().build())
    data[8:16] = struct.pack(">Q", len(data) + 5)
    assert vellumio.validate(write_clip(bytes(data))) == []


def test_validate_path_kinds(minimal_clip, write_clip, tmp_path):
    path = write_clip(minimal_clip)
    assert vellumio.validate(path) == []
    assert vellumio.validate(path.encode()) == []
    assert vellumio.validate(bytearray(path.encode())) == []
    raw = os.fsencode(tmp_path) + b"/\xff\xfe.clip"          # bytes are passed as they are
    with open(raw, "wb") as f:
        f.write(minimal_clip)
    assert vellumio.validate(raw) == []
    with pytest.raises(TypeError):
        vellumio.validate(1.5)
    with pytest.raises(TypeError):
        vellumio.validate()


def test_docstrings():
    assert vellumio.validate.__doc__.strip().endswith(VALIDATE_DOC)
    assert "validate(path: str) -> list[str]" in vellumio.validate.__doc__
    assert vellumio.ClipFile.check.__doc__.strip().endswith(CHECK_DOC)


# ---------------------------------------------------------------- writer output
def test_validate_after_writer_edits(tmp_path, facts):
    """Files the writer saved: no problem after plain edits; a deleted folder leaves its children
    unreachable and a deleted masked layer leaves its mask rows orphaned, as documented."""
    src = tmp_path / "src.clip"
    src.write_bytes(tree_builder().build())
    k = facts

    def saved(edit):
        w = vellumio.ClipWriter()
        w.set_external_id_seed(7)
        w.load(str(src))
        edit(w)
        out = tmp_path / "out.clip"
        w.save(str(out))
        return vellumio.validate(str(out))

    assert saved(lambda w: None) == []
    assert saved(lambda w: w.set_layer_attr(k.layer["A"], name="renamed", opacity=128, visible=0)) == []
    img = cb.pattern(W, H, 9)
    bgra = bytearray(img)
    bgra[0::4], bgra[2::4] = img[2::4], img[0::4]
    assert saved(lambda w: w.set_pixels(k.layer["C"], bytes(bgra), W, H)) == []
    assert saved(lambda w: w.add_layer(k.layer["A"], "new", bytes(bgra), W, H)) == []
    assert saved(lambda w: w.delete_layer(k.layer["A"])) == []
    assert saved(lambda w: w.delete_layer(k.layer["C"])) == []        # the current layer
    assert saved(lambda w: w.delete_layer(k.layer["Inner"])) == unreachable(k.layer["D"])
    assert saved(lambda w: w.delete_layer(k.layer["B"])) == [
        "Offscreen has 3 orphan rows (LayerId not in Layer)",
        "Mipmap has 1 orphan rows (LayerId not in Layer)",
        "MipmapInfo has 2 orphan rows (LayerId not in Layer)",
        "LayerThumbnail has 1 orphan rows (LayerId not in Layer)"]


# ---------------------------------------------------------------- the block structure check
def summary(rows, bodies, blocks, pixel_blocks, anomalies):
    return ("  Offscreen %d 行 / 実体あり %d / ブロック %d (画素あり %d) / 異常 %d\n"
            % (rows, bodies, blocks, pixel_blocks, anomalies))


def check_builder(post_sql=()):
    """300 x 40 canvas: "Wide" (MainId 2) has two blocks at 100 %, both with pixels."""
    b = cb.ClipBuilder(300, 40)
    b.add_layer("Wide", cb.pattern(300, 40, 4))
    b.post_sql.extend(post_sql)
    return b


def open_doc(path):
    doc = vellumio.ClipFile()
    assert doc.load(path), doc.error
    return doc


def chunk_of(data, db, offscreen_id):
    """File offset of the data of the chunk named by an offscreen's BlockData."""
    ext = bytes(db.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (offscreen_id,)).fetchone()[0])
    for tag, pos, _ in cb.walk_chunks(data):
        if tag == b"CHNKExta" and data[pos + 24:pos + 64] == ext:
            return pos + 72
    raise KeyError(offscreen_id)


def test_check_clean_document(write_clip):
    data = check_builder().build()
    ok, report = open_doc(write_clip(data)).check()
    assert (ok, report) == reference_check(data)
    assert ok and report.count("\n") == 1
    db = cb.read_db(data)
    rows = db.execute("SELECT COUNT(*) FROM Offscreen").fetchone()[0]
    # 100 %: 2 blocks with pixels; 50 %: 1; 25 %: 1 (300x40 -> 150x20 -> 75x10); thumbnail 2, one used
    assert report == summary(rows, 4, 2 + 1 + 1 + 2, 2 + 1 + 1 + 1, 0)


def test_check_corrupt_block_does_not_stop_the_walk(write_clip):
    data = bytearray(check_builder().build())
    db = cb.read_db(bytes(data))
    off = Facts(bytes(data)).offs["Wide"][0]
    start = chunk_of(data, db, off)
    data[start + 74] = 0                      # block 0: the zlib header of its stream
    data = bytes(data)
    ok, report = open_doc(write_clip(data)).check()
    assert not ok
    lines = report.splitlines(keepends=True)
    assert lines[:-1] == ["  ブロック展開失敗: offscreen %d block 0\n" % off]
    assert lines[-1] == summary(db.execute("SELECT COUNT(*) FROM Offscreen").fetchone()[0], 4, 6, 4, 1)
    assert (ok, report) == reference_check(data)


def test_check_empty_block_with_wrong_size(write_clip):
    """An empty record padded to 112 bytes, recorded as 112: one line naming its size; a clean
    empty record of 104 gives none."""
    b = check_builder()
    k = Facts(b.build())
    off = k.thumb_off["Wide"]
    ext = cb.new_ext_id(900)
    record = bytearray(cb.block_record(0, None)) + bytes(8)
    record[0:4] = struct.pack(">I", 112)
    record2 = cb.block_record(1, None)
    b.add_external(ext, bytes(record) + record2 + cb.trailers(2))
    attr = cb.attribute(512, 256, [112, 104])
    b.post_sql.append("UPDATE Offscreen SET Attribute=x'%s', BlockData=x'%s' WHERE MainId=%d"
                      % (attr.hex(), ext.hex(), off))
    data = b.build()
    ok, report = open_doc(write_clip(data)).check()
    assert not ok
    assert report.splitlines(keepends=True)[0] == \
        "  空ブロックのサイズが 104 でない: offscreen %d block 0 size 112\n" % off
    assert report.count("\n") == 2
    assert (ok, report) == reference_check(data)


def test_check_undecodable_attribute_and_missing_chunk(write_clip):
    """A 10-byte Attribute (on an offscreen with a negative id) gives its line and still counts
    as a row; an offscreen whose chunk is absent is simply not a body."""
    b = check_builder()
    k = Facts(b.build())
    bad, absent = k.offs["Wide"][1], k.offs["Wide"][2]
    b.post_sql += ["UPDATE Offscreen SET Attribute=x'00010203040506070809', MainId=-5 WHERE MainId=%d" % bad,
                   "UPDATE Offscreen SET BlockData=CAST('extrnlid%s' AS BLOB) WHERE MainId=%d" % ("F" * 32, absent)]
    data = b.build()
    ok, report = open_doc(write_clip(data)).check()
    assert not ok
    assert report.splitlines(keepends=True)[0] == "  Attribute のパース失敗: offscreen -5\n"
    db = cb.read_db(data)
    assert report.splitlines(keepends=True)[1] == summary(
        db.execute("SELECT COUNT(*) FROM Offscreen").fetchone()[0], 2, 2 + 2, 2 + 1, 1)
    assert (ok, report) == reference_check(data)


def test_check_without_offscreen_rows(write_clip):
    data = check_builder(["DELETE FROM Offscreen"]).build()
    assert open_doc(write_clip(data)).check() == (True, summary(0, 0, 0, 0, 0))


def test_check_on_a_document_never_loaded():
    assert vellumio.ClipFile().check() == (False, "")


ATTR_FIELDS = ("width", "height", "cols", "rows", "color_mode", "num_channels", "bit_depth", "plane_bytes",
               "block_width", "block_height", "has_init_color", "init_color", "block_sizes")


def snapshot(doc, offscreens):
    """What Python can see of a loaded document: canvas, layers, tree, offscreen look-ups and
    attributes, layer pixels."""
    state = [doc.is_loaded, doc.error, doc.width, doc.height, doc.resolution, doc.roots]
    for i, layer in enumerate(doc.layers):
        state += [repr(layer), layer.main_id, layer.parent_index, doc.children(i),
                  doc.top_offscreen(layer.main_id), doc.top_offscreen(layer.main_id, True)]
        try:
            state.append(hashlib.sha256(doc.layer_image(i, "image")).hexdigest())
        except RuntimeError as e:            # a layer without pixels
            state.append(str(e))
    for off in offscreens:
        attr = doc.attribute(off)
        state.append(None if attr is None else [getattr(attr, f) for f in ATTR_FIELDS])
    return state


@pytest.mark.parametrize("build", [
    pytest.param(lambda: tree_builder().build(), id="tree"),
    pytest.param(lambda: check_builder(["UPDATE Offscreen SET Attribute=x'00' WHERE MainId=3"]).build(),
                 id="with-anomaly"),
])
def test_both_checks_only_read(build, tmp_path):
    path = tmp_path / "doc.clip"
    path.write_bytes(build())
    before = (hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mtime_ns, sorted(os.listdir(tmp_path)))
    offscreens = [i for (i,) in cb.read_db(path.read_bytes()).execute("SELECT MainId FROM Offscreen")]
    doc = open_doc(str(path))
    seen = snapshot(doc, offscreens)
    first = doc.check()
    vellumio.validate(str(path))
    assert doc.check() == first                  # repeatable
    assert snapshot(doc, offscreens) == seen     # nothing of the document changed
    assert (hashlib.sha256(path.read_bytes()).hexdigest(), path.stat().st_mtime_ns,
            sorted(os.listdir(tmp_path))) == before


# ---------------------------------------------------------------- real documents
@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_check_samples(path):
    data = Path(path).read_bytes()
    ok, report = open_doc(path).check()
    assert ok and report.count("\n") == 1
    assert (ok, report) == reference_check(data)


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_validate_samples(path, tmp_path):
    """Documents saved by the application: what validate lists (printed; run with -s to see it)
    is what the reference finds; and the writer's copy without edits lists the same."""
    problems = vellumio.validate(path)
    print("\n%s: %r" % (Path(path).name, problems))
    assert problems == reference_problems(Path(path).read_bytes())
    w = vellumio.ClipWriter()
    w.load(path)
    w.save(str(tmp_path / "copy.clip"))
    assert vellumio.validate(str(tmp_path / "copy.clip")) == problems


# ---------------------------------------------------------------- reference implementations
def _ids(db, table):
    try:
        return {_int(v) for (v,) in db.execute("SELECT MainId FROM [%s]" % table)}
    except sqlite3.Error:
        return set()


def _int(v):
    """A value as SQLite's integer conversion reads it (NULL -> 0)."""
    if v is None:
        return 0
    if isinstance(v, (int, float)):
        return int(v)
    return int(sqlite3.connect(":memory:").execute("SELECT CAST(? AS INTEGER)", (v,)).fetchone()[0])


def _one(db, sql, *args):
    try:
        row = db.execute(sql, args).fetchone()
    except sqlite3.Error:
        return 0
    return _int(row[0]) if row else 0


def reference_problems(data):
    """The problem list of the file validator, recomputed from the database with Python."""
    db = cb.read_db(data)
    out = []
    layers, mipmaps, infos, offs, thumbs = (_ids(db, t) for t in
                                            ("Layer", "Mipmap", "MipmapInfo", "Offscreen", "LayerThumbnail"))
    root = _one(db, "SELECT CanvasRootFolder FROM Canvas")
    current = _one(db, "SELECT CanvasCurrentLayer FROM Canvas")
    if root not in layers:
        out.append("Canvas.CanvasRootFolder=%d is not in Layer" % root)
    if current and current not in layers:
        out.append("Canvas.CanvasCurrentLayer=%d is not in Layer (points at a deleted layer)" % current)
    first = lambda i: _one(db, "SELECT LayerFirstChildIndex FROM Layer WHERE MainId=?", i)
    reached = set()

    def walk(a):
        while a:
            if a in reached:
                out.append("layer sibling chain loops at #%d" % a)
                return
            if a not in layers:
                out.append("chain points at missing layer #%d" % a)
                return
            reached.add(a)
            f, nxt = first(a), _one(db, "SELECT LayerNextIndex FROM Layer WHERE MainId=?", a)
            if f:
                walk(f)
            a = nxt
    if root in layers:
        reached.add(root)
        walk(first(root))
    out += unreachable(*sorted(layers - reached))
    try:
        rows = db.execute("SELECT MainId, LayerRenderMipmap, LayerRenderThumbnail FROM Layer").fetchall()
    except sqlite3.Error:
        rows = []
    for lid, m, t in ((_int(a), _int(b), _int(c)) for a, b, c in rows):
        if m and m not in mipmaps:
            out.append("Layer #%d.LayerRenderMipmap=%d is not in Mipmap" % (lid, m))
        elif m:
            declared, info, levels = (_one(db, "SELECT MipmapCount FROM Mipmap WHERE MainId=?", m),
                                      _one(db, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", m), 0)
            while info:
                if info not in infos:
                    out.append("Layer #%d mipmap chain breaks at MipmapInfo #%d" % (lid, info))
                    break
                off = _one(db, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", info)
                if off not in offs:
                    out.append("MipmapInfo #%d.Offscreen=%d is missing" % (info, off))
                info = _one(db, "SELECT NextIndex FROM MipmapInfo WHERE MainId=?", info)
                levels += 1
                if levels == 65:
                    out.append("Layer #%d mipmap chain does not terminate" % lid)
                    break
            if declared != levels:
                out.append(count_line(m, declared, levels))
        if t and t not in thumbs:
            out.append("Layer #%d.LayerRenderThumbnail=%d is missing" % (lid, t))
        elif t:
            off = _one(db, "SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", t)
            if off not in offs:
                out.append("LayerThumbnail #%d.ThumbnailOffscreen=%d is missing" % (t, off))
    for table in ("Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail"):
        try:
            n = db.execute("SELECT COUNT(*) FROM [%s] WHERE LayerId NOT IN (SELECT MainId FROM Layer)"
                           % table).fetchone()[0]
        except sqlite3.Error:
            continue
        if n:
            out.append("%s has %d orphan rows (LayerId not in Layer)" % (table, n))

    def types(sql):
        try:
            return {v for (v,) in db.execute(sql)}
        except sqlite3.Error:
            return set()
    if types("SELECT DISTINCT typeof(BlockData) FROM Offscreen") != {"blob"}:
        out.append("Offscreen.BlockData must be stored as blob")
    ids = types("SELECT DISTINCT typeof(ExternalID) FROM ExternalChunk")
    if ids and ids != {"text"}:
        out.append("ExternalChunk.ExternalID must be stored as text")
    rows = _one(db, "SELECT COUNT(*) FROM ExternalChunk")
    chunks = sum(1 for tag, _, _ in cb.walk_chunks(data) if tag == b"CHNKExta")
    if rows != chunks:
        out.append("ExternalChunk has %d rows but the file has %d chunks" % (rows, chunks))
    db.close()
    return out


def _block_sizes(blob):
    """block_sizes of an Attribute blob, or None when it does not decode."""
    if blob is None or not isinstance(blob, bytes):
        return None
    p = 16
    for name, fixed in (("Parameter", 102), ("InitColor", 42), ("BlockSize", 34)):
        if len(blob) < p + fixed or blob[p + 4:p + 22] != name.encode("utf-16-be"):
            return None
        if name == "InitColor":
            p += 42 + 4 * struct.unpack_from(">I", blob, p + 34)[0]
        elif name == "Parameter":
            p += 102
    n = struct.unpack_from(">I", blob, p + 26)[0]
    if len(blob) < p + 34 + 4 * n:
        return None
    return list(struct.unpack_from(">%dI" % n, blob, p + 34))


def _read_block(data, pos, size, index):
    """'pixels', 'empty' or None (a failed read) for one record of chunk data."""
    u32 = lambda o: struct.unpack_from(">I", data, o)[0]
    if len(data) - pos < 74 or u32(pos) != size:
        return None
    nl = u32(pos + 4)
    if data[pos + 8:pos + 8 + 38] != "BlockDataBeginChunk".encode("utf-16-be"):
        return None
    f = pos + 8 + 2 * nl
    if len(data) - f < 20 or u32(f) != index:
        return None
    if u32(f + 16) == 0:
        return "empty"
    n = struct.unpack_from("<I", data, f + 24)[0]
    if u32(f + 20) != n + 4 or len(data) - (f + 28) < n:
        return None
    try:
        planes = zlib.decompress(data[f + 28:f + 28 + n])
    except zlib.error:
        return None
    return "pixels" if len(planes) == u32(f + 4) else None


def reference_check(data):
    """(ok, report) of the block structure check, recomputed with Python."""
    db = cb.read_db(data)
    chunks = {}
    for tag, pos, _ in cb.walk_chunks(data):
        if tag == b"CHNKExta":
            chunks[data[pos + 24:pos + 64]] = data[pos + 72:pos + 72 + struct.unpack_from(">Q", data, pos + 64)[0]]
    lines, rows, bodies, blocks, pixels = [], 0, 0, 0, 0
    for oid, attr, ext in db.execute("SELECT MainId, Attribute, BlockData FROM Offscreen").fetchall():
        rows += 1
        sizes = _block_sizes(attr)
        if sizes is None:
            lines.append("  Attribute のパース失敗: offscreen %d\n" % oid)
            continue
        key = ext.encode() if isinstance(ext, str) else bytes(ext or b"")
        if key not in chunks:
            continue
        bodies += 1
        pos = 0
        for j, size in enumerate(sizes):
            got = _read_block(chunks[key], pos, size, j)
            if got is None:
                lines.append("  ブロック展開失敗: offscreen %d block %d\n" % (oid, j))
            elif got == "pixels":
                pixels += 1
            elif size != 104:
                lines.append("  空ブロックのサイズが 104 でない: offscreen %d block %d size %d\n" % (oid, j, size))
            blocks += 1
            pos += size
    db.close()
    return not lines, "".join(lines) + summary(rows, bodies, blocks, pixels, len(lines))
