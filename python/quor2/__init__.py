"""QUOR v2 from Python: one package around the native quor_v2_cpp module.

- `quor2.io`: read and write images at full depth (PNG, TIFF, PNM/PAM, .npy,
  JPEG, WebP, JPEG XL in; QUO2 both ways)
- `quor2.cli`: the `quor2` command
- `quor2.pillow`: `import quor2.pillow` lets PIL.Image open and save QUO2
- `quor2.zarr`: QUO2 as the chunk codec of Zarr formats 2 and 3
- `quor2.dask`: many files, or one huge image, encoded on a Dask cluster

`quor2.open(source)` reads regions of one container from a path, bytes or
any fsspec URL, fetching only the tiles a region needs (`quor2.reader`,
`quor2.sources`).

`quor2.options` holds the defaults and limits they share. Importing this
package imports none of them, nor anything slow: the `quor2` command sets
up its Ctrl-C handling after it, and `__version__` is looked up on first
use. `python -m quor2` is the `quor2` command.
"""

from __future__ import annotations

TYPE_CHECKING = False  # typing itself takes longer to import than the rest of this file
if TYPE_CHECKING:
    import os
    from collections.abc import Buffer, Mapping
    from typing import Any

    from quor2.reader import Reader

    __version__: str
else:
    def __getattr__(name: str) -> str:
        if name == "__version__":
            from quor2 import distribution

            return distribution.version()
        raise AttributeError(f"module 'quor2' has no attribute {name!r}")


def open(source: str | os.PathLike[str] | Buffer, *, storage_options: Mapping[str, Any] | None = None,
         threads: int = 0, max_gap: int = 0) -> Reader:
    """A lazy, thread-safe reader of one QUO2 container: quor2.reader.open."""
    from quor2 import reader

    return reader.open(source, storage_options=storage_options, threads=threads, max_gap=max_gap)
