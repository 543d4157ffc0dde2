// Drawing a view on a canvas: the level the view asks for, over coarser
// levels standing in where it has not arrived (and, after a move to
// another plane, over the plane shown before, until the new one comes); a
// chunk never written in its fill colour; a chunk or tile that failed
// shaded. The minimap is the coarsest level drawn small.

import { Renderer } from "./display.js";
import { chunksMeeting, tilesMeeting } from "./tiles.js";
import { tileKey } from "./loader.js";

export const FAILED_SHADE = "rgba(200, 40, 40, 0.45)";

export class Painter {
  constructor(canvas) {
    this.canvas = canvas;
    this.ctx = canvas.getContext("2d");
    this.renderer = null;
  }

  /** Colours from now on come from `display`; the tiles' renderings made so far are dropped. */
  setDisplay(display, bitDepth, cache) {
    this.renderer = new Renderer(display, bitDepth);
    cache.clearRenderings();
  }

  /** Matches the canvas's pixels to the viewport's size. */
  resize(viewport) {
    const { width, height, dpr } = viewport.size();
    this.canvas.width = Math.round(width * dpr);
    this.canvas.height = Math.round(height * dpr);
  }

  /**
   * Draws `plane` of the view, over `backdrop` (another plane, or null).
   * Returns whether a stand-in shows: something drawn beneath where the
   * level asked for has tiles still to come.
   */
  draw(viewport, loader, plane, backdrop) {
    const ctx = this.ctx;
    ctx.setTransform(1, 0, 0, 1, 0, 0);
    ctx.clearRect(0, 0, this.canvas.width, this.canvas.height);
    ctx.setTransform(viewport.dpr, 0, 0, viewport.dpr, 0, 0);
    const levels = viewport.levels;
    const k = viewport.levelIndex();
    const top = levels[k];
    // Coarser levels stand in where the level drawn has not arrived; none
    // reaches past that level's own extent.
    ctx.save();
    ctx.beginPath();
    ctx.rect(...viewport.place(top, 0, 0, top.width, top.height));
    ctx.clip();
    let beneath = 0;
    if (backdrop) {
      for (let j = levels.length - 1; j >= k; --j) beneath += this.drawLevel(viewport, loader, levels[j], backdrop, false).drawn;
    }
    for (let j = levels.length - 1; j > k; --j) beneath += this.drawLevel(viewport, loader, levels[j], plane, false).drawn;
    const { missing } = this.drawLevel(viewport, loader, top, plane, true);
    ctx.restore();
    return beneath > 0 && missing > 0;
  }

  /** Draws what has arrived of `plane` of `level` on screen: {drawn, missing} tiles (a chunk not open counts as one missing). */
  drawLevel(viewport, loader, level, plane, top) {
    const counts = { drawn: 0, missing: 0 };
    const rect = viewport.visible(level);
    if (!rect) return counts;
    // Sharp pixels when zoomed in or at whole multiples; smoothed in between.
    const device = viewport.zoom * level.scale * viewport.dpr;
    this.ctx.imageSmoothingEnabled = device < 2 && Math.abs(device - Math.round(device)) > 1e-6;
    const place = (x, y, width, height) => viewport.place(level, x, y, width, height);
    for (const chunk of chunksMeeting(level, rect)) {
      const local = { x: rect.x - chunk.x, y: rect.y - chunk.y, width: rect.width, height: rect.height };
      this.drawChunk(this.ctx, { loader, level, plane, chunk, local, place, top }, counts);
    }
    return counts;
  }

  // The tiles of `chunk` meeting `local` (pixels of the chunk), each put where `place` says.
  drawChunk(ctx, { loader, level, plane, chunk, local, place, top }, counts) {
    const state = loader.chunkState(level, plane, chunk.cx, chunk.cy);
    if (state?.status === "missing" || state?.status === "failed") {
      ctx.fillStyle = state.status === "failed" ? FAILED_SHADE
        : cssColor(this.renderer.color(new Array(level.channels).fill(level.fill)));
      ctx.fillRect(...place(chunk.x, chunk.y, chunk.width, chunk.height));
      counts.drawn += 1;
    }
    if (state?.status !== "open") {
      if (!state || state.status === "opening") counts.missing += 1;
      return;
    }
    const { width, height, tileSize } = loader.extent(chunk, state.info);
    for (const tile of tilesMeeting(local, tileSize, width, height)) {
      const key = tileKey(level, plane, chunk.cx, chunk.cy, tile.tx, tile.ty);
      const found = loader.cache.get(key);
      if (!found) {
        counts.missing += 1;
        continue;
      }
      const at = place(chunk.x + tile.x, chunk.y + tile.y, tile.width, tile.height);
      if (found.error) {
        ctx.fillStyle = FAILED_SHADE;
        ctx.fillRect(...at);
        continue;
      }
      if (top) ctx.clearRect(...at);
      ctx.drawImage(this.rendered(loader.cache, key, found), ...at);
      counts.drawn += 1;
    }
  }

  /**
   * Draws `plane` of `level`, whole, with `ctx` (another canvas's: the
   * minimap's) at `scale` of its units per level pixel.
   */
  drawWhole(ctx, loader, level, plane, scale) {
    ctx.imageSmoothingEnabled = true;
    const counts = { drawn: 0, missing: 0 };
    const whole = { x: 0, y: 0, width: level.width, height: level.height };
    const place = (...box) => box.map((v) => v * scale);
    for (const chunk of chunksMeeting(level, whole)) {
      const local = { x: 0, y: 0, width: chunk.width, height: chunk.height };
      this.drawChunk(ctx, { loader, level, plane, chunk, local, place, top: false }, counts);
    }
  }

  rendered(cache, key, tile) {
    if (tile.canvas) return tile.canvas;
    const canvas = document.createElement("canvas");
    canvas.width = tile.width;
    canvas.height = tile.height;
    const rgba = this.renderer.rgba(tile.samples, tile.width, tile.height, tile.channels);
    canvas.getContext("2d").putImageData(new ImageData(rgba, tile.width, tile.height), 0, 0);
    tile.canvas = canvas;
    cache.grow(key, tile.width * tile.height * 4);
    return canvas;
  }
}

function cssColor([r, g, b, a]) {
  return `rgba(${r}, ${g}, ${b}, ${a / 255})`;
}
