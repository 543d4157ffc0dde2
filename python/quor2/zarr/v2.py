"""Zarr format 2: QUO2 as the numcodecs compressor with id "quor2".

    import zarr
    from quor2.zarr import Quor2Numcodec

    z = zarr.create_array("photo.zarr", shape=(4000, 6000, 3), chunks=(512, 512, 3), dtype="uint8",
                          zarr_format=2, compressors=Quor2Numcodec(), filters=None)

Registered through the "numcodecs.codecs" entry point. A numcodecs codec
learns the array's type and chunk shape only from the chunks it is given,
so a wrong type or shape is refused at the first write; wrong options are
refused when the codec is made. `decode` gives a writable (y, x, c) array,
(y, x) for one channel, which Zarr reshapes to its chunks: arrays written
with (y, x, 1) chunks read as they were written.
"""

from __future__ import annotations

from dataclasses import asdict
from typing import Any

import numpy as np
from numcodecs.abc import Codec
from numcodecs.compat import ensure_bytes, ensure_ndarray, ndarray_copy

from quor2.codec import given_out
from quor2.zarr.chunks import NAME, ChunkOptions, decode_chunk, encode_chunk


class Quor2Numcodec(Codec):  # type: ignore[misc]  # numcodecs has no type information
    """Each chunk, an image of (y, x) or (y, x, c) uint8 or uint16 samples,
    becomes one QUO2 container."""

    codec_id = NAME

    def __init__(self, lossless: bool = True, quality: int = ChunkOptions.quality,
                 preset: str = ChunkOptions.preset, tile_size: int = ChunkOptions.tile_size,
                 bit_depth: int | None = None) -> None:
        self._options = ChunkOptions(lossless, quality, preset, tile_size, bit_depth)

    def get_config(self) -> dict[str, Any]:
        return {"id": NAME, **self._options.config()}

    def __repr__(self) -> str:
        settings = ", ".join(f"{key}={value!r}" for key, value in asdict(self._options).items())
        return f"{type(self).__name__}({settings})"

    def encode(self, buf: Any) -> bytes:
        chunk = np.asarray(buf)
        if chunk.dtype == object:
            # TypeError, as numcodecs' own codecs say it (ensure_contiguous_ndarray).
            raise TypeError(f"{NAME} codec: object arrays are not supported")
        if chunk.dtype.byteorder == ">":
            # decode() cannot know the array's byte order; Zarr views its output as that type.
            raise ValueError(f"{NAME} codec: big-endian {chunk.dtype} arrays are not supported; use <u2")
        if chunk.ndim >= 2 and not chunk.flags.c_contiguous and chunk.flags.f_contiguous:
            raise ValueError(f"{NAME} codec: chunks in Fortran order are not supported; use order='C'")
        return encode_chunk(chunk, self._options)

    def decode(self, buf: Any, out: Any = None) -> Any:
        pixels = decode_chunk(ensure_bytes(buf))
        if out is None:
            return given_out(pixels)
        return ndarray_copy(pixels, ensure_ndarray(out))
