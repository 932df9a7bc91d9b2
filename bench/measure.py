#!/usr/bin/env python3
"""Measures rwlock_exercise against its two yardsticks and saves the raw figures.

bench/run builds the three programs and starts this; bench/report.py turns the
saved figures into Markdown. Every program it runs is named by the build:
rwlock_under_test.json (the program, rwlock_report and the coarse-timer
library) and bench_yardsticks.json (the yardsticks). The three run in turn, in
changing order, so that a change in the machine's load falls on all of them
alike:

- wall time: hyperfine, a few runs of each program per round, many rounds;
- CPU time (user + system): the kernel's rusage of each run, read with wait4,
  since /usr/bin/time prints it only in steps of 10 ms;
- peak resident memory: /usr/bin/time -v;
- instructions outside the sleeps: callgrind's total less what usleep itself
  executed (its inclusive count), one run per program, as the count does not
  depend on the machine's load;
each with standard output going to a pipe, to a file and to a pseudo-terminal,
and then wall time once more under a coarse tick, where the writer thread gets
the lock in the middle of the reader's loop: each run started by rwlock_report
--run --tick, which preloads the coarse-timer library, checks that it keeps
the tick and reports the run, with the narration on a terminal or to a file.

Before it measures, it checks with rwlock_report (--format json) that ours and
the plain-C program each narrate a whole run, and so alike, and that the floor
writes nothing, so that the figures compare the same work; and under the tick,
that the writer of ours and of plain C took part and the floor wrote nothing.
"""

import argparse
import errno
import itertools
import json
import os
import platform
import re
import shlex
import subprocess
import sys
import tempfile
import time

PROGRAMS = ("ours", "plain_c", "floor")
SINKS = ("pipe", "file", "pty")

# rwlock_report's --sink for the narration under the coarse tick.
COARSE_SINKS = ("terminal", "file")

# A coarse tick of a few milliseconds, rwlock_report --tick's unit: each 1 ms
# hold then lasts a tick, and the writer asks for the lock halfway through the
# reader's loop.
COARSE_TICK_MS = 4


class BenchError(Exception):
    pass


def program_contract():
    """The program's texts and constants, as preload/program_contract.h defines them."""
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "preload",
                        "program_contract.h")
    with open(path) as f:
        return {name: json.loads(value)
                for name, value in re.findall(r'^#define RWLOCK_(\w+) ("[^"\n]*"|\d+)$', f.read(),
                                              re.MULTILINE)}


CONTRACT = program_contract()


# --- running a program with its standard output on a given sink -------------

def run(argv, sink, scratch, stderr=None):
    """Runs argv to the end with stdout on a pipe, a file or a pseudo-terminal.

    Returns (stdout as text, exit status, rusage of the child)."""
    stdout_fd = None
    file_path = os.path.join(scratch, "stdout.txt")
    if sink == "pipe":
        stdout = subprocess.PIPE
    elif sink == "file":
        stdout = open(file_path, "wb")
    else:
        master, stdout_fd = os.openpty()
        stdout = stdout_fd
    try:
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr)
    finally:
        if sink == "file":
            stdout.close()
        elif sink == "pty":
            os.close(stdout_fd)
    if sink == "pipe":
        output = proc.stdout.read()
        proc.stdout.close()
    elif sink == "pty":
        output = drain_pty(master)
    _, status, rusage = os.wait4(proc.pid, 0)
    proc.returncode = os.waitstatus_to_exitcode(status)  # reaped here, not by Popen
    if sink == "file":
        with open(file_path, "rb") as f:
            output = f.read()
    text = output.decode(errors="replace").replace("\r\n", "\n")
    return text, proc.returncode, rusage


def drain_pty(master):
    """Reads a pseudo-terminal's output until every writer has closed it."""
    chunks = []
    try:
        while True:
            try:
                chunk = os.read(master, 65536)
            except OSError as e:  # EIO: the last writer has gone
                if e.errno != errno.EIO:
                    raise
                break
            if not chunk:
                break
            chunks.append(chunk)
    finally:
        os.close(master)
    return b"".join(chunks)


