"""The hand-kept stubs against the modules. stubtest (run by `make test`)
checks names and kinds, but pybind11 functions carry no __text_signature__,
so it cannot see parameters; those are compared here with the signature line
pybind11 writes into each docstring, and result shapes with real results."""

import ast
import re
from pathlib import Path

import numpy as np
import pytest

import quor_cpp
import quor_v2_cpp

ROOT = Path(__file__).resolve().parents[2]
STUB_FILES = {
    quor_v2_cpp: ROOT / "src" / "v2_bindings" / "quor_v2_cpp.pyi",
    quor_cpp: ROOT / "src" / "gen1" / "bindings" / "quor_cpp.pyi",
}
NO_DEFAULT = "<none>"


def load_stub(module):
    return ast.parse(STUB_FILES[module].read_text())


def parameters(args: ast.arguments, unnamed=lambda name: False):
    """(positional-only?, name, default) per parameter; pybind11 names the
    parameters of functions registered without names arg0, arg1, ..."""
    assert not (args.vararg or args.kwarg or args.kwonlyargs)
    listed = args.posonlyargs + args.args
    defaults = [NO_DEFAULT] * (len(listed) - len(args.defaults))
    defaults += [ast.literal_eval(node) for node in args.defaults]
    rows = []
    for index, (arg, default) in enumerate(zip(listed, defaults)):
        positional_only = index < len(args.posonlyargs) or unnamed(arg.arg)
        rows.append((positional_only, None if positional_only else arg.arg, default))
    return rows


def runtime_parameters(function):
    signature_line = function.__doc__.splitlines()[0]
    tree = ast.parse(f"def {signature_line}: pass")
    return parameters(tree.body[0].args, lambda name: re.fullmatch(r"arg\d+", name) is not None)


def stub_functions(module):
    found = {}
    for node in load_stub(module).body:
        if isinstance(node, ast.FunctionDef):
            found[node.name] = node
        elif isinstance(node, ast.ClassDef):
            for member in node.body:
                if isinstance(member, ast.FunctionDef) and not member.decorator_list:
                    found[f"{node.name}.{member.name}"] = member
    return found


def runtime_functions(module):
    found = {}
    for name, value in vars(module).items():
        if isinstance(value, type):
            for member, method in vars(value).items():
                if callable(method) and not member.startswith("_pybind11") and method.__doc__:
                    found[f"{name}.{member}"] = method
        elif callable(value):
            found[name] = value
    return found


def test_stubs_declare_exactly_the_runtime_functions():
    for module in STUB_FILES:
        assert sorted(stub_functions(module)) == sorted(runtime_functions(module)), module.__name__


@pytest.mark.parametrize(
    ("module", "name"),
    [(m, n) for m in STUB_FILES for n in sorted(runtime_functions(m))],
    ids=lambda value: getattr(value, "__name__", value),
)
def test_stub_parameters_match_runtime(module, name):
    stub = parameters(stub_functions(module)[name].args)
    assert stub == runtime_parameters(runtime_functions(module)[name])


def typed_dict_fields(stub, name):
    node = next(n for n in stub.body if isinstance(n, ast.ClassDef) and n.name == name)
    return [item.target.id for item in node.body if isinstance(item, ast.AnnAssign)]


def tuple_arity(annotation):
    assert isinstance(annotation, ast.Subscript) and annotation.value.id == "tuple"
    return len(annotation.slice.elts)


def alias_arity(stub, name):
    node = next(n for n in stub.body if isinstance(n, ast.Assign) and n.targets[0].id == name)
    return tuple_arity(node.value)


def encoded_sample():
    pixels = np.arange(40 * 24 * 3, dtype=np.uint8).reshape(24, 40, 3)
    data, stats = quor_v2_cpp.encode_image(
        pixels=pixels, width=40, height=24, channels=3, bit_depth=8, quality=10,
        lossless=True, preset="Fast", codec="auto", tile_size=16)
    return pixels, data, stats


def test_v2_result_dicts_have_the_stub_keys_in_order():
    stub = load_stub(quor_v2_cpp)
    pixels, data, stats = encoded_sample()
    info = quor_v2_cpp.inspect_container(data)
    compared = quor_v2_cpp.compare_images(
        first=pixels, second=pixels, width=40, height=24, channels=3, bit_depth=8)
    results = {
        "RuntimeInfo": quor_v2_cpp.runtime_info(),
        "CodecStats": stats,
        "DecodeResult": quor_v2_cpp.decode_image(data=data),
        "ContainerInfo": info,
        "CompareResult": compared,
        "ContainerHeader": quor_v2_cpp.inspect_header(data),
        "RegionPlan": quor_v2_cpp.plan_region(data, len(data), (0, 0, 40, 24)),
    }
    for name, result in results.items():
        assert list(result) == typed_dict_fields(stub, name), name
    assert {len(entry) for entry in info["entries"]} == {alias_arity(stub, "_TileEntry")}
    arity = alias_arity(stub, "_TileTuple")
    tiles = [(*e[:7], e[10], data[e[8]:e[8] + e[9]])[:arity] for e in info["entries"]]
    header = [info[key] for key in ("flags", "bit_depth", "channels", "width", "height", "tile_size")]
    assert quor_v2_cpp.write_container(*header, info["metadata"], tiles) == data


def stub_attributes(module):
    """Module-level constants: name -> the type inside Final[...]."""
    found = {}
    for node in load_stub(module).body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.annotation, ast.Subscript):
            assert node.annotation.value.id == "Final", node.target.id
            found[node.target.id] = node.annotation.slice
    return found


def runtime_attributes(module):
    return {name: value for name, value in vars(module).items()
            if not name.startswith("_") and not callable(value)}


def test_stubs_declare_exactly_the_runtime_constants():
    for module in STUB_FILES:
        assert sorted(stub_attributes(module)) == sorted(runtime_attributes(module)), module.__name__


@pytest.mark.parametrize("name", sorted(runtime_attributes(quor_v2_cpp)))
def test_constant_has_the_stub_type(name):
    annotation, value = stub_attributes(quor_v2_cpp)[name], getattr(quor_v2_cpp, name)
    if isinstance(annotation, ast.Subscript):
        assert annotation.value.id == "tuple" and type(value) is tuple
        assert [type(item).__name__ for item in value] == [item.id for item in annotation.slice.elts]
    else:
        assert type(value).__name__ == annotation.id


@pytest.mark.parametrize(
    ("module", "name", "result"),
    [
        (quor_v2_cpp, "encode_image", lambda: encoded_sample()[1:]),
        (quor_cpp, "parse_header", lambda: quor_cpp.parse_header(np.zeros(17, np.uint8))),
        (quor_cpp, "haar_level", lambda: quor_cpp.haar_level(np.zeros((1, 1, 4, 4), np.float32))),
    ],
    ids=lambda value: value if isinstance(value, str) else "",
)
def test_tuple_results_have_the_stub_arity(module, name, result):
    assert len(result()) == tuple_arity(stub_functions(module)[name].returns)
