// The viewer's Web Worker: fetches heads and payload ranges of QUO2
// containers with HTTP Range requests and decodes regions, so the page
// never waits on either. One decoder instance; heads parsed once per URL.
//
// Messages in: {id, op: "ready"} | {id, op: "open", url} |
//   {id, op: "read", url, region, split} | {id, op: "cancel"} (cancels job id).
// Messages out: {id, result} or {id, error: {name, message}}.

import { loadDecoder, QuorError } from "./quor2-decoder.js";
import { intersect, tilesMeeting } from "./tiles.js";

// The first request of a container asks for this much: the head of a
// chunk of a few hundred tiles fits, so most heads take one round trip.
const HEAD_GUESS = 16384;
// Heads kept parsed (each with its first bytes), the least recently used
// closed beyond this when no job holds them.
const MAX_OPEN = 1024;

const decoder = loadDecoder();
const containers = new Map(); // url -> {opening: Promise of a Container or null, users}, oldest use first
const jobs = new Map(); // id -> AbortController

class HttpError extends Error {
  constructor(url, status) {
    super(`${url}: HTTP ${status}`);
    this.name = "HttpError";
    this.status = status;
  }
}

// Every range is asked for once and kept here, past the browser's cache: a
// cache of partial answers only adds requests (over a slow link, with
// several ranges of one object on their way, Chromium sent some of them
// twice, first with If-Range, then without).
const NO_STORE = { cache: "no-store" };

// Bytes [start, end) of `url`, with the object's size where the answer
// tells it (else null). A server that ignores Range answers 200 with
// everything: `whole` keeps it.
async function fetchRange(url, start, end, signal) {
  const response = await fetch(url, { ...NO_STORE, headers: { Range: `bytes=${start}-${end - 1}` }, signal });
  // Nothing to read from the start on: the object is empty.
  if (response.status === 416 && start === 0) return { bytes: new Uint8Array(0), size: 0, whole: null };
  if (!response.ok) throw new HttpError(url, response.status);
  const body = new Uint8Array(await response.arrayBuffer());
  if (response.status === 200) return { bytes: body.subarray(start, end), size: body.length, whole: body };
  const range = /^bytes (\d+)-(\d+)\/(\d+|\*)$/.exec(response.headers.get("Content-Range") ?? "");
  if (range && Number(range[1]) !== start) throw new Error(`${url}: asked for bytes from ${start}, got ${range[1]}`);
  return { bytes: body, size: range && range[3] !== "*" ? Number(range[3]) : null, whole: null };
}

// Content-Range may be hidden by CORS; Content-Length never is.
async function sizeOf(url) {
  const response = await fetch(url, { ...NO_STORE, method: "HEAD" });
  const length = response.headers.get("Content-Length");
  if (!response.ok || length === null) throw new Error(`${url}: the server states no size`);
  return Number(length);
}

class Container {
  constructor(url, head, size, prefix) {
    this.url = url;
    this.head = head;
    this.size = size;
    this.prefix = prefix; // the first bytes read, the whole object where Range was ignored
  }

  info() {
    const { width, height, channels, bitDepth, tileSize, headSize, tileCount } = this.head;
    return { width, height, channels, bitDepth, tileSize, headSize, tileCount, size: this.size };
  }

  // Bytes already read are not asked for again.
  async piece({ offset, length }, signal) {
    const end = offset + length;
    const known = this.prefix.subarray(Math.min(offset, this.prefix.length), Math.min(end, this.prefix.length));
    if (known.length === length) return { offset, bytes: known };
    const from = offset + known.length;
    const { bytes: rest } = await fetchRange(this.url, from, end, signal);
    if (rest.length !== end - from) throw new Error(`${this.url}: asked for ${end - from} bytes at ${from}, got ${rest.length}`);
    if (!known.length) return { offset, bytes: rest };
    const bytes = new Uint8Array(length);
    bytes.set(known);
    bytes.set(rest, known.length);
    return { offset, bytes };
  }
}

