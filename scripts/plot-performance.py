#!/usr/bin/env python3
"""Draws docs/performance.png from the records of benchmarks/e2e_latency.

  plot-performance.py OUTPUT.png RECORDS...

Each input holds lines "<section> key=value ..." as e2e_latency prints them;
its "build" line names the platform (native or Tavoro.dll under Wine) and,
for records of an earlier build kept for comparison, a label ("before").
Latency records carry their schedule (paced or responsive). Needs
matplotlib (Debian: python3-matplotlib); the tests do not use this.
"""
import sys

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402
from matplotlib.lines import Line2D  # noqa: E402
from matplotlib.patches import Patch  # noqa: E402

PLATFORMS = {"native-linux": "native", "win32-dll-under-wine": "Wine"}
COLOURS = {("native", "paced"): "#9ecae1", ("native", "responsive"): "#08519c",
           ("Wine", "paced"): "#fdae6b", ("Wine", "responsive"): "#a63603"}
COMMANDS = [("UHFGetTemperature", "0", "GetTemperature"), ("UHFReadData", "1", "ReadData 1 word"),
            ("UHFReadData", "32", "ReadData 32 words"), ("UHFReadData", "256", "ReadData 256 words"),
            ("UHFWriteData", "1", "WriteData 1 word"), ("UHFBlockWriteData", "1", "BlockWriteData 1 word")]


def read_records(path):
    """(platform, label, records) of one file."""
    platform, label, out = "native", "", []
    with open(path) as f:
        for line in f:
            words = line.split()
            if not words or "=" in words[0]:
                continue
            fields = dict(w.split("=", 1) for w in words[1:] if "=" in w)
            fields["section"] = words[0]
            if words[0] == "build":
                platform = PLATFORMS.get(fields.get("platform"), fields.get("platform"))
                label = fields.get("label", "")
            out.append(fields)
    return platform, label, out


def latency_panel(ax, runs, link, title):
    rows = []  # (name, platform, schedule, median, p99, wire)
    for platform, label, recs in runs:
        if label:
            continue
        for r in recs:
            if r["section"] != "latency" or r["link"] != link:
                continue
            for command, words, short in COMMANDS:
                if r["command"] == command and r["words"] == words:
                    rows.append((short, platform, r["schedule"], float(r["median_ms"]),
                                 float(r["p99_ms"]), float(r["wire_ms"])))
    order = [(p, s) for p in ("native", "Wine") for s in ("paced", "responsive")]
    height = 0.8 / len(order)
    ticks, names = [], []
    for i, (_, _, short) in enumerate(COMMANDS):
        base = len(COMMANDS) - 1 - i
        ticks.append(base)
        names.append(short)
        for j, key in enumerate(order):
            found = [r for r in rows if r[0] == short and (r[1], r[2]) == key]
            if not found:
                continue
            _, _, _, median, p99, wire = found[0]
            y = base + 0.4 - (j + 0.5) * height
            ax.barh(y, median, height=height * 0.9, color=COLOURS[key])
            ax.plot([p99], [y], marker="|", markersize=7, color="black")
            ax.text(median * 1.08, y, f"{median:.2f} ms = {median / wire:.1f} x", va="center",
                    fontsize=5.5)
        wires = [r[5] for r in rows if r[0] == short]
        if wires:
            wire = max(wires)  # the Wine run's TCP round trip is the longer one
            ax.plot([min(wires), wire], [base + 0.45, base + 0.45], color="red", linewidth=2)
    legend = [Patch(color=COLOURS[key], label=f"{key[0]}, {key[1]}: median") for key in order]
    legend += [Line2D([], [], marker="|", linestyle="", color="black", label="99th percentile"),
               Line2D([], [], color="red", linewidth=2, label="wire-time limit")]
    ax.set_yticks(ticks)
    ax.set_yticklabels(names, fontsize=7)
    ax.set_xscale("log")
    ax.set_xlabel("ms per command (log)")
    ax.set_title(title, fontsize=9)
    ax.legend(handles=legend, fontsize=6, loc="lower right")


