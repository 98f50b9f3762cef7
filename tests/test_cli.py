"""The `vellumio` command, run as a real process on builder documents and on the samples: its
outputs decoded with Pillow and compared with what the library itself returns, its exit statuses
and messages, the progress bar, and the freedesktop thumbnailer entry run as a file manager
runs it."""
import configparser
import io
import json
import os
import pty
import random
import shlex
import struct
import subprocess
import sys
from fractions import Fraction
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths

vellumio = pytest.importorskip("vellumio")
np = pytest.importorskip("numpy")
Image = pytest.importorskip("PIL.Image")

REPO = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(REPO / "tools"))          # make_demo, the demo document's generator
from vellumio import cli as vellumio_cli  # noqa: E402

W, H = 64, 48


# ---------------------------------------------------------------------------------------------
# Running the command

def cli_env(extra_paths=()):
    paths = [str(p) for p in extra_paths]
    paths += [str(REPO / "tools")]
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join(paths + [env.get("PYTHONPATH", "")]).rstrip(os.pathsep)
    env["PYTHONIOENCODING"] = "utf-8"
    env.pop("VELLUMIO_DEBUG", None)
    return env


def run(*args, extra_paths=(), **kw):
    return subprocess.run([sys.executable, "-m", "vellumio", *map(str, args)],
                          capture_output=True, env=cli_env(extra_paths), encoding="utf-8", **kw)


def png_rgba(path):
    with Image.open(path) as image:
        assert image.mode == "RGBA"
        return np.asarray(image).copy()


def rgba(bgra, w, h):
    a = np.frombuffer(bgra, np.uint8).reshape(h, w, 4)
    return a[..., [2, 1, 0, 3]]


def loaded(path):
    doc = vellumio.ClipFile()
    assert doc.load(str(path)), doc.error
    return doc


# ---------------------------------------------------------------------------------------------
# Documents

def features_doc():
    """Every attribute `info` prints: a folder, a clipped layer, a multiply layer at 50 %, a
    hidden layer, a mask, a pass-through folder."""
    b = cb.ClipBuilder(W, H, resolution=300.0)
    b.add_layer("Back", cb.solid(W, H, (200, 200, 200, 255)))
    group = b.add_folder("Group")
    b.add_layer("Base", cb.rect(W, H, (8, 8, 40, 40), (255, 0, 0, 255)), parent=group)
    b.add_layer("Clipped", cb.pattern(W, H, seed=3), parent=group, clip=1)
    b.add_layer("Shade", cb.rect(W, H, (0, 0, 32, 48), (0, 0, 255, 255)), composite=2, opacity=128)
    b.add_layer("Off", cb.solid(W, H), visibility=0)
    b.add_layer("Masked", cb.solid(W, H, (0, 255, 0, 255)),
                mask=bytes(255 if x < 16 else 0 for y in range(H) for x in range(W)))
    b.add_folder("Pass", composite=30)
    return b.build()


def simple_doc(preview=None):
    """Normal mode, full opacity, opaque shapes that do not overlap each other over an opaque
    background, one half-transparent shape, a hidden layer, a folder."""
    b = cb.ClipBuilder(W, H, preview=preview)
    b.add_layer("Background", cb.pattern(W, H, seed=1))
    group = b.add_folder("Shapes")
    b.add_layer("Red", cb.rect(W, H, (4, 4, 20, 30), (255, 0, 0, 255)), parent=group)
    b.add_layer("Blue", cb.rect(W, H, (30, 10, 60, 20), (0, 0, 255, 255)), parent=group)
    b.add_layer("Ghost", cb.rect(W, H, (10, 34, 50, 46), (0, 255, 0, 128)))
    b.add_layer("Hidden", cb.rect(W, H, (0, 0, 64, 48), (9, 9, 9, 255)), visibility=0)
    b.add_layer("Empty", bytes(W * H * 4))
    return b.build()


@pytest.fixture(scope="module")
def docs(tmp_path_factory):
    d = tmp_path_factory.mktemp("docs")
    paths = {
        "features": d / "features.clip",
        "simple": d / "simple.clip",
        "preview": d / "preview.clip",
    }
    paths["features"].write_bytes(features_doc())
    paths["simple"].write_bytes(simple_doc())
    green = cb.solid(W, H, (0, 200, 0, 255))
    paths["preview"].write_bytes(simple_doc(preview=(cb.png(green, W, H), W, H)))
    notclip = d / "picture.png"
    notclip.write_bytes(cb.png(green, W, H))
    paths["notclip"] = notclip
    paths["missing"] = d / "missing.clip"
    return paths


# ---------------------------------------------------------------------------------------------
# info

def test_info_lists_the_tree_top_first_with_attributes(docs):
    result = run("info", docs["features"])
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == str(docs["features"])
    assert lines[1].strip().startswith(f"canvas {W} x {H} px, 300 dpi, 8 layers")
    rows = {}
    for line in lines[3:]:
        cells = line.split()
        rows[cells[1]] = line
    order = [line.split()[1] for line in lines[3:]]
    assert order == ["Pass", "Masked", "Off", "Shade", "Group", "Clipped", "Base", "Back"]
    column = lines[2].index("layer (top first)")
    indent = {line.split()[1]: line.index(" " + line.split()[1] + " ") + 1 - column
              for line in lines[3:]}
    assert indent["Clipped"] == indent["Base"] == 2 and indent["Group"] == indent["Back"] == 0
    assert "pass through" in rows["Pass"] and "folder" in rows["Pass"]
    assert "multiply" in rows["Shade"] and "50%" in rows["Shade"]
    assert " no " in rows["Off"] and " yes " in rows["Shade"]
    assert "clip" in rows["Clipped"].split() and "clip" not in rows["Base"].split()
    assert "mask" in rows["Masked"].split()
    assert f"0,0 {W}x{H}" in rows["Back"] and rows["Group"].rstrip().endswith("-")


