#!/usr/bin/env python3
"""Draws docs/gateway.svg from the records of benchmarks/gateway_bench.

  plot-gateway.py OUTPUT.svg gateway.txt

Each input line is "gateway key=value ...". Left: reads/s delivered to the
subscriber against reads/s offered (readers x rate), one message per read
and in batches; a red ring marks a run that did not deliver everything.
Right: p50 and p99 latency from report to subscriber (log scale). Flood
runs are the dotted lines at the rate they reached; "reference ..." lines
(the bare publisher gateway_bench runs after a gateway run) the long-dashed
ones, at the median of their reads/s. Plain SVG, written
with nothing but the standard library.
"""
import math
import sys

WIDTH, HEIGHT = 1000, 470
PANEL_W, PANEL_H = 380, 300
LEFT_X, RIGHT_X, TOP_Y = 80, 580, 50
SERIES = (("0", "one message per read", "#1f77b4"),
          ("100", "batches (batch_max 100, batch_ms 50)", "#ff7f0e"))


def records(path, kind="gateway"):
    out = []
    with open(path) as f:
        for line in f:
            words = line.split()
            if words and words[0] == kind:
                out.append(dict(w.split("=", 1) for w in words[1:] if "=" in w))
    return out


class Panel:
    def __init__(self, svg, x0, xmax, ymin, ymax, log_y=False):
        self.svg, self.x0, self.xmax, self.ymin, self.ymax, self.log_y = svg, x0, xmax, ymin, ymax, log_y

    def px(self, x):
        return self.x0 + PANEL_W * x / self.xmax

    def py(self, y):
        if self.log_y:
            y = max(y, self.ymin)
            f = (math.log10(y) - math.log10(self.ymin)) / (math.log10(self.ymax) - math.log10(self.ymin))
        else:
            f = (y - self.ymin) / (self.ymax - self.ymin)
        return TOP_Y + PANEL_H * (1 - f)

    def frame(self, title, xlabel, ylabel, yticks, xticks):
        s = self.svg
        s.append(f'<rect x="{self.x0}" y="{TOP_Y}" width="{PANEL_W}" height="{PANEL_H}" fill="none" stroke="#444"/>')
        s.append(f'<text x="{self.x0 + PANEL_W / 2}" y="{TOP_Y - 15}" text-anchor="middle" font-size="14">{title}</text>')
        s.append(f'<text x="{self.x0 + PANEL_W / 2}" y="{TOP_Y + PANEL_H + 40}" text-anchor="middle" font-size="12">{xlabel}</text>')
        s.append(f'<text transform="translate({self.x0 - 58},{TOP_Y + PANEL_H / 2}) rotate(-90)" '
                 f'text-anchor="middle" font-size="12">{ylabel}</text>')
        for value, text in yticks:
            y = self.py(value)
            s.append(f'<line x1="{self.x0}" y1="{y:.1f}" x2="{self.x0 + PANEL_W}" y2="{y:.1f}" stroke="#ddd"/>')
            s.append(f'<text x="{self.x0 - 5}" y="{y + 4:.1f}" text-anchor="end" font-size="11">{text}</text>')
        for value, text in xticks:
            x = self.px(value)
            s.append(f'<text x="{x:.1f}" y="{TOP_Y + PANEL_H + 16}" text-anchor="middle" font-size="11">{text}</text>')

    def line(self, points, colour, dash="", marker="circle"):
        if not points:
            return
        path = " ".join(f"{self.px(x):.1f},{self.py(y):.1f}" for x, y in points)
        self.svg.append(f'<polyline points="{path}" fill="none" stroke="{colour}" stroke-width="2" '
                        f'stroke-dasharray="{dash}"/>')
        for x, y in points:
            if marker == "none":
                continue
            if marker == "circle":
                self.svg.append(f'<circle cx="{self.px(x):.1f}" cy="{self.py(y):.1f}" r="3.5" fill="{colour}"/>')
            else:
                self.svg.append(f'<rect x="{self.px(x) - 3:.1f}" y="{self.py(y) - 3:.1f}" width="6" height="6" '
                                f'fill="{colour}"/>')

    def ring(self, x, y):
        self.svg.append(f'<circle cx="{self.px(x):.1f}" cy="{self.py(y):.1f}" r="8" fill="none" '
                        f'stroke="red" stroke-width="2"/>')

    def level(self, y, colour, dash="2,4"):
        self.svg.append(f'<line x1="{self.x0}" y1="{self.py(y):.1f}" x2="{self.x0 + PANEL_W}" y2="{self.py(y):.1f}" '
                        f'stroke="{colour}" stroke-dasharray="{dash}" stroke-width="2"/>')


