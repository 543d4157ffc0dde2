"""napari's writer of QUO2 files: one image layer, or several grey layers
as the channels of one file.

Lossless unless the layer's metadata asks otherwise: its "quor2_encode"
entry holds encode options ({"quality": 8}, {"preset": "Fast"}, ...), and
a quality alone means lossy. A multiscale layer is saved at its full
resolution. A layer read from a QUO2 file keeps its bit depth (10 bits
while its samples fit) and its metadata block. What QUO2 cannot hold is
refused with a LayerRefused error that names the path and the layer: float or
signed samples, more than 16 bits, more than two dimensions, more than 16
channels, layers of different shapes or types. Scale, translation and
colormaps are not stored.
"""

from __future__ import annotations

from collections.abc import Mapping, Sequence
from typing import Any

import numpy as np

from quor2.codec import Raster, as_raster
from quor2.io import write_image
from quor2.options import MAX_CHANNELS, encode_options, sample_problem

LayerData = tuple[Any, Mapping[str, Any], str]
ENCODE_KEY = "quor2_encode"


class LayerRefused(Exception):
    """Layers QUO2 cannot hold. Not a ValueError: napari takes a writer's
    ValueError for "no writer found" and shows a warning that says nothing
    of why."""


def write(path: str, layers: Sequence[LayerData]) -> list[str]:
    """Writes the layers to `path` as one QUO2 file (it appears only when
    complete) and returns [path]. Raises LayerRefused "cannot write <path>:
    <reason>" for what QUO2 cannot hold."""
    try:
        raster = layers_raster(layers)
        options = chosen_options(layers[0][1])
    except (ValueError, TypeError) as error:
        raise LayerRefused(f"cannot write {path}: {error}") from None
    try:
        write_image(path, raster, **options)
    except ValueError as error:  # what the codec refuses: the message names the path
        raise LayerRefused(str(error)) from None
    return [path]


def layers_raster(layers: Sequence[LayerData]) -> Raster:
    """The samples of one RGB layer, or of grey layers as channels; checked
    before any of them is computed."""
    levels = [data[0] if attributes.get("multiscale") else data for data, attributes, _ in layers]
    rgb = [bool(attributes.get("rgb")) for _, attributes, _ in layers]
    if len(layers) > 1 and any(rgb):
        raise ValueError(f"layer {_name(layers[rgb.index(True)][1])} is RGB: an RGB layer is saved alone, "
                         "the channels of a file come from one RGB layer or from grey layers")
    if len(layers) > MAX_CHANNELS:
        raise ValueError(f"{len(layers)} layers are {len(layers)} channels; QUO2 holds at most {MAX_CHANNELS}")
    first = levels[0]
    for (_, attributes, _), level, is_rgb in zip(layers, levels, rgb, strict=True):
        problem = sample_problem(np.dtype(level.dtype))
        if problem is not None:
            raise ValueError(f"layer {_name(attributes)}: {problem}")
        if len(level.shape) != 2 + is_rgb:
            raise ValueError(f"layer {_name(attributes)} has shape {tuple(level.shape)}; a QUO2 file holds one "
                             "2-D image (save one plane of a stack, or write the stack with `quor2 pyramid`)")
        if tuple(level.shape) != tuple(first.shape) or level.dtype != first.dtype:
            raise ValueError(f"layer {_name(attributes)} is {tuple(level.shape)} {level.dtype} and layer "
                             f"{_name(layers[0][1])} {tuple(first.shape)} {first.dtype}: the channels of "
                             "a file have one shape and one type")
    samples = np.asarray(first) if rgb[0] else np.stack([np.asarray(level) for level in levels], axis=2)
    return as_raster(samples, _bit_depth(samples, [attributes for _, attributes, _ in layers]))


def chosen_options(attributes: Mapping[str, Any]) -> dict[str, Any]:
    """The encode options of the layer's metadata, checked; lossless unless
    they give a quality (or lossless=False). The metadata block of a layer
    read from a QUO2 file goes along unless they give one."""
    given = dict(attributes.get("metadata", {}).get(ENCODE_KEY, {}))
    kept = _read_from(attributes).get("metadata")
    options = {"lossless": "quality" not in given, **({"metadata": kept} if isinstance(kept, bytes) else {}),
               **given}
    encode_options(options)
    return options


def _bit_depth(samples: np.ndarray, layers: Sequence[Mapping[str, Any]]) -> int | None:
    """10 for samples of layers read from 10-bit files while they fit;
    otherwise as the sample type says."""
    ten = all(_read_from(a).get("bit_depth") == 10 for a in layers)
    return 10 if ten and samples.dtype == np.uint16 and int(samples.max(initial=0)) <= 1023 else None


def _read_from(attributes: Mapping[str, Any]) -> Mapping[str, Any]:
    found = attributes.get("metadata", {}).get("quor2", {})
    return found if isinstance(found, Mapping) else {}


def _name(attributes: Mapping[str, Any]) -> str:
    return repr(attributes.get("name", "image"))