def test_info_json_matches_the_library(docs):
    result = run("info", "--json", docs["features"])
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout)
    doc = loaded(docs["features"])
    assert (data["width"], data["height"], data["resolution"]) == (doc.width, doc.height, doc.resolution)
    assert data["roots"] == doc.roots and data["preview"] is None
    assert [r["index"] for r in data["layers"]] == list(range(len(doc.layers)))
    names = {0: "normal", 2: "multiply", 30: "pass through"}
    for record, info in zip(data["layers"], doc.layers):
        assert record["name"] == info.name and record["main_id"] == info.main_id
        assert record["blend_mode"] == names[info.composite_raw]
        assert record["composite"] == info.composite_raw
        assert (record["opacity"], record["opacity_raw"]) == (info.opacity, info.opacity_raw)
        assert record["visible"] is info.visible and record["mask"] is info.has_mask
        assert record["clipping"] is bool(info.clipping)
        assert record["bounds"] == [info.left, info.top, info.width, info.height]
        assert record["parent"] == (None if info.parent_index < 0 else info.parent_index)
        assert record["children"] == info.children
        parent_depth = 0 if info.parent_index < 0 else data["layers"][info.parent_index]["depth"] + 1
        assert record["depth"] == parent_depth
    kinds = {r["name"]: r["kind"] for r in data["layers"]}
    assert kinds["Group"] == "folder" and kinds["Back"] == "raster"


def test_info_folder_and_recursion(tmp_path, docs):
    (tmp_path / "sub").mkdir()
    for name in ("a.clip", "b.CLIP", "sub/c.clip"):
        (tmp_path / name).write_bytes(docs["simple"].read_bytes())
    (tmp_path / "notes.txt").write_text("not a document")
    flat = run("info", "--json", tmp_path)
    deep = run("info", "--json", "-r", tmp_path)
    assert flat.returncode == deep.returncode == 0
    assert [Path(d["file"]).name for d in json.loads(flat.stdout)] == ["a.clip", "b.CLIP"]
    assert sorted(Path(d["file"]).name for d in json.loads(deep.stdout)) == ["a.clip", "b.CLIP", "c.clip"]
    two = run("info", docs["simple"], docs["features"])
    assert two.returncode == 0 and two.stdout.count(" px, ") == 2


# ---------------------------------------------------------------------------------------------
# render

def test_render_is_the_library_composite(tmp_path, docs):
    out = tmp_path / "out.png"
    result = run("render", docs["features"], "-o", out)
    assert result.returncode == 0, result.stderr
    assert result.stdout == "" and result.stderr == ""
    doc = loaded(docs["features"])
    assert np.array_equal(png_rgba(out), rgba(doc.merged_image(), W, H))


@pytest.mark.parametrize("region", [
    pytest.param((5, 7, 20, 11), id="inside"),
    pytest.param((-10, -4, 30, 20), id="top-left-outside"),
    pytest.param((50, 40, 30, 30), id="bottom-right-outside"),
    pytest.param((100, 100, 3, 2), id="all-outside"),
])
def test_render_region(tmp_path, docs, region):
    x, y, w, h = region
    out = tmp_path / "region.png"
    result = run("render", docs["features"], "-o", out, "--region", f"{x},{y},{w},{h}")
    assert result.returncode == 0, result.stderr
    full = rgba(loaded(docs["features"]).merged_image(), W, H)
    expected = np.zeros((h, w, 4), np.uint8)
    for row in range(h):
        for col in range(w):
            if 0 <= x + col < W and 0 <= y + row < H:
                expected[row, col] = full[y + row, x + col]
    assert np.array_equal(png_rgba(out), expected)


def test_render_preview_writes_the_stored_bytes(tmp_path, docs):
    out = tmp_path / "preview.png"
    result = run("render", docs["preview"], "-o", out, "--preview")
    assert result.returncode == 0, result.stderr
    assert out.read_bytes() == loaded(docs["preview"]).preview_png()[0]


# ---------------------------------------------------------------------------------------------
# export

def painted_box(alpha):
    ys, xs = np.nonzero(alpha)
    return xs.min(), ys.min(), xs.max() + 1, ys.max() + 1


