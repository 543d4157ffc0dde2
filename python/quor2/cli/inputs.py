"""The QUO2 container a command reads, named by a path or an fsspec URL
(http(s)://, s3://, memory://, ...), and the one-line errors that name it.

decode and info go through quor2.open: the head first, then only the tiles
a region meets. check needs every payload, so it reads the object whole,
and so does any command for a pipe (`<(curl ...)`, /dev/stdin), which has
no positional reads.

Remote options come from fsspec's own configuration (FSSPEC_S3_ANON=true,
FSSPEC_S3_ENDPOINT_URL=..., files in ~/.config/fsspec) and the storage's
usual variables (AWS_PROFILE, AWS_ACCESS_KEY_ID, ...).
"""

from __future__ import annotations

import contextlib
import errno
import os
from collections.abc import Iterator
from pathlib import Path

from quor2.cli.common import one_line
from quor2.cli.run import run_with_token
from quor2.codec import Raster, Roi
from quor2.reader import Reader
from quor2.reader import open as open_reader
from quor2.sources import FsspecSource, source_for

IN_MEMORY = "<bytes>"  # what a reader of bytes calls its source in its messages


def open_container(name: str, verb: str, threads: int = 0) -> Reader:
    """A reader of `name` that has read its head; errors as `naming` gives them."""
    with naming(name, verb):
        try:
            return open_reader(name, threads=threads)
        except OSError as error:
            if error.errno != errno.ESPIPE:
                raise
        return open_reader(Path(name).read_bytes(), threads=threads)  # a failed pread took nothing


def read_region(name: str, container: Reader, region: Roi | None) -> tuple[Raster, int]:
    """The samples of a region (None: the whole image) of the container
    `name`, fetching only the tiles it meets, and how many were decoded."""
    x, y, width, height = region or (0, 0, container.width, container.height)
    size = f"{container.width} x {container.height}"
    if width == 0 or height == 0:
        raise ValueError(f"cannot decode {name}: the region {x},{y},{width},{height} is empty (the image is {size})")
    if x + width > container.width or y + height > container.height:
        raise ValueError(f"cannot decode {name}: the region {x},{y},{width},{height} reaches outside the {size} image")
    with naming(name, "decode"):
        tiles = len(container.plan(x, y, width, height)["tiles"])
        pixels = run_with_token(lambda token: container.read_region(x, y, width, height, token=token))
    return Raster(pixels, container.bit_depth), tiles


def decode_whole(name: str) -> Raster:
    with open_container(name, "decode") as container:
        return read_region(name, container, None)[0]


def read_whole(name: str) -> bytes:
    """Every byte of the file or object `name`."""
    source = source_for(name)
    try:
        if isinstance(source, FsspecSource):
            return bytes(source.fs.cat_file(source.path))
        return Path(name).read_bytes()
    finally:
        source.close()


@contextlib.contextmanager
def naming(name: str, verb: str) -> Iterator[None]:
    """One-line errors that name the source: the decoder's complaint about
    the container as "cannot <verb> <name>: <message>", and a file, network
    or storage failure as "<name>: <reason>"."""
    try:
        yield
    except ValueError as error:
        text = one_line(str(error))
        for prefix in (f"{name}: ", f"{IN_MEMORY}: "):
            if text.startswith(prefix):  # the reader's, naming the source
                raise ValueError(f"cannot {verb} {name}: {text.removeprefix(prefix)}") from None
        raise ValueError(f"{name}: {reason(name, error)}") from None  # fsspec's, say
    except Exception as error:
        raise ValueError(f"{name}: {reason(name, error)}") from None


def reason(name: str, error: Exception) -> str:
    """What went wrong reading `name`, on one line, without the name."""
    text = one_line(str(error))
    if isinstance(error, OSError) and error.strerror and text.startswith(f"[Errno {error.errno}] "):
        text = error.strerror  # without the errno and the file name
    elif isinstance(error, FileNotFoundError) and text in name:  # fsspec gives only the path
        text = os.strerror(errno.ENOENT)
    return text.removeprefix(f"{name}: ") or type(error).__name__
