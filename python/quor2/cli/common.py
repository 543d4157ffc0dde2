"""What several commands share: exit statuses, argument types, standard
input and output, the lines they print besides their results, and the
pictures they write."""

from __future__ import annotations

import argparse
import os
import stat
import sys
from collections.abc import Callable
from pathlib import Path
from typing import TextIO

from PIL import Image

from quor2.io import atomic_output
from quor2.io.atomic import writes_in_place

EXIT_ERROR = 1
EXIT_USAGE = 2
INPUTS = "PNG, TIFF, PGM/PPM/PAM, .npy, JPEG, WebP or JPEG XL image"
CONTAINER = "QUO2 file or URL (http(s)://, s3://, ...)"
NO_LOSSY_TILE = "no tile took the lossy path: the output is lossless"
STDIN, STDOUT = "/dev/stdin", "/dev/stdout"


def int_range(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be an integer from {low} to {high}, not {text!r}")
        return value

    return parse


def input_path(text: str) -> str:
    """An input argument: `-` is standard input."""
    return STDIN if text == "-" else text


def output_path(text: str) -> str:
    """An output argument: `-` is standard output."""
    return STDOUT if text == "-" else text


def add_threads(command: argparse.ArgumentParser) -> None:
    command.add_argument("--threads", type=int_range(0, 1024), default=0, help="worker threads (0: automatic)")


def report_stream(*outputs: str | os.PathLike[str] | None) -> TextIO:
    """Where a command prints its summary: standard output, unless one of its
    outputs is standard output itself (`-`, /dev/stdout, or the pipe or file
    it goes to), whose bytes must stay the output's alone."""
    try:
        ours = os.fstat(sys.stdout.fileno())
    except (OSError, ValueError):  # closed, or not a file at all
        return sys.stdout
    for output in outputs:
        if output is not None and _same_file(output, ours):
            return sys.stderr
    return sys.stdout


def refuse_overwriting(output: str | os.PathLike[str], *inputs: str) -> None:
    """Refuses an output that is one of the input files itself, through
    whatever name or link: it would be replaced by what was read from it."""
    try:
        written = os.stat(output)
    except OSError:
        return  # a new file, or a URL
    if not stat.S_ISREG(written.st_mode):
        return
    for name in inputs:
        if _same_file(name, written):
            raise ValueError(f"cannot write {output}: it is the input {name} itself")


def _same_file(name: str | os.PathLike[str], other: os.stat_result) -> bool:
    try:
        mine = os.stat(name)
    except (OSError, ValueError):
        return False
    return (mine.st_dev, mine.st_ino) == (other.st_dev, other.st_ino)


def one_line(text: str) -> str:
    # Storage libraries may answer with several lines (an XML body, a list of attempts).
    return " ".join(text.split())


def note(text: str) -> None:
    print(f"quor2: note: {text}", file=sys.stderr)


def warn(text: str) -> None:
    print(f"quor2: warning: {text}", file=sys.stderr)


def add_picture(command: argparse.ArgumentParser, option: str, what: str) -> None:
    """The option of a PNG picture beside a command's text report (--map, --diff)."""
    command.add_argument(option, type=output_path, metavar="OUT.png",
                         help=f"write {what}; - writes standard output, and the text goes to standard error")


def picture_report(picture: str | None, *inputs: str) -> TextIO:
    """Checks the picture's name before any work (pictures are PNG: a file's
    name must say so, while standard output, a pipe or a device takes them
    as they are), and gives the stream the text report goes to."""
    if picture is not None:
        if Path(picture).suffix.lower() != ".png" and not writes_in_place(picture):
            raise ValueError(f"cannot write {picture}: pictures are written as .png")
        refuse_overwriting(picture, *inputs)
    return report_stream(picture)


def save_png(path: str, picture: Image.Image) -> None:
    with atomic_output(path) as f:
        picture.save(f, format="PNG")
