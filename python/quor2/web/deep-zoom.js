// The view of one source on a canvas: where it is (x, y: the level-0
// pixel at the canvas's top-left corner; zoom: CSS pixels per level-0
// pixel), which level fits, which tiles are on screen, asking the worker
// for those not yet decoded, and drawing what has arrived.
//
// Events: "error" (detail: a message naming the chunk), "note" (detail:
// text, empty when none), "change" (the view moved or tiles arrived).

import { defaultDisplay, Renderer } from "./display.js";
import { chunksMeeting, intersect, rectangles, TileCache, tilesMeeting } from "./tiles.js";

// A view needing more samples than this at its level is not decoded: a
// file without a pyramid, seen whole, would take seconds and much memory.
export const MAX_VIEW_SAMPLES = 48 * 2 ** 20;
const CACHE_BYTES = 512 * 2 ** 20;
const MAX_ZOOM = 64;
const NO_PYRAMID = "This view needs {n} million samples, more than the {max} million decoded at once, and the "
  + "source has no coarser level: zoom in, or make a pyramid (quor2 pyramid) to see it whole.";

export class DeepZoom extends EventTarget {
  constructor(canvas, client, source) {
    super();
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.client = client;
    this.source = source;
    this.levels = source.levels;
    this.x = 0;
    this.y = 0;
    this.zoom = 1;
    this.forcedLevel = null; // a level chosen by view(); null: the one the zoom asks for
    this.chunks = new Map(); // "k/cx/cy" -> {status: "opening" | "open" | "missing" | "failed", info}
    this.cache = new TileCache(CACHE_BYTES);
    this.jobs = new Map(); // id -> {keys, controller}
    this.inflight = new Set();
    this.nextJob = 1;
    this.needed = new Set();
    this.idleWaiters = [];
    this.drawQueued = false;
    this.noteText = "";
    this.setDisplay(defaultDisplay(this.levels[0].channels, this.levels[0].bitDepth));
  }

  // --- where the view is --------------------------------------------------

  /** The canvas's size in CSS pixels, and device pixels per CSS pixel. */
  size() {
    return { width: this.canvas.clientWidth, height: this.canvas.clientHeight, dpr: devicePixelRatio || 1 };
  }

  /** Matches the canvas's pixels to its size on screen. */
  resize() {
    const { width, height, dpr } = this.size();
    this.canvas.width = Math.round(width * dpr);
    this.canvas.height = Math.round(height * dpr);
    this.update();
  }

  fitZoom() {
    const { width, height } = this.size();
    return Math.min(width / this.levels[0].width, height / this.levels[0].height);
  }

  /** The whole image, centred. */
  fit() {
    const zoom = this.fitZoom();
    const { width, height } = this.size();
    this.setView({ x: (this.levels[0].width - width / zoom) / 2, y: (this.levels[0].height - height / zoom) / 2, zoom });
  }

  setView({ x = this.x, y = this.y, zoom = this.zoom, level = null }) {
    this.zoom = Math.min(MAX_ZOOM, Math.max(Math.min(this.fitZoom(), 1) / 8, zoom));
    this.x = x;
    this.y = y;
    this.forcedLevel = level;
    this.update();
  }

  /** Zooms by `factor` keeping the point at CSS pixel (sx, sy) of the canvas in place. */
  zoomAt(factor, sx, sy) {
    const x = this.x + sx / this.zoom;
    const y = this.y + sy / this.zoom;
    const zoom = Math.min(MAX_ZOOM, Math.max(Math.min(this.fitZoom(), 1) / 8, this.zoom * factor));
    this.setView({ x: x - sx / zoom, y: y - sy / zoom, zoom });
  }

  panBy(dx, dy) {
    this.setView({ x: this.x - dx / this.zoom, y: this.y - dy / this.zoom });
  }

  /**
   * The level drawn: the nearest to the zoom (its pixels cover 0.71 to 1.41
   * device pixels), so a view never decodes more than twice its pixels per side.
   */
  levelIndex() {
    if (this.forcedLevel !== null) return Math.min(Math.max(this.forcedLevel, 0), this.levels.length - 1);
    const devicePixels = this.zoom * this.size().dpr;
    let k = 0;
    this.levels.forEach((level, j) => {
      if (level.scale * devicePixels <= Math.SQRT2 + 1e-9) k = j;
    });
    return k;
  }

