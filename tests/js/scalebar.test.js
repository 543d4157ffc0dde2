// The scale bar's length (python/quor2/web/scalebar.js) under node --test.

import assert from "node:assert/strict";
import { test } from "node:test";

import { metresPer, quantity, scaleBar } from "../../python/quor2/web/scalebar.js";

test("the longest round length that fits, in a unit that keeps it below 1000", () => {
  // metres per CSS pixel, the widest bar -> its label and width
  const cases = [
    [0.325e-6, 180, "50 µm", 50 / 0.325], // 58.5 µm fit
    [0.325e-6 / 4, 180, "10 µm", 10 / 0.08125], // 14.6 µm
    [0.325e-6 * 64, 180, "2 mm", 2000 / 20.8], // 3.74 mm
    [1e-6, 180, "100 µm", 100],
    [1e-6, 100, "100 µm", 100], // exactly the widest
    [1e-6, 99.9, "50 µm", 50],
    [2e-9, 150, "200 nm", 100],
    [5e-12, 100, "500 pm", 100],
    [3, 200, "500 m", 500 / 3],
    [40, 100, "2 km", 50],
    [1e-6 / 3, 3, "1 µm", 3], // 1 µm over 3 pixels: no floating point short of it
  ];
  for (const [metres, widest, label, width] of cases) {
    const bar = scaleBar(metres, widest);
    assert.equal(bar.label, label, `${metres} m a pixel, ${widest} pixels`);
    assert.ok(Math.abs(bar.width - width) < 1e-6 && bar.width <= widest * (1 + 1e-9), `${label}: ${bar.width}`);
  }
});

test("every bar is 1, 2 or 5 x 10^k and more than 0.4 of the room it has", () => {
  for (let e = -10; e <= 1; e += 0.037) {
    const metres = 10 ** e;
    const bar = scaleBar(metres, 150);
    const leading = bar.metres / 10 ** Math.floor(Math.log10(bar.metres) + 1e-9);
    assert.ok([1, 2, 5].some((d) => Math.abs(leading - d) < 1e-9), `${bar.metres}`);
    assert.ok(bar.width <= 150 * (1 + 1e-9) && bar.width > 0.4 * 150, `${metres}: ${bar.width}`);
  }
});

test("no bar without a scale", () => {
  for (const metres of [0, -1, NaN, Infinity, null, undefined]) assert.equal(scaleBar(metres, 150), null, String(metres));
  assert.equal(scaleBar(1e-6, 0), null);
});

test("metresPer knows OME-Zarr's space units, and nothing else", () => {
  assert.equal(metresPer("micrometer"), 1e-6);
  assert.equal(metresPer("nanometer"), 1e-9);
  assert.equal(metresPer("inch"), 0.0254);
  for (const other of ["second", "µm", "pixel", "toString", ""]) assert.equal(metresPer(other), null, other);
});

test("quantity writes a value with its unit's symbol", () => {
  assert.equal(quantity(14, "micrometer"), "14 µm");
  assert.equal(quantity(2 * 0.35, "micrometer"), "0.7 µm");
  assert.equal(quantity(90, "second"), "90 s");
  assert.equal(quantity(1 / 3, "parsec"), "0.333 parsec");
});
