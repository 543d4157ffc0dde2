// What a view needs and what has arrived: each chunk's head (opened once),
// the decode worker asked for the tiles on screen not here yet (grouped
// into rectangles, one request each), requests nobody needs any more
// cancelled, and the decoded tiles kept. A chunk is one plane {t, z} of a
// level; its tiles' keys name all three. What failed for a reason that may
// pass (an HTTP error, a lost connection) is asked for again by a later
// view, after a wait that doubles with each failure in a row.
//
// Events: "error" (detail: a message naming the chunk), "arrived" (a head
// or tiles came or failed: the view may need asking again).

import { chunksMeeting, cut, rectangles, TileCache, tilesMeeting } from "./tiles.js";

const CACHE_BYTES = 512 * 2 ** 20;
const RETRY_FIRST_MS = 2000;
const RETRY_MAX_MS = 60000;

export function chunkKey(level, plane, cx, cy) {
  return `${level.index}/${plane.t}/${plane.z}/${cx}/${cy}`;
}

export function tileKey(level, plane, cx, cy, tx, ty) {
  return `${chunkKey(level, plane, cx, cy)}/${tx}/${ty}`;
}

/** An error that another try cannot mend: the decoder's verdict on the bytes, or the page's on what they hold. */
function lasting(error) {
  return error.name === "QuorError" || error.lasting === true;
}

function lastingError(message) {
  return Object.assign(new Error(message), { lasting: true });
}

/** Failures that may pass, by key, and when each may be tried again. */
class Retries {
  constructor() {
    this.failures = new Map(); // key -> {count, at}
  }

  failed(key) {
    const count = (this.failures.get(key)?.count ?? 0) + 1;
    this.failures.set(key, { count, at: performance.now() + Math.min(RETRY_MAX_MS, RETRY_FIRST_MS * 2 ** (count - 1)) });
  }

  due(key) {
    return performance.now() >= (this.failures.get(key)?.at ?? 0);
  }

  succeeded(key) {
    this.failures.delete(key);
  }
}

export class Loader extends EventTarget {
  constructor(client, source) {
    super();
    this.client = client;
    this.source = source;
    this.chunks = new Map(); // chunkKey -> {status: "opening" | "open" | "missing" | "failed", info, error}
    this.retries = new Retries();
    this.cache = new TileCache(CACHE_BYTES);
    this.jobs = new Map(); // id -> {keys, controller}
    this.inflight = new Set();
    this.nextJob = 1;
    this.needed = new Set(); // the keys of the tiles the view needs, and of its chunks that failed to open
  }

  /**
   * Asks for what each of `wants` [{level, plane, rect}] needs (rect null:
   * nothing) and is not here yet; drops requests none of them needs now.
   * The first is the view's, which counts() and neededRange() tell of.
   */
  want(wants) {
    const wanted = new Set();
    wants.forEach(({ level, plane, rect }, i) => {
      const keys = new Set();
      if (rect) {
        for (const chunk of chunksMeeting(level, rect)) this.ask(level, plane, chunk, rect, keys);
      }
      if (i === 0) this.needed = keys;
      for (const key of keys) wanted.add(key);
    });
    for (const job of this.jobs.values()) {
      if (![...job.keys].some((key) => wanted.has(key))) job.controller.abort();
    }
    this.cache.trim(wanted);
  }

  /** True while a head or tiles asked for are on their way. */
  busy() {
    if (this.jobs.size) return true;
    for (const state of this.chunks.values()) if (state.status === "opening") return true;
    return false;
  }

  /** Of the tiles the view needs (a chunk that failed to open counts as one): how many, how many arrived, failed. */
  counts() {
    let loaded = 0;
    let failed = 0;
    for (const key of this.needed) {
      const found = this.cache.entries.get(key) ?? this.chunks.get(key);
      if (found?.error) failed += 1;
      else if (found) loaded += 1;
    }
    return { needed: this.needed.size, loaded, failed };
  }

  /** The state of chunk (cx, cy) of `plane` of `level`, undefined before it was asked for. */
  chunkState(level, plane, cx, cy) {
    return this.chunks.get(chunkKey(level, plane, cx, cy));
  }

  /** The part of a chunk inside the array (edge chunks are padded) and its tile size. */
  extent(chunk, info) {
    return { width: Math.min(chunk.width, info.width), height: Math.min(chunk.height, info.height), tileSize: info.tileSize };
  }

  ask(level, plane, chunk, rect, needed) {
    const state = this.chunk(level, plane, chunk);
    if (state.status === "failed") needed.add(chunkKey(level, plane, chunk.cx, chunk.cy));
    if (state.status !== "open") return;
    const { width, height, tileSize } = this.extent(chunk, state.info);
    const local = { x: rect.x - chunk.x, y: rect.y - chunk.y, width: rect.width, height: rect.height };
    const missing = [];
    for (const tile of tilesMeeting(local, tileSize, width, height)) {
      const key = tileKey(level, plane, chunk.cx, chunk.cy, tile.tx, tile.ty);
      needed.add(key);
      if (this.cache.entries.get(key)?.retry && this.retries.due(key)) this.cache.delete(key);
      if (!this.cache.has(key) && !this.inflight.has(key)) missing.push(tile);
    }
    for (const r of rectangles(missing)) {
      const x = r.tx0 * tileSize;
      const y = r.ty0 * tileSize;
      const region = { x, y, width: Math.min(r.tx1 * tileSize, width) - x, height: Math.min(r.ty1 * tileSize, height) - y };
      this.request(level, plane, chunk, tileSize, region);
    }
  }

