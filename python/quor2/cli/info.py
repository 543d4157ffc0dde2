"""`quor2 info`: a QUO2 container's header and tiles, from its head alone."""

from __future__ import annotations

import argparse
from typing import Any, TextIO

from quor2 import codec, maps
from quor2.cli import inputs
from quor2.cli.common import CONTAINER, NO_LOSSY_TILE, add_picture, input_path, picture_report, save_png
from quor2.codec import ContainerInfo
from quor2.io import pnm_record
from quor2.options import ENTROPY_ZSTD, FLAG_DECORRELATED, FLAG_LOSSLESS, METHOD_NAMES
from quor2.reader import Reader


def add_info_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser(
        "info", help="show a QUO2 file's header and tiles, reading its head alone")
    command.add_argument("input", type=input_path, help=f"{CONTAINER}; - reads standard input")
    add_picture(command, "--map", "the tile map over the image (reads and decodes every tile)")
    command.set_defaults(run=cmd_info)


def cmd_info(args: argparse.Namespace) -> None:
    report = picture_report(args.map, args.input)
    with inputs.open_container(args.input, "read") as container:
        info = _head_info(container)
        _print_info(args.input, container.container_size, info, report)
        if args.map:
            image = inputs.read_region(args.input, container, None)[0]
            save_png(args.map, maps.tile_map(info, image))
            print(f"tile map   {args.map}", file=report)


def _head_info(container: Reader) -> ContainerInfo:
    return ContainerInfo(container.flags, container.bit_depth, container.channels, container.width,
                         container.height, container.tile_size, container.metadata, container.entries)


def _print_info(name: str, size: int, info: ContainerInfo, report: TextIO) -> None:
    entries = info.entries
    counts = [sum(1 for e in entries if e.mode == mode) for mode in range(len(METHOD_NAMES))]
    compressed = sum(1 for e in entries if e.entropy == ENTROPY_ZSTD)
    flags = info.flags
    notes = [name for bit, name in ((FLAG_LOSSLESS, "lossless"), (FLAG_DECORRELATED, "color decorrelated"))
             if flags & bit]
    if not flags & FLAG_LOSSLESS and counts[METHOD_NAMES.index("wavelet")] == 0:
        notes.append(f"lossy encode, but {NO_LOSSY_TILE}")
    columns = -(-info.width // info.tile_size)
    rows = -(-info.height // info.tile_size)
    lines = [
        ("file", f"{name} ({size} bytes)"),
        ("image", codec.describe(info.width, info.height, info.channels, info.bit_depth)),
        ("flags", f"0x{flags:02x}" + (f" ({', '.join(notes)})" if notes else "")),
        ("tile size", f"{info.tile_size} ({columns} x {rows} = {len(entries)} tiles)"),
        ("tiles", ", ".join(f"{n} {c}" for n, c in zip(METHOD_NAMES, counts, strict=True))),
        ("zstd", f"{compressed} of {len(entries)} payloads"),
        ("payloads", f"{sum(e.size for e in entries)} bytes, not checked (quor2 check reads them)"),
        ("metadata", f"{len(info.metadata)} bytes" + _describe_record(info.metadata)),
    ]
    for label, text in lines:
        print(f"{label:<10} {text}", file=report)


def _describe_record(metadata: bytes) -> str:
    try:
        header = pnm_record.parse(metadata)
    except ValueError as error:
        return f" ({error})"
    return f" (Netpbm record: {header.describe()})" if header else ""
