"""An installed quor-native (wheel or sdist), checked from outside the source tree.

`make test-wheel` installs the package into a new venv and runs this file from
a temporary folder. `python test_installed.py` prints the container hashes of
the interpreter's own install, the reference the others must equal.
"""

import hashlib
import json
import os
import re
import shutil
import subprocess
import sys
import sysconfig
import urllib.request
from pathlib import Path

import numpy as np
import pytest
from PIL import Image

import quor_cpp
import quor_v2_cpp

# name: (height, width, channels, bit depth, pattern, encode options)
CASES = {
    "rgb8-balanced": (96, 80, 3, 8, "noisy", dict(lossless=True, preset="Balanced", tile_size=32)),
    "rgba8-fast": (64, 64, 4, 8, "blocks", dict(lossless=True, preset="Fast", tile_size=16)),
    "gray16-extreme": (48, 72, 1, 16, "noisy", dict(lossless=True, preset="Extreme", tile_size=32)),
    "rgb10-palette": (64, 48, 3, 10, "blocks", dict(lossless=True, preset="Balanced", codec="palette")),
    "rgb8-wavelet": (64, 64, 3, 8, "noisy", dict(lossless=True, codec="wavelet", tile_size=32)),
    "rgb8-lossy": (96, 96, 3, 8, "noisy", dict(lossless=False, quality=8, codec="wavelet", tile_size=32)),
}


def picture(height: int, width: int, channels: int, bit_depth: int, pattern: str) -> np.ndarray:
    # Integer arithmetic only: the same pixels from any NumPy release.
    y, x, c = np.indices((height, width, channels), dtype=np.uint64)
    if pattern == "blocks":
        values = ((x // 8 + 3 * (y // 8) + c) % 5) * 97
    else:
        noise = (x * 2654435761 + y * 40503 + c * 977) % 4093 % 23
        values = x * 7 + y * 5 + c * 60 + noise
    values %= 1 << bit_depth
    return values.astype(np.uint8 if bit_depth == 8 else np.uint16)


def encode(pixels: np.ndarray, bit_depth: int, **options: object) -> bytes:
    height, width, channels = pixels.shape
    settings = dict(quality=10, lossless=True, preset="Balanced", codec="auto", tile_size=64)
    settings.update(options)
    data, _ = quor_v2_cpp.encode_image(
        pixels=pixels, width=width, height=height, channels=channels, bit_depth=bit_depth, **settings
    )
    return bytes(data)


def container_hashes() -> dict[str, str]:
    hashes = {}
    for name, (height, width, channels, bits, pattern, options) in CASES.items():
        data = encode(picture(height, width, channels, bits, pattern), bits, **options)
        hashes[name] = hashlib.sha256(data).hexdigest()
        pixels = quor_v2_cpp.decode_image(data=data)["pixels"]
        hashes[name + " decoded"] = hashlib.sha256(pixels).hexdigest()
    return hashes


def native_modules() -> list[Path]:
    return [Path(module.__file__) for module in (quor_v2_cpp, quor_cpp)]


def test_modules_and_command_come_from_the_install():
    platlib = Path(sysconfig.get_paths()["platlib"])
    for path in native_modules():
        assert path.parent == platlib
    assert shutil.which("quor2") == str(Path(sys.executable).parent / "quor2")


def test_runs_its_own_zstandard_1_5_7():
    assert quor_v2_cpp.runtime_info()["zstandard_version"] == "1.5.7"
    for path in native_modules():
        needed = subprocess.run(["ldd", str(path)], capture_output=True, text=True, check=True).stdout
        assert "libzstd" not in needed
        # Hidden, so another libzstd in the process can neither replace nor be replaced by it.
        symbols = subprocess.run(
            ["readelf", "--wide", "--dyn-syms", str(path)], capture_output=True, text=True, check=True
        ).stdout
        assert [line for line in symbols.splitlines() if " ZSTD_" in line] == []


@pytest.mark.parametrize("name", sorted(CASES))
def test_round_trip(name):
    height, width, channels, bits, pattern, options = CASES[name]
    pixels = picture(height, width, channels, bits, pattern)
    out = quor_v2_cpp.decode_image(data=encode(pixels, bits, **options))
    assert (out["width"], out["height"], out["channels"], out["bit_depth"]) == (width, height, channels, bits)
    decoded = np.frombuffer(out["pixels"], pixels.dtype).reshape(pixels.shape)
    if options["lossless"]:
        np.testing.assert_array_equal(decoded, pixels)
    else:
        assert np.abs(decoded.astype(int) - pixels).max() <= 32


def quor2(*args: str) -> subprocess.CompletedProcess[str]:
    return subprocess.run(["quor2", *args], capture_output=True, text=True, check=True)


def test_quor2_command(tmp_path):
    assert "encode" in quor2("--help").stdout
    pixels = picture(40, 56, 3, 8, "noisy")
    Image.fromarray(pixels).save(tmp_path / "in.png")
    quor2("encode", str(tmp_path / "in.png"), str(tmp_path / "in.quo2"), "--lossless")
    assert "56 x 40, 3 channels, 8-bit" in quor2("info", str(tmp_path / "in.quo2")).stdout
    quor2("decode", str(tmp_path / "in.quo2"), str(tmp_path / "out.png"))
    np.testing.assert_array_equal(np.asarray(Image.open(tmp_path / "out.png")), pixels)


def test_quor2_view_serves_the_page_and_the_decoder(tmp_path):
    built = os.environ.get("QUOR_WEB_BUILD")
    assert built, "QUOR_WEB_BUILD must name the folder of the built WebAssembly decoder (make test-wheel)"
    (tmp_path / "a.quo2").write_bytes(encode(picture(40, 56, 3, 8, "noisy"), 8, lossless=True))
    process = subprocess.Popen(["quor2", "view", str(tmp_path / "a.quo2"), "--no-browser"],
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        line = process.stdout.readline()
        found = re.search(r" at (http://[^/]+)/\?src=(\S+) ", line)
        if not found:
            process.kill()
            pytest.fail(f"quor2 view printed {line!r}, then {process.communicate(timeout=10)[1]!r}")
        base, src = found.groups()

        def get(path, headers=None):
            request = urllib.request.Request(base + path, headers=headers or {})
            with urllib.request.urlopen(request, timeout=30) as answer:
                return answer.status, answer.read()

        assert get("/")[1].count(b'src="viewer.js"') == 1
        for name in ("quor2-wasm.js", "quor2-wasm.wasm", "quor2-decoder.js", "viewport.js"):
            status, body = get("/" + name)
            assert status == 200 and body and body == (Path(built) / name).read_bytes(), name
        assert get(src, {"Range": "bytes=0-3"}) == (206, b"QUO2")
    finally:
        if process.poll() is None:
            process.terminate()
            process.communicate(timeout=10)


def test_same_containers_as_the_normal_build():
    reference = os.environ.get("QUOR_REFERENCE_HASHES")
    assert reference, "QUOR_REFERENCE_HASHES must name the normal build's hashes (make test-wheel)"
    assert container_hashes() == json.loads(Path(reference).read_text())


if __name__ == "__main__":
    json.dump(container_hashes(), sys.stdout, indent=1, sort_keys=True)
    print()
