"""The distribution that ships this package: its version, and what to install
for the parts that need more than the core dependencies."""

from __future__ import annotations

import contextlib
import importlib.metadata
import tomllib
from collections.abc import Iterator
from pathlib import Path

NAME = "quor-native"


def version() -> str:
    """The installed distribution's version; in a checkout that was never
    installed, the one its pyproject.toml declares."""
    try:
        return importlib.metadata.version(NAME)
    except importlib.metadata.PackageNotFoundError:
        with (Path(__file__).parents[2] / "pyproject.toml").open("rb") as file:
            declared: str = tomllib.load(file)["project"]["version"]
            return declared


@contextlib.contextmanager
def needs_extra(extra: str, *modules: str) -> Iterator[None]:
    """Turns a failed import of one of `modules` (the extra's packages) into
    an error that says which extra to install; other import errors pass."""
    try:
        yield
    except ModuleNotFoundError as error:
        missing = (error.name or "").partition(".")[0]
        if missing not in modules:
            raise
        raise ModuleNotFoundError(f'quor2.{extra} needs {missing}, which is not installed: '
                                  f'pip install "{NAME}[{extra}]"', name=missing) from error
