"""One codec on one picture: bytes, PSNR and median seconds per thread count."""

import dataclasses
import math

import numpy as np

from helpers.common import median_wall_cpu


@dataclasses.dataclass
class Row:
    codec: str
    bytes: int = 0
    megapixels: float = 0.0
    enc: dict = dataclasses.field(default_factory=dict)  # threads -> seconds
    dec: dict = dataclasses.field(default_factory=dict)
    cpu: dict = dataclasses.field(default_factory=dict)  # ("enc" or "dec", threads) -> CPU seconds
    psnr: float = math.inf
    setting: str = ""

    def add(self, other):
        self.bytes += other.bytes
        self.megapixels += other.megapixels
        for mine, theirs in ((self.enc, other.enc), (self.dec, other.dec)):
            for threads, seconds in theirs.items():
                mine[threads] = mine.get(threads, 0.0) + seconds

    def bpp(self):
        return 8 * self.bytes / (self.megapixels * 1e6)

    def rate(self, which, threads):
        times = self.enc if which == "enc" else self.dec
        return self.megapixels / times.get(threads, times[1])


def psnr(reference, decoded, bits):
    diff = reference.astype(np.float64) - np.asarray(decoded, dtype=np.float64).reshape(reference.shape)
    mse = float(np.mean(diff * diff))
    return math.inf if mse == 0 else 10 * math.log10(((1 << bits) - 1) ** 2 / mse)


def as_array(decoded, like):
    if isinstance(decoded, bytes):
        return np.frombuffer(decoded, like.dtype).reshape(like.shape)
    return np.asarray(decoded).reshape(like.shape)


def measure(codec, picture, repeat, check_exact, encode_times=True):
    """One codec on one picture: size, PSNR and median seconds per thread count
    (decode only, after one encode on two threads, without `encode_times`)."""
    pixels, bits = picture.pixels, picture.bits
    row = Row(codec.name, megapixels=picture.megapixels, setting=codec.setting)
    data = None if encode_times else codec.encode(pixels, bits, 2)
    for threads in ((1, 2) if codec.threaded_encode else (1,)) if encode_times else ():
        row.enc[threads], row.cpu["enc", threads], data = median_wall_cpu(
            lambda: codec.encode(pixels, bits, threads), repeat)
    for threads in (1, 2) if codec.threaded_decode else (1,):
        row.dec[threads], row.cpu["dec", threads], decoded = median_wall_cpu(
            lambda: codec.decode(data, threads), repeat)
    decoded = as_array(decoded, pixels)
    if check_exact and not np.array_equal(decoded, pixels):
        raise RuntimeError(f"{codec.name} did not restore {picture.name} exactly")
    row.bytes = len(data)
    row.psnr = psnr(pixels, decoded, bits)
    return row


def applies(codec, picture):
    """None when the codec takes the picture, else the reason it does not."""
    channels = picture.pixels.shape[2]
    if codec.name in ("QOI", "WebP lossless", "WebP") and (picture.bits != 8 or channels not in (3, 4)):
        return "8-bit RGB and RGBA only"
    try:
        codec.decode(codec.encode(np.ascontiguousarray(picture.pixels[:16, :16]), picture.bits, 1), 1)
    except Exception as error:  # the peer's own refusal, reported as it words it
        return f"refused: {error}"
    return None