def check_export(folder, path):
    """Every exported PNG is the painted box of the library's layer image, at the manifest's
    offset; layers without painted pixels have no file; manifest fields match the library."""
    manifest = json.loads((folder / "manifest.json").read_text(encoding="utf-8"))
    doc = loaded(path)
    assert manifest["canvas"] == {"width": doc.width, "height": doc.height,
                                  "resolution": doc.resolution}
    for record in manifest["layers"]:
        info = doc.layers[record["index"]]
        assert (record["name"], record["main_id"]) == (info.name, info.main_id)
        assert record["visible"] is info.visible and record["clipping"] is bool(info.clipping)
        assert record["opacity"] == info.opacity and record["composite"] == info.composite_raw
        names, p = [], info.index
        while p >= 0:
            names.append(doc.layers[p].name)
            p = doc.layers[p].parent_index
        assert record["path"] == names[::-1]
        assert record["sibling_index"] == doc.children(info.parent_index).index(info.index)
        if info.is_group or info.width <= 0 or info.height <= 0:
            assert record["file"] is None
            continue
        layer = rgba(doc.layer_image(info.index), info.width, info.height)
        if not layer[..., 3].any():
            assert record["file"] is None
            continue
        x0, y0, x1, y1 = painted_box(layer[..., 3])
        assert (record["x"], record["y"]) == (info.left + x0, info.top + y0)
        assert (record["width"], record["height"]) == (x1 - x0, y1 - y0)
        assert np.array_equal(png_rgba(folder / record["file"]), layer[y0:y1, x0:x1])
    return manifest


def test_export_writes_trimmed_layers_and_manifest(tmp_path, docs):
    result = run("export", docs["features"], "-o", tmp_path / "out")
    assert result.returncode == 0, result.stderr
    manifest = check_export(tmp_path / "out", docs["features"])
    assert len(manifest["layers"]) == len(loaded(docs["features"]).layers)
    by_name = {r["name"]: r for r in manifest["layers"]}
    assert by_name["Base"]["file"] and (by_name["Base"]["x"], by_name["Base"]["y"]) == (8, 8)
    assert (by_name["Base"]["width"], by_name["Base"]["height"]) == (32, 32)
    assert by_name["Masked"]["width"] == 16            # the mask is applied
    assert by_name["Group"]["kind"] == "folder" and by_name["Group"]["file"] is None
    assert by_name["Shade"]["blend_mode"] == "multiply"
    assert by_name["Pass"]["blend_mode"] == "pass through"
    assert by_name["Clipped"]["path"] == ["Group", "Clipped"] and by_name["Clipped"]["depth"] == 1


def test_manifest_rebuilds_the_composite(tmp_path, docs):
    """Paste every visible exported layer back at its offset, bottom to top."""
    result = run("export", docs["simple"], "-o", tmp_path / "out", "-q")
    assert result.returncode == 0 and result.stdout == "", result.stderr
    manifest = check_export(tmp_path / "out", docs["simple"])
    records = manifest["layers"]
    canvas = Image.new("RGBA", (manifest["canvas"]["width"], manifest["canvas"]["height"]))
    for record in records:
        visible, p = record["visible"], record["parent"]
        while p is not None:
            visible = visible and records[p]["visible"]
            p = records[p]["parent"]
        if visible and record["file"]:
            with Image.open(tmp_path / "out" / record["file"]) as part:
                canvas.alpha_composite(part.convert("RGBA"), (record["x"], record["y"]))
    rebuilt = np.asarray(canvas).astype(int)
    expected = rgba(loaded(docs["simple"]).merged_image(), W, H).astype(int)
    assert np.array_equal(rebuilt[..., 3], expected[..., 3])
    assert np.abs(rebuilt - expected).max() <= 1        # Pillow rounds the half-alpha blend


def test_export_selected_layers_by_index_and_name(tmp_path, docs):
    doc = loaded(docs["features"])
    shade = next(i.index for i in doc.layers if i.name == "Shade")
    result = run("export", docs["features"], "-o", tmp_path, "--layer", "Base", "--layer", str(shade))
    assert result.returncode == 0, result.stderr
    manifest = check_export(tmp_path, docs["features"])
    assert sorted(r["name"] for r in manifest["layers"]) == ["Base", "Shade"]
    assert sorted(p.name for p in tmp_path.glob("*.png")) == sorted(r["file"] for r in manifest["layers"])


def test_export_several_documents_into_subfolders(tmp_path, docs):
    result = run("export", docs["simple"], docs["features"], "-o", tmp_path)
    assert result.returncode == 0, result.stderr
    check_export(tmp_path / "simple", docs["simple"])
    check_export(tmp_path / "features", docs["features"])
    assert result.stdout.count("manifest.json") == 2


# ---------------------------------------------------------------------------------------------
# thumbnail

@pytest.fixture(scope="module")
def thumb_docs(tmp_path_factory):
    """300 x 200 red canvas: with a full-size green preview, with a 30 x 20 one."""
    d = tmp_path_factory.mktemp("thumbs")
    red, green = cb.solid(300, 200, (220, 0, 0, 255)), (0, 200, 0, 255)
    out = {}
    for name, (pw, ph) in {"big": (300, 200), "small": (30, 20)}.items():
        b = cb.ClipBuilder(300, 200, preview=(cb.png(cb.solid(pw, ph, green), pw, ph), pw, ph))
        b.add_layer("Red", red)
        out[name] = d / f"{name}.clip"
        out[name].write_bytes(b.build())
    return out


@pytest.fixture(scope="module")
def no_pillow(tmp_path_factory):
    """A folder that, first on the path, makes `import PIL` fail."""
    d = tmp_path_factory.mktemp("nopil")
    (d / "PIL").mkdir()
    (d / "PIL" / "__init__.py").write_text("raise ImportError('Pillow is hidden for this test')\n")
    return d