def run_ok(argv, sink, scratch, stderr=None):
    text, status, rusage = run(argv, sink, scratch, stderr)
    if status != 0:
        raise BenchError(f"{' '.join(argv)} ended with status {status} (stdout to {sink})")
    return text, rusage


# --- the narration check -----------------------------------------------------


def narration_report(text, rwlock_report):
    """rwlock_report's JSON object for a narration: its verdict, summary and lines."""
    done = subprocess.run([rwlock_report, "--format", "json", "-"], input=text.encode(),
                          capture_output=True)
    if done.returncode not in (0, 1):
        raise BenchError(f"{rwlock_report} ended with status {done.returncode}: "
                         f"{done.stderr.decode(errors='replace').strip()}")
    report = json.loads(done.stdout)
    if report.get("format") != "rwlock_report/1":
        raise BenchError(f"{rwlock_report} writes JSON of format {report.get('format')!r}")
    return report


def narration_fault(text, rwlock_report):
    """Why a narration is no whole run of the program, or None.

    A narration that keeps the program's rules has main's lines, all of them,
    in their one order, and a start of the writer's fixed sequence: two that
    keep them narrate alike, but for where the process ended the writer."""
    report = narration_report(text, rwlock_report)
    if report["verdict"] != "keeps":
        return report["break"]["message"]
    if report["summary"]["create_failed"]:
        return "the writer thread could not be created"
    return None


def prove_narration_check(sample, rwlock_report):
    """The check must fire on a changed text and on a changed order."""
    lines = sample.splitlines()
    main_tag = CONTRACT["TEXT_MAIN_EXIT"].split(" ")[0]
    writer_tag = CONTRACT["TEXT_WRITER_START"].split(" ")[0]
    first_main = next(i for i, line in enumerate(lines) if line.startswith(main_tag))
    first_writer = next(i for i, line in enumerate(lines) if line.startswith(writer_tag))
    exit_line = lines.index(CONTRACT["TEXT_MAIN_EXIT"])
    faults = {
        "a main text changed": replace_line(lines, first_main + 1, lines[first_main + 1] + " "),
        "a writer text changed": replace_line(lines, first_writer, lines[first_writer][:-1]),
        "two main lines swapped": swap_lines(lines, first_main, first_main + 1),
        "main's last line lost": "\n".join(lines[:exit_line] + lines[exit_line + 1 :]),
    }
    if narration_fault(sample, rwlock_report) is not None:
        raise BenchError("the narration check rejects our own narration")
    for fault, changed in faults.items():
        if narration_fault(changed, rwlock_report) is None:
            raise BenchError(f"the narration check misses {fault}")


def replace_line(lines, index, text):
    return "\n".join(lines[:index] + [text] + lines[index + 1 :])


def swap_lines(lines, i, j):
    swapped = list(lines)
    swapped[i], swapped[j] = swapped[j], swapped[i]
    return "\n".join(swapped)


def check_narrations(paths, scratch, sink):
    """Runs each program once; ours and plain C must narrate whole runs, the floor not at all."""
    texts = {name: run_ok([paths[name]], sink, scratch)[0] for name in PROGRAMS}
    for name in ("ours", "plain_c"):
        fault = narration_fault(texts[name], paths["rwlock_report"])
        if fault is not None:
            raise BenchError(f"bench_{name} does not narrate a whole run ({sink}): {fault}")
    if texts["floor"]:
        raise BenchError("bench_floor writes to stdout")
    return texts


# --- the measurements --------------------------------------------------------


# Round r runs the programs in the r-th of all their orders, so that in time
# each comes first, last, and right after each of the others as often (what
# one run leaves behind, in caches or the file system, then falls on all alike).
ORDERS = list(itertools.permutations(PROGRAMS))


def in_turn(round_number):
    return ORDERS[round_number % len(ORDERS)]


