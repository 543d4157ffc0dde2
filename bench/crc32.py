"""CRC-32 throughput of quor_v2_cpp.crc32 beside zlib.crc32 (the same checksum).

Run: PYTHONPATH=<dir with the built module> python bench/crc32.py
"""

import os
import statistics
import time
import zlib

import quor_v2_cpp


def median_seconds(fn, data, repeats=9):
    fn(data)  # warm-up
    times = []
    for _ in range(repeats):
        start = time.perf_counter()
        fn(data)
        times.append(time.perf_counter() - start)
    return statistics.median(times)


def main():
    print(f"runtime: {quor_v2_cpp.runtime_info()}")
    print(f"zlib runtime version: {zlib.ZLIB_RUNTIME_VERSION}")
    print(f"{'size':>10} {'quor MB/s':>10} {'zlib MB/s':>10} {'ratio':>6}")
    for size in (4 << 10, 64 << 10, 1 << 20, 64 << 20):
        data = os.urandom(size)
        assert quor_v2_cpp.crc32(data) == zlib.crc32(data)
        ours = median_seconds(quor_v2_cpp.crc32, data)
        peer = median_seconds(zlib.crc32, data)
        mb = size / 1e6
        print(f"{size:>10} {mb / ours:>10.0f} {mb / peer:>10.0f} {peer / ours:>6.2f}")


if __name__ == "__main__":
    main()