@pytest.mark.parametrize("doc, size, expected_size, colour, pillow", [
    pytest.param("big", 128, (128, 85), (0, 200, 0, 255), True, id="stored-preview"),
    pytest.param("small", 128, (128, 85), (220, 0, 0, 255), True, id="preview-too-small"),
    pytest.param("big", 1024, (300, 200), (220, 0, 0, 255), True, id="never-enlarged"),
    pytest.param("big", 128, (128, 85), (220, 0, 0, 255), False, id="without-pillow"),
    pytest.param("small", 77, (77, 51), (220, 0, 0, 255), False, id="without-pillow-odd-size"),
])
def test_thumbnail_source_and_size(tmp_path, thumb_docs, no_pillow, doc, size, expected_size,
                                   colour, pillow):
    out = tmp_path / "thumb.png"
    result = run("thumbnail", thumb_docs[doc], out, "--size", size,
                 extra_paths=() if pillow else (no_pillow,))
    assert result.returncode == 0, result.stderr
    pixels = png_rgba(out)
    assert pixels.shape == (expected_size[1], expected_size[0], 4)
    assert np.array_equal(np.unique(pixels.reshape(-1, 4), axis=0), np.array([colour], np.uint8))


def test_render_and_export_need_no_pillow(tmp_path, docs, no_pillow):
    assert run("render", docs["simple"], "-o", tmp_path / "r.png",
               extra_paths=(no_pillow,)).returncode == 0
    assert run("export", docs["simple"], "-o", tmp_path / "e", extra_paths=(no_pillow,)).returncode == 0
    assert np.array_equal(png_rgba(tmp_path / "r.png"),
                          rgba(loaded(docs["simple"]).merged_image(), W, H))
    check_export(tmp_path / "e", docs["simple"])


# ---------------------------------------------------------------------------------------------
# check and validate

def broken_block_doc():
    """The first pixel chunk's first compressed stream overwritten in its middle."""
    data = bytearray(simple_doc())
    tag, pos, _ = next(c for c in cb.walk_chunks(bytes(data)) if c[0] == b"CHNKExta")
    stream = pos + 72 + 74                     # the first record's zlib stream
    data[stream + 8:stream + 40] = b"\xa5" * 32
    return bytes(data)


def dangling_current_doc():
    b = cb.ClipBuilder(W, H)
    b.add_layer("Only", cb.solid(W, H))
    b.set_current(99)
    return b.build()


def test_check_and_validate_pass_on_a_sound_document(docs):
    check = run("check", docs["simple"])
    assert check.returncode == 0, check.stderr
    assert check.stdout.startswith(f"{docs['simple']}: ok\n")
    assert loaded(docs["simple"]).check()[1] in check.stdout
    validate = run("validate", docs["simple"])
    assert (validate.returncode, validate.stdout) == (0, f"{docs['simple']}: ok\n")
    quiet = run("validate", "-q", docs["simple"])
    assert (quiet.returncode, quiet.stdout, quiet.stderr) == (0, "", "")


def test_check_reports_a_broken_block(tmp_path, docs):
    bad = tmp_path / "bad.clip"
    bad.write_bytes(broken_block_doc())
    result = run("check", docs["simple"], bad)
    assert result.returncode == 1
    ok, report = loaded(bad).check()
    assert not ok and "ブロック展開失敗" in report
    assert f"{bad}: problems found\n{report}" in result.stdout
    assert f"{docs['simple']}: ok" in result.stdout


def test_validate_reports_a_dangling_current_layer(tmp_path):
    bad = tmp_path / "dangling.clip"
    bad.write_bytes(dangling_current_doc())
    result = run("validate", bad)
    assert result.returncode == 1
    line = "Canvas.CanvasCurrentLayer=99 is not in Layer (points at a deleted layer)"
    assert vellumio.validate(str(bad)) == [line]
    assert result.stdout == f"{bad}: 1 problem\n  {line}\n"


# ---------------------------------------------------------------------------------------------
# errors and usage

ERRORS = [
    pytest.param(["info", "{missing}"], "{missing}: no such file", id="info-missing"),
    pytest.param(["info", "{notclip}"], "not a .clip file", id="info-not-clip"),
    pytest.param(["render", "{missing}", "-o", "{out}"], "no such file", id="render-missing"),
    pytest.param(["render", "{notclip}", "-o", "{out}"], "not a .clip file", id="render-not-clip"),
    pytest.param(["render", "{simple}", "-o", "{out}", "--preview"], "no stored preview",
                 id="render-no-preview"),
    pytest.param(["render", "{simple}", "-o", "{notclip}/x.png"], "cannot write",
                 id="render-unwritable"),
    pytest.param(["export", "{missing}", "-o", "{dir}"], "no such file", id="export-missing"),
    pytest.param(["export", "{notclip}", "-o", "{dir}"], "not a .clip file", id="export-not-clip"),
    pytest.param(["export", "{simple}", "-o", "{dir}", "--layer", "99"], "no layer with index 99",
                 id="export-bad-index"),
    pytest.param(["export", "{simple}", "-o", "{dir}", "--layer", "Nope"], "no layer named 'Nope'",
                 id="export-bad-name"),
    pytest.param(["thumbnail", "{missing}", "{out}"], "no such file", id="thumbnail-missing"),
    pytest.param(["thumbnail", "{notclip}", "{out}"], "not a .clip file", id="thumbnail-not-clip"),
    pytest.param(["check", "{missing}"], "no such file", id="check-missing"),
    pytest.param(["check", "{notclip}"], "not a .clip file", id="check-not-clip"),
    pytest.param(["validate", "{missing}"], "no such file", id="validate-missing"),
    pytest.param(["validate", "{notclip}"], "not a .clip file", id="validate-not-clip"),
    pytest.param(["info", "{dir}"], "no .clip files in this folder", id="info-empty-folder"),
]


