"""The load benchmark's cells as pictures: for each route and server core count, req/s and p99
against connections (log scale), one line per server. Drawn by gnuplot (Debian's gnuplot-nox)
as SVG; without gnuplot none are drawn and the run says so once.
"""

import os
import shutil
import subprocess

LINE_STYLES = {
    "service": "lc rgb '#1f77b4' lw 2 pt 7",
    "nginx": "lc rgb '#d62728' lw 2 pt 5",
    "minimal": "lc rgb '#2ca02c' lw 1.5 pt 9 dt 2",
    "uring": "lc rgb '#9467bd' lw 1.5 pt 11 dt 3",
}


def picture_name(key, cores):
    return f"{key}-{cores}cores.svg" if cores else f"{key}.svg"


def data_text(rows, kind):
    """conns, req/s, p99 in ms of one server, a line per cell."""
    lines = []
    for r in sorted(rows, key=lambda r: r["conns"]):
        if kind in r:
            lines.append(f"{r['conns']} {r[kind]['rps']:.0f} {r[kind]['p99_us'] / 1000:.4f}")
    return "\n".join(lines) + "\n"


def gnuplot_script(title, svg_path, series, labels):
    """series: [(kind, data path)]."""
    # The key in the latency panel's upper left, which its rising lines leave empty.
    plots_rps = ", ".join(f"'{path}' using 1:2 with linespoints {LINE_STYLES[kind]} notitle"
                          for kind, path in series)
    plots_p99 = ", ".join(f"'{path}' using 1:3 with linespoints {LINE_STYLES[kind]} title '{labels[kind]}'"
                          for kind, path in series)
    return "\n".join([
        f"set terminal svg size 900,340 dynamic noenhanced font 'sans,11' background rgb 'white'",
        f"set output '{svg_path}'",
        "set multiplot layout 1,2 title '" + title.replace("'", "") + "'",
        "set logscale x",
        "set xlabel 'connections'",
        "set grid",
        "set key top left Left reverse",
        "set format y '%.0s%c'",
        "set ylabel 'req/s'",
        "set yrange [0:*]",
        f"plot {plots_rps}",
        "set logscale y",
        "set format y '%g'",
        "set ylabel 'p99 (ms)'",
        "set yrange [*:*]",
        f"plot {plots_p99}",
        "unset multiplot",
        "",
    ])


def draw(rows, cores, out_dir, labels, kinds, gnuplot=None):
    """One picture per route of rows (one core count's cells) into out_dir/pictures; returns
    the pictures' paths, [] without gnuplot."""
    gnuplot = gnuplot or shutil.which("gnuplot")
    if not gnuplot:
        print("  no gnuplot (Debian package gnuplot-nox): no pictures", flush=True)
        return []
    pictures = os.path.join(out_dir, "pictures")
    data_dir = os.path.join(pictures, "data")
    os.makedirs(data_dir, exist_ok=True)
    drawn = []
    for key in dict.fromkeys(r["key"] for r in rows):
        mine = [r for r in rows if r["key"] == key]
        series = []
        for kind in kinds:
            if not any(kind in r for r in mine):
                continue
            path = os.path.join(data_dir, f"{key}-{cores}cores-{kind}.dat")
            with open(path, "w") as f:
                f.write(data_text(mine, kind))
            series.append((kind, path))
        svg = os.path.join(pictures, picture_name(key, cores))
        title = f"{mine[0]['endpoint']}, " + (f"{cores} server cores" if cores else "servers unpinned")
        script = gnuplot_script(title, svg, series, labels)
        result = subprocess.run([gnuplot], input=script, text=True, capture_output=True)
        if result.returncode != 0:
            print(f"  gnuplot failed for {svg}: {result.stderr.strip()}", flush=True)
            continue
        drawn.append(svg)
    if drawn:
        print(f"  pictures: {', '.join(os.path.basename(p) for p in drawn)} in {pictures}", flush=True)
    return drawn
