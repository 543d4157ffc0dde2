"""How a pyramid lies on disk: an OME-Zarr 0.5 image, a Zarr 3 group whose
levels are arrays "0", "1", ... of axes t, c, z, y, x (those the image has;
c always), each chunk one plane (one t, one z) with all its channels,
stored as one QUO2 container of that plane by the quor2 codec alone, which
takes the chunk in the array's axis order (its `axes`)."""

from __future__ import annotations

from typing import Any

import numpy as np
import zarr

from quor2.zarr import Quor2Codec


def chunk_shape(axes: str, shape: tuple[int, ...], chunk: int) -> tuple[int, ...]:
    """One plane with its channels, `chunk` on y and x."""
    sides = {"t": 1, "z": 1, "y": chunk, "x": chunk}
    return tuple(sides.get(a, n) for a, n in zip(axes, shape, strict=True))


def create_level(group: zarr.Group, index: int, axes: str, shape: tuple[int, ...], dtype: np.dtype[Any],
                 chunk: int, serializer: Quor2Codec) -> zarr.Array[Any]:
    """An empty level. Every chunk is stored, all-zero ones too, so that a
    reader finds a container for each; edge chunks are padded with zeros."""
    return group.create_array(str(index), shape=shape, chunks=chunk_shape(axes, shape, chunk), dtype=dtype,
                              serializer=serializer, compressors=None, fill_value=0, dimension_names=tuple(axes),
                              config={"write_empty_chunks": True})
