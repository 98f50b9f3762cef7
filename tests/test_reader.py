"""The document reader: canvas row and pixel size, the layer table and tree (including links that
loop), offscreen look-ups and bounds, attribute decoding, laziness, and the real documents
cross-checked against a direct reading of their databases."""
import math
import struct
from contextlib import closing

import pytest

import clipbuild as cb
import vellumio
from conftest import sample_paths

W, H = 64, 48


def load(write_clip, data):
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(data)) is True, doc.error
    return doc


def names(doc):
    return [layer.name for layer in doc.layers]


def parents(doc):
    """Name of each layer's enclosing folder (None at top level), in list order."""
    return [None if layer.parent_index < 0 else doc.layers[layer.parent_index].name for layer in doc.layers]


def bounds(layer):
    return (layer.left, layer.top, layer.width, layer.height)


# ---------------------------------------------------------------- an independent reading of a database
def u32(b, o):
    return struct.unpack_from(">I", b, o)[0]


def attr_geometry(blob):
    """(width, height) of an Offscreen.Attribute blob, or None when its sections do not decode."""
    if blob is None or len(blob) < 16 + 102:
        return None
    p = 16
    if blob[p + 4:p + 22].decode("utf-16-be", "replace") != "Parameter":
        return None
    w, h = u32(blob, p + 22), u32(blob, p + 26)
    p += 102
    if len(blob) < p + 42 or blob[p + 4:p + 22].decode("utf-16-be", "replace") != "InitColor":
        return None
    has_init = u32(blob, p + 26) != 0
    p += 42 + 4 * u32(blob, p + 34)
    if len(blob) < p + 34 or blob[p + 4:p + 22].decode("utf-16-be", "replace") != "BlockSize":
        return None
    if len(blob) < p + 34 + 4 * u32(blob, p + 26):
        return None
    return w, h, has_init


def one(conn, sql, *args):
    row = conn.execute(sql, args).fetchone()
    return row[0] if row and row[0] is not None else 0


def external_ids(data):
    return {data[pos + 24:pos + 64] for tag, pos, _ in cb.walk_chunks(data) if tag == b"CHNKExta"}


def external_data(data):
    """External id -> data of every CHNKExta chunk."""
    out = {}
    for tag, pos, _ in cb.walk_chunks(data):
        if tag == b"CHNKExta":
            n = struct.unpack_from(">Q", data, pos + 64)[0]
            out[data[pos + 24:pos + 64]] = data[pos + 72:pos + 72 + n]
    return out


