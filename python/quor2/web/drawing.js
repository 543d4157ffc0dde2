// Drawing a view on a canvas: the level the view asks for, over coarser
// levels standing in where it has not arrived; a chunk never written in
// its fill colour; a chunk or tile that failed shaded.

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

  draw(viewport, loader) {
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
    for (let j = levels.length - 1; j > k; --j) this.drawLevel(viewport, loader, levels[j], false);
    this.drawLevel(viewport, loader, top, true);
    ctx.restore();
  }

  drawLevel(viewport, loader, level, top) {
    const rect = viewport.visible(level);
    if (!rect) return;
    const ctx = this.ctx;
    // Sharp pixels when zoomed in or at whole multiples; smoothed in between.
    const device = viewport.zoom * level.scale * viewport.dpr;
    ctx.imageSmoothingEnabled = device < 2 && Math.abs(device - Math.round(device)) > 1e-6;
    for (const chunk of chunksMeeting(level, rect)) {
      const state = loader.chunkState(level, chunk.cx, chunk.cy);
      if (state?.status === "missing" || state?.status === "failed") {
        ctx.fillStyle = state.status === "failed" ? FAILED_SHADE
          : cssColor(this.renderer.color(new Array(level.channels).fill(level.fill)));
        ctx.fillRect(...viewport.place(level, chunk.x, chunk.y, chunk.width, chunk.height));
      }
      if (state?.status !== "open") continue;
      const { width, height, tileSize } = loader.extent(chunk, state.info);
      const local = { x: rect.x - chunk.x, y: rect.y - chunk.y, width: rect.width, height: rect.height };
      for (const tile of tilesMeeting(local, tileSize, width, height)) {
        const key = tileKey(level, chunk.cx, chunk.cy, tile.tx, tile.ty);
        const found = loader.cache.get(key);
        if (!found) continue;
        const at = viewport.place(level, chunk.x + tile.x, chunk.y + tile.y, tile.width, tile.height);
        if (found.error) {
          ctx.fillStyle = FAILED_SHADE;
          ctx.fillRect(...at);
          continue;
        }
        if (top) ctx.clearRect(...at);
        ctx.drawImage(this.rendered(loader.cache, key, found), ...at);
      }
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
