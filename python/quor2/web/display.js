// From stored samples to screen colours: which channels show as red,
// green and blue (or one grey channel, and maybe alpha), and each channel's
// contrast range [low, high] mapped onto 0..255.
//
// A display: {mode: "rgb" | "grey", rgb: [r, g, b], grey, alpha, ranges}
// with channel numbers (-1: none) and ranges[c] = [low, high].

/** 3 or 4 channels of 8 bits: RGB(A); else channel 0 in grey; ranges: the bit depth's. */
export function defaultDisplay(channels, bitDepth) {
  const top = 2 ** bitDepth - 1;
  const ranges = Array.from({ length: channels }, () => [0, top]);
  const color = bitDepth === 8 && (channels === 3 || channels === 4);
  return {
    mode: color ? "rgb" : "grey",
    rgb: [0, 1, 2].map((c) => (c < channels ? c : -1)),
    grey: 0,
    alpha: color && channels === 4 ? 3 : -1,
    ranges,
  };
}

/** The screen value 0..255 of sample `v` under range [low, high], rounded half up. */
export function level8(v, low, high) {
  if (high <= low) return v >= high ? 255 : 0;
  return Math.min(255, Math.max(0, Math.round(((v - low) * 255) / (high - low))));
}

/** Turns tiles' samples into RGBA under one display; its tables are made once. */
export class Renderer {
  constructor(display, bitDepth) {
    this.display = display;
    const size = bitDepth === 8 ? 256 : 65536;
    const table = (channel) => {
      if (channel < 0) return null;
      const [low, high] = display.ranges[channel];
      const lut = new Uint8Array(size);
      for (let v = 0; v < size; ++v) lut[v] = level8(v, low, high);
      return lut;
    };
    const shown = display.mode === "rgb" ? display.rgb : [display.grey, display.grey, display.grey];
    this.channels = [...shown, display.alpha];
    const tables = new Map();
    this.tables = this.channels.map((c) => {
      if (!tables.has(c)) tables.set(c, table(c));
      return tables.get(c);
    });
  }

  /** RGBA bytes of `width` x `height` pixels of `channels` interleaved samples. */
  rgba(samples, width, height, channels) {
    const out = new Uint8ClampedArray(width * height * 4);
    for (let k = 0; k < 4; ++k) {
      const c = this.channels[k];
      const lut = this.tables[k];
      if (!lut) {
        if (k === 3) for (let i = 3; i < out.length; i += 4) out[i] = 255;
        continue;
      }
      for (let i = 0, s = c; i < width * height; ++i, s += channels) out[4 * i + k] = lut[samples[s]];
    }
    return out;
  }

  /** The RGBA of one sample vector (a fill value). */
  color(values) {
    return Array.from(this.rgba(values, 1, 1, values.length));
  }
}

/** The readout line: where (level-0 coordinates at level 0, else the level's own) and every channel's value. */
export function readout(level, x, y, values) {
  const where = level === 0 ? `x ${x}, y ${y}` : `level ${level}: x ${x}, y ${y}`;
  return `${where}: ${Array.from(values).join(" ")}`;
}
