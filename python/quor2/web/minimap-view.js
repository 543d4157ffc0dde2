// The minimap on the page: the coarsest level whole, in a corner of the
// stage, with the view's rectangle on it; a click or a drag on it moves
// the view's centre there. Hidden where that level is too large to decode
// for a thumbnail.

import { imagePoint, layout, viewRect } from "./minimap.js";

const MAX_SIDE = 200; // CSS pixels
const MAX_SHARE = 0.3; // of the stage's width and height
const FRAME = "#ffd400";

export class Minimap {
  constructor(canvas, viewer) {
    this.canvas = canvas;
    this.viewer = viewer;
    this.ctx = canvas.getContext("2d");
    this.map = null;
    canvas.addEventListener("pointerdown", (event) => {
      canvas.setPointerCapture(event.pointerId);
      this.moveTo(event);
    });
    // The release too: the last move may come short of where the pointer stops.
    for (const type of ["pointermove", "pointerup"]) {
      canvas.addEventListener(type, (event) => {
        if (canvas.hasPointerCapture(event.pointerId)) this.moveTo(event);
      });
    }
  }

  moveTo(event) {
    const box = this.canvas.getBoundingClientRect(); // its border's box: the picture starts inside the border
    const x = event.clientX - box.left - this.canvas.clientLeft;
    const y = event.clientY - box.top - this.canvas.clientTop;
    this.viewer.centreOn(imagePoint(this.map, x, y));
  }

  /** Draws it anew, sized for a stage of `width` x `height` CSS pixels. */
  draw(width, height) {
    const overview = this.viewer.overview;
    this.canvas.hidden = !overview;
    if (!overview) return;
    const { width: imageWidth, height: imageHeight } = this.viewer.levels[0];
    const map = layout(imageWidth, imageHeight, Math.min(MAX_SIDE, width * MAX_SHARE), Math.min(MAX_SIDE, height * MAX_SHARE));
    const dpr = devicePixelRatio || 1;
    if (map.width !== this.map?.width || map.height !== this.map?.height || dpr !== this.dpr) {
      Object.assign(this.canvas.style, { width: `${map.width}px`, height: `${map.height}px` });
      this.canvas.width = Math.round(map.width * dpr);
      this.canvas.height = Math.round(map.height * dpr);
    }
    this.map = map;
    this.dpr = dpr;
    const ctx = this.ctx;
    ctx.setTransform(dpr, 0, 0, dpr, 0, 0);
    ctx.clearRect(0, 0, map.width, map.height);
    this.viewer.drawOverview(ctx, map.scale * overview.scale);
    const rect = viewRect(map, this.viewer.viewport.shown());
    if (!rect) return;
    ctx.strokeStyle = FRAME;
    ctx.lineWidth = 1.5;
    ctx.strokeRect(rect.x + 0.75, rect.y + 0.75, Math.max(rect.width - 1.5, 1), Math.max(rect.height - 1.5, 1));
  }
}
