"""The CSFCHUNK container as the reader sees it: the chunk walk, the external chunk index, the
database image, and every kind of bad input giving False with its message (never a crash)."""
import os
import struct

import pytest

import clipbuild as cb
import vellumio

W, H = 64, 48


def load_bytes(write_clip, data):
    doc = vellumio.ClipFile()
    ok = doc.load(write_clip(data))
    return doc, ok


def sqli_payload(data):
    """The database image of a built document (the last CHNKSQLi payload)."""
    for tag, pos, size in cb.walk_chunks(data):
        if tag == b"CHNKSQLi":
            image = data[pos + 16:pos + 16 + size]
    return image


def two_layer_doc():
    b = cb.ClipBuilder(W, H)
    b.add_layer("A", cb.pattern(W, H, seed=1))
    b.add_layer("B", cb.rect(W, H, (4, 4, 20, 20)))
    return b.build()


@pytest.fixture(scope="module")
def doc_bytes():
    return two_layer_doc()


@pytest.fixture(scope="module")
def db_image(doc_bytes):
    return sqli_payload(doc_bytes)


def head():
    return cb.head_chunk(0)


def foot():
    return cb.chunk(b"CHNKFoot", b"")


# ---------------------------------------------------------------- documents that load
def test_builder_document_loads(write_clip, doc_bytes):
    doc, ok = load_bytes(write_clip, doc_bytes)
    assert ok is True and doc.error == ""
    assert (doc.width, doc.height) == (W, H)
    assert [layer.name for layer in doc.layers] == ["A", "B"]


def test_chunks_may_end_without_a_foot(write_clip, db_image):
    data = cb.container([head(), cb.chunk(b"CHNKSQLi", db_image)])
    doc, ok = load_bytes(write_clip, data)
    assert ok and [layer.name for layer in doc.layers] == ["A", "B"]


def test_nothing_after_the_foot_is_read(write_clip, db_image):
    # an unknown tag and a truncated chunk after the foot change nothing
    data = cb.container([head(), cb.chunk(b"CHNKSQLi", db_image), foot(),
                         cb.chunk(b"CHNKJunk", b"x" * 8), b"CHNKExta" + struct.pack(">Q", 10 ** 9)])
    doc, ok = load_bytes(write_clip, data)
    assert ok and len(doc.layers) == 2


def test_foot_size_field_is_not_trusted(write_clip, db_image):
    # the foot is emitted as a bare 16-byte header whatever its size field says
    data = cb.container([head(), cb.chunk(b"CHNKSQLi", db_image)]) + b"CHNKFoot" + struct.pack(">Q", 999)
    doc, ok = load_bytes(write_clip, data)
    assert ok


def test_header_size_field_is_ignored(write_clip, doc_bytes):
    data = doc_bytes[:8] + struct.pack(">Q", 12345) + doc_bytes[16:]
    doc, ok = load_bytes(write_clip, data)
    assert ok and len(doc.layers) == 2


def test_first_chunk_offset_is_followed(write_clip, db_image):
    data = cb.container([head(), cb.chunk(b"CHNKSQLi", db_image), foot()], header_size=100)
    doc, ok = load_bytes(write_clip, data)
    assert ok and len(doc.layers) == 2


def test_later_database_chunk_replaces_earlier(write_clip, db_image):
    other = cb.ClipBuilder(W, H)
    other.add_layer("only", cb.solid(W, H))
    data = cb.container([head(), cb.chunk(b"CHNKSQLi", db_image),
                         cb.chunk(b"CHNKSQLi", other.db_bytes()), foot()])
    doc, ok = load_bytes(write_clip, data)
    assert ok and [layer.name for layer in doc.layers] == ["only"]