def expected_document(data):
    """What the reader should report for `data`, computed with Python's sqlite3 and struct:
    canvas pixel size and, per layer in list order: main id, name, parent main id, children main
    ids, bounds."""
    conn = cb.read_db(data)
    with closing(conn):
        exts = external_ids(data)
        chunks = external_data(data)
        canvas = conn.execute("SELECT CanvasWidth, CanvasHeight, CanvasRootFolder, CanvasResolution "
                              "FROM Canvas LIMIT 1").fetchone()
        root = canvas[2]

        def level_offscreen(mipmap):
            info = one(conn, "SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", mipmap) if mipmap else 0
            return one(conn, "SELECT Offscreen FROM MipmapInfo WHERE MainId=?", info) if info else 0

        def attribute(off):
            row = conn.execute("SELECT Attribute, BlockData FROM Offscreen WHERE MainId=?", (off,)).fetchone()
            if not row:
                return None, b""
            ext = row[1] if isinstance(row[1], bytes) else (row[1] or "").encode()
            return attr_geometry(row[0]), ext

        geo, _ = attribute(level_offscreen(one(conn, "SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", root)))
        width, height = (geo[0], geo[1]) if geo and geo[0] else (int(canvas[0]), int(canvas[1]))

        rows = {r[0]: r for r in conn.execute(
            "SELECT MainId, LayerName, LayerFolder, LayerFirstChildIndex, LayerNextIndex, "
            "LayerRenderMipmap FROM Layer")}

        def column(name, main_id):
            cols = {r[1] for r in conn.execute("PRAGMA table_info(Layer)")}
            return one(conn, "SELECT %s FROM Layer WHERE MainId=?" % name, main_id) if name in cols else 0

        def text_anchor(main_id):
            # the origin record is in layer coordinates: + layer offset, or inside a balloon
            # floor(centre of stroke 0's points + layer offset)
            dx, dy = column("LayerOffsetX", main_id), column("LayerOffsetY", main_id)
            if not column("VectorNormalBalloonIndex", main_id):
                return dx, dy
            for (vid,) in conn.execute("SELECT VectorData FROM VectorObjectList WHERE LayerId=?", (main_id,)):
                vid = vid if isinstance(vid, bytes) else vid.encode()
                data = chunks.get(vid)
                if not data or len(data) < 96:
                    continue
                hs, ps, n = u32(data, 0), u32(data, 8), u32(data, 16)
                pts = [struct.unpack_from(">dd", data, hs + i * ps) for i in range(n)]
                xs, ys = [q[0] for q in pts], [q[1] for q in pts]
                return (math.floor((min(xs) + max(xs)) / 2 + dx), math.floor((min(ys) + max(ys)) / 2 + dy))
            return dx, dy

        def layer_bounds(main_id):
            if rows[main_id][2] & 1:
                return (0, 0, 0, 0)
            render = level_offscreen(rows[main_id][5])
            geo, ext = attribute(render) if render else (None, b"")
            if not geo:
                return (0, 0, 0, 0)
            if ext not in exts and not geo[2]:
                for (off,) in conn.execute(
                        "SELECT MainId FROM Offscreen WHERE LayerId=? AND MainId NOT IN (SELECT Offscreen "
                        "FROM MipmapInfo) AND MainId NOT IN (SELECT ThumbnailOffscreen FROM LayerThumbnail "
                        "WHERE ThumbnailOffscreen IS NOT NULL)", (main_id,)).fetchall():
                    ogeo, oext = attribute(off)
                    if ogeo and oext in exts:
                        blob = one(conn, "SELECT TextLayerAttributes FROM Layer WHERE MainId=?", main_id) or b""
                        for s in range(0, len(blob) - 23):
                            tag, length, left, top, right, _ = struct.unpack_from("<6i", blob, s)
                            if tag == 42 and length == 16 and ((right - left + 1) & 0xFFFFFFFF) == ogeo[0]:
                                dx, dy = text_anchor(main_id)
                                return (left + dx, top + dy, ogeo[0], ogeo[1])
                        break
            return (0, 0, width, height)

        layers = []

        def walk(folder):
            kids = []
            child = rows[folder][3] if folder in rows else 0
            while child and child in rows:
                sub = walk(child) if rows[child][2] & 1 else []
                layers.append(dict(main_id=child, name=rows[child][1] or "", children=sub, parent=None,
                                   bounds=layer_bounds(child)))
                for k in sub:
                    next(x for x in layers if x["main_id"] == k)["parent"] = child
                kids.append(child)
                child = rows[child][4]
            return kids

        roots = walk(root)
        resolution = canvas[3] if canvas[3] and canvas[3] > 0 else 72.0
        return dict(width=width, height=height, resolution=resolution, layers=layers, roots=roots)


# ---------------------------------------------------------------- the real documents
@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths(), ids=lambda p: p.rsplit("/", 1)[-1])
def test_sample_agrees_with_its_database(path):
    with open(path, "rb") as f:
        data = f.read()
    expected = expected_document(data)
    doc = vellumio.ClipFile()
    assert doc.load(path) is True, doc.error
    assert doc.is_loaded
    assert (doc.width, doc.height, doc.resolution) == (expected["width"], expected["height"], expected["resolution"])
    ids = [layer.main_id for layer in doc.layers]
    assert ids == [x["main_id"] for x in expected["layers"]]
    assert [doc.layers[i].main_id for i in doc.roots] == expected["roots"]
    for view, want in zip(doc.layers, expected["layers"]):
        assert view.name == want["name"]
        assert [ids[i] for i in view.children] == want["children"]
        assert (None if view.parent_index < 0 else ids[view.parent_index]) == want["parent"]
        assert bounds(view) == want["bounds"], view.name


