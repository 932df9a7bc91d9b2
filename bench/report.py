#!/usr/bin/env python3
"""Turns the figures that bench/measure.py saved into Markdown tables.

Usage: bench/report.py RESULTS.json. Every figure is a median over the runs,
and each target is judged on medians.
"""

import json
import sys
from statistics import median, quantiles

SINKS = ("pipe", "file", "pty")
SINK_NAMES = {"pipe": "a pipe", "file": "a file", "pty": "a pseudo-terminal"}
# rwlock_report --run's sinks, where the narration goes under the coarse tick.
COARSE_SINK_NAMES = {"terminal": "a terminal, read by rwlock_report", "file": "a file"}

# The targets: ours against plain C (a ratio) or against the floor (a margin).
WALL_OVER_PLAIN_C = 1.005
WALL_OVER_FLOOR_S = 0.001
CPU_OVER_PLAIN_C = 1.10
RSS_OVER_PLAIN_C = 1.10


def table(header, rows):
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    lines += ["| " + " | ".join(row) + " |" for row in rows]
    return "\n".join(lines)


def ms(seconds):
    return f"{seconds * 1000:.2f} ms"


def spread_ms(values):
    """The interquartile range, which says how far apart two medians must be to mean anything."""
    low, _, high = quantiles(values, n=4)
    return f"{(high - low) * 1000:.2f}"


def ratio(a, b, digits=3):
    return f"{a / b:.{digits}f}"


def verdict_ratio(value, limit):
    """'met' or by how much the ratio is over its limit, in percent of the yardstick."""
    if value <= limit:
        return f"met ({value:.4f})"
    return f"**missed** by {(value - limit) * 100:.2f} % ({value:.4f})"


def verdict_margin(margin_s, limit_s):
    if margin_s <= limit_s:
        return f"met ({margin_s * 1000:+.2f} ms)"
    return f"**missed** by {(margin_s - limit_s) * 1000:.2f} ms ({margin_s * 1000:+.2f} ms)"


def medians(per_sink):
    return {sink: {name: median(values) for name, values in programs.items()}
            for sink, programs in per_sink.items()}


