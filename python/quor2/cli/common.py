"""What several commands share: exit statuses, argument types, the lines
they print besides their results, and the pictures they write."""

from __future__ import annotations

import argparse
import sys
from collections.abc import Callable
from pathlib import Path

from PIL import Image

from quor2.io import atomic_output

EXIT_ERROR = 1
EXIT_USAGE = 2
INPUTS = "PNG, TIFF, PGM/PPM/PAM, .npy, JPEG, WebP or JPEG XL image"
CONTAINER = "QUO2 file or URL (http(s)://, s3://, ...)"
NO_LOSSY_TILE = "no tile took the lossy path: the output is lossless"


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


def add_threads(command: argparse.ArgumentParser) -> None:
    command.add_argument("--threads", type=int_range(0, 1024), default=0, help="worker threads (0: automatic)")


def note(text: str) -> None:
    print(f"quor2: note: {text}", file=sys.stderr)


def warn(text: str) -> None:
    print(f"quor2: warning: {text}", file=sys.stderr)


def check_png(path: Path) -> None:
    if path.suffix.lower() != ".png":
        raise ValueError(f"cannot write {path}: pictures are written as .png")


def save_png(path: Path, picture: Image.Image) -> None:
    with atomic_output(path) as f:
        picture.save(f, format="PNG")
