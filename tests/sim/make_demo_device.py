#!/usr/bin/python3 -IS
"""Fills a simulated device folder (what the phone shows under /sdcard) with DJI Fly missions.

Each mission is a UUID folder holding UUID.kmz (a real KMZ with wpmz/template.kml and
wpmz/waylines.wpml) and a JPEG preview under map_preview/UUID/UUID.jpg. Missions are spread over
the "waypoint" and "Waypoint" roots of the flight app and get distinct modification times.

With --ios the folder is an iPhone's flight-app container instead: every mission lies in
Documents/wayline_mission/UUID/UUID.kmz with its preview in Documents/wayline_mission/map_preview/UUID/UUID.jpg.

Prints one JSON object per line: {"uuid", "kmz", "preview", "waypoints", "mtime"} with device paths.
"""

import argparse
import io
import json
import os
import random
import struct
import uuid
import zipfile

PACKAGE = "dji.go.v5"


# ---- A tiny baseline JPEG encoder: grayscale, one DC value per 8x8 block ----

DC_BITS = [0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0]
DC_VALUES = list(range(12))


def huffman_codes(bits, values):
    codes, code, k = {}, 0, 0
    for length, count in enumerate(bits, start=1):
        for _ in range(count):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


class BitWriter:
    def __init__(self):
        self.data = bytearray()
        self.acc = 0
        self.n = 0

    def write(self, value, length):
        for i in range(length - 1, -1, -1):
            self.acc = (self.acc << 1) | ((value >> i) & 1)
            self.n += 1
            if self.n == 8:
                self.data.append(self.acc)
                if self.acc == 0xFF:
                    self.data.append(0)
                self.acc, self.n = 0, 0

    def flush(self):
        while self.n:
            self.write(1, 1)
        return bytes(self.data)


def segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def encode_block_jpeg(blocks_w, blocks_h, shade):
    """shade(bx, by) -> 0..255 for each 8x8 block."""
    dc_codes = huffman_codes(DC_BITS, DC_VALUES)
    out = bytearray(b"\xFF\xD8")
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    out += segment(0xDB, b"\x00" + bytes([1] * 64))
    out += segment(0xC0, struct.pack(">BHHB", 8, blocks_h * 8, blocks_w * 8, 1) + b"\x01\x11\x00")
    out += segment(0xC4, b"\x00" + bytes(DC_BITS) + bytes(DC_VALUES))
    out += segment(0xC4, b"\x10" + bytes([1] + [0] * 15) + b"\x00")  # AC: only end-of-block, code "0"
    out += segment(0xDA, b"\x01\x01\x00\x00\x3F\x00")
    bits = BitWriter()
    previous = 0
    for by in range(blocks_h):
        for bx in range(blocks_w):
            dc = 8 * (max(0, min(255, int(shade(bx, by)))) - 128)
            diff = dc - previous
            previous = dc
            size = abs(diff).bit_length()
            code, length = dc_codes[size]
            bits.write(code, length)
            if size:
                bits.write(diff if diff > 0 else diff + (1 << size) - 1, size)
            bits.write(0, 1)
    out += bits.flush()
    out += b"\xFF\xD9"
    return bytes(out)


