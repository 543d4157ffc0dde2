"""quor2: encode, decode, inspect and compare QUO2 images from the shell."""

from __future__ import annotations

import argparse
import math
import os
import signal
import sys
from collections.abc import Mapping, Sequence
from pathlib import Path
from typing import Any, NoReturn

import numpy as np

import quor_v2_cpp
from quor2_cli import images, maps
from quor2_cli.run import Cancelled, run_with_token

EXIT_ERROR = 1
EXIT_USAGE = 2
EXIT_CANCELLED = 128 + signal.SIGINT  # what shells report for Ctrl-C
EXIT_BROKEN_PIPE = 128 + signal.SIGPIPE

PRESETS = ("Fast", "Balanced", "Extreme")
CODECS = ("auto", "raw", "predictive", "palette", "wavelet")
MAX_METADATA = 16 * 1024 * 1024
MAX_IMAGE_SIDE = 65535
QUO2_MAGIC = b"QUO2"


class _Parser(argparse.ArgumentParser):
    # One line on stderr, like every other error of the tool.
    def error(self, message: str) -> NoReturn:
        self.exit(EXIT_USAGE, f"{self.prog}: error: {message}\n")


def _int_range(low: int, high: int):
    def parse(text: str) -> int:
        try:
            value = int(text)
        except ValueError:
            value = low - 1
        if not low <= value <= high:
            raise argparse.ArgumentTypeError(f"must be an integer from {low} to {high}, not {text!r}")
        return value

    return parse


def _roi(text: str) -> tuple[int, int, int, int]:
    parts = text.split(",")
    if len(parts) != 4 or not all(p.strip().isdigit() for p in parts):
        raise argparse.ArgumentTypeError(f"must be four non-negative integers x,y,w,h, not {text!r}")
    x, y, w, h = (int(p) for p in parts)
    return x, y, w, h


def build_parser() -> argparse.ArgumentParser:
    parser = _Parser(prog="quor2", description=__doc__)
    commands = parser.add_subparsers(dest="command", required=True, parser_class=_Parser)
    threads = {"type": _int_range(0, 1024), "default": 0, "help": "worker threads (0: automatic)"}

    encode = commands.add_parser("encode", help="encode a PNG, TIFF or .npy image into a QUO2 file")
    encode.add_argument("input", help="PNG, TIFF (8 or 16 bit) or .npy image")
    encode.add_argument("output", help="QUO2 file to write")
    loss = encode.add_mutually_exclusive_group()
    loss.add_argument("--quality", type=_int_range(1, 10), default=8, help="lossy quality 1-10 (default 8)")
    loss.add_argument("--lossless", action="store_true", help="store the samples exactly")
    encode.add_argument("--preset", choices=PRESETS, default="Balanced", help="search effort")
    encode.add_argument("--codec", choices=CODECS, default="auto", help="tile method, or auto")
    encode.add_argument("--tile-size", type=_int_range(16, 256), default=64, help="tile edge, 16-256")
    encode.add_argument("--bit-depth", type=int, choices=(8, 10, 16),
                        help="sample precision (default: 8 for uint8 images, 16 for uint16)")
    encode.add_argument("--threads", **threads)
    encode.add_argument("--metadata", type=Path, metavar="FILE", help="bytes to store in the container")
    encode.set_defaults(run=cmd_encode)

    decode = commands.add_parser("decode", help="decode a QUO2 file into PNG, TIFF or .npy")
    decode.add_argument("input", help="QUO2 file")
    decode.add_argument("output", help="image to write; the format follows the suffix")
    decode.add_argument("--roi", type=_roi, metavar="X,Y,W,H", help="decode only this region")
    decode.add_argument("--threads", **threads)
    decode.set_defaults(run=cmd_decode)

    info = commands.add_parser("info", help="show a QUO2 file's header and tiles")
    info.add_argument("input", help="QUO2 file")
    info.add_argument("--map", type=Path, metavar="OUT.png", help="write the tile map")
    info.set_defaults(run=cmd_info)

    compare = commands.add_parser("compare", help="measure the difference of two images")
    compare.add_argument("first", help="image or QUO2 file")
    compare.add_argument("second", help="image or QUO2 file")
    compare.add_argument("--diff", type=Path, metavar="OUT.png", help="write a heat map of the errors")
    compare.set_defaults(run=cmd_compare)
    return parser


def main(argv: Sequence[str] | None = None) -> int:
    args = build_parser().parse_args(argv)
    try:
        args.run(args)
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
    return 0


def _os_message(error: OSError) -> str:
    if error.filename is not None and error.strerror:
        return f"{error.filename}: {error.strerror}"
    return str(error)


