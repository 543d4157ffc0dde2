"""Zarr format 3: QUO2 as the array-to-bytes codec "quor2".

    import zarr
    from quor2.zarr import Quor2Codec

    z = zarr.create_array("photo.zarr", shape=(4000, 6000, 3), chunks=(512, 512, 3), dtype="uint8",
                          serializer=Quor2Codec(), compressors=None)
    # many chunks per file: shards=(2048, 2048, 3) puts Quor2Codec inside Zarr's sharding codec
    c = zarr.create_array("cyx.zarr", shape=(3, 4000, 6000), chunks=(3, 512, 512), dtype="uint8",
                          serializer=Quor2Codec(axes="cyx"), compressors=None)   # channels first

Registered through the "zarr.codecs" entry point, so that any reader with
this package installed opens such arrays by name. The array's type and
chunk shape are checked when the array is created (validate), not at the
first write. With `axes` the codec knows the chunk's axis order, and the
check is exact. Without it a chunk is (y, x) or (y, x, c) as it reaches the
codec, which may be after a transpose codec (the (c, y, x) pyramids written
before `axes` existed); validate's arguments do not show that order, so a
3-dimensional chunk is accepted when some order of its sides is an image
QUO2 holds, and the chunk as it arrives is checked at each write.
"""

from __future__ import annotations

import asyncio
import itertools
from collections.abc import Callable
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Self

import numpy.typing as npt
from zarr.abc.codec import ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin
from zarr.core.common import JSON, parse_named_configuration

from quor2.zarr.chunks import NAME, ChunkOptions, Plane, check_layout, decode_into, encode_chunk
from quor2.zarr.partial import read_selection, read_selection_sync, window

if TYPE_CHECKING:
    from zarr.abc.store import ByteGetter, SyncByteGetter
    from zarr.core.array_spec import ArraySpec
    from zarr.core.buffer import Buffer, NDBuffer
    from zarr.core.dtype.wrapper import TBaseDType, TBaseScalar, ZDType
    from zarr.core.indexing import SelectorTuple
    from zarr.core.metadata.v3 import ChunkGridMetadata
    from zarr.storage import StorePath


@dataclass(frozen=True)
class Quor2Codec(ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin):
    """Each chunk, one plane of uint8 or uint16 samples with its channels,
    becomes one QUO2 container. A read of part of a chunk fetches only its
    head and the tiles it meets (quor2.zarr.partial)."""

    is_fixed_size = False
    options: ChunkOptions

    def __init__(self, *, lossless: bool = True, quality: int = ChunkOptions.quality,
                 preset: str = ChunkOptions.preset, tile_size: int = ChunkOptions.tile_size,
                 bit_depth: int | None = None, axes: str | None = None) -> None:
        object.__setattr__(self, "options", ChunkOptions(lossless, quality, preset, tile_size, bit_depth, axes))

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        settings: dict[str, Any] = dict(configuration or {})
        return cls(**settings)

    def to_dict(self) -> dict[str, JSON]:
        return {"name": NAME, "configuration": self.options.config()}

    def validate(self, *, shape: tuple[int, ...], dtype: ZDType[TBaseDType, TBaseScalar],
                 chunk_grid: ChunkGridMetadata) -> None:
        chunk = _largest_chunk(shape, chunk_grid)
        native = dtype.to_native_dtype()
        if self.options.axes is not None or len(chunk) != 3:
            check_layout(native, chunk, self.options)
            return
        faults = []
        for order in _possible_orders(chunk):
            try:
                check_layout(native, tuple(chunk[axis] for axis in order), self.options)
                return
            except ValueError as fault:
                faults.append(fault)
        raise faults[0]

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        data = encode_chunk(chunk_array.as_numpy_array(), self.options)
        return chunk_spec.prototype.buffer.from_bytes(data)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        pixels = decode_into(chunk_bytes.to_bytes(), chunk_spec.dtype.to_native_dtype(), chunk_spec.shape,
                             self.options)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(pixels)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    async def _decode_partial_single(self, byte_getter: ByteGetter, selection: SelectorTuple,
                                     chunk_spec: ArraySpec) -> NDBuffer | None:
        plane = Plane.of(self.options, chunk_spec.shape)
        part, finish = _samples_selection(plane, selection)
        samples = await read_selection(byte_getter, part, plane.samples, chunk_spec.dtype.to_native_dtype(),
                                       chunk_spec.prototype)
        return None if samples is None else chunk_spec.prototype.nd_buffer.from_numpy_array(finish(samples))

    def _decode_partial_sync(self, byte_getter: SyncByteGetter | StorePath, selection: SelectorTuple,
                             chunk_spec: ArraySpec) -> NDBuffer | None:
        """The same for Zarr's FusedCodecPipeline, from stores that read without an event loop."""
        plane = Plane.of(self.options, chunk_spec.shape)
        part, finish = _samples_selection(plane, selection)
        samples = read_selection_sync(byte_getter, part, plane.samples, chunk_spec.dtype.to_native_dtype(),
                                      chunk_spec.prototype)
        return None if samples is None else chunk_spec.prototype.nd_buffer.from_numpy_array(finish(samples))

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("QUO2 chunks vary in size")


Finish = Callable[[npt.NDArray[Any]], npt.NDArray[Any]]


def _samples_selection(plane: Plane, selection: SelectorTuple) -> tuple[SelectorTuple, Finish]:
    """What to read of the container's (y, x[, c]) samples for chunk[selection],
    and how to make chunk[selection] of what was read.

    An interleaved chunk is read with the selection as it is. Otherwise the
    rectangle the selection spans on y and x is read (the whole plane for
    keys the window does not take), put in the chunk's axis order, and the
    selection, counted from the rectangle's corner, is taken from that, so
    that NumPy's rules for mixed kinds of index hold as on the whole chunk."""
    if plane.is_interleaved:
        return selection, lambda samples: samples
    y, x = plane.axes.index("y"), plane.axes.index("x")
    keys = selection if isinstance(selection, tuple) and len(selection) == len(plane.axes) else None
    rectangle = None if keys is None else window((keys[y], keys[x]), plane.samples[:2])
    channels = (slice(None),) * (len(plane.samples) - 2)
    if keys is None or rectangle is None:
        return (slice(None), slice(None), *channels), lambda samples: plane.from_samples(samples)[selection]
    left, top, width, height = rectangle.roi
    shifted = list(keys)
    shifted[y], shifted[x] = rectangle.selection
    return ((slice(top, top + height), slice(left, left + width), *channels),
            lambda samples: plane.from_samples(samples)[tuple(shifted)])


def _possible_orders(chunk: tuple[int, ...]) -> list[tuple[int, ...]]:
    """The orders in which a 3-dimensional chunk may reach a codec without
    axes (a transpose before it can give any), the shortest side last (the
    likeliest channels) first, so that its fault is the one told when no
    order fits; among equals, the order of the grid."""
    identity = tuple(range(len(chunk)))
    return sorted(itertools.permutations(identity), key=lambda order: (chunk[order[-1]], order != identity))


def _largest_chunk(shape: tuple[int, ...], chunk_grid: ChunkGridMetadata) -> tuple[int, ...]:
    """The chunk shape of a regular grid, or the largest edges of a rectilinear one."""
    regular = getattr(chunk_grid, "chunk_shape", None)
    if regular is not None:
        return tuple(regular)
    edges = getattr(chunk_grid, "chunk_shapes", None)
    if edges is None:
        return shape
    return tuple(edge if isinstance(edge, int) else max(edge) for edge in edges)