def preview_jpeg(points):
    """A 320x240 picture: light background with the flight path drawn in dark blocks."""
    w, h = 40, 30
    lons = [p[0] for p in points]
    lats = [p[1] for p in points]
    span_x = (max(lons) - min(lons)) or 1e-6
    span_y = (max(lats) - min(lats)) or 1e-6
    cells = set()
    prev = None
    for lon, lat, _alt in points:
        cx = 3 + int((lon - min(lons)) / span_x * (w - 7))
        cy = 3 + int((max(lats) - lat) / span_y * (h - 7))
        if prev:
            steps = max(abs(cx - prev[0]), abs(cy - prev[1]), 1)
            for s in range(steps + 1):
                cells.add((prev[0] + (cx - prev[0]) * s // steps, prev[1] + (cy - prev[1]) * s // steps))
        prev = (cx, cy)
    return encode_block_jpeg(w, h, lambda x, y: 40 if (x, y) in cells else 200 + (x + y) % 3 * 10)


# ---- KMZ ----

def waylines_wpml(points):
    placemarks = "".join(
        f"""
      <Placemark>
        <Point>
          <coordinates>{lon:.7f},{lat:.7f}</coordinates>
        </Point>
        <wpml:index>{i}</wpml:index>
        <wpml:executeHeight>{alt}</wpml:executeHeight>
        <wpml:waypointSpeed>8</wpml:waypointSpeed>
        <wpml:waypointHeadingParam>
          <wpml:waypointHeadingMode>followWayline</wpml:waypointHeadingMode>
        </wpml:waypointHeadingParam>
      </Placemark>""" for i, (lon, lat, alt) in enumerate(points))
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:wpml="http://www.dji.com/wpmz/1.0.2">
  <Document>
    <wpml:missionConfig>
      <wpml:flyToWaylineMode>safely</wpml:flyToWaylineMode>
      <wpml:finishAction>goHome</wpml:finishAction>
      <wpml:exitOnRCLost>executeLostAction</wpml:exitOnRCLost>
      <wpml:executeRCLostAction>goBack</wpml:executeRCLostAction>
      <wpml:globalTransitionalSpeed>10</wpml:globalTransitionalSpeed>
    </wpml:missionConfig>
    <Folder>
      <wpml:templateId>0</wpml:templateId>
      <wpml:executeHeightMode>relativeToStartPoint</wpml:executeHeightMode>
      <wpml:waylineId>0</wpml:waylineId>
      <wpml:autoFlightSpeed>8</wpml:autoFlightSpeed>{placemarks}
    </Folder>
  </Document>
</kml>
"""


def template_kml(points, created_ms):
    placemarks = "".join(
        f"""
      <Placemark>
        <Point>
          <coordinates>{lon:.7f},{lat:.7f}</coordinates>
        </Point>
        <wpml:index>{i}</wpml:index>
        <wpml:height>{alt}</wpml:height>
      </Placemark>""" for i, (lon, lat, alt) in enumerate(points))
    return f"""<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:wpml="http://www.dji.com/wpmz/1.0.2">
  <Document>
    <wpml:author>fly</wpml:author>
    <wpml:createTime>{created_ms}</wpml:createTime>
    <wpml:updateTime>{created_ms}</wpml:updateTime>
    <Folder>
      <wpml:templateType>waypoint</wpml:templateType>
      <wpml:templateId>0</wpml:templateId>{placemarks}
    </Folder>
  </Document>
</kml>
"""


def make_kmz(points, created_ms):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("wpmz/template.kml", template_kml(points, created_ms))
        z.writestr("wpmz/waylines.wpml", waylines_wpml(points))
    return buffer.getvalue()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("root", help="device folder (shown as /sdcard on the device)")
    parser.add_argument("--missions", type=int, default=6)
    parser.add_argument("--upper-case-root", type=int, default=None,
                        help="how many missions go under 'Waypoint' (default: a third)")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--package", default=PACKAGE)
    parser.add_argument("--newest", type=int, default=1765000000, help="Unix time of the newest mission")
    parser.add_argument("--ios", action="store_true", help="the iPhone container layout (Documents/wayline_mission)")
    args = parser.parse_args()

    rng = random.Random(args.seed)
    upper = args.missions // 3 if args.upper_case_root is None else args.upper_case_root
    base = os.path.join(args.root, "Android", "data", args.package, "files")
    for index in range(args.missions):
        mission_id = str(uuid.UUID(int=rng.getrandbits(128), version=4)).upper()
        folder_name = "Waypoint" if index < upper else "waypoint"
        root = os.path.join(base, folder_name)
        if args.ios:
            root = os.path.join(args.root, "Documents", "wayline_mission")
        count = rng.randint(3, 12)
        lat0, lon0 = 45.0 + rng.random(), 8.0 + rng.random()
        points = [(lon0 + rng.uniform(-0.01, 0.01), lat0 + rng.uniform(-0.01, 0.01), rng.choice([40, 60, 80, 120]))
                  for _ in range(count)]
        mtime = args.newest - index * 3600 * 7
        mission_dir = os.path.join(root, mission_id)
        preview_dir = os.path.join(root, "map_preview", mission_id)
        os.makedirs(mission_dir, exist_ok=True)
        os.makedirs(preview_dir, exist_ok=True)
        kmz = os.path.join(mission_dir, mission_id + ".kmz")
        with open(kmz, "wb") as f:
            f.write(make_kmz(points, mtime * 1000))
        preview = os.path.join(preview_dir, mission_id + ".jpg")
        with open(preview, "wb") as f:
            f.write(preview_jpeg(points))
        for path in (kmz, preview, mission_dir, preview_dir):
            os.utime(path, (mtime, mtime))
        device_root = f"/sdcard/Android/data/{args.package}/files/{folder_name}"
        if args.ios:
            device_root = "Documents/wayline_mission"
        print(json.dumps({"uuid": mission_id,
                          "kmz": f"{device_root}/{mission_id}/{mission_id}.kmz",
                          "preview": f"{device_root}/map_preview/{mission_id}/{mission_id}.jpg",
                          "waypoints": count, "mtime": mtime}))
    if not args.ios:
        os.makedirs(os.path.join(args.root, "Download"), exist_ok=True)


if __name__ == "__main__":
    main()