@pytest.mark.parametrize("argv, message", ERRORS)
def test_errors_exit_2_with_one_line(tmp_path, docs, argv, message):
    (tmp_path / "empty").mkdir()
    names = {"missing": docs["missing"], "notclip": docs["notclip"], "simple": docs["simple"],
             "out": tmp_path / "out.png", "dir": tmp_path / "empty"}
    args = [a.format(**names) for a in argv]
    result = run(*args)
    assert result.returncode == 2
    assert "Traceback" not in result.stderr
    assert message.format(**names) in result.stderr
    assert result.stderr.startswith("vellumio: ")
    assert len(result.stderr.strip().splitlines()) == 1


USAGE = [
    pytest.param([], "the following arguments are required: COMMAND", id="no-command"),
    pytest.param(["frobnicate"], "invalid choice", id="unknown-command"),
    pytest.param(["info"], "the following arguments are required: FILE", id="info-no-file"),
    pytest.param(["render", "{simple}"], "the following arguments are required: -o", id="render-no-output"),
    pytest.param(["render", "{simple}", "-o", "x.png", "--region", "1,2,3"], "X,Y,W,H", id="region-three"),
    pytest.param(["render", "{simple}", "-o", "x.png", "--region", "0,0,0,5"], "positive",
                 id="region-empty"),
    pytest.param(["render", "{simple}", "-o", "x.png", "--preview", "--region", "0,0,5,5"],
                 "not allowed with", id="preview-and-region"),
    pytest.param(["thumbnail", "{simple}"], "required: OUT.png", id="thumbnail-no-output"),
    pytest.param(["thumbnail", "{simple}", "x.png", "--size", "0"], "positive integer", id="size-zero"),
    pytest.param(["thumbnail", "{simple}", "x.png", "--size", "big"], "positive integer", id="size-text"),
    pytest.param(["export", "{simple}"], "required: -o", id="export-no-output"),
    pytest.param(["check", "--bogus", "{simple}"], "unrecognized arguments", id="unknown-option"),
]


@pytest.mark.parametrize("argv, message", USAGE)
def test_bad_usage_exits_2_with_usage(tmp_path, docs, argv, message):
    result = run(*[a.format(simple=docs["simple"]) for a in argv], cwd=tmp_path)
    assert result.returncode == 2
    assert "usage: vellumio" in result.stderr and message in result.stderr
    assert "Traceback" not in result.stderr and result.stdout == ""
    assert list(tmp_path.iterdir()) == []


def test_help_reads_well():
    result = run("--help")
    assert result.returncode == 0
    for word in ("info", "render", "export", "thumbnail", "check", "validate", "Exit status",
                 "vellumio.facade", "docs/ORVANE_FORMAT.md"):
        assert word in result.stdout
    for command in ("info", "render", "export", "thumbnail", "check", "validate"):
        sub = run(command, "--help")
        assert sub.returncode == 0 and sub.stdout.startswith(f"usage: vellumio {command}")


def test_installed_script_when_present():
    script = Path(sys.executable).with_name("vellumio")
    if not script.exists():
        pytest.skip("the package is not installed in this environment")
    result = subprocess.run([str(script), "--help"], capture_output=True, encoding="utf-8")
    assert result.returncode == 0 and "thumbnail" in result.stdout


# ---------------------------------------------------------------------------------------------
# progress bar

def run_with_tty_stderr(*args):
    master, slave = pty.openpty()
    proc = subprocess.Popen([sys.executable, "-m", "vellumio", *map(str, args)],
                            stdout=subprocess.PIPE, stderr=slave, env=cli_env())
    os.close(slave)
    chunks = []
    while True:
        try:
            data = os.read(master, 4096)
        except OSError:                 # EIO: the child closed its end
            break
        if not data:
            break
        chunks.append(data)
    stdout, _ = proc.communicate()
    os.close(master)
    return proc.returncode, stdout, b"".join(chunks)


def test_progress_bar_only_on_a_terminal(tmp_path, docs):
    code, _, tty = run_with_tty_stderr("export", docs["features"], "-o", tmp_path / "a")
    assert code == 0
    assert b"export [" in tty and b"\r" in tty and b"8/8" in tty
    code, _, tty = run_with_tty_stderr("export", "-q", docs["features"], "-o", tmp_path / "b")
    assert code == 0 and tty == b""
    piped = run("export", docs["features"], "-o", tmp_path / "c")
    assert piped.returncode == 0 and piped.stderr == ""


# ---------------------------------------------------------------------------------------------
# the pure-Python pieces: PNG encoder and area filter

@pytest.mark.parametrize("w, h", [(1, 1), (3, 2), (37, 23), (256, 5)])
def test_encode_png_decodes_to_the_same_pixels(w, h):
    rng = random.Random(w * 1000 + h)
    pixels = bytes(rng.randrange(256) for _ in range(w * h * 4))
    png = vellumio_cli.encode_png(pixels, w, h)
    assert png[:8] == b"\x89PNG\r\n\x1a\n"
    assert png[16:29] == w.to_bytes(4, "big") + h.to_bytes(4, "big") + bytes([8, 6, 0, 0, 0])
    assert png[-12:] == bytes([0, 0, 0, 0, 73, 69, 78, 68, 174, 66, 96, 130])
    with Image.open(io.BytesIO(png)) as image:
        assert image.size == (w, h) and image.tobytes() == pixels


