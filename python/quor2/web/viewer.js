// The viewer page: opens ?src= (a QUO2 file or an OME-Zarr pyramid with
// QUO2 chunks), wires the controls, keeps the view in the URL's fragment
// (view-state.js), and offers window.quorViewer to scripts that drive the
// page (tests):
//
//   await quorViewer.ready                      // the decoder loaded and the source open, first view drawn
//   await quorViewer.view(level, x, y, zoom)    // level (null: by zoom), top-left level-0 pixel, CSS px per pixel
//   await quorViewer.setPlane({t, z})           // either may be left out
//   await quorViewer.decode(url, {x, y, width, height})   // through the page's worker:
//        -> {x, y, width, height, channels, bitDepth, samples: base64 of the bytes (16-bit: little-endian)}
//   quorViewer.state(), quorViewer.setDisplay({channels, alpha}), quorViewer.link()  // the URL of the view
//   quorViewer.sampleAt(cssX, cssY)   // {level, x, y, values | error} or {level, x, y} (on its way), or null

import { Controls } from "./controls.js";
import { DecodeClient } from "./decode-client.js";
import { DeepZoom } from "./deep-zoom.js";
import { defaultDisplay, readout } from "./display.js";
import { attachGestures } from "./gestures.js";
import { Minimap } from "./minimap-view.js";
import { scaleBar } from "./scalebar.js";
import { openSource } from "./source.js";
import { decodeView, encodeView } from "./view-state.js";

const MAX_ERRORS = 8;
const SCALE_BAR_MAX = 180; // CSS pixels
// The URL follows the view this long after it stops moving: a history
// entry replaced at every frame of a drag would be throttled by the browser.
const LINK_DELAY_MS = 250;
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
  const plural = (n, word) => `${n} ${word}${n > 1 ? "s" : ""}`;
  const planes = [["t", "time point"], ["z", "z plane"]].filter(([axis]) => source.planes[axis] > 1)
    .map(([axis, word]) => `, ${plural(source.planes[axis], word)}`).join("");
  return `${source.name}: ${level.width} x ${level.height}, ${plural(level.channels, "channel")}, `
    + `${level.bitDepth}-bit, ${plural(levels, "level")}${planes}`;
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

function showScaleBar() {
  const box = $("scalebar");
  const found = viewer.source.pixelSize && scaleBar(viewer.source.pixelSize / viewer.zoom, SCALE_BAR_MAX);
  box.hidden = !found;
  if (!found) return;
  box.querySelector(".bar").style.width = `${found.width}px`;
  box.querySelector(".label").textContent = found.label;
}

// --- the view in the URL ---------------------------------------------------

function link() {
  const { source, viewport, plane, display } = viewer;
  return `#${encodeView({ ...viewport.centre(), zoom: viewport.zoom, ...plane, display }, source.planes)}`;
}

let linkTimer = 0;
function keepLink() {
  clearTimeout(linkTimer);
  linkTimer = setTimeout(() => {
    const hash = link();
    if (location.hash !== hash) history.replaceState(history.state, "", hash);
  }, LINK_DELAY_MS);
}

/** What the URL's fragment asks for, within what `source` has. */
function asked(source) {
  const level = source.levels[0];
  return decodeView(location.hash, { channels: level.channels, top: 2 ** level.bitDepth - 1, ...source.planes });
}

// A fragment typed or pasted into the address bar.
function followLink() {
  const wanted = asked(viewer.source);
  controls.set({ channels: wanted.channels, alpha: wanted.alpha });
  viewer.setPlane(wanted);
  if (wanted.x !== undefined || wanted.y !== undefined || wanted.zoom !== undefined) viewer.centreOn({ ...viewer.viewport.centre(), ...wanted });
  controls.show();
}

// --- start -------------------------------------------------------------------

function firstPlane(source, wanted) {
  const rdefs = source.omero?.rdefs ?? {};
  const within = (value, count) => (Number.isInteger(value) && value >= 0 && value < count ? value : 0);
  return {
    t: wanted.t ?? within(rdefs.defaultT, source.planes.t),
    z: wanted.z ?? within(rdefs.defaultZ, source.planes.z),
  };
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
  const level = source.levels[0];
  const { display: opened, names } = defaultDisplay(level.channels, level.bitDepth, source.omero);
  const wanted = asked(source);
  const display = { channels: wanted.channels ?? opened.channels, alpha: wanted.alpha ?? opened.alpha };
  viewer = new DeepZoom(canvas, client, source, display, firstPlane(source, wanted));
  viewer.addEventListener("error", (event) => showError(event.detail));
  viewer.addEventListener("note", (event) => showNote(event.detail));
  const minimap = new Minimap($("minimap"), viewer);
  let point = null;
  viewer.addEventListener("change", () => {
    showStatus();
    showReadout(point);
    showScaleBar();
    $("standin").hidden = !viewer.standIn;
    minimap.draw($("stage").clientWidth, $("stage").clientHeight);
    keepLink();
  });
  controls = new Controls(viewer, names, opened);
  attachGestures(canvas, viewer, (at) => {
    point = at;
    showReadout(point);
  });
  $("zoom-in").onclick = () => viewer.zoomAt(2, canvas.clientWidth / 2, canvas.clientHeight / 2);
  $("zoom-out").onclick = () => viewer.zoomAt(0.5, canvas.clientWidth / 2, canvas.clientHeight / 2);
  $("fit").onclick = () => viewer.fit();
  $("actual").onclick = () => viewer.zoomAt(1 / (viewer.zoom * devicePixelRatio), canvas.clientWidth / 2, canvas.clientHeight / 2);
  viewer.start(wanted); // the first view asked for: another first would fetch tiles for nothing
  viewer.resize();
  new ResizeObserver(() => fitCanvas()).observe($("stage"));
  addEventListener("hashchange", followLink);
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

function toggleFullScreen() {
  const done = document.fullscreenElement ? document.exitFullscreen() : document.documentElement.requestFullscreen();
  done.catch((error) => showError(`full screen: ${error.message}`));
}

// The panel shows by default on a wide window only (viewer.css); the button overrides that.
function togglePanel() {
  const shown = getComputedStyle($("side")).display !== "none";
  document.body.dataset.panel = shown ? "closed" : "open";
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
$("fullscreen").hidden = !document.fullscreenEnabled;
$("fullscreen").onclick = toggleFullScreen;
document.addEventListener("fullscreenchange", () => $("fullscreen").setAttribute("aria-pressed", String(Boolean(document.fullscreenElement))));
$("panel").onclick = togglePanel;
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
  async setPlane(plane) {
    await ready;
    viewer.setPlane(plane);
    controls.show();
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
  link: () => new URL(link(), location.href).href,
  sampleAt: (x, y) => {
    const found = viewer.sampleAt(x, y);
    return found?.values ? { ...found, values: Array.from(found.values) } : found;
  },
  async decode(url, region) {
    const { parts: [part] } = await client.read(new URL(url, location.href).href, region);
    return { ...part, samples: await base64(part.samples) };
  },
};
