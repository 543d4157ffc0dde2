"""docs/speed.png: bits per pixel against MP/s, one panel per class and per direction."""


def series_of(rows):
    """Rows by codec family: a lossy codec's rows at several qualities make one line."""
    series = {}
    for r in rows:
        series.setdefault(r.codec.split(" ~")[0].split(" q")[0], []).append(r)
    return series


def draw_panel(ax, title, rows, which):
    for name, members in series_of(rows).items():
        xs = [r.bpp() for r in members]
        ys = [r.rate(which, 2) for r in members]
        style = dict(marker="*", markersize=13) if name.startswith("QUOR") else dict(marker="o")
        ax.plot(xs, ys, linestyle="-" if len(members) > 1 else "", label=name, **style)
        if len(members) == 1:
            ax.annotate(name, (xs[0], ys[0]), fontsize=7, xytext=(3, 3), textcoords="offset points")
    ax.set_yscale("log")
    ax.set_title(f"{title}: {'encode' if which == 'enc' else 'decode'}", fontsize=9)
    ax.set_xlabel("bits per pixel")
    ax.set_ylabel("MP/s (2 threads where supported)")
    ax.grid(True, which="both", alpha=0.3)


def plot(tables, lossy, lossy_name, path):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    panels = list(tables.items()) + [(f"lossy, {lossy_name}", lossy)]
    fig, axes = plt.subplots(2, len(panels), figsize=(4.2 * len(panels), 7.5), squeeze=False)
    for col, (title, rows) in enumerate(panels):
        for line, which in enumerate(("enc", "dec")):
            draw_panel(axes[line][col], title, rows, which)
        axes[0][col].legend(fontsize=6)
    fig.tight_layout()
    fig.savefig(path, dpi=80)
