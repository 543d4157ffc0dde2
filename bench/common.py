"""Helpers shared by the benchmarks: machine description, timing, image files.

Nothing here is a test; the scripts import it from their own directory.
"""

import os
import platform
import statistics
import subprocess
import time

import numpy as np


def cpu_model():
    try:
        with open("/proc/cpuinfo", encoding="ascii", errors="replace") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor() or "unknown"


def load_average():
    return " ".join(f"{v:.2f}" for v in os.getloadavg())


def build_flags(module):
    """Compiler and flags from the CMake cache beside the imported module."""
    cache = os.path.join(os.path.dirname(module.__file__), "CMakeCache.txt")
    found = {}
    if os.path.exists(cache):
        with open(cache, encoding="utf-8", errors="replace") as lines:
            for line in lines:
                for key in ("CMAKE_CXX_COMPILER:", "CMAKE_BUILD_TYPE:", "CMAKE_CXX_FLAGS_RELEASE:"):
                    if line.startswith(key):
                        found[key.rstrip(":")] = line.split("=", 1)[1].strip()
    return found


def compiler_version(path):
    if not path:
        return "unknown"
    try:
        out = subprocess.run([path, "--version"], capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return path
    return out.splitlines()[0] if out else path


def median_wall_cpu(fn, repeat):
    """Median wall and process CPU seconds (all threads) of `repeat` calls after one
    warm-up call, and that call's result. CPU over wall is the parallelism obtained."""
    result = fn()
    walls, cpus = [], []
    for _ in range(repeat):
        cpu = time.process_time()
        start = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return statistics.median(walls), statistics.median(cpus), result


def median_seconds(fn, repeat):
    """Median wall seconds of `repeat` calls after one warm-up call, and its result."""
    wall, _, result = median_wall_cpu(fn, repeat)
    return wall, result


def _pnm_fields(data, count):
    fields, pos = [], 0
    while len(fields) < count:
        while data[pos:pos + 1].isspace():
            pos += 1
        if data[pos:pos + 1] == b"#":
            pos = data.index(b"\n", pos)
            continue
        end = pos
        while not data[end:end + 1].isspace():
            end += 1
        fields.append(data[pos:end])
        pos = end
    return fields, pos + 1


def _pam_header(data):
    end = data.index(b"ENDHDR\n") + len(b"ENDHDR\n")
    keys = dict(line.split(None, 1) for line in data[3:end].decode("ascii").splitlines()
                if line and not line.startswith(("#", "ENDHDR")))
    return int(keys["WIDTH"]), int(keys["HEIGHT"]), int(keys["DEPTH"]), int(keys["MAXVAL"]), end


def read_pnm(path):
    """Binary PGM, PPM or PAM (8- or 16-bit) as an (h, w, c) uint8 or uint16 array and its maxval."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:2] == b"P7":
        width, height, channels, top, pos = _pam_header(data)
    else:
        fields, pos = _pnm_fields(data, 4)
        if fields[0] not in (b"P5", b"P6"):
            raise ValueError(f"{path}: only binary PGM, PPM and PAM are read")
        width, height, top = int(fields[1]), int(fields[2]), int(fields[3])
        channels = 3 if fields[0] == b"P6" else 1
    dtype = np.dtype(">u2") if top > 255 else np.dtype(np.uint8)
    pixels = np.frombuffer(data, dtype, width * height * channels, pos)
    return pixels.reshape(height, width, channels).astype(dtype.newbyteorder("=")), top


def replace_section(path, name, lines):
    """Puts `lines` between the markers of section `name` in a Markdown file,
    appending the section when it is not there yet, so that several scripts
    can share one report without overwriting each other."""
    start, end = f"<!-- {name}:start -->", f"<!-- {name}:end -->"
    text = open(path, encoding="utf-8").read() if os.path.exists(path) else ""
    block = "\n".join([start, *lines, end])
    if start in text and end in text:
        head, rest = text.split(start, 1)
        text = head + block + rest.split(end, 1)[1]
    else:
        text = text.rstrip("\n") + ("\n\n" if text else "") + block + "\n"
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)
