"""The core as a library for other programs. The core is built and installed into a temporary
prefix; the examples (C++ and C) and the C interface's error-table program are then built as
separate CMake projects that know the prefix only through CMAKE_PREFIX_PATH (and one C build
only through PKG_CONFIG_PATH), run on the demo document and every sample, and compared with the
module: the layer tree they print with `layers`, the PNG they write with `merged_image`.

Needs cmake and a C/C++ compiler; the tests skip, saying so, when cmake is absent. The core's
build tree is kept in build/install-test-* so that a second run only relinks.
"""
import os
import re
import shutil
import subprocess
from pathlib import Path

import pytest

import vellumio
from conftest import sample_paths

REPO = Path(__file__).resolve().parents[1]
DEMO = REPO / "demo" / "demo.clip"
PUBLIC_HEADERS = sorted([p.name for p in (REPO / "include" / "clip").glob("*.h")] + ["version.h"])
C_HEADERS = ["clip.h", "version.h"]          # the headers a C program includes


def run(cmd, **kw):
    """Run a command; a failure shows its output in the test report."""
    res = subprocess.run([str(c) for c in cmd], capture_output=True, text=True, **kw)
    if res.returncode != 0:
        raise AssertionError(f"{' '.join(map(str, cmd))} exited {res.returncode}\n{res.stdout}\n{res.stderr}")
    return res


def clean_env(**extra):
    """The environment without anything that could point a build at another vellumio."""
    env = {k: v for k, v in os.environ.items()
           if k not in ("CMAKE_PREFIX_PATH", "PKG_CONFIG_PATH", "CPATH", "LIBRARY_PATH", "vellumio_DIR")}
    env.update(extra)
    return env


def generator():
    return ["-G", "Ninja"] if shutil.which("ninja") else []


@pytest.fixture(scope="session")
def prefix(tmp_path_factory):
    """The core built (static library and the shared C library) and installed into a new prefix."""
    if not shutil.which("cmake"):
        pytest.skip("cmake is not on PATH: the install and consumer tests need it")
    gen = generator()
    build = REPO / "build" / ("install-test-ninja" if gen else "install-test-make")
    run(["cmake", "-S", REPO, "-B", build, *gen, "-DCMAKE_BUILD_TYPE=Release", "-DCLIP_INSTALL=ON",
         "-DCLIP_BUILD_SHARED=ON", "-DCLIP_WERROR=OFF", "-DCLIP_BUILD_PYTHON=OFF", "-DCLIP_SANITIZE=OFF",
         "-DCLIP_FUZZ=OFF"], env=clean_env())
    run(["cmake", "--build", build, "-j", "2"], env=clean_env())
    out = tmp_path_factory.mktemp("prefix")
    run(["cmake", "--install", build, "--prefix", out], env=clean_env())
    return out


def consumer(src, prefix, dest):
    """Configure and build the CMake project `src` against the installed prefix only."""
    run(["cmake", "-S", src, "-B", dest, *generator(), "-DCMAKE_BUILD_TYPE=Release",
         f"-DCMAKE_PREFIX_PATH={prefix}"], env=clean_env())
    run(["cmake", "--build", dest], env=clean_env())
    return dest


@pytest.fixture(scope="session")
def examples(prefix, tmp_path_factory):
    """Paths of the three example programs built against the prefix."""
    build = consumer(REPO / "examples", prefix, tmp_path_factory.mktemp("examples"))
    return {name: build / name for name in ("clip-render", "clip-render-c", "clip-render-c-shared")}


def libdir(prefix):
    return next(p.parent for p in prefix.rglob("libclip_core.a"))


def compiler(kind):
    name = os.environ.get("CXX" if kind == "c++" else "CC") or kind
    if not shutil.which(name.split()[0]):
        pytest.skip(f"no {kind} compiler on PATH")
    return name.split()


# ---- what is installed ----

def test_install_layout_and_version(prefix):
    headers = sorted(p.name for p in (prefix / "include" / "clip").iterdir())
    assert headers == PUBLIC_HEADERS
    version = (prefix / "include" / "clip" / "version.h").read_text()
    assert f'#define CLIP_VERSION_STRING "{vellumio.__version__}"' in version
    major, minor, patch = vellumio.__version__.split(".")
    assert f"#define CLIP_VERSION_MAJOR {major}\n" in version and f"#define CLIP_VERSION_PATCH {patch}\n" in version
    lib = libdir(prefix)
    assert (lib / "cmake" / "vellumio" / "vellumioConfig.cmake").is_file()
    assert f'set(PACKAGE_VERSION "{vellumio.__version__}")' in (
        lib / "cmake" / "vellumio" / "vellumioConfigVersion.cmake").read_text()
    assert f"Version: {vellumio.__version__}\n" in (lib / "pkgconfig" / "vellumio.pc").read_text()
    assert (lib / f"libvellumio_c.so.{vellumio.__version__}").is_file()


