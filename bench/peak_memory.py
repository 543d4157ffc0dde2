"""Peak resident memory of one encode_image or decode_image call, for peers.py.

peers.py runs it in a process of its own per case:

    python bench/peak_memory.py encode|decode SOURCE THREADS QUALITY

SOURCE is a .npy of 8-bit pixels to encode or a QUO2 file to decode; QUALITY 0
stands for lossless Fast, any other for lossy Balanced at that quality. It
prints the peak resident bytes above the resident size just before the call.
"""

import sys
from pathlib import Path

import numpy as np

import quor_v2_cpp
from helpers.common import TILE, reset_peak, status_bytes


def call(kind, source, threads, quality):
    if kind == "encode":
        pixels = np.load(source)
        h, w, c = pixels.shape
        lossless = quality == 0
        return lambda: quor_v2_cpp.encode_image(pixels, w, h, c, 8, quality or 10, lossless,
                                                "Fast" if lossless else "Balanced", "auto", TILE,
                                                threads=threads, synchronous=threads == 1)
    data = Path(source).read_bytes()
    return lambda: quor_v2_cpp.decode_image(data, threads=threads, synchronous=threads == 1)


def main():
    run = call(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]))
    base = reset_peak()
    run()
    print(status_bytes("VmHWM") - base)


if __name__ == "__main__":
    main()
