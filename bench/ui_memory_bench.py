#!/usr/bin/env python3
"""Resident memory of the whole window program with a large local folder, scrolled top to bottom.

Usage: python3 bench/ui_memory_bench.py [BUILD_DIR] [--missions 500] [--scales 1,2] [--shots DIR]

For every device pixel ratio (QT_SCALE_FACTOR) the real ZelvoBridge starts twice under its own
xvfb-run, with an isolated HOME and XDG folders whose local missions folder holds real KMZ files:
once with empty preview caches (previews are rendered while the list scrolls) and once more with
the caches the first run left (previews come from disk, except those of rows the first scroll
passed before their turn). Each run waits for the window, scrolls the local list from top to
bottom with the mouse wheel (xdotool), waits until the log and the resident size stop moving, and
reads /proc/PID/status: VmRSS (resident now) and VmHWM (the peak); then once more after --idle
seconds, when idle render workers have ended. No device is reachable: adb, the iPhone tools and the MTP bridge are stand-ins that find
nothing, so a real adb server on this machine is never touched.
"""
import argparse
import os
import random
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "tests", "sim"))
from make_demo_device import make_kmz  # noqa: E402  (a real KMZ writer shared with the demo device)

# Resident memory goals: at idle (before any scrolling, and again after idling), and right after
# scrolling the whole list.
GOAL_IDLE_MB = 70
GOAL_SCROLLED_MB = 110
APP_ID = "com.zelvo.zelvobridge"


def write_missions(folder, count, seed=5):
    rng = random.Random(seed)
    newest = 1765000000
    for i in range(count):
        lat0, lon0 = 44.0 + rng.random() * 3, 7.0 + rng.random() * 5
        points = [(lon0 + rng.uniform(-0.02, 0.02), lat0 + rng.uniform(-0.015, 0.015), rng.choice([40, 60, 80, 120]))
                  for _ in range(rng.randint(10, 69))]
        path = os.path.join(folder, f"mission_{i:04d}.kmz")
        mtime = newest - i * 3600
        with open(path, "wb") as f:
            f.write(make_kmz(points, mtime * 1000))
        os.utime(path, (mtime, mtime))


def write_stub_tools(folder):
    """adb, idevice_id and the MTP bridge that answer "no device"."""
    os.makedirs(folder, exist_ok=True)
    stubs = {
        "adb": '#!/bin/sh\ncase "$1" in devices) echo "List of devices attached"; echo;; esac\nexit 0\n',
        "idevice_id": "#!/bin/sh\nexit 0\n",
        "idevicename": "#!/bin/sh\nexit 1\n",
        "afcclient": "#!/bin/sh\nexit 1\n",
        "mtp_bridge": '#!/bin/sh\necho "[]"\nexit 0\n',
    }
    for name, text in stubs.items():
        path = os.path.join(folder, name)
        with open(path, "w") as f:
            f.write(text)
        os.chmod(path, 0o755)


def status_mb(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "VmHWM", "RssAnon", "RssFile", "RssShmem"):
                    values[key] = int(rest.split()[0]) / 1024.0
    except OSError:
        pass
    return values


def find_program_pid(xvfb_run_pid, exe):
    """The ZelvoBridge process below xvfb-run."""
    name = os.path.basename(exe)[:15]
    for _ in range(200):
        out = subprocess.run(["pgrep", "-P", str(xvfb_run_pid)], capture_output=True, text=True).stdout.split()
        children = list(out)
        while children:
            pid = children.pop()
            try:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == name:
                        return int(pid)
            except OSError:
                continue
            children += subprocess.run(["pgrep", "-P", pid], capture_output=True, text=True).stdout.split()
        time.sleep(0.05)
    return None


def display_of(pid):
    """The X display and its key, as xvfb-run gave them to the program."""
    found = {}
    with open(f"/proc/{pid}/environ", "rb") as f:
        for item in f.read().split(b"\0"):
            key, _, value = item.decode(errors="replace").partition("=")
            if key in ("DISPLAY", "XAUTHORITY"):
                found[key] = value
    return found