def test_exta_is_skipped_by_its_inner_data_size(write_clip):
    # a CHNKExta whose header size field disagrees with its inner data size: the next chunk
    # starts at chunk start + 72 + N
    b = cb.ClipBuilder(W, H)
    b.add_layer("A", cb.pattern(W, H))
    data = bytearray(b.build())
    exta = [pos for tag, pos, _ in cb.walk_chunks(bytes(data)) if tag == b"CHNKExta"]
    assert exta
    for pos in exta:
        data[pos + 8:pos + 16] = struct.pack(">Q", 3)
    doc, ok = load_bytes(write_clip, bytes(data))
    assert ok and len(doc.layers) == 1
    # the chunks are still indexed: the layer's surface has pixels
    assert doc.layer_image(0, "image") == doc.layer_image(0, "image")
    assert any(doc.layer_image(0, "image")[3::4])


def test_duplicate_external_id_indexes_the_later_chunk(write_clip):
    # the first chunk with the id holds garbage, the second the real blocks
    b = cb.ClipBuilder(W, H)
    b.add_layer("A", cb.solid(W, H, (10, 20, 30, 255)), levels=False, thumbnail=False)
    ext_id, data, _ = b.chunks[0]
    b.chunks[0] = (ext_id, b"\xa5" * len(data), True)
    b.add_external(ext_id, data, row=False)
    doc, ok = load_bytes(write_clip, b.build())
    assert ok
    assert doc.layer_image(0, "image")[:4] == bytes((30, 20, 10, 255))     # B, G, R, A


# ---------------------------------------------------------------- bad input
def wrong(doc_bytes):
    return b"XSFCHUNK" + doc_bytes[8:]


def exta_past_end(db_image):
    # a CHNKExta whose inner data size runs past the end of the file
    ext = cb.exta(cb.new_ext_id(1), b"\x00" * 32)
    ext = ext[:64] + struct.pack(">Q", 10 ** 6) + ext[72:]
    return cb.container([head(), ext, cb.chunk(b"CHNKSQLi", db_image), foot()])


def exta_huge(db_image):
    # a data size that wraps a 64-bit sum
    ext = cb.exta(cb.new_ext_id(1), b"")
    ext = ext[:64] + struct.pack(">Q", 2 ** 64 - 8)
    return cb.container([head(), cb.chunk(b"CHNKSQLi", db_image), ext])


def exta_fixed_fields_cut(db_image):
    # fewer than 72 bytes of a CHNKExta left in the file
    return cb.container([head(), cb.chunk(b"CHNKSQLi", db_image), cb.exta(cb.new_ext_id(1), b"")[:40]])


def sqli_past_end(db_image):
    return cb.container([head(), b"CHNKSQLi" + struct.pack(">Q", len(db_image) + 1) + db_image])


def sqli_huge(db_image):
    return cb.container([head(), b"CHNKSQLi" + struct.pack(">Q", 2 ** 64 - 1) + db_image])


def head_past_end(db_image):
    return cb.container([cb.chunk(b"CHNKSQLi", db_image), b"CHNKHead" + struct.pack(">Q", 2 ** 40) + bytes(64)])


def first_offset_past_end(doc_bytes):
    return b"CSFCHUNK" + struct.pack(">QQ", 64, 2 ** 63) + bytes(40)


def unknown_before_foot(db_image):
    return cb.container([head(), cb.chunk(b"CHNKSQLi", db_image), cb.chunk(b"CHNKJunk", b""), foot()])


def unknown_first(db_image):
    return cb.container([cb.chunk(b"chnkhead", bytes(40)), cb.chunk(b"CHNKSQLi", db_image), foot()])


def empty_sqli(db_image):
    return cb.container([head(), cb.chunk(b"CHNKSQLi", b""), foot()])


def not_sqlite(db_image):
    return cb.container([head(), cb.chunk(b"CHNKSQLi", b"this is not a database" * 50), foot()])


def not_sqlite_page(db_image):
    # a valid SQLite header whose first page is garbage
    return cb.container([head(), cb.chunk(b"CHNKSQLi", db_image[:100] + b"\xff" * (len(db_image) - 100)), foot()])


