"""Shared by the simulated iPhone's stand-ins (idevice_id, idevicename, afcclient).

The configuration is the JSON file named by ZELVO_IOS_SIM_CONFIG:
{
  "afcclient": "/path/to/our/built/afcclient",      # the real tool, run in --root mode
  "usbmuxd": true,                                  # false: listing fails as without usbmuxd
  "log": "/abs/afcclient-runs.jsonl",               # one line per afcclient run (optional)
  "devices": [
    {"udid": "00008110-000A1B2C3D4E5F60", "name": "Demo iPhone", "root": "/folder/served",
     "faults": ["locked"], "prompt": true, "latency_ms": 20,
     "run_faults": {"2": ["gone-before=ls:2"],         # faults of the 2nd afcclient run only,
                    "4+": ["no-device"]}}              # of the 4th and every later one
  ]
}
"""
import json
import os
import sys


def load_config():
    path = os.environ.get("ZELVO_IOS_SIM_CONFIG")
    if not path:
        sys.stderr.write("ERROR: ZELVO_IOS_SIM_CONFIG is not set\n")
        sys.exit(1)
    with open(path, encoding="utf-8") as f:
        return json.load(f)


def find_device(config, udid):
    for device in config.get("devices", []):
        if device.get("udid") == udid:
            return device
    return None


def usbmuxd_running(config):
    return config.get("usbmuxd", True)
