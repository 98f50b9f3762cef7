"""mypy finds the package's types: a small script using vellumio.open, the Document API, the
extension's classes, the facade and the editor checks clean, and the same names misused are
reported with their real types (not Any)."""
import os
import subprocess
import sys
from pathlib import Path

import pytest

pytest.importorskip("mypy")

PYTHON_DIR = Path(__file__).resolve().parents[1] / "python"

GOOD = '''
import io
from typing import List, Optional, Tuple

import vellumio
from vellumio import editor, facade

doc: vellumio.Document = vellumio.open(io.BytesIO(b""))
width: int = doc.width
layers: List[vellumio.Layer] = doc.layers
first: vellumio.Layer = layers[0]
opacity: float = first.opacity
raw: int = first.opacity_raw
visible: bool = first.is_visible()
found: Optional[vellumio.Layer] = doc.find("Sky")
bgra: bytes = doc.composite([first], visible={first: False}, rect=(0, 0, 4, 4))
clip: vellumio.ClipFile = doc.clip
info: vellumio.LayerInfo = clip.layers[0]
merged: bytes = clip.composite(layers=[info.main_id], root=0)
fd: facade.Document = facade.open("x.clip")
size: Tuple[int, int] = fd.size
ed: editor.Editor = editor.Editor("x.clip")
code: int = facade.blend_mode_code("multiply")
'''

WRONG = '''
import vellumio
from vellumio import facade
doc = vellumio.open("x.clip")
a: str = doc.width
b: int = doc.layers[0].name
c: str = facade.open("x.clip").size
d: str = doc.clip.merged_image()
'''


def mypy(tmp_path, code):
    script = tmp_path / "script.py"
    script.write_text(code, encoding="utf-8")
    env = dict(os.environ, MYPYPATH=str(PYTHON_DIR))
    return subprocess.run([sys.executable, "-m", "mypy", "--no-incremental", "--follow-imports=silent",
                           "--cache-dir", str(tmp_path / "cache"), str(script)],
                          capture_output=True, text=True, env=env, timeout=300)


def test_mypy_finds_the_types(tmp_path):
    good = mypy(tmp_path, GOOD)
    assert good.returncode == 0, good.stdout + good.stderr
    wrong = mypy(tmp_path, WRONG)
    found = [line.split(": error: ")[1] for line in wrong.stdout.splitlines() if ": error: " in line]
    assert found == [
        'Incompatible types in assignment (expression has type "int", variable has type "str")  [assignment]',
        'Incompatible types in assignment (expression has type "str", variable has type "int")  [assignment]',
        'Incompatible types in assignment (expression has type "tuple[int, int]", variable has type "str")  '
        '[assignment]',
        'Incompatible types in assignment (expression has type "bytes", variable has type "str")  [assignment]',
    ], wrong.stdout
