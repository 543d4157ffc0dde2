"""OME-Zarr 0.5 multiscale pyramids whose chunks are QUO2 containers.

    from quor2.pyramid import build_pyramid

    build_pyramid("slide.tif", "slide.zarr")                 # lossless
    build_pyramid("photo.quo2", "photo.zarr", quality=8)     # lossy

The group holds (c, y, x) arrays "0", "1", ...: level 0 is the image, and
each next level the 2 x 2 mean of the one before, rounded half up in
integers, down to the first level that fits in one QUO2 tile. Each chunk
of (c, S, S) is transposed to a (y, x, c) image and stored as one QUO2
container (quor2.zarr.Quor2Codec). Large images are built with Dask in
bounded memory: see quor2.pyramid.build. `quor2 pyramid` is the command.
"""

from quor2.distribution import needs_extra

with needs_extra("zarr", "zarr", "numcodecs"), needs_extra("dask", "dask", "distributed"):
    from quor2.pyramid.build import Pyramid, build_pyramid
    from quor2.pyramid.levels import half, level_sizes

__all__ = ["Pyramid", "build_pyramid", "half", "level_sizes"]
