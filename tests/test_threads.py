"""Threads: every call releases the interpreter lock and locks its own document or writer, so
calls on different objects run at once and calls on one object run one at a time; the thread
count of the core's own parallel loops (set_threads) changes no output byte; the writer's
compression level changes the file, never the pixels read back."""
from __future__ import annotations

import hashlib
import threading
import warnings
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")

SAMPLES = [pytest.param(p, id=Path(p).stem) for p in sample_paths()]
THREAD_COUNTS = (1, 2, 7)


@pytest.fixture
def threads_setting():
    """set_threads(n) inside the test; the setting goes back to 1 afterwards."""
    yield vellumio.set_threads
    vellumio.set_threads(1)


def big_document(seed=0) -> bytes:
    """700 x 600 canvas (3 x 3 blocks with partial ones at the edges): an opaque pattern, a
    folder with a masked half-transparent layer at an offset, a clipped multiply layer, a
    screen layer at opacity 200 and a hidden one; enough blocks for every parallel loop."""
    w, h = 700, 600
    b = cb.ClipBuilder(w, h)
    b.add_layer("Base", cb.pattern(w, h, seed=seed + 1))
    folder = b.add_folder("Folder", composite=0)
    b.add_layer("Masked", cb.pattern(w, h, seed=seed + 2, alpha=None), parent=folder,
                mask=bytes((x * 7 + y) & 255 for y in range(h) for x in range(w)), offset=(30, -20))
    b.add_layer("Clipped", cb.rect(w, h, (100, 50, 650, 500), (20, 200, 90, 255)), parent=folder,
                clip=1, composite=2)
    b.add_layer("Screen", cb.pattern(w, h, seed=seed + 3, alpha=None), opacity=200, composite=8)
    b.add_layer("Hidden", cb.solid(w, h, (255, 0, 0, 255)), visibility=0)
    return b.build()


def read_all(doc, modes=("masked", "image", "mask")) -> list:
    """Every layer image in the given modes, a region across block edges per layer, and the
    composite."""
    out = []
    for i, layer in enumerate(doc.layers):
        for mode in modes:
            out.append(doc.layer_image(i, mode))
        out.append(doc.layer_region(i, -40, 200, 700, 300))
    out.append(doc.merged_image())
    return out


def fingerprint(chunks) -> str:
    h = hashlib.sha256()
    for c in chunks:
        h.update(len(c).to_bytes(8, "little"))
        h.update(c)
    return h.hexdigest()


# ---------------------------------------------------------------- the setting
def test_thread_setting(threads_setting):
    assert vellumio.get_threads() == 1
    threads_setting(3)
    assert vellumio.get_threads() == 3
    threads_setting(1000)
    assert vellumio.get_threads() == 256
    with pytest.raises(ValueError, match="at least 1"):
        threads_setting(0)
    assert vellumio.get_threads() == 256
    assert vellumio.codec in ("libdeflate", "zlib")


# ---------------------------------------------------------------- invariance
def gradient(w, h, seed) -> bytes:
    """B, G, R, A bytes of a w x h image whose every channel varies (alpha too, 0 included)."""
    y, x = np.mgrid[0:h, 0:w]
    px = np.stack([(7 * x + seed) & 255, (11 * y) & 255, (3 * (x + y)) & 255, (x + 2 * y + 13 * seed) & 255], -1)
    return px.astype(np.uint8).tobytes()


def saved_bytes(path, tmp_path, name, level=1, most=None) -> bytes:
    """set_pixels of every raster layer (the first `most` of them) with a pattern, then save: the
    file's bytes."""
    w = vellumio.ClipWriter()
    w.load(path)
    w.set_external_id_seed(7)
    w.compression_level = level
    doc = vellumio.ClipFile()
    assert doc.load(path)
    raster = []
    for layer in doc.layers:
        attr = doc.attribute(doc.top_offscreen(layer.main_id))
        if layer.is_group or layer.is_filter or attr is None or attr.num_channels != 4:
            continue   # the writer produces RGBA planes only
        raster.append((layer, attr))
    for layer, attr in raster[:most]:
        w.set_pixels(layer.main_id, gradient(attr.width, attr.height, layer.main_id), attr.width, attr.height)
    out = tmp_path / name
    w.save(str(out))
    return out.read_bytes()


def test_big_document_same_bytes_for_every_thread_count(write_clip, tmp_path, threads_setting):
    path = write_clip(big_document())
    results = {}
    for n in THREAD_COUNTS:
        threads_setting(n)
        doc = vellumio.ClipFile()
        assert doc.load(path)
        results[n] = (fingerprint(read_all(doc)), saved_bytes(path, tmp_path, f"out{n}.clip"))
    assert results[2] == results[1]
    assert results[7] == results[1]


def test_wide_layers_with_damage_same_bytes_for_every_thread_count(write_clip, threads_setting):
    """Block rows of 7 blocks, which the threads share out in pieces: an opaque pattern at an
    offset, a layer whose empty blocks show its init colour, and a record that does not inflate
    (its cell drawn as the fill and listed as damage)."""
    w, h = 1700, 600
    b = cb.ClipBuilder(w, h)
    b.add_layer("Pattern", cb.pattern(w, h, seed=5, alpha=None), offset=(-70, 30), levels=False, thumbnail=False)
    b.add_layer("Sparse", cb.rect(w, h, (300, 100, 1700, 600), (20, 200, 90, 255)), init_color=0x10203040,
                levels=False, thumbnail=False)
    path = write_clip(cb.damage_last_block(b.build()))
    results = {}
    for n in THREAD_COUNTS:
        threads_setting(n)
        doc = vellumio.ClipFile()
        assert doc.load(path)
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", vellumio.DamageWarning)
            chunks = read_all(doc) + [doc.layer_region(i, -300, -10, 2300, 620) for i in range(len(doc.layers))]
        damaged = sorted((d["layer_index"], d["block"]) for d in doc.damaged_blocks)
        results[n] = (fingerprint(chunks), damaged)
    assert set(results[1][1]) == {(1, 20)}
    assert results[2] == results[1]
    assert results[7] == results[1]


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES)
def test_sample_same_bytes_for_every_thread_count(path, tmp_path, threads_setting):
    results = {}
    for n in THREAD_COUNTS:
        threads_setting(n)
        doc = vellumio.ClipFile()
        assert doc.load(path)
        results[n] = (fingerprint(read_all(doc, ("masked",))), saved_bytes(path, tmp_path, f"out{n}.clip", most=2))
    assert results[2] == results[1]
    assert results[7] == results[1]


