"""`quor2 compare`: the difference of two images at full depth."""

from __future__ import annotations

import argparse
import math
from pathlib import Path
from typing import Any

from quor2 import codec, maps
from quor2.cli import inputs
from quor2.cli.common import check_png, save_png
from quor2.codec import Raster
from quor2.io import read_image
from quor2.options import MAGIC


def add_compare_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "compare", help="measure the difference of two images at full depth")
    command.add_argument("first", help="image or QUO2 file")
    command.add_argument("second", help="image or QUO2 file")
    command.add_argument("--diff", type=Path, metavar="OUT.png", help="write a heat map of the errors")
    command.set_defaults(run=cmd_compare)


def cmd_compare(args: argparse.Namespace) -> None:
    if args.diff:
        check_png(args.diff)
    first, second = _load(args.first), _load(args.second)
    if first.pixels.shape != second.pixels.shape or first.pixels.itemsize != second.pixels.itemsize:
        raise ValueError(f"images differ: {first.describe()} against {second.describe()}")
    # A 16-bit file may hold 10-bit samples; a 10-bit container may not hold more.
    bit_depth = min(first.bit_depth, second.bit_depth)
    result = codec.compare(first, second, bit_depth)
    psnr = result["psnr"]
    print(f"{'mse':<14} {result['mse']:.6g}")
    print(f"{'maximum error':<14} {result['maximum_error']}")
    print(f"{'psnr':<14} " + ("inf (identical)" if math.isinf(psnr) else f"{psnr:.2f} dB"))
    if args.diff:
        save_png(args.diff, maps.heat_map(result["difference"], first.width, first.height,
                                          first.channels, bit_depth))
        print(f"{'heat map':<14} {args.diff}")


def _load(path: str) -> Raster:
    with open(path, "rb") as f:
        is_container = f.read(4) == MAGIC
    return inputs.decode_whole(path) if is_container else read_image(path)