@pytest.mark.parametrize("header", PUBLIC_HEADERS)
def test_header_compiles_alone(prefix, header, tmp_path):
    """Each installed header compiles on its own in C++17 (C99 too for the C interface) and pulls
    in no header but its siblings and the standard library's: no SQLite, zlib or private one."""
    include = prefix / "include"
    src = tmp_path / "one.cpp"
    src.write_text(f"#include <clip/{header}>\n")
    cxx = compiler("c++")
    run([*cxx, "-std=c++17", "-Wall", "-Wextra", "-pedantic", "-Werror", "-fsyntax-only", "-I", include, src])
    deps = run([*cxx, "-std=c++17", "-M", "-I", include, src]).stdout
    names = [d for d in deps.replace("\\\n", " ").split()[1:] if d.endswith(".h") or "/include/" in d]
    own = [d for d in names if d.startswith(str(include))]
    assert all(Path(d).parent == include / "clip" for d in own), own
    assert not [d for d in names if re.search(r"(sqlite3|zlib|libdeflate|reader_internal|sql)\.h$", d)]
    if header in C_HEADERS:
        csrc = tmp_path / "one.c"
        csrc.write_text(f"#include <clip/{header}>\nint main(void) {{ return 0; }}\n")
        run([*compiler("cc"), "-std=c99", "-Wall", "-Wextra", "-pedantic", "-Werror", "-fsyntax-only", "-I", include,
             csrc])


def test_shared_library_exports_exactly_the_c_interface(prefix):
    if not shutil.which("nm"):
        pytest.skip("nm is not on PATH")
    declared = set(re.findall(r"CLIP_CAPI [^;]*?\b(clip_\w+)\(", (REPO / "include" / "clip" / "clip.h").read_text()))
    lines = run(["nm", "-D", "--defined-only", libdir(prefix) / "libvellumio_c.so"]).stdout.splitlines()
    exported = {line.split()[-1] for line in lines if line.split()[1] in "TDBR"}
    assert exported == declared


def test_static_library_defines_nothing_outside_its_namespaces(prefix):
    """Strong definitions of the archive are C functions named clip_* or C++ names in namespace
    clip (the classes of the public headers and the internals' clip::storage, clip::imaging, ...);
    weak ones are inline and template instances the linker merges."""
    if not shutil.which("nm"):
        pytest.skip("nm is not on PATH")
    lines = run(["nm", "-C", "-g", "--defined-only", libdir(prefix) / "libclip_core.a"]).stdout.splitlines()
    strong = [line.split(" ", 2)[2] for line in lines if re.match(r"^[0-9a-f]+ [TDBR] ", line)]
    assert strong
    allowed = re.compile(r"^(clip_\w+$|clip::|(vtable|typeinfo|typeinfo name|VTT) for clip::)")
    assert [s for s in strong if not allowed.match(s)] == []


# ---- the examples against the module ----

def tree_of(path):
    """The layer tree as the examples print it, from the module's layer list."""
    doc = vellumio.ClipFile()
    assert doc.load(path)
    layers = doc.layers
    lines = [f"canvas {doc.width}x{doc.height}"]

    def walk(indices, depth):
        for i in reversed(indices):
            v = layers[i]
            lines.append(f'{"  " * depth}{i} {v.kind} "{v.name}" {v.left},{v.top} {v.width}x{v.height} '
                         f"opacity={v.opacity_raw} visible={int(v.visible)} blend={v.composite_raw} "
                         f"clip={v.clipping} mask={int(v.has_mask)}")
            walk(v.children, depth + 1)

    walk(doc.roots, 0)
    return "\n".join(lines) + "\n", doc


def rgba_of(bgra):
    out = bytearray(bgra)
    out[0::4], out[2::4] = bgra[2::4], bgra[0::4]
    return bytes(out)


DOCUMENTS = [pytest.param(str(DEMO), id="demo")] + [
    pytest.param(p, id=Path(p).stem, marks=pytest.mark.samples) for p in sample_paths()]


