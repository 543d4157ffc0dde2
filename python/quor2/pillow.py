"""QUO2 for Pillow: `import quor2.pillow`, then Image.open and Image.save.

    from PIL import Image
    import quor2.pillow

    with Image.open("photo.quo2") as im:   # reads the 26-byte header only
        im.load()                          # decodes
    with Image.open("photo.quo2") as im:
        im.verify()                        # checks the index and every tile's CRC-32, decodes nothing
    im.save("copy.quo2", quality=6, preset="fast")
    im.save("exact.quo2")                  # lossless

Modes: L, LA, RGB and RGBA for 8-bit images with 1 to 4 channels, I;16 for
10- and 16-bit gray. Pillow has no mode for 16-bit color or for 5 to 16
channels: such files are refused with a pointer to quor2.io, which reads
every QUO2 image. Save options are those of `quor2 encode`: quality (1-10),
lossless, preset (any case), codec, tile_size, threads, and bit_depth for
I;16; without a quality the image is stored lossless.
"""

from __future__ import annotations

from typing import IO

import numpy as np
from PIL import Image, ImageFile

from quor2 import codec
from quor2.codec import Raster, as_raster
from quor2.container import HEADER_SIZE, parse_header
from quor2.options import FLAG_LOSSLESS, MAGIC

FORMAT = "QUO2"
SAVE_OPTIONS = ("quality", "lossless", "preset", "codec", "tile_size", "threads")
_MODES = {(1, 8): "L", (2, 8): "LA", (3, 8): "RGB", (4, 8): "RGBA", (1, 10): "I;16", (1, 16): "I;16"}
_GRAY16 = ("I;16", "I;16L", "I;16B")


def _accept(prefix: bytes) -> bool:
    return prefix.startswith(MAGIC)


class Quor2ImageFile(ImageFile.ImageFile):
    format = FORMAT
    format_description = "QUOR v2 tiled image"

    def _open(self) -> None:
        assert self.fp is not None
        try:
            header = parse_header(self.fp.read(HEADER_SIZE))
        except ValueError as error:
            raise SyntaxError(str(error)) from None
        mode = _MODES.get((header.channels, header.bit_depth))
        if mode is None:
            raise OSError(f"QUO2 image with {header.channels} channels of {header.bit_depth} bits "
                          "has no Pillow mode; read it with quor2.io.read_image")
        self._mode = mode
        self._size = (header.width, header.height)
        self.info.update(bit_depth=header.bit_depth, tile_size=header.tile_size,
                         lossless=bool(header.flags & FLAG_LOSSLESS))
        # One tile for the whole file: the decoder pulls it at load().
        self.tile = [ImageFile._Tile("quor2", (0, 0, *self._size), 0, None)]

    def verify(self) -> None:
        """Checks the index and every tile's CRC-32 without decoding, raising
        as Pillow's PNG plugin does: OSError for a file that does not hold
        together, SyntaxError for a payload that does not match its checksum."""
        if self.fp is None:
            raise RuntimeError("verify must be called directly after open")
        self.fp.seek(0)
        data = self.fp.read()
        try:
            info = codec.inspect(data)
        except RuntimeError as error:
            raise OSError(f"broken QUO2 file: {error}") from None
        damaged = codec.damaged_tiles(data, info)
        if damaged:
            raise SyntaxError(f"broken QUO2 file: QUOR v2 tile checksum mismatch in {len(damaged)} of "
                              f"{len(info.entries)} tiles, the first at ({damaged[0].x}, {damaged[0].y})")
        super().verify()


class Quor2Decoder(ImageFile.PyDecoder):
    _pulls_fd = True

    def decode(self, buffer: Image.DecoderInput) -> tuple[int, int]:
        assert self.fd is not None
        try:
            decoded = codec.decode(self.fd.read())
        except ValueError as error:  # Pillow's clients catch OSError for a bad file
            raise OSError(str(error)) from None
        self.set_as_raw(decoded.raster.pixels.tobytes())  # I;16 is little-endian, as the codec's samples
        return -1, 0


def _save(im: Image.Image, fp: IO[bytes], filename: str | bytes) -> None:
    options = {name: im.encoderinfo[name] for name in SAVE_OPTIONS if name in im.encoderinfo}
    data, _ = codec.encode(_raster_of(im, im.encoderinfo.get("bit_depth")), **options)
    fp.write(data)


def _raster_of(im: Image.Image, bit_depth: int | None) -> Raster:
    if im.mode in _GRAY16:
        return as_raster(np.asarray(im).astype("<u2"), bit_depth or 16)
    if im.mode not in ("L", "LA", "RGB", "RGBA"):
        raise OSError(f"cannot write mode {im.mode} as QUO2: convert to L, LA, RGB, RGBA or I;16, "
                      "or write the samples with quor2.io.write_image")
    if bit_depth not in (None, 8):
        raise ValueError(f"bit_depth {bit_depth} does not fit mode {im.mode}")
    return as_raster(np.asarray(im))


def register() -> None:
    Image.register_open(FORMAT, Quor2ImageFile, _accept)
    Image.register_save(FORMAT, _save)
    Image.register_extension(FORMAT, ".quo2")
    Image.register_decoder("quor2", Quor2Decoder)


register()
