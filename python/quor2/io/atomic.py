"""Output that appears only when complete, and errors that name it."""

from __future__ import annotations

import contextlib
import errno
import io
import os
import secrets
import shutil
import stat
from collections.abc import Iterator
from pathlib import Path
from typing import BinaryIO

PathLike = str | os.PathLike[str]
_WRITE_FAILURES = {errno.ENOSPC, errno.EDQUOT, errno.EFBIG, errno.EROFS}


@contextlib.contextmanager
def atomic_output(path: PathLike) -> Iterator[BinaryIO]:
    """Yields a file beside `path` that replaces `path` only if the block ends
    normally; on any exception, Ctrl-C included, it is removed again.

    What cannot be replaced is written in place: a name for a descriptor
    this process holds (/dev/stdout, /dev/fd/3) goes to that descriptor as
    it is, appending where it appends, and a device or pipe (/dev/null, a
    FIFO) is opened for writing. A symbolic link to a file is followed.
    Errors of the file, a full disk and a read-only folder among them, name
    `path`, the only name the caller knows."""
    if writes_in_place(path):
        with _named_errors(path, None), _opened_in_place(path) as file, _short_writes_explained(file):
            yield file
        return
    target = Path(os.path.realpath(path))
    temporary = _beside(target)
    try:
        with _named_errors(path, temporary):
            with temporary.open("xb") as file, _short_writes_explained(file):
                yield file
            os.replace(temporary, target)
    except BaseException:
        with contextlib.suppress(OSError):  # a read-only folder refuses even this
            temporary.unlink(missing_ok=True)
        raise


@contextlib.contextmanager
def atomic_directory(path: PathLike) -> Iterator[Path]:
    """A directory beside `path` that becomes `path` only if the block ends
    normally; on any exception, Ctrl-C included, it is removed. Errors of
    the files written into it name `path`."""
    target = Path(path)
    building = _beside(target)
    try:
        with _named_errors(path, building, only_writes=True):
            yield building
            os.rename(building, target)
    finally:
        shutil.rmtree(building, ignore_errors=True)


def descriptor_named(path: PathLike) -> int | None:
    """The descriptor of this process that `path` names through /dev/fd,
    /dev/stdin, /dev/stdout, /dev/stderr or /proc/self/fd, following links;
    None for any other path."""
    text = os.path.abspath(path)
    own = f"/proc/{os.getpid()}/fd"
    for _ in range(40):  # the kernel's own limit on links in a row
        folder, name = os.path.split(text)
        if name.isdigit() and os.path.realpath(folder) == own:
            return int(name)
        if not os.path.islink(text):
            return None
        text = os.path.join(folder, os.readlink(text))
    return None


def _opened_in_place(path: PathLike) -> BinaryIO:
    descriptor = descriptor_named(path)
    if descriptor is None:
        return Path(path).open("wb")
    raw = io.FileIO(os.dup(descriptor), "wb")
    raw.name = os.fspath(path)  # not the number: writers (tifffile) take the file's name apart
    return io.BufferedWriter(raw)


def _inside(name: PathLike, hidden: Path | None) -> bool:
    if hidden is None:
        return False
    name, folder = os.path.abspath(name), os.path.abspath(hidden)
    return name == folder or name.startswith(folder + os.sep)


def _beside(target: Path) -> Path:
    return target.with_name(f".{target.name}.{secrets.token_hex(4)}.part")


def writes_in_place(path: PathLike) -> bool:
    """Whether atomic_output writes `path` in place: a descriptor's name, a
    device or a pipe, which a new file must not replace."""
    if descriptor_named(path) is not None:
        return True
    try:
        mode = os.stat(path).st_mode
    except OSError:
        return False
    return not (stat.S_ISREG(mode) or stat.S_ISDIR(mode))


@contextlib.contextmanager
def _short_writes_explained(file: BinaryIO) -> Iterator[None]:
    # NumPy's tofile (np.save, tifffile) reports a short write without its
    # errno ("360000 requested and 65264 written"). A file then ends where
    # the disk or the size limit stopped it, so one more byte there fails
    # with the reason (ENOSPC, EFBIG, EDQUOT); so does one into a device or
    # a pipe (ENOSPC, EPIPE). The output is lost either way.
    try:
        yield
    except OSError as error:
        if error.errno is not None:
            raise
        descriptor = file.fileno()
        try:
            status = os.fstat(descriptor)
            if stat.S_ISREG(status.st_mode):
                os.pwrite(descriptor, b"\0", status.st_size)
            else:
                os.write(descriptor, b"\0")
        except OSError as reason:
            raise reason from None
        raise


@contextlib.contextmanager
def _named_errors(path: PathLike, hidden: Path | None, only_writes: bool = False) -> Iterator[None]:
    # A failed write or flush carries no file name, and one on the hidden
    # file or folder names what the caller never saw: both get `path`. A
    # folder is filled while other work goes on (reading the source), so
    # there only the failures of writing that lost their name get it.
    try:
        yield
    except OSError as error:
        if error.filename is not None and not _inside(error.filename, hidden):
            raise
        if error.filename is None and only_writes and error.errno not in _WRITE_FAILURES:
            raise
        if error.errno is None:
            raise OSError(f"{os.fspath(path)}: {error}") from None
        raise type(error)(error.errno, error.strerror, os.fspath(path)) from None
