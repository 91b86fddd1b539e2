#!/usr/bin/python3
"""Draws the wide-area rows (the JSON of `bench/run --wan --wan-json FILE`):
throughput and latency of direct, ssh -L and the bridge against RTT and
loss, one panel per figure, to a PNG.

    bench/wan_plot.py RESULTS.json OUT.png
"""
import json
import statistics
import sys

PATHS = [("direct", "direct", "#777777"), ("ssh", "ssh -L", "#d0703a"), ("bridge", "bridge", "#2f6fb0")]
PANELS = [
    ("dl1_MBps", "one 256 MiB download, MB/s", False),
    ("dl8_MBps", "8 parallel 32 MiB downloads, MB/s", False),
    ("hol_p99_ms", "p99 of 1 KiB requests beside a download, ms", True),
    ("page_ms", "page of 50 files over 6 connections, ms", True),
]


def plot(data, out):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    scenarios = [s for s in data["scenarios"] if s["name"] in data["results"]]
    labels = [s["label"].replace(", ", "\n") for s in scenarios]
    fig, axes = plt.subplots(1, len(PANELS), figsize=(4.2 * len(PANELS), 4.2))
    width = 0.8 / len(PATHS)
    for ax, (fig_name, title, log) in zip(axes, PANELS):
        for k, (path, name, colour) in enumerate(PATHS):
            xs, ys = [], []
            for i, s in enumerate(scenarios):
                vals = data["results"][s["name"]].get(path, {}).get(fig_name)
                if vals:
                    xs.append(i + (k - 1) * width)
                    ys.append(statistics.median(vals))
            ax.bar(xs, ys, width, label=name, color=colour)
        ax.set_xticks(range(len(scenarios)))
        ax.set_xticklabels(labels, fontsize=8)
        ax.set_title(title, fontsize=9)
        if log:
            ax.set_yscale("log")
        ax.grid(axis="y", alpha=0.3)
    axes[0].legend(fontsize=8)
    meta = data.get("meta", {})
    load = meta.get("load_start", 0)
    fig.suptitle(f"across the impairment wire: {meta.get('rounds', '?')} round(s), TCP {meta.get('tcp_cc', '?')}, load "
                 f"{load:.2f} at the start on {meta.get('cpus', '?')} CPUs"
                 + (" (a busy machine: absolute figures void, ratios indicative)" if load >= 1 else ""), fontsize=9)
    fig.tight_layout()
    fig.savefig(out, dpi=110)
    plt.close(fig)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        plot(json.load(f), sys.argv[2])