  /** The pixels of `level` on screen, or null. */
  visible(level) {
    const { width, height } = this.size();
    const s = level.scale;
    const x0 = Math.floor(this.x / s);
    const y0 = Math.floor(this.y / s);
    const x1 = Math.ceil((this.x + width / this.zoom) / s);
    const y1 = Math.ceil((this.y + height / this.zoom) / s);
    return intersect({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, { x: 0, y: 0, width: level.width, height: level.height });
  }

  state() {
    const k = this.levelIndex();
    const { width, height, dpr } = this.size();
    let loaded = 0;
    let failed = 0;
    for (const key of this.needed) {
      const tile = this.cache.entries.get(key);
      if (tile?.error) failed += 1;
      else if (tile) loaded += 1;
    }
    return {
      x: this.x, y: this.y, zoom: this.zoom, level: k, canvas: { width, height, dpr },
      visible: this.visible(this.levels[k]), tiles: { needed: this.needed.size, loaded, failed },
      note: this.noteText, display: this.display,
    };
  }

  // --- loading ------------------------------------------------------------

  /** Asks for what the view needs and is not here yet, and drops requests nobody needs now. */
  update() {
    const k = this.levelIndex();
    const level = this.levels[k];
    const rect = this.visible(level);
    const needed = new Set();
    const samples = rect ? rect.width * rect.height * level.channels : 0;
    const tooMany = samples > MAX_VIEW_SAMPLES;
    this.setNote(tooMany ? NO_PYRAMID.replace("{n}", (samples / 1e6).toFixed(0))
      .replace("{max}", (MAX_VIEW_SAMPLES / 1e6).toFixed(0)) : "");
    if (rect && !tooMany) {
      for (const chunk of chunksMeeting(level, rect)) this.ask(level, chunk, rect, needed);
    }
    for (const job of this.jobs.values()) {
      if (![...job.keys].some((key) => needed.has(key))) job.controller.abort();
    }
    this.needed = needed;
    this.cache.trim(needed);
    this.queueDraw();
    this.settleIdle();
  }

  ask(level, chunk, rect, needed) {
    const state = this.chunk(level, chunk);
    if (state.status !== "open") return;
    const { width, height, tileSize } = this.extent(chunk, state.info);
    const local = { x: rect.x - chunk.x, y: rect.y - chunk.y, width: rect.width, height: rect.height };
    const missing = [];
    for (const tile of tilesMeeting(local, tileSize, width, height)) {
      const key = tileKey(level, chunk, tile);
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

  // The part of a chunk inside the array (edge chunks are padded) and its tile size.
  extent(chunk, info) {
    return { width: Math.min(chunk.width, info.width), height: Math.min(chunk.height, info.height), tileSize: info.tileSize };
  }

  chunk(level, { cx, cy }) {
    const key = `${level.index}/${cx}/${cy}`;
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
    }).finally(() => this.update());
    return state;
  }

  request(level, chunk, tileSize, region) {
    const keys = new Set();
    for (const tile of tilesMeeting(region, tileSize, region.x + region.width, region.y + region.height)) {
      keys.add(tileKey(level, chunk, tile));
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
        this.update();
      });
  }

