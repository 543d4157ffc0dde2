"""quor2: encode, decode, inspect, check and compare QUO2 images, build pyramids, view them in a browser."""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
import warnings
from collections.abc import Callable, Sequence
from pathlib import Path
from typing import NoReturn

from PIL import Image

from quor2 import codec, maps
from quor2.cli import inputs
from quor2.cli.pyramid import add_pyramid_command
from quor2.cli.run import Cancelled, run_with_token
from quor2.cli.view import add_view_command
from quor2.codec import CodecStats, ContainerInfo, Raster, Roi, as_raster
from quor2.io import (
    OTHER_IMAGE_SUFFIXES,
    atomic_output,
    check_output_suffix,
    pnm,
    pnm_record,
    read_image,
    read_image_with_header,
    write_image,
)
from quor2.options import (
    BIT_DEPTHS,
    CODECS,
    ENCODE_DEFAULTS,
    ENTROPY_ZSTD,
    FLAG_DECORRELATED,
    FLAG_LOSSLESS,
    MAGIC,
    METHOD_NAMES,
    PRESETS,
    QUALITY_MAX,
    QUALITY_MIN,
    TILE_SIZE_MAX,
    TILE_SIZE_MIN,
    check_metadata,
)
from quor2.reader import Reader
from quor2.sources import RangeIgnoredWarning

EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_CANCELLED = 128 + signal.SIGINT  # what shells report for Ctrl-C
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE
INPUTS = "PNG, TIFF, PGM/PPM/PAM, .npy, JPEG, WebP or JPEG XL image"
CONTAINER = "QUO2 file or URL (http(s)://, s3://, ...)"
NO_LOSSY_TILE = "no tile took the lossy path: the output is lossless"


class _Parser(argparse.ArgumentParser):
    # One line on stderr, like every other error of the tool.
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _int_range(low: int, high: int) -> Callable[[str], int]:
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be an integer from {low} to {high}, not {text!r}")
        return value

    return parse


def _region(text: str) -> Roi:
    parts = text.split(",")
    if len(parts) != 4 or not all(p.strip().isdigit() for p in parts):
        raise argparse.ArgumentTypeError(f"must be four non-negative integers x,y,w,h, not {text!r}")
    x, y, w, h = (int(p) for p in parts)
    return x, y, w, h


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quor2", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)

    def add_threads(command: argparse.ArgumentParser) -> None:
        command.add_argument("--threads", type=_int_range(0, 1024), default=0,
                             help="worker threads (0: automatic)")

    quality = ENCODE_DEFAULTS["quality"]
    encode = commands.add_parser("encode", help=f"encode a {INPUTS} into a QUO2 file")
    encode.add_argument("input", help=INPUTS)
    encode.add_argument("output", help="QUO2 file to write")
    loss = encode.add_mutually_exclusive_group()
    loss.add_argument("--quality", type=_int_range(QUALITY_MIN, QUALITY_MAX), default=quality,
                      help=f"lossy quality {QUALITY_MIN}-{QUALITY_MAX} (default {quality})")
    loss.add_argument("--lossless", action="store_true", help="store the samples exactly")
    encode.add_argument("--preset", choices=PRESETS, default=ENCODE_DEFAULTS["preset"], help="search effort")
    encode.add_argument("--codec", choices=CODECS, default=ENCODE_DEFAULTS["codec"], help="tile method, or auto")
    encode.add_argument("--tile-size", type=_int_range(TILE_SIZE_MIN, TILE_SIZE_MAX),
                        default=ENCODE_DEFAULTS["tile_size"], help=f"tile edge, {TILE_SIZE_MIN}-{TILE_SIZE_MAX}")
    encode.add_argument("--bit-depth", type=int, choices=BIT_DEPTHS,
                        help="sample precision (default: the file's own)")
    add_threads(encode)
    encode.add_argument("--metadata", type=Path, metavar="FILE", help="bytes to store in the container")
    encode.add_argument("--force", action="store_true",
                        help="write even when OUT's suffix names another image format")
    encode.set_defaults(run=cmd_encode)

    decode = commands.add_parser("decode", help="decode a QUO2 file into PNG, TIFF, PNM/PAM or .npy")
    decode.add_argument("input", help=CONTAINER)
    decode.add_argument("output", help="image to write; the format follows the suffix")
    decode.add_argument("--region", "--roi", type=_region, metavar="X,Y,W,H",
                        help="decode only this rectangle, reading only the tiles it meets (--roi: the old name)")
    add_threads(decode)
    decode.set_defaults(run=cmd_decode)

    info = commands.add_parser("info", help="show a QUO2 file's header and tiles, reading its head alone")
    info.add_argument("input", help=CONTAINER)
    info.add_argument("--map", type=Path, metavar="OUT.png",
                      help="write the tile map over the image (reads and decodes every tile)")
    info.set_defaults(run=cmd_info)

    check = commands.add_parser("check", help="verify QUO2 files: index, every tile's CRC-32, full decode")
    check.add_argument("inputs", nargs="+", metavar="FILE", help="QUO2 files or URLs, each read whole")
    check.set_defaults(run=cmd_check)

    compare = commands.add_parser("compare", help="measure the difference of two images at full depth")
    compare.add_argument("first", help="image or QUO2 file")
    compare.add_argument("second", help="image or QUO2 file")
    compare.add_argument("--diff", type=Path, metavar="OUT.png", help="write a heat map of the errors")
    compare.set_defaults(run=cmd_compare)
    add_pyramid_command(commands, _int_range)
    add_view_command(commands, _int_range)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        with warnings.catch_warnings():
            # A source warns once itself; here that is one line like the tool's own.
            warnings.simplefilter("always", RangeIgnoredWarning)
            warnings.showwarning = _show_warning
            status: int = args.run(args) or 0
        sys.stdout.flush()  # a closed pipe is reported here, not at exit
    except (Cancelled, KeyboardInterrupt):
        print("quor2: cancelled", file=sys.stderr)
        return EXIT_CANCELLED
    except BrokenPipeError:
        # The reader (say, head) is gone: end quietly, as a plain SIGPIPE would.
        os.dup2(os.open(os.devnull, os.O_WRONLY), sys.stdout.fileno())
        return EXIT_BROKEN_PIPE
    except OSError as error:
        print(f"quor2: error: {_os_message(error)}", file=sys.stderr)
        return EXIT_ERROR
    except Exception as error:  # every failure is one line, never a traceback
        print(f"quor2: error: {str(error) or type(error).__name__}", file=sys.stderr)
        return EXIT_ERROR
    return status


