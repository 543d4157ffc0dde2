// What the viewer shows, as levels of chunks that are each one QUO2
// container: a single QUO2 file (one level, one chunk), or an OME-Zarr
// group of Zarr 3 arrays with QUO2 chunks (level k: the k-th dataset),
// whose arrays may have t and z axes too, each chunk one plane (one t, one
// z) with its channels.
//
// A level: {index, path, width, height, channels, bitDepth, scale, planes,
//   chunkWidth, chunkHeight, chunksX, chunksY, chunkUrl(cx, cy, plane),
//   chunkName(cx, cy, plane), fill}. `scale` is level-0 pixels per level
// pixel; `planes` is {t, z}, the extents of t and z (1 where there is no
// such axis), and a plane {t, z} one position of each; `fill` is the sample
// of a chunk never written (null: every chunk exists).
//
// A source: {kind, name, url, levels, heads, planes, omero, pixelSize,
// steps}: `omero` the OME block of channels (null: none), `pixelSize` the
// metres a level-0 pixel spans on x (null: unknown), `steps` {t, z} each
// null or {size, unit}, the physical step between positions.

import { metresPer } from "./scalebar.js";

const SAMPLE_TYPES = { uint8: 8, uint16: 16 };

/** The source at `src` (a URL, relative to the page or absolute): a QUO2 file, else a Zarr group or array. */
export async function openSource(src, client) {
  const url = new URL(src, location.href).href;
  let notQuo2 = null;
  if (!/(\/|zarr\.json)$/.test(url)) {
    try {
      const info = await client.open(url);
      if (!info.missing) return quo2Source(url, info);
      notQuo2 = new Error("not found");
    } catch (error) {
      notQuo2 = error;
    }
  }
  const base = url.replace(/\/zarr\.json$/, "").replace(/\/+$/, "");
  let root;
  try {
    root = await fetchJson(`${base}/zarr.json`);
  } catch (error) {
    if (!notQuo2) throw error;
    throw new Error(`${src} is neither a QUO2 file (${notQuo2.message}) nor a Zarr group (${error.message})`);
  }
  return zarrSource(base, root);
}

function quo2Source(url, info) {
  const name = decodeURIComponent(new URL(url).pathname.split("/").pop() || url);
  const level = {
    index: 0, path: "", width: info.width, height: info.height, channels: info.channels, bitDepth: info.bitDepth,
    scale: 1, chunkWidth: info.width, chunkHeight: info.height, chunksX: 1, chunksY: 1,
    chunkUrl: () => url, chunkName: () => name, fill: null, planes: ONE_PLANE,
  };
  return { ...described([level], null, null), kind: "quo2", name, url, heads: new Map([[HEAD_KEY, info]]) };
}

const ONE_PLANE = { t: 1, z: 1 };
// The key of the single file's head in `heads`: level 0, plane (0, 0), chunk (0, 0).
const HEAD_KEY = "0/0/0/0/0";

/** The parts of a source its metadata gives (`multiscale` and `omero` null where there is none). */
function described(levels, multiscale, omero) {
  const none = { levels, planes: levels[0].planes, omero: null, pixelSize: null, steps: { t: null, z: null } };
  if (!multiscale) return { ...none, omero };
  const { axes, datasets } = multiscale;
  const global = scaleOf(multiscale);
  const first = scaleOf(datasets[0]);
  const physical = (name) => {
    const at = axes.findIndex((axis) => axisName(axis) === name);
    const unit = axes[at]?.unit;
    if (at < 0 || typeof unit !== "string") return null;
    const size = (first?.[at] ?? 1) * (global?.[at] ?? 1);
    return Number.isFinite(size) && size > 0 ? { size, unit } : null;
  };
  const x = physical("x");
  const metres = x && metresPer(x.unit);
  return { ...none, omero, pixelSize: metres ? x.size * metres : null, steps: { t: physical("t"), z: physical("z") } };
}

function scaleOf(holder) {
  return holder?.coordinateTransformations?.find((t) => t.type === "scale")?.scale ?? null;
}

function axisName(axis) {
  return typeof axis === "string" ? axis : axis.type === "channel" ? "c" : axis.name;
}

async function fetchJson(url) {
  const response = await fetch(url);
  if (!response.ok) throw new Error(`${url}: HTTP ${response.status}`);
  try {
    return await response.json();
  } catch (error) {
    throw new Error(`${url}: not JSON (${error.message})`);
  }
}

async function zarrSource(base, root) {
  const name = decodeURIComponent(base.split("/").pop());
  if (root.node_type === "array") {
    return { ...described([zarrLevel(base, "", root, null, null, 0)], null, null), kind: "zarr", name, url: base,
      heads: new Map() };
  }
  const ome = root.attributes?.ome ?? root.attributes;
  const multiscale = ome?.multiscales?.[0];
  if (!multiscale?.datasets?.length) throw new Error(`${base}/zarr.json: a group without OME multiscales datasets`);
  const { axes, datasets } = multiscale;
  const metas = await Promise.all(datasets.map((d) => fetchJson(`${base}/${d.path}/zarr.json`)));
  const levels = metas.map((meta, k) => zarrLevel(base, datasets[k].path, meta, axes, datasets[k], k));
  const unit = levels[0].scale; // level-0 pixels are the unit, whatever the physical one
  for (const level of levels) {
    level.scale /= unit;
    for (const [what, of] of [["channels", (l) => l.channels], ["t or z extents", (l) => `${l.planes.t},${l.planes.z}`]]) {
      if (of(level) !== of(levels[0])) throw new Error(`${base}: levels 0 and ${level.index} differ in ${what}`);
    }
  }
  const omero = ome.omero && typeof ome.omero === "object" ? ome.omero : null;
  return { ...described(levels, multiscale, omero), kind: "zarr", name, url: base, heads: new Map() };
}

