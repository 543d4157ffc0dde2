// Viewport arithmetic of the viewer (python/quor2/web/viewport.js) under node --test.

import assert from "node:assert/strict";
import { test } from "node:test";

import { MAX_ZOOM, Viewport } from "../../python/quor2/web/viewport.js";

/** The levels of a pyramid of a width x height image: each half the one before, rounded up. */
function pyramid(width, height, count) {
  return Array.from({ length: count }, (_, k) => ({
    index: k, scale: 2 ** k, width: Math.ceil(width / 2 ** k), height: Math.ceil(height / 2 ** k),
  }));
}

const close = (actual, expected, what) => assert.ok(Math.abs(actual - expected) < 1e-9, `${what}: ${actual}, not ${expected}`);

test("fit shows the whole image, centred, touching two sides", () => {
  for (const [width, height] of [[4000, 1000], [1000, 4000], [800, 600], [30, 20]]) {
    const view = new Viewport(pyramid(width, height, 1), { width: 1000, height: 700 });
    view.fit();
    const shownWidth = view.width / view.zoom;
    const shownHeight = view.height / view.zoom;
    assert.ok(shownWidth >= width - 1e-9 && shownHeight >= height - 1e-9, `${width} x ${height} cut off`);
    close(Math.min(shownWidth - width, shownHeight - height), 0, "a side touched");
    close(view.x + shownWidth / 2, width / 2, "centre x");
    close(view.y + shownHeight / 2, height / 2, "centre y");
  }
});

test("a tiny image fits at the largest zoom, centred", () => {
  const view = new Viewport(pyramid(3, 2, 1), { width: 1000, height: 700 });
  view.fit();
  assert.equal(view.zoom, MAX_ZOOM);
  close(view.x + 500 / MAX_ZOOM, 1.5, "centre x");
  close(view.y + 350 / MAX_ZOOM, 1, "centre y");
});

test("a new canvas size: a fitted view fits again, any other keeps its centre", () => {
  const view = new Viewport(pyramid(2000, 1000, 4), { width: 1000, height: 700 });
  view.fit();
  view.resize({ width: 400, height: 700, dpr: 2 });
  assert.equal(view.zoom, 0.2);
  assert.deepEqual([view.x, view.y], [0, -1250]);
  view.set({ x: 300, y: 200, zoom: 0.5, level: 2 }); // no longer fitted; centre 700, 900
  view.resize({ width: 800, height: 300, dpr: 1 });
  assert.deepEqual([view.x, view.y, view.zoom, view.level], [700 - 800, 900 - 300, 0.5, 2]);
  view.resize({ width: 800, height: 300, dpr: 1 });
  assert.deepEqual([view.x, view.y, view.zoom], [-100, 600, 0.5]); // the same size: nothing moves
});

test("zoomAt keeps the pixel under the pointer, within the zoom's limits", () => {
  const view = new Viewport(pyramid(2000, 1000, 4), { width: 800, height: 600 });
  view.set({ x: 100, y: 50, zoom: 0.5 });
  const under = (sx, sy) => [view.x + sx / view.zoom, view.y + sy / view.zoom];
  for (const [factor, sx, sy] of [[2, 400, 300], [1.26, 13, 590], [0.5, 700, 20]]) {
    const before = under(sx, sy);
    view.zoomAt(factor, sx, sy);
    const after = under(sx, sy);
    close(after[0], before[0], "x under the pointer");
    close(after[1], before[1], "y under the pointer");
  }
  view.zoomAt(1e6, 0, 0);
  assert.equal(view.zoom, MAX_ZOOM);
  view.zoomAt(1e-6, 0, 0);
  assert.equal(view.zoom, 0.4 / 8); // an eighth of the fit
});

test("panBy moves the image with the pointer", () => {
  const view = new Viewport(pyramid(2000, 1000, 1), { width: 800, height: 600 });
  view.set({ x: 100, y: 50, zoom: 4 });
  view.panBy(40, -20);
  assert.deepEqual([view.x, view.y, view.zoom], [90, 55, 4]);
});

test("the level drawn is the nearest: its pixels 0.71 to 1.41 device pixels wide", () => {
  const view = new Viewport(pyramid(4096, 4096, 6), { width: 800, height: 600, dpr: 1 });
  const cases = [[4, 1, 0], [1, 1, 0], [0.71, 1, 0], [0.70, 1, 1], [0.36, 1, 1], [0.35, 1, 2], [0.01, 1, 5],
    [0.5, 2, 0], [0.35, 2, 1]];
  for (const [zoom, dpr, expected] of cases) {
    view.resize({ width: 800, height: 600, dpr });
    view.set({ zoom });
    assert.equal(view.levelIndex(), expected, `zoom ${zoom}, dpr ${dpr}`);
  }
  view.set({ zoom: 0.01, level: 1 });
  assert.equal(view.levelIndex(), 1);
  view.set({ level: 9 });
  assert.equal(view.levelIndex(), 5);
});

test("visible: the pixels of a level that meet the canvas, within the level", () => {
  const levels = pyramid(1000, 500, 3);
  const view = new Viewport(levels, { width: 300, height: 200 });
  view.set({ x: 10.5, y: -20, zoom: 2 }); // level-0 pixels 10.5 to 160.5, -20 to 80
  assert.deepEqual(view.visible(levels[0]), { x: 10, y: 0, width: 151, height: 80 });
  assert.deepEqual(view.visible(levels[2]), { x: 2, y: 0, width: 39, height: 20 });
  view.set({ x: 1000, y: 0 });
  assert.equal(view.visible(levels[0]), null);
});

test("pixelAt and place agree: the pixel under a point is placed around it", () => {
  const levels = pyramid(1000, 500, 3);
  const view = new Viewport(levels, { width: 300, height: 200 });
  view.set({ x: 33.3, y: 7.9, zoom: 1.7 });
  for (const level of levels) {
    for (const [sx, sy] of [[0, 0], [150.5, 99.2], [299, 1]]) {
      const { x, y } = view.pixelAt(level, sx, sy);
      const [left, top, width, height] = view.place(level, x, y, 1, 1);
      assert.ok(left <= sx && sx < left + width && top <= sy && sy < top + height, `level ${level.index} at ${sx}, ${sy}`);
    }
  }
});

test("centreOn puts a point at the canvas's centre, centre reads it back, shown is what the canvas covers", () => {
  const view = new Viewport(pyramid(2000, 1000, 3), { width: 800, height: 600 });
  view.centreOn({ x: 1500, y: 250, zoom: 2, level: 1 });
  assert.deepEqual([view.x, view.y, view.zoom, view.level], [1300, 100, 2, 1]);
  assert.deepEqual(view.centre(), { x: 1500, y: 250 });
  assert.deepEqual(view.shown(), { x: 1300, y: 100, width: 400, height: 300 });
  view.centreOn({ x: 0, y: 0 }); // the zoom kept, the level by zoom again
  assert.deepEqual([view.x, view.y, view.zoom, view.level], [-200, -150, 2, null]);
  view.centreOn({ x: 10, y: 10, zoom: 1e6 });
  assert.equal(view.zoom, MAX_ZOOM);
  assert.deepEqual(view.centre(), { x: 10, y: 10 });
});