  store(level, chunk, tileSize, parts) {
    for (const part of parts) {
      if (part.error) {
        this.report(`${level.chunkName(chunk.cx, chunk.cy)}, pixels ${part.x},${part.y} `
          + `${part.width}x${part.height}: ${part.error.message}`);
      }
      for (const tile of tilesMeeting(part, tileSize, part.x + part.width, part.y + part.height)) {
        const key = tileKey(level, chunk, tile);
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
    this.dispatchEvent(new Event("change"));
  }

  /** Resolves once nothing the view asked for is still on its way, after drawing it. */
  idle() {
    return new Promise((resolve) => {
      this.idleWaiters.push(resolve);
      this.settleIdle();
    });
  }

  settleIdle() {
    if (!this.idleWaiters.length || this.jobs.size) return;
    for (const state of this.chunks.values()) if (state.status === "opening") return;
    this.draw();
    const waiters = this.idleWaiters;
    this.idleWaiters = [];
    for (const resolve of waiters) resolve();
  }

  report(message) {
    this.dispatchEvent(new CustomEvent("error", { detail: message }));
  }

  setNote(text) {
    if (text === this.noteText) return;
    this.noteText = text;
    this.dispatchEvent(new CustomEvent("note", { detail: text }));
  }

  // --- drawing ------------------------------------------------------------

  setDisplay(display) {
    this.display = display;
    this.renderer = new Renderer(display, this.levels[0].bitDepth);
    this.cache.clearRenderings();
    this.queueDraw();
  }

  queueDraw() {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.drawQueued = false;
    const ctx = this.ctx;
    const { dpr } = this.size();
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    const k = this.levelIndex();
    const top = this.levels[k];
    // Coarser levels stand in where the level drawn has not arrived; none
    // reaches past that level's own extent.
    ctx.save();
    ctx.beginPath();
    ctx.rect(-this.x * this.zoom, -this.y * this.zoom, top.width * top.scale * this.zoom, top.height * top.scale * this.zoom);
    ctx.clip();
    for (let j = this.levels.length - 1; j > k; --j) this.drawLevel(this.levels[j], false);
    this.drawLevel(top, true);
    ctx.restore();
    this.dispatchEvent(new Event("change"));
  }

  drawLevel(level, top) {
    const rect = this.visible(level);
    if (!rect) return;
    const ctx = this.ctx;
    const px = this.zoom * level.scale; // CSS pixels per pixel of this level
    // Sharp pixels when zoomed in or at whole multiples; smoothed in between.
    const device = px * this.size().dpr;
    ctx.imageSmoothingEnabled = device < 2 && Math.abs(device - Math.round(device)) > 1e-6;
    const place = (x, y, width, height) => [(x * level.scale - this.x) * this.zoom, (y * level.scale - this.y) * this.zoom,
      width * px, height * px];
    for (const chunk of chunksMeeting(level, rect)) {
      const state = this.chunks.get(`${level.index}/${chunk.cx}/${chunk.cy}`);
      if (state?.status === "missing") {
        ctx.fillStyle = cssColor(this.renderer.color(new Array(level.channels).fill(level.fill)));
        ctx.fillRect(...place(chunk.x, chunk.y, chunk.width, chunk.height));
      }
      if (state?.status !== "open") continue;
      const { width, height, tileSize } = this.extent(chunk, state.info);
      const local = { x: rect.x - chunk.x, y: rect.y - chunk.y, width: rect.width, height: rect.height };
      for (const tile of tilesMeeting(local, tileSize, width, height)) {
        const key = tileKey(level, chunk, tile);
        const found = this.cache.get(key);
        if (!found) continue;
        const at = place(chunk.x + tile.x, chunk.y + tile.y, tile.width, tile.height);
        if (found.error) {
          ctx.fillStyle = "rgba(200, 40, 40, 0.45)";
          ctx.fillRect(...at);
          continue;
        }
        if (top) ctx.clearRect(...at);
        ctx.drawImage(this.rendered(key, found), ...at);
      }
    }
  }

  rendered(key, tile) {
    if (tile.canvas) return tile.canvas;
    const canvas = document.createElement("canvas");
    canvas.width = tile.width;
    canvas.height = tile.height;
    const rgba = this.renderer.rgba(tile.samples, tile.width, tile.height, tile.channels);
    canvas.getContext("2d").putImageData(new ImageData(rgba, tile.width, tile.height), 0, 0);
    tile.canvas = canvas;
    this.cache.grow(key, tile.width * tile.height * 4);
    return canvas;
  }

  // --- reading back -------------------------------------------------------

  /**
   * The stored samples drawn at CSS pixel (sx, sy) of the canvas:
   * {level, x, y, values} in that level's pixels; {level, x, y} while they
   * are on their way; null outside the image.
   */
  sampleAt(sx, sy) {
    const k = this.levelIndex();
    for (let j = k; j < this.levels.length; ++j) {
      const level = this.levels[j];
      const x = Math.floor((this.x + sx / this.zoom) / level.scale);
      const y = Math.floor((this.y + sy / this.zoom) / level.scale);
      if (x < 0 || y < 0 || x >= level.width || y >= level.height) return null;
      const found = this.sampleOf(level, x, y);
      if (found) return { level: j, x, y, values: found };
    }
    const top = this.levels[k];
    return { level: k, x: Math.floor((this.x + sx / this.zoom) / top.scale), y: Math.floor((this.y + sy / this.zoom) / top.scale) };
  }

  sampleOf(level, x, y) {
    const cx = Math.floor(x / level.chunkWidth);
    const cy = Math.floor(y / level.chunkHeight);
    const state = this.chunks.get(`${level.index}/${cx}/${cy}`);
    if (state?.status === "missing") return new Array(level.channels).fill(level.fill);
    if (state?.status !== "open") return null;
    const lx = x - cx * level.chunkWidth;
    const ly = y - cy * level.chunkHeight;
    const size = state.info.tileSize;
    const tile = this.cache.entries.get(`${level.index}/${cx}/${cy}/${Math.floor(lx / size)}/${Math.floor(ly / size)}`);
    if (!tile?.samples) return null;
    const at = ((y - tile.y) * tile.width + (x - tile.x)) * tile.channels;
    return tile.samples.subarray(at, at + tile.channels);
  }

  /** Per channel [min, max] of the samples of the tiles on screen (null when none has arrived). */
  visibleRange() {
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
}

function tileKey(level, chunk, tile) {
  return `${level.index}/${chunk.cx}/${chunk.cy}/${tile.tx}/${tile.ty}`;
}

// The samples of `tile` out of a decoded part (the part itself when they match).
function cut(part, tile) {
  if (part.x === tile.x && part.y === tile.y && part.width === tile.width && part.height === tile.height) return part.samples;
  const c = part.channels;
  const out = new part.samples.constructor(tile.width * tile.height * c);
  for (let row = 0; row < tile.height; ++row) {
    const from = ((tile.y - part.y + row) * part.width + (tile.x - part.x)) * c;
    out.set(part.samples.subarray(from, from + tile.width * c), row * tile.width * c);
  }
  return out;
}

function cssColor([r, g, b, a]) {
  return `rgba(${r}, ${g}, ${b}, ${a / 255})`;
}
