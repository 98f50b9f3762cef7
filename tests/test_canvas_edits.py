"""Canvas edits: mipmap level lists, attribute retargeting, mipmap chain retargeting, canvas resize
and the stored preview, on builder documents and on every real sample."""
from __future__ import annotations

import io
import random
import struct
from pathlib import Path

import numpy as np
import pytest

import vellumio
import clipbuild as cb
import core_driver as cd
from conftest import sample_paths

PIL_Image = pytest.importorskip("PIL.Image")

SEED = 1
FIRST_IDS = ["extrnlid40659EE19383905EA0C7C9AD64557617", "extrnlid245E2689D2404F14960EB0E783D01DA8"]


@pytest.fixture(scope="session")
def exe(tmp_path_factory):
    return cd.driver(tmp_path_factory.mktemp("core_driver"))


# ---------------------------------------------------------------- helpers
def halve(s):
    return 1 if s < 2 else s // 2


def fits(level):
    return 1 <= level[0] <= 256 and 1 <= level[1] <= 256


def mip_levels(exe, sizes):
    """mipLevels of each (w, h) in sizes, through the core."""
    args = [v for wh in sizes for v in wh]
    out = cd.run(exe, "miplevels", *args)["lines"]
    result = []
    for line in out:
        nums = [int(v) for v in line.split()]
        result.append(list(zip(nums[0::2], nums[1::2])))
    assert len(result) == len(sizes)
    return result


def parse_attr(blob: bytes) -> dict:
    """Independent reading of an Offscreen.Attribute blob, sections cut by the header sizes."""
    h, s1, s2, s3 = struct.unpack(">4I", blob[:16])
    assert h + s1 + s2 + s3 == len(blob)
    param, init, sizes = blob[h:h + s1], blob[h + s1:h + s1 + s2], blob[h + s1 + s2:]
    w, hh, cols, rows = struct.unpack(">4I", param[22:38])
    n = struct.unpack(">I", sizes[26:30])[0]
    return dict(header=(h, s1, s2, s3), width=w, height=hh, cols=cols, rows=rows, param=param,
                init=init, sizes_section=sizes, word22=struct.unpack(">I", sizes[22:26])[0],
                word30=struct.unpack(">I", sizes[30:34])[0],
                block_sizes=list(struct.unpack(">%dI" % n, sizes[34:34 + 4 * n])))


def retarget(exe, blob, w, h, sizes=None):
    args = ["retarget", blob.hex(), w, h] + (list(sizes) if sizes is not None else [])
    out = cd.run(exe, *args)
    return out["result"] == "1", bytes.fromhex(out["lines"][0].split(" ", 1)[1] if " " in out["lines"][0] else "")


def core_parse(exe, blob):
    out = cd.run(exe, "parse", blob.hex())
    size = [int(v) for v in out["lines"][0].split()[1:]]
    sizes = [int(v) for v in out["lines"][1].split()[1:]]
    return out["result"] == "1", size, sizes


def chain(conn, mipmap_id):
    """[(info id, offscreen id, ThisScale, NextIndex)] of a mipmap's levels, bounded."""
    info = conn.execute("SELECT BaseMipmapInfo FROM Mipmap WHERE MainId=?", (mipmap_id,)).fetchone()[0]
    out, seen = [], set()
    while info and info not in seen:
        seen.add(info)
        off, scale, nxt = conn.execute(
            "SELECT Offscreen, ThisScale, NextIndex FROM MipmapInfo WHERE MainId=?", (info,)).fetchone()
        out.append((info, off, scale, nxt))
        info = nxt
    return out


def attr_of(conn, offscreen_id):
    return parse_attr(conn.execute("SELECT Attribute FROM Offscreen WHERE MainId=?", (offscreen_id,)).fetchone()[0])


def chunk_ids(data: bytes) -> list:
    """External ids of the CHNKExta chunks of a file, in file order."""
    return [data[pos + 24:pos + 64].decode("ascii") for tag, pos, _ in cb.walk_chunks(data) if tag == b"CHNKExta"]


def chunk_bytes(data: bytes) -> dict:
    out = {}
    for tag, pos, _ in cb.walk_chunks(data):
        if tag == b"CHNKExta":
            n = struct.unpack(">Q", data[pos + 64:pos + 72])[0]
            out[data[pos + 24:pos + 64].decode("ascii")] = data[pos + 72:pos + 72 + n]
    return out


def blob_ids(conn):
    return {bytes(r[0]).decode("ascii") for r in conn.execute("SELECT BlockData FROM Offscreen") if r[0]}


def bgra(rgba: bytes) -> bytes:
    a = np.frombuffer(rgba, np.uint8).reshape(-1, 4)[:, [2, 1, 0, 3]]
    return a.tobytes()


def png_pixels(png: bytes):
    img = PIL_Image.open(io.BytesIO(png))
    img.load()
    assert img.mode == "RGBA"
    return img.size, img.tobytes()


