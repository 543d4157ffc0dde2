"""quor2 as an installed distribution: its version, its optional extras and
`python -m quor2`."""

import importlib.metadata
import os
import subprocess
import sys
import tomllib
from pathlib import Path

import pytest

import quor2
import quor_v2_cpp

PYPROJECT = Path(__file__).parents[2] / "pyproject.toml"


def project():
    with PYPROJECT.open("rb") as f:
        return tomllib.load(f)["project"]


def run_python(code, *args):
    env = dict(os.environ, PYTHONPATH=str(Path(quor2.__file__).parents[1]))
    return subprocess.run([sys.executable, *args] if args else [sys.executable, "-c", code], env=env,
                          capture_output=True, text=True, timeout=60)


def test_version_is_the_projects():
    assert quor2.__version__ == project()["version"]


def test_version_of_a_checkout_that_was_never_installed(monkeypatch):
    import quor2.distribution

    def not_installed(name):
        raise importlib.metadata.PackageNotFoundError(name)

    monkeypatch.setattr(importlib.metadata, "version", not_installed)
    assert quor2.distribution.version() == project()["version"]


@pytest.mark.parametrize(("package", "missing", "extra"), [
    ("quor2.zarr", "numcodecs", "zarr"),
    ("quor2.zarr", "zarr", "zarr"),
    ("quor2.dask", "distributed", "dask"),
    ("quor2.dask", "dask", "dask"),
])
def test_a_missing_extra_is_named(package, missing, extra):
    assert extra in project()["optional-dependencies"]
    done = run_python(f"import sys; sys.modules[{missing!r}] = None\n"
                      f"try:\n    import {package}\n"
                      f"except ImportError as error:\n    print(type(error).__name__, error.name, error)")
    assert done.stderr == ""
    assert done.stdout == (f"ModuleNotFoundError {missing} {package} needs {missing}, which is not installed: "
                           f'pip install "quor-native[{extra}]"\n')


# Each command that needs more than the core names its own extra.
@pytest.mark.parametrize(("command", "missing", "extra"), [
    (["pyramid", "{folder}/in.npy", "{folder}/out.zarr"], "zarr", "pyramid"),
    (["pyramid", "{folder}/in.npy", "{folder}/out.zarr"], "dask", "pyramid"),
    (["view", "{folder}/x.quo2", "--no-browser"], "aiohttp", "view"),
])
def test_a_command_names_the_extra_it_needs(tmp_path, command, missing, extra):
    assert extra in project()["optional-dependencies"]
    (tmp_path / "x.quo2").write_bytes(quor_v2_cpp.encode_image(
        pixels=bytes(16 * 16), width=16, height=16, channels=1, bit_depth=8, quality=8, lossless=True,
        preset="Fast", codec="auto", tile_size=16)[0])
    args = [arg.format(folder=tmp_path) for arg in command]
    done = run_python(f"import sys; sys.modules[{missing!r}] = None\n"
                      f"from quor2.cli import main\nsys.exit(main({args!r}))")
    assert (done.returncode, done.stdout) == (1, "")
    assert done.stderr == (f"quor2: error: quor2.{extra} needs {missing}, which is not installed: "
                           f'pip install "quor-native[{extra}]"\n')


def test_all_is_every_extra():
    """napari aside: it needs a Qt binding the user chooses, so [all] does not pull it in."""
    extras = project()["optional-dependencies"]
    [everything] = extras["all"]
    assert everything.startswith("quor-native[")
    assert set(everything.removeprefix("quor-native[").removesuffix("]").split(",")) == (
        set(extras) - {"all", "test", "napari"})


def test_a_missing_module_of_our_own_is_not_blamed_on_an_extra():
    done = run_python("import sys; sys.modules['quor2.zarr.chunks'] = None\nimport quor2.zarr")
    assert done.stderr.splitlines()[-1] == (
        "ModuleNotFoundError: import of quor2.zarr.chunks halted; None in sys.modules")


def test_python_m_quor2_is_the_command():
    done = run_python("", "-m", "quor2", "--help")
    assert (done.returncode, done.stderr) == (0, "")
    assert " ".join(done.stdout.split()).startswith(
        "usage: quor2 [-h] [--version] {encode,decode,info,check,compare,pyramid,view}")
