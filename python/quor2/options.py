"""Defaults and limits of QUO2 encoding, for the whole package: the tool,
the Pillow plugin, the Zarr codecs and the Dask helpers all take them from
here. The format's own numbers and names come from the native module, which
defines them once."""

from __future__ import annotations

from collections.abc import Mapping
from typing import Any

import numpy as np

import quor_v2_cpp

MAGIC = quor_v2_cpp.MAGIC
PRESETS = quor_v2_cpp.PRESETS
CODECS = quor_v2_cpp.CODECS
BIT_DEPTHS = quor_v2_cpp.BIT_DEPTHS
QUALITY_MIN, QUALITY_MAX = quor_v2_cpp.QUALITY_MIN, quor_v2_cpp.QUALITY_MAX
TILE_SIZE_MIN, TILE_SIZE_MAX = quor_v2_cpp.TILE_SIZE_MIN, quor_v2_cpp.TILE_SIZE_MAX
MAX_SIDE = quor_v2_cpp.MAX_SIDE
MAX_CHANNELS = quor_v2_cpp.MAX_CHANNELS
MAX_METADATA = quor_v2_cpp.MAX_METADATA_BYTES

# Indexed by the tile mode stored in the container index.
METHOD_NAMES = quor_v2_cpp.TILE_MODES
ENTROPY_ZSTD = quor_v2_cpp.ENTROPY_MODES.index("zstd")
FLAG_LOSSLESS = quor_v2_cpp.FLAG_LOSSLESS
FLAG_DECORRELATED = quor_v2_cpp.FLAG_DECORRELATED

# The keyword arguments of quor_v2_cpp.encode_image besides the image itself.
# Coding is lossless unless a quality is given: `lossless` None means "if
# no quality is given". `quality` is what lossy coding asked for without
# one (lossless=False) takes; the module ignores it in lossless coding.
ENCODE_DEFAULTS: dict[str, Any] = {
    "quality": 8,
    "lossless": None,
    "preset": "Balanced",
    "codec": "auto",
    "tile_size": 64,
    "threads": 0,
    "metadata": b"",
    "synchronous": False,
}

# quor2 pyramid: the tile side of each chunk's container, and the chunk side (whole tiles).
PYRAMID_TILE_SIZE = 256
PYRAMID_CHUNK = 2048

# The codec's sample layout: 1 byte for 8 bits, else 2 bytes little-endian.
SAMPLE_TYPES: dict[int, np.dtype[Any]] = {
    depth: np.dtype(np.uint8) if depth == 8 else np.dtype("<u2") for depth in BIT_DEPTHS}


def encode_options(options: Mapping[str, Any]) -> dict[str, Any]:
    """The keyword arguments of encode_image, defaults filled in and the
    preset's name spelled as the module spells it; checked so that a wrong
    value is refused with a reason before any work starts."""
    unknown = sorted(set(options) - set(ENCODE_DEFAULTS))
    if unknown:
        raise TypeError(f"unexpected encode option {unknown[0]!r}")
    given = {name: value for name, value in options.items() if value is not None}
    merged = {**ENCODE_DEFAULTS, **given}
    check_encode_options(merged)
    if merged["lossless"] is None:
        merged["lossless"] = "quality" not in given
    merged["preset"] = preset_name(merged["preset"])
    return merged


def preset_name(name: Any) -> Any:
    """The preset as the module names it, from its name in any case
    ("fast" gives "Fast"); anything else is returned unchanged."""
    return _PRESETS_BY_LOWER.get(name.lower(), name) if isinstance(name, str) else name


_PRESETS_BY_LOWER = {preset.lower(): preset for preset in PRESETS}


def check_encode_options(options: Mapping[str, Any]) -> None:
    """Raises ValueError naming the first option outside what QUO2 takes."""
    _check_choice("preset", preset_name(options.get("preset", ENCODE_DEFAULTS["preset"])), PRESETS)
    _check_choice("codec", options.get("codec", ENCODE_DEFAULTS["codec"]), CODECS)
    _check_range("quality", options.get("quality", ENCODE_DEFAULTS["quality"]), QUALITY_MIN, QUALITY_MAX)
    _check_range("tile_size", options.get("tile_size", ENCODE_DEFAULTS["tile_size"]),
                 TILE_SIZE_MIN, TILE_SIZE_MAX)
    check_metadata(options.get("metadata", b""))


def check_metadata(metadata: bytes) -> None:
    """Raises ValueError when the block is larger than a container holds."""
    if len(metadata) > MAX_METADATA:
        raise ValueError(f"metadata is larger than {MAX_METADATA >> 20} MiB")


def _check_choice(name: str, value: object, choices: tuple[str, ...]) -> None:
    if value not in choices:
        raise ValueError(f"{name} must be one of {', '.join(choices)}, not {value!r}")


def _check_range(name: str, value: object, low: int, high: int) -> None:
    if isinstance(value, bool) or not isinstance(value, int) or not low <= value <= high:
        raise ValueError(f"{name} must be an integer from {low} to {high}, not {value!r}")


def sample_problem(dtype: np.dtype[Any]) -> str | None:
    """Why samples of this type cannot be held exactly, or None if they can."""
    if dtype.kind == "u" and dtype.itemsize in (1, 2):
        return None
    if dtype.kind == "f":
        return f"samples are floating point ({dtype}); QUO2 holds unsigned integers of 8 to 16 bits"
    if dtype.kind in "iu" and dtype.itemsize > 2:
        return f"samples have {8 * dtype.itemsize} bits ({dtype}); QUO2 holds at most 16"
    if dtype.kind == "i":
        return f"samples are signed ({dtype}); QUO2 holds unsigned integers of 8 to 16 bits"
    return f"samples are {dtype}; QUO2 holds unsigned integers of 8 to 16 bits"


def bit_depth_for(dtype: np.dtype[Any], wanted: int | None = None) -> int:
    """The container bit depth for samples of `dtype`: 8 for uint8, 16 (or a
    wanted 10) for uint16. Raises ValueError with the reason otherwise."""
    problem = sample_problem(dtype)
    if problem is not None:
        raise ValueError(problem)
    natural = 8 if dtype.itemsize == 1 else 16
    if wanted is None:
        return natural
    if wanted not in BIT_DEPTHS:
        raise ValueError(f"bit depth must be one of {', '.join(map(str, BIT_DEPTHS))}, not {wanted!r}")
    if (wanted == 8) != (natural == 8):
        raise ValueError(f"bit depth {wanted} does not fit {dtype} samples")
    return wanted
