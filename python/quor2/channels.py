"""How channels are shown: their names, colours and display windows, the
same for a pyramid's omero block (quor2.pyramid.metadata) and for napari's
layers of a QUO2 file (quor2.napari).

Names and colours: red, green, blue (and white for alpha) for the samples
of a photograph, white for one channel, the file's own where it states
them, and otherwise distinct colours, as fluorescence channels are shown.
A window runs from a channel's 0.1st to its 99.9th percentile.
"""

from __future__ import annotations

from collections.abc import Sequence

import numpy as np
import numpy.typing as npt

PHOTO_NAMES = ("red", "green", "blue", "alpha")
PHOTO_COLORS = ("FF0000", "00FF00", "0000FF", "FFFFFF")
# Sixteen distinct colours, the usual ones of fluorescence first.
FLUORESCENCE_COLORS = ("00FF00", "FF00FF", "00FFFF", "FF0000", "0000FF", "FFFF00", "FF8000", "8000FF",
                       "0080FF", "80FF00", "FF0080", "00FF80", "FF8080", "80FF80", "8080FF", "FFFFFF")
WINDOW_PERCENTILES = (0.1, 99.9)


def names_and_colors(channels: int, c_extent: int = 1, file_names: Sequence[str | None] = (),
                     file_colors: Sequence[str | None] = ()) -> tuple[tuple[str, ...], tuple[str, ...]]:
    """Names and colours (RRGGBB) of `channels` channels held in `c_extent`
    planes of samples, from what the file says of each plane, if anything,
    or from what the channels are."""
    samples = channels // c_extent
    photograph = samples in (3, 4)
    others = iter(FLUORESCENCE_COLORS)
    names, colors = [], []
    for plane in range(c_extent):
        name = file_names[plane] if plane < len(file_names) else None
        color = file_colors[plane] if plane < len(file_colors) else None
        for sample in range(samples):
            if photograph:
                names.append(f"{name} {PHOTO_NAMES[sample]}" if name and c_extent > 1 else PHOTO_NAMES[sample])
                colors.append(PHOTO_COLORS[sample])
                continue
            names.append(name if name and samples == 1 else f"channel {len(names)}")
            colors.append("FFFFFF" if channels == 1 else color if color and samples == 1 else next(others))
    return tuple(names), tuple(colors)


def windows(per_channel: npt.NDArray[np.integer], bit_depth: int) -> list[tuple[int, int]]:
    """Each row's window: its percentiles, widened to whole samples and to
    at least 1 wide inside the bit depth's range."""
    low, high = np.percentile(per_channel, WINDOW_PERCENTILES, axis=1)
    top = (1 << bit_depth) - 1
    found = []
    for start, end in zip(np.floor(low).astype(int), np.ceil(high).astype(int), strict=True):
        if end <= start:
            start, end = (start, start + 1) if start < top else (top - 1, top)
        found.append((int(start), int(end)))
    return found
