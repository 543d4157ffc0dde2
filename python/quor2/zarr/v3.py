"""Zarr format 3: QUO2 as the array-to-bytes codec "quor2".

    import zarr
    from quor2.zarr import Quor2Codec

    z = zarr.create_array("photo.zarr", shape=(4000, 6000, 3), chunks=(512, 512, 3), dtype="uint8",
                          serializer=Quor2Codec(), compressors=None)
    # many chunks per file: shards=(2048, 2048, 3) puts Quor2Codec inside Zarr's sharding codec

Registered through the "zarr.codecs" entry point, so that any reader with
this package installed opens such arrays by name. The array's type and
chunk shape are checked when the array is created (validate), not at the
first write, with the chunk's axes in the order the codec receives them: a
transpose codec before it, as in (c, y, x) arrays of (y, x, c) images, is
taken into account.
"""

from __future__ import annotations

import asyncio
import copy
import itertools
from dataclasses import dataclass, field
from typing import TYPE_CHECKING, Any, Self

from zarr.abc.codec import ArrayBytesCodec, ArrayBytesCodecPartialDecodeMixin
from zarr.core.common import JSON, parse_named_configuration

from quor2.zarr.chunks import NAME, ChunkOptions, check_layout, decode_into, encode_chunk
from quor2.zarr.partial import read_selection, read_selection_sync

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
    """Each chunk, an image of (y, x) or (y, x, c) uint8 or uint16 samples,
    becomes one QUO2 container. A read of part of a chunk fetches only its
    head and the tiles it meets (quor2.zarr.partial)."""

    is_fixed_size = False
    options: ChunkOptions
    # The array's shape as it reaches this codec, axes permuted by the codecs before it (evolve_from_array_spec),
    # and whether validate has had it once (see _axis_orders).
    _seen_shape: tuple[int, ...] | None = field(default=None, compare=False, repr=False)
    _seen_validated: bool = field(default=False, compare=False, repr=False)

    def __init__(self, *, lossless: bool = True, quality: int = ChunkOptions.quality,
                 preset: str = ChunkOptions.preset, tile_size: int = ChunkOptions.tile_size,
                 bit_depth: int | None = None) -> None:
        object.__setattr__(self, "options", ChunkOptions(lossless, quality, preset, tile_size, bit_depth))

    @classmethod
    def from_dict(cls, data: dict[str, JSON]) -> Self:
        _, configuration = parse_named_configuration(data, NAME, require_configuration=False)
        settings: dict[str, Any] = dict(configuration or {})
        return cls(**settings)

    def to_dict(self) -> dict[str, JSON]:
        return {"name": NAME, "configuration": self.options.config()}

    def evolve_from_array_spec(self, array_spec: ArraySpec) -> Self:
        evolved = copy.copy(self)
        object.__setattr__(evolved, "_seen_shape", tuple(array_spec.shape))
        object.__setattr__(evolved, "_seen_validated", False)
        return evolved

    def validate(self, *, shape: tuple[int, ...], dtype: ZDType[TBaseDType, TBaseScalar],
                 chunk_grid: ChunkGridMetadata) -> None:
        chunk = _largest_chunk(shape, chunk_grid)
        faults: list[ValueError] = []
        for order in self._axis_orders(shape):
            try:
                check_layout(dtype.to_native_dtype(), tuple(chunk[axis] for axis in order), self.options)
                return
            except ValueError as fault:
                faults.append(fault)
        if faults:
            raise faults[0]

    def _axis_orders(self, shape: tuple[int, ...]) -> list[tuple[int, ...]]:
        """The orders in which the chunk's axes, as the grid gives them, may
        reach the codec (more than one when sides are equal), or none when
        that cannot be told yet.

        Zarr gives the grid in the array's declared axis order. Building
        array metadata it validates an evolved codec twice: first with the
        shape the codec receives (permuted by a transpose before it) beside
        the declared grid, whose axes then cannot be matched, so that call
        checks nothing; then with the declared shape, which matched against
        the received one gives the permutation (none without a transpose:
        the same shape comes again)."""
        identity = tuple(range(len(shape)))
        seen = self._seen_shape
        if seen is None or len(shape) not in (2, 3) or sorted(shape) != sorted(seen):
            return [identity]
        if shape == seen and not self._seen_validated:
            object.__setattr__(self, "_seen_validated", True)
            return []
        return [order for order in itertools.permutations(identity) if tuple(shape[axis] for axis in order) == seen]

    def _encode_sync(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        data = encode_chunk(chunk_array.as_numpy_array(), self.options)
        return chunk_spec.prototype.buffer.from_bytes(data)

    def _decode_sync(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        pixels = decode_into(chunk_bytes.to_bytes(), chunk_spec.dtype.to_native_dtype(), chunk_spec.shape)
        return chunk_spec.prototype.nd_buffer.from_numpy_array(pixels)

    async def _encode_single(self, chunk_array: NDBuffer, chunk_spec: ArraySpec) -> Buffer | None:
        return await asyncio.to_thread(self._encode_sync, chunk_array, chunk_spec)

    async def _decode_single(self, chunk_bytes: Buffer, chunk_spec: ArraySpec) -> NDBuffer:
        return await asyncio.to_thread(self._decode_sync, chunk_bytes, chunk_spec)

    async def _decode_partial_single(self, byte_getter: ByteGetter, selection: SelectorTuple,
                                     chunk_spec: ArraySpec) -> NDBuffer | None:
        pixels = await read_selection(byte_getter, selection, chunk_spec.shape, chunk_spec.dtype.to_native_dtype(),
                                      chunk_spec.prototype)
        return None if pixels is None else chunk_spec.prototype.nd_buffer.from_numpy_array(pixels)

    def _decode_partial_sync(self, byte_getter: SyncByteGetter | StorePath, selection: SelectorTuple,
                             chunk_spec: ArraySpec) -> NDBuffer | None:
        """The same for Zarr's FusedCodecPipeline, from stores that read without an event loop."""
        pixels = read_selection_sync(byte_getter, selection, chunk_spec.shape, chunk_spec.dtype.to_native_dtype(),
                                     chunk_spec.prototype)
        return None if pixels is None else chunk_spec.prototype.nd_buffer.from_numpy_array(pixels)

    def compute_encoded_size(self, input_byte_length: int, chunk_spec: ArraySpec) -> int:
        raise NotImplementedError("QUO2 chunks vary in size")


def _largest_chunk(shape: tuple[int, ...], chunk_grid: ChunkGridMetadata) -> tuple[int, ...]:
    """The chunk shape of a regular grid, or the largest edges of a rectilinear one."""
    regular = getattr(chunk_grid, "chunk_shape", None)
    if regular is not None:
        return tuple(regular)
    edges = getattr(chunk_grid, "chunk_shapes", None)
    if edges is None:
        return shape
    return tuple(edge if isinstance(edge, int) else max(edge) for edge in edges)
