#!/usr/bin/env python3
"""Listing a device with thousands of mission folders: `zelvobridge-cli missions` over the adb
simulator (tests/sim/adb) with 3,001 missions, at 0 and 20 ms per device request.

Prints, per latency, the median wall time, whether every mission was listed, the adb runs and
device requests (from the simulator's command log), and, from one run under strace, the programs
the device shell started: the folder scan must start none per mission folder.

    ./bench/adb_scale_bench.py [--cli build/zelvobridge-cli] [--missions 3001] [--repeat 3]
"""

import argparse
import collections
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

from adb_cost_bench import log_lines  # the simulator's command log, shared with the cost bench

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SIM = os.path.join(REPO, "tests", "sim", "adb")
MAKE = os.path.join(REPO, "tests", "sim", "make_demo_device.py")
SERIAL = "SCALE01"
# What the simulator itself starts for every adb run (the stand-in client and the device's shell).
SIMULATOR_PROGRAMS = {"adb", "python3", "sh", "dash"}


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(REPO, "build", "zelvobridge-cli"))
    parser.add_argument("--missions", type=int, default=3001)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    work = tempfile.mkdtemp(prefix="zb_scale_")
    try:
        root = os.path.join(work, "phone")
        started = time.perf_counter()
        out = subprocess.run([MAKE, root, "--missions", str(args.missions), "--seed", "7"],
                             check=True, capture_output=True, text=True).stdout
        made = {json.loads(line)["uuid"] for line in out.splitlines() if line.strip()}
        print(f"made {len(made)} missions in {time.perf_counter() - started:.1f} s\n")
        rows = []
        for latency in (0, 20):
            log = os.path.join(work, f"commands_{latency}.jsonl")
            config = os.path.join(work, f"sim_{latency}.json")
            with open(config, "w", encoding="utf-8") as f:
                json.dump({"latency_ms": latency, "log": log,
                           "devices": [{"serial": SERIAL, "model": "Pixel 7", "root": root}]}, f)
            env = dict(os.environ, ZELVO_ADB_SIM_CONFIG=config, ZELVOBRIDGE_ADB=SIM,
                       XDG_DATA_HOME=os.path.join(work, "data"), QT_QPA_PLATFORM="offscreen")
            argv = [args.cli, "missions", SERIAL, "--json"]
            times, listed, runs, requests = [], 0, 0, 0
            for _ in range(args.repeat):
                before = len(log_lines(log))
                start = time.perf_counter()
                proc = subprocess.run(argv, env=env, capture_output=True, text=True)
                times.append(time.perf_counter() - start)
                if proc.returncode != 0:
                    sys.stderr.write(f"missions failed ({proc.returncode}):\n{proc.stderr}\n")
                entries = log_lines(log)[before:]
                runs = len(entries)
                requests = sum(1 for e in entries if e.get("request"))
                try:
                    listed = len({m["uuid"] for m in json.loads(proc.stdout)} & made)
                except ValueError:
                    listed = 0
            rows.append((latency, statistics.median(times), listed, runs, requests))

        # Which programs a listing starts, counted from the execve calls of one run.
        trace = os.path.join(work, "trace")
        if shutil.which("strace"):
            subprocess.run(["strace", "-f", "-qq", "-e", "trace=execve", "-e", "signal=none", "-o", trace,
                            args.cli, "missions", SERIAL, "--json"], env=env, capture_output=True)
            started_programs = collections.Counter()
            with open(trace, encoding="utf-8", errors="replace") as f:
                for line in f:
                    if "execve(" in line and "= 0" in line:
                        path = line.split("execve(\"", 1)[1].split("\"", 1)[0]
                        started_programs[os.path.basename(path)] += 1
        else:
            started_programs = None

        print(f"{args.missions} mission folders, adb simulator, median of {args.repeat} whole-process runs\n")
        print("| ms/request | Time | Missions listed | adb runs | Device requests |")
        print("|---|---|---|---|---|")
        for latency, t, listed, runs, requests in rows:
            print(f"| {latency} | {t:.3f} s | {listed} / {len(made)} | {runs} | {requests} |")
        if started_programs is not None:
            device_side = {k: v for k, v in started_programs.items()
                           if k not in SIMULATOR_PROGRAMS and k != os.path.basename(args.cli)}
            print("\nPrograms started on the device side during one listing (strace):",
                  ", ".join(f"{k} {v}" for k, v in sorted(device_side.items())) or "none")
            print("Per mission folder:", f"{sum(device_side.values()) / max(1, args.missions):.3f}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
