"""The photographs peers.py measures, grouped into the classes of its tables."""

import dataclasses

import imagecodecs as ic
import numpy as np
import skimage.data

from helpers.common import FLOWER, read_pnm

CLASSES = ("gray 8-bit", "RGB 8-bit", "RGBA 8-bit", "16- and 10-bit")


@dataclasses.dataclass
class Picture:
    name: str
    group: str
    pixels: np.ndarray  # (h, w, c) uint8 or uint16
    bits: int

    def __post_init__(self):
        self.pixels = np.ascontiguousarray(self.pixels)

    @property
    def megapixels(self):
        return self.pixels.shape[0] * self.pixels.shape[1] / 1e6


def flower(name, group):
    pixels, top = read_pnm(FLOWER + name)
    return Picture(name, group, pixels, 8 if top < 256 else top.bit_length())


def pictures(quick=False):
    alpha = ic.png_decode(open(FLOWER + "flower_alpha.png", "rb").read())
    found = [flower("flower.pgm", CLASSES[0]),
             Picture("camera", CLASSES[0], skimage.data.camera().reshape(512, 512, 1), 8),
             flower("flower.pnm", CLASSES[1])]
    found += [Picture(n, CLASSES[1], getattr(skimage.data, n)(), 8) for n in ("astronaut", "chelsea", "coffee")]
    found.append(Picture("flower_alpha.png", CLASSES[2], alpha, 8))
    found += [flower(f"flower_small.{n}", CLASSES[3])
              for n in ("g.depth16.pgm", "rgb.depth16.ppm", "rgba.depth16.pam", "rgb.depth10.ppm")]
    if quick:  # the 510 x 532 flower instead of the full-size ones, for trying the script out
        found = [p for p in found if not p.name.startswith("flower.") and p.name != "flower_alpha.png"]
        found.append(flower("flower_small.rgba.depth8.pam", CLASSES[2]))
    return found


def large_picture():
    pixels, _ = read_pnm(FLOWER + "flower.pnm")
    return Picture("flower.pnm tiled 2 x 2", "large", np.ascontiguousarray(np.tile(pixels, (2, 2, 1))), 8)
