#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the first paint of the main window, under Xvfb,
side by side with a bare Qt Widgets window (bench/bare_window.cpp) as the yardstick.

Usage: xvfb-run -a python3 bench/startup_bench.py BUILD_DIR [RUNS] [--also NAME=EXE]... [--cpu N]

BUILD_DIR must be configured with -DZELVO_BUILD_BENCH=ON (it holds bench/bare_window). Every round
runs each program once, in turn, so that the machine's load falls on all of them alike; --also adds
another build of the program (an older one, say) to the rounds. Each run uses a fresh
application-support folder, so nothing is cached between runs. --cpu pins every run to one core.
The goal: the program's median at most 1.5 times the bare window's.
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

GOAL_RATIO = 1.5


def first_paint_ms(exe, cpu):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, ZELVOBRIDGE_STARTUP_PROBE="1", XDG_DATA_HOME=home, HOME=home, PATH="/usr/bin:/bin",
                   ZELVOBRIDGE_SERVER_URL="")
        command = ([] if cpu is None else ["taskset", "-c", str(cpu)]) + [exe]
        start = time.perf_counter()
        proc = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        shown = None
        for line in proc.stdout:
            if "zelvobridge-window-shown" in line:
                shown = (time.perf_counter() - start) * 1000
                break
        proc.wait(timeout=30)
        return shown


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build/relwithdebinfo")
    parser.add_argument("runs", nargs="?", type=int, default=9)
    parser.add_argument("--also", action="append", default=[], metavar="NAME=EXE")
    parser.add_argument("--cpu", type=int, default=None)
    args = parser.parse_args()
    programs = [("bare window", os.path.join(args.build, "bench", "bare_window")),
                ("ZelvoBridge", os.path.join(args.build, "ZelvoBridge"))]
    programs += [tuple(item.split("=", 1)) for item in args.also]
    for name, exe in programs:
        if not os.access(exe, os.X_OK):
            raise SystemExit(f"no program at {exe} ({name})")
    times = {name: [] for name, _ in programs}
    first_paint_ms(programs[0][1], args.cpu)   # warms the file cache for everyone
    for _ in range(args.runs):
        for name, exe in programs:
            shown = first_paint_ms(exe, args.cpu)
            if shown is not None:
                times[name].append(shown)
    load = os.getloadavg()[0]
    bare = statistics.median(times["bare window"])
    print(f"{args.runs} rounds, load average {load:.1f}" + ("" if args.cpu is None else f", pinned to CPU {args.cpu}"))
    for name, _ in programs:
        t = sorted(times[name])
        if not t:
            print(f"{name}: never painted")
            continue
        median = statistics.median(t)
        line = f"{name}: median {median:.0f} ms, min {t[0]:.0f} ms, max {t[-1]:.0f} ms"
        if name != "bare window":
            ratio = median / bare
            line += f"; {ratio:.2f}x the bare window (goal {GOAL_RATIO}x: {'met' if ratio <= GOAL_RATIO else 'MISSED'})"
        print(line)


if __name__ == "__main__":
    main()