def inventory_panels(ax_in, ax_cpu, runs):
    markers = {("sim", "tcp"): "o", ("sim", "pty"): "s", ("fast", "tcp"): "^"}
    colours = {"native": "tab:blue", "Wine": "tab:orange"}
    for platform, label, recs in runs:
        if label:
            continue
        for (source, link), marker in markers.items():
            rows = [r for r in recs if r["section"] == "inventory" and r["source"] == source
                    and r["link"] == link]
            if not rows:
                continue
            sent = [int(r["written"]) / float(r["window_s"]) for r in rows]
            got = [float(r["received_per_s"]) for r in rows]
            what = {"sim": "virtual reader", "fast": "fast source"}[source]
            style = "-" if source == "sim" else ":"
            ax_in.plot(sent, got, marker=marker, color=colours[platform], alpha=0.8, linestyle=style,
                       label=f"{what}, {link}, {platform}")
            lossy = [(s, g) for s, g, r in zip(sent, got, rows)
                     if int(r["lost"]) > 0 and r["stop_acked"] == "1"]
            late = [(s, g) for s, g, r in zip(sent, got, rows) if r["stop_acked"] != "1"]
            if lossy:
                ax_in.scatter(*zip(*lossy), marker="x", s=120, color="red", zorder=5)
            if late:
                ax_in.scatter(*zip(*late), marker="o", s=160, facecolors="none", edgecolors="red",
                              zorder=5)
            busy = [r for r in rows if int(r["popped"]) > 0]
            ax_cpu.plot([float(r["received_per_s"]) for r in busy],
                        [max(float(r["cpu_us_per_report"]), 1e-2) for r in busy], marker=marker,
                        color=colours[platform], linestyle=style, label=f"{what}, {link}, {platform}")
    lo, hi = 50, 4e6
    ax_in.plot([lo, hi], [lo, hi], color="grey", linewidth=0.8, label="received = sent")
    ax_in.axvline(460.8, color="green", linestyle="--", label="115200-baud line: 460.8 reports/s")
    ax_in.scatter([], [], marker="x", color="red", label="reports lost (ring overrun)")
    ax_in.scatter([], [], marker="o", facecolors="none", edgecolors="red",
                  label="stop not acknowledged in time (reports left in flight)")
    for ax in (ax_in, ax_cpu):
        ax.set_xscale("log")
        ax.set_yscale("log")
    ax_in.set_xlabel("reports/s written by the reader")
    ax_in.set_ylabel("reports/s popped by the host")
    ax_in.set_title("Continuous inventory ingest against report rate (unpaced pty, TCP)", fontsize=9)
    ax_in.legend(fontsize=6, loc="upper left")
    ax_cpu.set_xlabel("reports/s received")
    ax_cpu.set_ylabel("library CPU µs per report (worker + host)")
    ax_cpu.set_title("Inventory CPU against report rate", fontsize=9)
    ax_cpu.legend(fontsize=6)


def line_rate_panel(ax, runs):
    bars = []  # (name, worker, wineserver)
    for platform, label, recs in sorted(runs, key=lambda run: (run[0], run[1] == "")):
        for r in recs:
            if r["section"] != "inventory" or r["source"] != "line":
                continue
            when = "before" if label else "now"
            bars.append((f"{r['link']}, {platform}, {when}", float(r["worker_cores"]) * 100,
                         float(r.get("wineserver_cores", "0")) * 100))
    ys = list(range(len(bars)))[::-1]
    ax.barh(ys, [b[1] for b in bars], color="tab:blue", label="worker thread")
    ax.barh(ys, [b[2] for b in bars], left=[b[1] for b in bars], color="tab:grey",
            label="wineserver (serving the process's calls)")
    for y, (_, worker, server) in zip(ys, bars):
        ax.text(worker + server + 1, y, f"{worker:.1f} % + {server:.1f} %" if server else f"{worker:.1f} %",
                va="center", fontsize=6.5)
    ax.axvline(2, color="green", linestyle="--", label="aim: 2 % of a core")
    ax.set_yticks(ys)
    ax.set_yticklabels([b[0] for b in bars], fontsize=7)
    ax.set_xlim(0, 120)
    ax.set_xlabel("% of one core during inventory at 460 reports/s (115200-baud line)")
    ax.set_title("Worker CPU at the serial line rate: busy before, resting between reads now", fontsize=9)
    ax.legend(fontsize=6, loc="lower right")


def overhead_panel(ax, runs):
    bars = []
    names = {"waits": "the waits alone (a 3 ms sleep + a 1 ms receive)", "library": "the library",
             "plain": "the schedule written plainly"}
    for platform, label, recs in sorted(runs, key=lambda run: (run[0], run[1] == "")):
        for r in recs:
            if r["section"] != "overhead" or r["peer"] != "simulator":
                continue
            if r["what"] not in names or (label and r["what"] != "library"):
                continue
            when = f" ({label})" if label else ""
            bars.append((f"{platform}: {names[r['what']]}{when}", float(r["median_ms"]),
                         float(r["over_waits"])))
    ys = list(range(len(bars)))[::-1]
    ax.barh(ys, [b[1] for b in bars], color="tab:purple")
    for y, (_, median, ratio) in zip(ys, bars):
        ax.text(median + 0.05, y, f"{median:.2f} ms = {ratio:.2f} x the waits", va="center",
                fontsize=6.5)
    ax.set_yticks(ys)
    ax.set_yticklabels([b[0] for b in bars], fontsize=6.5)
    ax.set_xlim(0, 8)
    ax.set_xlabel("ms per UHFGetTemperature over TCP, prompt reader, paced schedule (median)")
    ax.set_title("The default schedule's cost beyond its own waits", fontsize=9)


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    output = sys.argv[1]
    runs = [read_records(path) for path in sys.argv[2:]]
    fig, axes = plt.subplots(3, 2, figsize=(14, 15))
    latency_panel(axes[0][0], runs, "pty", "Command latency over a 115200-baud line (paced pty), both schedules")
    latency_panel(axes[0][1], runs, "tcp", "Command latency over TCP (127.0.0.1), both schedules")
    inventory_panels(axes[1][0], axes[1][1], runs)
    line_rate_panel(axes[2][0], runs)
    overhead_panel(axes[2][1], runs)
    fig.tight_layout()
    fig.savefig(output, dpi=100)


if __name__ == "__main__":
    main()