def area_reference(src, w, h, nw, nh):
    """Each output pixel: the coverage-weighted mean of premultiplied source pixels, exact."""
    def spans(n, m):
        return [(Fraction(j * n, m), Fraction((j + 1) * n, m)) for j in range(m)]
    out = bytearray(nw * nh * 4)
    for oy, (ya, yb) in enumerate(spans(h, nh)):
        for ox, (xa, xb) in enumerate(spans(w, nw)):
            acc = [Fraction(0)] * 4
            for y in range(h):
                wy = max(Fraction(0), min(yb, y + 1) - max(ya, y))
                for x in range(w):
                    wx = max(Fraction(0), min(xb, x + 1) - max(xa, x))
                    if wx and wy:
                        p = src[(y * w + x) * 4:(y * w + x) * 4 + 4]
                        for c in range(3):
                            acc[c] += wx * wy * p[c] * p[3]
                        acc[3] += wx * wy * p[3]
            area = (xb - xa) * (yb - ya)
            a = acc[3] / area
            i = (oy * nw + ox) * 4
            if a > 0:
                out[i:i + 3] = bytes(round(acc[c] / acc[3]) for c in range(3))
                out[i + 3] = round(a)
    return out


@pytest.mark.parametrize("w, h, nw, nh", [(4, 4, 2, 2), (7, 5, 3, 2), (10, 3, 4, 3), (5, 9, 5, 4)])
def test_area_filter_matches_exact_coverage(w, h, nw, nh):
    rng = random.Random(w + 10 * h)
    src = bytes(rng.choice([0, rng.randrange(256)]) if i % 4 == 3 else rng.randrange(256)
                for i in range(w * h * 4))
    got = np.frombuffer(bytes(vellumio_cli.area_scale(src, w, h, nw, nh)), np.uint8).astype(int)
    want = np.frombuffer(bytes(area_reference(src, w, h, nw, nh)), np.uint8).astype(int)
    assert np.abs(got - want).max() <= 1


# ---------------------------------------------------------------------------------------------
# the thumbnailer entry, run as a file manager runs it

def test_thumbnailer_entry_runs_like_a_file_manager(tmp_path, thumb_docs):
    entry = configparser.ConfigParser(interpolation=None)
    entry.optionxform = str
    entry.read(REPO / "share" / "vellumio.thumbnailer", encoding="utf-8")
    section = entry["Thumbnailer Entry"]
    assert section["TryExec"] == "vellumio"
    mime = (REPO / "share" / "vellumio-mime.xml").read_text(encoding="utf-8")
    for mime_type in filter(None, section["MimeType"].split(";")):
        assert f'type="{mime_type}"' in mime
    assert 'pattern="*.clip"' in mime and 'value="CSFCHUNK"' in mime

    bin_dir = tmp_path / "bin"
    bin_dir.mkdir()
    installed = Path(sys.executable).with_name("vellumio")
    shim = bin_dir / "vellumio"
    target = f'"{installed}"' if installed.exists() else f'"{sys.executable}" -m vellumio'
    shim.write_text(f"#!/bin/sh\nexec {target} \"$@\"\n")
    shim.chmod(0o755)
    env = cli_env()
    env["PATH"] = os.pathsep.join([str(bin_dir), env.get("PATH", "")])

    folder = tmp_path / "My Pictures"
    folder.mkdir()
    source = folder / "red cat (v2).clip"
    source.write_bytes(thumb_docs["small"].read_bytes())
    output = tmp_path / "cache dir" / "thumb.png"
    output.parent.mkdir()
    fields = {"%i": str(source), "%o": str(output), "%s": "128", "%u": source.as_uri(), "%%": "%"}
    argv = []
    for token in shlex.split(section["Exec"]):
        for code, value in fields.items():
            token = token.replace(code, value)
        argv.append(token)
    assert argv[0] == "vellumio"
    result = subprocess.run(argv, env=env, capture_output=True, encoding="utf-8")
    assert result.returncode == 0, result.stderr
    with Image.open(output) as image:
        assert image.format == "PNG" and max(image.size) == 128


# ---------------------------------------------------------------------------------------------
# the demo document the README runs on

DEMO = REPO / "demo" / "demo.clip"


def test_demo_document_and_the_readme_commands(tmp_path):
    assert DEMO.is_file() and DEMO.stat().st_size < 200_000
    info = run("info", "demo/demo.clip", cwd=REPO)
    assert info.returncode == 0, info.stderr
    for name in ("Sky", "Scene", "Sun", "Stripes", "Hills", "Shadow", "Sketch", "Frame"):
        assert f" {name} " in info.stdout
    out = tmp_path / "demo.png"
    render = run("render", "demo/demo.clip", "-o", out, cwd=REPO)
    assert render.returncode == 0, render.stderr
    rendered = png_rgba(out).astype(int)
    clip = loaded(DEMO)
    data, w, h = clip.preview_png()
    with Image.open(io.BytesIO(data)) as image:
        preview = np.asarray(image.convert("RGBA")).astype(int)
    assert (w, h) == (clip.width, clip.height) == (320, 240)
    assert np.abs(rendered - preview).max() <= 2          # the preview is the composite