@pytest.mark.parametrize("path", DOCUMENTS)
def test_examples_print_the_tree_and_render_the_composite(examples, path, tmp_path):
    from PIL import Image

    expected_tree, doc = tree_of(path)
    expected_pixels = rgba_of(doc.merged_image())
    for name, program in examples.items():
        if not program.exists():
            pytest.fail(f"{name} was not built")
        png = tmp_path / f"{name}.png"
        res = run([program, path, png])
        assert res.stdout == expected_tree, name
        with Image.open(png) as im:
            assert (im.mode, im.size) == ("RGBA", (doc.width, doc.height)), name
            assert im.tobytes() == expected_pixels, name


def test_pkg_config_builds_the_c_example(prefix, examples, tmp_path):
    if not shutil.which("pkg-config"):
        pytest.skip("pkg-config is not on PATH")
    env = clean_env(PKG_CONFIG_PATH=str(libdir(prefix) / "pkgconfig"))
    assert run(["pkg-config", "--modversion", "vellumio"], env=env).stdout.strip() == vellumio.__version__
    flags = run(["pkg-config", "--cflags", "--static", "--libs", "vellumio"], env=env).stdout.split()
    program = tmp_path / "render-pc"
    run([*compiler("cc"), "-std=c99", "-o", program, REPO / "examples" / "render.c", *flags], env=env)
    assert run([program, DEMO]).stdout == run([examples["clip-render-c"], DEMO]).stdout


# ---- the C interface's error table ----

