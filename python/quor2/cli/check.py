"""`quor2 check`: verifies QUO2 containers whole, as `zstd -t` does."""

from __future__ import annotations

import argparse
from typing import Any

from quor2 import codec
from quor2.cli import inputs
from quor2.cli.common import EXIT_ERROR
from quor2.cli.run import run_with_token


def add_check_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "check", help="verify QUO2 files: index, every tile's CRC-32, full decode")
    command.add_argument("inputs", nargs="+", metavar="FILE", help="QUO2 files or URLs, each read whole")
    command.set_defaults(run=cmd_check)


def cmd_check(args: argparse.Namespace) -> int:
    """One line per file; goes on past a damaged one, like zstd -t."""
    damaged = False
    for path in args.inputs:
        problem, tiles = _verify(path)
        print(f"{path}: {problem or f'ok ({tiles} tiles)'}")
        damaged = damaged or problem is not None
    return EXIT_ERROR if damaged else 0


def _verify(path: str) -> tuple[str | None, int]:
    """What is wrong with the file, or None; and how many tiles it has."""
    try:
        data = inputs.read_whole(path)
    except Exception as error:  # a missing file, a network or storage failure
        return inputs.reason(path, error), 0
    try:
        info = codec.inspect(data)
    except RuntimeError as error:
        return str(error), 0
    tiles = len(info.entries)
    damaged = codec.damaged_tiles(data, info)
    if damaged:
        first = damaged[0]
        return f"{len(damaged)} of {tiles} tiles fail their CRC-32, the first at x {first.x}, y {first.y}", tiles
    try:
        run_with_token(lambda token: codec.decode(data, token=token))
    except ValueError as error:
        return f"cannot decode: {error}", tiles
    return None, tiles
