"""Lossy peers set to QUOR's PSNR, by bisection on each peer's quality parameter."""

import math

from helpers.peer_codecs import LOSSY_RANGES, lossy_peer
from helpers.peer_measure import as_array, psnr


def trial_psnr(codec, picture):
    data = codec.encode(picture.pixels, picture.bits, 1)
    return psnr(picture.pixels, as_array(codec.decode(data, 1), picture.pixels), picture.bits)


def matched_peer(kind, picture, target, steps=12):
    """The peer's setting whose PSNR is closest to `target`, by bisection on its parameter."""
    low, high, rising = LOSSY_RANGES[kind]
    integer = kind == "WebP"
    best = None
    tried = {}

    def trial(value):
        value = round(value) if integer else value
        if value not in tried:
            tried[value] = trial_psnr(lossy_peer(kind, value), picture)
        return value, tried[value]

    for _ in range(steps):
        middle = (low + high) / 2 if rising or integer else math.sqrt(low * high)
        value, got = trial(middle)
        if best is None or abs(got - target) < abs(best[1] - target):
            best = (value, got)
        if abs(got - target) < 0.02 or (integer and high - low <= 1):
            break
        if (got < target) == rising:
            low = middle
        else:
            high = middle
    if integer:
        for value in (math.floor(low), math.ceil(high)):
            value, got = trial(min(max(value, 0), 100))
            if abs(got - target) < abs(best[1] - target):
                best = (value, got)
    return lossy_peer(kind, best[0])
