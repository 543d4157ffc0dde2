"""QUOR v2 from Python: one package around the native quor_v2_cpp module.

- `quor2.io`: read and write images at full depth (PNG, TIFF, PNM/PAM, .npy,
  JPEG, WebP, JPEG XL in; QUO2 both ways)
- `quor2.cli`: the `quor2` command
- `quor2.pillow`: `import quor2.pillow` lets PIL.Image open and save QUO2
- `quor2.zarr`: QUO2 as the chunk codec of Zarr formats 2 and 3
- `quor2.dask`: many files, or one huge image, encoded on a Dask cluster

`quor2.options` holds the defaults and limits they share. Importing this
package imports none of them. `python -m quor2` is the `quor2` command.
"""

from quor2 import distribution

__version__ = distribution.version()
