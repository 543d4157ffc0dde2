// Pan and zoom by hand: drag with a mouse, pen or one finger, pinch with
// two, the wheel, double-click (shift: out) and the keyboard (+ - 0 1 and
// the arrows). `onPoint` hears where the pointer is, for the readout.

const WHEEL_STEP = 1 / 300; // a wheel notch (100 pixels) zooms by 2^(1/3)
const LINE_PIXELS = 16;

export function attachGestures(canvas, viewer, onPoint) {
  const pointers = new Map();
  const local = (event) => {
    const box = canvas.getBoundingClientRect();
    return { x: event.clientX - box.left, y: event.clientY - box.top };
  };

  canvas.addEventListener("pointerdown", (event) => {
    canvas.setPointerCapture(event.pointerId);
    pointers.set(event.pointerId, local(event));
    canvas.focus();
  });

  canvas.addEventListener("pointermove", (event) => {
    const now = local(event);
    onPoint(now);
    const before = pointers.get(event.pointerId);
    if (!before) return;
    if (pointers.size === 1) {
      viewer.panBy(now.x - before.x, now.y - before.y);
    } else if (pointers.size === 2) {
      const [a, b] = [...pointers.values()];
      const other = a === before ? b : a;
      const from = pair(before, other);
      const to = pair(now, other);
      if (from.distance > 0) viewer.zoomAt(to.distance / from.distance, from.x, from.y);
      viewer.panBy(to.x - from.x, to.y - from.y);
    }
    pointers.set(event.pointerId, now);
  });

  const release = (event) => pointers.delete(event.pointerId);
  canvas.addEventListener("pointerup", release);
  canvas.addEventListener("pointercancel", release);
  canvas.addEventListener("pointerleave", () => onPoint(null));

  canvas.addEventListener("wheel", (event) => {
    event.preventDefault();
    const unit = event.deltaMode === 1 ? LINE_PIXELS : event.deltaMode === 2 ? canvas.clientHeight : 1;
    const at = local(event);
    viewer.zoomAt(2 ** (-event.deltaY * unit * WHEEL_STEP), at.x, at.y);
  }, { passive: false });

  canvas.addEventListener("dblclick", (event) => {
    const at = local(event);
    viewer.zoomAt(event.shiftKey ? 0.5 : 2, at.x, at.y);
  });

  // Keys work from the start, wherever the focus is, but a field keeps those typed into it.
  canvas.ownerDocument.addEventListener("keydown", (event) => {
    if (event.ctrlKey || event.metaKey || event.altKey || takesKeys(event.target)) return;
    const { width, height, dpr } = viewer.size();
    const step = Math.min(width, height) / 8;
    const keys = {
      "+": () => viewer.zoomAt(2, width / 2, height / 2),
      "=": () => viewer.zoomAt(2, width / 2, height / 2),
      "-": () => viewer.zoomAt(0.5, width / 2, height / 2),
      0: () => viewer.fit(),
      1: () => viewer.zoomAt(1 / (viewer.zoom * dpr), width / 2, height / 2),
      ArrowLeft: () => viewer.panBy(step, 0),
      ArrowRight: () => viewer.panBy(-step, 0),
      ArrowUp: () => viewer.panBy(0, step),
      ArrowDown: () => viewer.panBy(0, -step),
    };
    if (!keys[event.key]) return;
    event.preventDefault();
    keys[event.key]();
  });
}

function takesKeys(element) {
  return ["INPUT", "SELECT", "TEXTAREA"].includes(element.tagName) || element.isContentEditable;
}

function pair(a, b) {
  return { x: (a.x + b.x) / 2, y: (a.y + b.y) / 2, distance: Math.hypot(a.x - b.x, a.y - b.y) };
}
