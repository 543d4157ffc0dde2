"""The bench set: images of different kinds that the floor benchmark runs
over, so that no figure is the flower's alone. Nothing here is committed:
each image comes from a package that `make bench` installs, or is drawn
here.

| name | kind | from |
|---|---|---|
| flower | textured colour photograph, 2268 x 1512 | Debian libjxl-testdata, jxl/flower/flower.pnm |
| coffee | textured colour photograph, 600 x 400 | scikit-image, skimage.data.coffee() (PyPI) |
| retina | smooth colour photograph, 1411 x 1411 | scikit-image, skimage.data.retina() (PyPI) |
| hdr_room | 16-bit colour photograph, 676 x 449 | Debian libjxl-testdata, jxl/hdr_room.png |
| flower_alpha | colour photograph with alpha, 2268 x 1512 | Debian libjxl-testdata, jxl/flower/flower_alpha.png |
| page | 8-bit grey scan of a printed page, 384 x 191 | scikit-image, skimage.data.page() (PyPI) |
| screen | screen content with text, 1920 x 1080 | drawn by screen() below with Pillow |
"""

import dataclasses

import imagecodecs as ic
import numpy as np
import skimage.data
from PIL import Image, ImageDraw, ImageFont

from helpers.common import FLOWER, read_pnm

JXL = "/usr/share/libjxl-testdata/jxl/"
PHOTOGRAPH, SCREEN, SCAN = "photograph", "screen", "scan"


@dataclasses.dataclass
class BenchImage:
    name: str
    kind: str  # PHOTOGRAPH, SCREEN or SCAN
    pixels: np.ndarray  # (h, w, c) uint8, or uint16 little-endian
    bits: int

    @property
    def megapixels(self):
        return self.pixels.shape[0] * self.pixels.shape[1] / 1e6


def _image(name, kind, pixels, bits=8):
    pixels = pixels if pixels.ndim == 3 else pixels[:, :, None]
    return BenchImage(name, kind, np.ascontiguousarray(pixels.astype(pixels.dtype.newbyteorder("<"))), bits)


def screen(width=1920, height=1080):
    """A desktop of two windows: title bars, a sidebar of menu items, lines
    of text in two sizes, a table with a grid and a few flat buttons."""
    image = Image.new("RGB", (width, height), (236, 239, 244))
    draw = ImageDraw.Draw(image)
    small, large = ImageFont.load_default(size=13), ImageFont.load_default(size=18)
    words = ("quor region tile index payload decode encode wavelet palette predictive checksum zstd "
             "container header metadata worker thread range request shard chunk").split()
    for left, top, right, bottom in ((40, 40, 1180, 1040), (1100, 120, 1880, 760)):
        draw.rectangle((left, top, right, bottom), fill=(255, 255, 255), outline=(160, 166, 176))
        draw.rectangle((left, top, right, top + 32), fill=(52, 101, 164))
        draw.text((left + 12, top + 7), f"window {left}", font=large, fill=(255, 255, 255))
        draw.rectangle((left, top + 32, left + 200, bottom), fill=(245, 246, 248))
        for i in range(min(24, (bottom - top - 60) // 28)):
            draw.text((left + 14, top + 48 + 28 * i), f"{words[i % len(words)]} {i}", font=small, fill=(40, 40, 40))
        for i in range((bottom - top - 300) // 22):
            line = " ".join(words[(i * 7 + k) % len(words)] for k in range(8 + i % 5))
            draw.text((left + 220, top + 48 + 22 * i), line, font=small, fill=(20, 20, 20))
        table_top = bottom - 230
        for row in range(8):
            for column in range(5):
                x, y = left + 220 + 130 * column, table_top + 26 * row
                draw.rectangle((x, y, x + 130, y + 26), outline=(200, 204, 210))
                draw.text((x + 6, y + 5), f"{(row * 37 + column * 11) % 1000:>4}", font=small, fill=(30, 30, 30))
        for b in range(3):
            x = right - 110 * (b + 1)
            draw.rectangle((x, bottom - 44, x + 96, bottom - 14), fill=(52, 101, 164) if b == 0 else (222, 226, 232))
            draw.text((x + 18, bottom - 38), ("OK", "Cancel", "Apply")[b], font=small,
                      fill=(255, 255, 255) if b == 0 else (30, 30, 30))
    return np.asarray(image)


def _png(path):
    with open(path, "rb") as f:
        return ic.png_decode(f.read())


def bench_set(quick=False):
    """The images in the order of the table above; `quick`: two small ones."""
    if quick:
        return [_image("coffee", PHOTOGRAPH, skimage.data.coffee()), _image("page", SCAN, skimage.data.page())]
    return [
        _image("flower", PHOTOGRAPH, read_pnm(FLOWER + "flower.pnm")[0]),
        _image("coffee", PHOTOGRAPH, skimage.data.coffee()),
        _image("retina", PHOTOGRAPH, skimage.data.retina()),
        _image("hdr_room", PHOTOGRAPH, _png(JXL + "hdr_room.png"), 16),
        _image("flower_alpha", PHOTOGRAPH, _png(FLOWER + "flower_alpha.png")),
        _image("page", SCAN, skimage.data.page()),
        _image("screen", SCREEN, screen()),
    ]
