"""`quor2 encode`: an image file into a QUO2 container."""

from __future__ import annotations

import argparse
from pathlib import Path
from typing import Any

from quor2 import codec
from quor2.cli.common import (
    INPUTS,
    NO_LOSSY_TILE,
    add_threads,
    input_path,
    int_range,
    note,
    output_path,
    refuse_overwriting,
    report_stream,
)
from quor2.cli.run import run_with_token
from quor2.codec import CodecStats, as_raster
from quor2.io import OTHER_IMAGE_SUFFIXES, atomic_output, pnm, pnm_record, read_image_with_header
from quor2.options import (
    BIT_DEPTHS,
    CODECS,
    ENCODE_DEFAULTS,
    METHOD_NAMES,
    PRESETS,
    QUALITY_MAX,
    QUALITY_MIN,
    TILE_SIZE_MAX,
    TILE_SIZE_MIN,
    check_metadata,
    preset_name,
)


def add_encode_command(commands: Any) -> None:
    command: argparse.ArgumentParser = commands.add_parser("encode", help=f"encode a {INPUTS} into a QUO2 file")
    command.add_argument("input", type=input_path, help=f"{INPUTS}; - reads standard input")
    command.add_argument("output", type=output_path, help="QUO2 file to write; - writes standard output")
    loss = command.add_mutually_exclusive_group()
    loss.add_argument("--quality", type=int_range(QUALITY_MIN, QUALITY_MAX),
                      help=f"code lossy at this quality, {QUALITY_MIN}-{QUALITY_MAX} (default: lossless)")
    loss.add_argument("--lossless", action="store_true", help="store the samples exactly (the default)")
    command.add_argument("--preset", type=preset_name, choices=PRESETS, default=ENCODE_DEFAULTS["preset"],
                         help="search effort, in any case")
    command.add_argument("--codec", choices=CODECS, default=ENCODE_DEFAULTS["codec"], help="tile method, or auto")
    command.add_argument("--tile-size", type=int_range(TILE_SIZE_MIN, TILE_SIZE_MAX),
                         default=ENCODE_DEFAULTS["tile_size"], help=f"tile edge, {TILE_SIZE_MIN}-{TILE_SIZE_MAX}")
    command.add_argument("--bit-depth", type=int, choices=BIT_DEPTHS,
                         help="sample precision (default: the file's own)")
    add_threads(command)
    command.add_argument("--metadata", type=Path, metavar="FILE", help="bytes to store in the container")
    command.add_argument("--force", action="store_true",
                         help="write even when OUT's suffix names another image format")
    command.set_defaults(run=cmd_encode)


def cmd_encode(args: argparse.Namespace) -> None:
    suffix = Path(args.output).suffix.lower()
    if suffix in OTHER_IMAGE_SUFFIXES and not args.force:
        raise ValueError(f"cannot write {args.output}: {suffix} names another image format; "
                         "QUO2 files end in .quo2 (--force writes it anyway)")
    refuse_overwriting(args.output, args.input)
    source, header = read_image_with_header(args.input)
    metadata = args.metadata.read_bytes() if args.metadata else b""
    try:
        check_metadata(metadata)
    except ValueError as error:
        raise ValueError(f"{args.metadata}: {error}") from None
    try:
        if args.bit_depth is not None:
            source = as_raster(source.pixels, args.bit_depth)
        kept = pnm.beyond_defaults(header, source.bit_depth, source.channels)
        metadata = _with_netpbm_record(kept, metadata, args.metadata)
        data, stats = run_with_token(lambda token: codec.encode(
            source, token=token, quality=args.quality, preset=args.preset, codec=args.codec,
            tile_size=args.tile_size, threads=args.threads, metadata=metadata))
    except ValueError as error:
        raise ValueError(f"cannot encode {args.input}: {error}") from None
    report = report_stream(args.output)
    with atomic_output(args.output) as f:
        f.write(data)
    bits = 8 * len(data) / (source.width * source.height)
    print(f"{args.output}: {len(data)} bytes, {bits:.3f} bits per pixel, "
          f"tiles {_counts(stats)}, {stats['effective_threads']} threads", file=report)
    if args.quality is not None and stats["wavelet"] == 0:
        note(NO_LOSSY_TILE)


def _with_netpbm_record(kept: pnm.Header, metadata: bytes, metadata_path: Path | None) -> bytes:
    """The container's metadata: the user's, or the record of what the
    source's Netpbm header says beyond the bit depth and channels. There is
    one block, so asking for both is refused rather than dropping either."""
    if kept == pnm.USUAL_HEADER:
        return metadata
    if metadata_path is not None:
        raise ValueError(f"its {kept.describe()} is kept in the container's metadata, so --metadata "
                         f"{metadata_path} cannot be stored too; convert the file to maxval 255, 1023 or "
                         "65535 and the usual TUPLTYPE, or leave out --metadata")
    return pnm_record.record_for(kept)


def _counts(stats: CodecStats) -> str:
    return ", ".join(f"{name} {count}" for name, count in zip(METHOD_NAMES, codec.tile_counts(stats), strict=True))