# (case, status, message); {scratch} is the program's scratch folder, {count} the demo's layers.
ERROR_TABLE = [
    pytest.param("new_null_out", 1, "null argument"),
    pytest.param("load_null_handle", 1, "null document"),
    pytest.param("load_null_path", 1, "null argument: path"),
    pytest.param("load_memory_null_data", 1, "null argument: data"),
    pytest.param("load_missing", 2, "cannot open {scratch}/missing.clip: No such file or directory"),
    pytest.param("load_folder", 2, "cannot open {scratch}: not a regular file"),
    pytest.param("load_empty", 3, "not a .clip file: the file is empty"),
    pytest.param("load_text", 3, "not a .clip file"),
    pytest.param("load_memory_text", 3, "not a .clip file"),
    pytest.param("load_memory_nothing", 3, "not a .clip file"),
    pytest.param("failed_load_is_empty", 0, ""),
    pytest.param("empty_composite", 0, ""),
    pytest.param("empty_preview", 8, "the document stores no preview"),
    pytest.param("count_null", 1, "null argument: count"),
    pytest.param("info_negative", 4, "layer index -1 out of range ({count} layers)"),
    pytest.param("info_past_end", 4, "layer index {count} out of range ({count} layers)"),
    pytest.param("info_null", 1, "null argument: info"),
    pytest.param("info_struct_size", 6, "struct_size 4 is below 32"),
    pytest.param("children_past_end", 4, "layer index {count} out of range ({count} layers)"),
    pytest.param("children_null_count", 1, "null argument: count"),
    pytest.param("children_null_list", 1, "null argument: children"),
    pytest.param("image_past_end", 4, "layer index {count} out of range ({count} layers)"),
    pytest.param("image_bad_mode", 6, "mode must be CLIP_MODE_IMAGE, _MASK or _MASKED"),
    pytest.param("image_null_out", 1, "null argument: out"),
    pytest.param("region_negative", 4, "layer index -1 out of range ({count} layers)"),
    pytest.param("region_empty_rect", 0, ""),
    pytest.param("composite_into_small", 5, "buffer holds 16 bytes, the image needs {composite}"),
    pytest.param("composite_into_query", 5, "buffer holds 0 bytes, the image needs {composite}"),
    pytest.param("composite_into_null", 1, "null argument: buffer"),
    pytest.param("region_into_small", 5, "buffer holds 16 bytes, the image needs 24"),
    pytest.param("region_into_fits", 0, ""),
    pytest.param("image_into_past_end", 4, "layer index {count} out of range ({count} layers)"),
    pytest.param("image_into_bad_mode", 6, "mode must be CLIP_MODE_IMAGE, _MASK or _MASKED"),
    pytest.param("region_into_query", 5, "buffer holds 0 bytes, the image needs 24"),
    pytest.param("region_into_query_required", 0, ""),
    pytest.param("region_into_null", 1, "null argument: buffer"),
    pytest.param("region_into_empty_query", 0, ""),
    pytest.param("check_null", 1, "null argument: report"),
    pytest.param("preview_null", 1, "null argument: out"),
    pytest.param("kind_name_unknown", 0, "unknown"),
    pytest.param("kind_name_folder", 0, "folder"),
    pytest.param("text_past_end", 4, "layer index {count} out of range ({count} layers)"),
    pytest.param("text_null", 1, "null argument: info"),
    pytest.param("text_struct_size", 6, "struct_size 4 is below {sizeof_text_info}"),
    pytest.param("text_absent", 0, ""),
    pytest.param("adjustment_negative", 4, "layer index -1 out of range ({count} layers)"),
    pytest.param("adjustment_null", 1, "null argument: info"),
    pytest.param("adjustment_struct_size", 6, "struct_size 8 is below {sizeof_adjustment_info}"),
    pytest.param("content_bounds_past_end", 4, "layer index {count} out of range ({count} layers)"),
    pytest.param("content_bounds_null_outputs", 0, ""),
    pytest.param("damage_none", 0, ""),
    pytest.param("damaged_block_past_end", 4, "damaged block 0 out of range (0 listed)"),
    pytest.param("damage_null_handle", 1, "null document"),
    pytest.param("findings_null", 1, "null argument: count"),
    pytest.param("findings_none", 0, ""),
    pytest.param("finding_past_end", 4, "finding 0 out of range (0 found)"),
    pytest.param("comp_count_null", 1, "null argument: count"),
    pytest.param("comp_count", 0, ""),
    pytest.param("comp_past_end", 4, "layer comp {comps} out of range ({comps} comps)"),
    pytest.param("comp_negative_composite", 4, "layer comp -1 out of range ({comps} comps)"),
    pytest.param("comp_composite_into_past_end", 4, "layer comp {comps} out of range ({comps} comps)"),
    pytest.param("composite_with_struct_size", 6, "struct_size 4 is below {sizeof_composite_options}"),
    pytest.param("window_outside", 6,
                 "window (-1, 0, 4, 4) is not a non-empty rectangle inside the {width} x {height} canvas"),
    pytest.param("window_past_edge", 6,
                 "window ({edge}, 0, 4, 4) is not a non-empty rectangle inside the {width} x {height} canvas"),
    pytest.param("window_empty", 6,
                 "window (0, 0, 0, 4) is not a non-empty rectangle inside the {width} x {height} canvas"),
    pytest.param("composite_with_into_small", 5, "buffer holds 16 bytes, the image needs 64"),
    pytest.param("composite_with_null_layers", 1, "null argument: options->layers"),
    pytest.param("composite_with_opacity", 6, "opacity 300 of layer 1 is outside 0..256"),
    pytest.param("composite_with_null_visible", 1, "null argument: options->visible_ids"),
    pytest.param("composite_with_unknown_root", 6, "no layer with id 987654321"),
    pytest.param("composite_with_null_out", 1, "null argument: out"),
    pytest.param("composite_with_empty_document", 8, "nothing loaded"),
    pytest.param("export_null_path", 1, "null argument: path"),
    pytest.param("export_bad_format", 6, "format must be CLIP_EXPORT_PSD, _PSB, _ORA or _FROM_PATH"),
    pytest.param("export_unknown_suffix", 6, "unknown export format: the file name must end in .psd, .psb or .ora"),
    pytest.param("export_missing_folder", 8, "export failed: folder does not exist: {scratch}/nowhere"),
    pytest.param("export_empty_document", 8, "export failed: document not loaded"),
    pytest.param("export_psd", 0, ""),
    pytest.param("export_warnings_text", 0, ""),
    pytest.param("export_written", 0, ""),
    pytest.param("threads_zero", 6, "invalid argument"),
    pytest.param("threads_set", 0, ""),
    pytest.param("threads_clamped", 0, ""),
    pytest.param("budget_composite", 7, "the composite needs more memory than the budget allows: {composite} bytes "
                 "for the canvas, budget 1024 bytes (raise it with set_memory_budget)"),
    pytest.param("budget_composite_with", 7, "the composite needs more memory than the budget allows: {composite} "
                 "bytes for the canvas, budget 1024 bytes (raise it with set_memory_budget)"),
    pytest.param("budget_composite_into_query", 7, "the composite needs more memory than the budget allows: "
                 "{composite} bytes for the canvas, budget 1024 bytes (raise it with set_memory_budget)"),
    pytest.param("budget_restored", 0, ""),
    pytest.param("changed_composite", 10, "the file changed on disk since it was loaded"),
    pytest.param("changed_layer_image", 10, "the file changed on disk since it was loaded"),
    pytest.param("changed_layer_region", 10, "the file changed on disk since it was loaded"),
    pytest.param("failed_reads_keep_image", 0, ""),
    pytest.param("changed_composite_into_query", 10, "the file changed on disk since it was loaded"),
    pytest.param("changed_layer_image_into_query", 10, "the file changed on disk since it was loaded"),
    pytest.param("changed_region_into_small", 10, "the file changed on disk since it was loaded"),
    pytest.param("changed_status_text", 0, "the file changed on disk"),
    pytest.param("png_null", 1, "null argument"),
    pytest.param("png_zero_side", 6, "invalid argument"),
    pytest.param("status_unknown", 0, "unknown status"),
    pytest.param("writer_new_null", 1, "null argument"),
    pytest.param("writer_save_empty", 8, "nothing loaded"),
    pytest.param("writer_load_missing", 2, "cannot open {scratch}/missing.clip: No such file or directory"),
    pytest.param("writer_load_text", 3, "not a .clip file"),
    pytest.param("writer_load_null", 1, "null argument: path"),
    pytest.param("writer_load", 0, ""),
    pytest.param("writer_attr_unknown", 8, "no such layer"),
    pytest.param("writer_pixels_null", 1, "null argument: rgba"),
    pytest.param("writer_delete_unknown", 8, "no such layer"),
    pytest.param("writer_save_null", 1, "null argument: path"),
    pytest.param("writer_null_handle", 1, "null writer"),
    pytest.param("writer_add_empty", 8, "nothing loaded"),
    pytest.param("writer_compression_bad", 6, "compression level must be 1 to 9"),
    pytest.param("writer_compression", 0, ""),
    pytest.param("writer_add_unknown_template", 8, "template layer not found"),
    pytest.param("writer_add_null_name", 1, "null argument: name"),
    pytest.param("writer_folder_unknown", 8, "no such layer"),
    pytest.param("writer_move_unknown", 8, "no such layer"),
    pytest.param("writer_preview_null", 1, "null argument: rgba"),
    pytest.param("writer_preview_zero", 6, "the preview needs a non-zero size"),
    pytest.param("writer_resize_zero", 6, "the canvas needs a non-zero size"),
    pytest.param("writer_resize_resolution", 6, "resolution must be 0 (kept) or positive"),
    pytest.param("validate_null", 1, "null argument"),
    pytest.param("validate_missing", 2, "cannot open file"),
    pytest.param("validate_document", 0, ""),
    # round trips
    pytest.param("memory_load", 0, ""),
    pytest.param("memory_composite_same", 0, ""),
    pytest.param("composite_into_same", 0, ""),
    pytest.param("layer_image_into_same", 0, ""),
    pytest.param("writer_rename", 0, ""),
    pytest.param("writer_save", 0, ""),
    pytest.param("saved_validates", 0, ""),
    pytest.param("saved_reads_back", 0, ""),
    pytest.param("saved_name", 0, "Renamed"),
    pytest.param("composite_with_default_same", 0, ""),
    pytest.param("composite_with_null_same", 0, ""),
    pytest.param("writer_add_layer", 0, ""),
    pytest.param("writer_move_layer", 0, ""),
    pytest.param("writer_set_preview", 0, ""),
    pytest.param("writer_save_added", 0, ""),
    pytest.param("added_reads_back", 0, ""),
    pytest.param("added_at_bottom", 0, "Added"),
    pytest.param("writer_folder_flag", 0, ""),
    pytest.param("writer_save_folder", 0, ""),
    pytest.param("folder_reads_back", 0, ""),
    pytest.param("folder_is_group", 0, "folder"),
    pytest.param("writer_resize", 0, ""),
    pytest.param("writer_save_resized", 0, ""),
    pytest.param("resized_reads_back", 0, ""),
    pytest.param("resized_canvas", 0, ""),
]

