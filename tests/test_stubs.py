"""The type stub python/vellumio/_core.pyi against the built extension: the same public names in the
module and in every class, the same kind (property or method), the same parameters in the
same order with the same defaults, and the same docstrings. The stub is read with ast, never
imported, so it cannot drift from the module unnoticed."""
import ast
import inspect
import re
from pathlib import Path

import pytest

vellumio = pytest.importorskip("vellumio._core")

STUB = Path(__file__).resolve().parents[1] / "python" / "vellumio" / "_core.pyi"


def public(names):
    return {n for n in names if not n.startswith("_")}


def load_stub():
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    classes, functions, variables = {}, {}, set()
    for node in tree.body:
        if isinstance(node, ast.ClassDef):
            members = {}
            for item in node.body:
                if isinstance(item, ast.FunctionDef):
                    if any(isinstance(d, ast.Attribute) and d.attr == "setter" for d in item.decorator_list):
                        continue   # the property's setter: the getter stands for the member
                    is_property = any(isinstance(d, ast.Name) and d.id == "property"
                                      for d in item.decorator_list)
                    members[item.name] = (item, is_property)
            classes[node.name] = (node, members)
        elif isinstance(node, ast.FunctionDef):
            functions[node.name] = node
        elif isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and not node.target.id.startswith("_"):
            variables.add(node.target.id)
    return tree, classes, functions, variables


TREE, STUB_CLASSES, STUB_FUNCTIONS, STUB_VARIABLES = load_stub()


def split_params(text):
    """Split a pybind11 parameter list at the commas that are not inside brackets or quotes."""
    parts, depth, quote, current = [], 0, None, ""
    for ch in text:
        if quote:
            current += ch
            if ch == quote:
                quote = None
            continue
        if ch in "'\"":
            quote = ch
        elif ch in "[(":
            depth += 1
        elif ch in "])":
            depth -= 1
        elif ch == "," and depth == 0:
            parts.append(current.strip())
            current = ""
            continue
        current += ch
    if current.strip():
        parts.append(current.strip())
    return parts


class _Nothing:
    """An argument no binding accepts, so a call fails before doing any work."""


def runtime_signature(func, name):
    """[(parameter, default or inspect.Parameter.empty)] of a bound function, without `self`.
    The binding library lists the accepted signature in the TypeError of a call whose
    arguments do not convert; a lone unconvertible argument makes that call."""
    with pytest.raises(TypeError) as failure:
        func(_Nothing())
    text = str(failure.value)
    match = re.search(r"^\s*1\. (?:[\w.]+)?\((.*)\)(?: -> .*)?$", text, re.MULTILINE)
    assert match, f"{name}: no signature in {text[:200]!r}"
    params = []
    for part in split_params(match.group(1)):
        head, _, default = part.partition("=")
        pname = head.split(":")[0].strip()
        if pname == "self":
            continue
        params.append((pname, ast.literal_eval(default.strip()) if default else inspect.Parameter.empty))
    return params


def stub_signature(node):
    args = node.args
    names = [a.arg for a in args.args]
    defaults = [inspect.Parameter.empty] * (len(names) - len(args.defaults)) + \
        [ast.literal_eval(d) for d in args.defaults]
    params = list(zip(names, defaults))
    return [p for p in params if p[0] != "self"]


def runtime_doc(obj, signature_name=None):
    """The docstring a user sees, without pybind11's signature line."""
    doc = obj.__doc__ or ""
    if signature_name and doc.startswith(signature_name + "("):
        doc = doc.split("\n", 1)[1] if "\n" in doc else ""
    return doc.strip()


def stub_doc(node):
    return (ast.get_docstring(node, clean=True) or "").strip()


def test_module_names_match():
    runtime = public(dir(vellumio)) - {"annotations"}
    stubbed = set(STUB_CLASSES) | set(STUB_FUNCTIONS) | STUB_VARIABLES
    assert runtime == stubbed


def test_module_docstring_matches():
    assert stub_doc(TREE) == (vellumio.__doc__ or "").strip()


CLASSES = ["LayerInfo", "OffscreenAttr", "ClipFile", "ClipWriter"]


@pytest.mark.parametrize("cls_name", CLASSES)
def test_class_members_match(cls_name):
    cls = getattr(vellumio, cls_name)
    _, members = STUB_CLASSES[cls_name]
    assert public(vars(cls)) == public(members)


@pytest.mark.parametrize("cls_name", CLASSES)
def test_class_docstring_matches(cls_name):
    node, _ = STUB_CLASSES[cls_name]
    assert stub_doc(node) == runtime_doc(getattr(vellumio, cls_name))


def member_cases():
    for cls_name in CLASSES:
        _, members = STUB_CLASSES[cls_name]
        for name in sorted(public(members)):
            yield pytest.param(cls_name, name, id=f"{cls_name}.{name}")


@pytest.mark.parametrize("cls_name, name", list(member_cases()))
def test_member_kind_signature_and_doc(cls_name, name):
    cls = getattr(vellumio, cls_name)
    node, is_property = STUB_CLASSES[cls_name][1][name]
    assert name in vars(cls), f"{cls_name}.{name} is in the stub but not in the module"
    attr = vars(cls)[name]
    assert isinstance(attr, property) == is_property
    if is_property:
        assert stub_doc(node) == runtime_doc(attr)
    else:
        assert stub_signature(node) == runtime_signature(attr, name)
        assert stub_doc(node) == runtime_doc(attr, name)


def test_constructors_take_no_arguments():
    for cls_name in ("ClipFile", "ClipWriter"):
        node = STUB_CLASSES[cls_name][1]["__init__"][0]
        assert stub_signature(node) == []
        assert runtime_signature(getattr(vellumio, cls_name), "__init__") == []


@pytest.mark.parametrize("name", sorted(STUB_FUNCTIONS))
def test_function_signature_and_doc(name):
    func = getattr(vellumio, name)
    node = STUB_FUNCTIONS[name]
    assert stub_signature(node) == runtime_signature(func, name)
    assert stub_doc(node) == runtime_doc(func, name)


def test_stub_is_valid_python_and_typed_marker_present():
    compile(STUB.read_text(encoding="utf-8"), str(STUB), "exec")
    assert (STUB.parent / "py.typed").is_file()
