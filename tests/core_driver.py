"""A small native driver over the core's writer helpers that the extension does not expose
(`nextId`, `copyRow`, `retargetChain`, `mipLevels`, `retargetAttribute`, `parseAttribute`).

The driver is compiled once per session from the source below against the `clip_core` static
library that sits next to the imported extension in a CMake build tree. When the extension was
installed without its build tree (or no compiler is around), `driver()` skips the test.

Protocol: `driver CMD ARGS...`; database commands take an input database file (built with
Python's sqlite3) and an output path where the changed database is written. The driver prints
`result <value>` and `error <text>` lines, plus command-specific lines.
"""
from __future__ import annotations

import os
import re
import shutil
import sqlite3
import subprocess
from pathlib import Path

import pytest

DRIVER_SOURCE = r"""
#include <sqlite3.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>
#include "clip/clip_writer.h"
#include "clip/format.h"

static std::vector<uint8_t> unhex(const std::string& s) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < s.size(); i += 2) out.push_back(uint8_t(std::stoul(s.substr(i, 2), nullptr, 16)));
    return out;
}
static std::string hex(const std::vector<uint8_t>& b) {
    static const char* d = "0123456789abcdef";
    std::string s;
    for (uint8_t c : b) { s += d[c >> 4]; s += d[c & 15]; }
    return s;
}
static sqlite3* openDb(const char* path) {
    std::ifstream f(path, std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    sqlite3* db = nullptr;
    sqlite3_open(":memory:", &db);
    auto* mem = static_cast<unsigned char*>(sqlite3_malloc64(bytes.size()));
    std::memcpy(mem, bytes.data(), bytes.size());
    sqlite3_deserialize(db, "main", mem, bytes.size(), bytes.size(),
                        SQLITE_DESERIALIZE_FREEONCLOSE | SQLITE_DESERIALIZE_RESIZEABLE);
    return db;
}
static void saveDb(sqlite3* db, const char* path) {
    sqlite3_int64 n = 0;
    unsigned char* p = sqlite3_serialize(db, "main", &n, 0);
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(p), n);
    sqlite3_free(p);
}
static void report(clip::ClipWriter& w, long long value) {
    std::printf("result %lld\nerror %s\n", value, w.error.c_str());
}
int main(int argc, char** argv) {
    if (argc < 2) return 2;
    std::string cmd = argv[1];
    if (cmd == "sql") {   // sql DOC SQL: run SQL on the writer's connection to DOC
        clip::ClipWriter w;
        if (!w.load(argv[2])) { std::printf("result 0\nerror load: %s\n", w.error.c_str()); return 0; }
        std::string first;
        char* message = nullptr;
        const int rc = sqlite3_exec(w.db, argv[3], [](void* out, int n, char** values, char**) {
            auto* text = static_cast<std::string*>(out);
            if (text->empty() && n > 0 && values[0]) *text = values[0];
            return 0;
        }, &first, &message);
        std::printf("result %s\nerror %s\n", first.c_str(), rc == SQLITE_OK ? "" : (message ? message : "?"));
        sqlite3_free(message);
        return 0;
    }
    if (cmd == "miplevels") {   // miplevels W H [W H ...]: one line of "w h" pairs per size
        for (int i = 2; i + 1 < argc; i += 2) {
            for (auto& l : clip::mipLevels(uint32_t(std::stoul(argv[i])), uint32_t(std::stoul(argv[i + 1]))))
                std::printf("%u %u ", l.first, l.second);
            std::printf("\n");
        }
        return 0;
    }
    if (cmd == "retarget") {
        std::vector<uint8_t> src = unhex(argv[2]), out = {0xEE};
        std::vector<uint32_t> sizes;
        bool given = argc > 5;
        for (int i = 5; i < argc; ++i) sizes.push_back(uint32_t(std::stoul(argv[i])));
        bool ok = clip::retargetAttribute(src.data(), int32_t(src.size()), uint32_t(std::stoul(argv[3])),
                                          uint32_t(std::stoul(argv[4])), given ? &sizes : nullptr, out);
        std::printf("result %d\nbytes %s\n", ok ? 1 : 0, hex(out).c_str());
        return 0;
    }
    if (cmd == "parse") {
        std::vector<uint8_t> src = unhex(argv[2]);
        clip::OffscreenAttr a;
        bool ok = clip::parseAttribute(src.data(), int32_t(src.size()), a);
        std::printf("result %d\nsize %u %u %u %u\nsizes", ok ? 1 : 0, a.width, a.height, a.cols, a.rows);
        for (uint32_t s : a.block_sizes) std::printf(" %u", s);
        std::printf("\n");
        return 0;
    }
    clip::ClipWriter w;
    w.setExternalIdSeed(1);
    w.db = openDb(argv[2]);
    const char* outPath = argv[3];
    if (cmd == "nextid") {
        int times = std::atoi(argv[5]);
        for (int i = 0; i < times; ++i) std::printf("id %lld\n", (long long)w.nextId(argv[4]));
        report(w, 0);
    } else if (cmd == "copyrow") {
        clip::ClipWriter::BlobOverrides blobs;
        clip::ClipWriter::TextOverrides texts;
        clip::ClipWriter::IntOverrides ints;
        clip::ClipWriter::NullColumns nulls;
        for (int i = 7; i < argc; ++i) {
            std::string a = argv[i];
            char kind = a[0];
            std::string rest = a.substr(2);
            size_t eq = rest.find('=');
            std::string col = rest.substr(0, eq), val = eq == std::string::npos ? "" : rest.substr(eq + 1);
            if (kind == 'i') ints.emplace_back(col, std::stoll(val));
            if (kind == 'b') { auto b = unhex(val); blobs.emplace_back(col, std::string(b.begin(), b.end())); }
            if (kind == 't') texts.emplace_back(col, val);
            if (kind == 'n') nulls.push_back(col);
        }
        bool ok = w.copyRow(argv[4], argv[5], std::stoll(argv[6]), blobs, texts, ints, nulls);
        report(w, ok);
    } else if (cmd == "retargetchain") {
        std::vector<std::pair<uint32_t, uint32_t>> levels;
        for (int i = 6; i < argc; ++i) {
            std::string a = argv[i];
            size_t c = a.find(',');
            levels.emplace_back(uint32_t(std::stoul(a.substr(0, c))), uint32_t(std::stoul(a.substr(c + 1))));
        }
        bool ok = w.retargetChain(std::stoll(argv[4]), std::stoll(argv[5]), levels);
        report(w, ok);
    } else {
        return 2;
    }
    saveDb(w.db, outPath);
    sqlite3_close(w.db);
    w.db = nullptr;
    return 0;
}
"""