SIZE_ROWS = {"sizeof_text_info", "sizeof_adjustment_info", "sizeof_composite_options"}


@pytest.fixture(scope="session")
def capi_programs(prefix, tmp_path_factory):
    """The build folder of tests/capi (capi_errors, capi_dump) built against the prefix."""
    return consumer(REPO / "tests" / "capi", prefix, tmp_path_factory.mktemp("capi-tests"))


@pytest.fixture(scope="session")
def error_rows(capi_programs, tmp_path_factory):
    """Rows the error-table program prints for the demo document, by case name."""
    build = capi_programs
    scratch = tmp_path_factory.mktemp("scratch")
    res = run([build / "capi_errors", DEMO, scratch])    # exit 0: every status was the expected one
    rows = {}
    for line in res.stdout.splitlines():
        case, status, message = line.split("\t")
        rows[case] = (int(status), message)
    doc = vellumio.ClipFile()
    doc.load(str(DEMO))
    values = {"scratch": str(scratch), "count": len(doc.layers), "composite": doc.width * doc.height * 4,
              "width": doc.width, "height": doc.height, "edge": doc.width - 2, "comps": len(doc.layer_comps)}
    values.update({name: rows[name][1] for name in SIZE_ROWS})
    return rows, values


def test_error_table_covers_every_case(error_rows):
    rows, _ = error_rows
    assert set(rows) - {"load_document", "empty_composite_size", "region_empty_rect_size"} - SIZE_ROWS == {
        p.values[0] for p in ERROR_TABLE}