def test_demo_document_is_what_the_generator_writes(tmp_path):
    import make_demo
    path = tmp_path / "demo.clip"
    path.write_bytes(make_demo.build())
    fresh, committed = loaded(path), loaded(DEMO)
    assert [i.name for i in fresh.layers] == [i.name for i in committed.layers]
    for a, b in zip(fresh.layers, committed.layers):
        assert (a.composite_raw, a.opacity_raw, a.visible, a.clipping, a.has_mask) == \
            (b.composite_raw, b.opacity_raw, b.visible, b.clipping, b.has_mask)
        assert fresh.layer_image(a.index) == committed.layer_image(b.index), a.name


# ---------------------------------------------------------------------------------------------
# the real documents

SAMPLES = sample_paths()


@pytest.mark.samples
@pytest.mark.parametrize("path", SAMPLES, ids=[Path(p).stem for p in SAMPLES])
def test_samples_every_command(tmp_path, path):
    doc = loaded(path)
    info = run("info", "--json", path)
    assert info.returncode == 0, info.stderr
    data = json.loads(info.stdout)
    assert (data["width"], data["height"]) == (doc.width, doc.height)
    assert [r["name"] for r in data["layers"]] == [i.name for i in doc.layers]
    assert data["preview"] == (None if doc.preview_png() is None else list(doc.preview_png()[1:]))

    render = run("render", path, "-o", tmp_path / "render.png")
    assert render.returncode == 0, render.stderr
    assert np.array_equal(png_rgba(tmp_path / "render.png"),
                          rgba(doc.merged_image(), doc.width, doc.height))

    export = run("export", "-q", path, "-o", tmp_path / "export")
    assert export.returncode == 0, export.stderr
    check_export(tmp_path / "export", path)

    thumb = run("thumbnail", path, tmp_path / "thumb.png", "--size", "200")
    assert thumb.returncode == 0, thumb.stderr
    with Image.open(tmp_path / "thumb.png") as image:
        assert max(image.size) == min(200, max(doc.width, doc.height))

    check = run("check", path)
    assert check.returncode == 0, check.stdout
    problems = vellumio.validate(path)
    validate = run("validate", path)
    assert validate.returncode == (1 if problems else 0)
    for line in problems:
        assert f"  {line}\n" in validate.stdout


# ---------------------------------------------------------------------------------------------
# Layer kinds, text, comps, output formats and damage

@pytest.mark.samples
@pytest.mark.parametrize("path", sample_paths())
def test_info_lists_the_kind_of_every_layer(path):
    doc = loaded(path)
    result = run("info", "--json", path)
    assert result.returncode == 0, result.stderr
    data = json.loads(result.stdout)
    assert [r["kind"] for r in data["layers"]] == [layer.kind for layer in doc.layers]
    assert [r["text"] for r in data["layers"]] == [layer.text for layer in doc.layers]
    table = run("info", path).stdout.splitlines()
    for layer in doc.layers:
        (row,) = [line for line in table if line.split()[:1] == [str(layer.index)]]
        assert f"  {layer.kind} " in row


def kinds_doc():
    """A text layer with two lines and a layer comp "hidden" that hides the top layer."""
    b = cb.ClipBuilder(W, H)
    bottom = b.add_layer("Bottom", cb.pattern(W, H, seed=1))
    top = b.add_layer("Top", cb.rect(W, H, (10, 10, 40, 30), (250, 0, 0, 255)))
    attrs = cb.text_records([(0x1F, b"Arial"), (0x20, struct.pack("<I", 1200)),
                             (42, struct.pack("<4i", 40, 36, 59, 43))])
    b.add_text_layer("Title", x=40, y=36, object_size=(20, 8), text="first\r\nsecond",
                     extra=dict(TextLayerAttributes=attrs))
    b.add_layer_comp("hidden", {bottom: True, top: False})
    return b.build()


def test_info_text_and_comps(tmp_path):
    path = tmp_path / "kinds.clip"
    path.write_bytes(kinds_doc())
    out = run("info", "--text", path)
    assert out.returncode == 0, out.stderr
    assert "layer comps #0 'hidden'" in out.stdout
    assert "Title  (Arial, 12)" in out.stdout
    assert "| first\n" in out.stdout and "| second\n" in out.stdout
    data = json.loads(run("info", "--json", path).stdout)
    assert data["comps"] == [{"name": "hidden", "decoded": True, "hidden": [1]}]


@pytest.mark.parametrize("comp, status", [
    pytest.param("hidden", 0, id="by-name"),
    pytest.param("#0", 0, id="by-number"),
    pytest.param("other", 2, id="unknown"),
])
def test_render_comp(tmp_path, comp, status):
    path = tmp_path / "kinds.clip"
    path.write_bytes(kinds_doc())
    out = tmp_path / "out.png"
    result = run("render", path, "-o", out, "--comp", comp)
    assert result.returncode == status, result.stderr
    if status:
        assert "no layer comp 'other' (the document has: #0 'hidden')" in result.stderr
        assert not out.exists()
        return
    doc = loaded(path)
    assert (png_rgba(out) == rgba(doc.comp_image("hidden"), W, H)).all()
    assert not (png_rgba(out) == rgba(doc.merged_image(), W, H)).all()


