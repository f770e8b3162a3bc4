#!/usr/bin/env python3
"""What the ADB commands of zelvobridge-cli cost, next to the bare-adb job and the goals.

Runs whole processes against the adb simulator (tests/sim/adb) with 50 missions, at 0 and 20 ms
per device request, and prints for each command the median wall time, the adb runs and the
device requests (read from the simulator's command log), then the same for bench/adb_baseline.sh.
A command with a goal against bare adb (send) runs by turns with its bare-adb job, and its
"× bare adb" is the median of the pairs' ratios.

    ./bench/adb_cost_bench.py [--cli build/zelvobridge-cli] [--missions 50] [--repeat 5]
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
REPO = os.path.dirname(HERE)
SIM = os.path.join(REPO, "tests", "sim", "adb")
MAKE = os.path.join(REPO, "tests", "sim", "make_demo_device.py")
BASELINE = os.path.join(HERE, "adb_baseline.sh")
SERIAL = "BENCH01"

GOALS = {  # command: (seconds at 20 ms, adb runs, device requests); None = no goal
    "missions": (0.5, 5, None),
    "send": (0.4, None, 5),
    "pull": (0.15, None, 3),
    "download": (0.15, None, 3),
}

# The program's time over the bare-adb job's for the same task (measured in the same run).
RATIO_GOALS = {"send": 2.5}


def log_lines(path):
    try:
        with open(path, encoding="utf-8") as f:
            return [json.loads(line) for line in f if line.strip()]
    except OSError:
        return []


class Device:
    def __init__(self, missions, latency):
        self.dir = tempfile.mkdtemp(prefix="zb_cost_")
        self.root = os.path.join(self.dir, "phone")
        out = subprocess.run([MAKE, self.root, "--missions", str(missions), "--seed", "5"],
                             check=True, capture_output=True, text=True).stdout
        self.missions = [json.loads(line) for line in out.splitlines() if line.strip()]
        self.log = os.path.join(self.dir, "commands.jsonl")
        self.config = os.path.join(self.dir, "sim.json")
        with open(self.config, "w", encoding="utf-8") as f:
            json.dump({"latency_ms": latency, "log": self.log,
                       "devices": [{"serial": SERIAL, "model": "Pixel 7", "root": self.root}]}, f)
        self.env = dict(os.environ, ZELVO_ADB_SIM_CONFIG=self.config, ZELVOBRIDGE_ADB=SIM, ADB=SIM,
                        XDG_DATA_HOME=os.path.join(self.dir, "data"), QT_QPA_PLATFORM="offscreen")

    def host(self, device_path):
        return self.root + device_path[len("/sdcard"):]

    def run(self, argv):
        before = len(log_lines(self.log))
        start = time.perf_counter()
        proc = subprocess.run(argv, env=self.env, capture_output=True, text=True, cwd=self.dir)
        elapsed = time.perf_counter() - start
        entries = log_lines(self.log)[before:]
        if proc.returncode != 0:
            sys.stderr.write(f"{' '.join(argv)} failed ({proc.returncode}):\n{proc.stdout}{proc.stderr}\n")
        return elapsed, len(entries), sum(1 for e in entries if e.get("request"))

    def close(self):
        shutil.rmtree(self.dir, ignore_errors=True)


def measure(device, argv, repeat, prepare=None):
    runs = []
    for _ in range(repeat):
        if prepare:
            prepare()
        runs.append(device.run(argv))
    return statistics.median(r[0] for r in runs), max(r[1] for r in runs), max(r[2] for r in runs)


def measure_paired(device, argv, bare_argv, repeat):
    """The program and the bare-adb job run by turns, so that both see the same machine; the ratio
    is the median of the ratios of the pairs (a burst of load then costs one pair, not the
    whole column)."""
    program, bare = [], []
    for _ in range(repeat):
        program.append(device.run(argv))
        bare.append(device.run(bare_argv))
    ratio = statistics.median(p[0] / b[0] for p, b in zip(program, bare) if b[0] > 0)
    summary = lambda runs: (statistics.median(r[0] for r in runs), max(r[1] for r in runs), max(r[2] for r in runs))
    return summary(program), summary(bare), ratio


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--cli", default=os.path.join(REPO, "build", "zelvobridge-cli"))
    parser.add_argument("--missions", type=int, default=50)
    parser.add_argument("--repeat", type=int, default=5)
    args = parser.parse_args()

    rows = []
    ratios = {}
    for latency in (0, 20):
        device = Device(args.missions, latency)
        try:
            mission = device.missions[0]
            uuid = mission["uuid"]
            local = os.path.join(device.dir, "local.kmz")
            shutil.copyfile(device.host(device.missions[1]["kmz"]), local)
            out_kmz = os.path.join(device.dir, "out.kmz")
            folder = os.path.join(device.dir, "missions")
            os.makedirs(folder, exist_ok=True)

            def clear_folder():
                for name in os.listdir(folder):
                    os.remove(os.path.join(folder, name))

            cli = args.cli
            commands = [
                ("missions", [cli, "missions", SERIAL], None),
                ("send", [cli, "send", SERIAL, local, uuid, "--yes"], None),
                ("pull", [cli, "pull", SERIAL, uuid, out_kmz], None),
                ("download", [cli, "download", SERIAL, uuid, folder, "--yes"], clear_folder),
            ]
            bare_rows = []
            for name, argv, prepare in commands:
                bare_argv = ["sh", BASELINE, name, SERIAL, mission["kmz"], local, os.path.join(device.dir, "base")]
                if name in RATIO_GOALS:
                    (t, runs, requests), (bt, bruns, brequests), ratio = measure_paired(device, argv, bare_argv, args.repeat)
                    ratios[(latency, name)] = ratio
                    bare_rows.append((latency, "bare adb", name, bt, bruns, brequests))
                else:
                    t, runs, requests = measure(device, argv, args.repeat, prepare)
                    if name in ("missions", "pull"):
                        bare_rows.append((latency, "bare adb", name) + measure(device, bare_argv, args.repeat))
                rows.append((latency, "program", name, t, runs, requests))
            rows.extend(sorted(bare_rows, key=lambda r: ("missions", "send", "pull").index(r[2])))
        finally:
            device.close()

    print(f"{args.missions} missions, adb simulator, median of {args.repeat} whole-process runs\n")
    bare = {(latency, name): t for latency, who, name, t, _, _ in rows if who == "bare adb"}
    print("| ms/request | Who | Command | Time | × bare adb | adb runs | Device requests | Goal (at 20 ms) |")
    print("|---|---|---|---|---|---|---|---|")
    for latency, who, name, t, runs, requests in rows:
        goal = ""
        ratio = ""
        if who == "program":
            seconds, max_runs, max_requests = GOALS[name]
            parts = [f"≤ {seconds} s"]
            if name in RATIO_GOALS:
                parts.append(f"≤ {RATIO_GOALS[name]}× bare adb")
            if max_runs is not None:
                parts.append(f"≤ {max_runs} runs")
            if max_requests is not None:
                parts.append(f"≤ {max_requests} requests")
            goal = ", ".join(parts)
            if (latency, name) in ratios:
                ratio = f"{ratios[(latency, name)]:.2f}× (paired)"
            elif (latency, name) in bare and bare[(latency, name)] > 0:
                ratio = f"{t / bare[(latency, name)]:.2f}×"
        print(f"| {latency} | {who} | {name} | {t:.3f} s | {ratio} | {runs} | {requests} | {goal} |")


if __name__ == "__main__":
    main()