def hyperfine_round(commands, order, sink, runs, scratch, statuses=None):
    """Wall times in seconds of each command's runs (one hyperfine call each), in order.

    commands maps a program's name to the argv that runs it; each run must end
    with the program's status in statuses (default 0). Only a command that is
    to end with another status is run with --ignore-failure, and its runs'
    statuses are then checked one by one."""
    export = os.path.join(scratch, "hyperfine.json")
    output = {"pipe": "pipe", "file": os.path.join(scratch, "hyperfine-stdout.txt"),
              "pty": "inherit"}
    times = {}
    for name in order:
        status = (statuses or {}).get(name, 0)
        argv = ["hyperfine", "-N", "--style", "none", "--warmup", "1", "--runs", str(runs),
                f"--output={output[sink]}", "--export-json", export]
        if status != 0:
            argv.append("--ignore-failure")
        # Even with -N, hyperfine splits the command into words as a shell would.
        argv.append(shlex.join(commands[name]))
        # For the pseudo-terminal, hyperfine's own stdout is one, and its runs inherit it.
        # Its warnings (outliers, on a shared machine) go to stderr, shown only on failure.
        with tempfile.TemporaryFile(mode="w+") as stderr:
            try:
                run_ok(argv, "pty" if sink == "pty" else "pipe", scratch, stderr)
            except BenchError:
                stderr.seek(0)
                sys.stderr.write(stderr.read())
                raise
        with open(export) as f:
            result = json.load(f)["results"][0]
        if any(code != status for code in result["exit_codes"]):
            raise BenchError(f"{shlex.join(commands[name])} ended with statuses "
                             f"{result['exit_codes']}, not {status}")
        times[name] = result["times"]
    return times


def measure_wall(setups, rounds, runs, scratch, statuses=None):
    """Wall times of every program in each setup, the setups in turn within each round.

    setups maps a setup's name to where hyperfine sends its runs' stdout (a
    sink) and the argv of each program."""
    wall = {setup: {name: [] for name in PROGRAMS} for setup in setups}
    for r in range(rounds):
        for setup, (sink, commands) in setups.items():
            round_times = hyperfine_round(commands, in_turn(r), sink, runs, scratch, statuses)
            for name, times in round_times.items():
                wall[setup][name].extend(times)
    return wall


def peak_rss_kib(path, sink, scratch):
    report = os.path.join(scratch, "time-v.txt")
    run_ok(["/usr/bin/time", "-v", "-o", report, path], sink, scratch)
    with open(report) as f:
        match = re.search(r"Maximum resident set size \(kbytes\): (\d+)", f.read())
    if not match:
        raise BenchError("/usr/bin/time -v reported no peak resident set size")
    return int(match.group(1))


def measure_in_turn(paths, rounds, scratch, measure):
    """measure(path, sink) for every program and sink, each round in another order."""
    figures = {sink: {name: [] for name in PROGRAMS} for sink in SINKS}
    for r in range(rounds):
        for sink in SINKS:
            for name in in_turn(r):
                figures[sink][name].append(measure(paths[name], sink))
    return figures


def cpu_seconds(path, sink, scratch):
    _, usage = run_ok([path], sink, scratch)
    return usage.ru_utime + usage.ru_stime


def instruction_counts(path, sink, scratch):
    """Callgrind's total and usleep's inclusive instruction counts for one run."""
    out = os.path.join(scratch, "callgrind.out")
    run_ok(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}",
            f"--log-file={os.path.join(scratch, 'callgrind.log')}", path], sink, scratch)
    with open(out) as f:
        totals = re.search(r"^totals: (\d+)", f.read(), re.MULTILINE)
    annotated = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                               check=True, capture_output=True, text=True).stdout
    # One line per function: "  9,053 ( 2.20%)  file:usleep [libc.so.6]".
    in_usleep = re.search(r"^\s*([\d,]+) \(.*?:usleep(@\S*)? \[", annotated, re.MULTILINE)
    if not totals or not in_usleep:
        raise BenchError(f"callgrind gave no total or no usleep count for {path}")
    total = int(totals.group(1))
    return {"total": total, "in_usleep": int(in_usleep.group(1).replace(",", ""))}


