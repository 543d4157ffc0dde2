"""Output that appears only when complete."""

from __future__ import annotations

import contextlib
import os
import secrets
import stat
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO


@contextlib.contextmanager
def atomic_output(path: str | os.PathLike[str]) -> Iterator[BinaryIO]:
    """Yields a file beside `path` that replaces `path` only if the block ends
    normally; on any exception, Ctrl-C included, it is removed again. A
    device or pipe (/dev/null, /dev/stdout, a FIFO) is written in place and
    a symbolic link is followed, since replacing either would put a plain
    file where it was. Errors of the file, a full disk among them, name
    `path`, the only name the caller knows."""
    given = Path(path)
    if _is_special(given):
        with _renamed_errors(given, path), given.open("wb") as file:
            yield file
        return
    target = Path(os.path.realpath(path))
    temporary = target.with_name(f".{target.name}.{secrets.token_hex(4)}.part")
    try:
        with _renamed_errors(temporary, path), temporary.open("xb") as file:
            yield file
        with _renamed_errors(temporary, path):
            os.replace(temporary, target)
    except BaseException:
        temporary.unlink(missing_ok=True)
        raise


def _is_special(target: Path) -> bool:
    try:
        mode = target.stat().st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


@contextlib.contextmanager
def _renamed_errors(file: Path, path: str | os.PathLike[str]) -> Iterator[None]:
    # A failed write or flush (ENOSPC, EIO) carries an errno but no file name.
    try:
        yield
    except OSError as error:
        named = error.filename is not None and os.fspath(error.filename) == os.fspath(file)
        if not named and (error.filename is not None or error.errno is None):
            raise
        raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
