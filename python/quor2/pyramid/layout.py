"""How a pyramid lies on disk: an OME-Zarr 0.5 image, a Zarr 3 group whose
levels are (c, y, x) arrays "0", "1", ..., each chunk transposed to
(y, x, c) and stored as one QUO2 container of that image."""

from __future__ import annotations

from typing import Any

import numpy as np
import zarr
from zarr.codecs import TransposeCodec

from quor2.zarr import Quor2Codec

AXES = [{"name": "c", "type": "channel"}, {"name": "y", "type": "space"}, {"name": "x", "type": "space"}]
INTERLEAVED = (1, 2, 0)  # (c, y, x) to (y, x, c)


def ome_attributes(levels: int) -> dict[str, Any]:
    """The group's attributes: one multiscale of `levels` levels, level k
    sampled every 2**k pixels."""
    datasets = [{"path": str(k), "coordinateTransformations": [{"type": "scale", "scale": [1, 2**k, 2**k]}]}
                for k in range(levels)]
    return {"ome": {"version": "0.5", "multiscales": [{
        "axes": AXES, "datasets": datasets, "type": "mean",
        "metadata": {"method": "quor2.pyramid", "description": "2 x 2 mean of the level before, rounded half up"},
    }]}}


def create_level(group: zarr.Group, index: int, shape: tuple[int, int, int], dtype: np.dtype[Any], chunk: int,
                 serializer: Quor2Codec) -> zarr.Array[Any]:
    """An empty level. Every chunk is stored, all-zero ones too, so that a
    reader finds a container for each; edge chunks are padded with zeros."""
    return group.create_array(str(index), shape=shape, chunks=(shape[0], chunk, chunk), dtype=dtype,
                              filters=[TransposeCodec(order=INTERLEAVED)], serializer=serializer,
                              compressors=None, fill_value=0, dimension_names=("c", "y", "x"),
                              config={"write_empty_chunks": True})
