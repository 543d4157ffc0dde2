"""`quor2 pyramid`: an OME-Zarr multiscale pyramid of QUO2 chunks (quor2.pyramid).

Registered by quor2.cli.tool; the pyramid package (Zarr, Dask) is
imported only when the command runs."""

from __future__ import annotations

import argparse
import os
from collections.abc import Callable
from typing import Any

from quor2 import codec
from quor2.cli.common import int_range
from quor2.distribution import needs_extra
from quor2.options import (
    MAX_SIDE,
    PYRAMID_CHUNK,
    PYRAMID_TILE_SIZE,
    QUALITY_MAX,
    QUALITY_MIN,
    TILE_SIZE_MAX,
    TILE_SIZE_MIN,
)

PYRAMID_PACKAGES = ("zarr", "numcodecs", "dask")  # the extra [pyramid]
SOURCES = ("image file (PNG, TIFF, PNM, .npy, ...; a TIFF may be a stack of t, c, z), QUO2 file or URL, "
           "or Zarr array (y, x[, c])")


def add_pyramid_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "pyramid", help="write an OME-Zarr multiscale pyramid whose chunks are QUO2 containers")
    command.add_argument("input", help=SOURCES)
    command.add_argument("output", help="Zarr directory to create")
    command.add_argument("--quality", type=int_range(QUALITY_MIN, QUALITY_MAX),
                         help=f"lossy quality {QUALITY_MIN}-{QUALITY_MAX} (default: lossless)")
    command.add_argument("--tile-size", type=int_range(TILE_SIZE_MIN, TILE_SIZE_MAX), default=PYRAMID_TILE_SIZE,
                         help=f"tile edge of each chunk's container, {TILE_SIZE_MIN}-{TILE_SIZE_MAX} "
                              f"(default {PYRAMID_TILE_SIZE}); levels stop at the first that fits in one tile")
    command.add_argument("--chunk", type=int_range(1, MAX_SIDE), default=PYRAMID_CHUNK,
                         help=f"chunk side, a multiple of the tile size (default {PYRAMID_CHUNK})")
    command.add_argument("--pixel-size", type=_per_axis(_number), metavar="SIZE|AXIS=SIZE,...",
                         help="physical pixel size: one number for y and x, or per axis, as z=2,y=0.325,x=0.325 "
                              "(t: the time step); overrides the file's")
    command.add_argument("--unit", type=_per_axis(str), metavar="UNIT|AXIS=UNIT,...",
                         help="unit of the sizes: one for every space axis (micrometer, µm, nm, mm, ...), or per "
                              "axis, as t=second; overrides the file's")
    command.add_argument("--channel-names", type=_names, metavar="NAME,NAME,...",
                         help="one name per channel, separated by commas; overrides the file's")
    command.add_argument("--no-progress", action="store_true", help="draw no progress bar")
    command.set_defaults(run=cmd_pyramid)


def _per_axis(value: Callable[[str], Any]) -> Callable[[str], Any]:
    """One value, or AXIS=VALUE pairs separated by commas."""

    def parse(text: str) -> Any:
        if "=" not in text:
            return value(text)
        pairs = [part.partition("=") for part in text.split(",")]
        if any(not axis.strip() or not sep or not item.strip() for axis, sep, item in pairs):
            raise argparse.ArgumentTypeError(f"must be one value or AXIS=VALUE pairs separated by commas, not {text!r}")
        return {axis.strip(): value(item.strip()) for axis, _, item in pairs}

    return parse


def _number(text: str) -> float:
    try:
        return float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"must be a number, not {text!r}") from None


def _names(text: str) -> list[str]:
    names = [name.strip() for name in text.split(",")]
    if not all(names):
        raise argparse.ArgumentTypeError(f"must be names separated by commas, none empty, not {text!r}")
    return names


def cmd_pyramid(args: argparse.Namespace) -> None:
    with needs_extra("pyramid", *PYRAMID_PACKAGES):
        from quor2.pyramid import build_pyramid

    pyramid = build_pyramid(args.input, args.output, quality=args.quality, tile_size=args.tile_size,
                            chunk=args.chunk, progress=not args.no_progress, pixel_size=args.pixel_size,
                            unit=args.unit, channel_names=args.channel_names)
    extent = dict(zip(pyramid.axes, pyramid.shapes[0], strict=True))
    image = codec.describe(extent["x"], extent["y"], extent["c"], pyramid.bit_depth)
    planes = " x ".join(f"{extent[a]} {a}" for a in "tz" if a in extent)
    coding = "lossless" if args.quality is None else f"quality {args.quality}"
    print(f"{args.output}: {len(pyramid.shapes)} levels of {image}{f', {planes} planes' if planes else ''}"
          f", chunks of {pyramid.chunk} x {pyramid.chunk}, {coding}, {_stored_bytes(args.output)} bytes")


def _stored_bytes(path: str) -> int:
    return sum(os.path.getsize(os.path.join(folder, name)) for folder, _, names in os.walk(path) for name in names)
