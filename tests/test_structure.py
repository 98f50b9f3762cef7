"""Layer structure: new row ids, row cloning, adding and deleting layers; on builder documents and
on every real sample, checked after a save by reloading with ClipFile and reading the database."""
from __future__ import annotations

import functools
import sqlite3
from pathlib import Path

import numpy as np
import pytest

import vellumio
import clipbuild as cb
import core_driver as cd
from conftest import sample_paths

SEED = 7
W, H = 300, 200                     # two block columns, a three-level mipmap chain
DATA_TABLES = ("Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail")


@pytest.fixture(scope="session")
def exe(tmp_path_factory):
    return cd.driver(tmp_path_factory.mktemp("core_driver"))


# ---------------------------------------------------------------- helpers
def bgra(rgba: bytes) -> bytes:
    return np.frombuffer(rgba, np.uint8).reshape(-1, 4)[:, [2, 1, 0, 3]].tobytes()


@functools.lru_cache(maxsize=4)
def fast_pattern(w, h, seed=0):
    """R, G, B, A test image for canvas-sized layers of the samples: the clipbuild pattern with
    varying alpha on canvases up to 2 Mpx; on larger ones a few flat boxes (cheap to compress)."""
    if w * h > 2_000_000:
        img = np.zeros((h, w, 4), np.uint8)
        img[h // 8:h // 2, w // 8:w // 2] = (10, 200, 30, 255)
        img[h // 3:h - 5, w // 3:w - 5] = (250, 20, 90, 77)
        return img.tobytes()
    y, x = np.mgrid[0:h, 0:w].astype(np.uint32)
    img = np.stack([(7 * x + 31 * seed), (11 * y + 17 * seed), (3 * (x + y) + 5 * seed), (x + 2 * y + 13 * seed)],
                   axis=-1)
    return (img & 255).astype(np.uint8).tobytes()


@functools.lru_cache(maxsize=8)
def fast_rect(w, h, box, rgba):
    img = np.zeros((h, w, 4), np.uint8)
    x0, y0, x1, y1 = box
    img[y0:y1, x0:x1] = rgba
    return img.tobytes()


def same_visible(got: bytes, want: bytes):
    """Equal where the wanted alpha is not 0, alpha 0 elsewhere (the format drops the colour of
    fully transparent pixels)."""
    g = np.frombuffer(got, np.uint8).reshape(-1, 4)
    w = np.frombuffer(want, np.uint8).reshape(-1, 4)
    assert g.shape == w.shape
    visible = w[:, 3] != 0
    assert np.array_equal(g[visible], w[visible])
    assert not g[~visible, 3].any()


def reload(path):
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    return doc


def writer(path, seed=SEED):
    w = vellumio.ClipWriter()
    w.set_external_id_seed(seed)
    w.load(str(path))
    return w


def tree(doc) -> dict:
    """{folder main id (0 = the root folder): [child main ids, bottom to top]} for every folder."""
    ids = [layer.main_id for layer in doc.layers]
    out = {0: [ids[i] for i in doc.roots]}
    todo = [i for i in doc.roots]
    while todo:
        i = todo.pop()
        if doc.layers[i].is_group:
            kids = list(doc.children(i))
            out[ids[i]] = [ids[c] for c in kids]
            todo += kids
    return out


def parent_of(model, lid):
    return next(p for p, kids in model.items() if lid in kids)


def descendants(model, lid):
    out = []
    for kid in model.get(lid, []):
        out.append(kid)
        out += descendants(model, kid)
    return out


def images(doc) -> dict:
    return {layer.main_id: doc.layer_image(i) for i, layer in enumerate(doc.layers)}


def chunk_ids(data: bytes) -> set:
    return {data[pos + 24:pos + 64].decode("ascii") for tag, pos, _ in cb.walk_chunks(data) if tag == b"CHNKExta"}


def text(value) -> str:
    return value if isinstance(value, str) else bytes(value).decode("ascii")


def render_rows(conn, lid):
    """Rows deleteLayer removes for layer `lid` ({(table, MainId)}) and the chunk ids they name."""
    row = conn.execute("SELECT LayerRenderMipmap, LayerRenderThumbnail FROM Layer WHERE MainId=?", (lid,)).fetchone()
    mip, thumb = row
    rows, offs = set(), []
    if mip:
        rows.add(("Mipmap", mip))
        base = conn.execute("SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", (mip,)).fetchone()
        info, seen = (base[0] if base else 0), set()
        while info and info not in seen:
            seen.add(info)
            rows.add(("MipmapInfo", info))
            r = conn.execute("SELECT Offscreen, NextIndex FROM MipmapInfo WHERE MainId=?", (info,)).fetchone()
            if not r:
                break
            offs.append(r[0])
            info = r[1]
    if thumb:
        rows.add(("LayerThumbnail", thumb))
        r = conn.execute("SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", (thumb,)).fetchone()
        if r and r[0]:
            offs.append(r[0])
    ids = set()
    for off in offs:
        if off:
            rows.add(("Offscreen", off))
            r = conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()
            if r and r[0]:
                ids.add(text(r[0]))
    return rows, ids


class Session:
    """A writer over one file plus a model of what its edits imply: the tree, the current layer,
    the deleted layers (with the rows and chunks their deletion removes)."""

    def __init__(self, path, seed=SEED):
        self.path = Path(path)
        self.data = self.path.read_bytes()
        self.conn = cb.read_db(self.data)
        self.doc = reload(path)
        self.model = tree(self.doc)
        self.root, self.current = self.conn.execute("SELECT CanvasRootFolder, CanvasCurrentLayer FROM Canvas").fetchone()
        self.w = writer(path, seed)
        self.added, self.pixels, self.deleted = [], {}, []
        self.unreachable = set()

    def add(self, template, name, pixels=None, size=(0, 0), after=-1, parent=0):
        args = (template, name) if pixels is None else (template, name, bgra(pixels), size[0], size[1])
        new = self.w.add_layer(*args, after=after, parent=parent)
        kids = self.model[parent]
        if after < 0:
            kids.append(new)
        elif after == 0:
            kids.insert(0, new)
        else:
            kids.insert(kids.index(after) + 1, new)
        if template in self.model:            # a cloned folder is an empty folder
            self.model[new] = []
        self.added.append(new)
        if pixels is not None:
            self.pixels[new] = pixels
        return new

    def delete(self, lid):
        assert self.w.delete_layer(lid) is True
        self.model[parent_of(self.model, lid)].remove(lid)
        self.unreachable |= set(descendants(self.model, lid))
        self.model.pop(lid, None)
        self.deleted.append(lid)
        if lid == self.current:
            self.current = self.model[0][-1] if self.model[0] else self.root

    def expected_tree(self):
        return {p: kids for p, kids in self.model.items() if p == 0 or not self._lost(p)}

    def _lost(self, lid):
        return lid in self.unreachable

    def save(self, out):
        self.w.save(str(out))
        return Path(out).read_bytes()

    def predicted_problems(self, saved_conn):
        """What validate should list: children of deleted folders unreachable, rows of a deleted
        layer that deleteLayer does not remove (its mask) orphaned. Nothing else."""
        lines = ["layer #%d is unreachable from the tree" % lid
                 for lid in sorted(self.unreachable - set(self.deleted))]
        gone = set()
        for lid in self.deleted:
            if lid in self.added:
                continue
            gone |= render_rows(self.conn, lid)[0]
        ids = [lid for lid in self.deleted if lid not in self.added]
        for table in DATA_TABLES:
            left = {r[0] for lid in ids
                    for r in self.conn.execute("SELECT MainId FROM %s WHERE LayerId=?" % table, (lid,))}
            left -= {m for t, m in gone if t == table}
            # rows the application itself left without a layer stay as they were
            left |= {r[0] for r in self.conn.execute(
                "SELECT MainId FROM %s WHERE LayerId NOT IN (SELECT MainId FROM Layer)" % table)}
            if left:
                lines.append("%s has %d orphan rows (LayerId not in Layer)" % (table, len(left)))
                stays = {r[0] for r in saved_conn.execute(
                    "SELECT MainId FROM %s WHERE LayerId NOT IN (SELECT MainId FROM Layer)" % table)}
                assert stays == left
        return lines

    def check(self, out_path, before_images=None):
        """Save, reload and check everything the edits imply."""
        data = self.save(out_path)
        doc = reload(out_path)
        saved = cb.read_db(data)
        got = tree(doc)
        assert got == self.expected_tree()
        # the current layer follows the rule and never names a deleted layer
        current = saved.execute("SELECT CanvasCurrentLayer FROM Canvas").fetchone()[0]
        assert current == self.current
        assert saved.execute("SELECT COUNT(*) FROM Layer WHERE MainId=?", (current,)).fetchone()[0] == 1
        # nothing of a deleted layer's render mipmap or thumbnail is left, chunks included
        chunks = chunk_ids(data)
        rows = {text(r[0]) for r in saved.execute("SELECT ExternalID FROM ExternalChunk")}
        for lid in self.deleted:
            assert saved.execute("SELECT COUNT(*) FROM Layer WHERE MainId=?", (lid,)).fetchone()[0] == 0
            if lid in self.added:
                continue
            gone, ids = render_rows(self.conn, lid)
            for table, main_id in gone:
                assert saved.execute("SELECT COUNT(*) FROM %s WHERE MainId=?" % table, (main_id,)).fetchone()[0] == 0
            assert not ids & chunks and not ids & rows
        # new layers: their pixels, visible, no mask
        by_id = {layer.main_id: i for i, layer in enumerate(doc.layers)}
        for lid in self.added:
            if lid in by_id:
                assert doc.layers[by_id[lid]].visible and not doc.layers[by_id[lid]].has_mask
        for lid, pixels in self.pixels.items():
            if lid in by_id:
                same_visible(doc.layer_image(by_id[lid], "image"), bgra(pixels))
        # every other layer reads back unchanged
        if before_images is not None:
            after = images(doc)
            for lid, img in before_images.items():
                if lid in after:
                    assert after[lid] == img, "layer %d changed" % lid
        assert vellumio.validate(str(out_path)) == self.predicted_problems(saved)
        return doc, saved, data


# ---------------------------------------------------------------- builder documents
def structure_doc():
    """root: Background, Folder {A, B, C}, Solo {Only}, Empty {}, Masked (hidden, masked), Top
    (current). Ids 2..11 in that order."""
    b = cb.ClipBuilder(W, H)
    bg = b.add_layer("Background", cb.pattern(W, H, seed=1))
    f = b.add_folder("Folder")
    a = b.add_layer("A", cb.rect(W, H, (0, 0, 40, 40), (255, 0, 0, 255)), parent=f)
    bb = b.add_layer("B", cb.rect(W, H, (20, 20, 90, 60), (0, 255, 0, 128)), parent=f)
    c = b.add_layer("C", cb.pattern(W, H, seed=2, alpha=None), parent=f)
    solo = b.add_folder("Solo")
    only = b.add_layer("Only", cb.rect(W, H, (100, 100, 260, 190), (0, 0, 255, 255)), parent=solo)
    empty = b.add_folder("Empty")
    masked = b.add_layer("Masked", cb.pattern(W, H, seed=3), visibility=0,
                         mask=bytes((x * 7) & 255 for x in range(W * H)))
    top = b.add_layer("Top", cb.rect(W, H, (250, 0, 300, 50), (9, 9, 9, 255)))
    b.set_current(top)
    ids = dict(bg=bg, folder=f, a=a, b=bb, c=c, solo=solo, only=only, empty=empty, masked=masked, top=top)
    assert list(ids.values()) == list(range(2, 12))
    return b, ids


@pytest.fixture(scope="module")
def structure_file(tmp_path_factory):
    b, ids = structure_doc()
    path = tmp_path_factory.mktemp("structure") / "doc.clip"
    b.save(path)
    return path, ids


@pytest.fixture(scope="module")
def structure_images(structure_file):
    return images(reload(structure_file[0]))


PIX = cb.pattern(W, H, seed=5, alpha=None)

ADD_CASES = [
    pytest.param("bg", False, -1, 0, id="plain-append-root"),
    pytest.param("bg", True, 0, 0, id="pixels-first-root"),
    pytest.param("a", True, "b", "folder", id="pixels-after-middle-sibling"),
    pytest.param("top", False, -1, "folder", id="append-into-folder"),
    pytest.param("a", True, 0, "folder", id="first-into-folder"),
    pytest.param("bg", True, -1, "empty", id="into-empty-folder"),
    pytest.param("masked", False, "top", 0, id="hidden-masked-template-after-last"),
    pytest.param("folder", False, "bg", 0, id="folder-template"),
]


@pytest.mark.parametrize("template, with_pixels, after, parent", ADD_CASES)
def test_add_layer(structure_file, structure_images, tmp_path, template, with_pixels, after, parent):
    path, ids = structure_file
    s = Session(path)
    after_id = ids[after] if isinstance(after, str) else after
    parent_id = ids[parent] if isinstance(parent, str) else parent
    if with_pixels:
        new = s.add(ids[template], "New layer", PIX, (W, H), after=after_id, parent=parent_id)
    else:
        new = s.add(ids[template], "New layer", after=after_id, parent=parent_id)
    assert new == 12
    doc, saved, _ = s.check(tmp_path / "out.clip", structure_images)
    idx = [layer.main_id for layer in doc.layers].index(new)
    assert doc.layers[idx].name == "New layer"
    if template == "folder":
        assert doc.layers[idx].is_group and doc.children(idx) == []
    elif not with_pixels:
        img = doc.layer_image(idx, "image")
        assert len(img) == W * H * 4 and not any(img)


DELETE_CASES = [
    pytest.param(["b"], id="middle-sibling"),
    pytest.param(["a"], id="first-child"),
    pytest.param(["only"], id="only-child"),
    pytest.param(["top"], id="current-layer"),
    pytest.param(["folder"], id="folder-with-children"),
    pytest.param(["empty"], id="empty-folder"),
    pytest.param(["masked"], id="masked-layer"),
    pytest.param(["top", "masked", "bg"], id="current-three-times"),
    pytest.param(["a", "b", "c", "folder"], id="children-then-folder"),
]


@pytest.mark.parametrize("victims", DELETE_CASES)
def test_delete_layer(structure_file, structure_images, tmp_path, victims):
    path, ids = structure_file
    s = Session(path)
    for v in victims:
        s.delete(ids[v])
    s.check(tmp_path / "out.clip", structure_images)


def test_delete_every_top_level_layer_makes_root_current(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    one = b.add_layer("One", cb.pattern(64, 48))
    two = b.add_layer("Two", cb.pattern(64, 48, seed=1))
    s = Session(write_clip(b.build()))
    s.delete(two)
    s.delete(one)
    _, saved, data = s.check(tmp_path / "out.clip")
    assert saved.execute("SELECT CanvasCurrentLayer, CanvasRootFolder FROM Canvas").fetchone() == (1, 1)
    assert chunk_ids(data) == set()


def test_edit_sequence(structure_file, structure_images, tmp_path):
    path, ids = structure_file
    s = Session(path)
    n1 = s.add(ids["bg"], "plain")
    s.add(ids["bg"], "first", PIX, (W, H), after=0)
    s.add(ids["a"], "after A", cb.solid(W, H, (1, 2, 3, 4)), (W, H), after=ids["a"], parent=ids["folder"])
    f2 = s.add(ids["solo"], "Folder 2", after=n1)
    s.add(ids["top"], "in Folder 2", cb.rect(W, H, (3, 3, 9, 9), (5, 5, 5, 255)), (W, H), parent=f2)
    s.delete(ids["b"])
    s.delete(ids["top"])
    s.delete(ids["only"])
    s.delete(n1)
    s.check(tmp_path / "out.clip", structure_images)


def edit_sequence_bytes(path, out, seed):
    s = Session(path, seed)
    s.add(2, "one", PIX, (W, H), after=0)
    s.add(3, "two", parent=3)
    s.delete(5)
    s.add(4, "three", cb.solid(W, H, (0, 0, 0, 255)), (W, H), after=4, parent=3)
    return s.save(out)


def test_fixed_seed_gives_identical_files(structure_file, tmp_path):
    path, _ = structure_file
    first = edit_sequence_bytes(path, tmp_path / "a.clip", 42)
    second = edit_sequence_bytes(path, tmp_path / "b.clip", 42)
    other = edit_sequence_bytes(path, tmp_path / "c.clip", 43)
    assert first == second
    assert first != other


# ---------------------------------------------------------------- addLayer rows
def test_add_layer_rows(structure_file, tmp_path):
    path, ids = structure_file
    before = cb.read_db(Path(path).read_bytes())
    w = writer(path, seed=1)
    new = w.add_layer(ids["masked"], "Clone")
    w.save(str(tmp_path / "out.clip"))
    data = (tmp_path / "out.clip").read_bytes()
    conn = cb.read_db(data)
    layer = conn.execute("SELECT LayerRenderMipmap, LayerRenderThumbnail, LayerLayerMaskMipmap, "
                         "LayerLayerMaskThumbnail, LayerVisibility, LayerSelect, LayerNextIndex, "
                         "LayerFirstChildIndex, LightTableInfo, LayerName FROM Layer WHERE MainId=?",
                         (new,)).fetchone()
    mip, thumb = layer[0], layer[1]
    assert layer[2:] == (0, 0, 1, 0, 0, 0, None, "Clone")
    # ids handed out through ElemScheme, in the order Layer, Mipmap, LayerThumbnail, then
    # (Offscreen, MipmapInfo) per level, then the thumbnail's Offscreen
    def max_index(conn_, table):
        return conn_.execute("SELECT MaxIndex FROM ElemScheme WHERE TableName=?", (table,)).fetchone()[0]
    assert new == max_index(before, "Layer") + 1 == max_index(conn, "Layer")
    assert mip == max_index(before, "Mipmap") + 1
    assert thumb == max_index(before, "LayerThumbnail") + 1
    levels = []
    info = conn.execute("SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", (mip,)).fetchone()[0]
    while info:
        off, nxt, scale = conn.execute("SELECT Offscreen, NextIndex, ThisScale FROM MipmapInfo WHERE MainId=?",
                                       (info,)).fetchone()
        levels.append((info, off, scale))
        info = nxt
    o0, i0 = max_index(before, "Offscreen"), max_index(before, "MipmapInfo")
    assert [(i, o) for i, o, _ in levels] == [(i0 + 1, o0 + 1), (i0 + 2, o0 + 2), (i0 + 3, o0 + 3)]
    assert [s for _, _, s in levels] == [100.0, 50.0, 25.0]
    assert conn.execute("SELECT MipmapCount, LayerId, CanvasId FROM Mipmap WHERE MainId=?", (mip,)).fetchone() == \
        (3, new, 1)
    thumb_off = conn.execute("SELECT ThumbnailOffscreen FROM LayerThumbnail WHERE MainId=?", (thumb,)).fetchone()[0]
    assert thumb_off == o0 + 4
    # every level and the thumbnail got a fresh identifier; only the 100% level has a chunk
    names = [text(conn.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (o,)).fetchone()[0])
             for o in [o for _, o, _ in levels] + [thumb_off]]
    assert names[:2] == ["extrnlid40659EE19383905EA0C7C9AD64557617", "extrnlid245E2689D2404F14960EB0E783D01DA8"]
    assert len(set(names)) == 4
    assert chunk_ids(data) - chunk_ids(Path(path).read_bytes()) == {names[0]}
    assert {r[0] for r in conn.execute("SELECT typeof(BlockData) FROM Offscreen")} == {"blob"}
    # refresh columns of the new thumbnail at 50, the rest copied
    cols = [r[1] for r in conn.execute("PRAGMA table_info(LayerThumbnail)")]
    row = dict(zip(cols, conn.execute("SELECT * FROM LayerThumbnail WHERE MainId=?", (thumb,)).fetchone()))
    tmpl_thumb = before.execute("SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?", (ids["masked"],)).fetchone()[0]
    tmpl = dict(zip(cols, before.execute("SELECT * FROM LayerThumbnail WHERE MainId=?", (tmpl_thumb,)).fetchone()))
    for col in cols:
        if "NeedRefresh" in col:
            assert row[col] == 50
        elif col not in ("_PW_ID", "MainId", "LayerId", "ThumbnailOffscreen"):
            assert row[col] == tmpl[col], col


def test_add_layer_copies_unknown_columns_with_their_storage_class(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    t = b.add_layer("Template", cb.pattern(64, 48), opacity=77, composite=3, clip=1,
                    extra={"ZReal": 1.5, "ZBlob": b"\x00\x01", "ZText": "txt", "ZInt": 9})
    b.post_sql.append("UPDATE Layer SET LightTableInfo=X'0102', LayerSelect=4, ZOdd=2.5 WHERE MainId=%d" % t)
    b.post_sql.insert(0, "ALTER TABLE Layer ADD COLUMN ZOdd INTEGER")
    w = writer(write_clip(b.build()))
    new = w.add_layer(t, "Copy")
    w.save(str(tmp_path / "out.clip"))
    conn = cb.read_db((tmp_path / "out.clip").read_bytes())
    cols = [r[1] for r in conn.execute("PRAGMA table_info(Layer)")]
    q = "SELECT %s FROM Layer WHERE MainId=?" % ", ".join("typeof(%s), quote(%s)" % (c, c) for c in cols)
    got = dict(zip(cols, zip(*[iter(conn.execute(q, (new,)).fetchone())] * 2)))
    tmpl = dict(zip(cols, zip(*[iter(conn.execute(q, (t,)).fetchone())] * 2)))
    changed = {"_PW_ID", "MainId", "LayerName", "LayerNextIndex", "LayerRenderMipmap", "LayerRenderThumbnail",
               "LightTableInfo", "LayerSelect"}
    for col in cols:
        if col not in changed:
            assert got[col] == tmpl[col], col
    assert got["ZOdd"] == ("real", "2.5") and got["ZBlob"] == ("blob", "X'0001'")
    assert got["LightTableInfo"] == ("null", "NULL") and got["LayerSelect"] == ("integer", "0")
    assert got["_PW_ID"] != tmpl["_PW_ID"]


def test_add_layer_template_without_thumbnail(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    t = b.add_layer("No thumb", cb.pattern(64, 48), thumbnail=False)
    path = write_clip(b.build())
    w = writer(path)
    new = w.add_layer(t, "Copy")
    w.save(str(tmp_path / "out.clip"))
    conn = cb.read_db((tmp_path / "out.clip").read_bytes())
    assert conn.execute("SELECT LayerRenderThumbnail FROM Layer WHERE MainId=?", (new,)).fetchone()[0] == 0
    assert conn.execute("SELECT COUNT(*) FROM LayerThumbnail").fetchone()[0] == \
        cb.read_db(Path(path).read_bytes()).execute("SELECT COUNT(*) FROM LayerThumbnail").fetchone()[0]


def test_add_layer_ids_without_elem_scheme(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    t = b.add_layer("T", cb.pattern(64, 48))
    b.elem_scheme = False
    b.post_sql.append("UPDATE Layer SET MainId=40 WHERE MainId=%d" % t)
    b.post_sql.append("UPDATE Layer SET LayerFirstChildIndex=40 WHERE LayerFirstChildIndex=%d" % t)
    b.post_sql.append("UPDATE Canvas SET CanvasCurrentLayer=40")
    w = writer(write_clip(b.build()))
    assert w.add_layer(40, "one") == 41
    assert w.add_layer(40, "two") == 42


def db_dump(path_or_bytes):
    data = path_or_bytes if isinstance(path_or_bytes, bytes) else Path(path_or_bytes).read_bytes()
    return list(cb.read_db(data).iterdump())


@pytest.mark.parametrize("post_sql, template, after, parent, message", [
    pytest.param([], 99, -1, 0, "template layer not found", id="unknown-template"),
    pytest.param([], -2, -1, 0, "template layer not found", id="negative-template"),
    pytest.param([], 3, -1, 0, "template layer not found", id="folder-without-mipmap"),
    pytest.param(["UPDATE Mipmap SET BaseMipmapInfo=0 WHERE MainId=2"], 2, -1, 0,
                 "template has no mipmap levels", id="base-0"),
    pytest.param(["DELETE FROM Mipmap WHERE MainId=2"], 2, -1, 0, "template has no mipmap levels", id="no-mipmap-row"),
    pytest.param(["UPDATE MipmapInfo SET NextIndex=3 WHERE MainId=4"], 2, -1, 0,
                 "template mipmap chain loops at #3", id="level-loop"),
    pytest.param(["UPDATE MipmapInfo SET NextIndex=4 WHERE MainId=4"], 2, -1, 0,
                 "template mipmap chain loops at #4", id="level-self-loop"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=2 WHERE MainId=3"], 2, -1, 0,
                 "layer chain loops at #2", id="root-chain-loop"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=5 WHERE MainId=5"], 2, -1, 3,
                 "layer chain loops at #5", id="folder-chain-self-loop"),
])
def test_add_layer_refused_before_any_change(write_clip, tmp_path, post_sql, template, after, parent, message):
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Two", cb.pattern(64, 48))                 # Layer 2, Mipmap 2, MipmapInfo 3, 4
    f = b.add_folder("Folder")                              # 3, no pixels of its own
    b.add_layer("Four", cb.pattern(64, 48), parent=f)       # 4
    b.add_layer("Five", cb.pattern(64, 48), parent=f)       # 5
    b.post_sql.extend(post_sql)
    if template == 3:
        b.post_sql.append("UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=3")
    path = write_clip(b.build())
    w = writer(path)
    with pytest.raises(RuntimeError, match="^%s$" % message):
        w.add_layer(template, "New", after=after, parent=parent)
    w.save(str(tmp_path / "out.clip"))
    assert db_dump(tmp_path / "out.clip") == db_dump(path)


def test_add_layer_loop_elsewhere_does_not_matter(write_clip, tmp_path):
    """after = 0 and after = a sibling walk no chain, so a loop further on does not stop them."""
    b = cb.ClipBuilder(64, 48)
    two = b.add_layer("Two", cb.pattern(64, 48))
    three = b.add_layer("Three", cb.pattern(64, 48))
    b.post_sql.append("UPDATE Layer SET LayerNextIndex=%d WHERE MainId=%d" % (two, three))
    w = writer(write_clip(b.build()))
    first = w.add_layer(two, "first", after=0)
    mid = w.add_layer(two, "mid", after=two)
    w.save(str(tmp_path / "out.clip"))
    conn = cb.read_db((tmp_path / "out.clip").read_bytes())
    assert conn.execute("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=1").fetchone()[0] == first
    nxt = dict(conn.execute("SELECT MainId, LayerNextIndex FROM Layer"))
    assert (nxt[first], nxt[two], nxt[mid], nxt[three]) == (two, mid, three, two)


def test_add_layer_wrong_pixel_size_keeps_the_linked_rows(structure_file, tmp_path):
    path, ids = structure_file
    w = writer(path)
    with pytest.raises(RuntimeError, match="^pixel size does not match the 100% mipmap$"):
        w.add_layer(ids["bg"], "Wrong", bytes((W + 1) * H * 4), W + 1, H)
    w.save(str(tmp_path / "out.clip"))
    conn = cb.read_db((tmp_path / "out.clip").read_bytes())
    assert conn.execute("SELECT COUNT(*) FROM Layer WHERE LayerName='Wrong'").fetchone()[0] == 1


def test_add_layer_buffer_rules(structure_file, tmp_path):
    path, ids = structure_file
    w = writer(path)
    with pytest.raises(TypeError, match="^Object of type 'int' is not an instance of 'buffer'$"):
        w.add_layer(ids["bg"], "New", bgra=123)
    with pytest.raises(ValueError, match="^pixel buffer size mismatch$"):
        w.add_layer(ids["bg"], "New", bgra=bytes(16), width=3, height=2)
    new = w.add_layer(ids["bg"], "Empty buffer", bgra=b"", width=0, height=0)
    w.save(str(tmp_path / "out.clip"))
    conn = cb.read_db((tmp_path / "out.clip").read_bytes())
    assert [r[0] for r in conn.execute("SELECT LayerName FROM Layer WHERE MainId>=12")] == ["Empty buffer"]
    doc = reload(tmp_path / "out.clip")
    idx = [layer.main_id for layer in doc.layers].index(new)
    assert not any(doc.layer_image(idx, "image"))


# ---------------------------------------------------------------- deleteLayer details
@pytest.mark.parametrize("lid", [pytest.param(99, id="unknown"), pytest.param(-3, id="negative"),
                                 pytest.param(0, id="zero")])
def test_delete_unknown_layer(structure_file, tmp_path, lid):
    path, _ = structure_file
    w = writer(path)
    with pytest.raises(RuntimeError, match="^no such layer$"):
        w.delete_layer(lid)
    w.save(str(tmp_path / "out.clip"))
    assert db_dump(tmp_path / "out.clip") == db_dump(path)


def test_delete_layer_without_pixels(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    one = b.add_layer("One", cb.pattern(64, 48))
    bare = b.add_layer("Bare", None, thumbnail=False)
    three = b.add_layer("Three", cb.pattern(64, 48, seed=2))
    b.post_sql.append("UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=%d" % bare)
    for table in DATA_TABLES:
        b.post_sql.append("DELETE FROM %s WHERE LayerId=%d" % (table, bare))
    path = write_clip(b.build())
    s = Session(path)
    s.delete(bare)
    _, saved, _ = s.check(tmp_path / "out.clip")
    before = cb.read_db(Path(path).read_bytes())
    for table in DATA_TABLES:
        q = "SELECT COUNT(*) FROM %s" % table
        assert saved.execute(q).fetchone() == before.execute(q).fetchone()
    assert s.model[0] == [one, three]


def test_delete_layer_with_looping_levels(write_clip, tmp_path):
    b, ids = structure_doc()
    conn = cb.read_db(b.build())
    mip = conn.execute("SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", (ids["c"],)).fetchone()[0]
    first = conn.execute("SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", (mip,)).fetchone()[0]
    b.post_sql.append("UPDATE MipmapInfo SET NextIndex=%d WHERE MainId=%d" % (first, first + 2))
    s = Session(write_clip(b.build()))
    s.delete(ids["c"])
    _, saved, _ = s.check(tmp_path / "out.clip")
    assert saved.execute("SELECT COUNT(*) FROM MipmapInfo WHERE LayerId=?", (ids["c"],)).fetchone()[0] == 0


def test_delete_current_with_looping_root_chain(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    one = b.add_layer("One", cb.pattern(64, 48))
    two = b.add_layer("Two", cb.pattern(64, 48))
    three = b.add_layer("Three", cb.pattern(64, 48))
    cur = b.add_layer("Current", cb.pattern(64, 48))
    b.set_current(cur)
    b.post_sql.append("UPDATE Layer SET LayerNextIndex=%d WHERE MainId=%d" % (two, three))   # 2 -> 3 -> 2
    w = writer(write_clip(b.build()))
    assert w.delete_layer(cur) is True
    w.save(str(tmp_path / "out.clip"))
    conn = cb.read_db((tmp_path / "out.clip").read_bytes())
    # the walk stops at the last layer not yet visited
    assert conn.execute("SELECT CanvasCurrentLayer FROM Canvas").fetchone()[0] == three
    assert conn.execute("SELECT LayerFirstChildIndex FROM Layer WHERE MainId=1").fetchone()[0] == one


# ---------------------------------------------------------------- nextId and copyRow (core)
def scheme_db(rows=(("Layer", 41),), table_rows=((5,), (9,), (2,))):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE ElemScheme (_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, TableName TEXT, "
                 "ElemType INTEGER, MaxIndex INTEGER)")
    conn.executemany("INSERT INTO ElemScheme (TableName, ElemType, MaxIndex) VALUES (?, 0, ?)", rows)
    conn.execute("CREATE TABLE Mipmap (_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT, MainId INTEGER)")
    conn.executemany("INSERT INTO Mipmap (MainId) VALUES (?)", table_rows)
    conn.commit()
    return conn


@pytest.mark.parametrize("rows, table, expected, max_after", [
    pytest.param((("Layer", 41),), "Layer", [42, 43], 43, id="elem-scheme"),
    pytest.param((("Layer", None),), "Layer", [1, 2], 2, id="null-max-index"),
    pytest.param((("Layer", 41),), "Mipmap", [10, 10], None, id="no-row-uses-max"),
    pytest.param((), "Nothing", [1, 1], None, id="no-table"),
    pytest.param((("layer", 41),), "Layer", [1, 1], None, id="name-is-case-sensitive"),
    pytest.param((("Layer", 2 ** 63 - 1),), "Layer", [-2 ** 63, -2 ** 63 + 1], -2 ** 63 + 1, id="max-index-wraps"),
])
def test_next_id(exe, tmp_path, rows, table, expected, max_after):
    out, conn = cd.run_db(exe, scheme_db(rows), tmp_path, "nextid", table, len(expected))
    assert [int(line.split()[1]) for line in out["lines"]] == expected
    got = conn.execute("SELECT MaxIndex FROM ElemScheme WHERE TableName=?", (table,)).fetchone()
    assert (got[0] if got else None) == max_after


def test_next_id_without_elem_scheme_table(exe, tmp_path):
    conn = sqlite3.connect(":memory:")
    conn.execute("CREATE TABLE Mipmap (MainId INTEGER)")
    conn.execute("CREATE TABLE Empty (MainId INTEGER)")
    conn.execute("INSERT INTO Mipmap VALUES (-4)")
    out, _ = cd.run_db(exe, conn, tmp_path, "nextid", "Mipmap", 1)
    assert out["lines"] == ["id -3"]
    out, _ = cd.run_db(exe, conn, tmp_path, "nextid", "Empty", 1)
    assert out["lines"] == ["id 1"]


ODD_TABLE = 'Odd "Table"; DROP TABLE T'
ODD_COLUMN = "we\"ird col"


def clone_db(pw_primary=True):
    conn = sqlite3.connect(":memory:")
    pw = "_PW_ID INTEGER PRIMARY KEY AUTOINCREMENT" if pw_primary else "_PW_ID"
    conn.execute("CREATE TABLE T (%s, MainId INTEGER, R REAL, I INTEGER, X TEXT, B BLOB, N, U, "
                 "Big INTEGER, Any)" % pw)
    conn.execute("INSERT INTO T (_PW_ID, MainId, R, I, X, B, N, U, Big, Any) VALUES "
                 "(7, 1, 1.5, 3, 'text', X'00FF10', NULL, 2.0, 9223372036854775807, X'')")
    conn.execute("INSERT INTO T (_PW_ID, MainId, R, I, X, B, N, U, Big, Any) VALUES "
                 "(8, -3, 0.25, 4, '4', X'AA', 1, 'u', -1, 'z')")
    conn.execute('CREATE TABLE "%s" ("%s" INTEGER, MainId INTEGER, Val)' %
                 (ODD_TABLE.replace('"', '""'), ODD_COLUMN.replace('"', '""')))
    conn.execute('INSERT INTO "%s" VALUES (5, 1, 2.5)' % ODD_TABLE.replace('"', '""'))
    conn.commit()
    return conn


def typed_row(conn, table, main_id, cols):
    q = 'SELECT %s FROM "%s" WHERE MainId=?' % (
        ", ".join('typeof("{0}"), quote("{0}")'.format(c.replace('"', '""')) for c in cols), table.replace('"', '""'))
    r = conn.execute(q, (main_id,)).fetchall()
    assert len(r) == 1
    return dict(zip(cols, zip(*[iter(r[0])] * 2)))


COLS = ["MainId", "R", "I", "X", "B", "N", "U", "Big", "Any"]


@pytest.mark.parametrize("pw_primary", [pytest.param(True, id="pw-primary-key"), pytest.param(False, id="pw-plain")])
def test_copy_row_keeps_storage_classes(exe, tmp_path, pw_primary):
    out, conn = cd.run_db(exe, clone_db(pw_primary), tmp_path, "copyrow", "T", "MainId", 1, "i:MainId=2")
    assert (out["result"], out["error"]) == ("1", "")
    assert typed_row(conn, "T", 2, COLS[1:]) == typed_row(conn, "T", 1, COLS[1:])
    assert typed_row(conn, "T", 2, ["R", "B", "Any"]) == {
        "R": ("real", "1.5"), "B": ("blob", "X'00FF10'"), "Any": ("blob", "X''")}
    pw = conn.execute("SELECT _PW_ID FROM T WHERE MainId=2").fetchone()[0]
    assert pw == (9 if pw_primary else None)


def test_copy_row_negative_key(exe, tmp_path):
    out, conn = cd.run_db(exe, clone_db(), tmp_path, "copyrow", "T", "MainId", -3, "i:MainId=5")
    assert out["result"] == "1"
    assert typed_row(conn, "T", 5, COLS[1:]) == typed_row(conn, "T", -3, COLS[1:])


@pytest.mark.parametrize("overrides, column, expected", [
    pytest.param(["n:Any", "t:Any=t", "b:Any=01", "i:Any=5"], "Any", ("integer", "5"), id="int-beats-all"),
    pytest.param(["i:U=5", "b:U=0a0b", "t:U=t"], "U", ("integer", "5"), id="int-in-any-order"),
    pytest.param(["n:U", "t:U=t", "b:U=0a0b"], "U", ("blob", "X'0A0B'"), id="blob-beats-text-null"),
    pytest.param(["n:U", "t:U=hello"], "U", ("text", "'hello'"), id="text-beats-null"),
    pytest.param(["n:R"], "R", ("null", "NULL"), id="null"),
    pytest.param(["i:I=1", "i:I=2", "i:I=3"], "I", ("integer", "3"), id="last-int-wins"),
    pytest.param(["t:U=a", "t:U=b"], "U", ("text", "'b'"), id="last-text-wins"),
    pytest.param(["b:B="], "B", ("blob", "X''"), id="empty-blob"),
    pytest.param(["t:I=12"], "I", ("integer", "12"), id="text-into-integer-column"),
    pytest.param(["i:r=1"], "R", ("real", "1.5"), id="names-are-case-sensitive"),
])
def test_copy_row_override_precedence(exe, tmp_path, overrides, column, expected):
    out, conn = cd.run_db(exe, clone_db(), tmp_path, "copyrow", "T", "MainId", 1, "i:MainId=2", *overrides)
    assert out["result"] == "1", out["error"]
    assert typed_row(conn, "T", 2, [column])[column] == expected
    others = [c for c in COLS[1:] if c != column]
    assert typed_row(conn, "T", 2, others) == typed_row(conn, "T", 1, others)


def test_copy_row_never_copies_pw_id_even_when_asked(exe, tmp_path):
    out, conn = cd.run_db(exe, clone_db(False), tmp_path, "copyrow", "T", "MainId", 1, "i:MainId=2", "i:_PW_ID=99")
    assert out["result"] == "1"
    assert conn.execute("SELECT _PW_ID FROM T WHERE MainId=2").fetchone()[0] is None


@pytest.mark.parametrize("table, key, value, message", [
    pytest.param("T", "MainId", 42, "T: template row not found", id="no-row"),
    pytest.param("Missing", "MainId", 1, "no such table", id="no-table"),
    # a quoted name that is no column reads as a string in SQLite, so no row matches
    pytest.param("T", "NoColumn", 1, "T: template row not found", id="missing-key-column"),
])
def test_copy_row_failures(exe, tmp_path, table, key, value, message):
    conn = clone_db()
    dump = list(conn.iterdump())
    out, new = cd.run_db(exe, conn, tmp_path, "copyrow", table, key, value, "i:MainId=2")
    assert (out["result"], out["error"]) == ("0", message)
    assert list(new.iterdump()) == dump


def test_copy_row_constraint_failure_inserts_nothing(exe, tmp_path):
    conn = clone_db()
    conn.execute("CREATE UNIQUE INDEX one_main ON T (MainId)")
    conn.commit()
    out, new = cd.run_db(exe, conn, tmp_path, "copyrow", "T", "MainId", 1, "i:MainId=-3")
    assert out["result"] == "0" and "UNIQUE" in out["error"]
    assert new.execute("SELECT COUNT(*) FROM T").fetchone()[0] == 2


def test_copy_row_quotes_identifiers(exe, tmp_path):
    out, conn = cd.run_db(exe, clone_db(), tmp_path, "copyrow", ODD_TABLE, "MainId", 1, "i:MainId=2",
                          "i:%s=6" % ODD_COLUMN)
    assert out["result"] == "1", out["error"]
    rows = conn.execute('SELECT "%s", MainId, typeof(Val), Val FROM "%s" ORDER BY MainId' %
                        (ODD_COLUMN.replace('"', '""'), ODD_TABLE.replace('"', '""'))).fetchall()
    assert rows == [(5, 1, "real", 2.5), (6, 2, "real", 2.5)]
    assert conn.execute("SELECT COUNT(*) FROM T").fetchone()[0] == 2


# ---------------------------------------------------------------- every sample
def raster_templates(doc, conn):
    """Layers with an RGBA render surface of the canvas size at the canvas origin, no init colour:
    a clone's pixels then read back as written."""
    out = []
    cols = {r[1] for r in conn.execute("PRAGMA table_info(Layer)")}
    offs = [c for c in ("LayerOffsetX", "LayerOffsetY", "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY")
            if c in cols]
    for layer in doc.layers:
        if layer.is_group or layer.is_filter or layer.is_text:
            continue
        # image materials and other kinds drawn from parameters have no raster bit: a clone of
        # one would draw its parameters, not the pixels written into it
        row = conn.execute("SELECT LayerType FROM Layer WHERE MainId=?", (layer.main_id,)).fetchone()
        if not row or not (row[0] or 0) & 1:
            continue
        off = doc.top_offscreen(layer.main_id)
        attr = doc.attribute(off) if off else None
        if attr is None or attr.num_channels != 4:
            continue
        placed = offs and any(conn.execute("SELECT %s FROM Layer WHERE MainId=?" % ", ".join(offs),
                                           (layer.main_id,)).fetchone())
        if (attr.width, attr.height) == (doc.width, doc.height) and not placed and not attr.has_init_color:
            out.append(layer.main_id)
    return out


def sample_sequence(path, out, seed=SEED):
    """Adds and deletes of every kind the document allows, then the full check."""
    s = Session(path, seed)
    doc, conn = s.doc, s.conn
    templates = raster_templates(doc, conn)
    if not templates:
        pytest.skip("no raster layer to clone")
    t = templates[0]
    W_, H_ = doc.width, doc.height
    folders = [p for p in s.model if p != 0]
    protected = {t} | set(folders)

    def plain(lid):
        return lid not in protected and lid not in s.model

    # a first child (of a folder, else of the root folder) goes before the adds fill the chains
    firsts = [kids[0] for p, kids in s.model.items() if p != 0 and len(kids) >= 2 and plain(kids[0])]
    firsts += [kids[0] for p, kids in s.model.items() if p == 0 and len(kids) >= 2 and plain(kids[0])]
    if firsts:
        s.delete(firsts[0])

    # adds
    s.add(t, "added plain")
    s.add(t, "added pixels", fast_pattern(W_, H_, seed=3), (W_, H_), after=0)
    chains = [p for p, kids in s.model.items() if len(kids) >= 3]
    if chains:
        p = chains[0]
        s.add(t, "after middle", fast_rect(W_, H_, (1, 1, W_ // 2, H_ // 2), (200, 100, 50, 255)), (W_, H_),
              after=s.model[p][1], parent=p)
    if folders:
        f = folders[0]
        s.add(t, "into folder", parent=f)
        e = s.add(f, "new folder")
        only = s.add(t, "only child", fast_rect(W_, H_, (0, 0, W_, H_), (0, 0, 255, 128)), (W_, H_), parent=e)
        protected |= {e}
    protected |= set(s.added)

    # deletes: a middle sibling, an only child, an empty folder, the current layer
    mids = [kids[1] for kids in s.model.values() if len(kids) >= 3 and plain(kids[1])]
    if mids:
        s.delete(mids[0])
    if folders:
        s.delete(only)
        s.delete(e)
    cur = s.current
    if cur != s.root and any(cur in kids for kids in s.model.values()) and cur not in protected | set(s.model):
        s.delete(cur)
    return s


SAMPLES = [pytest.param(p, id=Path(p).stem) for p in sample_paths()]


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_sample_adds_and_deletes(path, tmp_path):
    before = images(reload(path))
    s = sample_sequence(path, tmp_path / "a.clip")
    assert len(s.deleted) >= 1
    s.check(tmp_path / "a.clip", before)
    # the same edits with the same seed give the same bytes
    again = sample_sequence(path, tmp_path / "b.clip")
    assert again.save(tmp_path / "b.clip") == (tmp_path / "a.clip").read_bytes()


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_sample_delete_folder_and_masked_layer(path, tmp_path):
    """Deleting a folder leaves its children unreachable; deleting a masked layer leaves its mask
    rows orphaned: validate lists exactly those."""
    s = Session(path)
    folders = [p for p, kids in s.model.items() if p != 0 and kids]
    masked = [layer.main_id for layer in s.doc.layers if layer.has_mask and not layer.is_group]
    if not folders and not masked:
        pytest.skip("no folder with children and no masked layer")
    if folders:
        s.delete(folders[0])
    if masked and masked[0] not in s.unreachable and masked[0] not in s.deleted:
        s.delete(masked[0])
    s.check(tmp_path / "out.clip", images(s.doc))
