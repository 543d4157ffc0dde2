"""OME-Zarr 0.5 multiscale pyramids whose chunks are QUO2 containers.

    from quor2.pyramid import build_pyramid

    build_pyramid("slide.tif", "slide.zarr")                 # lossless
    build_pyramid("photo.quo2", "photo.zarr", quality=8)     # lossy

    build_pyramid("stack.ome.tif", "stack.zarr")            # (t, c, z, y, x), sizes and channels from the file
    build_pyramid(image, "cells.zarr", pixel_size=0.325, unit="micrometer", channel_names=["DAPI", "GFP"])

The group holds arrays "0", "1", ... of axes (t, c, z, y, x), those the
image has (c always; a 2-D image is (c, y, x)): level 0 is the image, and
each next level the 2 x 2 mean of the one before on y and x, rounded half
up in integers, down to the first level that fits in one QUO2 tile. Each
chunk is one plane (one t, one z) with its channels, stored as one QUO2
container by quor2.zarr.Quor2Codec alone (axes "cyx", "tczyx", ...), so
Zarr clients read parts of chunks. The metadata (quor2.pyramid.metadata)
carries the physical scale, units, channel names, colours and windows.
Large images are built with Dask in bounded memory: see
quor2.pyramid.build. `quor2 pyramid` is the command.
"""

from quor2.distribution import needs_extra

with needs_extra("zarr", "zarr", "numcodecs"), needs_extra("dask", "dask", "distributed"):
    from quor2.pyramid.build import Pyramid, build_pyramid
    from quor2.pyramid.levels import half, level_sizes

__all__ = ["Pyramid", "build_pyramid", "half", "level_sizes"]
