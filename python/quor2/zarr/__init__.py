"""QUO2 chunks in Zarr: `Quor2Codec` for Zarr format 3 (an array-to-bytes
codec, also as the inner codec of Zarr's sharding codec) and
`Quor2Numcodec` for Zarr format 2 (a numcodecs compressor). Both are named
"quor2" and registered through entry points, take chunks of (y, x) or
(y, x, c) uint8 or uint16 samples with c <= 16, and store each chunk as one
QUO2 container. Options: lossless (default True), quality, preset,
tile_size, bit_depth, and for format 3 axes, the chunk's axis order (such
as "cyx" or "tczyx": one plane, t and z of 1).
"""

from quor2.distribution import needs_extra

with needs_extra("zarr", "zarr", "numcodecs"):
    from quor2.zarr.chunks import ChunkOptions
    from quor2.zarr.v2 import Quor2Numcodec
    from quor2.zarr.v3 import Quor2Codec

__all__ = ["ChunkOptions", "Quor2Codec", "Quor2Numcodec"]
