"""WebAssembly decode speed in headless Chromium beside the native build of
the same decoder, over the bench set.

Each container is decoded whole, one decode at a time, by the WebAssembly
module (make wasm) in one Web Worker of Chromium, into a fresh array per
call (as the viewer does) and into one array reused (`decode`'s `into`), and
by the native core on one thread with its scalar kernels (the twins the
WebAssembly build compiles) and with the detected ones, through
build/bench/libquor_floor.so.
Every figure is the median of the repeats, in megapixels per second; the
ratios are WebAssembly over native scalar. Rounds alternate the WebAssembly
and the two native timings. Run by `make bench`; needs Debian's chromium and
chromium-driver and PyPI's selenium.
"""

import argparse
import ctypes
import functools
import http.server
import shutil
import statistics
import tempfile
import threading
from pathlib import Path

from floor import floor_library

import quor_v2_cpp
from helpers.bench_images import bench_set
from helpers.common import TILE, chromium, replace_section

WEB = Path(__file__).resolve().parent.parent / "python" / "quor2" / "web"
CASES = [("lossless Fast", 8, True, "Fast"), ("lossy q8 Balanced", 8, False, "Balanced")]
NATIVE_CALLS = 5  # native decodes per round, their median taken

# Runs in a module Web Worker: fetches a container and times whole decodes.
WORKER = """
import { loadDecoder } from "./quor2-decoder.js";
onmessage = async ({ data: { name, repeats } }) => {
  try {
    const decoder = await loadDecoder();
    const bytes = new Uint8Array(await (await fetch(name)).arrayBuffer());
    const head = decoder.parseHead(bytes, bytes.length);
    const region = { x: 0, y: 0, width: head.width, height: head.height };
    const pieces = [{ offset: 0, bytes }];
    const into = head.decode(region, pieces).samples;  // warm-up: compiles the hot paths
    // Workers' clocks tick in 0.1 ms steps: small images are timed in batches.
    // Each round times a fresh array per call and one array reused, in turn.
    const fresh = [], reused = [];
    for (let i = 0; i < repeats; ++i) {
      for (const [seconds, target] of [[fresh, null], [reused, into]]) {
        const start = performance.now();
        let count = 0;
        do {
          head.decode(region, pieces, target);
          ++count;
        } while (performance.now() - start < 50);
        seconds.push((performance.now() - start) / 1000 / count);
      }
    }
    head.close();
    postMessage({ fresh, reused });
  } catch (error) {
    postMessage({ error: String(error.message || error) });
  }
};
"""

PAGE = """<!doctype html><meta charset="utf-8"><title>decode speed</title>
<script type="module">
const worker = new Worker("bench-worker.js", { type: "module" });
window.timeDecode = (name, repeats) => new Promise((resolve) => {
  worker.onmessage = ({ data }) => resolve(data);
  worker.postMessage({ name, repeats });
});
</script>"""


def serve(folder):
    """A static server on 127.0.0.1 for `folder`, in a thread; returns it and its base URL."""
    handler = functools.partial(QuietHandler, directory=str(folder))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server, f"http://127.0.0.1:{server.server_address[1]}/"


class QuietHandler(http.server.SimpleHTTPRequestHandler):
    def log_message(self, format, *args):
        pass


def native_seconds(lib, data, scalar, repeats):
    seconds = (ctypes.c_double * repeats)()
    if lib.quor_floor_decode(data, len(data), int(scalar), repeats, seconds):
        raise RuntimeError("the native decoder refused the container")
    return statistics.median(seconds)


def browser_seconds(driver, name, repeats):
    """Median seconds of a decode into a fresh array, and into one array reused (rounds of 50 ms or more)."""
    result = driver.execute_async_script(
        "const [name, repeats, done] = arguments; window.timeDecode(name, repeats).then(done);", name, repeats)
    if "error" in result:
        raise RuntimeError(f"{name}: {result['error']}")
    return statistics.median(result["fresh"]), statistics.median(result["reused"])