@pytest.mark.parametrize("case, status, message", ERROR_TABLE)
def test_error_table(error_rows, case, status, message):
    rows, values = error_rows
    assert rows[case] == (status, message.format(**values))


# ---- layer details, partial composites and export through the C interface ----

def hexed(text):
    return text.encode("utf-8").hex() or "''"


def details_of(doc):
    """details.txt as capi_dump writes it, from the module's layer properties."""
    layers = doc.layers
    lines = []
    for i, v in enumerate(layers):
        color = "-" if v.layer_color is None else "%d,%d,%d" % v.layer_color
        box = v.content_bounds
        lines.append("\t".join(["layer", str(i), v.kind, v.blend_mode, color, "%d,%d" % v.surface_offset,
                                "%d,%d" % v.mask_offset, "-" if box is None else "%d,%d,%d,%d" % box]))
    for i, v in enumerate(layers):
        if v.text is None:
            continue
        style = v.text_style
        lines.append("\t".join([
            "text", str(i), hexed(v.text), ",".join(hexed(t) for t in v.text_strings),
            "-" if style["font"] is None else hexed(style["font"]),
            "-" if style["size"] is None else repr(float(style["size"])),
            "-" if style["color"] is None else "%d,%d,%d" % style["color"]]))
    for i, v in enumerate(layers):
        adj = v.adjustment
        if adj is None:
            continue
        values = [f"{k}={int(x)}" for k, x in adj.items() if k not in ("type", "name", "decoded", "points")]
        points = ";".join(f"{float(a)!r}:{float(b)!r}" for a, b in adj.get("points", []))
        lines.append("\t".join(["adjust", str(i), str(adj["type"]), adj["name"], str(int(adj["decoded"])),
                                ",".join(values), points]))
    return lines


def normalised(lines):
    """capi_dump's lines with its %.17g numbers in Python's shortest spelling."""
    out = []
    for line in lines:
        f = line.split("\t")
        if f[0] == "text" and f[5] != "-":
            f[5] = repr(float(f[5]))
        if f[0] == "adjust" and f[6]:
            f[6] = ";".join(":".join(repr(float(x)) for x in p.split(":")) for p in f[6].split(";"))
        out.append("\t".join(f))
    return out


