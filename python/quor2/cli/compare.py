"""`quor2 compare`: the difference of two images at full depth."""

from __future__ import annotations

import argparse
import math
import os
from typing import Any

from quor2 import codec, maps
from quor2.cli import inputs
from quor2.cli.common import add_picture, input_path, picture_report, save_png
from quor2.codec import Raster
from quor2.io import read_image
from quor2.options import MAGIC


def add_compare_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "compare", help="measure the difference of two images at full depth")
    command.add_argument("first", type=input_path, help="image or QUO2 file; - reads standard input")
    command.add_argument("second", type=input_path, help="image or QUO2 file")
    add_picture(command, "--diff", "a heat map of the errors")
    command.set_defaults(run=cmd_compare)


def cmd_compare(args: argparse.Namespace) -> None:
    report = picture_report(args.diff, args.first, args.second)
    first, second = _load(args.first), _load(args.second)
    if first.pixels.shape != second.pixels.shape or first.pixels.itemsize != second.pixels.itemsize:
        raise ValueError(f"images differ: {first.describe()} against {second.describe()}")
    # A 16-bit file may hold 10-bit samples; a 10-bit container may not hold more.
    bit_depth = min(first.bit_depth, second.bit_depth)
    result = codec.compare(first, second, bit_depth)
    psnr = result["psnr"]
    print(f"{'mse':<14} {result['mse']:.6g}", file=report)
    print(f"{'maximum error':<14} {result['maximum_error']}", file=report)
    print(f"{'psnr':<14} " + ("inf (identical)" if math.isinf(psnr) else f"{psnr:.2f} dB"), file=report)
    if args.diff:
        save_png(args.diff, maps.heat_map(result["difference"], first.width, first.height,
                                          first.channels, bit_depth))
        print(f"{'heat map':<14} {args.diff}", file=report)


def _load(path: str) -> Raster:
    if os.path.isfile(path):
        with open(path, "rb") as f:
            if f.read(4) == MAGIC:
                return inputs.decode_whole(path)
    return read_image(path)  # reads a pipe once, container or not