// A Container, or null where the object does not exist (a Zarr chunk never
// written holds the fill value). Not tied to any job: others may share it.
async function openContainer(url) {
  const dec = await decoder;
  let first;
  try {
    first = await fetchRange(url, 0, HEAD_GUESS);
  } catch (error) {
    if (error instanceof HttpError && error.status === 404) return null;
    throw error;
  }
  let prefix = first.whole ?? first.bytes;
  const size = first.size ?? await sizeOf(url);
  const { headSize } = dec.readHeader(prefix.subarray(0, Math.min(prefix.length, dec.HEADER_BYTES)));
  // A head longer than the object is the decoder's to report, from what there is.
  const end = Math.min(headSize, size);
  if (end > prefix.length) {
    const rest = await fetchRange(url, prefix.length, end);
    const joined = new Uint8Array(prefix.length + rest.bytes.length);
    joined.set(prefix);
    joined.set(rest.bytes, prefix.length);
    prefix = joined;
  }
  return new Container(url, dec.parseHead(prefix.subarray(0, headSize), size), size, prefix);
}

// `use(container)` for as long as the Container (or null) of `url` is needed.
async function withContainer(url, use) {
  let entry = containers.get(url);
  if (entry) {
    containers.delete(url); // to the end: used last
  } else {
    entry = { opening: openContainer(url), users: 0 };
    // A failure is not remembered: the next view asks again.
    entry.opening.catch(() => containers.get(url) === entry && containers.delete(url));
  }
  containers.set(url, entry);
  entry.users += 1;
  try {
    return await use(await entry.opening);
  } finally {
    entry.users -= 1;
    forget();
  }
}

function forget() {
  for (const [url, entry] of containers) {
    if (containers.size <= MAX_OPEN) return;
    if (entry.users) continue;
    containers.delete(url);
    entry.opening.then((c) => c?.head.close(), () => {});
  }
}

// Samples of `region` as parts [{x, y, width, height, samples} or {..., error}]:
// one part, or with `split`, one per tile when the region fails as a whole,
// so that one damaged tile does not hide its neighbours.
async function read(c, { url, region, split }, signal) {
  if (c === null) throw new HttpError(url, 404);
  const pieces = await Promise.all(c.head.plan(region).map((range) => c.piece(range, signal)));
  signal.throwIfAborted();
  try {
    return [decodePart(c, region, pieces)];
  } catch (error) {
    if (!split || !(error instanceof QuorError)) throw error;
  }
  const parts = [];
  const { x, y, width, height } = region;
  for (const tile of tilesMeeting(region, c.head.tileSize, x + width, y + height).map((t) => intersect(t, region))) {
    try {
      parts.push(decodePart(c, tile, pieces));
    } catch (error) {
      parts.push({ ...tile, error: describe(error) });
    }
  }
  return parts;
}

function decodePart(c, region, pieces) {
  const { x, y, width, height, channels, bitDepth, samples } = c.head.decode(region, pieces);
  return { x, y, width, height, channels, bitDepth, samples };
}

function describe(error) {
  return { name: error?.name ?? "Error", message: error?.message ?? String(error) };
}

async function run(message, signal) {
  switch (message.op) {
    case "ready":
      return { headerBytes: (await decoder).HEADER_BYTES };
    case "open":
      return withContainer(message.url, (c) => (c === null ? { missing: true } : c.info()));
    case "read":
      return { parts: await withContainer(message.url, (c) => read(c, message, signal)) };
    default:
      throw new Error(`unknown request ${message.op}`);
  }
}

self.onmessage = ({ data: message }) => {
  if (message.op === "cancel") {
    jobs.get(message.id)?.abort();
    return;
  }
  const controller = new AbortController();
  jobs.set(message.id, controller);
  run(message, controller.signal)
    .then((result) => {
      const transfer = (result.parts ?? []).filter((part) => part.samples).map((part) => part.samples.buffer);
      self.postMessage({ id: message.id, result }, transfer);
    }, (error) => self.postMessage({ id: message.id, error: describe(error) }))
    .finally(() => jobs.delete(message.id));
};
