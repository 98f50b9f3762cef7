"""Batches of documents: map_documents on a process pool and on a local Dask cluster, and the
command line's -j / --dask. A corrupt file in the batch is reported and the rest go on; every
output equals the one made for that document alone."""
from __future__ import annotations

import os
import subprocess
import sys
from concurrent.futures import ProcessPoolExecutor
from pathlib import Path

import pytest

import clipbuild as cb
from conftest import sample_paths

vellumio = pytest.importorskip("vellumio")
batch = pytest.importorskip("vellumio.batch")

ROOT = Path(__file__).resolve().parents[1]


@pytest.fixture(scope="module")
def documents(tmp_path_factory):
    """Paths of the batch: every sample (or three generated documents when the samples are
    absent), then a corrupt .clip file and a missing one."""
    folder = tmp_path_factory.mktemp("batch")
    paths = [Path(p) for p in sample_paths()]
    if not paths:
        for k in range(3):
            b = cb.ClipBuilder(300, 200)
            b.add_layer("Back", cb.pattern(300, 200, seed=k))
            b.add_layer("Top", cb.rect(300, 200, (20, 20, 200, 150), (10, 200, 30, 180)), composite=2)
            path = folder / f"doc{k}.clip"
            path.write_bytes(b.build())
            paths.append(path)
    corrupt = folder / "corrupt.clip"
    corrupt.write_bytes(b"CSFCHUNK" + bytes(range(256)) * 4)
    return [str(p) for p in paths] + [str(corrupt), str(folder / "missing.clip")]


def alone(job, paths, out_dir, **kwargs):
    """{path: output bytes} made one document at a time in this process."""
    out = {}
    for p in paths:
        try:
            out[p] = Path(job(p, out_dir / Path(p).stem, **kwargs)).read_bytes()
        except (OSError, ValueError):
            pass
    return out


def check(outcomes, paths, reference):
    assert [o.path for o in outcomes] == paths
    bad = {o.path for o in outcomes if not o.ok}
    assert bad == {paths[-2], paths[-1]}
    assert "cannot read as a .clip document" in outcomes[-2].error
    assert "no such file" in outcomes[-1].error
    for o in outcomes[:-2]:
        assert Path(o.value).read_bytes() == reference[o.path], o.path


@pytest.mark.parametrize("job, kwargs", [
    pytest.param(batch.render_png, {}, id="render"),
    pytest.param(batch.thumbnail_png, {"size": 64}, id="thumbnail"),
])
def test_process_pool_batch(documents, tmp_path, job, kwargs):
    reference = alone(job, documents, tmp_path / "alone", **kwargs)
    seen = []
    with ProcessPoolExecutor(2) as pool:
        outcomes = batch.map_documents(job, documents, pool, on_done=seen.append, out_dir=tmp_path / "pool",
                                       **kwargs)
    assert sorted(o.path for o in seen) == sorted(documents)
    check(outcomes, documents, reference)


def test_dask_cluster_batch(documents, tmp_path):
    distributed = pytest.importorskip("distributed")
    reference = alone(batch.render_png, documents, tmp_path / "alone")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster, distributed.Client(cluster) as client:
        outcomes = batch.map_documents(batch.render_png, documents, client.get_executor(),
                                       out_dir=tmp_path / "dask")
    check(outcomes, documents, reference)


# ---------------------------------------------------------------- command line
def run(*args, cwd=None):
    env = dict(os.environ)
    return subprocess.run([sys.executable, "-m", "vellumio", *map(str, args)], capture_output=True, text=True,
                          cwd=cwd, env=env, timeout=600)


@pytest.mark.parametrize("command", [
    pytest.param(["render"], id="render"),
    pytest.param(["thumbnail", "--size", "64"], id="thumbnail"),
])
def test_command_line_jobs(documents, tmp_path, command):
    one = tmp_path / "one"
    for p in documents[:-2]:
        out = one / (Path(p).stem + ".png")
        if command[0] == "render":
            assert run("render", p, "-o", out).returncode == 0
        else:
            assert run("thumbnail", p, out, *command[1:]).returncode == 0
    many = tmp_path / "many"
    if command[0] == "render":
        result = run("render", *documents, "-o", many, "-j", "2")
    else:
        result = run("thumbnail", *command[1:], *documents, many, "-j", "2")
    assert result.returncode == 2
    assert "corrupt.clip" in result.stderr and "missing.clip" in result.stderr
    assert "Traceback" not in result.stderr
    for p in documents[:-2]:
        name = Path(p).stem + ".png"
        assert (many / name).read_bytes() == (one / name).read_bytes(), name


def test_command_line_dask(documents, tmp_path):
    distributed = pytest.importorskip("distributed")
    one = tmp_path / "one"
    for p in documents[:-2]:
        assert run("render", p, "-o", one / (Path(p).stem + ".png")).returncode == 0
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                  silence_logs=50) as cluster:
        result = run("render", *documents, "-o", tmp_path / "dask", "--dask", cluster.scheduler_address)
    assert result.returncode == 2, result.stderr
    assert "corrupt.clip" in result.stderr
    for p in documents[:-2]:
        name = Path(p).stem + ".png"
        assert (tmp_path / "dask" / name).read_bytes() == (one / name).read_bytes(), name


def test_command_line_export_jobs(documents, tmp_path):
    """export of several documents: -j 2 writes the same files as -j 1 (which runs in this
    process), the corrupt and the missing file are reported."""
    results = {}
    for j in ("1", "2"):
        out = tmp_path / f"j{j}"
        result = run("export", *documents, "-o", out, "-j", j, "-q")
        assert result.returncode == 2
        assert "corrupt.clip" in result.stderr and "missing.clip" in result.stderr
        results[j] = {str(p.relative_to(out)): p.read_bytes() for p in sorted(out.rglob("*")) if p.is_file()}
    assert results["1"] and results["2"] == results["1"]


@pytest.mark.parametrize("how", [pytest.param(("-j", "2"), id="processes"), pytest.param(("--dask",), id="dask")])
def test_command_line_convert_jobs(documents, tmp_path, how):
    """convert -o DIR of several documents on processes or a Dask cluster: the same files as each
    document converted alone, the corrupt and the missing file reported, every document's line
    printed by the command itself (a worker converts its document itself, it does not send it on as
    a batch of its own)."""
    one = tmp_path / "one"
    for p in documents[:-2]:
        assert run("convert", p, one / (Path(p).stem + ".psd")).returncode in (0, 1)
    many = tmp_path / "many"
    if how[0] == "--dask":
        distributed = pytest.importorskip("distributed")
        with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True, dashboard_address=None,
                                      silence_logs=50) as cluster:
            result = run("convert", "-o", many, *documents, "--dask", cluster.scheduler_address)
    else:
        result = run("convert", "-o", many, *documents, *how)
    assert result.returncode == 2, result.stderr
    assert "corrupt.clip" in result.stderr and "missing.clip" in result.stderr
    assert "Traceback" not in result.stderr
    for p in documents[:-2]:
        name = Path(p).stem + ".psd"
        assert (many / name).read_bytes() == (one / name).read_bytes(), name
        assert f"{p} -> {many / name}" in result.stdout
