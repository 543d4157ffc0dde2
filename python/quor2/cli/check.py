"""`quor2 check`: verifies QUO2 containers whole, as `zstd -t` does."""

from __future__ import annotations

import argparse
from typing import Any

from quor2 import codec
from quor2.cli import inputs
from quor2.cli.common import EXIT_ERROR, input_path
from quor2.cli.run import run_with_token
from quor2.container import expected_size


def add_check_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "check", help="verify QUO2 files: size, index, every tile's CRC-32, full decode")
    command.add_argument("inputs", nargs="+", type=input_path, metavar="FILE",
                         help="QUO2 files or URLs, each read whole; - reads standard input")
    command.set_defaults(run=cmd_check)


def cmd_check(args: argparse.Namespace) -> int:
    """One line per file; goes on past a damaged one, like zstd -t. Bytes
    after the last payload, which no reader looks at, are a warning on the
    line, not damage."""
    damaged = False
    for path in args.inputs:
        problem, tiles, extra = _verify(path)
        warning = f"; warning: {extra} bytes after the last payload" if extra else ""
        print(f"{path}: {problem or f'ok ({tiles} tiles)'}{warning}")
        damaged = damaged or problem is not None
    return EXIT_ERROR if damaged else 0


def _verify(path: str) -> tuple[str | None, int, int]:
    """What is wrong with the file, or None; how many tiles it has; and how
    many bytes follow its last payload."""
    try:
        data = inputs.read_whole(path)
    except Exception as error:  # a missing file, a network or storage failure
        return inputs.reason(path, error), 0, 0
    size = expected_size(data)
    if size is not None and len(data) < size[0]:
        return f"truncated: {len(data)} of {'' if size[1] else 'at least '}{size[0]} bytes", 0, 0
    extra = len(data) - size[0] if size is not None else 0
    try:
        info = codec.inspect(data)
    except RuntimeError as error:
        return str(error), 0, 0
    tiles = len(info.entries)
    damaged = codec.damaged_tiles(data, info)
    if damaged:
        first = damaged[0]
        return (f"{len(damaged)} of {tiles} tiles fail their CRC-32, the first at x {first.x}, y {first.y}", tiles,
                extra)
    try:
        run_with_token(lambda token: codec.decode(data, token=token))
    except ValueError as error:
        return f"cannot decode: {error}", tiles, extra
    return None, tiles, extra
