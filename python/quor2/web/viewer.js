// The viewer page: opens ?src= (a QUO2 file or an OME-Zarr pyramid with
// QUO2 chunks), wires the controls, and offers window.quorViewer to scripts
// that drive the page (tests):
//
//   await quorViewer.ready                      // the decoder loaded and the source open, first view drawn
//   await quorViewer.view(level, x, y, zoom)    // level (null: by zoom), top-left level-0 pixel, CSS px per pixel
//   await quorViewer.decode(url, {x, y, width, height})   // through the page's worker:
//        -> {x, y, width, height, channels, bitDepth, samples: base64 of the bytes (16-bit: little-endian)}
//   quorViewer.state(), quorViewer.setDisplay({...}),
//   quorViewer.sampleAt(cssX, cssY)   // {level, x, y, values | error} or {level, x, y} (on its way), or null

import { Controls } from "./controls.js";
import { DecodeClient } from "./decode-client.js";
import { DeepZoom } from "./deep-zoom.js";
import { readout } from "./display.js";
import { attachGestures } from "./gestures.js";
import { openSource } from "./source.js";

const MAX_ERRORS = 8;
const $ = (id) => document.getElementById(id);
const client = new DecodeClient();
let viewer = null;
let controls = null;

function showError(message) {
  const box = $("error");
  const line = document.createElement("div");
  line.textContent = message;
  box.append(line);
  while (box.childElementCount > MAX_ERRORS) box.firstElementChild.remove();
  box.hidden = false;
}

function showNote(text) {
  $("note").textContent = text;
  $("note").hidden = !text;
}

function describe(source) {
  const level = source.levels[0];
  const levels = source.levels.length;
  return `${source.name}: ${level.width} x ${level.height}, ${level.channels} channel${level.channels > 1 ? "s" : ""}, `
    + `${level.bitDepth}-bit, ${levels} level${levels > 1 ? "s" : ""}`;
}

function showStatus() {
  const { level, zoom } = viewer.state();
  const percent = zoom * 100;
  $("status").textContent = `level ${level}, ${percent >= 10 ? percent.toFixed(0) : percent.toPrecision(2)} %`;
}

function showReadout(point) {
  const found = point && viewer.sampleAt(point.x, point.y);
  if (!found) $("readout").textContent = "";
  else if (found.error) $("readout").textContent = `${readout(found.level, found.x, found.y, [])}${found.error}`;
  else if (!found.values) $("readout").textContent = `${readout(found.level, found.x, found.y, [])}loading`;
  else $("readout").textContent = readout(found.level, found.x, found.y, found.values);
}

async function start() {
  try {
    await client.ready();
  } catch (error) {
    throw new Error(`the decoder did not load: ${error.message} (quor2-wasm.js and quor2-wasm.wasm are built by make wasm)`);
  }
  const src = new URLSearchParams(location.search).get("src");
  if (!src) {
    showNote("Nothing to show: open this page with ?src= and the URL of a QUO2 file or an OME-Zarr pyramid.");
    return null;
  }
  const source = await openSource(src, client);
  document.title = `${source.name} – QUOR viewer`;
  $("title").textContent = describe(source);
  const canvas = $("canvas");
  fitCanvas();
  viewer = new DeepZoom(canvas, client, source);
  viewer.addEventListener("error", (event) => showError(event.detail));
  viewer.addEventListener("note", (event) => showNote(event.detail));
  let point = null;
  viewer.addEventListener("change", () => {
    showStatus();
    showReadout(point);
  });
  controls = new Controls(viewer);
  attachGestures(canvas, viewer, (at) => {
    point = at;
    showReadout(point);
  });
  $("zoom-in").onclick = () => viewer.zoomAt(2, canvas.clientWidth / 2, canvas.clientHeight / 2);
  $("zoom-out").onclick = () => viewer.zoomAt(0.5, canvas.clientWidth / 2, canvas.clientHeight / 2);
  $("fit").onclick = () => viewer.fit();
  $("actual").onclick = () => viewer.zoomAt(1 / (viewer.zoom * devicePixelRatio), canvas.clientWidth / 2, canvas.clientHeight / 2);
  viewer.fit(); // the first view asked for: another zoom first would fetch tiles for nothing
  viewer.resize();
  new ResizeObserver(() => fitCanvas()).observe($("stage"));
  await viewer.idle();
  return { name: source.name, kind: source.kind, levels: source.levels.map(({ width, height, scale }) => ({ width, height, scale })) };
}

// The stage starts below the bar, whose rows wrap on a narrow window, on a whole pixel.
function fitStage() {
  const height = Math.ceil($("bar").getBoundingClientRect().height);
  document.documentElement.style.setProperty("--bar", `${height}px`);
}

// Whole CSS pixels, so that at 1:1 every image pixel lands on one screen pixel.
function fitCanvas() {
  const stage = $("stage");
  const canvas = $("canvas");
  canvas.style.width = `${Math.floor(stage.clientWidth)}px`;
  canvas.style.height = `${Math.floor(stage.clientHeight)}px`;
  viewer?.resize();
}

function base64(typed) {
  const bytes = new Uint8Array(typed.buffer, typed.byteOffset, typed.byteLength);
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(reader.result.slice(reader.result.indexOf(",") + 1));
    reader.onerror = () => reject(reader.error);
    reader.readAsDataURL(new Blob([bytes]));
  });
}

fitStage();
new ResizeObserver(fitStage).observe($("bar"));
$("error").onclick = () => {
  $("error").replaceChildren();
  $("error").hidden = true;
};
const ready = start();
ready.catch((error) => showError(error.message));

window.quorViewer = {
  ready,
  async view(level, x, y, zoom) {
    await ready;
    viewer.setView({ level, x, y, zoom });
    await viewer.idle();
    return viewer.state();
  },
  async idle() {
    await ready;
    await viewer.idle();
    return viewer.state();
  },
  state: () => viewer?.state() ?? null,
  setDisplay: (changes) => controls.set(changes),
  sampleAt: (x, y) => {
    const found = viewer.sampleAt(x, y);
    return found?.values ? { ...found, values: Array.from(found.values) } : found;
  },
  async decode(url, region) {
    const { parts: [part] } = await client.read(new URL(url, location.href).href, region);
    return { ...part, samples: await base64(part.samples) };
  },
};
