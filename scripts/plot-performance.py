#!/usr/bin/env python3
"""Draws docs/performance.png from the records of benchmarks/e2e_latency.

  plot-performance.py OUTPUT.png e2e-native.txt [e2e-wine.txt]

Each input holds lines "<section> key=value ..." as e2e_latency prints them.
Needs matplotlib (Debian: python3-matplotlib); the tests do not use this.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402


def records(path):
    out = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or "=" in words[0]:
                continue
            fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            fields["section"] = words[0]
            out.append(fields)
    return out


def number(text):
    return float(text) if text != "flood" else float("nan")


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    output, runs = sys.argv[1], []
    for path, label in zip(sys.argv[2:], ["native", "Wine (Tavoro.dll)"]):
        runs.append((label, records(path)))

    fig, axes = plt.subplots(2, 2, figsize=(13, 9.5))
    colours = {"native": "tab:blue", "Wine (Tavoro.dll)": "tab:orange"}

    # (a) latency of single-reply commands beside the floor.
    ax = axes[0][0]
    names, medians, p99s, floors, cols = [], [], [], [], []
    for label, recs in runs:
        for r in recs:
            if r["section"] != "latency" or r["words"] not in ("0", "1"):
                continue
            if r["command"] == "UHFReadData":
                continue
            short = {"UHFGetTemperature": "GetTemperature", "UHFBlockWriteData": "BlockWrite 1 word"}
            names.append(f"{short[r['command']]}, {r['link']}, {label.split()[0]}")
            medians.append(float(r["median_ms"]))
            p99s.append(float(r["p99_ms"]))
            floors.append(float(r["floor_ms"]))
            cols.append(colours[label])
    ys = list(range(len(names)))[::-1]
    ax.barh(ys, medians, color=cols, label="median")
    ax.scatter(p99s, ys, marker="|", s=200, color="black", zorder=3, label="99th percentile")
    ax.scatter(floors, ys, marker="|", s=400, linewidths=3, color="red", zorder=4,
               label="poll-schedule floor")
    for y, m, f in zip(ys, medians, floors):
        ax.text(m * 1.03, y, f"{m:.1f} ms = {m / f:.2f} x floor", va="center", fontsize=7)
    ax.set_yticks(ys)
    ax.set_yticklabels(names, fontsize=7)
    ax.set_xscale("log")
    ax.set_xlim(1, 400)
    ax.set_xlabel("ms per command")
    ax.set_title("Command latency against the schedule's floor (prompt reply)")
    ax.legend(fontsize=7, loc="upper right")

    # (b) read latency against word count.
    ax = axes[0][1]
    for label, recs in runs:
        for link, style in (("tcp", "-"), ("pty", "--")):
            rows = [r for r in recs if r["section"] == "latency" and r["command"] == "UHFReadData"
                    and r["link"] == link]
            if not rows:
                continue
            words = [int(r["words"]) for r in rows]
            ax.plot(words, [float(r["median_ms"]) for r in rows], style, marker="o",
                    color=colours[label], label=f"{link}, {label}: median")
            ax.plot(words, [float(r["floor_ms"]) for r in rows], style, color="red", alpha=0.5,
                    drawstyle="steps-mid")
    ax.plot([], [], color="red", alpha=0.5, label="floor (one 3 ms sleep per 64-byte TCP poll)")
    ax.set_yscale("log")
    ax.set_xlabel("words read (UHFReadData)")
    ax.set_ylabel("ms per command")
    ax.set_title("Read latency against word count")
    ax.legend(fontsize=7)

    # (c) inventory: reports received against the rate the reader sends.
    ax = axes[1][0]
    markers = {("sim", "tcp"): "o", ("sim", "pty"): "s", ("fast", "tcp"): "^"}
    for label, recs in runs:
        for (source, link), marker in markers.items():
            rows = [r for r in recs if r["section"] == "inventory" and r["source"] == source
                    and r["link"] == link]
            if not rows:
                continue
            sent = [int(r["written"]) / float(r["window_s"]) for r in rows]
            got = [float(r["received_per_s"]) for r in rows]
            what = {"sim": "virtual reader", "fast": "fast source"}[source]
            ax.plot(sent, got, marker=marker, color=colours[label], alpha=0.8,
                    linestyle="-" if source == "sim" else ":",
                    label=f"{what}, {link}, {label}")
            lossy = [(s, g) for s, g, r in zip(sent, got, rows)
                     if int(r["lost"]) > 0 and r["stop_acked"] == "1"]
            late = [(s, g) for s, g, r in zip(sent, got, rows) if r["stop_acked"] != "1"]
            if lossy:
                ax.scatter(*zip(*lossy), marker="x", s=120, color="red", zorder=5)
            if late:
                ax.scatter(*zip(*late), marker="o", s=160, facecolors="none", edgecolors="red",
                           zorder=5)
    lo, hi = 50, 4e6
    ax.plot([lo, hi], [lo, hi], color="grey", linewidth=0.8, label="received = sent")
    ax.axvline(460.8, color="green", linestyle="--", label="115200-baud line: 460.8 reports/s")
    ax.scatter([], [], marker="x", color="red", label="reports lost (ring overrun)")
    ax.scatter([], [], marker="o", facecolors="none", edgecolors="red",
               label="stop not acknowledged in time (reports left in flight)")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("reports/s written by the reader")
    ax.set_ylabel("reports/s popped by the host")
    ax.set_title("Continuous inventory ingest against report rate")
    ax.legend(fontsize=6.5, loc="upper left")

    # (d) CPU per report against report rate.
    ax = axes[1][1]
    for label, recs in runs:
        for (source, link), marker in markers.items():
            rows = [r for r in recs if r["section"] == "inventory" and r["source"] == source
                    and r["link"] == link and int(r["popped"]) > 0]
            if not rows:
                continue
            what = {"sim": "virtual reader", "fast": "fast source"}[source]
            ax.plot([float(r["received_per_s"]) for r in rows],
                    [max(float(r["cpu_us_per_report"]), 1e-2) for r in rows], marker=marker,
                    color=colours[label], linestyle="-" if source == "sim" else ":",
                    label=f"{what}, {link}, {label}")
    ax.set_xscale("log")
    ax.set_yscale("log")
    ax.set_xlabel("reports/s received")
    ax.set_ylabel("library CPU µs per report (worker + host)")
    ax.set_title("Inventory CPU against report rate (worker never sleeps)")
    ax.legend(fontsize=6.5)

    fig.tight_layout()
    fig.savefig(output, dpi=110)


if __name__ == "__main__":
    main()
