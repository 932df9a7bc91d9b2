#!/usr/bin/env python3
"""Measures rwlock_exercise against its two yardsticks and saves the raw figures.

bench/run builds the three programs and starts this; bench/report.py turns the
saved figures into Markdown. The three run in turn, in changing order, so that
a change in the machine's load falls on all of them alike:

- wall time: hyperfine, a few runs of each program per round, many rounds;
- CPU time (user + system): the kernel's rusage of each run, read with wait4,
  since /usr/bin/time prints it only in steps of 10 ms;
- peak resident memory: /usr/bin/time -v;
- instructions outside the sleeps: callgrind's total less what usleep itself
  executed (its inclusive count), one run per program, as the count does not
  depend on the machine's load;
each with standard output going to a pipe, to a file and to a pseudo-terminal,
and then wall time once more with the coarse-timer library preloaded, where
the writer thread gets the lock in the middle of the reader's loop.

Before it measures, it checks with rwlock_report (--format json) that ours and
the plain-C program each narrate a whole run, and so alike, and that the floor
writes nothing, so that the figures compare the same work.
"""

import argparse
import errno
import itertools
import json
import math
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

# What the programs sleep, in microseconds; the sum of the sleeps on the
# critical path under the coarse timer is worked out from these.
READER_ITERATIONS = 100
READER_HOLD_US = 1000
WRITER_DELAY_US = 200000
WRITER_HOLD_US = 100000

# A coarse tick of a few milliseconds: each 1 ms hold then lasts 4 ms, the
# reader's loop 400 ms, and the writer asks for the lock at 200 ms, halfway.
COARSE_TICK_US = 4000

class BenchError(Exception):
    pass


# --- running a program with its standard output on a given sink -------------

# Descriptors of the preloaded libraries, open for the whole measurement and
# passed on to every program run() starts; see preload_name.
PRELOAD_DESCRIPTORS = []


def preload_name(library):
    """The name under which the loader can preload library.

    The loader splits LD_PRELOAD at colons and white space and knows no escape,
    so a library whose path holds one is named by a descriptor of it that every
    program run() starts, through hyperfine too, inherits and opens as its own
    /proc/self/fd/N (as tests/support/child.cpp does for the test bench)."""
    if not any(c in library for c in ": \t\n\v\f\r"):
        return library
    fd = os.open(library, os.O_RDONLY)
    PRELOAD_DESCRIPTORS.append(fd)
    return f"/proc/self/fd/{fd}"



def run(argv, sink, scratch, env=None, stderr=None):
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
        proc = subprocess.Popen(argv, stdin=subprocess.DEVNULL, stdout=stdout, stderr=stderr,
                                env=env, pass_fds=PRELOAD_DESCRIPTORS)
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


def run_ok(argv, sink, scratch, env=None, stderr=None):
    text, status, rusage = run(argv, sink, scratch, env, stderr)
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
    first_main = next(i for i, line in enumerate(lines) if line.startswith("[main]"))
    first_writer = next(i for i, line in enumerate(lines) if line.startswith("[Thread]"))
    exit_line = lines.index("[main] Exit")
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


def check_narrations(paths, scratch, env=None, sink="pipe"):
    """Runs each program once; ours and plain C must narrate whole runs, the floor not at all."""
    texts = {name: run_ok([paths[name]], sink, scratch, env)[0] for name in PROGRAMS}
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


def hyperfine_round(paths, order, sink, runs, scratch, env=None):
    """Wall times in seconds of one hyperfine run over the programs in order."""
    export = os.path.join(scratch, "hyperfine.json")
    output = {"pipe": "pipe", "file": os.path.join(scratch, "hyperfine-stdout.txt"),
              "pty": "inherit"}
    argv = ["hyperfine", "-N", "--style", "none", "--warmup", "1", "--runs", str(runs),
            f"--output={output[sink]}", "--export-json", export]
    # Even with -N, hyperfine splits each command into words as a shell would.
    argv += [shlex.quote(paths[name]) for name in order]
    # For the pseudo-terminal, hyperfine's own stdout is one, and its runs inherit it.
    # Its warnings (outliers, on a shared machine) go to stderr, shown only on failure.
    with tempfile.TemporaryFile(mode="w+") as stderr:
        try:
            run_ok(argv, "pty" if sink == "pty" else "pipe", scratch, env, stderr)
        except BenchError:
            stderr.seek(0)
            sys.stderr.write(stderr.read())
            raise
    with open(export) as f:
        results = json.load(f)["results"]
    return {name: result["times"] for name, result in zip(order, results)}