def same_visible(got: bytes, want: bytes):
    """Equal where the wanted alpha is not 0; alpha 0 where it is (the format drops the colour of
    fully transparent pixels)."""
    g = np.frombuffer(got, np.uint8).reshape(-1, 4)
    w = np.frombuffer(want, np.uint8).reshape(-1, 4)
    assert g.shape == w.shape
    visible = w[:, 3] != 0
    assert np.array_equal(g[visible], w[visible])
    assert not g[~visible, 3].any()


def scale_nearest(pix: bytes, w, h, w2, h2) -> bytes:
    """Nearest-neighbour scaling: source pixel (x * w // w2, y * h // h2) for target (x, y)."""
    a = np.frombuffer(pix, np.uint8).reshape(h, w, 4)
    if (w2, h2) == (2 * w, 2 * h):
        return np.repeat(np.repeat(a, 2, axis=0), 2, axis=1).tobytes()
    if (w2, h2) == (w // 2, h // 2):
        return np.ascontiguousarray(a[0:2 * h2:2, 0:2 * w2:2]).tobytes()
    ys = (np.arange(h2) * h) // h2
    xs = (np.arange(w2) * w) // w2
    return np.ascontiguousarray(a[ys][:, xs]).tobytes()


ORPHAN_SQL = "FROM [%s] WHERE LayerId NOT IN (SELECT MainId FROM Layer)"


def validate_ok(path, original=None):
    """The saved file validates clean. Documents saved by the application can carry rows whose
    LayerId names no layer (LayerId 0: the canvas's own chains); after an edit of such a
    document only those owners may still have rows (a resize may shorten their chains)."""
    problems = vellumio.validate(str(path))
    if original is None:
        assert problems == []
        return
    saved, before = cb.read_db(Path(path).read_bytes()), cb.read_db(Path(original).read_bytes())
    expected = []
    for table in ("Offscreen", "Mipmap", "MipmapInfo", "LayerThumbnail"):
        owners = {r[0] for r in saved.execute("SELECT DISTINCT LayerId " + ORPHAN_SQL % table)}
        assert owners <= {r[0] for r in before.execute("SELECT DISTINCT LayerId " + ORPHAN_SQL % table)}
        n = saved.execute("SELECT COUNT(*) " + ORPHAN_SQL % table).fetchone()[0]
        if n:
            expected.append("%s has %d orphan rows (LayerId not in Layer)" % (table, n))
    assert problems == expected


def load_writer(path, seed=SEED):
    w = vellumio.ClipWriter()
    w.set_external_id_seed(seed)
    w.load(str(path))
    return w


def reload(path):
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    return doc


# ---------------------------------------------------------------- mipLevels
@pytest.mark.parametrize("size, levels", [
    pytest.param((1000, 1000), [(1000, 1000), (500, 500), (250, 250), (125, 125)], id="1000"),
    pytest.param((256, 256), [(256, 256), (128, 128)], id="256"),
    pytest.param((257, 257), [(257, 257), (128, 128), (64, 64)], id="257"),
    pytest.param((300, 200), [(300, 200), (150, 100), (75, 50)], id="300x200"),
    pytest.param((4096, 100), [(4096, 100), (2048, 50), (1024, 25), (512, 12), (256, 6), (128, 3)], id="4096x100"),
    pytest.param((1, 1), [(1, 1), (1, 1)], id="1x1"),
    pytest.param((0, 0), [(0, 0), (1, 1), (1, 1)], id="0x0"),
])
def test_mip_levels_examples(exe, size, levels):
    assert mip_levels(exe, [size]) == [levels]


def test_mip_levels_invariants_over_many_sizes(exe):
    edges = [0, 1, 2, 3, 255, 256, 257, 511, 512, 513, 1000, 4097, 65535, 2 ** 31, 2 ** 32 - 1]
    rng = random.Random(6)
    sizes = [(a, b) for a in edges for b in edges]
    sizes += [(rng.randrange(1, 20000), rng.randrange(1, 20000)) for _ in range(300)]
    for (w, h), levels in zip(sizes, mip_levels(exe, sizes)):
        assert levels[0] == (w, h)
        assert len(levels) >= 2
        assert fits(levels[-1]) and fits(levels[-2])
        for prev, cur in zip(levels, levels[1:]):
            assert cur == (halve(prev[0]), halve(prev[1]))
        # it ends at the first level whose predecessor also fits
        assert not any(fits(a) and fits(b) for a, b in zip(levels[:-2], levels[1:-1]))
        assert levels == cb.mip_levels(w, h)


# ---------------------------------------------------------------- retargetAttribute
SRC_SIZES = [111, 222, 333, 444, 555, 666]        # a 600 x 300 surface: 3 x 2 blocks


def source_attr(**kw):
    blob = cb.attribute(600, 300, SRC_SIZES, init_color=0x11223344, init_entries=2, **kw)
    raw = bytearray(blob)
    h, s1, s2, _ = struct.unpack(">4I", blob[:16])
    raw[16 + s1 + s2 + 30:16 + s1 + s2 + 34] = struct.pack(">I", 0xA5A5A5A5)   # word carried over
    raw[16 + 86:16 + 90] = b"\xde\xad\xbe\xef"                                   # an uninterpreted word
    return bytes(raw)


@pytest.mark.parametrize("w, h, sizes, cols, rows", [
    pytest.param(300, 200, None, 2, 1, id="300x200"),
    pytest.param(256, 256, None, 1, 1, id="256"),
    pytest.param(257, 1, None, 2, 1, id="257"),
    pytest.param(0, 0, None, 0, 0, id="zero"),
    pytest.param(1000, 600, None, 4, 3, id="grow"),
    pytest.param(300, 200, [7, 104], 2, 1, id="given-sizes"),
])
def test_retarget_attribute(exe, w, h, sizes, cols, rows):
    src = source_attr()
    ok, out = retarget(exe, src, w, h, sizes)
    assert ok
    a, s = parse_attr(out), parse_attr(src)
    expected_sizes = list(sizes) if sizes is not None else [104] * (cols * rows)
    assert a["header"] == (16, len(s["param"]), len(s["init"]), 34 + 4 * cols * rows)
    assert (a["width"], a["height"], a["cols"], a["rows"]) == (w, h, cols, rows)
    # Parameter: only bytes 22..37 change; InitColor byte for byte
    assert a["param"][:22] == s["param"][:22] and a["param"][38:] == s["param"][38:]
    assert a["init"] == s["init"]
    assert a["sizes_section"][:22] == s["sizes_section"][:22]
    assert (a["word22"], a["word30"], a["block_sizes"]) == (12, 0xA5A5A5A5, expected_sizes)
    # round trip through the core's own parser
    assert core_parse(exe, out) == (True, [w, h, cols, rows], expected_sizes)


def _with_header(blob, h=None, s1=None, s2=None, s3=None, pad=b""):
    h0, a, b, c = struct.unpack(">4I", blob[:16])
    head = struct.pack(">4I", h0 if h is None else h, a if s1 is None else s1, b if s2 is None else s2,
                       c if s3 is None else s3)
    return head + pad + blob[16:]


@pytest.mark.parametrize("make", [
    pytest.param(lambda b: b[:15], id="15-bytes"),
    pytest.param(lambda b: b + b"\x00", id="trailing-byte"),
    pytest.param(lambda b: b[:-1], id="short-by-one"),
    pytest.param(lambda b: _with_header(b, s1=0xFFFFFFFF), id="huge-section"),
    pytest.param(lambda b: _with_header(b, s1=30, s2=struct.unpack(">I", b[8:12])[0] + 72), id="param-too-short"),
    pytest.param(lambda b: _with_header(b, s2=struct.unpack(">I", b[8:12])[0] + struct.unpack(">I", b[12:16])[0] - 33,
                                        s3=33), id="blocksize-too-short"),
    pytest.param(lambda b: _with_header(b, h=0xFFFFFFF0), id="huge-header"),
])
def test_retarget_attribute_rejects(exe, make):
    ok, out = retarget(exe, make(source_attr()), 300, 200)
    assert not ok
    assert out == b"\xee"            # the output vector is left untouched


def test_retarget_attribute_wrong_size_count(exe):
    ok, out = retarget(exe, source_attr(), 300, 200, [104, 104, 104])
    assert not ok and out == b"\xee"


@pytest.mark.parametrize("w, h", [pytest.param(2 ** 32 - 1, 2 ** 32 - 1, id="max"),
                                  pytest.param(2 ** 31, 2 ** 17, id="over-2GB")])
def test_retarget_attribute_refuses_absurd_grids(exe, w, h):
    ok, out = retarget(exe, source_attr(), w, h)
    assert not ok and out == b"\xee"


def test_retarget_attribute_header_of_20(exe):
    src = source_attr()
    padded = _with_header(src, h=20, pad=b"\x01\x02\x03\x04")
    ok, out = retarget(exe, padded, 300, 200)
    ok16, out16 = retarget(exe, src, 300, 200)
    assert ok and ok16
    assert struct.unpack(">I", out[:4])[0] == 16
    assert out == out16


# ---------------------------------------------------------------- retargetChain
def chain_doc(width, height, post_sql=()):
    b = cb.ClipBuilder(width, height)
    lid = b.add_layer("L", cb.rect(width, height, (0, 0, 8, 8), (1, 2, 3, 255)))
    b.post_sql.extend(post_sql)
    conn = cb.read_db(b.build())
    mip = conn.execute("SELECT LayerRenderMipmap FROM Layer WHERE MainId=?", (lid,)).fetchone()[0]
    return conn, lid, mip


def test_retarget_chain_shrinks(exe, tmp_path):
    conn, lid, mip = chain_doc(1000, 1000)
    before = chain(conn, mip)
    assert len(before) == 4
    out, new = cd.run_db(exe, conn, tmp_path, "retargetchain", 1, mip, "500,500", "250,250")
    assert out["result"] == "1"
    after = chain(new, mip)
    assert [c[0] for c in after] == [c[0] for c in before[:2]]
    assert [(c[2], c[3]) for c in after] == [(100.0, before[1][0]), (50.0, 0)]
    for info, off, _, _ in before[2:]:
        assert new.execute("SELECT COUNT(*) FROM MipmapInfo WHERE MainId=?", (info,)).fetchone()[0] == 0
        assert new.execute("SELECT COUNT(*) FROM Offscreen WHERE MainId=?", (off,)).fetchone()[0] == 0
    assert new.execute("SELECT MipmapCount FROM Mipmap WHERE MainId=?", (mip,)).fetchone()[0] == 2
    assert [(attr_of(new, c[1])["width"], attr_of(new, c[1])["height"]) for c in after] == [(500, 500), (250, 250)]
    assert all(attr_of(new, c[1])["block_sizes"] == [104] * attr_of(new, c[1])["cols"] * attr_of(new, c[1])["rows"]
               for c in after)


def test_retarget_chain_grows_with_cloned_levels(exe, tmp_path):
    conn, lid, mip = chain_doc(256, 256)
    before = chain(conn, mip)
    assert len(before) == 2
    max_off = conn.execute("SELECT MaxIndex FROM ElemScheme WHERE TableName='Offscreen'").fetchone()[0]
    max_info = conn.execute("SELECT MaxIndex FROM ElemScheme WHERE TableName='MipmapInfo'").fetchone()[0]
    levels = ["256,256", "128,128", "64,64", "32,32"]
    out, new = cd.run_db(exe, conn, tmp_path, "retargetchain", 1, mip, *levels)
    assert out["result"] == "1", out["error"]
    after = chain(new, mip)
    assert [c[2] for c in after] == [100.0, 50.0, 25.0, 12.5]
    assert [c[0] for c in after[:2]] == [c[0] for c in before]
    # new ids in the order offscreen, info, offscreen, info
    assert [(c[1], c[0]) for c in after[2:]] == [(max_off + 1, max_info + 1), (max_off + 2, max_info + 2)]
    assert [c[3] for c in after] == [after[1][0], after[2][0], after[3][0], 0]
    ids = [bytes(new.execute("SELECT BlockData FROM Offscreen WHERE MainId=?", (c[1],)).fetchone()[0]).decode()
           for c in after[2:]]
    assert ids == FIRST_IDS
    assert new.execute("SELECT typeof(BlockData) FROM Offscreen WHERE MainId=?", (after[2][1],)).fetchone()[0] == "blob"
    assert [(attr_of(new, c[1])["width"]) for c in after] == [256, 128, 64, 32]
    assert new.execute("SELECT MipmapCount, BaseMipmapInfo FROM Mipmap WHERE MainId=?", (mip,)).fetchone() == \
        (4, before[0][0])
    # the clones keep the template level's other columns
    for info, off, _, _ in after[2:]:
        assert new.execute("SELECT LayerId, CanvasId FROM MipmapInfo WHERE MainId=?", (info,)).fetchone() == (lid, 1)
        assert new.execute("SELECT LayerId, CanvasId FROM Offscreen WHERE MainId=?", (off,)).fetchone() == (lid, 1)


def test_retarget_chain_level_zero_scale_and_links(exe, tmp_path):
    conn, lid, mip = chain_doc(300, 200, ["UPDATE MipmapInfo SET ThisScale=77.5, CanvasId=9, LayerId=99"])
    out, new = cd.run_db(exe, conn, tmp_path, "retargetchain", 5, mip, "300,200", "150,100", "75,50")
    assert out["result"] == "1"
    after = chain(new, mip)
    assert [c[2] for c in after] == [100.0, 50.0, 25.0]
    # LayerId comes from the first level; CanvasId is the one given
    for info, off, _, _ in after:
        assert new.execute("SELECT CanvasId, LayerId FROM MipmapInfo WHERE MainId=?", (info,)).fetchone() == (5, 99)
        assert new.execute("SELECT CanvasId, LayerId FROM Offscreen WHERE MainId=?", (off,)).fetchone() == (5, 99)
    assert new.execute("SELECT CanvasId, LayerId FROM Mipmap WHERE MainId=?", (mip,)).fetchone() == (5, 99)


@pytest.mark.parametrize("sql", [
    pytest.param("UPDATE Mipmap SET BaseMipmapInfo=0", id="base-0"),
    pytest.param("DELETE FROM Mipmap", id="no-row"),
])
def test_retarget_chain_without_levels_is_left_alone(exe, tmp_path, sql):
    conn, lid, mip = chain_doc(256, 256, [sql])
    dump = list(conn.iterdump())
    out, new = cd.run_db(exe, conn, tmp_path, "retargetchain", 1, mip, "10,10", "5,5", "2,2")
    assert out["result"] == "1"
    assert list(new.iterdump()) == dump


def test_retarget_chain_stops_at_a_loop(exe, tmp_path):
    conn, lid, mip = chain_doc(1000, 1000)
    levels = chain(conn, mip)
    conn.execute("UPDATE MipmapInfo SET NextIndex=? WHERE MainId=?", (levels[1][0], levels[-1][0]))  # 4 -> 2
    out, new = cd.run_db(exe, conn, tmp_path, "retargetchain", 1, mip, "1000,1000", "500,500", "250,250",
                         "125,125", "62,62")
    assert out["result"] == "1"
    after = chain(new, mip)
    # the four distinct levels are kept, the loop is cut, one level is cloned after them
    assert [c[0] for c in after[:4]] == [c[0] for c in levels]
    assert len(after) == 5 and after[-1][3] == 0
    assert new.execute("SELECT MipmapCount FROM Mipmap WHERE MainId=?", (mip,)).fetchone()[0] == 5


def test_retarget_chain_bad_attribute_fails(exe, tmp_path):
    conn, lid, mip = chain_doc(256, 256)
    off = chain(conn, mip)[1][1]
    conn.execute("UPDATE Offscreen SET Attribute=X'00000010' WHERE MainId=?", (off,))
    out, _ = cd.run_db(exe, conn, tmp_path, "retargetchain", 1, mip, "256,256", "128,128")
    assert (out["result"], out["error"]) == ("0", "retargetAttribute failed")


# ---------------------------------------------------------------- resize on builder documents
VECTOR_ID = cb.new_ext_id(999).decode()
VECTOR_DATA = bytes(range(256)) * 3


def resize_doc(width=300, height=200, **kw):
    """Background (pixels, offsets), a folder with a masked child, an empty layer, a vector chunk
    named by VectorObjectList.VectorData."""
    b = cb.ClipBuilder(width, height, preview=True, **kw)
    bg = b.add_layer("Background", cb.rect(width, height, (0, 0, width, height // 2), (40, 50, 60, 255)),
                     offset=(3, -2), render_offset=(1, 1), levels="empty")
    f = b.add_folder("Folder")
    masked = b.add_layer("Masked", cb.rect(width, height, (5, 5, 40, 30), (9, 99, 199, 200)), parent=f,
                         mask=bytes([255]) * (width * height), mask_offset=(2, 2), levels="empty")
    empty = b.add_layer("Empty", None)
    b.add_external(VECTOR_ID.encode(), VECTOR_DATA)
    b.post_sql.append("INSERT INTO ExternalTableAndColumnName (TableName, ColumnName) "
                      "VALUES ('VectorObjectList', 'VectorData')")
    return b, dict(bg=bg, folder=f, masked=masked, empty=empty)


def test_resize_shortens_every_chain(write_clip, tmp_path):
    b, ids = resize_doc(1000, 1000)
    src = write_clip(b.build())
    before = cb.read_db(Path(src).read_bytes())
    assert {len(chain(before, m)) for (m,) in before.execute("SELECT MainId FROM Mipmap")} == {4}
    w = load_writer(src)
    assert w.resize_canvas(500, 500) is True
    out = tmp_path / "out.clip"
    w.save(str(out))
    data = out.read_bytes()
    conn = cb.read_db(data)
    for (m, count) in conn.execute("SELECT MainId, MipmapCount FROM Mipmap"):
        levels = chain(conn, m)
        assert count == len(levels) == 3
        assert [(attr_of(conn, c[1])["width"], attr_of(conn, c[1])["height"]) for c in levels] == \
            cb.mip_levels(500, 500)
    assert conn.execute("SELECT CanvasWidth, CanvasHeight, CanvasUnit, typeof(CanvasWidth), CanvasResolution "
                        "FROM Canvas").fetchone() == (500.0, 500.0, 0, "real", 72.0)
    validate_ok(out)


def test_resize_grows_chains_with_fresh_ids(write_clip, tmp_path):
    b, ids = resize_doc(256, 256)
    src = write_clip(b.build())
    old_ids = blob_ids(cb.read_db(Path(src).read_bytes()))
    w = load_writer(src)
    w.resize_canvas(1000, 1000, 300.0)
    out = tmp_path / "out.clip"
    w.save(str(out))
    conn = cb.read_db(out.read_bytes())
    new_ids = blob_ids(conn)
    n_mipmaps = conn.execute("SELECT COUNT(*) FROM Mipmap").fetchone()[0]
    assert len(new_ids - old_ids) == 2 * n_mipmaps           # each chain 2 -> 4 levels
    assert len(new_ids) == conn.execute("SELECT COUNT(*) FROM Offscreen").fetchone()[0]
    for (m, count) in conn.execute("SELECT MainId, MipmapCount FROM Mipmap"):
        assert count == len(chain(conn, m)) == 4
    assert conn.execute("SELECT CanvasResolution FROM Canvas").fetchone()[0] == 300.0
    validate_ok(out)


def test_resize_drops_pixel_chunks_only(write_clip, tmp_path):
    b, ids = resize_doc()
    src = write_clip(b.build())
    w = load_writer(src)
    w.resize_canvas(150, 100)
    out = tmp_path / "out.clip"
    w.save(str(out))
    data = out.read_bytes()
    conn = cb.read_db(data)
    # the vector chunk survives byte for byte with its ExternalChunk row; no pixel chunk is left
    assert chunk_ids(data) == [VECTOR_ID]
    assert chunk_bytes(data)[VECTOR_ID] == VECTOR_DATA
    assert [r[0] for r in conn.execute("SELECT ExternalID FROM ExternalChunk")] == [VECTOR_ID]
    validate_ok(out)


def test_resize_resets_layer_offsets_and_pixels_come_back_unshifted(write_clip, tmp_path):
    b, ids = resize_doc()
    src = write_clip(b.build())
    w = load_writer(src)
    w.resize_canvas(150, 100)
    conn_cols = ("LayerOffsetX", "LayerOffsetY", "LayerRenderOffscrOffsetX", "LayerRenderOffscrOffsetY",
                 "LayerMaskOffsetX", "LayerMaskOffsetY", "LayerMaskOffscrOffsetX", "LayerMaskOffscrOffsetY")
    pix = cb.pattern(150, 100, seed=9, alpha=None)
    w.set_pixels(ids["bg"], bgra(pix), 150, 100)
    out = tmp_path / "out.clip"
    w.save(str(out))
    conn = cb.read_db(out.read_bytes())
    for row in conn.execute("SELECT %s FROM Layer" % ", ".join(conn_cols)):
        assert set(row) == {0}
    doc = reload(out)
    idx = [l.main_id for l in doc.layers].index(ids["bg"])
    got = doc.layer_image(idx, "image")
    assert (doc.layers[idx].width, doc.layers[idx].height) == (150, 100)
    same_visible(got, bgra(pix))
    validate_ok(out)


def test_resize_without_offset_columns(write_clip, tmp_path):
    cols = ["Layer.LayerOffsetX", "Layer.LayerMaskOffscrOffsetY", "Layer.LayerRenderOffscrOffsetX"]
    b, ids = resize_doc(omit_columns=cols)
    src = write_clip(b.build())
    w = load_writer(src)
    assert w.resize_canvas(150, 100)
    out = tmp_path / "out.clip"
    w.save(str(out))
    conn = cb.read_db(out.read_bytes())
    assert set(conn.execute("SELECT LayerOffsetY, LayerMaskOffsetX FROM Layer").fetchall()) == {(0, 0)}


def test_resize_keeps_thumbnail_sizes(write_clip, tmp_path):
    b, ids = resize_doc()
    b.add_layer("Wide thumb", cb.solid(300, 200), thumb_size=(512, 512))
    src = write_clip(b.build())
    before = cb.read_db(Path(src).read_bytes())
    q = "SELECT t.MainId, o.MainId FROM LayerThumbnail t JOIN Offscreen o ON o.MainId = t.ThumbnailOffscreen"
    sizes = {t: (attr_of(before, o)["width"], attr_of(before, o)["height"]) for t, o in before.execute(q)}
    w = load_writer(src)
    w.resize_canvas(40, 700)
    out = tmp_path / "out.clip"
    w.save(str(out))
    conn = cb.read_db(out.read_bytes())
    for t, o in conn.execute(q):
        a = attr_of(conn, o)
        assert (a["width"], a["height"]) == sizes[t]
        assert a["block_sizes"] == [104] * (a["cols"] * a["rows"])
    # the reader decodes every rewritten attribute
    doc = reload(out)
    for (o,) in conn.execute("SELECT MainId FROM Offscreen"):
        got = doc.attribute(o)
        a = attr_of(conn, o)
        assert got is not None
        assert (got.width, got.height, got.cols, got.rows, list(got.block_sizes)) == \
            (a["width"], a["height"], a["cols"], a["rows"], a["block_sizes"])


def test_set_pixels_after_resize_wants_the_new_size(write_clip, tmp_path):
    b, ids = resize_doc()
    w = load_writer(write_clip(b.build()))
    w.resize_canvas(150, 100)
    with pytest.raises(RuntimeError, match="^pixel size does not match the 100% mipmap$"):
        w.set_pixels(ids["bg"], bytes(300 * 200 * 4), 300, 200)
    assert w.set_pixels(ids["bg"], bytes(150 * 100 * 4), 150, 100)


def test_resize_resolution_zero_keeps_it(write_clip, tmp_path):
    b, _ = resize_doc()
    b.resolution = 350.0
    w = load_writer(write_clip(b.build()))
    w.resize_canvas(20, 20, 0.0)
    w.resize_canvas(30, 30, -5.0)
    out = tmp_path / "out.clip"
    w.save(str(out))
    assert cb.read_db(out.read_bytes()).execute("SELECT CanvasResolution, CanvasWidth FROM Canvas").fetchone() == \
        (350.0, 30.0)


# ---------------------------------------------------------------- canvas preview
def preview_rows(path):
    conn = cb.read_db(Path(path).read_bytes())
    return conn.execute("SELECT MainId, CanvasId, ImageType, ImageWidth, ImageHeight, ImageData "
                        "FROM CanvasPreview ORDER BY _PW_ID").fetchall()


@pytest.mark.parametrize("preview, post_sql, canvas_id", [
    pytest.param(None, [], 1, id="insert"),
    pytest.param(None, ["UPDATE Canvas SET MainId=7"], 7, id="insert-canvas-7"),
    pytest.param(None, ["DELETE FROM Canvas"], 0, id="insert-no-canvas"),
])
def test_set_canvas_preview_inserts(write_clip, tmp_path, preview, post_sql, canvas_id):
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Paint", cb.pattern(64, 48))
    b.post_sql.extend(post_sql)
    w = vellumio.ClipWriter()
    w.load(write_clip(b.build()))
    pix = cb.pattern(20, 10, seed=3, alpha=None)
    assert w.set_canvas_preview(bgra(pix), 20, 10) is True
    out = tmp_path / "out.clip"
    w.save(str(out))
    rows = preview_rows(out)
    assert [r[:5] for r in rows] == [(1, canvas_id, 1, 20, 10)]
    assert png_pixels(rows[0][5]) == ((20, 10), pix)


def test_set_canvas_preview_updates_first_row_only(write_clip, tmp_path):
    old_png = cb.png(cb.solid(64, 48, (1, 2, 3, 255)), 64, 48)
    b = cb.ClipBuilder(64, 48, preview=(old_png, 64, 48))
    b.add_layer("Paint", cb.pattern(64, 48))
    b.post_sql.append("UPDATE CanvasPreview SET MainId=5, CanvasId=3, ImageType=2")
    b.post_sql.append("INSERT INTO CanvasPreview (MainId, CanvasId, ImageType, ImageWidth, ImageHeight, ImageData) "
                      "VALUES (6, 1, 1, 64, 48, X'00')")
    src = write_clip(b.build())
    w = load_writer(src)
    pix = cb.pattern(32, 24, seed=5)              # half the canvas: stored at that size
    w.set_canvas_preview(bgra(pix), 32, 24)
    out = tmp_path / "out.clip"
    w.save(str(out))
    rows = preview_rows(out)
    assert [r[:5] for r in rows] == [(5, 3, 1, 32, 24), (6, 1, 1, 64, 48)]
    assert rows[1][5] == b"\x00"
    assert png_pixels(rows[0][5]) == ((32, 24), pix)
    doc = reload(out)
    png, pw, ph = doc.preview_png()
    assert (png, pw, ph) == (rows[0][5], 32, 24)


def test_set_canvas_preview_twice_replaces(write_clip, tmp_path):
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Paint", cb.pattern(64, 48))
    w = load_writer(write_clip(b.build()))
    w.set_canvas_preview(bytes(16), 2, 2)
    pix = cb.solid(3, 1, (10, 20, 30, 40))
    w.set_canvas_preview(bgra(pix), 3, 1)
    out = tmp_path / "out.clip"
    w.save(str(out))
    rows = preview_rows(out)
    assert [r[:5] for r in rows] == [(1, 1, 1, 3, 1)]
    assert png_pixels(rows[0][5]) == ((3, 1), pix)
    validate_ok(out)


@pytest.mark.parametrize("w, h", [pytest.param(0, 5, id="zero-width"), pytest.param(5, 0, id="zero-height"),
                                  pytest.param(0, 0, id="zero")])
def test_set_canvas_preview_zero_size(write_clip, tmp_path, w, h):
    b = cb.ClipBuilder(64, 48, preview=True)
    b.add_layer("Paint", cb.pattern(64, 48))
    src = write_clip(b.build())
    writer = load_writer(src)
    with pytest.raises(RuntimeError, match="^encodePng failed$"):
        writer.set_canvas_preview(b"", w, h)
    out = tmp_path / "out.clip"
    writer.save(str(out))
    assert preview_rows(out) == preview_rows(src)


def test_set_canvas_preview_size_mismatch(write_clip):
    b = cb.ClipBuilder(64, 48)
    b.add_layer("Paint", cb.pattern(64, 48))
    w = load_writer(write_clip(b.build()))
    with pytest.raises(ValueError, match="^pixel buffer size mismatch$"):
        w.set_canvas_preview(bytes(16), 3, 2)


def test_set_canvas_preview_not_loaded():
    with pytest.raises(RuntimeError):
        vellumio.ClipWriter().set_canvas_preview(bytes(16), 2, 2)


# ---------------------------------------------------------------- every sample: resize and put back
def drawn_from_parameters(conn):
    """Layer ids the reader draws from their parameters (vector strokes, image materials, fills)."""
    ids = set()
    tables = {r[0] for r in conn.execute("SELECT name FROM sqlite_master WHERE type='table'")}
    if "VectorObjectList" in tables:
        ids |= {r[0] for r in conn.execute("SELECT LayerId FROM VectorObjectList")}
    cols = {r[1] for r in conn.execute("PRAGMA table_info(Layer)")}
    for col in ("ResizableOriginalMipmap", "GradationFillInfo"):
        if col in cols:
            ids |= {r[0] for r in conn.execute(f"SELECT MainId FROM Layer WHERE {col} IS NOT NULL AND {col} != 0")}
    return ids


def raster_layers(doc):
    """Indices of layers whose pixels set_pixels can replace: own RGBA render surface, not a
    folder, adjustment or text layer."""
    out = []
    for i, layer in enumerate(doc.layers):
        if layer.is_group or layer.is_filter or layer.is_text:
            continue
        off = doc.top_offscreen(layer.main_id)
        attr = doc.attribute(off) if off else None
        if attr is not None and attr.num_channels == 4:
            out.append(i)
    return out


def resize_cases():
    """(path, factor) for every sample, half and double; marked slow above 16 Mpx."""
    cases = []
    for path in sample_paths():
        w, h = cb.read_db(Path(path).read_bytes()).execute("SELECT CanvasWidth, CanvasHeight FROM Canvas").fetchone()
        name = Path(path).stem
        for factor, label in ((0.5, "half"), (2, "double")):
            marks = [pytest.mark.slow] if w * h * factor * factor > 16e6 else []
            cases.append(pytest.param(path, factor, marks=marks, id="%s-%s" % (name, label)))
    return cases


@pytest.mark.samples
@pytest.mark.parametrize("path, factor", resize_cases())
def test_sample_resize_and_put_back(path, factor, tmp_path):
    src = reload(path)
    W, H = src.width, src.height
    W2, H2 = max(1, int(W * factor)), max(1, int(H * factor))
    targets = raster_layers(src)
    thumbs_q = "SELECT t.MainId, o.Attribute FROM LayerThumbnail t JOIN Offscreen o ON o.MainId = t.ThumbnailOffscreen"
    before = cb.read_db(Path(path).read_bytes())
    thumb_sizes = {t: (parse_attr(a)["width"], parse_attr(a)["height"]) for t, a in before.execute(thumbs_q) if a}
    original = Path(path).read_bytes()
    kept = {k: v for k, v in chunk_bytes(original).items() if k not in blob_ids(before)}

    # put back: each raster layer's own pixels, scaled in the test (a pattern when the layer's
    # window is not the canvas)
    w = load_writer(path)
    assert w.resize_canvas(W2, H2)
    put = {}
    for i in targets:
        layer = src.layers[i]
        pix = src.layer_image(i, "image")
        if (layer.width, layer.height) == (W, H) and pix:
            new = scale_nearest(pix, W, H, W2, H2)
        else:
            y, x = np.mgrid[0:H2, 0:W2]
            new = (np.stack([7 * x + i, 11 * y, 3 * (x + y), x + 2 * y + 13 * i], axis=-1) & 255).astype(np.uint8).tobytes()
        assert w.set_pixels(layer.main_id, new, W2, H2)
        put[layer.main_id] = new
        if len(put) == 1:
            with pytest.raises(RuntimeError, match="^pixel size does not match the 100% mipmap$"):
                w.set_pixels(layer.main_id, bytes(W * H * 4), W, H)
    mid = tmp_path / "mid.clip"
    w.save(str(mid))

    # a new preview from the composite of what was put back
    merged = reload(mid).merged_image()
    assert len(merged) == W2 * H2 * 4
    w.set_canvas_preview(merged, W2, H2)
    out = tmp_path / "out.clip"
    w.save(str(out))

    doc = reload(out)
    assert (doc.width, doc.height) == (W2, H2)
    conn = cb.read_db(out.read_bytes())
    for (m, count) in conn.execute("SELECT MainId, MipmapCount FROM Mipmap"):
        levels = chain(conn, m)
        if levels:
            assert count == len(levels)
            assert [(attr_of(conn, c[1])["width"], attr_of(conn, c[1])["height"]) for c in levels] == \
                cb.mip_levels(W2, H2)
    for t, a in conn.execute(thumbs_q):
        if t in thumb_sizes:
            assert (parse_attr(a)["width"], parse_attr(a)["height"]) == thumb_sizes[t]
    by_id = {l.main_id: i for i, l in enumerate(doc.layers)}
    drawn = drawn_from_parameters(conn)
    for main_id, new in put.items():
        if main_id in drawn:
            continue   # vector strokes and materials are drawn from their own data, not the raster
        same_visible(doc.layer_image(by_id[main_id], "image"), new)
    # chunks that are not pixel blocks (vector strokes and the like) survive with their rows
    after_chunks = chunk_bytes(out.read_bytes())
    rows = {r[0] if isinstance(r[0], str) else bytes(r[0]).decode() for r in conn.execute("SELECT ExternalID FROM ExternalChunk")}
    for k, v in kept.items():
        assert after_chunks.get(k) == v
        assert k in rows
    png, pw, ph = doc.preview_png()
    assert (pw, ph) == (W2, H2)
    assert png_pixels(png) == ((W2, H2), bgra(merged))
    assert doc.merged_image() == merged
    validate_ok(out, path)