  chunk(level, plane, { cx, cy }) {
    const key = chunkKey(level, plane, cx, cy);
    let state = this.chunks.get(key);
    if (state && !(state.retry && this.retries.due(key))) return state;
    const known = this.source.heads.get(key);
    state = known ? { status: "open", info: known } : { status: "opening", info: null };
    this.chunks.set(key, state);
    if (known) return state;
    this.client.open(level.chunkUrl(cx, cy, plane)).then((info) => {
      if (info.missing && level.fill !== null) {
        state.status = "missing";
      } else if (info.missing) {
        throw lastingError("not found");
      } else if (info.channels !== level.channels) {
        throw lastingError(`${info.channels} channels, not the array's ${level.channels}`);
      } else {
        state.status = "open";
        state.info = info;
      }
      this.retries.succeeded(key);
    }).catch((error) => {
      const message = `${level.chunkName(cx, cy, plane)}: ${error.message}`;
      Object.assign(state, { status: "failed", error: message, retry: this.mayRetry(key, error) });
      this.report(message);
    }).finally(() => this.dispatchEvent(new Event("arrived")));
    return state;
  }

  /** Whether the thing at `key`, failed with `error`, may be asked for again (later). */
  mayRetry(key, error) {
    if (lasting(error)) return false;
    this.retries.failed(key);
    return true;
  }

  request(level, plane, chunk, tileSize, region) {
    const keys = new Set();
    for (const tile of tilesMeeting(region, tileSize, region.x + region.width, region.y + region.height)) {
      keys.add(tileKey(level, plane, chunk.cx, chunk.cy, tile.tx, tile.ty));
    }
    const controller = new AbortController();
    const id = this.nextJob++;
    this.jobs.set(id, { keys, controller });
    for (const key of keys) this.inflight.add(key);
    const name = level.chunkName(chunk.cx, chunk.cy, plane);
    this.client.read(level.chunkUrl(chunk.cx, chunk.cy, plane), region, { split: true, signal: controller.signal })
      .then(({ parts }) => this.store(level, plane, chunk, tileSize, parts), (error) => {
        if (error.name === "AbortError") return;
        for (const key of keys) this.cache.set(key, { error: error.message, retry: this.mayRetry(key, error) });
        this.report(`${name}: ${error.message}`);
      })
      .finally(() => {
        this.jobs.delete(id);
        for (const key of keys) this.inflight.delete(key);
        this.dispatchEvent(new Event("arrived"));
      });
  }

  store(level, plane, chunk, tileSize, parts) {
    for (const part of parts) {
      if (part.error) {
        this.report(`${level.chunkName(chunk.cx, chunk.cy, plane)}, pixels ${part.x},${part.y} `
          + `${part.width}x${part.height}: ${part.error.message}`);
      }
      for (const tile of tilesMeeting(part, tileSize, part.x + part.width, part.y + part.height)) {
        const key = tileKey(level, plane, chunk.cx, chunk.cy, tile.tx, tile.ty);
        if (part.error) {
          this.cache.set(key, { error: part.error.message });
          continue;
        }
        this.retries.succeeded(key);
        this.cache.set(key, {
          x: chunk.x + tile.x, y: chunk.y + tile.y, width: tile.width, height: tile.height,
          channels: part.channels, samples: cut(part, tile), canvas: null,
        });
      }
    }
  }

  /**
   * The stored samples of pixel (x, y) of `plane` of `level`; {error}
   * where its chunk or tile failed; null while they are not here.
   */
  sampleOf(level, plane, x, y) {
    const cx = Math.floor(x / level.chunkWidth);
    const cy = Math.floor(y / level.chunkHeight);
    const state = this.chunkState(level, plane, cx, cy);
    if (state?.status === "missing") return new Array(level.channels).fill(level.fill);
    if (state?.status === "failed") return { error: state.error };
    if (state?.status !== "open") return null;
    const lx = x - cx * level.chunkWidth;
    const ly = y - cy * level.chunkHeight;
    const size = state.info.tileSize;
    const tile = this.cache.entries.get(tileKey(level, plane, cx, cy, Math.floor(lx / size), Math.floor(ly / size)));
    if (tile?.error) return { error: tile.error };
    if (!tile) return null;
    const at = ((y - tile.y) * tile.width + (x - tile.x)) * tile.channels;
    return tile.samples.subarray(at, at + tile.channels);
  }

  /** Per channel [min, max] of the samples of the tiles the view needs (null when none has arrived). */
  neededRange() {
    let ranges = null;
    for (const key of this.needed) {
      const tile = this.cache.entries.get(key);
      if (!tile?.samples) continue;
      ranges ??= Array.from({ length: tile.channels }, () => [Infinity, -Infinity]);
      const { samples, channels } = tile;
      for (let i = 0; i < samples.length; ++i) {
        const r = ranges[i % channels];
        const v = samples[i];
        if (v < r[0]) r[0] = v;
        if (v > r[1]) r[1] = v;
      }
    }
    return ranges;
  }

  report(message) {
    this.dispatchEvent(new CustomEvent("error", { detail: message }));
  }
}
