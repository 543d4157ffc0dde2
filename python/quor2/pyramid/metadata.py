"""What a pyramid says about its image in OME-Zarr 0.5 terms: each axis'
type and unit, each level's scale, and the omero block of channel names,
colours and display windows.

Pixel sizes, the z spacing and the time step (t) come from the file
(quor2.io.tiff) and from the caller, who may set any of them: a single
pixel size is y's and x's, a single unit that of every space axis; a size
without a unit keeps the file's. Sizes scale level k by 2**k on y and x.
Names, colours and windows are as quor2.channels shows channels; windows
are measured on a coarse level.
"""

from __future__ import annotations

import math
from collections.abc import Mapping, Sequence
from dataclasses import dataclass
from typing import Any

import numpy as np
import zarr

from quor2 import channels as shown
from quor2.io.tiff import SPACE_UNITS, TIME_UNITS, Details, unit_name

AXIS_TYPES = {"t": "time", "c": "channel", "z": "space", "y": "space", "x": "space"}
# Windows are measured on the first level with at most this many pixels a
# plane, on at most this many t and z positions each: a few MB of samples.
COARSE_PIXELS = 1 << 20
WINDOW_POSITIONS = 8

PixelSize = float | Mapping[str, float]
Unit = str | Mapping[str, str]


@dataclass(frozen=True)
class Description:
    """The physical `sizes` and `units` of level 0's axes (t, z, y, x), and
    the channels' names and colours (RRGGBB)."""

    sizes: Mapping[str, float]
    units: Mapping[str, str]
    names: tuple[str, ...]
    colors: tuple[str, ...]


def describe(axes: str, channels: int, c_extent: int, details: Details, pixel_size: PixelSize | None = None,
             unit: Unit | None = None, channel_names: Sequence[str] | None = None) -> Description:
    """The description of an image of `axes` and `channels` (in `c_extent`
    planes of samples), from its file's `details` and the caller's
    settings, which win. Raises ValueError for settings that do not fit."""
    sizes = {a: v for a, v in details.sizes.items() if a in axes}
    units = {a: v for a, v in details.units.items() if a in axes}
    for axis, value in _per_axis(pixel_size, "yx", "pixel size", axes).items():
        sizes[axis] = _size(axis, value)
    spaces = "".join(a for a in axes if AXIS_TYPES[a] == "space")
    for axis, value in _per_axis(unit, spaces, "unit", axes).items():
        units[axis] = _unit(axis, value)
    names, colors = shown.names_and_colors(channels, c_extent, details.names, details.colors)
    if channel_names is not None:
        names = tuple(str(name) for name in channel_names)
        if len(names) != channels:
            raise ValueError(f"{len(names)} channel names for {channels} channels")
    return Description(sizes, units, names, colors)


def _per_axis(value: Any, default_axes: str, what: str, axes: str) -> dict[str, Any]:
    if value is None:
        return {}
    given = dict(value) if isinstance(value, Mapping) else dict.fromkeys(default_axes, value)
    for axis in given:
        if axis not in "tzyx":
            raise ValueError(f"a {what} is given for t, z, y or x, not {axis!r}")
        if axis not in axes:
            raise ValueError(f"a {what} for {axis}, but the image has no {axis} axis (its axes: {', '.join(axes)})")
    return given


def _size(axis: str, value: object) -> float:
    try:
        size = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        size = math.nan
    if not (math.isfinite(size) and size > 0):
        raise ValueError(f"the pixel size of {axis} must be a positive number, not {value!r}")
    return size


def _unit(axis: str, value: object) -> str:
    kind = AXIS_TYPES[axis]
    name = unit_name(value, kind) if isinstance(value, str) else None
    if name is None:
        known = ", ".join(SPACE_UNITS if kind == "space" else TIME_UNITS)
        raise ValueError(f"the unit of {axis} must be a {kind} unit ({known}, or a symbol such as "
                         f"{'µm' if kind == 'space' else 'ms'}), not {value!r}")
    return name


def ome_attributes(axes: str, levels: int, description: Description, windows: Sequence[tuple[int, int]],
                   bit_depth: int, z_planes: int = 1, name: str | None = None) -> dict[str, Any]:
    """The group's attributes: one multiscale of `levels` levels, level k
    sampled every 2**k pixels on y and x, and the omero block."""
    axis_list = [{"name": a, "type": AXIS_TYPES[a], **({"unit": description.units[a]} if a in description.units
                                                      else {})} for a in axes]
    datasets = [{"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [
        description.sizes.get(a, 1) * (2**k if a in "yx" else 1) for a in axes]}]} for k in range(levels)]
    multiscale = {
        **({"name": name} if name else {}),
        "axes": axis_list, "datasets": datasets, "type": "mean",
        "metadata": {"method": "quor2.pyramid", "description": "2 x 2 mean of the level before, rounded half up"},
    }
    top = (1 << bit_depth) - 1
    channels = [{"label": label, "color": color, "active": True, "coefficient": 1, "family": "linear",
                 "inverted": False, "window": {"start": start, "end": end, "min": 0, "max": top}}
                for label, color, (start, end) in zip(description.names, description.colors, windows, strict=True)]
    rendering = {"model": "greyscale" if len(channels) == 1 else "color", "defaultT": 0, "defaultZ": z_planes // 2}
    return {"ome": {"version": "0.5", "multiscales": [multiscale], "omero": {"channels": channels,
                                                                            "rdefs": rendering}}}


def coarse_level(sizes: Sequence[tuple[int, int]]) -> int:
    """The level the windows are measured on."""
    return next((k for k, (h, w) in enumerate(sizes) if h * w <= COARSE_PIXELS), len(sizes) - 1)


def windows(level: zarr.Array[Any], axes: str, bit_depth: int) -> list[tuple[int, int]]:
    """Each channel's window: its percentiles over the level, on at most
    WINDOW_POSITIONS evenly spaced t and z positions, at least 1 wide."""
    keys: list[Any] = [np.unique(np.linspace(0, n - 1, min(n, WINDOW_POSITIONS)).round().astype(int))
                       if a in "tz" else slice(None) for a, n in zip(axes, level.shape, strict=True)]
    samples = np.asarray(level.oindex[tuple(keys)])
    per_channel = np.moveaxis(samples, axes.index("c"), 0).reshape(level.shape[axes.index("c")], -1)
    return shown.windows(per_channel, bit_depth)
