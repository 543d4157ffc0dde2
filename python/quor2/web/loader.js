// What a view needs and what has arrived: each chunk's head (opened once),
// the decode worker asked for the tiles on screen not here yet (grouped
// into rectangles, one request each), requests nobody needs any more
// cancelled, and the decoded tiles kept.
//
// Events: "error" (detail: a message naming the chunk), "arrived" (a head
// or tiles came or failed: the view may need asking again).

import { chunksMeeting, cut, rectangles, TileCache, tilesMeeting } from "./tiles.js";

const CACHE_BYTES = 512 * 2 ** 20;

export function chunkKey(level, cx, cy) {
  return `${level.index}/${cx}/${cy}`;
}

export function tileKey(level, cx, cy, tx, ty) {
  return `${chunkKey(level, cx, cy)}/${tx}/${ty}`;
}

export class Loader extends EventTarget {
  constructor(client, source) {
    super();
    this.client = client;
    this.source = source;
    this.chunks = new Map(); // chunkKey -> {status: "opening" | "open" | "missing" | "failed", info}
    this.cache = new TileCache(CACHE_BYTES);
    this.jobs = new Map(); // id -> {keys, controller}
    this.inflight = new Set();
    this.nextJob = 1;
    this.needed = new Set(); // the keys of the tiles the view needs
  }

  /** Asks for what `rect` of `level` needs (null: nothing) and is not here yet; drops requests nobody needs now. */
  want(level, rect) {
    const needed = new Set();
    if (rect) {
      for (const chunk of chunksMeeting(level, rect)) this.ask(level, chunk, rect, needed);
    }
    for (const job of this.jobs.values()) {
      if (![...job.keys].some((key) => needed.has(key))) job.controller.abort();
    }
    this.needed = needed;
    this.cache.trim(needed);
  }

  /** True while a head or tiles asked for are on their way. */
  busy() {
    if (this.jobs.size) return true;
    for (const state of this.chunks.values()) if (state.status === "opening") return true;
    return false;
  }

  /** Of the tiles the view needs: how many, how many have arrived, how many failed. */
  counts() {
    let loaded = 0;
    let failed = 0;
    for (const key of this.needed) {
      const tile = this.cache.entries.get(key);
      if (tile?.error) failed += 1;
      else if (tile) loaded += 1;
    }
    return { needed: this.needed.size, loaded, failed };
  }

  /** The state of chunk (cx, cy) of `level`, undefined before it was asked for. */
  chunkState(level, cx, cy) {
    return this.chunks.get(chunkKey(level, cx, cy));
  }

  /** The part of a chunk inside the array (edge chunks are padded) and its tile size. */
  extent(chunk, info) {
    return { width: Math.min(chunk.width, info.width), height: Math.min(chunk.height, info.height), tileSize: info.tileSize };
  }

  ask(level, chunk, rect, needed) {
    const state = this.chunk(level, chunk);
    if (state.status !== "open") return;
    const { width, height, tileSize } = this.extent(chunk, state.info);
    const local = { x: rect.x - chunk.x, y: rect.y - chunk.y, width: rect.width, height: rect.height };
    const missing = [];
    for (const tile of tilesMeeting(local, tileSize, width, height)) {
      const key = tileKey(level, chunk.cx, chunk.cy, tile.tx, tile.ty);
      needed.add(key);
      if (!this.cache.has(key) && !this.inflight.has(key)) missing.push(tile);
    }
    for (const r of rectangles(missing)) {
      const x = r.tx0 * tileSize;
      const y = r.ty0 * tileSize;
      const region = { x, y, width: Math.min(r.tx1 * tileSize, width) - x, height: Math.min(r.ty1 * tileSize, height) - y };
      this.request(level, chunk, tileSize, region);
    }
  }

  chunk(level, { cx, cy }) {
    const key = chunkKey(level, cx, cy);
    let state = this.chunks.get(key);
    if (state) return state;
    const known = this.source.heads.get(key);
    state = known ? { status: "open", info: known } : { status: "opening", info: null };
    this.chunks.set(key, state);
    if (known) return state;
    this.client.open(level.chunkUrl(cx, cy)).then((info) => {
      if (info.missing && level.fill !== null) {
        state.status = "missing";
      } else if (info.missing) {
        throw new Error("not found");
      } else if (info.channels !== level.channels) {
        throw new Error(`${info.channels} channels, not the array's ${level.channels}`);
      } else {
        state.status = "open";
        state.info = info;
      }
    }).catch((error) => {
      state.status = "failed";
      this.report(`${level.chunkName(cx, cy)}: ${error.message}`);
    }).finally(() => this.dispatchEvent(new Event("arrived")));
    return state;
  }

  request(level, chunk, tileSize, region) {
    const keys = new Set();
    for (const tile of tilesMeeting(region, tileSize, region.x + region.width, region.y + region.height)) {
      keys.add(tileKey(level, chunk.cx, chunk.cy, tile.tx, tile.ty));
    }
    const controller = new AbortController();
    const id = this.nextJob++;
    this.jobs.set(id, { keys, controller });
    for (const key of keys) this.inflight.add(key);
    this.client.read(level.chunkUrl(chunk.cx, chunk.cy), region, { split: true, signal: controller.signal })
      .then(({ parts }) => this.store(level, chunk, tileSize, parts), (error) => {
        if (error.name === "AbortError") return;
        for (const key of keys) this.cache.set(key, { error: error.message });
        this.report(`${level.chunkName(chunk.cx, chunk.cy)}: ${error.message}`);
      })
      .finally(() => {
        this.jobs.delete(id);
        for (const key of keys) this.inflight.delete(key);
        this.dispatchEvent(new Event("arrived"));
      });
  }

  store(level, chunk, tileSize, parts) {
    for (const part of parts) {
      if (part.error) {
        this.report(`${level.chunkName(chunk.cx, chunk.cy)}, pixels ${part.x},${part.y} `
          + `${part.width}x${part.height}: ${part.error.message}`);
      }
      for (const tile of tilesMeeting(part, tileSize, part.x + part.width, part.y + part.height)) {
        const key = tileKey(level, chunk.cx, chunk.cy, tile.tx, tile.ty);
        if (part.error) {
          this.cache.set(key, { error: part.error.message });
          continue;
        }
        this.cache.set(key, {
          x: chunk.x + tile.x, y: chunk.y + tile.y, width: tile.width, height: tile.height,
          channels: part.channels, samples: cut(part, tile), canvas: null,
        });
      }
    }
  }

  /** The stored samples of pixel (x, y) of `level`, or null while they are not here. */
  sampleOf(level, x, y) {
    const cx = Math.floor(x / level.chunkWidth);
    const cy = Math.floor(y / level.chunkHeight);
    const state = this.chunkState(level, cx, cy);
    if (state?.status === "missing") return new Array(level.channels).fill(level.fill);
    if (state?.status !== "open") return null;
    const lx = x - cx * level.chunkWidth;
    const ly = y - cy * level.chunkHeight;
    const size = state.info.tileSize;
    const tile = this.cache.entries.get(tileKey(level, cx, cy, Math.floor(lx / size), Math.floor(ly / size)));
    if (!tile?.samples) return null;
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