@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths(), ids=lambda p: p.rsplit("/", 1)[-1])
def test_sample_layer_fields(path):
    with open(path, "rb") as f:
        conn = cb.read_db(f.read())
    with closing(conn):
        cols = {r[1] for r in conn.execute("PRAGMA table_info(Layer)")}
        text = "TextLayerString" if "TextLayerString" in cols else "NULL"
        rows = {r[0]: r for r in conn.execute(
            "SELECT MainId, LayerVisibility, LayerOpacity, LayerComposite, LayerClip, LayerType, "
            "LayerFolder, %s FROM Layer" % text)}
    doc = vellumio.ClipFile()
    assert doc.load(path)
    for view in doc.layers:
        _, vis, opacity, composite, clip, ltype, folder, string = rows[view.main_id]
        assert view.layer_id == view.main_id
        assert view.visible == bool(vis & 1)
        assert view.opacity_raw == opacity
        assert view.opacity == min(255, opacity * 255 // 256)
        assert view.composite_raw == composite
        assert view.clipping == (1 if clip else 0)
        assert (view.is_group, view.is_filter, view.has_mask) == (bool(folder & 1), bool(ltype & 4096), bool(ltype & 2))
        assert view.is_text == bool(string)


@pytest.mark.samples
def test_sample_text_layer_is_placed_by_its_attributes(samples_dir):
    doc = vellumio.ClipFile()
    assert doc.load(str(samples_dir / "text-layer.clip"))
    text = [layer for layer in doc.layers if layer.is_text]
    assert len(text) == 1
    assert (text[0].width, text[0].height) != (doc.width, doc.height)


# ---------------------------------------------------------------- canvas
@pytest.mark.parametrize("stored, expected", [
    pytest.param(350.0, 350.0, id="positive"),
    pytest.param(72.5, 72.5, id="fraction"),
    pytest.param(0.0, 72.0, id="zero"),
    pytest.param(-300.0, 72.0, id="negative"),
])
def test_resolution(write_clip, stored, expected):
    b = cb.ClipBuilder(W, H, resolution=stored)
    b.add_layer("A", cb.solid(W, H))
    assert load(write_clip, b.build()).resolution == expected


def test_pixel_size_comes_from_the_root_surface(write_clip):
    # CanvasWidth/Height in millimetres; the pixel size is the root folder's 100% level
    b = cb.ClipBuilder(W, H, unit=1, canvas_width=21, canvas_height=29)
    b.add_layer("A", cb.solid(W, H))
    doc = load(write_clip, b.build())
    assert (doc.width, doc.height) == (W, H)


@pytest.mark.parametrize("sql", [
    pytest.param("UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=1", id="no-root-mipmap"),
    pytest.param("UPDATE Mipmap SET BaseMipmapInfo=0 WHERE LayerId=1", id="no-base-level"),
    pytest.param("UPDATE MipmapInfo SET Offscreen=999 WHERE LayerId=1", id="missing-offscreen"),
    pytest.param("UPDATE Offscreen SET Attribute=X'00' WHERE LayerId=1", id="bad-attribute"),
])
def test_pixel_size_falls_back_to_the_canvas_row(write_clip, sql):
    b = cb.ClipBuilder(W, H, canvas_width=210, canvas_height=297)
    b.add_layer("A", cb.solid(W, H))
    b.post_sql.append(sql)
    doc = load(write_clip, b.build())
    assert (doc.width, doc.height) == (210, 297)
    assert bounds(doc.layers[0]) == (0, 0, 210, 297)


def test_empty_canvas_table(write_clip):
    b = cb.ClipBuilder(W, H)
    b.add_layer("A", cb.solid(W, H))
    b.post_sql.append("DELETE FROM Canvas")
    doc = load(write_clip, b.build())
    assert (doc.width, doc.height, doc.resolution) == (0, 0, 72.0)
    assert doc.layers == [] and doc.is_loaded is False


# ---------------------------------------------------------------- the layer tree
def tree_doc():
    """Root: A (bottom), folder F holding B and C, then D (top); MainIds A=2, F=3, B=4, C=5, D=6."""
    b = cb.ClipBuilder(W, H)
    b.add_layer("A", cb.solid(W, H))
    f = b.add_folder("F")
    b.add_layer("B", cb.solid(W, H), parent=f)
    b.add_layer("C", cb.solid(W, H), parent=f)
    b.add_layer("D", cb.solid(W, H))
    return b


def test_tree_order_parents_and_children(write_clip):
    doc = load(write_clip, tree_doc().build())
    assert names(doc) == ["A", "B", "C", "F", "D"]
    assert doc.roots == [0, 3, 4]
    assert doc.layers[3].children == [1, 2] and doc.children(3) == [1, 2]
    assert parents(doc) == [None, "F", "F", None, None]
    assert [layer.main_id for layer in doc.layers] == [2, 4, 5, 3, 6]
    assert [doc.layers[i].children for i in (0, 1, 2, 4)] == [[], [], [], []]


def test_empty_and_nested_folders(write_clip):
    b = cb.ClipBuilder(W, H)
    outer = b.add_folder("outer")
    b.add_folder("empty", parent=outer)
    inner = b.add_folder("inner", parent=outer)
    b.add_layer("x", cb.solid(W, H), parent=inner)
    doc = load(write_clip, b.build())
    assert names(doc) == ["empty", "x", "inner", "outer"]
    assert parents(doc) == ["outer", "inner", "outer", None]
    assert doc.layers[0].children == [] and doc.layers[0].is_group
    assert doc.layers[3].children == [0, 2]
    assert [bounds(layer) for layer in doc.layers] == [(0, 0, 0, 0), (0, 0, W, H), (0, 0, 0, 0), (0, 0, 0, 0)]


# Links that break or loop. Each case: SQL applied to tree_doc, expected names in list order,
# expected parents (None = top level).
LINKS = [
    pytest.param(["UPDATE Layer SET LayerNextIndex=999 WHERE MainId=3"],
                 ["A", "B", "C", "F"], [None, "F", "F", None], id="next-names-missing-row"),
    pytest.param(["UPDATE Canvas SET CanvasRootFolder=999"], [], [], id="root-missing"),
    pytest.param(["UPDATE Canvas SET CanvasRootFolder=0"], [], [], id="root-zero"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=2 WHERE MainId=6"],
                 ["A", "B", "C", "F", "D"], [None, "F", "F", None, None], id="sibling-chain-cycles"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=2 WHERE MainId=2"],
                 ["A"], [None], id="next-names-itself"),
    pytest.param(["UPDATE Layer SET LayerFirstChildIndex=3 WHERE MainId=3"],
                 ["A", "F", "D"], [None, None, None], id="folder-contains-itself"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=3 WHERE MainId=5"],
                 ["A", "B", "C", "F", "D"], [None, "F", "F", None, None], id="child-chain-names-its-folder"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=1 WHERE MainId=5"],
                 ["A", "B", "C", "F", "D"], [None, "F", "F", None, None], id="child-chain-names-the-root"),
    pytest.param(["UPDATE Layer SET LayerFirstChildIndex=1 WHERE MainId=3"],
                 ["A", "F", "D"], [None, None, None], id="folder-contains-the-root"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=6 WHERE MainId=5"],
                 ["A", "B", "C", "D", "F"], [None, "F", "F", "F", None], id="child-chain-names-a-later-sibling"),
    pytest.param(["UPDATE Layer SET LayerNextIndex=2 WHERE MainId=4"],
                 ["A", "B", "F", "D"], [None, "F", None, None], id="child-chain-names-an-earlier-layer"),
    pytest.param(["UPDATE Layer SET LayerFolder=1, LayerFirstChildIndex=3 WHERE MainId=4"],
                 ["A", "B", "C", "F", "D"], [None, "F", "F", None, None], id="child-folder-contains-its-parent"),
    pytest.param(["UPDATE Layer SET LayerFirstChildIndex=4 WHERE MainId=2"],
                 ["A", "B", "C", "F", "D"], [None, "F", "F", None, None], id="raster-first-child-not-followed"),
]


@pytest.mark.parametrize("sql, expected_names, expected_parents", LINKS)
def test_broken_and_looping_links(write_clip, sql, expected_names, expected_parents):
    b = tree_doc()
    b.post_sql.extend(sql)
    doc = load(write_clip, b.build())
    assert names(doc) == expected_names
    assert parents(doc) == expected_parents
    # every layer at most once, and the tree links agree with each other
    ids = [layer.main_id for layer in doc.layers]
    assert len(ids) == len(set(ids))
    for i, layer in enumerate(doc.layers):
        for k in layer.children:
            assert k < i and doc.layers[k].parent_index == i
    assert sorted(doc.roots + [k for layer in doc.layers for k in layer.children]) == list(range(len(ids)))


def test_deep_nesting_does_not_exhaust_the_stack(write_clip):
    # 100000 folders, each the only child of the one before: the walk keeps its own stack
    depth = 100000
    b = cb.ClipBuilder(W, H, omit_columns={"Layer.TextLayerString"})
    b.post_sql += [
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < %d) "
        "INSERT INTO Layer (MainId, LayerName, LayerType, LayerFolder, LayerVisibility, LayerOpacity, "
        "LayerFirstChildIndex, LayerNextIndex) "
        "SELECT 1000 + i, 'f' || i, 0, 1, 1, 256, CASE WHEN i < %d THEN 1001 + i ELSE 0 END, 0 FROM n"
        % (depth, depth),
        "UPDATE Layer SET LayerFirstChildIndex=1001 WHERE MainId=1",
    ]
    doc = load(write_clip, b.build())
    assert len(doc.layers) == depth
    assert doc.layers[0].name == "f%d" % depth and doc.layers[-1].name == "f1"
    assert doc.roots == [depth - 1]
    assert doc.layers[0].parent_index == 1 and doc.layers[-1].children == [depth - 2]


