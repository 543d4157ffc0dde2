"""The levels of a pyramid: how many, their sizes, and one level from the
one before it by a 2 x 2 mean in integers."""

from __future__ import annotations

from typing import Any

import numpy as np
import numpy.typing as npt


def level_sizes(height: int, width: int, tile_size: int) -> list[tuple[int, int]]:
    """(height, width) of each level from the full image down: each half the
    one before, rounded up, ending with the first that fits in one tile."""
    sizes = [(height, width)]
    while max(sizes[-1]) > tile_size:
        h, w = sizes[-1]
        sizes.append((-(-h // 2), -(-w // 2)))
    return sizes


def half(block: npt.NDArray[Any]) -> npt.NDArray[Any]:
    """The 2 x 2 mean over the last two axes (y, x) of a block, rounded half
    up in integers; the axes before them are kept.

    An odd last row or column averages the samples that exist: two of them,
    or the corner's one. Sums stay exact: 4 x 65535 fits 32 bits."""
    height, width = block.shape[-2:]
    wide = np.uint16 if block.dtype.itemsize == 1 else np.uint32
    total = np.zeros((*block.shape[:-2], -(-height // 2), -(-width // 2)), wide)
    count = np.zeros(total.shape[-2:], wide)
    for dy in (0, 1):
        for dx in (0, 1):
            part = block[..., dy::2, dx::2]
            total[..., : part.shape[-2], : part.shape[-1]] += part
            count[: part.shape[-2], : part.shape[-1]] += 1
    total += count // 2
    total //= count
    return total.astype(block.dtype)