function zarrLevel(base, path, meta, axes, dataset, index) {
  const where = `${base}/${path ? `${path}/` : ""}zarr.json`;
  if (meta.zarr_format !== 3 || meta.node_type !== "array") throw new Error(`${where}: not a Zarr 3 array`);
  const bitDepthOf = SAMPLE_TYPES[meta.data_type];
  if (!bitDepthOf) throw new Error(`${where}: ${meta.data_type} samples; QUO2 chunks hold uint8 or uint16`);
  if (meta.chunk_grid?.name !== "regular") throw new Error(`${where}: only a regular chunk grid is viewed`);
  const chunkShape = meta.chunk_grid.configuration.chunk_shape;
  const { quor2, roles } = readCodecs(where, meta);
  checkAxes(where, axes, roles);
  const channels = roles.c < 0 ? 1 : meta.shape[roles.c];
  if (roles.c >= 0 && chunkShape[roles.c] < channels) throw new Error(`${where}: the channels are split over chunks`);
  for (const axis of ["t", "z"]) {
    const across = chunkShape[roles[axis]];
    if (roles[axis] >= 0 && across !== 1) throw new Error(`${where}: chunks of ${across} ${axis} positions; each chunk must be one plane`);
  }
  const chunkWidth = chunkShape[roles.x];
  const chunkHeight = chunkShape[roles.y];
  const key = chunkKey(where, meta.chunk_key_encoding);
  const prefix = `${base}/${path ? `${path}/` : ""}`;
  const indices = (cx, cy, plane) => {
    const at = new Array(meta.shape.length).fill(0);
    at[roles.x] = cx;
    at[roles.y] = cy;
    if (roles.t >= 0) at[roles.t] = plane.t;
    if (roles.z >= 0) at[roles.z] = plane.z;
    return at;
  };
  const scale = scaleOf(dataset);
  return {
    index, path, width: meta.shape[roles.x], height: meta.shape[roles.y], channels,
    bitDepth: quor2.configuration?.bit_depth ?? bitDepthOf, scale: scale ? scale[roles.x] : 2 ** index,
    planes: { t: roles.t < 0 ? 1 : meta.shape[roles.t], z: roles.z < 0 ? 1 : meta.shape[roles.z] },
    chunkWidth, chunkHeight,
    chunksX: Math.ceil(meta.shape[roles.x] / chunkWidth), chunksY: Math.ceil(meta.shape[roles.y] / chunkHeight),
    chunkUrl: (cx, cy, plane) => prefix + key(indices(cx, cy, plane)),
    chunkName: (cx, cy, plane) => `${path ? `${path}/` : ""}${key(indices(cx, cy, plane))}`,
    fill: Number(meta.fill_value ?? 0),
  };
}

// The quor2 codec, with no codec after it, and which array dimensions are
// t, c, z, y and x (-1: none): each chunk reaches the codec as a (y, x) or
// (y, x, c) image, through a transpose if there is one, or in the array's
// own order where the codec names its axes (such as "tczyx").
function readCodecs(where, meta) {
  const ndim = meta.shape?.length;
  const codecs = meta.codecs ?? [];
  const axes = codecs.find((c) => c.name === "quor2")?.configuration?.axes;
  if (axes === undefined && ndim !== 2 && ndim !== 3) {
    throw new Error(`${where}: arrays of 2 or 3 dimensions are viewed, not ${ndim}, unless the quor2 codec names their axes`);
  }
  let order = [...Array(ndim).keys()];
  let i = 0;
  if (codecs[0]?.name === "transpose") {
    order = codecs[0].configuration?.order;
    if (!Array.isArray(order) || [...order].sort().join() !== [...Array(ndim).keys()].join()) {
      throw new Error(`${where}: transpose order ${JSON.stringify(order)} is no order of ${ndim} axes`);
    }
    i = 1;
  }
  if (codecs[i]?.name !== "quor2") {
    throw new Error(`${where}: chunks coded by ${codecs.map((c) => c.name).join(", ") || "nothing"}, not QUO2`);
  }
  if (codecs.length > i + 1) throw new Error(`${where}: codecs after quor2 (${codecs[i + 1].name}) are not supported`);
  const names = [];
  order.forEach((dim, k) => { names[dim] = ["y", "x", "c"][k]; });
  if (axes !== undefined) {
    const fits = i === 0 && typeof axes === "string" && axes.length === ndim && /^[tczyx]+$/.test(axes)
      && new Set(axes).size === ndim && axes.includes("y") && axes.includes("x");
    if (!fits) throw new Error(`${where}: quor2 axes ${JSON.stringify(axes)} do not fit a ${ndim}-dimensional array`);
    names.splice(0, ndim, ...axes);
  }
  const roles = Object.fromEntries([..."tczyx"].map((axis) => [axis, names.indexOf(axis)]));
  return { quor2: codecs[i], roles: { ...roles, names } };
}

// OME axes, where given, must say what the codecs imply.
function checkAxes(where, axes, roles) {
  if (!axes) return;
  const named = axes.map(axisName);
  if (named.join() !== roles.names.join()) {
    throw new Error(`${where}: axes (${named.join(", ")}), but the chunks reach QUO2 as (${roles.names.join(", ")}) arrays`);
  }
}

function chunkKey(where, encoding) {
  const name = encoding?.name ?? "default";
  if (name === "default") {
    const separator = encoding?.configuration?.separator ?? "/";
    return (at) => ["c", ...at].join(separator);
  }
  if (name === "v2") {
    const separator = encoding?.configuration?.separator ?? ".";
    return (at) => at.join(separator);
  }
  throw new Error(`${where}: chunk key encoding ${name} is not supported`);
}
