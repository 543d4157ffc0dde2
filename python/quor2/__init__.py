"""QUO2 images from Python: exact, tiled, read region by region wherever
they lie. One package around the native quor_v2_cpp module.

Arrays in and out (`quor2.arrays`), lossless unless a quality is given:

    import quor2
    image = quor2.imread("photo.quo2")                  # (H, W, C) uint8/uint16, (H, W) for grey
    quor2.imwrite("copy.quo2", image)                   # or quality=1..10 for lossy
    data = quor2.encode(image); same = quor2.decode(data, region=(0, 0, 64, 64))  # x, y, width, height

A region of a file, a URL or an object store, fetching only its tiles
(`quor2.reader`, `quor2.sources`, `quor2.remote`):

    with quor2.open("https://example.org/slide.quo2") as slide:   # or "s3://...", a path, bytes
        window = slide[20_000:20_512, 30_000:30_512]                # the head, then only its tiles

QUO2 chunks in Zarr (`quor2.zarr`, the extra [zarr]):

    import zarr
    from quor2.zarr import Quor2Codec
    z = zarr.create_array("photo.zarr", shape=image.shape, chunks=(512, 512, 3), dtype=image.dtype,
                          serializer=Quor2Codec(), compressors=None)

Also: `quor2.io` (images of other formats at full depth), `quor2.pillow`
(PIL.Image opens and saves QUO2), `quor2.dask` (many files, or one huge
image, on a Dask cluster) and the `quor2` command (`python -m quor2`).
Reads of URLs fail as a `quor2.RemoteError`, an OSError that names the URL.
Importing this package imports none of its parts until they are used.
`quor2.options` holds the defaults and limits they share. `python -m quor2`
is the `quor2` command, which sets up its Ctrl-C handling right after
importing this package: so nothing slow is imported here.
"""

from __future__ import annotations

# typing and importlib take longer to import than the rest of this file.
TYPE_CHECKING = False
if TYPE_CHECKING:
    from quor2.arrays import decode, encode, imread, imwrite
    from quor2.reader import Reader, open
    from quor2.remote import ObjectChanged, RemoteError, RemoteTimeout, Retries, Timeout

    __version__: str

# Names given by a module imported on first use.
_LAZY = {"open": "quor2.reader", "Reader": "quor2.reader", "imread": "quor2.arrays", "imwrite": "quor2.arrays",
         "encode": "quor2.arrays", "decode": "quor2.arrays", "ObjectChanged": "quor2.remote",
         "RemoteError": "quor2.remote", "RemoteTimeout": "quor2.remote", "Retries": "quor2.remote",
         "Timeout": "quor2.remote"}

__all__ = ["ObjectChanged", "Reader", "RemoteError", "RemoteTimeout", "Retries", "Timeout", "__version__", "decode",
           "encode", "imread", "imwrite", "open"]


def __getattr__(name: str) -> object:
    if name == "__version__":
        from quor2 import distribution

        return distribution.version()
    if name not in _LAZY:
        raise AttributeError(f"module 'quor2' has no attribute {name!r}")
    from importlib import import_module

    value = getattr(import_module(_LAZY[name]), name)
    globals()[name] = value
    return value


def __dir__() -> list[str]:
    return sorted(__all__)