def encode(image, quality, lossless, preset):
    h, w, c = image.pixels.shape
    data, _ = quor_v2_cpp.encode_image(image.pixels.tobytes(), w, h, c, image.bits, quality, lossless, preset,
                                       "auto", TILE)
    return data


def measure(images, lib, driver, folder, repeats):
    rows = []
    for image in images:
        for case, quality, lossless, preset in CASES:
            data = encode(image, quality, lossless, preset)
            name = f"{image.name}-{case.replace(' ', '-')}.quo2"
            (folder / name).write_bytes(data)
            # Rounds alternate the three, so that a change in the machine's load
            # between them falls on all alike.
            timed = [(*browser_seconds(driver, name, 1), native_seconds(lib, data, True, NATIVE_CALLS),
                      native_seconds(lib, data, False, NATIVE_CALLS)) for _ in range(repeats)]
            fresh, reused, scalar, detected = (statistics.median(column) for column in zip(*timed))
            mp = image.megapixels
            rows.append((image.name, case, mp / fresh, mp / reused, mp / scalar, mp / detected, scalar / fresh,
                         scalar / reused))
            print(f"{image.name:13s} {case:18s} wasm {mp / fresh:7.1f} / {mp / reused:7.1f} MP/s  native scalar "
                  f"{mp / scalar:7.1f}  detected {mp / detected:7.1f}  wasm/scalar {scalar / fresh:.2f} / "
                  f"{scalar / reused:.2f}", flush=True)
    return rows


def table(rows):
    lines = ["| image | case | WebAssembly MP/s, fresh / reused array | native scalar MP/s | native detected MP/s "
             "| WebAssembly / scalar, fresh / reused |",
             "|---|---|---:|---:|---:|---:|"]
    lines += [f"| {n} | {c} | {f:.1f} / {u:.1f} | {s:.1f} | {d:.1f} | {rf:.2f} / {ru:.2f} |"
              for n, c, f, u, s, d, rf, ru in rows]
    fresh, reused = [r[-2] for r in rows], [r[-1] for r in rows]
    lines.append(f"| **median** | | | | | **{statistics.median(fresh):.2f} / {statistics.median(reused):.2f}** |")
    lines.append(f"| **worst** | | | | | **{min(fresh):.2f} / {min(reused):.2f}** |")
    return lines


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--library", default="build/bench/libquor_floor.so")
    parser.add_argument("--repeats", type=int, default=5, help="rounds per image and case")
    parser.add_argument("--quick", action="store_true", help="two small images")
    parser.add_argument("--results", default="bench/results.md")
    args = parser.parse_args()
    if not (WEB / "quor2-wasm.wasm").exists():
        raise SystemExit(f"{WEB}/quor2-wasm.wasm is missing: build it with `make wasm`")
    lib = floor_library(args.library)
    with tempfile.TemporaryDirectory() as tmp:
        folder = Path(tmp)
        for path in WEB.glob("quor2-*"):
            shutil.copy(path, folder)
        (folder / "bench-worker.js").write_text(WORKER)
        (folder / "index.html").write_text(PAGE)
        server, base = serve(folder)
        driver = chromium(script_timeout=600)
        try:
            driver.get(base + "index.html")
            rows = measure(bench_set(args.quick), lib, driver, folder, args.repeats)
        finally:
            driver.quit()
            server.shutdown()
    lines = table(rows)
    print("\n".join(lines))
    replace_section(args.results, "wasm-speed", [
        "## WebAssembly decode against the native scalar build",
        "",
        f"Whole-image decodes, tile {TILE}, median of {args.repeats}: Chromium headless, one Web Worker, into a "
        "fresh array per call and into one array reused, against the native core on one thread "
        "(`bench/wasm_speed.py`).",
        "",
        *lines,
    ])


if __name__ == "__main__":
    main()
