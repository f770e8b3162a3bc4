#!/usr/bin/python3 -IS
"""Stand-ins for the process and mount tools that the USB diagnosis runs: pgrep, pkill, killall,
gio and ioreg. The program's name (argv[0], through the symlinks next to this file) says which
tool to play. Everything is driven by the JSON state file named by ZELVO_USB_SIM_STATE:

{
  "log": "/abs/calls.jsonl",          # one JSON line per invocation: {"tool": "gio", "argv": [...]}
  "ioreg": "/abs/ioreg.txt",          # what `ioreg -p IOUSB -l -w 0` prints
  "processes": [                      # what pgrep sees and pkill/killall can stop
    {"pid": 4242, "name": "gvfsd-mtp",
     "cmd": "/usr/libexec/gvfsd-mtp --spawner :1.7 /org/gtk/gvfs/exec_spaw/2",
     "survives_term": false}          # true: only a -9 stops it
  ],
  "mounts": [                         # what `gio mount -l` lists
    {"name": "Pixel 7", "uri": "mtp://Google_Pixel_7_ZB0MTP01/",
     "on_unmount": {"remove": ["/abs/path"], "drop_pids": [4242],
                    "rename": [["/abs/from", "/abs/to"]]}}
  ]
}

Output formats and exit codes follow the real tools: pgrep prints "pid" (or "pid command" with
-l on macOS and -a on Linux) and exits 1 when nothing matches; pkill/killall exit 1 when
nothing matched; gio mount -u of an unknown mount fails with exit 2. Patterns are extended
regular expressions, which Python's re reads the same way for the patterns used here.
"""

import json
import os
import re
import shutil
import sys


def load_state():
    path = os.environ.get("ZELVO_USB_SIM_STATE")
    if not path or not os.path.exists(path):
        return path, {}
    with open(path, encoding="utf-8") as f:
        return path, json.load(f)


def save_state(path, state):
    if not path:
        return
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(state, f, indent=2)
    os.replace(tmp, path)


def record(state, tool, argv):
    log = state.get("log")
    if log:
        with open(log, "a", encoding="utf-8") as f:
            f.write(json.dumps({"tool": tool, "argv": argv}) + "\n")


def process_name(proc):
    return proc.get("name") or os.path.basename(proc.get("cmd", "").split(" ")[0])


def select(processes, options, pattern):
    if "-x" in options:
        return [p for p in processes if process_name(p) == pattern]
    if "-f" in options:
        return [p for p in processes if re.search(pattern, p.get("cmd", ""))]
    return [p for p in processes if re.search(pattern, process_name(p))]


def split_options(argv):
    options = [a for a in argv if a.startswith("-") and len(a) > 1]
    rest = [a for a in argv if not (a.startswith("-") and len(a) > 1)]
    return options, rest


def pgrep(state, argv):
    options, rest = split_options(argv)
    if not rest:
        print("pgrep: no matching criteria specified", file=sys.stderr)
        return 2
    found = select(state.get("processes", []), options, rest[-1])
    for p in found:
        if "-l" in options or "-a" in options:
            print(f"{p['pid']} {p.get('cmd', process_name(p))}")
        else:
            print(p["pid"])
    return 0 if found else 1


def stop(state, tool, argv):
    options, rest = split_options(argv)
    if not rest:
        return 2
    if tool == "killall":
        options = options + ["-x"]   # killall matches process names exactly
    found = select(state.get("processes", []), options, rest[-1])
    forced = "-9" in options
    gone = {p["pid"] for p in found if forced or not p.get("survives_term")}
    state["processes"] = [p for p in state.get("processes", []) if p["pid"] not in gone]
    return 0 if found else 1


def gio(state, argv):
    if argv[:2] == ["mount", "-l"]:
        for i, m in enumerate(state.get("mounts", [])):
            print(f"Volume({i}): {m['name']}")
            print("  Type: GProxyVolume (GProxyVolumeMonitorMTP)")
            print(f"Mount({i}): {m['name']} -> {m['uri']}")
            print("  Type: GProxyMount (GProxyVolumeMonitorMTP)")
        return 0
    if argv[:2] == ["mount", "-u"] and len(argv) == 3:
        uri = argv[2]
        mounts = state.get("mounts", [])
        match = [m for m in mounts if m["uri"] == uri]
        if not match:
            print(f"gio: {uri}: No such mount", file=sys.stderr)
            return 2
        state["mounts"] = [m for m in mounts if m["uri"] != uri]
        effect = match[0].get("on_unmount", {})
        for path in effect.get("remove", []):
            if os.path.isdir(path) and not os.path.islink(path):
                shutil.rmtree(path, ignore_errors=True)
            elif os.path.lexists(path):
                os.remove(path)
        for source, target in effect.get("rename", []):
            if os.path.lexists(source):
                os.replace(source, target)
        drop = set(effect.get("drop_pids", []))
        state["processes"] = [p for p in state.get("processes", []) if p["pid"] not in drop]
        return 0
    print("gio: unsupported command in the simulator: " + " ".join(argv), file=sys.stderr)
    return 1


def ioreg(state, argv):
    if argv != ["-p", "IOUSB", "-l", "-w", "0"]:
        print("ioreg: unexpected arguments", file=sys.stderr)
        return 1
    path = state.get("ioreg")
    if not path:
        return 0
    with open(path, encoding="utf-8") as f:
        sys.stdout.write(f.read())
    return 0


def main():
    tool = os.path.basename(sys.argv[0])
    argv = sys.argv[1:]
    path, state = load_state()
    record(state, tool, argv)
    if tool == "pgrep":
        return pgrep(state, argv)
    if tool == "ioreg":
        return ioreg(state, argv)
    if tool in ("pkill", "killall"):
        code = stop(state, tool, argv)
    elif tool == "gio":
        code = gio(state, argv)
    else:
        print(f"usb_tools: unknown tool {tool}", file=sys.stderr)
        return 1
    save_state(path, state)
    return code


if __name__ == "__main__":
    sys.exit(main())