def report(results):
    wall, cpu, rss = medians(results["wall"]), medians(results["cpu"]), medians(results["rss_kib"])
    instructions = results["instructions"]
    coarse = results["coarse"]
    m = results["machine"]
    runs = {name: len(values) for name, values in results["wall"]["pipe"].items()}
    cpu_runs = len(results["cpu"]["pipe"]["ours"])
    rss_runs = len(results["rss_kib"]["pipe"]["ours"])
    coarse_runs = len(next(iter(coarse["wall"].values()))["ours"])

    out = []
    out.append(f"Machine: {m['cpu']}, {m['cores']} cores ({m['cores_usable']} usable), "
               f"Linux {m['kernel']}, {m['libc']}; {m['compiler']}, {m['build_type']} build; "
               f"{m['hyperfine']}, {m['valgrind']}; {m['date']}, load average "
               f"{m['load_average_at_start']:.2f} at the start."
               + (" **Quick mode: too few runs to judge by.**" if results["quick"] else ""))
    out.append(f"Medians of {runs['ours']} wall-time runs per program and output (hyperfine), "
               f"{cpu_runs} CPU-time runs (rusage) and {rss_runs} peak-memory runs "
               f"(`/usr/bin/time -v`), one callgrind run each; the programs ran in turn, each "
               f"round in another of their six orders. Absolute times and sizes are this "
               f"machine's.")

    def spreads(raw, s):
        return " / ".join(spread_ms(raw[s][name]) for name in ("ours", "plain_c", "floor"))

    out.append("**Wall time**\n\n" + table(
        ["stdout to", "ours", "plain C", "floor", "IQR ours / C / floor (ms)", "ours/floor",
         "ours − floor", "ours/plain C"],
        [[SINK_NAMES[s], ms(wall[s]["ours"]), ms(wall[s]["plain_c"]), ms(wall[s]["floor"]),
          spreads(results["wall"], s), ratio(wall[s]["ours"], wall[s]["floor"], 4),
          f"{(wall[s]['ours'] - wall[s]['floor']) * 1000:+.2f} ms",
          ratio(wall[s]["ours"], wall[s]["plain_c"], 4)] for s in SINKS]))

    out.append("**CPU time (user + system)**\n\n" + table(
        ["stdout to", "ours", "plain C", "floor", "IQR ours / C / floor (ms)", "ours/plain C"],
        [[SINK_NAMES[s], ms(cpu[s]["ours"]), ms(cpu[s]["plain_c"]), ms(cpu[s]["floor"]),
          spreads(results["cpu"], s), ratio(cpu[s]["ours"], cpu[s]["plain_c"])] for s in SINKS]))

    out.append("**Peak resident memory**\n\n" + table(
        ["stdout to", "ours", "plain C", "floor", "ours/plain C"],
        [[SINK_NAMES[s], f"{rss[s]['ours']:.0f} KiB", f"{rss[s]['plain_c']:.0f} KiB",
          f"{rss[s]['floor']:.0f} KiB", ratio(rss[s]["ours"], rss[s]["plain_c"])] for s in SINKS]))

    def outside(s, name):
        counts = instructions[s][name]
        return counts["total"] - counts["in_usleep"]

    out.append("**Instructions executed outside the sleeps (callgrind total less usleep's "
               "inclusive count)**\n\n" + table(
                   ["stdout to", "ours", "plain C", "floor", "ours/plain C", "ours − floor",
                    "plain C − floor", "in usleep (ours)"],
                   [[SINK_NAMES[s], f"{outside(s, 'ours'):,}", f"{outside(s, 'plain_c'):,}",
                     f"{outside(s, 'floor'):,}", ratio(outside(s, "ours"), outside(s, "plain_c")),
                     f"{outside(s, 'ours') - outside(s, 'floor'):+,}",
                     f"{outside(s, 'plain_c') - outside(s, 'floor'):+,}",
                     f"{instructions[s]['ours']['in_usleep']:,}"] for s in SINKS]))

    out.append("**Targets** (medians)\n\n" + table(
        ["target", *(SINK_NAMES[s] for s in SINKS)],
        [["wall ≤ plain C + 0.5 %",
          *(verdict_ratio(wall[s]["ours"] / wall[s]["plain_c"], WALL_OVER_PLAIN_C) for s in SINKS)],
         ["wall ≤ floor + 1 ms",
          *(verdict_margin(wall[s]["ours"] - wall[s]["floor"], WALL_OVER_FLOOR_S) for s in SINKS)],
         ["CPU ≤ plain C + 10 %",
          *(verdict_ratio(cpu[s]["ours"] / cpu[s]["plain_c"], CPU_OVER_PLAIN_C) for s in SINKS)],
         ["peak RSS ≤ plain C + 10 %",
          *(verdict_ratio(rss[s]["ours"] / rss[s]["plain_c"], RSS_OVER_PLAIN_C) for s in SINKS)]]))

    coarse_wall = medians(coarse["wall"])

    def took_part(sink):
        return " / ".join("yes" if coarse["writer_took_part"][sink][name] else "no"
                          for name in ("ours", "plain_c", "floor"))

    def hold(sink):
        held = [coarse["writer_hold_ms"][sink][name] for name in ("ours", "plain_c")]
        return "–" if None in held else " / ".join(f"{ms_held:.2f} ms" for ms_held in held)

    def over_floor(sink, name):
        return f"{(coarse_wall[sink][name] - coarse_wall[sink]['floor']) * 1000:+.2f} ms"

    out.append(f"**Coarse tick** ({coarse['tick_ms']} ms; every run started by `rwlock_report "
               f"--run --tick {coarse['tick_ms']}`, which preloads the coarse-timer library and "
               f"checks the narration; {coarse_runs} runs per program and output)\n\n" + table(
                   ["narration to", "ours", "plain C", "floor", "IQR ours / C / floor (ms)",
                    "ours/plain C", "ours − floor", "plain C − floor",
                    "writer took part (ours / C / floor)", "writer's hold, timed (ours / C)"],
                   [[COARSE_SINK_NAMES[s], ms(coarse_wall[s]["ours"]),
                     ms(coarse_wall[s]["plain_c"]), ms(coarse_wall[s]["floor"]),
                     spreads(coarse["wall"], s),
                     ratio(coarse_wall[s]["ours"], coarse_wall[s]["plain_c"], 4),
                     over_floor(s, "ours"), over_floor(s, "plain_c"), took_part(s), hold(s)]
                    for s in coarse["wall"]]))
    return "\n\n".join(out) + "\n"


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    with open(sys.argv[1]) as f:
        sys.stdout.write(report(json.load(f)))


if __name__ == "__main__":
    main()