@pytest.mark.parametrize("suffix, fmt, pillow, status, message", [
    pytest.param(".png", "PNG", True, 0, None, id="png"),
    pytest.param(".PNG", "PNG", True, 0, None, id="png-upper"),
    pytest.param(".jpg", "JPEG", True, 0, None, id="jpg"),
    pytest.param(".jpeg", "JPEG", True, 0, None, id="jpeg"),
    pytest.param(".webp", "WEBP", True, 0, None, id="webp"),
    pytest.param(".tif", "TIFF", True, 0, None, id="tif"),
    pytest.param(".tiff", "TIFF", True, 0, None, id="tiff"),
    pytest.param(".bmp", None, True, 2, "unknown image suffix '.bmp'", id="unknown"),
    pytest.param("", None, True, 2, "unknown image suffix '(none)'", id="no-suffix"),
    pytest.param(".png", "PNG", False, 0, None, id="png-without-pillow"),
    pytest.param(".jpg", None, False, 2, "writing JPEG needs Pillow", id="jpg-without-pillow"),
    pytest.param(".webp", None, False, 2, "writing WEBP needs Pillow", id="webp-without-pillow"),
])
def test_render_output_suffix(tmp_path, docs, no_pillow, suffix, fmt, pillow, status, message):
    out = tmp_path / ("out" + suffix)
    result = run("render", docs["simple"], "-o", out, extra_paths=() if pillow else (no_pillow,))
    assert result.returncode == status, result.stderr
    if message:
        assert message in result.stderr and not out.exists()
        return
    doc = loaded(docs["simple"])
    with Image.open(out) as image:
        assert image.format == fmt and image.size == (doc.width, doc.height)
        got = np.asarray(image.convert("RGBA")).astype(int)
    expected = rgba(doc.merged_image(), doc.width, doc.height).astype(int)
    if fmt == "JPEG":           # lossy, flattened onto white
        a = expected[..., 3:] / 255.0
        flat = expected[..., :3] * a + 255 * (1 - a)
        assert np.abs(got[..., :3] - flat).mean() < 4
    else:
        assert (got == expected).all()


@pytest.mark.parametrize("damaged", [pytest.param(True, id="damaged"), pytest.param(False, id="intact")])
@pytest.mark.parametrize("command", ["render", "export"])
def test_damage_is_reported_with_status_1(tmp_path, command, damaged):
    path = tmp_path / "doc.clip"
    b = cb.ClipBuilder(W, H)
    b.add_layer("Fine", cb.pattern(W, H, seed=1), levels=False, thumbnail=False)
    b.add_layer("Hurt", cb.pattern(W, H, seed=2), levels=False, thumbnail=False)
    path.write_bytes(cb.damage_last_block(b.build()) if damaged else b.build())
    out = tmp_path / ("out.png" if command == "render" else "out")
    result = run(command, path, "-o", out)
    assert out.exists()
    if not damaged:
        assert result.returncode == 0 and result.stderr == ""
        return
    assert result.returncode == 1
    (line,) = result.stderr.splitlines()
    assert line.startswith(f"vellumio: {path}: damaged block: layer 'Hurt' (index 1, offscreen ")
    assert "block 0 could not be decoded" in line
# convert

def _convert_inputs(tmp_path):
    plain = cb.ClipBuilder(W, H)
    plain.add_layer("Only", cb.pattern(W, H, seed=1))
    glow = cb.ClipBuilder(W, H)
    glow.add_layer("Under", cb.solid(W, H, (40, 40, 40, 255)))
    glow.add_layer("Glow", cb.pattern(W, H, seed=2), composite=12)
    (tmp_path / "in" / "sub").mkdir(parents=True)
    (tmp_path / "in" / "plain.clip").write_bytes(plain.build())
    (tmp_path / "in" / "sub" / "glow.clip").write_bytes(glow.build())
    (tmp_path / "bad.clip").write_bytes(b"not a clip")


CONVERT = [
    pytest.param(["in/plain.clip", "out.ora"], 0, ["out.ora"], "", id="one-ora"),
    pytest.param(["in/sub/glow.clip", "out.psd"], 1, ["out.psd"], "warning: layer 'Glow'", id="one-warning"),
    pytest.param(["-o", "dir", "--format", "psb", "in"], 0, ["dir/plain.psb"], "", id="folder"),
    pytest.param(["-o", "dir", "-r", "in"], 1, ["dir/plain.psd", "dir/sub/glow.psd"], "Glow", id="recursive"),
    pytest.param(["-o", "dir", "in/plain.clip", "bad.clip"], 2, ["dir/plain.psd"], "bad.clip", id="one-bad"),
    pytest.param(["in/plain.clip", "out.png"], 2, [], "convert: give IN.clip", id="bad-suffix"),
    pytest.param(["-o", "dir", "--format", "tiff", "in"], 2, [], "invalid choice", id="bad-format"),
]


@pytest.mark.parametrize("argv, status, outputs, text", CONVERT)
def test_convert(tmp_path, argv, status, outputs, text):
    _convert_inputs(tmp_path)
    result = run("convert", *argv, cwd=tmp_path)
    assert result.returncode == status, result.stderr
    assert text in result.stdout + result.stderr
    made = sorted(str(p.relative_to(tmp_path)) for p in tmp_path.rglob("*")
                  if p.suffix in (".psd", ".psb", ".ora"))
    assert made == sorted(outputs)
    for name in outputs:
        head = (tmp_path / name).read_bytes()[:4]
        assert head == (b"PK\x03\x04" if name.endswith(".ora") else b"8BPS")
