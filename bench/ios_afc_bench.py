#!/usr/bin/env python3
"""Times what a user waits for with an iPhone, over the simulated iPhone (our afcclient serving a
folder): listing 50 missions (with their waypoint counts), sending one and pulling one, all
through zelvobridge-cli, with the number of afcclient runs each costs; and listing the devices
when idevice_id reports a flood of UDIDs.

    bench/ios_afc_bench.py BUILD_DIR [--missions 50] [--latency-ms 0] [--runs 5] [--udids 2000]

--latency-ms adds a wait before every afcclient command, standing in for the phone's round trip.
"""
import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.realpath(__file__)))
SIM = os.path.join(ROOT, "tests", "sim")
UDID = "00008110-000A1B2C3D4E5F60"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("build_dir")
    parser.add_argument("--missions", type=int, default=50)
    parser.add_argument("--latency-ms", type=int, default=0)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--udids", type=int, default=2000)
    args = parser.parse_args()
    cli = os.path.join(args.build_dir, "zelvobridge-cli")
    afcclient = os.path.join(args.build_dir, "asset", "native_tools", "linux", "afcclient")

    with tempfile.TemporaryDirectory(prefix="ios-bench-") as work:
        phone = os.path.join(work, "iphone")
        out = subprocess.run([os.path.join(SIM, "make_demo_device.py"), phone, "--ios", "--missions", str(args.missions)],
                             check=True, capture_output=True, text=True).stdout
        missions = [json.loads(line) for line in out.splitlines() if line.strip()]
        run_log = os.path.join(work, "runs.jsonl")
        config = {"afcclient": afcclient, "log": run_log,
                  "devices": [{"udid": UDID, "name": "Bench iPhone", "root": phone, "latency_ms": args.latency_ms}]}
        with open(os.path.join(work, "sim.json"), "w") as f:
            json.dump(config, f)
        adb_config = os.path.join(work, "adb.json")
        with open(adb_config, "w") as f:
            json.dump({"devices": []}, f)
        env = dict(os.environ, ZELVO_IOS_SIM_CONFIG=os.path.join(work, "sim.json"), ZELVOBRIDGE_IOS_TOOLS_DIR=SIM,
                   ZELVOBRIDGE_ADB=os.path.join(SIM, "adb"), ZELVO_ADB_SIM_CONFIG=adb_config,
                   XDG_DATA_HOME=os.path.join(work, "data"))

        def timed(argv):
            if os.path.exists(run_log):
                os.remove(run_log)
            start = time.perf_counter()
            result = subprocess.run([cli] + argv, env=env, capture_output=True, text=True)
            elapsed = time.perf_counter() - start
            if result.returncode != 0:
                sys.exit("failed: %s\n%s%s" % (argv, result.stdout, result.stderr))
            runs = sum(1 for _ in open(run_log)) if os.path.exists(run_log) else 0
            return elapsed, runs

        local = os.path.join(work, "Plan.kmz")
        with open(missions[1]["kmz"].replace("Documents", os.path.join(phone, "Documents"), 1), "rb") as src, open(local, "wb") as dst:
            dst.write(src.read())

        pulled = os.path.join(work, "pulled.kmz")
        for name, argv in (("list %d missions" % args.missions, ["missions", "ios-afc:" + UDID]),
                           ("send one mission", ["send", "ios-afc:" + UDID, local, missions[0]["uuid"], "--yes"]),
                           ("pull one mission", ["pull", "ios-afc:" + UDID, missions[2]["uuid"], pulled])):
            samples = [timed(argv) for _ in range(args.runs)]
            times = sorted(t for t, _ in samples)
            print("%-22s median %7.1f ms  min %7.1f ms  max %7.1f ms  afcclient runs %d  (cli process, %d runs, latency %d ms/command)"
                  % (name, statistics.median(times) * 1000, times[0] * 1000, times[-1] * 1000, samples[0][1],
                     args.runs, args.latency_ms))

        # A flood of UDIDs: the list is capped and the names are read a few at a time.
        flood = dict(config, devices=[{"udid": "%08X-%016X" % (0x00008110, i), "name": "Phone %d" % i, "root": phone}
                                      for i in range(args.udids)])
        with open(os.path.join(work, "sim.json"), "w") as f:
            json.dump(flood, f)
        start = time.perf_counter()
        result = subprocess.run([cli, "devices"], env=env, capture_output=True, text=True)
        elapsed = time.perf_counter() - start
        listed = result.stdout.count("ios-afc:")
        print("%-22s %7.1f ms  %d of %d listed (exit %d)" % ("devices, %d UDIDs" % args.udids, elapsed * 1000, listed,
                                                              args.udids, result.returncode))


if __name__ == "__main__":
    main()
