"""Helpers shared by the benchmarks: machine description, timing, image files.

Nothing here is a test; the scripts import it from their own directory.
"""

import argparse
import os
import platform
import shutil
import statistics
import subprocess
import sys
import time
from pathlib import Path

# Debian's libjxl-testdata: the photographs every benchmark starts from.
FLOWER = "/usr/share/libjxl-testdata/jxl/flower/"
TILE = 64  # the tile size of the QUOR figures in bench/results.md


def need_testdata(path):
    if not os.path.exists(path):
        sys.exit("libjxl-testdata is not installed (apt-get install libjxl-testdata)")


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


def median_wall_cpu(fn, repeat, warm_up=True):
    """Median wall and process CPU seconds (all threads) of `repeat` calls, after one
    warm-up call unless `warm_up` is false, and the warm-up's result. CPU over wall
    is the parallelism obtained."""
    result = fn() if warm_up else None
    walls, cpus = [], []
    for _ in range(repeat):
        cpu = time.process_time()
        start = time.perf_counter()
        fn()
        walls.append(time.perf_counter() - start)
        cpus.append(time.process_time() - cpu)
    return statistics.median(walls), statistics.median(cpus), result


def median_seconds(fn, repeat, warm_up=True):
    """Median wall seconds of `repeat` calls, after one warm-up call unless `warm_up`
    is false, and the warm-up's result."""
    wall, _, result = median_wall_cpu(fn, repeat, warm_up)
    return wall, result


def read_pnm(path):
    """Binary PGM, PPM or PAM as an (h, w, c) uint8 or uint16 array and its maxval."""
    from quor2.io import pnm  # here: peak_memory.py imports this module and needs no image readers

    with open(path, "rb") as f:
        return pnm.read_pnm(f.read())


def mirrored_flower(side):
    """The flower photograph mirrored in both directions until it covers
    side x side (RGB, uint8), so that no seam shows where copies meet."""
    import numpy as np

    pixels, _ = read_pnm(FLOWER + "flower.pnm")
    pair = np.concatenate([pixels, pixels[:, ::-1]], axis=1)
    block = np.concatenate([pair, pair[::-1]], axis=0)
    reps = (-(-side // block.shape[0]), -(-side // block.shape[1]), 1)
    return np.ascontiguousarray(np.tile(block, reps)[:side, :side])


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


def report_arguments(doc):
    """A script's parser: its docstring's first paragraph, and --report,
    the Markdown file its section goes to."""
    parser = argparse.ArgumentParser(description=doc.split("\n\n")[0])
    parser.add_argument("--report", default="bench/results.md", help="'' to write no report")
    return parser


def publish(lines, report, section, shown_from=0):
    """Prints `lines` from `shown_from` on, then, unless `report` is empty,
    puts them in that section of the report."""
    print("\n".join(lines[shown_from:]))
    if report:
        replace_section(report, section, lines)
        print(f"wrote the {section} section of {report}")


def status_bytes(field):
    """A size in /proc/self/status (VmRSS, VmHWM; the file counts kB) in bytes."""
    for line in Path("/proc/self/status").read_text().splitlines():
        if line.startswith(field + ":"):
            return int(line.split()[1]) * 1024
    raise RuntimeError(f"no {field} in /proc/self/status")


def reset_peak():
    """Sets the process's peak resident size to its current one (Linux 4.0+) and returns it in bytes.

    getrusage's ru_maxrss cannot be used: a process forked from another starts
    with that one's peak, and keeps it across exec."""
    Path("/proc/self/clear_refs").write_text("5")
    return status_bytes("VmRSS")


def chromium(*arguments, script_timeout=120):
    """Debian's chromium, headless, driven by Selenium through chromium-driver; `arguments` are added."""
    from selenium import webdriver  # here: only the browser benchmarks need selenium

    options = webdriver.ChromeOptions()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage", *arguments):
        options.add_argument(argument)
    service = webdriver.ChromeService(executable_path=shutil.which("chromedriver") or "/usr/bin/chromedriver")
    driver = webdriver.Chrome(options=options, service=service)
    driver.set_script_timeout(script_timeout)
    return driver
