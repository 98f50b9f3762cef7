"""Every Python example of docs/GUIDE.md runs as it is, from a folder laid out like the
repository's root (demo/demo.clip present), each in a fresh namespace."""
import re
import shutil
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]
GUIDE = ROOT / "docs" / "GUIDE.md"


def examples():
    text = GUIDE.read_text(encoding="utf-8")
    found = []
    for match in re.finditer(r"^## ([^\n]+)\n(.*?)(?=^## |\Z)", text, re.MULTILINE | re.DOTALL):
        for k, block in enumerate(re.findall(r"```python\n(.*?)```", match.group(2), re.DOTALL)):
            found.append(pytest.param(block, id=f"{match.group(1)}-{k}".replace(" ", "-")))
    return found


def test_the_guide_has_an_example_per_task():
    assert len(examples()) >= 8


@pytest.mark.parametrize("code", examples())
def test_guide_example_runs(code, tmp_path, monkeypatch, capsys):
    pytest.importorskip("numpy")
    pytest.importorskip("PIL")
    (tmp_path / "demo").mkdir()
    shutil.copy(ROOT / "demo" / "demo.clip", tmp_path / "demo" / "demo.clip")
    monkeypatch.chdir(tmp_path)
    import vellumio
    threads = vellumio.get_threads()            # the command line sets the thread count
    try:
        exec(compile(code, str(GUIDE), "exec"), {"__name__": "__guide__"})
    finally:
        vellumio.set_threads(threads)
    assert capsys.readouterr().out or list(tmp_path.iterdir())