def test_second_row_with_the_same_main_id_wins(write_clip):
    b = cb.ClipBuilder(W, H)
    b.add_layer("first", cb.solid(W, H))
    b.post_sql.append("INSERT INTO Layer (MainId, LayerName, LayerType, LayerFolder, LayerOpacity, "
                      "LayerNextIndex, LayerFirstChildIndex) VALUES (2, 'second', 1, 0, 100, 0, 0)")
    doc = load(write_clip, b.build())
    assert names(doc) == ["second"] and doc.layers[0].opacity_raw == 100


def test_unreachable_rows_are_not_listed(write_clip):
    b = tree_doc()
    b.post_sql.append("INSERT INTO Layer (MainId, LayerName, LayerType, LayerFolder) VALUES (50, 'stray', 1, 0)")
    doc = load(write_clip, b.build())
    assert "stray" not in names(doc)


@pytest.mark.parametrize("layer_type, folder, flags", [
    pytest.param(1, 0, (False, False, False), id="raster"),
    pytest.param(3, 0, (False, True, False), id="raster-with-mask"),
    pytest.param(4096 | 2, 0, (False, True, True), id="adjustment-with-mask"),
    pytest.param(4096, 0, (False, False, True), id="adjustment"),
    pytest.param(0, 1, (True, False, False), id="folder"),
    pytest.param(0, 3, (True, False, False), id="folder-other-bits"),
])
def test_type_flags(write_clip, layer_type, folder, flags):
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("x", cb.solid(W, H))
    b.post_sql.append("UPDATE Layer SET LayerType=%d, LayerFolder=%d WHERE MainId=%d" % (layer_type, folder, lid))
    view = load(write_clip, b.build()).layers[0]
    assert (view.is_group, view.has_mask, view.is_filter) == flags