_BUILT: dict = {}


def _build_tree():
    """(build dir, CMakeCache entries) of the imported extension, or None."""
    import vellumio
    here = Path(vellumio.__file__).resolve().parent
    candidates = [here.parent, here]
    # An installed extension has no build tree beside it; `pip install .` leaves the one it
    # built from in the checkout's build/<wheel tag>/, newest first.
    repo_build = Path(__file__).resolve().parents[1] / "build"
    if repo_build.is_dir():
        built = [d for d in repo_build.iterdir() if (d / "libclip_core.a").is_file()]
        candidates += sorted(built, key=lambda d: (d / "libclip_core.a").stat().st_mtime, reverse=True)
    for cand in candidates:
        cache = cand / "CMakeCache.txt"
        if cache.is_file() and (cand / "libclip_core.a").is_file():
            entries = {}
            for line in cache.read_text(errors="replace").splitlines():
                m = re.match(r"([A-Za-z0-9_]+):[A-Z]+=(.*)$", line)
                if m:
                    entries[m.group(1)] = m.group(2)
            return cand, entries
    return None


def driver(tmp_root: Path) -> Path:
    """Path of the compiled driver; skips the calling test when it cannot be built."""
    if "path" in _BUILT:
        return _BUILT["path"]
    if "skip" in _BUILT:
        pytest.skip(_BUILT["skip"])
    tree = _build_tree()
    cxx = shutil.which("c++") or shutil.which("g++") or shutil.which("clang++")
    if tree is None or cxx is None:
        _BUILT["skip"] = "no clip_core build tree or no C++ compiler beside the extension"
        pytest.skip(_BUILT["skip"])
    build, cache = tree
    cxx = cache.get("CMAKE_CXX_COMPILER") or cxx
    include = Path(__file__).resolve().parents[1] / "include"
    src = tmp_root / "core_driver.cpp"
    exe = tmp_root / "core_driver"
    src.write_text(DRIVER_SOURCE)
    cmd = [cxx, "-std=c++17", "-O1", "-I", str(include), str(src), str(build / "libclip_core.a")]
    for key in ("SQLite3_LIBRARY", "ZLIB_LIBRARY_RELEASE", "ZLIB_LIBRARY", "LIBDEFLATE_LIBRARY"):
        value = cache.get(key, "")
        if value and not value.endswith("NOTFOUND") and os.path.exists(value) and value not in cmd:
            cmd.append(value)
    if cache.get("CLIP_SANITIZE", "OFF").upper() in ("ON", "1", "TRUE"):
        cmd[1:1] = ["-fsanitize=address,undefined"]
    cmd += ["-o", str(exe)]
    proc = subprocess.run(cmd, capture_output=True, text=True)
    if proc.returncode != 0:
        _BUILT["skip"] = "core driver did not build: " + proc.stderr[-2000:]
        pytest.skip(_BUILT["skip"])
    _BUILT["path"] = exe
    return exe


def run(exe: Path, *args) -> dict:
    """Run the driver; returns {"result": str, "error": str, "lines": [other lines]}."""
    proc = subprocess.run([str(exe)] + [str(a) for a in args], capture_output=True, text=True, timeout=120)
    assert proc.returncode == 0, proc.stderr
    out = {"result": None, "error": "", "lines": []}
    for line in proc.stdout.splitlines():
        key, _, value = line.partition(" ")
        if key in ("result", "error") and out.get(key) in (None, ""):
            out[key] = value
        else:
            out["lines"].append(line)
    return out


def db_file(conn: sqlite3.Connection, path: Path) -> Path:
    """Write the database behind `conn` to `path` (a plain SQLite file image)."""
    if path.exists():
        path.unlink()
    conn.commit()                   # a pending write transaction would stall the backup
    dst = sqlite3.connect(str(path))
    conn.backup(dst)
    dst.close()
    return path


def run_db(exe: Path, conn: sqlite3.Connection, workdir: Path, *args):
    """Run a database command of the driver on a copy of `conn`'s database. Returns (output of
    run(), connection to the changed database)."""
    src = db_file(conn, workdir / "in.sqlite")
    dst = workdir / "out.sqlite"
    if dst.exists():
        dst.unlink()
    out = run(exe, args[0], src, dst, *args[1:])
    return out, sqlite3.connect(str(dst))