def no_layer_table(db_image):
    b = cb.ClipBuilder(W, H)
    b.post_sql.append("DROP TABLE Layer")
    return cb.container([head(), cb.chunk(b"CHNKSQLi", b.db_bytes()), foot()])


BAD_BYTES = [
    pytest.param(lambda d, i: b"", "cannot open/map file", id="empty-file"),
    pytest.param(lambda d, i: d[:63], "not a .clip file", id="63-bytes"),
    pytest.param(lambda d, i: b"CSFCHUNK" + bytes(55), "not a .clip file", id="63-bytes-magic-only"),
    pytest.param(lambda d, i: d[:10], "not a .clip file", id="10-bytes"),
    pytest.param(lambda d, i: wrong(d), "not a .clip file", id="wrong-magic"),
    pytest.param(lambda d, i: b"csfchunk" + d[8:], "not a .clip file", id="magic-wrong-case"),
    pytest.param(lambda d, i: first_offset_past_end(d), "no CHNKSQLi chunk", id="64-bytes-offset-past-end"),
    pytest.param(lambda d, i: unknown_before_foot(i), "unknown chunk", id="unknown-tag-after-sqli"),
    pytest.param(lambda d, i: unknown_first(i), "unknown chunk", id="unknown-tag-lowercase"),
    pytest.param(lambda d, i: exta_past_end(i), "truncated chunk", id="exta-data-past-end"),
    pytest.param(lambda d, i: exta_huge(i), "truncated chunk", id="exta-data-size-wraps"),
    pytest.param(lambda d, i: exta_fixed_fields_cut(i), "truncated chunk", id="exta-fixed-fields-cut"),
    pytest.param(lambda d, i: sqli_past_end(i), "truncated chunk", id="sqli-payload-past-end"),
    pytest.param(lambda d, i: sqli_huge(i), "truncated chunk", id="sqli-size-wraps"),
    pytest.param(lambda d, i: head_past_end(i), "truncated chunk", id="head-payload-past-end"),
    pytest.param(lambda d, i: empty_sqli(i), "no CHNKSQLi chunk", id="sqli-size-zero"),
    pytest.param(lambda d, i: cb.container([head(), foot()]), "no CHNKSQLi chunk", id="no-sqli"),
    pytest.param(lambda d, i: not_sqlite(i), "Layer query failed: file is not a database", id="not-sqlite"),
    pytest.param(lambda d, i: not_sqlite_page(i), "Layer query failed: ", id="sqlite-garbage-pages"),
    pytest.param(lambda d, i: no_layer_table(i), "Layer query failed: no such table: Layer", id="no-layer-table"),
]


@pytest.mark.parametrize("make, message", BAD_BYTES)
def test_bad_input_fails_with_message(write_clip, doc_bytes, db_image, make, message):
    doc, ok = load_bytes(write_clip, make(doc_bytes, db_image))
    assert ok is False
    assert doc.error.startswith(message)
    assert doc.is_loaded is False and doc.layers == []


def test_truncated_message_names_the_chunk(write_clip, db_image):
    data = exta_past_end(db_image)
    doc, ok = load_bytes(write_clip, data)
    assert not ok
    assert doc.error == "truncated chunk: CHNKExta at offset 80 runs past the end of the file"


BAD_PATHS = [
    pytest.param(lambda tmp: str(tmp), id="directory"),
    pytest.param(lambda tmp: str(tmp / "missing.clip"), id="missing-file"),
    pytest.param(lambda tmp: str(tmp / "missing" / "doc.clip"), id="missing-folder"),
    pytest.param(lambda tmp: "", id="empty-path"),
    pytest.param(lambda tmp: (os.mkfifo(tmp / "fifo.clip"), str(tmp / "fifo.clip"))[1], id="fifo"),
    pytest.param(lambda tmp: "/dev/zero", id="character-device"),
]


@pytest.mark.parametrize("make_path", BAD_PATHS)
def test_unopenable_paths(tmp_path, make_path):
    doc = vellumio.ClipFile()
    assert doc.load(make_path(tmp_path)) is False
    assert doc.error == "cannot open/map file"
    assert doc.is_loaded is False


