// The minimap's arithmetic (python/quor2/web/minimap.js) under node --test.

import assert from "node:assert/strict";
import { test } from "node:test";

import { imagePoint, layout, viewRect } from "../../python/quor2/web/minimap.js";

test("layout: the whole image in whole pixels of the box, touching a side as near as they allow", () => {
  assert.deepEqual(layout(4000, 1000, 200, 150), { width: 200, height: 50, scale: 0.05, imageWidth: 4000, imageHeight: 1000 });
  assert.deepEqual(layout(1000, 4000, 200, 150), { width: 37, height: 150, scale: 0.037, imageWidth: 1000, imageHeight: 4000 });
  assert.deepEqual(layout(50, 40, 200, 150), { width: 187, height: 150, scale: 3.74, imageWidth: 50, imageHeight: 40 });
  assert.deepEqual(layout(260, 260, 200, 179.7), { width: 179, height: 179, scale: 179 / 260, imageWidth: 260, imageHeight: 260 });
  const thin = layout(100000, 3, 200, 150);
  assert.deepEqual([thin.width, thin.height], [200, 1]); // never less than a pixel
});

test("viewRect: the view on the minimap, cut to it; null when the view shows none of the image", () => {
  const map = layout(4000, 2000, 200, 150); // 0.05 minimap pixels per image pixel: 200 x 100
  assert.deepEqual(viewRect(map, { x: 1000, y: 500, width: 800, height: 400 }), { x: 50, y: 25, width: 40, height: 20 });
  assert.deepEqual(viewRect(map, { x: -1000, y: -1000, width: 6000, height: 4000 }), { x: 0, y: 0, width: 200, height: 100 });
  assert.deepEqual(viewRect(map, { x: 3900, y: 1900, width: 400, height: 400 }), { x: 195, y: 95, width: 5, height: 5 });
  assert.equal(viewRect(map, { x: 4000, y: 0, width: 100, height: 100 }), null);
  assert.equal(viewRect(map, { x: 0, y: -500, width: 100, height: 500 }), null);
});

test("imagePoint: the image point under a minimap point, kept inside the image", () => {
  const map = layout(4000, 2000, 200, 150);
  assert.deepEqual(imagePoint(map, 50, 25), { x: 1000, y: 500 });
  assert.deepEqual(imagePoint(map, -10, 300), { x: 0, y: 2000 });
  for (const [mx, my] of [[0, 0], [13.5, 77.25], [199, 99]]) {
    const { x, y } = imagePoint(map, mx, my);
    const back = viewRect(map, { x, y, width: 1e-9, height: 1e-9 }) ?? { x: x * map.scale, y: y * map.scale };
    assert.ok(Math.abs(back.x - mx) < 1e-6 && Math.abs(back.y - my) < 1e-6, `${mx}, ${my}`);
  }
});
