"""What a TIFF holds besides its samples: how the axes of its first series
(tifffile's letters) make planes with channels, and what OME-TIFF and
ImageJ files say about them (pixel size and unit, z spacing, time step,
channel names and colours).

A plane is one t and one z: its y and x with its channels. Channels are the
series' C axis and its samples S (an RGB photograph's), C major when both
are there. T and Z are the stack's axes; so is a page axis tifffile cannot
name (I, Q), taken as z. Axes with one sample are dropped.
"""

from __future__ import annotations

import math
from collections.abc import Iterable, Mapping
from dataclasses import dataclass, field
from typing import Any, TypeVar

import tifffile

Sliceable = TypeVar("Sliceable", bound=Any)  # a NumPy or Dask array

# The axes a QUO2 pyramid keeps, in OME-Zarr's order; c is always there.
STACK_ORDER = "tczyx"
_PAGE_AXES = "IQ"

# OME-Zarr's unit names (UDUNITS-2), and the spellings files use for them.
SPACE_UNITS = {
    "angstrom": ("Å", "A", "ångström"), "picometer": ("pm",), "nanometer": ("nm",),
    "micrometer": ("µm", "μm", "um", "micron", "microns", "\\u00B5m"), "millimeter": ("mm",),
    "centimeter": ("cm",), "decimeter": ("dm",), "meter": ("m",), "kilometer": ("km",), "inch": ("in", "\""),
    "foot": ("ft",), "yard": ("yd",), "mile": ("mi",),
}
TIME_UNITS = {
    "nanosecond": ("ns",), "microsecond": ("µs", "μs", "us"), "millisecond": ("ms",), "second": ("s", "sec"),
    "minute": ("min",), "hour": ("h", "hr"), "day": ("d",),
}


def unit_name(text: str, kind: str) -> str | None:
    """OME-Zarr's name of a unit of `kind` ("space" or "time") however a
    file or a user spells it; None for one that is not such a unit."""
    table = SPACE_UNITS if kind == "space" else TIME_UNITS
    wanted = text.strip()
    for name, spellings in table.items():
        if wanted.lower() in (name, name + "s") or wanted in spellings:
            return name
    return None


@dataclass(frozen=True)
class Layout:
    """How a series of `source_axes` and `shape` becomes planes: `axes` in
    STACK_ORDER (c always), `c_extent` the extent of C and `s_extent` that
    of S (1 where the series has none)."""

    source_axes: str
    shape: tuple[int, ...]
    axes: str
    c_extent: int
    s_extent: int

    @classmethod
    def of(cls, source_axes: str, shape: Iterable[int]) -> Layout:
        """Raises ValueError for axes that make no planes."""
        shape = tuple(int(n) for n in shape)
        kept = "".join(a for a, n in zip(source_axes, shape, strict=True) if a in "YX" or n > 1)
        for letter in kept:
            if letter not in "TCZYXS" + _PAGE_AXES:
                raise ValueError(f"TIFF axes {source_axes} of shape {shape}: {letter} is none of T, C, Z, Y, X and "
                                 "samples S")
        pages = [a for a in kept if a in _PAGE_AXES]
        if len(pages) + ("Z" in kept) > 1:
            raise ValueError(f"TIFF axes {source_axes} of shape {shape}: more than one axis besides T, C, Y, X "
                             "and samples S to take as z")
        extent = dict(zip(source_axes, shape, strict=True))
        axes = "".join(a for a in STACK_ORDER if a.upper() in kept or a == "c" or (a == "z" and pages))
        return cls(source_axes, shape, axes, extent.get("C", 1) if "C" in kept else 1,
                   extent.get("S", 1) if "S" in kept else 1)

    @property
    def stack_planes(self) -> int:
        """How many planes (t x z) the series holds."""
        return math.prod(n for a, n in zip(self.source_axes, self.shape, strict=True) if a in "TZ" + _PAGE_AXES)

    def apply(self, array: Sliceable) -> Sliceable:
        """The series' samples (NumPy or Dask) in the layout's axes."""
        keep = [i for i, (a, n) in enumerate(zip(self.source_axes, self.shape, strict=True)) if a in "YX" or n > 1]
        array = array[tuple(slice(None) if i in keep else 0 for i in range(len(self.shape)))]
        letters = "".join(self.source_axes[i] for i in keep)
        letters = "".join("Z" if a in _PAGE_AXES else a for a in letters)
        order = [letters.index(a) for a in "TCSZYX" if a in letters]
        array = array.transpose(order)
        arranged = "".join(letters[i] for i in order)
        # c: C and S side by side, merged C major, or a new axis of one channel
        channel_axes = [i for i, a in enumerate(arranged) if a in "CS"]
        if not channel_axes:
            at = 1 if arranged.startswith("T") else 0
            reshaped: Sliceable = array.reshape(array.shape[:at] + (1,) + array.shape[at:])
        else:
            first, end = channel_axes[0], channel_axes[-1] + 1
            reshaped = array.reshape(array.shape[:first] + (math.prod(array.shape[first:end]),) + array.shape[end:])
        return reshaped


