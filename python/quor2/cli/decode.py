"""`quor2 decode`: a QUO2 container, or a region of it, into an image file."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from quor2 import codec
from quor2.cli import inputs
from quor2.cli.common import (
    CONTAINER,
    add_threads,
    input_path,
    output_path,
    refuse_overwriting,
    report_stream,
    warn,
)
from quor2.cli.run import run_with_token
from quor2.codec import Raster, Roi
from quor2.io import OUTPUT_SUFFIXES, atomic_output, check_output_suffix, pnm, pnm_record, write_image
from quor2.reader import Reader

FORMATS = tuple(suffix.removeprefix(".") for suffix in OUTPUT_SUFFIXES)


def add_decode_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "decode", help="decode a QUO2 file into PNG, TIFF, PNM/PAM, .npy or QUO2")
    command.add_argument("input", type=input_path, help=f"{CONTAINER}; - reads standard input")
    command.add_argument("output", type=output_path,
                         help="image to write; the format follows the suffix; - writes standard output")
    command.add_argument("--format", choices=FORMATS,
                         help="the output's format, whatever its name (needed for - and other names without one)")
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
    suffix = _output_format(args.output, args.format)
    refuse_overwriting(args.output, args.input)
    report = report_stream(args.output)
    with inputs.open_container(args.input, "decode", args.threads) as container:
        raster, tiles = inputs.read_region(args.input, container, args.region)
    if suffix == ".quo2":
        _transcode(args.output, raster, container, args.threads)
        print(f"{args.output}: {raster.describe()}, {tiles} tiles decoded, stored lossless", file=report)
        return
    header = _netpbm_record(args.input, container.metadata)
    lost = pnm.not_kept(header, suffix, raster.channels)
    if lost != pnm.USUAL_HEADER:
        warn(f"{args.output} cannot hold the {lost.describe()} of {args.input}'s Netpbm source (.pam can)")
    write_image(args.output, raster, netpbm=header, format=suffix)
    print(f"{args.output}: {raster.describe()}, {tiles} tiles decoded", file=report)


def _output_format(output: str, format: str | None) -> str:
    if format is None and not Path(output).suffix:
        raise ValueError(f"cannot write {output}: the name gives no format; give one with --format")
    return check_output_suffix(output, format and f".{format}")


def _transcode(output: str, raster: Raster, container: Reader, threads: int) -> None:
    # The decoded samples stored exactly, with the container's metadata and
    # tile size: a lossy container loses nothing more, and a lossless one
    # nothing at all.
    data, _ = run_with_token(lambda token: codec.encode(
        raster, token=token, lossless=True, tile_size=container.tile_size, metadata=container.metadata,
        threads=threads))
    with atomic_output(output) as file:
        file.write(data)


def _netpbm_record(path: str, metadata: bytes) -> pnm.Header:
    try:
        return pnm_record.parse(metadata) or pnm.USUAL_HEADER
    except ValueError as error:
        warn(f"{path}: {error} in the metadata, ignored")
        return pnm.USUAL_HEADER