def measure_wall(paths, sinks, rounds, runs, scratch, env=None):
    wall = {sink: {name: [] for name in PROGRAMS} for sink in sinks}
    for r in range(rounds):
        for sink in sinks:
            for name, times in hyperfine_round(paths, in_turn(r), sink, runs, scratch, env).items():
                wall[sink][name].extend(times)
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


def round_up_to_tick(us, tick_us):
    return math.ceil(us / tick_us) * tick_us


def critical_path_sleeps_us(tick_us, writer_takes_part):
    """The sum of the sleeps that the reader's loop waits through, one after another.

    The reader's 100 holds come one after another. When the writer's request
    falls inside the loop, it waits only for the hold the reader is in, which
    is on the path already; the reader's next request then waits through the
    writer's whole hold. The writer's delay runs beside the loop."""
    path = READER_ITERATIONS * round_up_to_tick(READER_HOLD_US, tick_us)
    if writer_takes_part:
        path += round_up_to_tick(WRITER_HOLD_US, tick_us)
    return path


def measure_coarse(paths, rounds, runs, scratch, coarse_timer):
    env = dict(os.environ, LD_PRELOAD=preload_name(coarse_timer),
               RWLOCK_COARSE_TIMER_TICK_US=str(COARSE_TICK_US))
    texts = check_narrations(paths, scratch, env)
    reader_loop_us = READER_ITERATIONS * round_up_to_tick(READER_HOLD_US, COARSE_TICK_US)
    writer_requests_in_loop = round_up_to_tick(WRITER_DELAY_US, COARSE_TICK_US) < reader_loop_us
    took_part = {}
    for name in ("ours", "plain_c"):
        # Nothing follows "[main] Exit", so a writer that released the lock did so within the loop.
        summary = narration_report(texts[name], paths["rwlock_report"])["summary"]
        took_part[name] = summary["writer_released"]
        if took_part[name] != writer_requests_in_loop:
            raise BenchError(f"under a {COARSE_TICK_US} us tick the writer of {name} "
                             f"{'did not take' if writer_requests_in_loop else 'took'} part")
    took_part["floor"] = False
    wall = measure_wall(paths, ["pipe"], rounds, runs, scratch, env)["pipe"]
    return {
        "tick_us": COARSE_TICK_US,
        "writer_took_part": took_part,
        "critical_path_us": {name: critical_path_sleeps_us(COARSE_TICK_US, took_part[name])
                             for name in PROGRAMS},
        "wall": wall,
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


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--build-dir", required=True)
    parser.add_argument("--results", required=True, help="where to save the figures (JSON)")
    parser.add_argument("--quick", action="store_true",
                        help="a few runs only: checks that it all works")
    args = parser.parse_args()

    build = os.path.abspath(args.build_dir)
    paths = {
        "ours": os.path.join(build, "src", "rwlock_exercise"),
        "plain_c": os.path.join(build, "bench", "bench_plain_c"),
        "floor": os.path.join(build, "bench", "bench_floor"),
        "rwlock_report": os.path.join(build, "tools", "rwlock_report"),
    }
    coarse_timer = os.path.join(build, "preload", "libcoarse_timer.so")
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
            "wall": measure_wall(paths, SINKS, rounds, runs, scratch),
        }
        results["cpu"] = measure_in_turn(paths, cpu_rounds, scratch,
                                         lambda path, sink: cpu_seconds(path, sink, scratch))
        results["rss_kib"] = measure_in_turn(paths, rss_rounds, scratch,
                                             lambda path, sink: peak_rss_kib(path, sink, scratch))
        results["instructions"] = measure_instructions(paths, scratch)
        results["coarse"] = measure_coarse(paths, coarse_rounds, coarse_runs, scratch, coarse_timer)

    with open(args.results, "w") as f:
        json.dump(results, f, indent=1)


if __name__ == "__main__":
    try:
        main()
    except BenchError as e:
        print(f"bench: {e}", file=sys.stderr)
        sys.exit(1)