def _note(text: str) -> None:
    print(f"quor2: note: {text}", file=sys.stderr)


def _warn(text: str) -> None:
    print(f"quor2: warning: {text}", file=sys.stderr)


def _show_warning(message: Warning | str, *args: object, **kwargs: object) -> None:
    _warn(str(message))


def _os_message(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def cmd_encode(args: argparse.Namespace) -> None:
    suffix = Path(args.output).suffix.lower()
    if suffix in OTHER_IMAGE_SUFFIXES and not args.force:
        raise ValueError(f"cannot write {args.output}: {suffix} names another image format; "
                         "QUO2 files end in .quo2 (--force writes it anyway)")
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
            source, token=token, quality=QUALITY_MAX if args.lossless else args.quality, lossless=args.lossless,
            preset=args.preset, codec=args.codec, tile_size=args.tile_size, threads=args.threads,
            metadata=metadata))
    except ValueError as error:
        raise ValueError(f"cannot encode {args.input}: {error}") from None
    with atomic_output(args.output) as f:
        f.write(data)
    bits = 8 * len(data) / (source.width * source.height)
    print(f"{args.output}: {len(data)} bytes, {bits:.3f} bits per pixel, "
          f"tiles {_counts(stats)}, {stats['effective_threads']} threads")
    if not args.lossless and stats["wavelet"] == 0:
        _note(NO_LOSSY_TILE)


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


def cmd_decode(args: argparse.Namespace) -> None:
    suffix = check_output_suffix(args.output)
    with inputs.open_container(args.input, "decode", args.threads) as container:
        raster, tiles = _read(args.input, container, args.region)
    header = _netpbm_record(args.input, container.metadata)
    lost = pnm.not_kept(header, suffix, raster.channels)
    if lost != pnm.USUAL_HEADER:
        _warn(f"{args.output} cannot hold the {lost.describe()} of {args.input}'s Netpbm source (.pam can)")
    write_image(args.output, raster, netpbm=header)
    print(f"{args.output}: {raster.describe()}, {tiles} tiles decoded")


def _netpbm_record(path: str, metadata: bytes) -> pnm.Header:
    try:
        return pnm_record.parse(metadata) or pnm.USUAL_HEADER
    except ValueError as error:
        _warn(f"{path}: {error} in the metadata, ignored")
        return pnm.USUAL_HEADER


def _read(name: str, container: Reader, region: Roi | None) -> tuple[Raster, int]:
    """The samples of a region (None: the whole image) of the container
    `name`, fetching only the tiles it meets, and how many were decoded."""
    x, y, width, height = region or (0, 0, container.width, container.height)
    with inputs.naming(name, "decode"):
        tiles = len(container.plan(x, y, width, height)["tiles"])
        pixels = run_with_token(lambda token: container.read_region(x, y, width, height, token=token))
    return Raster(pixels, container.bit_depth), tiles


def _decode(path: str) -> Raster:
    with inputs.open_container(path, "decode") as container:
        return _read(path, container, None)[0]


def cmd_info(args: argparse.Namespace) -> None:
    if args.map:
        _check_png(args.map)
    with inputs.open_container(args.input, "read") as container:
        info = _head_info(container)
        _print_info(args.input, container.container_size, info)
        if args.map:
            image = _read(args.input, container, None)[0]
            _save_png(args.map, maps.tile_map(info, image))
            print(f"tile map   {args.map}")


def _head_info(container: Reader) -> ContainerInfo:
    return ContainerInfo(container.flags, container.bit_depth, container.channels, container.width,
                         container.height, container.tile_size, container.metadata, container.entries)


def _print_info(name: str, size: int, info: ContainerInfo) -> None:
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
        print(f"{label:<10} {text}")


def _describe_record(metadata: bytes) -> str:
    try:
        header = pnm_record.parse(metadata)
    except ValueError as error:
        return f" ({error})"
    return f" (Netpbm record: {header.describe()})" if header else ""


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


def cmd_compare(args: argparse.Namespace) -> None:
    if args.diff:
        _check_png(args.diff)
    first, second = _load_for_compare(args.first), _load_for_compare(args.second)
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
        _save_png(args.diff, maps.heat_map(result["difference"], first.width, first.height,
                                           first.channels, bit_depth))
        print(f"{'heat map':<14} {args.diff}")


def _load_for_compare(path: str) -> Raster:
    with open(path, "rb") as f:
        is_container = f.read(4) == MAGIC
    return _decode(path) if is_container else read_image(path)


def _check_png(path: Path) -> None:
    if path.suffix.lower() != ".png":
        raise ValueError(f"cannot write {path}: pictures are written as .png")


def _save_png(path: Path, picture: Image.Image) -> None:
    with atomic_output(path) as f:
        picture.save(f, format="PNG")


def _counts(stats: CodecStats) -> str:
    return ", ".join(f"{name} {count}" for name, count in zip(METHOD_NAMES, codec.tile_counts(stats), strict=True))
