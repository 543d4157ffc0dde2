"""The viewer's first screen of a large pyramid, served locally.

    python bench/viewer_first_screen.py [--side 20000] [--screenshot docs/viewer.png]

Builds (once; kept in build/bench-pyramid) the pyramid of a SIDE x SIDE
photograph that bench/pyramid.py makes, serves it with `quor2 view`'s
application on 127.0.0.1, and opens the page in headless Chromium at
1280 x 800, three times, each in a browser of its own (nothing cached). Reported, the median of the three:
- the time from the start of navigation to the first full screen (every
  tile of the view decoded and drawn);
- the bytes the server sent for it, against the payload bytes of the tiles
  on screen (quor2.open's plan of the visible rectangle in each chunk) and
  against the bytes of the whole level shown.
The server's traffic is counted by the test suite's server wrapper
(tests/python/servers.py). Needs Debian's chromium and chromium-driver.
"""

import argparse
import shutil
import sys
from pathlib import Path

from pyramid import photograph

import quor2
from helpers.common import chromium, cpu_model, load_average, replace_section
from quor2 import view
from quor2.pyramid import build_pyramid

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests" / "python"))
from servers import AppServer  # noqa: E402 - the test suite's server, found through the path above

WINDOW = (1280, 800)


def pyramid_of(side):
    folder = ROOT / "build" / "bench-pyramid" / f"photo-{side}.zarr"
    if not (folder / "zarr.json").exists():
        print(f"building the pyramid of a {side} x {side} photograph in {folder} ...", flush=True)
        shutil.rmtree(folder, ignore_errors=True)
        folder.parent.mkdir(parents=True, exist_ok=True)
        build_pyramid(photograph(side), folder, progress=False)
    return folder


def first_screen(driver, url):
    """Milliseconds from navigation start to the first full screen, and the view's state."""
    driver.get(url)
    return driver.execute_async_script("""
        const done = arguments[0];
        window.quorViewer.idle().then((state) => done({ ms: performance.now(), state }),
                                      (error) => done({ error: String(error) }));""")


def deep_view(driver, side):
    """Milliseconds from a jump to level 0 at one image pixel per screen pixel, in the middle, to its full screen."""
    return driver.execute_async_script("""
        const [side, width, height, done] = arguments;
        const start = performance.now();
        window.quorViewer.view(0, (side - width) / 2, (side - height) / 2, 1).then(
            (state) => done({ ms: performance.now() - start, state }), (error) => done({ error: String(error) }));""",
        side, *WINDOW)


def data_traffic(server):
    data = [r for r in server.traffic.log if r.path.startswith(view.DATA_ROUTE)]
    return sum(r.sent for r in data), len(data)


def on_screen_bytes(folder, state):
    """Payload bytes of the tiles meeting the visible rectangle of the level shown."""
    level = folder / str(state["level"])
    rect = state["visible"]
    x0, y0 = rect["x"], rect["y"]
    x1, y1 = x0 + rect["width"], y0 + rect["height"]
    total = 0
    for chunk_file in sorted((level / "c" / "0").glob("*/*")):
        cy, cx = int(chunk_file.parent.name), int(chunk_file.name)
        with quor2.open(chunk_file) as reader:
            side = reader.height  # chunks are square and whole
            left, top = max(x0 - cx * side, 0), max(y0 - cy * side, 0)
            right, bottom = min(x1 - cx * side, side), min(y1 - cy * side, side)
            if right <= left or bottom <= top:
                continue
            total += sum(length for _, length in reader.plan(left, top, right - left, bottom - top)["ranges"])
    return total


def level_bytes(folder, level):
    return sum(f.stat().st_size for f in (folder / str(level)).rglob("*") if f.is_file())


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--side", type=int, default=20000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--screenshot", help="a PNG of the first screen")
    parser.add_argument("--results", default="bench/results.md")
    args = parser.parse_args()
    folder = pyramid_of(args.side)
    started = load_average()
    rounds = {}
    with AppServer(view.make_app(view.target_for(str(folder)), view.wasm_dir())) as server:
        url = view.page_url(view.HOST, server.port, view.target_for(str(folder)).src)
        for _ in range(args.rounds):
            # A browser of its own each round: nothing cached.
            driver = chromium(f"--window-size={WINDOW[0]},{WINDOW[1]}", "--force-device-scale-factor=1", "--incognito")
            try:
                for name, step in (("first", lambda: first_screen(driver, url)),
                                   ("deep", lambda: deep_view(driver, args.side))):
                    server.traffic.reset()
                    result = step()
                    if "error" in result:
                        raise SystemExit(f"the page failed: {result['error']}")
                    sent, requests = data_traffic(server)
                    rounds.setdefault(name, []).append((result["ms"], sent, requests, result["state"]))
                    print(f"{name}: {result['ms']:.0f} ms, {requests} requests, {sent:,} bytes, "
                          f"level {result['state']['level']}", flush=True)
                if args.screenshot:
                    driver.save_screenshot(args.screenshot)
            finally:
                driver.quit()
    lines = ["| view | full screen (ms) | requests | bytes fetched | payload bytes of the tiles on screen "
             "| fetched / on screen | bytes of the level shown | fetched / level |",
             "|---|---:|---:|---:|---:|---:|---:|---:|"]
    labels = {"first": "first screen (open, fit)", "deep": "jump to level 0 at 1:1, middle"}
    for name, label in labels.items():
        ms, sent, requests, state = sorted(rounds[name], key=lambda r: r[0])[len(rounds[name]) // 2]
        needed = on_screen_bytes(folder, state)
        whole = level_bytes(folder, state["level"])
        lines.append(f"| {label}, level {state['level']} | {ms:.0f} | {requests} | {sent:,} | {needed:,} | "
                     f"{sent / needed:.2f} | {whole:,} | {sent / whole:.4f} |")
    every = "; ".join(f"{name}: {', '.join(f'{r[0]:.0f}' for r in rounds[name])} ms" for name in labels)
    print("\n".join(lines))
    print(every)
    replace_section(args.results, "viewer", [
        "## The viewer's first screen",
        "",
        f"`bench/viewer_first_screen.py`: the pyramid of a {args.side} x {args.side} photograph (`quor2 pyramid`'s "
        f"layout, chunks of 2048, tiles of 256) served by `quor2 view` on 127.0.0.1, headless Chromium at "
        f"{WINDOW[0]} x {WINDOW[1]}, each round in a browser of its own: the page opened (time from the start of "
        f"navigation to the first full screen), then a jump to level 0 (time from the jump). Medians of "
        f"{args.rounds} rounds ({every}); bytes are what the server sent. {cpu_model()}, load average {started} "
        f"at the start and {load_average()} at the end.",
        "",
        *lines,
    ])


if __name__ == "__main__":
    main()
