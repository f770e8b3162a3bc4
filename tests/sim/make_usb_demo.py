#!/usr/bin/python3 -IS
"""Builds the demo's USB-held phone: a Pixel 9 Pro that the desktop's gvfs MTP backend holds, so the
program shows it as not readable until the user releases it.

  make_usb_demo.py DIR

writes, under DIR:
  sys/bus/usb/devices/1-4/...   the phone as /sys/bus/usb shows it (bus 1, device 9)
  proc/4242/{comm,status,fd/5}  gvfsd-mtp with /dev/bus/usb/001/009 open
  gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09/Internal shared storage/Android.held/...
                                the phone's mount, not usable yet ("Android" appears on release)
  usb-sim.json                  the state of the stand-in pgrep and gio (tests/sim/usb_tools.py)
"""

import json
import os
import sys


def write(path, text):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w", encoding="utf-8") as f:
        f.write(text)


def main():
    if len(sys.argv) != 2:
        print(__doc__, file=sys.stderr)
        return 2
    root = os.path.abspath(sys.argv[1])
    device = os.path.join(root, "sys/bus/usb/devices/1-4")
    for name, value in {"manufacturer": "Google", "product": "Pixel 9 Pro", "serial": "ZB0MTP09",
                        "idVendor": "18d1", "idProduct": "4ee1", "busnum": "1", "devnum": "9"}.items():
        write(os.path.join(device, name), value + "\n")

    proc = os.path.join(root, "proc/4242")
    write(os.path.join(proc, "comm"), "gvfsd-mtp\n")
    write(os.path.join(proc, "status"), f"Name:\tgvfsd-mtp\nUid:\t{os.getuid()}\t{os.getuid()}\t0\t0\n")
    os.makedirs(os.path.join(proc, "fd"), exist_ok=True)
    link = os.path.join(proc, "fd/5")
    if not os.path.lexists(link):
        os.symlink("/dev/bus/usb/001/009", link)

    storage = os.path.join(root, "gvfs/mtp:host=Google_Pixel_9_Pro_ZB0MTP09/Internal shared storage")
    held = os.path.join(storage, "Android.held")
    os.makedirs(os.path.join(held, "data/dji.go.v5/files/waypoint"), exist_ok=True)

    state = {
        "log": os.path.join(root, "usb-calls.jsonl"),
        "processes": [{"pid": 4242, "name": "gvfsd-mtp",
                       "cmd": "/usr/libexec/gvfsd-mtp --spawner :1.7 /org/gtk/gvfs/exec_spaw/2"}],
        "mounts": [{"name": "Pixel 9 Pro", "uri": "mtp://Google_Pixel_9_Pro_ZB0MTP09/",
                    "on_unmount": {"remove": [proc], "drop_pids": [4242],
                                   "rename": [[held, os.path.join(storage, "Android")]]}}],
    }
    write(os.path.join(root, "usb-sim.json"), json.dumps(state, indent=2))
    return 0


if __name__ == "__main__":
    sys.exit(main())
