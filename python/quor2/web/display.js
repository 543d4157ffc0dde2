// From stored samples to screen colours. Each channel shown has a colour
// and a contrast window [low, high] mapped onto 0..255; the colours of the
// channels shown add up, clamped at 255. One channel may be the opacity
// (alpha) instead, as a photograph's fourth sample is.
//
// A display: {channels: [{on, color: "RRGGBB", window: [low, high]}], alpha}
// with alpha a channel number (-1: none).
//
// Integers throughout, so a pixel's colour can be computed anywhere else to
// the same value: level = round((v - low) * 255 / (high - low)), half up,
// clamped to 0..255; red = min(255, round(sum of level * red of the colour
// / 255)) over the channels shown (255 is odd: no halves), and so on.

// Without metadata, channels are named and coloured as `quor2 pyramid`
// names and colours them in its omero block: a photograph's samples (3 or
// 4 channels) red, green, blue and alpha, one channel white, others in
// distinct colours, the usual ones of fluorescence first.
export const PALETTE = ["00FF00", "FF00FF", "00FFFF", "FF0000", "0000FF", "FFFF00", "FF8000", "8000FF",
  "0080FF", "80FF00", "FF0080", "00FF80", "FF8080", "80FF80", "8080FF", "FFFFFF"];
const PHOTO_NAMES = ["red", "green", "blue", "alpha"];
const PHOTO_COLORS = ["FF0000", "00FF00", "0000FF", "FFFFFF"];

/** [r, g, b] of "RRGGBB" (a leading # allowed), or null for anything else. */
export function parseColor(text) {
  const found = /^#?([0-9a-f]{6})$/i.exec(typeof text === "string" ? text : "");
  if (!found) return null;
  const value = parseInt(found[1], 16);
  return [value >> 16, (value >> 8) & 255, value & 255];
}

/**
 * The display a source opens with, and the channels' names: from its OME
 * `omero` block where that describes every channel (label, color, active,
 * window.start/end; the "greyscale" model shows the first active channel
 * in grey), else as `quor2 pyramid` names and colours channels, every one
 * shown. Windows are the bit depth's full range where none is given. A
 * fourth channel named alpha is the opacity.
 */
export function defaultDisplay(count, bitDepth, omero = null) {
  const top = 2 ** bitDepth - 1;
  const given = Array.isArray(omero?.channels) && omero.channels.length === count ? omero.channels : null;
  const photo = count === 3 || count === 4;
  const plain = Array.from({ length: count }, (_, c) => (photo ? PHOTO_NAMES[c] : `channel ${c}`));
  const names = given ? given.map((c, i) => (typeof c?.label === "string" && c.label ? c.label : plain[i])) : plain;
  const color = (c) => (count === 1 ? "FFFFFF" : photo ? PHOTO_COLORS[c] : PALETTE[c % PALETTE.length]);
  const channels = given ? given.map((c, i) => fromOmero(c, i, top))
    : plain.map((_, c) => ({ on: true, color: color(c), window: [0, top] }));
  const alpha = count === 4 && /^alpha$/i.test(names[3]) ? 3 : -1;
  if (given && omero.rdefs?.model === "greyscale") {
    const first = Math.max(0, channels.findIndex((c, i) => c.on && i !== alpha));
    channels.forEach((c, i) => { c.on = i === first; });
    channels[first].color = "FFFFFF";
  }
  return { display: { channels, alpha }, names };
}

function fromOmero(channel, index, top) {
  const color = parseColor(channel?.color) ? channel.color.replace(/^#/, "").toUpperCase() : PALETTE[index % PALETTE.length];
  const { start, end } = channel?.window ?? {};
  const window = Number.isFinite(start) && Number.isFinite(end) ? [clampTo(start, top), clampTo(end, top)] : [0, top];
  return { on: channel?.active !== false, color, window };
}

function clampTo(value, top) {
  return Math.min(top, Math.max(0, Math.round(value)));
}

/** The screen level 0..255 of sample `v` under window [low, high], rounded half up. */
export function level8(v, low, high) {
  if (high <= low) return v >= high ? 255 : 0;
  if (v <= low) return 0;
  if (v >= high) return 255;
  const width = high - low;
  return Math.floor(((v - low) * 510 + width) / (2 * width));
}

/** Turns tiles' samples into RGBA under one display; its tables are made once. */
export class Renderer {
  constructor(display, bitDepth) {
    const size = bitDepth <= 8 ? 256 : 65536;
    const table = ([low, high]) => {
      const lut = new Uint8Array(size);
      for (let v = 0; v < size; ++v) lut[v] = level8(v, low, high);
      return lut;
    };
    this.layers = [];
    display.channels.forEach((channel, c) => {
      const rgb = parseColor(channel.color);
      if (!channel.on || c === display.alpha || !rgb || !(rgb[0] || rgb[1] || rgb[2])) return;
      this.layers.push({ channel: c, lut: table(channel.window), rgb });
    });
    const alpha = display.channels[display.alpha];
    this.alpha = alpha ? { channel: display.alpha, lut: table(alpha.window) } : null;
  }

  /** RGBA bytes of `width` x `height` pixels of `channels` interleaved samples. */
  rgba(samples, width, height, channels) {
    const n = width * height;
    const sums = new Uint32Array(3 * n);
    for (const { channel, lut, rgb: [r, g, b] } of this.layers) {
      for (let i = 0, s = channel, o = 0; i < n; ++i, s += channels, o += 3) {
        const v = lut[samples[s]];
        sums[o] += v * r;
        sums[o + 1] += v * g;
        sums[o + 2] += v * b;
      }
    }
    const out = new Uint8ClampedArray(4 * n);
    for (let i = 0, o = 0; i < n; ++i, o += 3) {
      // Whole numbers only: a clamped array would round halves to even.
      out[4 * i] = Math.floor((sums[o] + 127) / 255);
      out[4 * i + 1] = Math.floor((sums[o + 1] + 127) / 255);
      out[4 * i + 2] = Math.floor((sums[o + 2] + 127) / 255);
    }
    if (this.alpha) {
      const { channel, lut } = this.alpha;
      for (let i = 0, s = channel; i < n; ++i, s += channels) out[4 * i + 3] = lut[samples[s]];
    } else {
      for (let i = 3; i < out.length; i += 4) out[i] = 255;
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
