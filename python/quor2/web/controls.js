// The display controls: the channel picker (red, green and blue, or one
// grey channel, and alpha) and the contrast range of each channel shown.

import { defaultDisplay } from "./display.js";

export class Controls {
  constructor(viewer) {
    this.viewer = viewer;
    const level = viewer.levels[0];
    this.channels = level.channels;
    this.top = 2 ** level.bitDepth - 1;
    this.el = Object.fromEntries(["mode", "red", "green", "blue", "grey", "alpha", "ranges", "auto-range", "reset-range"]
      .map((id) => [id, document.getElementById(id)]));
    for (const id of ["red", "green", "blue", "grey", "alpha"]) {
      const none = id === "grey" ? [] : [["-1", "none"]];
      const options = [...none, ...Array.from({ length: this.channels }, (_, c) => [String(c), `c${c}`])];
      this.el[id].replaceChildren(...options.map(([value, text]) => new Option(text, value)));
      this.el[id].addEventListener("change", () => this.changed());
    }
    this.el.mode.addEventListener("change", () => this.changed());
    this.el["auto-range"].addEventListener("click", () => this.autoRange());
    this.el["reset-range"].addEventListener("click", () => this.set({ ranges: defaultDisplay(this.channels, level.bitDepth).ranges }));
    this.display = viewer.display;
    this.show();
  }

  /** Changes part of the display ({mode, rgb, grey, alpha, ranges}) as if typed in. */
  set(changes) {
    this.display = { ...this.display, ...changes, ranges: (changes.ranges ?? this.display.ranges).map((r) => [...r]) };
    this.viewer.setDisplay(this.display);
    this.show();
    return this.display;
  }

  shown() {
    const d = this.display;
    return [...new Set(d.mode === "rgb" ? [...d.rgb, d.alpha] : [d.grey, d.alpha])].filter((c) => c >= 0);
  }

  show() {
    const d = this.display;
    this.el.mode.value = d.mode;
    ["red", "green", "blue"].forEach((id, i) => { this.el[id].value = String(d.rgb[i]); });
    this.el.grey.value = String(d.grey);
    this.el.alpha.value = String(d.alpha);
    document.body.dataset.mode = d.mode;
    // The fields stay while the same channels show, so typing in one keeps its focus.
    const shown = this.shown();
    if (shown.join() !== this.rangesShown) {
      this.rangesShown = shown.join();
      this.el.ranges.replaceChildren(...shown.map((c) => this.rangeInputs(c)));
    }
    for (const c of shown) {
      [document.getElementById(`low-${c}`).value, document.getElementById(`high-${c}`).value] = d.ranges[c];
    }
  }

  rangeInputs(c) {
    const group = document.createElement("span");
    group.className = "range";
    const input = (which, value) => {
      const field = document.createElement("input");
      Object.assign(field, { type: "number", min: 0, max: this.top, step: 1, value, id: `${which}-${c}` });
      field.title = `${which === "low" ? "shown as black" : "shown at full strength"}: channel ${c}`;
      field.addEventListener("change", () => this.rangeTyped(c));
      return field;
    };
    const [low, high] = this.display.ranges[c];
    group.append(`c${c} `, input("low", low), "–", input("high", high));
    return group;
  }

  rangeTyped(c) {
    const value = (which) => Number(document.getElementById(`${which}-${c}`).value);
    const low = value("low");
    const high = value("high");
    if (!Number.isFinite(low) || !Number.isFinite(high)) return;
    const ranges = this.display.ranges.map((r) => [...r]);
    ranges[c] = [Math.min(this.top, Math.max(0, low)), Math.min(this.top, Math.max(0, high))];
    this.set({ ranges });
  }

  changed() {
    const channel = (id) => Number(this.el[id].value);
    this.set({ mode: this.el.mode.value, rgb: ["red", "green", "blue"].map(channel), grey: channel("grey"), alpha: channel("alpha") });
  }

  /** Each shown channel's range becomes the samples' own on screen. */
  autoRange() {
    const found = this.viewer.visibleRange();
    if (!found) return;
    const ranges = this.display.ranges.map((r, c) => (this.shown().includes(c) ? found[c] : r));
    this.set({ ranges });
  }
}
