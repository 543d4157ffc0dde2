"""Output that appears only when complete."""

from __future__ import annotations

import contextlib
import os
import secrets
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """Yields a file beside `path` that replaces `path` only if the block ends
    normally; on any exception, Ctrl-C included, it is removed again. Errors
    of the temporary file name `path`, the only name the caller knows."""
    target = Path(path)
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.part")
    try:
        with _renamed_errors(temporary, path), temporary.open("xb") as file:
            yield file
        with _renamed_errors(temporary, path):
            os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


@contextlib.contextmanager
def _renamed_errors(temporary: Path, path: str | os.PathLike[str]) -> Iterator[None]:
    try:
        yield
    except OSError as error:
        if error.filename is None or os.fspath(error.filename) != os.fspath(temporary):
            raise
        raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