# ---------------------------------------------------------------- compression level
@pytest.mark.parametrize("level", [1, 6, 9])
def test_compression_level_reads_back_the_same_pixels(level, write_clip, tmp_path):
    path = write_clip(big_document(seed=5))
    data = saved_bytes(path, tmp_path, f"level{level}.clip", level=level)
    reference = saved_bytes(path, tmp_path, "level9.clip", level=9) if level != 9 else data
    docs = []
    for name, blob in (("a.clip", data), ("b.clip", reference)):
        doc = vellumio.ClipFile()
        assert doc.load(write_clip(blob, name))
        docs.append(doc)
    assert fingerprint(read_all(docs[0])) == fingerprint(read_all(docs[1]))
    assert vellumio.validate(write_clip(data, "c.clip")) == []
    if level == 1:
        assert len(data) > len(reference)


@pytest.mark.parametrize("level", [0, 10, -1])
def test_compression_level_out_of_range(level):
    w = vellumio.ClipWriter()
    assert w.compression_level == 9
    with pytest.raises(ValueError, match="compression_level must be 1 to 9"):
        w.compression_level = level
    assert w.compression_level == 9


# ---------------------------------------------------------------- concurrent calls
def test_threads_on_two_documents_match_serial(write_clip, threads_setting):
    paths = [write_clip(big_document(seed=s), f"doc{s}.clip") for s in (0, 10)]
    docs = []
    for p in paths:
        d = vellumio.ClipFile()
        assert d.load(p)
        docs.append(d)
    serial = [fingerprint(read_all(d)) for d in docs]
    threads_setting(2)
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: fingerprint(read_all(docs[k % 2])), range(8)))
    assert got == [serial[k % 2] for k in range(8)]


def test_threads_on_one_document_are_serialised(write_clip):
    path = write_clip(big_document())
    doc = vellumio.ClipFile()
    assert doc.load(path)
    serial = fingerprint(read_all(doc))
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda _: fingerprint(read_all(doc)), range(6)))
    assert got == [serial] * 6


def test_views_stay_safe_while_another_thread_reloads(write_clip):
    """One thread reloads a document again and again (alternating two files, and a missing one)
    while others read its layers through views and image calls: every answer is either a
    correct one for one of the two files or an error (stale view, index out of range); nothing
    crashes and nothing reads freed memory."""
    a = write_clip(big_document(seed=0), "a.clip")
    b_builder = cb.ClipBuilder(700, 600)
    b_builder.add_layer("Only", cb.pattern(700, 600, seed=9))
    b = write_clip(b_builder.build(), "b.clip")
    expected = {}
    for p in (a, b):
        d = vellumio.ClipFile()
        assert d.load(p)
        expected[p] = (d.merged_image(), [(layer.name, d.layer_image(i)) for i, layer in enumerate(d.layers)])
    names = {name for _, layers in expected.values() for name, _ in layers}
    images = {img for _, layers in expected.values() for _, img in layers}
    merged = {m for m, _ in expected.values()} | {b"\0" * 0}

    doc = vellumio.ClipFile()
    assert doc.load(a)
    stop = threading.Event()
    errors = []

    def reload():
        k = 0
        while not stop.is_set():
            doc.load([a, b, a + ".missing"][k % 3])
            k += 1

    def read():
        for _ in range(40):
            try:
                layers = doc.layers
                for i, view in enumerate(layers):
                    try:
                        assert view.name in names
                    except RuntimeError as e:
                        assert "stale layer view" in str(e)
                    try:
                        assert doc.layer_image(i) in images
                    except IndexError:
                        pass
                    except RuntimeError as e:           # caught between the reload's clear and load
                        assert "document is not loaded" in str(e)
                try:
                    m = doc.merged_image()
                    assert m in merged or len(m) == 0
                except RuntimeError as e:
                    assert "document is not loaded" in str(e)
            except AssertionError as e:  # pragma: no cover - reported below
                errors.append(e)

    reloader = threading.Thread(target=reload)
    reloader.start()
    try:
        with ThreadPoolExecutor(3) as pool:
            list(pool.map(lambda _: read(), range(3)))
    finally:
        stop.set()
        reloader.join()
    assert errors == []


def test_writers_in_threads_match_serial(write_clip, tmp_path, threads_setting):
    paths = [write_clip(big_document(seed=s), f"w{s}.clip") for s in (0, 20)]
    serial = [saved_bytes(p, tmp_path, f"serial{k}.clip") for k, p in enumerate(paths)]
    threads_setting(2)
    with ThreadPoolExecutor(4) as pool:
        got = list(pool.map(lambda k: saved_bytes(paths[k % 2], tmp_path, f"t{k}.clip"), range(4)))
    assert got == [serial[k % 2] for k in range(4)]
