// Colours of the viewer (python/quor2/web/display.js) under node --test:
// windows, the additive blend and the displays a source opens with.

import assert from "node:assert/strict";
import { test } from "node:test";

import { defaultDisplay, level8, PALETTE, parseColor, Renderer } from "../../python/quor2/web/display.js";

test("level8: the window onto 0..255, rounded half up, clamped", () => {
  const cases = [
    [0, 0, 255, 0], [255, 0, 255, 255], [100, 0, 255, 100],
    [1, 0, 2, 128], // 127.5 up
    [3, 2, 6, 64], // 63.75
    [50, 100, 200, 0], [250, 100, 200, 255], [150, 100, 200, 128], // 127.5 up
    [1000, 0, 65535, 4], // 3.89
    [7, 7, 7, 255], [6, 7, 7, 0], [9, 9, 3, 255], [4, 9, 3, 255], [2, 9, 3, 0], // an empty or upside-down window: a step at high
  ];
  for (const [v, low, high, expected] of cases) assert.equal(level8(v, low, high), expected, `${v} in [${low}, ${high}]`);
});

test("level8 agrees with the rounded quotient for every 10-bit sample of a few windows", () => {
  for (const [low, high] of [[0, 1023], [100, 900], [333, 334], [17, 618]]) {
    for (let v = 0; v < 1024; ++v) {
      const exact = Math.min(255, Math.max(0, Math.floor(((v - low) * 255) / (high - low) + 0.5)));
      assert.equal(level8(v, low, high), exact, `${v} in [${low}, ${high}]`);
    }
  }
});

test("parseColor takes RRGGBB, with or without #, and nothing else", () => {
  assert.deepEqual(parseColor("00FF00"), [0, 255, 0]);
  assert.deepEqual(parseColor("#ff8001"), [255, 128, 1]);
  for (const bad of ["0F0", "GG0000", "00FF00FF", "", null, 65280]) assert.equal(parseColor(bad), null, String(bad));
});

const channel = (color, window, on = true) => ({ on, color, window });

test("channels shown add up, each in its colour, clamped at 255; hidden ones and alpha add nothing", () => {
  // Pixels of three 16-bit channels: green, magenta and yellow; the third hidden.
  const display = { channels: [channel("00FF00", [0, 1000]), channel("FF00FF", [100, 300]), channel("FFFF00", [0, 10], false)], alpha: -1 };
  const renderer = new Renderer(display, 16);
  const samples = Uint16Array.from([0, 100, 9, 500, 200, 9, 1000, 300, 9, 250, 0, 9]);
  const rgba = Array.from(renderer.rgba(samples, 2, 2, 3));
  const g = (v) => level8(v, 0, 1000);
  const m = (v) => level8(v, 100, 300);
  assert.deepEqual(rgba, [
    0, 0, 0, 255,
    m(200), g(500), m(200), 255, // magenta's red and blue, green's green
    255, 255, 255, 255,
    0, g(250), 0, 255,
  ]);
});

test("a colour's share is the level times its component over 255, summed before rounding", () => {
  // 128 x 0x80 / 255 = 64.25; two such channels: 128.5 -> 128.5 is no half of 255ths: 32768 / 255 = 128.5019...
  const display = { channels: [channel("808080", [0, 2]), channel("808080", [0, 2]), channel("010203", [0, 255])], alpha: -1 };
  const renderer = new Renderer(display, 8);
  const samples = Uint8Array.from([1, 1, 255]);
  const sum = (component) => Math.floor((128 * 0x80 * 2 + 255 * component + 127) / 255);
  assert.deepEqual(Array.from(renderer.rgba(samples, 1, 1, 3)), [sum(1), sum(2), sum(3), 255]);
});

test("the alpha channel is the opacity, through its own window, and adds no colour", () => {
  const display = { channels: [channel("FF0000", [0, 255]), channel("00FF00", [0, 255]), channel("0000FF", [0, 255]), channel("FFFFFF", [0, 200])], alpha: 3 };
  const rgba = new Renderer(display, 8).rgba(Uint8Array.from([10, 20, 30, 100, 1, 2, 3, 250]), 2, 1, 4);
  assert.deepEqual(Array.from(rgba), [10, 20, 30, level8(100, 0, 200), 1, 2, 3, 255]);
  assert.deepEqual(new Renderer(display, 8).color([10, 20, 30, 0]), [10, 20, 30, 0]);
});

