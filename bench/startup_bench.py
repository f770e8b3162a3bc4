#!/usr/bin/env python3
"""Start-up benchmark: time from process start to the main window's first paint, under Xvfb.

Usage: xvfb-run -a python3 bench/startup_bench.py BUILD_DIR [RUNS]
Each run uses a fresh application-support folder, so nothing is cached between runs.
"""
import os, statistics, subprocess, sys, tempfile, time

build = sys.argv[1] if len(sys.argv) > 1 else "build/relwithdebinfo"
runs = int(sys.argv[2]) if len(sys.argv) > 2 else 9
exe = os.path.join(build, "ZelvoBridge")
times = []
for _ in range(runs):
    with tempfile.TemporaryDirectory() as home:
        env = dict(os.environ, ZELVOBRIDGE_STARTUP_PROBE="1", XDG_DATA_HOME=home, HOME=home, PATH="/usr/bin:/bin")
        start = time.perf_counter()
        proc = subprocess.Popen([exe], stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, text=True)
        for line in proc.stdout:
            if "zelvobridge-window-shown" in line:
                times.append((time.perf_counter() - start) * 1000)
                break
        proc.wait(timeout=30)
times.sort()
print(f"runs={len(times)} median={statistics.median(times):.0f} ms min={times[0]:.0f} ms max={times[-1]:.0f} ms")
