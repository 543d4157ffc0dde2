// The view written in a URL's fragment, so that a place can be shared and
// opened again:
//
//   #x=1204.5&y=880&zoom=0.5&t=2&z=7&c=00FF00:120:3400,!FF00FF:0:65535&a=-1
//
// x, y: the level-0 point at the canvas's centre (so another window size
// shows the same place); zoom: CSS pixels per level-0 pixel; t, z: the
// plane; c: each channel's colour and window, "!" before one hidden; a: the
// channel shown as opacity (-1: none). Every character is one a fragment
// may hold as it is.

/** The fragment (without "#") of a view {x, y, zoom, t, z, display}; t and z only where `planes` has them. */
export function encodeView({ x, y, zoom, t, z, display }, planes = { t: 1, z: 1 }) {
  const parts = [`x=${round(x, 3)}`, `y=${round(y, 3)}`, `zoom=${Number(zoom.toPrecision(6))}`];
  if (planes.t > 1) parts.push(`t=${t}`);
  if (planes.z > 1) parts.push(`z=${z}`);
  const channels = display.channels.map((c) => `${c.on ? "" : "!"}${c.color}:${c.window[0]}:${c.window[1]}`);
  parts.push(`c=${channels.join(",")}`, `a=${display.alpha}`);
  return parts.join("&");
}

function round(value, digits) {
  return Number(value.toFixed(digits));
}

/**
 * What a fragment says of a view: {x, y, zoom, t, z, channels, alpha}, each
 * only where it is given and fits the source (`limits`: {channels, top,
 * t, z}: the channel count, the largest sample, the t and z extents);
 * anything else is left out, for the page's own choice to stand.
 */
export function decodeView(fragment, limits) {
  const fields = new Map();
  for (const part of fragment.replace(/^#/, "").split("&")) {
    const at = part.indexOf("=");
    if (at > 0) fields.set(part.slice(0, at), part.slice(at + 1));
  }
  const found = {};
  const number = (key, ok) => {
    const text = fields.get(key);
    const value = text === undefined || text.trim() === "" ? NaN : Number(text);
    if (Number.isFinite(value) && ok(value)) found[key] = value;
  };
  number("x", () => true);
  number("y", () => true);
  number("zoom", (v) => v > 0);
  number("t", (v) => Number.isInteger(v) && v >= 0 && v < limits.t);
  number("z", (v) => Number.isInteger(v) && v >= 0 && v < limits.z);
  number("a", (v) => Number.isInteger(v) && v >= -1 && v < limits.channels);
  if (found.a !== undefined) {
    found.alpha = found.a;
    delete found.a;
  }
  const channels = fields.has("c") ? decodeChannels(fields.get("c"), limits) : null;
  if (channels) found.channels = channels;
  return found;
}

// Every channel or none: a list for another source is no guide to this one.
function decodeChannels(text, { channels: count, top }) {
  const entries = text.split(",");
  if (entries.length !== count) return null;
  const channels = [];
  for (const entry of entries) {
    const found = /^(!?)([0-9A-Fa-f]{6}):(\d+):(\d+)$/.exec(entry);
    if (!found) return null;
    const window = [Number(found[3]), Number(found[4])];
    if (window.some((v) => v > top)) return null;
    channels.push({ on: found[1] === "", color: found[2].toUpperCase(), window });
  }
  return channels;
}