def cmd_encode(args: argparse.Namespace) -> None:
    source = images.read_image(args.input)
    bit_depth = _encode_depth(source, args.bit_depth)
    if max(source.width, source.height) > MAX_IMAGE_SIDE or source.channels > 16:
        raise ValueError(f"{args.input}: QUO2 holds up to {MAX_IMAGE_SIDE} pixels a side and 16 channels, "
                         f"not {source.describe()}")
    metadata = args.metadata.read_bytes() if args.metadata else b""
    if len(metadata) > MAX_METADATA:
        raise ValueError(f"{args.metadata}: metadata is larger than 16 MiB")
    data, stats = run_with_token(lambda token: quor_v2_cpp.encode_image(
        pixels=source.pixels, width=source.width, height=source.height,
        channels=source.channels, bit_depth=bit_depth,
        quality=10 if args.lossless else args.quality, lossless=args.lossless,
        preset=args.preset, codec=args.codec, tile_size=args.tile_size,
        threads=args.threads, metadata=metadata, token=token))
    with images.atomic_output(args.output) as f:
        f.write(data)
    bits = 8 * len(data) / (source.width * source.height)
    print(f"{args.output}: {len(data)} bytes, {bits:.3f} bits per pixel, "
          f"tiles {_counts(stats)}, {stats['effective_threads']} threads")


def _encode_depth(source: images.Raster, wanted: int | None) -> int:
    if wanted is None:
        return source.bit_depth
    if (wanted == 8) != (source.bit_depth == 8):
        raise ValueError(f"--bit-depth {wanted} does not fit {source.bit_depth}-bit samples")
    if wanted == 10 and int(source.pixels.max()) > 1023:
        raise ValueError("--bit-depth 10: the image has samples above 1023")
    return wanted


def cmd_decode(args: argparse.Namespace) -> None:
    images.check_output_suffix(args.output)
    raster, stats = _decode(Path(args.input).read_bytes(), args.roi, args.threads)
    images.write_image(args.output, raster)
    tiles = sum(stats[name] for name in maps.METHOD_NAMES)
    print(f"{args.output}: {raster.describe()}, {tiles} tiles decoded")


def _decode(data: bytes, roi: tuple[int, int, int, int] | None = None,
            threads: int = 0) -> tuple[images.Raster, Mapping[str, Any]]:
    result = run_with_token(lambda token: quor_v2_cpp.decode_image(
        data=data, roi=roi, threads=threads, token=token))
    raster = images.raster_from_bytes(result["pixels"], result["width"], result["height"],
                                      result["channels"], result["bit_depth"])
    return raster, result["stats"]


def cmd_info(args: argparse.Namespace) -> None:
    data = Path(args.input).read_bytes()
    info = quor_v2_cpp.inspect_container(data)
    entries = info["entries"]
    counts = [sum(1 for e in entries if e[4] == mode) for mode in range(len(maps.METHOD_NAMES))]
    compressed = sum(1 for e in entries if e[5] == 1)
    flags = info["flags"]
    notes = [name for bit, name in ((1, "lossless"), (2, "colour decorrelated")) if flags & bit]
    columns = -(-info["width"] // info["tile_size"])
    rows = -(-info["height"] // info["tile_size"])
    lines = [
        ("file", f"{args.input} ({len(data)} bytes)"),
        ("image", f"{info['width']} x {info['height']}, {info['channels']} channels, "
                  f"{info['bit_depth']}-bit"),
        ("flags", f"0x{flags:02x}" + (f" ({', '.join(notes)})" if notes else "")),
        ("tile size", f"{info['tile_size']} ({columns} x {rows} = {len(entries)} tiles)"),
        ("tiles", ", ".join(f"{n} {c}" for n, c in zip(maps.METHOD_NAMES, counts))),
        ("zstd", f"{compressed} of {len(entries)} payloads"),
        ("payloads", f"{sum(e[9] for e in entries)} bytes"),
        ("metadata", f"{len(info['metadata'])} bytes"),
    ]
    for label, text in lines:
        print(f"{label:<10} {text}")
    if args.map:
        _check_png(args.map)
        images.save_png(args.map, maps.tile_map(info))
        print(f"tile map   {args.map}")


def cmd_compare(args: argparse.Namespace) -> None:
    if args.diff:
        _check_png(args.diff)
    first, second = _load_for_compare(args.first), _load_for_compare(args.second)
    if first.pixels.shape != second.pixels.shape or first.pixels.itemsize != second.pixels.itemsize:
        raise ValueError(f"images differ: {first.describe()} against {second.describe()}")
    # A 16-bit file may hold 10-bit samples; a 10-bit container may not hold more.
    bit_depth = min(first.bit_depth, second.bit_depth)
    result = quor_v2_cpp.compare_images(first=first.pixels, second=second.pixels,
                                        width=first.width, height=first.height,
                                        channels=first.channels, bit_depth=bit_depth)
    psnr = result["psnr"]
    print(f"{'mse':<14} {result['mse']:.6g}")
    print(f"{'maximum error':<14} {result['maximum_error']}")
    print(f"{'psnr':<14} " + ("inf (identical)" if math.isinf(psnr) else f"{psnr:.2f} dB"))
    if args.diff:
        images.save_png(args.diff, maps.heat_map(result["difference"], first.width, first.height,
                                                 first.channels, bit_depth))
        print(f"{'heat map':<14} {args.diff}")


def _load_for_compare(path: str) -> images.Raster:
    with open(path, "rb") as f:
        is_container = f.read(4) == QUO2_MAGIC
    if not is_container:
        return images.read_image(path)
    return _decode(Path(path).read_bytes())[0]


def _check_png(path: Path) -> None:
    if path.suffix.lower() != ".png":
        raise ValueError(f"cannot write {path}: pictures are written as .png")


def _counts(stats: Mapping[str, Any]) -> str:
    return ", ".join(f"{name} {stats[name]}" for name in maps.METHOD_NAMES)