@pytest.mark.parametrize("extra, omit, expected", [
    pytest.param(dict(TextLayerString=b"hi"), (), True, id="text"),
    pytest.param(dict(TextLayerString=b""), (), False, id="empty-text"),
    pytest.param({}, (), False, id="null-text"),
    pytest.param({}, {"Layer.TextLayerString"}, False, id="no-text-column"),
])
def test_text_flag(write_clip, extra, omit, expected):
    b = cb.ClipBuilder(W, H, omit_columns=omit)
    b.add_layer("x", cb.solid(W, H), extra=extra)
    assert load(write_clip, b.build()).layers[0].is_text is expected


# ---------------------------------------------------------------- bounds
def test_text_layer_bounds_from_its_object(write_clip):
    b = cb.ClipBuilder(W, H)
    b.add_layer("A", cb.solid(W, H))
    b.add_text_layer("T", x=30, y=40, object_size=(120, 30))
    doc = load(write_clip, b.build())
    assert doc.layers[1].is_text
    assert bounds(doc.layers[1]) == (30, 40, 120, 30)
    assert (doc.layers[1].right, doc.layers[1].bottom) == (150, 70)


@pytest.mark.parametrize("attributes", [
    pytest.param(cb.text_attributes(30, 40, 119, 30), id="width-differs"),
    pytest.param(cb.text_attributes(30, 40, 120, 30)[:20], id="record-cut"),
    pytest.param(b"", id="empty-blob"),
    pytest.param(struct.pack("<6i", 42, 12, 30, 40, 149, 69), id="length-not-16"),
])
def test_text_layer_without_a_matching_record_covers_the_canvas(write_clip, attributes):
    b = cb.ClipBuilder(W, H)
    b.add_text_layer("T", x=30, y=40, object_size=(120, 30), extra=dict(TextLayerAttributes=attributes))
    assert bounds(load(write_clip, b.build()).layers[0]) == (0, 0, W, H)


