"""QUO2 in napari: an npe2 plugin, found through the `napari.manifest`
entry point (napari.yaml beside this file).

- `quor2.napari.reader`: opens `*.quo2` files and URLs as lazy image layers
  (File > Open, `viewer.open(path, plugin="quor-native")`).
- `quor2.napari.writer`: saves image layers as `.quo2` (File > Save
  Selected Layers, `layer.save("image.quo2")`).

OME-Zarr pyramids written by `quor2 pyramid` are napari-ome-zarr's to open:
it takes their names, colours, contrast limits, scale and units as written,
and reads them through the quor2 Zarr codec this package registers. napari
and Dask come with the extra `napari`.
"""
