"""QUOR v2 encoding beyond one machine, on Dask.

`encode_files` converts many image files, one task per file; `encode_large`
encodes one image held as a Dask array block by block and assembles the
tiles into the container a single `encode_image` call would have written,
byte for byte; `decode_large` reads a container back as a Dask array of
region decodes.
"""

from quor2.distribution import needs_extra

with needs_extra("dask", "dask", "distributed"):
    from quor2.dask.batch import FileResult, Summary, encode_files
    from quor2.dask.large import decode_large, encode_large, open_npy

__all__ = ["FileResult", "Summary", "decode_large", "encode_files", "encode_large", "open_npy"]
