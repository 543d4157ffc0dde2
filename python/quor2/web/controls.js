// The display controls: a row a channel (shown or not, its colour, its
// name, its window low–high), the channel shown as opacity, Auto and Reset;
// and a slider for t and for z where the source has more than one of them.

import { parseColor } from "./display.js";
import { quantity } from "./scalebar.js";

const $ = (id) => document.getElementById(id);

export class Controls {
  /** `names`: the channels'; `opened`: the display the page opened with, which Reset's windows come from. */
  constructor(viewer, names, opened) {
    this.viewer = viewer;
    this.opened = opened;
    this.top = 2 ** viewer.levels[0].bitDepth - 1;
    this.display = viewer.display;
    $("channels").replaceChildren(...names.map((name, c) => this.row(name, c)));
    const alpha = $("alpha");
    alpha.replaceChildren(new Option("none", "-1"), ...names.map((name, c) => new Option(name, String(c))));
    alpha.addEventListener("change", () => this.set({ alpha: Number(alpha.value) }));
    $("auto-range").addEventListener("click", () => this.autoRange());
    $("reset-range").addEventListener("click", () => this.set({ channels: opened.channels.map(({ window }) => ({ window })) }));
    for (const axis of ["t", "z"]) this.slider(axis);
    this.show();
  }

  /**
   * Changes part of the display as if typed in: {channels, alpha}, where
   * `channels` holds changes by channel number, an array or an object
   * ({2: {on: false}}), each any of {on, color, window}. Returns the display.
   */
  set(changes) {
    const given = changes.channels ?? {};
    const channels = this.display.channels.map((channel, c) => {
      const change = given[c] ?? {};
      const color = parseColor(change.color) ? change.color.replace(/^#/, "").toUpperCase() : channel.color;
      return { on: change.on ?? channel.on, color, window: [...(change.window ?? channel.window)] };
    });
    this.display = { channels, alpha: changes.alpha ?? this.display.alpha };
    this.viewer.setDisplay(this.display);
    this.show();
    return this.display;
  }

  /** Every field as the display and the plane have it. */
  show() {
    this.display.channels.forEach(({ on, color, window: [low, high] }, c) => {
      $(`on-${c}`).checked = on;
      $(`color-${c}`).value = `#${color.toLowerCase()}`;
      $(`low-${c}`).value = low;
      $(`high-${c}`).value = high;
      $(`channel-${c}`).classList.toggle("off", !on);
    });
    $("alpha").value = String(this.display.alpha);
    for (const axis of ["t", "z"]) {
      const position = this.viewer.plane[axis];
      $(axis).value = position;
      const step = this.viewer.source.steps[axis];
      $(`${axis}-value`).textContent = step ? `${position} (${quantity(position * step.size, step.unit)})` : `${position}`;
    }
  }

  row(name, c) {
    const row = document.createElement("div");
    row.className = "channel";
    row.id = `channel-${c}`;
    const on = Object.assign(document.createElement("input"), { type: "checkbox", id: `on-${c}`, title: `show ${name}` });
    on.addEventListener("change", () => this.set({ channels: { [c]: { on: on.checked } } }));
    const color = Object.assign(document.createElement("input"), { type: "color", id: `color-${c}`, title: `the colour of ${name}` });
    color.addEventListener("input", () => this.set({ channels: { [c]: { color: color.value } } }));
    const label = Object.assign(document.createElement("label"), { htmlFor: `on-${c}`, className: "name", textContent: name, title: name });
    const field = (which) => {
      const input = Object.assign(document.createElement("input"), { type: "number", min: 0, max: this.top, step: 1, id: `${which}-${c}` });
      input.title = `${which === "low" ? "shown as black" : "shown at full strength"}: ${name}`;
      input.addEventListener("change", () => this.windowTyped(c));
      return input;
    };
    row.append(on, color, label, field("low"), "–", field("high"));
    return row;
  }

  windowTyped(c) {
    const value = (which) => Number($(`${which}-${c}`).value);
    const low = value("low");
    const high = value("high");
    if (!Number.isFinite(low) || !Number.isFinite(high)) return;
    const clamp = (v) => Math.min(this.top, Math.max(0, Math.round(v)));
    this.set({ channels: { [c]: { window: [clamp(low), clamp(high)] } } });
  }

  slider(axis) {
    const count = this.viewer.source.planes[axis];
    $(`${axis}-axis`).hidden = count <= 1;
    if (count <= 1) return;
    const input = $(axis);
    input.max = count - 1;
    input.title = `${axis}: ${count} positions, 0 to ${count - 1}`;
    input.addEventListener("input", () => {
      this.viewer.setPlane({ [axis]: Number(input.value) });
      this.show();
    });
  }

  /** Each channel shown gets the range of its samples on screen as its window. */
  autoRange() {
    const found = this.viewer.visibleRange();
    if (!found) return;
    this.set({ channels: this.display.channels.map((channel, c) => (channel.on || c === this.display.alpha ? { window: found[c] } : null)) });
  }
}