@dataclass(frozen=True)
class Details:
    """What a file says about its image: `sizes` and `units` of t, z, y, x
    (OME-Zarr unit names), and each C channel's name and colour (RRGGBB)."""

    sizes: Mapping[str, float] = field(default_factory=dict)
    units: Mapping[str, str] = field(default_factory=dict)
    names: tuple[str | None, ...] = ()
    colors: tuple[str | None, ...] = ()


def details(tif: tifffile.TiffFile, layout: Layout) -> Details:
    """The details of the first series of an OME-TIFF or ImageJ TIFF; none
    for other TIFFs, and none that the file states in a way read here."""
    if tif.is_ome and tif.ome_metadata:
        return _ome(tif.ome_metadata, layout)
    if tif.is_imagej and tif.imagej_metadata:
        return _imagej(tif.imagej_metadata, tif.pages.first, layout)
    return Details()


def _ome(xml: str, layout: Layout) -> Details:
    try:
        image = tifffile.xml2dict(xml)["OME"]["Image"]
    except (KeyError, TypeError, ValueError, SyntaxError):  # ElementTree's ParseError is a SyntaxError
        return Details()
    pixels = (image[0] if isinstance(image, list) else image).get("Pixels", {})
    sizes: dict[str, float] = {}
    units: dict[str, str] = {}
    for axis, key, kind, default in (("x", "PhysicalSizeX", "space", "µm"), ("y", "PhysicalSizeY", "space", "µm"),
                                     ("z", "PhysicalSizeZ", "space", "µm"), ("t", "TimeIncrement", "time", "s")):
        unit = unit_name(str(pixels.get(key + "Unit", default)), kind)
        value = _positive(pixels.get(key))
        if value is not None and unit is not None:
            sizes[axis], units[axis] = value, unit
    channels = pixels.get("Channel", [])
    channels = channels if isinstance(channels, list) else [channels]
    if len(channels) != layout.c_extent:
        channels = []
    return Details(sizes, units, tuple(_text(c.get("Name")) for c in channels),
                   tuple(_ome_color(c.get("Color")) for c in channels))


def _imagej(metadata: Mapping[str, Any], page: Any, layout: Layout) -> Details:
    sizes: dict[str, float] = {}
    units: dict[str, str] = {}
    unit = unit_name(str(metadata.get("unit", "")), "space")
    if unit is not None:
        for axis, tag in (("x", "XResolution"), ("y", "YResolution")):
            resolution = page.tags.get(tag)
            if resolution is not None and resolution.value[0] > 0:
                # a ratio of integers: 0.325 comes back as 0.32499999...
                sizes[axis] = float(f"{resolution.value[1] / resolution.value[0]:.9g}")
                units[axis] = unit
        spacing = _positive(metadata.get("spacing"))
        if spacing is not None:
            sizes["z"], units["z"] = spacing, unit
    interval = _positive(metadata.get("finterval"))
    time_unit = unit_name(str(metadata.get("tunit", "s")), "time")
    if interval is not None and time_unit is not None:
        sizes["t"], units["t"] = interval, time_unit
    labels = list(metadata.get("Labels") or [])
    names = tuple(_text(label) for label in labels[:layout.c_extent]) if len(labels) >= layout.c_extent else ()
    luts = list(metadata.get("LUTs") or [])
    colors = tuple(_lut_color(lut) for lut in luts) if len(luts) == layout.c_extent else ()
    return Details(sizes, units, names, colors)


def _positive(value: object) -> float | None:
    try:
        number = float(value)  # type: ignore[arg-type]
    except (TypeError, ValueError):
        return None
    return number if math.isfinite(number) and number > 0 else None


def _text(value: object) -> str | None:
    return str(value).strip() or None if value is not None else None


def _ome_color(value: object) -> str | None:
    """OME's Color, a signed 32-bit RGBA integer, as RRGGBB."""
    if not isinstance(value, int):
        return None
    return f"{(value & 0xFFFFFFFF) >> 8:06X}"


def _lut_color(lut: Any) -> str | None:
    """The colour an ImageJ lookup table (3 x 256) ends on."""
    try:
        red, green, blue = (int(row[-1]) for row in lut)
    except (TypeError, ValueError, IndexError):
        return None
    return f"{red:02X}{green:02X}{blue:02X}"