test("one channel of 16 bits in grey; sixteen channels in one tile", () => {
  const grey = new Renderer({ channels: [channel("FFFFFF", [0, 65535])], alpha: -1 }, 16);
  assert.deepEqual(Array.from(grey.rgba(Uint16Array.from([65535, 32768]), 2, 1, 1)), [255, 255, 255, 255, 128, 128, 128, 255]);
  const channels = PALETTE.map((color) => channel(color, [0, 15]));
  const samples = Uint16Array.from({ length: 16 }, (_, c) => c);
  const [r, g, b] = new Renderer({ channels, alpha: -1 }, 16).rgba(samples, 1, 1, 16);
  const expected = [0, 1, 2].map((k) => Math.min(255, Math.floor((PALETTE.reduce((sum, color, c) => sum + level8(c, 0, 15) * parseColor(color)[k], 0) + 127) / 255)));
  assert.deepEqual([r, g, b], expected);
});

const omero = (channels, model = "color") => ({ channels, rdefs: { model, defaultT: 0, defaultZ: 0 } });

test("a source's omero block gives each channel's name, colour, switch and window", () => {
  const { display, names } = defaultDisplay(3, 16, omero([
    { label: "DAPI", color: "0000ff", active: true, window: { start: 120, end: 3400, min: 0, max: 65535 } },
    { label: "GFP", color: "#00FF00", active: false, window: { start: -5, end: 70000 } },
    { label: "", color: "red", window: { start: 5 } },
  ]));
  assert.deepEqual(names, ["DAPI", "GFP", "blue"]); // unnamed: as without a block (of three channels: a photograph's)
  assert.deepEqual(display, {
    channels: [channel("0000FF", [120, 3400]), channel("00FF00", [0, 65535], false), channel(PALETTE[2], [0, 65535])],
    alpha: -1,
  });
});

test("omero's greyscale model shows the first active channel in grey", () => {
  const { display } = defaultDisplay(3, 8, omero([{ color: "FF0000", active: false }, { color: "00FF00" }, { color: "0000FF" }], "greyscale"));
  assert.deepEqual(display.channels.map(({ on, color }) => [on, color]), [[false, "FF0000"], [true, "FFFFFF"], [false, "0000FF"]]);
});

test("a fourth channel named alpha is the opacity, as is a photograph's without a block", () => {
  const photo = ["red", "green", "blue", "alpha"].map((label, c) => ({ label, color: ["FF0000", "00FF00", "0000FF", "FFFFFF"][c] }));
  assert.equal(defaultDisplay(4, 16, omero(photo)).display.alpha, 3);
  assert.equal(defaultDisplay(4, 16, omero(photo.map((c, i) => ({ ...c, label: `DAPI ${i}` })))).display.alpha, -1);
  for (const bitDepth of [8, 16]) assert.equal(defaultDisplay(4, bitDepth).display.alpha, 3);
  assert.equal(defaultDisplay(3, 8).display.alpha, -1);
});

test("without omero (or one for other channels): as quor2 pyramid names and colours them, all shown, full windows", () => {
  const shown = (count, bitDepth, block = null) => defaultDisplay(count, bitDepth, block).display.channels.map(({ on, color, window }) => [on, color, window[1]]);
  assert.deepEqual(shown(1, 16), [[true, "FFFFFF", 65535]]);
  assert.deepEqual(shown(3, 8), [[true, "FF0000", 255], [true, "00FF00", 255], [true, "0000FF", 255]]);
  assert.deepEqual(shown(4, 16).map(([, color]) => color), ["FF0000", "00FF00", "0000FF", "FFFFFF"]);
  assert.deepEqual(shown(2, 10, omero([{ label: "only one" }])), [[true, PALETTE[0], 1023], [true, PALETTE[1], 1023]]);
  assert.deepEqual(shown(16, 16), PALETTE.map((color) => [true, color, 65535]));
  assert.deepEqual(defaultDisplay(1, 8).names, ["channel 0"]);
  assert.deepEqual(defaultDisplay(2, 8).names, ["channel 0", "channel 1"]);
  assert.deepEqual(defaultDisplay(4, 8).names, ["red", "green", "blue", "alpha"]);
});
