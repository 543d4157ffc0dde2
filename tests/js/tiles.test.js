// Tile arithmetic of the viewer (python/quor2/web/tiles.js) under node --test.

import assert from "node:assert/strict";
import { test } from "node:test";

import { chunksMeeting, cut, intersect, rectangles, TileCache, tilesMeeting } from "../../python/quor2/web/tiles.js";

const rect = (x, y, width, height) => ({ x, y, width, height });

test("intersect: the shared pixels, or null when none is shared", () => {
  const cases = [
    [rect(0, 0, 10, 10), rect(5, 3, 10, 10), rect(5, 3, 5, 7)],
    [rect(0, 0, 10, 10), rect(2, 2, 3, 3), rect(2, 2, 3, 3)],
    [rect(0, 0, 10, 10), rect(10, 0, 5, 5), null], // edges touch, no pixel shared
    [rect(0, 0, 10, 10), rect(-5, -5, 5, 20), null],
    [rect(-4, -4, 6, 6), rect(0, 0, 100, 100), rect(0, 0, 2, 2)],
  ];
  for (const [a, b, expected] of cases) {
    assert.deepEqual(intersect(a, b), expected);
    assert.deepEqual(intersect(b, a), expected);
  }
});

test("chunksMeeting: the chunks a rectangle meets, edge chunks cut to the array", () => {
  const level = { width: 300, height: 130, chunkWidth: 128, chunkHeight: 64 };
  const found = [...chunksMeeting(level, rect(100, 60, 200, 100))];
  assert.deepEqual(found.map(({ cx, cy }) => [cx, cy]), [[0, 0], [1, 0], [2, 0], [0, 1], [1, 1], [2, 1], [0, 2], [1, 2], [2, 2]]);
  assert.deepEqual(found.at(-1), { cx: 2, cy: 2, x: 256, y: 128, width: 44, height: 2 });
  assert.deepEqual([...chunksMeeting(level, rect(-50, -50, 51, 51))].map(({ cx, cy }) => [cx, cy]), [[0, 0]]);
  assert.deepEqual([...chunksMeeting(level, rect(128, 0, 0, 10))], []);
  assert.deepEqual([...chunksMeeting(level, rect(300, 0, 10, 10))], []);
});

test("tilesMeeting: every tile sharing a pixel with the rectangle, clipped to the image", () => {
  const tiles = tilesMeeting(rect(31, 0, 2, 40), 32, 70, 45);
  assert.deepEqual(tiles.map(({ tx, ty }) => [tx, ty]), [[0, 0], [1, 0], [0, 1], [1, 1]]);
  assert.deepEqual(tiles[3], { tx: 1, ty: 1, x: 32, y: 32, width: 32, height: 13 });
  assert.deepEqual(tilesMeeting(rect(64, 32, 100, 100), 32, 70, 45), [{ tx: 2, ty: 1, x: 64, y: 32, width: 6, height: 13 }]);
  assert.deepEqual(tilesMeeting(rect(70, 0, 5, 5), 32, 70, 45), []);
});

// A small deterministic generator, so that a failure can be replayed.
function random(seed) {
  let s = seed >>> 0;
  return () => {
    s = (s * 1664525 + 1013904223) >>> 0;
    return s / 2 ** 32;
  };
}

function covered(rects) {
  const keys = [];
  for (const r of rects) {
    for (let ty = r.ty0; ty < r.ty1; ++ty) for (let tx = r.tx0; tx < r.tx1; ++tx) keys.push(`${tx},${ty}`);
  }
  return keys;
}

test("rectangles hold exactly the tiles given, each once", () => {
  const next = random(7);
  for (let round = 0; round < 200; ++round) {
    const tiles = [];
    const density = next();
    for (let ty = 0; ty < 8; ++ty) for (let tx = 0; tx < 8; ++tx) if (next() < density) tiles.push({ tx, ty });
    const keys = covered(rectangles(tiles));
    assert.equal(new Set(keys).size, keys.length, "a tile in two rectangles");
    assert.deepEqual(new Set(keys), new Set(tiles.map(({ tx, ty }) => `${tx},${ty}`)));
  }
});

test("rectangles: a block is one rectangle, an L two, rows of one run stack", () => {
  const block = [];
  for (let ty = 2; ty < 5; ++ty) for (let tx = 1; tx < 4; ++tx) block.push({ tx, ty });
  assert.deepEqual(rectangles(block), [{ tx0: 1, ty0: 2, tx1: 4, ty1: 5 }]);
  const ell = [{ tx: 0, ty: 0 }, { tx: 0, ty: 1 }, { tx: 1, ty: 1 }];
  assert.deepEqual(rectangles(ell), [{ tx0: 0, ty0: 0, tx1: 1, ty1: 1 }, { tx0: 0, ty0: 1, tx1: 2, ty1: 2 }]);
  const apart = [{ tx: 0, ty: 0 }, { tx: 0, ty: 2 }]; // a gap between the rows: not stacked
  assert.equal(rectangles(apart).length, 2);
  assert.deepEqual(rectangles([]), []);
});

test("cut: a tile's samples out of a larger decoded part", () => {
  const part = { x: 32, y: 16, width: 5, height: 4, channels: 2, samples: Uint16Array.from({ length: 40 }, (_, i) => i) };
  const tile = { x: 34, y: 17, width: 3, height: 2 };
  const expected = [];
  for (let row = 1; row < 3; ++row) for (let col = 2; col < 5; ++col) expected.push(...[0, 1].map((c) => (row * 5 + col) * 2 + c));
  const out = cut(part, tile);
  assert.ok(out instanceof Uint16Array);
  assert.deepEqual(Array.from(out), expected);
  assert.equal(cut(part, { x: 32, y: 16, width: 5, height: 4 }), part.samples);
});

test("TileCache drops the least recently used tiles not kept, down to its budget", () => {
  const cache = new TileCache(300);
  const tile = () => ({ samples: new Uint8Array(100), canvas: null });
  for (const key of ["a", "b", "c", "d"]) cache.set(key, tile());
  assert.equal(cache.bytes, 400);
  cache.get("a"); // used: now the newest
  cache.trim(new Set(["b"]));
  assert.deepEqual([...cache.entries.keys()], ["b", "d", "a"]);
  assert.equal(cache.bytes, 300);
  cache.entries.get("d").canvas = { width: 5, height: 2 }; // a rendering made for it
  cache.grow("d", 40);
  cache.trim(new Set(["b", "d", "a"])); // over budget, but everything is kept
  assert.equal(cache.bytes, 340);
  cache.clearRenderings();
  assert.equal(cache.bytes, 300);
  cache.set("b", { error: "failed" });
  assert.equal(cache.bytes, 200);
});