def xdotool(display, *args):
    env = dict(os.environ, **display)
    return subprocess.run(["xdotool", *args], capture_output=True, text=True, env=env, timeout=120).stdout.strip()


def wait_for_line(log_path, needle, timeout):
    deadline = time.time() + timeout
    while time.time() < deadline:
        try:
            with open(log_path, errors="replace") as f:
                if needle in f.read():
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


def log_counts(log_path):
    try:
        with open(log_path, errors="replace") as f:
            text = f.read()
    except OSError:
        return 0, 0, 0
    return text.count("[PREVIEW] render job "), text.count("[PREVIEW] disk cache hit "), len(text)


def settle(pid, log_path, quiet_seconds=3.0, timeout=240):
    """Waits until neither the log nor the resident size moves for quiet_seconds."""
    last = None
    still_since = time.time()
    deadline = time.time() + timeout
    while time.time() < deadline:
        rss = round(status_mb(pid).get("VmRSS", 0))
        now = (log_counts(log_path)[2], rss)
        if now != last:
            last = now
            still_since = time.time()
        elif time.time() - still_since >= quiet_seconds:
            return True
        time.sleep(0.25)
    return False


def run_once(exe, scale, home, missions_dir, tools, shots, label, extra_env, wheel_delay_ms, idle_seconds):
    data = os.path.join(home, "data")
    support = os.path.join(data, APP_ID)
    os.makedirs(support, exist_ok=True)
    with open(os.path.join(support, "local_missions_folder_path.txt"), "w") as f:
        f.write(missions_dir)
    log_path = os.path.join(support, "logs", "startup.log")
    if os.path.exists(log_path):
        os.remove(log_path)
    empty = os.path.join(home, "empty")
    os.makedirs(empty, exist_ok=True)
    env = {
        "HOME": home, "XDG_DATA_HOME": data, "XDG_CONFIG_HOME": os.path.join(home, "config"),
        "XDG_CACHE_HOME": os.path.join(home, "cache"), "XDG_RUNTIME_DIR": os.path.join(home, "runtime"),
        "TMPDIR": os.path.join(home, "tmp"), "PATH": tools + ":/usr/bin:/bin", "LANG": "C.UTF-8",
        "QT_SCALE_FACTOR": str(scale), "ZELVOBRIDGE_ADB": os.path.join(tools, "adb"),
        "ZELVOBRIDGE_IOS_TOOLS_DIR": tools, "ZELVOBRIDGE_MTP_BRIDGE": os.path.join(tools, "mtp_bridge"),
        "ZELVOBRIDGE_MTP_MOUNT_ROOTS": empty, "ZELVOBRIDGE_USB_SYSFS_ROOT": empty, "ZELVOBRIDGE_USB_PROC_ROOT": empty,
        "ZELVOBRIDGE_SERVER_URL": "",
    }
    env.update(extra_env)
    for key in ("XDG_RUNTIME_DIR", "TMPDIR"):
        os.makedirs(env[key], mode=0o700, exist_ok=True)
    # The whole window fits on the screen at every ratio.
    screen = f"-screen 0 {int(1600 * float(scale))}x{int(1200 * float(scale))}x24"
    proc = subprocess.Popen(["xvfb-run", "-a", "-s", screen, exe], env=env,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    try:
        pid = find_program_pid(proc.pid, exe)
        if pid is None:
            raise RuntimeError("the program did not start")
        display = display_of(pid)
        if not wait_for_line(log_path, "Local missions found: ", 60):
            raise RuntimeError("the local folder was not scanned")
        settle(pid, log_path, quiet_seconds=2.0, timeout=120)
        before = status_mb(pid)
        window = xdotool(display, "search", "--sync", "--onlyvisible", "--pid", str(pid), "--class", ".")
        window = window.split()[0] if window else None
        if window is None:
            raise RuntimeError("no window")
        geometry = dict(line.split("=", 1) for line in xdotool(display, "getwindowgeometry", "--shell", window).split())
        x, y, w, h = (int(geometry[k]) for k in ("X", "Y", "WIDTH", "HEIGHT"))
        # The local list is the right-hand panel; the pointer rests in its middle.
        xdotool(display, "mousemove", str(x + w * 3 // 4), str(y + h // 2))
        started = time.time()
        # Far more wheel notches than the list is long.
        xdotool(display, "click", "--repeat", "1200", "--delay", str(wheel_delay_ms), "5")
        scrolled_in = time.time() - started
        settled = settle(pid, log_path, quiet_seconds=3.0)
        after = status_mb(pid)
        rendered, disk_hits, _ = log_counts(log_path)
        # Idle render workers end after 20 s and give their buffers back.
        time.sleep(idle_seconds)
        idle = status_mb(pid)
        if shots:
            os.makedirs(shots, exist_ok=True)
            shot = os.path.join(shots, f"memory_{label}.png")
            subprocess.run(["import", "-window", "root", shot], capture_output=True, timeout=60,
                           env=dict(os.environ, **display))
        return {"before": before, "after": after, "idle": idle, "rendered": rendered, "disk_hits": disk_hits,
                "scroll_s": scrolled_in, "settled": settled}
    finally:
        os.killpg(proc.pid, 15)
        try:
            proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            os.killpg(proc.pid, 9)
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("build", nargs="?", default="build")
    parser.add_argument("--missions", type=int, default=500)
    parser.add_argument("--scales", default="1,2")
    parser.add_argument("--shots", default=None, help="folder for a screenshot of each scrolled window")
    parser.add_argument("--wheel-delay-ms", type=int, default=10,
                        help="time between wheel notches (10: every row passes the screen; 2: a fast flick)")
    parser.add_argument("--idle", type=float, default=25, help="seconds of idling before the last reading")
    parser.add_argument("--env", action="append", default=[], metavar="NAME=VALUE",
                        help="an extra environment variable for the program (experiments)")
    args = parser.parse_args()
    exe = os.path.abspath(os.path.join(args.build, "ZelvoBridge"))
    if not os.access(exe, os.X_OK):
        sys.exit(f"no program at {exe}")

    root = tempfile.mkdtemp(prefix="zelvo-membench-")
    try:
        missions = os.path.join(root, "missions")
        os.makedirs(missions)
        write_missions(missions, args.missions)
        tools = os.path.join(root, "tools")
        write_stub_tools(tools)
        print(f"{args.missions} missions, goals: resident at idle <= {GOAL_IDLE_MB} MB, "
              f"after scrolling <= {GOAL_SCROLLED_MB} MB; load average {os.getloadavg()[0]:.1f}")
        for scale in args.scales.split(","):
            home = os.path.join(root, f"home{scale}")
            for phase in ("cold", "warm"):
                r = run_once(exe, scale, home, missions, tools, args.shots, f"x{scale}_{phase}",
                             dict(e.split("=", 1) for e in args.env), args.wheel_delay_ms, args.idle)
                a, b = r["after"], r["before"]
                verdict = "met" if a.get("VmRSS", 1e9) <= GOAL_SCROLLED_MB else "MISSED"
                idle = r["idle"].get("VmRSS", 1e9)
                idle_verdict = "met" if idle <= GOAL_IDLE_MB else "MISSED"
                print(f"ratio {scale} {phase}: VmRSS {a.get('VmRSS', 0):.0f} MB (goal {GOAL_SCROLLED_MB}: {verdict}), "
                      f"VmHWM {a.get('VmHWM', 0):.0f} MB, anon {a.get('RssAnon', 0):.0f} MB, "
                      f"file {a.get('RssFile', 0):.0f} MB, shmem {a.get('RssShmem', 0):.0f} MB; "
                      f"before scrolling {b.get('VmRSS', 0):.0f} MB; renders {r['rendered']}, "
                      f"disk hits {r['disk_hits']}, wheel {r['scroll_s']:.1f} s; "
                      f"after {args.idle:.0f} s idle VmRSS {idle:.0f} MB (goal {GOAL_IDLE_MB}: {idle_verdict})"
                      + ("" if r["settled"] else " (did not settle)"), flush=True)
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == "__main__":
    main()