def test_text_record_found_at_any_offset(write_clip):
    record = struct.pack("<6i", 42, 16, -5, 7, 114, 0)      # bottom is not examined
    b = cb.ClipBuilder(W, H)
    b.add_text_layer("T", object_size=(120, 30), extra=dict(TextLayerAttributes=b"\x01\x02\x03" + record))
    assert bounds(load(write_clip, b.build()).layers[0]) == (-5, 7, 120, 30)


@pytest.mark.parametrize("make, expected", [
    pytest.param(lambda b: b.add_layer("x", cb.solid(W, H)), (0, 0, W, H), id="raster"),
    pytest.param(lambda b: b.add_layer("x", None, init_color=0xFF0000FF), (0, 0, W, H), id="init-colour-only"),
    pytest.param(lambda b: b.add_layer("x", None), (0, 0, W, H), id="empty-surface-no-object"),
    pytest.param(lambda b: b.add_layer("x", cb.solid(16, 16), size=(16, 16)), (0, 0, W, H), id="small-surface"),
    pytest.param(lambda b: b.add_folder("x"), (0, 0, 0, 0), id="folder"),
    pytest.param(lambda b: b.add_adjustment("x", b"\x00" * 8), (0, 0, W, H), id="adjustment"),
])
def test_bounds(write_clip, make, expected):
    b = cb.ClipBuilder(W, H)
    make(b)
    assert bounds(load(write_clip, b.build()).layers[0]) == expected


@pytest.mark.parametrize("sql", [
    pytest.param("UPDATE Layer SET LayerRenderMipmap=0 WHERE MainId=2", id="no-render-mipmap"),
    pytest.param("UPDATE Mipmap SET BaseMipmapInfo=0 WHERE LayerId=2", id="no-base-level"),
    pytest.param("UPDATE MipmapInfo SET Offscreen=0 WHERE LayerId=2", id="no-offscreen"),
    pytest.param("DELETE FROM Offscreen WHERE LayerId=2", id="offscreen-row-missing"),
    pytest.param("UPDATE Offscreen SET Attribute=NULL WHERE LayerId=2", id="null-attribute"),
    pytest.param("UPDATE Offscreen SET Attribute=X'0102' WHERE LayerId=2", id="bad-attribute"),
])
def test_unresolvable_surface_gives_empty_bounds(write_clip, sql):
    b = cb.ClipBuilder(W, H)
    b.add_layer("x", cb.solid(W, H))
    b.post_sql.append(sql)
    doc = load(write_clip, b.build())
    assert bounds(doc.layers[0]) == (0, 0, 0, 0)


# ---------------------------------------------------------------- offscreen look-ups
def test_top_offscreen_and_attribute(write_clip):
    b = cb.ClipBuilder(300, 200)
    lid = b.add_layer("x", cb.pattern(300, 200), mask=bytes(range(200)) * 300)
    doc = load(write_clip, b.build())
    render, mask = doc.top_offscreen(lid), doc.top_offscreen(lid, True)
    assert render and mask and render != mask
    a = doc.attribute(render)
    records = [len(r) for r in split_records(b.chunks[0][1], 2 * 1)]
    assert (a.width, a.height, a.cols, a.rows) == (300, 200, 2, 1)
    assert (a.block_width, a.block_height, a.num_channels, a.color_mode) == (256, 256, 4, 33)
    assert a.block_sizes == records
    m = doc.attribute(mask)
    assert (m.width, m.height, m.num_channels) == (300, 200, 0)
    assert doc.top_offscreen(1) == 0                    # the root folder is not in the list
    assert doc.top_offscreen(999) == 0 and doc.attribute(999) is None


def split_records(data, n):
    out, pos = [], 0
    for _ in range(n):
        size = u32(data, pos)
        out.append(data[pos:pos + size])
        pos += size
    return out


def test_top_offscreen_mask_without_mask_is_zero(write_clip):
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("x", cb.solid(W, H))
    doc = load(write_clip, b.build())
    assert doc.top_offscreen(lid, mask=True) == 0 and doc.top_offscreen(lid) != 0


# Attribute blobs, each put into the layer's 100% offscreen. Expected: None (does not decode) or a
# dict of fields that must match.
def attr(**kw):
    kw.setdefault("width", W)
    kw.setdefault("height", H)
    kw.setdefault("block_sizes", [104])
    return cb.attribute(**kw)