def composites_of(doc):
    """The four composites capi_dump writes, from the module's composite()."""
    layers = doc.layers
    w, h = doc.width, doc.height
    window = (w // 4, h // 4, max(1, w // 2), max(1, h // 2))
    folders = [i for i, v in enumerate(layers) if v.kind == "folder"]
    root = layers[folders[0] if folders else 0].main_id
    return {
        "default": doc.composite(),
        "window": doc.composite(rect=window),
        "mixed": doc.composite(layers=[v.main_id for i, v in enumerate(layers) if i % 2 == 0],
                               visible={layers[0].main_id: False}, opacity={layers[-1].main_id: 128},
                               rect=window, background=(255, 255, 255, 255)),
        "root": doc.composite(root=root),
    }


@pytest.mark.parametrize("path", DOCUMENTS)
def test_c_interface_details_composites_exports_and_edits_equal_the_module(capi_programs, path, tmp_path):
    out = tmp_path / "c"
    out.mkdir()
    run([capi_programs / "capi_dump", path, out])
    doc = vellumio.ClipFile()
    assert doc.load(path)
    got = normalised((out / "details.txt").read_text(encoding="utf-8").splitlines())
    assert got == details_of(doc)
    assert [line.split("\t")[2] for line in got if line.startswith("layer\t")] == [v.kind for v in doc.layers]
    for name, bgra in composites_of(doc).items():
        assert (out / f"{name}.rgba").read_bytes() == rgba_of(bgra), name
    comps = doc.layer_comps
    assert (out / "comps.txt").read_text(encoding="utf-8").splitlines() == [
        "\t".join(["comp", str(k), str(c["main_id"]), str(int(c["decoded"])), hexed(c["name"]),
                   ",".join(f'{e["index"]}:{e["flags"]}:{e["uuid"]}' for e in c["layers"])])
        for k, c in enumerate(comps)]
    names = [c["name"] for c in comps]
    for k, name in enumerate(names):
        if names.count(name) == 1:   # comp_image finds a comp by its name
            assert (out / f"comp-{k}.rgba").read_bytes() == rgba_of(doc.comp_image(name)), name
    for fmt in ("psd", "psb", "ora"):
        mine = tmp_path / f"module.{fmt}"
        warnings = doc.export(str(mine), fmt)
        assert (out / f"export.{fmt}").read_bytes() == mine.read_bytes(), fmt
        assert (out / f"warnings-{fmt}.txt").read_text(encoding="utf-8") == "".join(w + "\n" for w in warnings)

    assert (out / "findings.txt").read_text() == "" and doc.check_findings() == []
    assert (out / "damage.txt").read_text() == "total\t0\n"

    # the writer's edits save the same bytes as the module's ClipWriter
    rasters = [v.main_id for v in doc.layers if v.kind == "raster"]
    preview = bytearray(range(256))
    preview[0::4], preview[2::4] = preview[2::4], preview[0::4]       # the module takes B, G, R, A
    w = vellumio.ClipWriter()
    assert w.load(path)
    w.set_external_id_seed(7)
    w.compression_level = 1
    if rasters:
        added = w.add_layer(rasters[0], "Added")
        w.move_layer(added, 0, 0)
        w.set_layer_attr(added, name="Renamed", opacity=128)
    w.set_canvas_preview(bytes(preview), 8, 8)
    w.save(str(tmp_path / "edited.clip"))
    assert (out / "edited.clip").read_bytes() == (tmp_path / "edited.clip").read_bytes()
    w = vellumio.ClipWriter()
    assert w.load(path)
    w.set_external_id_seed(7)
    w.resize_canvas(max(1, doc.width // 2), max(1, doc.height // 2))
    w.save(str(tmp_path / "resized.clip"))
    assert (out / "resized.clip").read_bytes() == (tmp_path / "resized.clip").read_bytes()


def test_c_interface_lists_the_damage_the_module_lists(capi_programs, tmp_path):
    """A block whose stream does not inflate: the reads succeed, and the C interface lists the
    damaged block the module lists (its layer, surface, position and reason) and the same block
    check findings."""
    import clipbuild as cb

    b = cb.ClipBuilder(300, 280)
    b.add_layer("Fine", cb.pattern(300, 280, seed=1), levels=False, thumbnail=False)
    b.add_layer("Hurt", cb.pattern(300, 280, seed=2), levels=False, thumbnail=False)
    path = tmp_path / "damaged.clip"
    path.write_bytes(cb.damage_last_block(b.build()))
    out = tmp_path / "c"
    out.mkdir()
    run([capi_programs / "capi_dump", path, out])
    *rows, total = (out / "damage.txt").read_text().splitlines()
    assert rows and int(total.split("\t")[1]) >= len(rows)
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    with pytest.warns(vellumio.DamageWarning):
        doc.merged_image()
    reasons = {"its block record is malformed": 1, "its data does not inflate": 2}
    expected = {f'{d["layer_index"]}\t{d["offscreen"]}\t{d["block"]}\t{reasons[d["reason"]]}'
                for d in doc.damaged_blocks}
    assert set(rows) == expected and {r.split("\t")[0] for r in rows} == {"1"}
    codes = {"attribute_unparsed": 1, "block_unreadable": 2, "empty_block_size": 3}
    minus = lambda v: -1 if v is None else v      # noqa: E731
    assert (out / "findings.txt").read_text().splitlines() == [
        f'{codes[f["code"]]}\t{f["offscreen"]}\t{minus(f["block"])}\t{f["size"] or 0}\t{minus(f["layer_index"])}'
        for f in doc.check_findings()]


# ---- caller buffers against the allocating reads ----

def unparsed_attribute() -> bytes:
    """Layer 0's surfaces have an Attribute that does not decode (its image is empty, its regions
    fail); layer 1 sits at an offset."""
    import clipbuild as cb

    b = cb.ClipBuilder(300, 200)
    lid = b.add_layer("garbled", cb.pattern(300, 200, 1))
    b.add_layer("moved", cb.pattern(300, 200, 2), offset=(13, -7))
    b.post_sql.append("UPDATE Offscreen SET Attribute = X'0011' WHERE LayerId = %d" % lid)
    return b.build()


def read_into_document(name):
    """A builder document of the module's into-form tests: every source of a layer's pixels (plane
    layouts, offsets, masks at an offset, a layer colour, layers drawn from their parameters, a
    folder), a damaged block, nothing visible."""
    import test_read_into

    return test_read_into.DOCUMENTS[name]()


INTO_DOCUMENTS = [
    pytest.param(lambda: DEMO.read_bytes(), id="demo"),
    pytest.param(lambda: read_into_document("every source"), id="every-source"),
    pytest.param(lambda: read_into_document("damaged"), id="damaged"),
    pytest.param(lambda: read_into_document("nothing visible"), id="nothing-visible"),
    pytest.param(unparsed_attribute, id="unparsed-attribute"),
]
MODE_NAMES = ("image", "mask", "masked")


@pytest.mark.parametrize("threads", [1, 2])
@pytest.mark.parametrize("make", INTO_DOCUMENTS)
def test_c_into_forms_write_what_the_allocating_forms_return(capi_programs, make, threads, tmp_path):
    """capi_into compares each caller-buffer read with its allocating form (bytes over 0xA5, sizes,
    status and message, damage noted, a size query and refused buffers writing nothing and
    decoding nothing) and exits 1 on a difference; the sizes it reports, and the CRC-32 of the
    allocating form's bytes, are the module's (R, G, B, A order)."""
    import warnings
    import zlib

    path = tmp_path / "doc.clip"
    path.write_bytes(make())
    res = run([capi_programs / "capi_into", path, threads])
    doc = vellumio.ClipFile()
    assert doc.load(str(path))
    count = len(doc.layers)

    def size_of(read):
        try:
            with warnings.catch_warnings():
                warnings.simplefilter("ignore", vellumio.DamageWarning)
                pixels = read()
        except RuntimeError:
            return ["8", "-", "-"]
        return ["0", str(len(pixels)), f"{zlib.crc32(pixels):08x}"]

    expected = []
    for i in range(-1, count + 1):
        for mode, name in enumerate(MODE_NAMES):
            if not 0 <= i < count:
                expected.append(["image", str(i), str(mode), "4", "-", "-", "-", "-"])
                continue
            layer = doc.layers[i]
            status, need, crc = size_of(lambda: doc.layer_image(i, name, order="rgba"))
            side = [str(layer.width), str(layer.height)] if need != "0" else ["0", "0"]
            expected.append(["image", str(i), str(mode), status, need, *side, crc])
            w, h = doc.width, doc.height
            for rect in [(0, 0, w, h), (w // 3, h // 4, 20, h // 2), (-40, h // 3, w + 100, h // 2),
                         (w - 5, h - 7, 64, 64), (w + 10, 5, 50, 40), (-100, -100, 30, 30), (10, 10, 0, 5),
                         (5, 5, -3, 4), (0, 0, 30000, 30000)]:
                status, need, crc = size_of(lambda: doc.layer_region(i, *rect, name, order="rgba"))
                expected.append(["region", str(i), str(mode), ",".join(map(str, rect)), status, need, crc])
    expected.append(["image", "0", "7", "6", "-", "-", "-", "-"])
    _, _, crc = size_of(lambda: doc.merged_image(order="rgba"))
    expected.append(["composite", "0", str(doc.width * doc.height * 4), str(doc.width), str(doc.height), crc])
    window = (doc.width // 4, doc.height // 4, max(1, doc.width // 2), max(1, doc.height // 2))
    _, _, crc = size_of(lambda: doc.composite(rect=window, order="rgba"))
    expected.append(["window", "0", str(window[2] * window[3] * 4), str(window[2]), str(window[3]), crc])
    comps = len(doc.layer_comps)
    expected += [["comp", str(k), "4" if k == comps else "0"] for k in range(comps + 1)]
    own = [i for i in range(count) if doc.top_offscreen(doc.layers[i].main_id) and doc.attribute(
        doc.top_offscreen(doc.layers[i].main_id)) is not None]
    if own:      # a size query of 1.6 GB answered without reading
        expected.append(["query", str(own[0]), "0,0,20000,20000", "5", str(20000 * 20000 * 4)])

    got = [line.split("\t") for line in res.stdout.splitlines()]
    assert [g[:3] if g[0] == "comp" else g for g in got] == expected