def thousands(v):
    return f"{v / 1000:.0f}k" if v else "0"


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    runs = records(sys.argv[2])
    references = [r for r in records(sys.argv[2], "reference") if r.get("qos", "1") == "1"]
    paced = [r for r in runs if r["rate"] != "flood"]
    offered = lambda r: int(r["readers"]) * int(r["rate"])  # noqa: E731
    xmax = max([offered(r) for r in paced] + [1]) * 1.05
    ymax = max([float(r["reads_per_s"]) for r in runs + references] + [xmax]) * 1.05
    step = 50000 if ymax > 150000 else 25000
    svg = [f'<svg xmlns="http://www.w3.org/2000/svg" width="{WIDTH}" height="{HEIGHT}" '
           f'font-family="sans-serif"><rect width="100%" height="100%" fill="white"/>']

    left = Panel(svg, LEFT_X, xmax, 0, ymax)
    ticks = [(v, thousands(v)) for v in range(0, int(ymax) + 1, step)]
    xticks = [(v, thousands(v)) for v in range(0, int(xmax) + 1, step)]
    left.frame("Reads/s delivered to a subscriber", "reads/s offered (readers x reports/s)",
               "reads/s delivered", ticks, xticks)
    left.line([(0, 0), (xmax, xmax)], "#999", dash="4,3", marker="none")

    latencies = [float(r[k]) for r in paced for k in ("p50_ms", "p99_ms") if float(r[k]) >= 0]
    lmax = 10 ** math.ceil(math.log10(max(latencies + [10])))
    right = Panel(svg, RIGHT_X, xmax, 0.5, lmax, log_y=True)
    right.frame("Latency, report to subscriber", "reads/s offered", "ms (log scale)",
                [(v, str(v)) for v in (1, 10, 100, 1000, 10000) if v <= lmax], xticks)

    legend_y = HEIGHT - 45
    for batch, label, colour in SERIES:
        rows = sorted((r for r in paced if r["batch_max"] == batch), key=offered)
        left.line([(offered(r), float(r["reads_per_s"])) for r in rows], colour)
        for r in rows:
            if int(r["lost"]) > 0 or int(r["queued"]) > 0:
                left.ring(offered(r), float(r["reads_per_s"]))
        right.line([(offered(r), float(r["p50_ms"])) for r in rows], colour)
        right.line([(offered(r), float(r["p99_ms"])) for r in rows], colour, dash="6,3", marker="square")
        for r in runs:
            if r["batch_max"] == batch and r["rate"] == "flood":
                left.level(float(r["reads_per_s"]), colour)
        bare = sorted(float(r["reads_per_s"]) for r in references if r["batch_max"] == batch)
        if bare:
            left.level(bare[len(bare) // 2], colour, dash="12,4")
        y = legend_y + (0 if batch == "0" else 18)
        svg.append(f'<rect x="80" y="{y - 6}" width="14" height="4" fill="{colour}"/>')
        svg.append(f'<text x="100" y="{y}" font-size="12">{label}</text>')
    svg.append(f'<text x="480" y="{legend_y}" font-size="12">latency: solid p50, dashed p99; '
               f'dotted level: the rate a flood reached; long dashes: the bare publisher</text>')
    svg.append(f'<text x="480" y="{legend_y + 18}" font-size="12">grey: offered; red ring: not everything '
               f'delivered</text>')
    svg.append("</svg>")
    with open(sys.argv[1], "w") as f:
        f.write("\n".join(svg) + "\n")


if __name__ == "__main__":
    main()