def swap_sections(blob):
    param, init = blob[16:118], blob[118:118 + 42]
    return blob[:16] + init + param + blob[160:]


def with_count(blob, count):
    # the BlockSize section starts after Parameter (102) and InitColor (42 + 4k)
    p = 16 + 102 + 42 + 4 * u32(blob, 16 + 102 + 34)
    return blob[:p + 26] + struct.pack(">I", count) + blob[p + 30:]


ATTRIBUTES = [
    pytest.param(attr()[:15], None, id="15-bytes"),
    pytest.param(attr()[:16], None, id="16-bytes"),
    pytest.param(attr()[:117], None, id="parameter-cut"),
    pytest.param(attr()[:118 + 41], None, id="initcolor-cut"),
    pytest.param(attr()[:-1], None, id="block-list-cut"),
    pytest.param(swap_sections(attr()), None, id="sections-reordered"),
    pytest.param(attr().replace("BlockSize".encode("utf-16-be"), "BlockSizf".encode("utf-16-be")), None,
                 id="name-mismatch"),
    pytest.param(with_count(attr(), 2), None, id="count-past-end"),
    pytest.param(with_count(attr(), 0x40000001), None, id="count-times-4-wraps-32-bits"),
    pytest.param(with_count(attr(), 0xFFFFFFFF), None, id="count-max"),
    pytest.param(attr(init_entries=0)[:118 + 34] + struct.pack(">I", 0xFFFFFFFF) + attr()[118 + 38:], None,
                 id="initcolor-entries-past-end"),
    pytest.param(attr(header_size=99), dict(width=W, block_sizes=[104]), id="header-not-trusted"),
    pytest.param(attr()[:4] + b"\xff" * 12 + attr()[16:], dict(width=W), id="header-sizes-wrong"),
    pytest.param(attr() + b"trailing", dict(width=W, block_sizes=[104]), id="trailing-bytes"),
    pytest.param(attr(block_sizes=[]), dict(block_sizes=[]), id="no-blocks"),
    pytest.param(attr(block_sizes=[104, 500, 104], width=700, height=10),
                 dict(width=700, cols=3, block_sizes=[104, 500, 104]), id="three-blocks"),
    pytest.param(attr(init_color=0x11223344), dict(has_init_color=True, init_color=0x11223344), id="init-colour"),
    pytest.param(attr()[:118 + 26] + bytes(4) + struct.pack(">I", 0xAABBCCDD) + attr()[118 + 34:],
                 dict(has_init_color=False, init_color=0xAABBCCDD), id="flag-off-colour-kept"),
    pytest.param(attr(init_entries=3), dict(width=W, block_sizes=[104]), id="initcolor-entries"),
    pytest.param(attr(num_channels=1, bit_depth=1, plane_bytes=8192, block_width=128, block_height=64),
                 dict(num_channels=1, bit_depth=1, plane_bytes=8192, block_width=128, block_height=64),
                 id="grey1-fields"),
    pytest.param(bytes(b | (0x40 if i in range(16 + 4, 16 + 22, 2) else 0) for i, b in enumerate(attr())),
                 dict(width=W), id="name-high-bytes-not-examined"),
]


@pytest.mark.parametrize("blob, expected", ATTRIBUTES)
def test_attribute_blobs(write_clip, blob, expected):
    b = cb.ClipBuilder(W, H)
    lid = b.add_layer("x", cb.solid(W, H), levels=False)
    b.post_sql.append("UPDATE Offscreen SET Attribute=X'%s' WHERE MainId=(SELECT Offscreen FROM MipmapInfo "
                      "WHERE MainId=(SELECT BaseMipmapInfo FROM Mipmap WHERE LayerId=%d))" % (blob.hex(), lid))
    doc = load(write_clip, b.build())
    off = doc.top_offscreen(lid)
    a = doc.attribute(off)
    if expected is None:
        assert a is None
        assert bounds(doc.layers[0]) == (0, 0, 0, 0)
        assert doc.attribute(off) is None                  # asked again, still nothing
    else:
        assert a is not None
        for key, value in expected.items():
            assert getattr(a, key) == value, key


def test_object_offscreen_skips_levels_and_thumbnails(write_clip):
    # the text layer's thumbnail and mipmap offscreens have chunks too; only the object counts
    b = cb.ClipBuilder(W, H)
    b.add_text_layer("T", x=3, y=4, object_size=(20, 10), thumb_pixels=cb.solid(512, 256))
    doc = load(write_clip, b.build())
    assert bounds(doc.layers[0]) == (3, 4, 20, 10)