def measure_instructions(paths, scratch):
    return {sink: {name: instruction_counts(paths[name], sink, scratch) for name in PROGRAMS}
            for sink in SINKS}


def coarse_run(paths, name, sink):
    """rwlock_report's command that runs a program under the coarse tick."""
    return [paths["rwlock_report"], "--run", "--program", paths[name], "--tick",
            str(COARSE_TICK_MS), "--coarse-timer", paths["coarse_timer"], "--sink", sink,
            "--format", "json"]


# rwlock_report's status for a run whose narration keeps the rules, and for
# one that breaks them: the floor's, which writes nothing.
KEEPS, BREAKS = 0, 1
COARSE_STATUSES = {"ours": KEEPS, "plain_c": KEEPS, "floor": BREAKS}


def check_coarse_run(paths, name, sink):
    """Runs a program under the coarse tick once and checks rwlock_report's word on it.

    Ours and plain C must keep the rules with the writer taking part, which it
    does only if the tick slowed the reader's loop; the floor must break them
    for one reason only, that it wrote nothing. Returns the report's summary."""
    done = subprocess.run(coarse_run(paths, name, sink), stdin=subprocess.DEVNULL,
                          capture_output=True)
    command = shlex.join(coarse_run(paths, name, sink))
    errors = done.stderr.decode(errors="replace").strip()
    if done.returncode != COARSE_STATUSES[name]:
        raise BenchError(f"{command} ended with status {done.returncode}: {errors}")
    try:
        report = json.loads(done.stdout)
        run, summary = report["source"]["run"], report["summary"]
        if run["tick_ms"] != COARSE_TICK_MS or run["sink"] != sink or run["exit_status"] != 0:
            raise BenchError(f"{command} did not run as asked: {run['line']}")
        if name == "floor":
            if report["break"]["kind"] != "exit mismatch" or summary["lines"] != 0:
                raise BenchError(f"{command}: {report['break']['message']}")
        elif not summary["writer_released"]:
            raise BenchError(f"{command}: the writer did not take part: {run['line']}")
    except (ValueError, KeyError, TypeError) as error:
        raise BenchError(f"{command} wrote no report as expected ({error!r}): {errors}")
    return summary


def measure_coarse(paths, rounds, runs, scratch):
    """Wall times under the coarse tick, each run started and reported by rwlock_report.

    rwlock_report's own stdout, its report, goes to a pipe; the program's goes
    where --sink says."""
    summaries = {sink: {name: check_coarse_run(paths, name, sink) for name in PROGRAMS}
                 for sink in COARSE_SINKS}
    setups = {sink: ("pipe", {name: coarse_run(paths, name, sink) for name in PROGRAMS})
              for sink in COARSE_SINKS}
    return {
        "tick_ms": COARSE_TICK_MS,
        "writer_took_part": {sink: {name: summary["writer_released"]
                                    for name, summary in by_name.items()}
                             for sink, by_name in summaries.items()},
        # As rwlock_report timed it from the lines' arrival in the check's run;
        # null to a file, whose lines are not timed.
        "writer_hold_ms": {sink: {name: summary["writer_hold_ms"]
                                  for name, summary in by_name.items()}
                           for sink, by_name in summaries.items()},
        "wall": measure_wall(setups, rounds, runs, scratch, COARSE_STATUSES),
    }


# --- the machine -------------------------------------------------------------


def first_line(argv):
    try:
        done = subprocess.run(argv, capture_output=True, text=True, check=True)
        return done.stdout.splitlines()[0]
    except (OSError, subprocess.CalledProcessError, IndexError):
        return "unknown"


def cmake_cache_value(build_dir, key):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        match = re.search(rf"^{key}:[A-Z]+=(.*)$", f.read(), re.MULTILINE)
    return match.group(1) if match else "unknown"