def chunk_spans(data):
    """(tag, start, end) of every chunk of a well-formed document, the foot included."""
    spans = []
    for tag, pos, size in cb.walk_chunks(data):
        if tag == b"CHNKExta":
            end = pos + 72 + struct.unpack(">Q", data[pos + 64:pos + 72])[0]
        elif tag == b"CHNKFoot":
            end = pos + 16
        else:
            end = pos + 16 + size
        spans.append((tag, pos, end))
    return spans


def truncation_cases():
    data = two_layer_doc()
    spans = chunk_spans(data)
    sqli_end = next(end for tag, _, end in spans if tag == b"CHNKSQLi")
    assert [t for t, _, _ in spans][0] == b"CHNKHead" and spans[-1][0] == b"CHNKFoot"
    cases = []

    def expect(cut, inside):
        if cut < 64:
            return "not a .clip file"
        if cut >= sqli_end:
            return None                                   # loads
        return "truncated chunk" if inside else "no CHNKSQLi chunk"

    for tag, start, end in spans:
        name = tag.decode()
        cases.append(pytest.param(start, expect(start, False), id="at-%s-%d" % (name, start)))
        if end - start > 16:
            # cut inside the payload (the header is complete, the payload is not)
            for cut in (start + 17, end - 1):
                cases.append(pytest.param(cut, expect(cut, True), id="in-%s-%d" % (name, cut)))
    cases.append(pytest.param(len(data) - 8, None, id="in-foot-header"))
    return cases


@pytest.mark.parametrize("cut, message", truncation_cases())
def test_truncation_at_every_chunk_boundary(write_clip, doc_bytes, cut, message):
    doc, ok = load_bytes(write_clip, doc_bytes[:cut])
    if message is None:
        assert ok is True and len(doc.layers) == 2
    else:
        assert ok is False and doc.error.startswith(message)


# ---------------------------------------------------------------- paths and reloads
def test_path_given_as_bytes_or_bytearray(write_clip, doc_bytes):
    path = write_clip(doc_bytes)
    names = []
    for p in (path, path.encode(), bytearray(path.encode())):
        doc = vellumio.ClipFile()
        assert doc.load(p) is True
        names.append([layer.name for layer in doc.layers])
    assert names[0] == names[1] == names[2] == ["A", "B"]


def test_non_ascii_path(tmp_path, doc_bytes):
    path = tmp_path / "レイヤー.clip"
    path.write_bytes(doc_bytes)
    doc = vellumio.ClipFile()
    assert doc.load(str(path)) and len(doc.layers) == 2


@pytest.mark.parametrize("bad", [None, 3, 1.5, ["x"]], ids=["none", "int", "float", "list"])
def test_path_of_wrong_type(bad):
    with pytest.raises(TypeError):
        vellumio.ClipFile().load(bad)


def test_failed_load_after_success_empties_the_document(write_clip, doc_bytes):
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(doc_bytes))
    assert doc.load(write_clip(wrong(doc_bytes), "bad.clip")) is False
    assert (doc.layers, doc.roots, doc.width, doc.height, doc.resolution) == ([], [], 0, 0, 72.0)
    assert doc.error == "not a .clip file"


def test_error_survives_a_later_successful_load(write_clip, doc_bytes):
    doc = vellumio.ClipFile()
    assert doc.load(write_clip(b"", "empty.clip")) is False
    assert doc.load(write_clip(doc_bytes)) is True
    assert doc.error == "cannot open/map file"


def test_the_file_may_go_away_after_load(tmp_path, doc_bytes):
    # the mapping keeps the bytes; reading goes on after the name is removed
    path = tmp_path / "gone.clip"
    path.write_bytes(doc_bytes)
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    path.unlink()
    assert doc.attribute(doc.top_offscreen(doc.layers[0].main_id)).width == W
    assert len(doc.layer_image(0)) == W * H * 4
