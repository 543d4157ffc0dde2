// The view in the URL (python/quor2/web/view-state.js) under node --test.

import assert from "node:assert/strict";
import { test } from "node:test";

import { decodeView, encodeView } from "../../python/quor2/web/view-state.js";

const limits = { channels: 3, top: 65535, t: 4, z: 10 };
const display = {
  channels: [{ on: true, color: "00FF00", window: [120, 3400] }, { on: false, color: "FF00FF", window: [0, 65535] },
    { on: true, color: "0080FF", window: [9, 9] }],
  alpha: -1,
};

test("a view written and read back is the same view", () => {
  const view = { x: 1204.5, y: 880.125, zoom: 0.5, t: 2, z: 7, display };
  const text = encodeView(view, { t: 4, z: 10 });
  assert.equal(text, "x=1204.5&y=880.125&zoom=0.5&t=2&z=7&c=00FF00:120:3400,!FF00FF:0:65535,0080FF:9:9&a=-1");
  assert.deepEqual(decodeView(`#${text}`, limits), { x: 1204.5, y: 880.125, zoom: 0.5, t: 2, z: 7, channels: display.channels, alpha: -1 });
});

test("t and z are written only where the source has them; positions are rounded to a thousandth", () => {
  const text = encodeView({ x: 1 / 3, y: -2.00049, zoom: 1 / 3, t: 0, z: 0, display }, { t: 1, z: 1 });
  assert.match(text, /^x=0\.333&y=-2&zoom=0\.333333&c=/);
  assert.doesNotMatch(text, /[tz]=/);
});

test("a fragment's parts that do not fit the source are left out, the rest kept", () => {
  const cases = [
    ["x=5&y=6&zoom=2", { x: 5, y: 6, zoom: 2 }],
    ["x=&y=abc&zoom=-1&t=4&z=-1", {}], // empty, not a number, no zoom, t and z outside
    ["zoom=0&t=1.5&z=9&a=3", { z: 9 }], // a: only -1 and channel numbers
    ["a=2&unknown=1&=3&x", { alpha: 2 }],
    ["c=00FF00:1:2,FF00FF:3:4", {}], // two channels for three
    ["c=00FF00:1:2,FF00FF:3:4,0000FF:5:70000", {}], // above the largest sample
    ["c=00FF00:1:2,FF00FF:3:4,blue:5:6", {}],
    ["c=00ff00:1:2,!FF00FF:3:4,0000FF:6:5", { channels: [{ on: true, color: "00FF00", window: [1, 2] },
      { on: false, color: "FF00FF", window: [3, 4] }, { on: true, color: "0000FF", window: [6, 5] }] }],
    ["", {}],
  ];
  for (const [fragment, expected] of cases) assert.deepEqual(decodeView(`#${fragment}`, limits), expected, fragment);
});

test("what it writes needs no escaping in a URL's fragment", () => {
  const text = encodeView({ x: -3.5, y: 1e-7, zoom: 64, t: 3, z: 9, display }, { t: 4, z: 10 });
  assert.match(text, /^[A-Za-z0-9=&:,!.-]+$/);
  assert.equal(new URL(`http://h/p?src=a#${text}`).hash, `#${text}`);
});
