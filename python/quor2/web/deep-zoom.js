// The view of one source on a canvas: a Viewport (where the view is and
// which level it shows), the plane {t, z} shown, a Loader (what it needs
// and what has arrived) and a Painter (drawing it), kept in step. The
// coarsest level, whole, is asked for too while it is small: the minimap
// draws it.
//
// Events: "error" (detail: a message naming the chunk), "note" (detail:
// text, empty when none), "change" (the view moved or tiles arrived).

import { Painter } from "./drawing.js";
import { Loader } from "./loader.js";
import { MAX_OVERVIEW_PIXELS } from "./minimap.js";
import { Viewport } from "./viewport.js";

// A view needing more samples than this at its level is not decoded: a
// file without a pyramid, seen whole, would take seconds and much memory.
export const MAX_VIEW_SAMPLES = 48 * 2 ** 20;
const NO_PYRAMID = "This view needs {n} million samples, more than the {max} million decoded at once, and the "
  + "source has no coarser level: zoom in, or make a pyramid (quor2 pyramid) to see it whole.";

export class DeepZoom extends EventTarget {
  /** `display`: the display to start with; `plane`: the plane {t, z} to start on. */
  constructor(canvas, client, source, display, plane) {
    super();
    this.canvas = canvas;
    this.source = source;
    this.levels = source.levels;
    this.viewport = new Viewport(this.levels, this.measure());
    this.plane = plane;
    this.backdrop = null; // the plane shown before, drawn beneath this one until it arrives
    this.standIn = false;
    this.loader = new Loader(client, source);
    this.loader.addEventListener("arrived", () => this.update());
    this.loader.addEventListener("error", (event) => this.report(event.detail));
    this.painter = new Painter(canvas);
    const coarsest = this.levels.at(-1);
    this.overview = coarsest.width * coarsest.height <= MAX_OVERVIEW_PIXELS ? coarsest : null;
    this.idleWaiters = [];
    this.drawQueued = false;
    this.noteText = "";
    this.setDisplay(display);
  }

  // --- where the view is --------------------------------------------------

  get x() { return this.viewport.x; }
  get y() { return this.viewport.y; }
  get zoom() { return this.viewport.zoom; }

  /** The canvas's size in CSS pixels, and device pixels per CSS pixel. */
  size() {
    return this.viewport.size();
  }

  measure() {
    return { width: this.canvas.clientWidth, height: this.canvas.clientHeight, dpr: devicePixelRatio || 1 };
  }

  /** Takes the canvas's size on screen: its pixels match it, and the view keeps to it. */
  resize() {
    this.viewport.resize(this.measure());
    this.painter.resize(this.viewport);
    this.update();
  }

  fit() {
    this.viewport.fit();
    this.update();
  }

  /** The first view: the whole image, or the centre and zoom of `asked` ({x, y, zoom}) as far as it gives them. */
  start({ x, y, zoom } = {}) {
    this.viewport.fit();
    if (x !== undefined || y !== undefined || zoom !== undefined) {
      const centre = this.viewport.centre();
      this.viewport.centreOn({ x: x ?? centre.x, y: y ?? centre.y, zoom: zoom ?? this.viewport.zoom });
    }
    this.update();
  }

  setView(view) {
    this.viewport.set(view);
    this.update();
  }

  /** Puts level-0 point (x, y) at the centre, at `zoom` where given. */
  centreOn(view) {
    this.viewport.centreOn(view);
    this.update();
  }

  /** Shows plane {t, z} (either may be left out); the plane shown so far stays beneath until it arrives. */
  setPlane({ t = this.plane.t, z = this.plane.z }) {
    if (t === this.plane.t && z === this.plane.z) return;
    const { needed, loaded } = this.loader.counts();
    if (needed && loaded === needed) this.backdrop = this.plane;
    this.plane = { t, z };
    if (this.backdrop?.t === t && this.backdrop?.z === z) this.backdrop = null;
    this.update();
  }

  zoomAt(factor, sx, sy) {
    this.viewport.zoomAt(factor, sx, sy);
    this.update();
  }

  panBy(dx, dy) {
    this.viewport.panBy(dx, dy);
    this.update();
  }

  state() {
    const view = this.viewport;
    const k = view.levelIndex();
    return {
      x: view.x, y: view.y, zoom: view.zoom, level: k, canvas: view.size(), centre: view.centre(),
      plane: this.plane, visible: view.visible(this.levels[k]), tiles: this.loader.counts(),
      standIn: this.standIn, note: this.noteText, display: this.display,
    };
  }

  // --- loading ------------------------------------------------------------

  /** Asks for what the view needs, then draws. */
  update() {
    const level = this.levels[this.viewport.levelIndex()];
    const rect = this.viewport.visible(level);
    const samples = rect ? rect.width * rect.height * level.channels : 0;
    const tooMany = samples > MAX_VIEW_SAMPLES;
    this.setNote(tooMany ? NO_PYRAMID.replace("{n}", (samples / 1e6).toFixed(0))
      .replace("{max}", (MAX_VIEW_SAMPLES / 1e6).toFixed(0)) : "");
    const wants = [{ level, plane: this.plane, rect: tooMany ? null : rect }];
    if (this.overview) {
      const { width, height } = this.overview;
      wants.push({ level: this.overview, plane: this.plane, rect: { x: 0, y: 0, width, height } });
    }
    this.loader.want(wants);
    this.queueDraw();
    this.settleIdle();
  }

  /** Resolves once nothing the view asked for is still on its way, after drawing it. */
  idle() {
    return new Promise((resolve) => {
      this.idleWaiters.push(resolve);
      this.settleIdle();
    });
  }

  settleIdle() {
    if (!this.idleWaiters.length || this.loader.busy()) return;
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
    this.painter.setDisplay(display, this.levels[0].bitDepth, this.loader.cache);
    this.queueDraw();
  }

  queueDraw() {
    if (this.drawQueued) return;
    this.drawQueued = true;
    requestAnimationFrame(() => this.draw());
  }

  draw() {
    this.drawQueued = false;
    this.standIn = this.painter.draw(this.viewport, this.loader, this.plane, this.backdrop);
    if (!this.standIn && this.backdrop && !this.loader.busy()) this.backdrop = null;
    this.dispatchEvent(new Event("change"));
  }

  /** Draws the coarsest level whole with `ctx` at `scale` (nothing where it is too large to show so). */
  drawOverview(ctx, scale) {
    if (this.overview) this.painter.drawWhole(ctx, this.loader, this.overview, this.plane, scale);
  }

  // --- reading back -------------------------------------------------------

  /**
   * The stored samples drawn at CSS pixel (sx, sy) of the canvas:
   * {level, x, y, values} in that level's pixels; {level, x, y, error}
   * where they failed; {level, x, y} while they are on their way; null
   * outside the image.
   */
  sampleAt(sx, sy) {
    const k = this.viewport.levelIndex();
    for (let j = k; j < this.levels.length; ++j) {
      const level = this.levels[j];
      const { x, y } = this.viewport.pixelAt(level, sx, sy);
      if (x < 0 || y < 0 || x >= level.width || y >= level.height) return null;
      const found = this.loader.sampleOf(level, this.plane, x, y);
      if (found?.error) return { level: j, x, y, error: found.error };
      if (found) return { level: j, x, y, values: found };
    }
    return { level: k, ...this.viewport.pixelAt(this.levels[k], sx, sy) };
  }

  /** Per channel [min, max] of the samples of the tiles on screen (null when none has arrived). */
  visibleRange() {
    return this.loader.neededRange();
  }
}