def test_object_offscreen_needs_its_chunk(write_clip):
    b = cb.ClipBuilder(W, H)
    b.add_text_layer("T", x=3, y=4, object_size=(20, 10))
    object_id = b.chunks[-1][0]
    b.chunks = [c for c in b.chunks if c[0] != object_id]
    assert bounds(load(write_clip, b.build()).layers[0]) == (0, 0, W, H)


# ---------------------------------------------------------------- placement columns
@pytest.mark.parametrize("omit, origin", [
    pytest.param((), (13, 7), id="offsets"),
    pytest.param({"Layer.LayerOffsetX", "Layer.LayerOffsetY", "Layer.LayerRenderOffscrOffsetX",
                  "Layer.LayerRenderOffscrOffsetY"}, (0, 0), id="columns-absent"),
    pytest.param({"Layer.LayerOffsetX", "Layer.LayerRenderOffscrOffsetY"}, (3, 5), id="some-columns-absent"),
])
def test_surface_placement_columns(write_clip, omit, origin):
    # a 16 x 16 surface at layer offset (10, 5) + offscreen offset (3, 2)
    b = cb.ClipBuilder(W, H, omit_columns=omit)
    b.add_layer("S", cb.solid(16, 16, (1, 2, 3, 255)), size=(16, 16), offset=(10, 5), render_offset=(3, 2),
                levels=False)
    doc = load(write_clip, b.build())
    image = doc.layer_image(0, "image")
    painted = [(i % W, i // W) for i in range(W * H) if image[4 * i + 3]]
    assert len(painted) == 256
    assert min(painted) == origin and max(painted) == (origin[0] + 15, origin[1] + 15)


# ---------------------------------------------------------------- laziness
def test_garbage_blocks_still_load(write_clip):
    b = cb.ClipBuilder(600, 300)
    b.add_layer("A", cb.pattern(600, 300), mask=bytes(600 * 300))
    f = b.add_folder("F")
    b.add_layer("B", cb.pattern(600, 300, seed=2), parent=f)
    b.add_text_layer("T", x=5, y=6, object_size=(40, 20), parent=f)
    good = load(write_clip, b.build())
    # every chunk's data replaced by bytes of the same length that decode as nothing
    b.chunks = [(ext, bytes((i * 37 + 11) & 255 for i in range(len(data))), row) for ext, data, row in b.chunks]
    doc = load(write_clip, b.build())
    assert names(doc) == names(good) == ["A", "B", "T", "F"]
    assert [bounds(x) for x in doc.layers] == [bounds(x) for x in good.layers] == \
        [(0, 0, 600, 300), (0, 0, 600, 300), (5, 6, 40, 20), (0, 0, 0, 0)]
    a = doc.attribute(doc.top_offscreen(doc.layers[0].main_id))
    assert (a.width, a.height, a.cols, a.rows) == (600, 300, 3, 2)


def test_error_text_with_bytes_of_a_damaged_schema(tmp_path):
    """SQLite's message for a damaged schema quotes the table name from the file; a name that is
    not UTF-8 must still give a readable error (U+FFFD for the bad byte), from the reader and the
    writer alike, never a UnicodeDecodeError."""
    b = cb.ClipBuilder(8, 8)
    b.add_layer("a", cb.pattern(8, 8, seed=1))
    data = b.build()
    start = data.find(b"SQLite format 3")
    quoted = []
    for at in (k for k in range(start, len(data)) if data.startswith(b"MipmapInfo", k)):
        damaged = bytearray(data)
        damaged[at + 9] = 0xFF                      # "MipmapInf\xff"
        path = tmp_path / ("damaged-%d.clip" % at)
        path.write_bytes(bytes(damaged))
        doc = vellumio.ClipFile()
        loaded = doc.load(str(path))
        assert isinstance(doc.error, str)
        if not loaded:
            assert doc.error
            if "\ufffd" in doc.error:
                quoted.append(doc.error)
        w = vellumio.ClipWriter()
        try:
            w.load(str(path))
        except RuntimeError as e:
            assert str(e).startswith("load failed: ")
    assert quoted and all(q.startswith("Layer query failed: malformed database schema") for q in quoted)
