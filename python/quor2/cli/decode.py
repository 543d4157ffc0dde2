"""`quor2 decode`: a QUO2 container, or a region of it, into an image file."""

from __future__ import annotations

import argparse
from typing import Any

from quor2.cli import inputs
from quor2.cli.common import CONTAINER, add_threads, warn
from quor2.codec import Roi
from quor2.io import check_output_suffix, pnm, pnm_record, write_image


def add_decode_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "decode", help="decode a QUO2 file into PNG, TIFF, PNM/PAM or .npy")
    command.add_argument("input", help=CONTAINER)
    command.add_argument("output", help="image to write; the format follows the suffix")
    command.add_argument("--region", "--roi", type=_region, metavar="X,Y,W,H",
                         help="decode only this rectangle, reading only the tiles it meets (--roi: the old name)")
    add_threads(command)
    command.set_defaults(run=cmd_decode)


def _region(text: str) -> Roi:
    parts = text.split(",")
    if len(parts) != 4 or not all(p.strip().isdigit() for p in parts):
        raise argparse.ArgumentTypeError(f"must be four non-negative integers x,y,w,h, not {text!r}")
    x, y, w, h = (int(p) for p in parts)
    return x, y, w, h


def cmd_decode(args: argparse.Namespace) -> None:
    suffix = check_output_suffix(args.output)
    with inputs.open_container(args.input, "decode", args.threads) as container:
        raster, tiles = inputs.read_region(args.input, container, args.region)
    header = _netpbm_record(args.input, container.metadata)
    lost = pnm.not_kept(header, suffix, raster.channels)
    if lost != pnm.USUAL_HEADER:
        warn(f"{args.output} cannot hold the {lost.describe()} of {args.input}'s Netpbm source (.pam can)")
    write_image(args.output, raster, netpbm=header)
    print(f"{args.output}: {raster.describe()}, {tiles} tiles decoded")


def _netpbm_record(path: str, metadata: bytes) -> pnm.Header:
    try:
        return pnm_record.parse(metadata) or pnm.USUAL_HEADER
    except ValueError as error:
        warn(f"{path}: {error} in the metadata, ignored")
        return pnm.USUAL_HEADER
