// Where a view is: x, y, the level-0 pixel at the canvas's top-left
// corner; zoom, CSS pixels per level-0 pixel; and the canvas's size in CSS
// pixels with its device pixels per CSS pixel. Arithmetic only, no canvas:
// the same view can be drawn, shown small or written down.

import { intersect } from "./tiles.js";

export const MAX_ZOOM = 64;

export class Viewport {
  /** `levels`: the source's levels, finest first; `size`: {width, height, dpr} of the canvas. */
  constructor(levels, { width, height, dpr = 1 }) {
    this.levels = levels;
    Object.assign(this, { width, height, dpr });
    this.x = 0;
    this.y = 0;
    this.zoom = 1;
    this.level = null; // a level chosen by set(); null: the one the zoom asks for
    this.fitted = false; // as fit() left it: another canvas size fits again
  }

  size() {
    return { width: this.width, height: this.height, dpr: this.dpr };
  }

  fitZoom() {
    return Math.min(this.width / this.levels[0].width, this.height / this.levels[0].height);
  }

  /** Zoomed out to an eighth of the fit (or of 1:1 for small images), in to MAX_ZOOM. */
  clampZoom(zoom) {
    return Math.min(MAX_ZOOM, Math.max(Math.min(this.fitZoom(), 1) / 8, zoom));
  }

  /** The whole image, centred. */
  fit() {
    const zoom = this.clampZoom(this.fitZoom());
    const { width, height } = this.levels[0];
    this.set({ x: (width - this.width / zoom) / 2, y: (height - this.height / zoom) / 2, zoom });
    this.fitted = true;
  }

  set({ x = this.x, y = this.y, zoom = this.zoom, level = null }) {
    this.zoom = this.clampZoom(zoom);
    this.x = x;
    this.y = y;
    this.level = level;
    this.fitted = false;
  }

  /** Zooms by `factor` keeping the point at CSS pixel (sx, sy) of the canvas in place. */
  zoomAt(factor, sx, sy) {
    const x = this.x + sx / this.zoom;
    const y = this.y + sy / this.zoom;
    const zoom = this.clampZoom(this.zoom * factor);
    this.set({ x: x - sx / zoom, y: y - sy / zoom, zoom });
  }

  panBy(dx, dy) {
    this.set({ x: this.x - dx / this.zoom, y: this.y - dy / this.zoom });
  }

  /** The level-0 point at the canvas's centre. */
  centre() {
    return { x: this.x + this.width / 2 / this.zoom, y: this.y + this.height / 2 / this.zoom };
  }

  /** Puts level-0 point (x, y) at the canvas's centre, at `zoom` (the zoom as it is where none). */
  centreOn({ x, y, zoom = this.zoom, level = null }) {
    const z = this.clampZoom(zoom);
    this.set({ x: x - this.width / 2 / z, y: y - this.height / 2 / z, zoom: z, level });
  }

  /** The level-0 rectangle the canvas covers (maybe beyond the image). */
  shown() {
    return { x: this.x, y: this.y, width: this.width / this.zoom, height: this.height / this.zoom };
  }

  /** The canvas has a new size: a fitted view fits again, any other keeps the point at its centre there. */
  resize({ width, height, dpr = 1 }) {
    if (width === this.width && height === this.height && dpr === this.dpr) return;
    const centre = this.centre();
    Object.assign(this, { width, height, dpr });
    if (this.fitted) this.fit();
    else this.centreOn({ ...centre, level: this.level });
  }

  /**
   * The level drawn: the nearest to the zoom (its pixels cover 0.71 to 1.41
   * device pixels), so a view never decodes more than twice its pixels per side.
   */
  levelIndex() {
    if (this.level !== null) return Math.min(Math.max(this.level, 0), this.levels.length - 1);
    const devicePixels = this.zoom * this.dpr;
    let k = 0;
    this.levels.forEach((level, j) => {
      if (level.scale * devicePixels <= Math.SQRT2 + 1e-9) k = j;
    });
    return k;
  }

  /** The pixels of `level` on screen, or null. */
  visible(level) {
    const s = level.scale;
    const x0 = Math.floor(this.x / s);
    const y0 = Math.floor(this.y / s);
    const x1 = Math.ceil((this.x + this.width / this.zoom) / s);
    const y1 = Math.ceil((this.y + this.height / this.zoom) / s);
    return intersect({ x: x0, y: y0, width: x1 - x0, height: y1 - y0 }, { x: 0, y: 0, width: level.width, height: level.height });
  }

  /** The pixel of `level` under CSS pixel (sx, sy) of the canvas (maybe outside the level). */
  pixelAt(level, sx, sy) {
    return { x: Math.floor((this.x + sx / this.zoom) / level.scale), y: Math.floor((this.y + sy / this.zoom) / level.scale) };
  }

  /** Where pixels (x, y, width, height) of `level` land on the canvas: [left, top, width, height] in CSS pixels. */
  place(level, x, y, width, height) {
    const px = this.zoom * level.scale;
    return [(x * level.scale - this.x) * this.zoom, (y * level.scale - this.y) * this.zoom, width * px, height * px];
  }
}
