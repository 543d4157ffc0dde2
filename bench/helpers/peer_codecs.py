"""QUOR and its peers behind one interface: encode(pixels, bits, threads) and
decode(data, threads). The peers are imagecodecs' wrappers of their libraries."""

import dataclasses

import imagecodecs as ic
import numpy as np

import quor_v2_cpp
from helpers.common import TILE

# Parameter range of each lossy peer, and whether a higher value means higher PSNR.
LOSSY_RANGES = {"JPEG XL": (0.02, 25.0, False), "JPEG 2000": (10.0, 90.0, True), "WebP": (0, 100, True)}


@dataclasses.dataclass
class Codec:
    name: str
    encode: object  # (pixels, bits, threads) -> bytes
    decode: object  # (data, threads) -> array
    threaded_encode: bool = False
    threaded_decode: bool = False
    setting: str = ""


def quor_codec(preset, lossless=True, quality=10):
    def encode(pixels, bits, threads):
        h, w, c = pixels.shape
        data, _ = quor_v2_cpp.encode_image(pixels, w, h, c, bits, quality, lossless, preset, "auto", TILE,
                                           threads=threads, synchronous=threads == 1)
        return data

    def decode(data, threads):
        return quor_v2_cpp.decode_image(data, threads=threads, synchronous=threads == 1)["pixels"]

    name = f"QUOR {preset}" if lossless else f"QUOR q{quality}"
    return Codec(name, encode, decode, True, True)


def bits_of(pixels, bits):
    return {"bitspersample": bits} if pixels.dtype == np.uint16 else {}


def jpegxl_lossless(effort):
    return Codec(f"JPEG XL e{effort}",
                 lambda p, b, t: ic.jpegxl_encode(p, lossless=True, effort=effort, numthreads=t, **bits_of(p, b)),
                 lambda d, t: ic.jpegxl_decode(d, numthreads=t), True, True)


def lossless_peers():
    return [
        Codec("PNG", lambda p, b, t: ic.png_encode(p), lambda d, t: ic.png_decode(d)),
        Codec("QOI", lambda p, b, t: ic.qoi_encode(p), lambda d, t: ic.qoi_decode(d)),
        Codec("WebP lossless", lambda p, b, t: ic.webp_encode(p, lossless=True, numthreads=t),
              lambda d, t: ic.webp_decode(d), True, False),
        jpegxl_lossless(1), jpegxl_lossless(3),
        Codec("JPEG 2000", lambda p, b, t: ic.jpeg2k_encode(p, numthreads=t, **bits_of(p, b)),
              lambda d, t: ic.jpeg2k_decode(d, numthreads=t), True, True),
        Codec("JPEG-LS", lambda p, b, t: ic.jpegls_encode(p, **bits_of(p, b)), lambda d, t: ic.jpegls_decode(d)),
    ]


def lossy_peer(kind, value):
    """One lossy peer at one setting of its quality parameter."""
    if kind == "JPEG XL":
        return Codec(kind, lambda p, b, t: ic.jpegxl_encode(p, distance=value, numthreads=t),
                     lambda d, t: ic.jpegxl_decode(d, numthreads=t), True, True, f"distance {value:.3f}")
    if kind == "JPEG 2000":
        return Codec(kind, lambda p, b, t: ic.jpeg2k_encode(p, level=value, numthreads=t),
                     lambda d, t: ic.jpeg2k_decode(d, numthreads=t), True, True, f"level {value:.2f} dB")
    return Codec(kind, lambda p, b, t: ic.webp_encode(p, level=value, numthreads=t),
                 lambda d, t: ic.webp_decode(d), True, False, f"level {value}")
