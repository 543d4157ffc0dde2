// What the viewer shows, as levels of chunks that are each one QUO2
// container: a single QUO2 file (one level, one chunk), or an OME-Zarr
// group of Zarr 3 arrays with QUO2 chunks (level k: the k-th dataset).
//
// A level: {index, path, width, height, channels, bitDepth, scale,
//   chunkWidth, chunkHeight, chunksX, chunksY, chunkUrl(cx, cy),
//   chunkName(cx, cy), fill}. `scale` is level-0 pixels per level pixel;
// `fill` is the sample of a chunk never written (null: every chunk exists).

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
    chunkUrl: () => url, chunkName: () => name, fill: null,
  };
  return { kind: "quo2", name, url, levels: [level], heads: new Map([["0/0/0", info]]) };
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
    return { kind: "zarr", name, url: base, levels: [zarrLevel(base, "", root, null, 1, 0)], heads: new Map() };
  }
  const multiscale = root.attributes?.ome?.multiscales?.[0] ?? root.attributes?.multiscales?.[0];
  if (!multiscale?.datasets?.length) throw new Error(`${base}/zarr.json: a group without OME multiscales datasets`);
  const { axes, datasets } = multiscale;
  const metas = await Promise.all(datasets.map((d) => fetchJson(`${base}/${d.path}/zarr.json`)));
  const levels = metas.map((meta, k) => zarrLevel(base, datasets[k].path, meta, axes, datasets[k], k));
  const unit = levels[0].scale; // level-0 pixels are the unit, whatever the physical one
  for (const level of levels) {
    level.scale /= unit;
    if (level.channels !== levels[0].channels) throw new Error(`${base}: levels 0 and ${level.index} differ in channels`);
  }
  return { kind: "zarr", name, url: base, levels, heads: new Map() };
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
  const chunkWidth = chunkShape[roles.x];
  const chunkHeight = chunkShape[roles.y];
  const key = chunkKey(where, meta.chunk_key_encoding);
  const prefix = `${base}/${path ? `${path}/` : ""}`;
  const indices = (cx, cy) => {
    const at = new Array(meta.shape.length).fill(0);
    at[roles.x] = cx;
    at[roles.y] = cy;
    return at;
  };
  const scale = dataset?.coordinateTransformations?.find((t) => t.type === "scale")?.scale;
  return {
    index, path, width: meta.shape[roles.x], height: meta.shape[roles.y], channels,
    bitDepth: quor2.configuration?.bit_depth ?? bitDepthOf, scale: scale ? scale[roles.x] : 2 ** index,
    chunkWidth, chunkHeight,
    chunksX: Math.ceil(meta.shape[roles.x] / chunkWidth), chunksY: Math.ceil(meta.shape[roles.y] / chunkHeight),
    chunkUrl: (cx, cy) => prefix + key(indices(cx, cy)),
    chunkName: (cx, cy) => `${path ? `${path}/` : ""}${key(indices(cx, cy))}`,
    fill: Number(meta.fill_value ?? 0),
  };
}

// The quor2 codec, with no codec after it, and which array dimensions are
// y, x and c (-1: none): each chunk reaches the codec as a (y, x) or
// (y, x, c) image, through a transpose if there is one.
function readCodecs(where, meta) {
  const ndim = meta.shape?.length;
  if (ndim !== 2 && ndim !== 3) throw new Error(`${where}: arrays of 2 or 3 dimensions are viewed, not ${ndim}`);
  const codecs = meta.codecs ?? [];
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
  return { quor2: codecs[i], roles: { c: names.indexOf("c"), y: names.indexOf("y"), x: names.indexOf("x"), names } };
}

// OME axes, where given, must say what the codecs imply.
function checkAxes(where, axes, roles) {
  if (!axes) return;
  const named = axes.map((axis) => (typeof axis === "string" ? axis : axis.type === "channel" ? "c" : axis.name));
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