def machine(build_dir):
    with open("/proc/cpuinfo") as f:
        model = re.search(r"^model name\s*:\s*(.*)$", f.read(), re.MULTILINE)
    return {
        "cpu": model.group(1) if model else platform.machine(),
        "cores": os.cpu_count(),
        "cores_usable": len(os.sched_getaffinity(0)),
        "kernel": platform.release(),
        "libc": os.confstr("CS_GNU_LIBC_VERSION"),
        "compiler": first_line([cmake_cache_value(build_dir, "CMAKE_CXX_COMPILER"), "--version"]),
        "build_type": cmake_cache_value(build_dir, "CMAKE_BUILD_TYPE"),
        "hyperfine": first_line(["hyperfine", "--version"]),
        "valgrind": first_line(["valgrind", "--version"]),
        "load_average_at_start": os.getloadavg()[0],
        "date": time.strftime("%Y-%m-%d %H:%M UTC", time.gmtime()),
    }


def build_paths(build):
    """What the bench runs, as the build names it: the program, rwlock_report and
    the coarse-timer library in its rwlock_under_test.json, the yardsticks in
    bench_yardsticks.json."""
    paths = {}
    for description, fields in (("rwlock_under_test.json", {"ours": "program",
                                                             "rwlock_report": "report",
                                                             "coarse_timer": "coarse_timer"}),
                                ("bench_yardsticks.json", {"plain_c": "plain_c",
                                                           "floor": "floor"})):
        path = os.path.join(build, description)
        try:
            with open(path) as f:
                named = json.load(f)
            paths.update({key: named[field] for key, field in fields.items()})
        except (OSError, ValueError, KeyError, TypeError) as error:
            raise BenchError(f"cannot read {path} ({error!r}): configure and build {build} again")
    # A build whose tick is built into its program (a port that no preloaded
    # library reaches) could not give the yardsticks the same tick.
    if not paths["coarse_timer"]:
        raise BenchError(f"{build} names no coarse-timer library: bench a build for this host")
    for key, path in paths.items():
        if not os.access(path, os.R_OK if key == "coarse_timer" else os.X_OK):
            raise BenchError(f"{path} is missing: build {build} first")
    return paths


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--results", required=True, help="where to save the figures (JSON)")
    parser.add_argument("--quick", action="store_true",
                        help="a few runs only: checks that it all works")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    paths = build_paths(build)
    if args.quick:
        rounds, runs, cpu_rounds, rss_rounds, coarse_rounds, coarse_runs = 1, 3, 2, 1, 1, 2
    else:
        # Whole cycles through the six orders. A run's CPU time is about 2 ms,
        # and half its runs lie in a band 40 % as wide, so a median good to a
        # few per cent takes 150 runs; peak memory varies by a few pages only.
        rounds, runs, cpu_rounds, rss_rounds, coarse_rounds, coarse_runs = 12, 9, 150, 24, 6, 4

    with tempfile.TemporaryDirectory(dir=build) as scratch:
        texts = {sink: check_narrations(paths, scratch, sink=sink) for sink in SINKS}
        prove_narration_check(texts["pipe"]["ours"], paths["rwlock_report"])
        print("narrations alike; measuring", file=sys.stderr)
        results = {
            "machine": machine(build),
            "quick": args.quick,
            "wall": measure_wall({sink: (sink, {name: [paths[name]] for name in PROGRAMS})
                                  for sink in SINKS}, rounds, runs, scratch),
        }
        results["cpu"] = measure_in_turn(paths, cpu_rounds, scratch,
                                         lambda path, sink: cpu_seconds(path, sink, scratch))
        results["rss_kib"] = measure_in_turn(paths, rss_rounds, scratch,
                                             lambda path, sink: peak_rss_kib(path, sink, scratch))
        results["instructions"] = measure_instructions(paths, scratch)
        results["coarse"] = measure_coarse(paths, coarse_rounds, coarse_runs, scratch)

    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
