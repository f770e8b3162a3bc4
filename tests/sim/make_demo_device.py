#!/usr/bin/python3 -IS
"""Fills a simulated device folder (what the phone shows under /sdcard) with DJI Fly missions.

Each mission is a UUID folder holding UUID.kmz (a real KMZ with wpmz/template.kml and
wpmz/waylines.wpml) and a JPEG preview under map_preview/UUID/UUID.jpg. Missions are spread over
the "waypoint" and "Waypoint" roots of the flight app and get distinct modification times, from a
few minutes to months before --newest.

The missions are the kinds pilots fly, in turn: a lawn-mower survey over fields, an orbit around a
point of interest with every heading toward it, a corridor along a road, and a facade scan in
columns up and down a building. Each preview is the path drawn on a map-like picture, as the flight
app shows it in its list.

With --ios the folder is an iPhone's flight-app container instead: every mission lies in
Documents/wayline_mission/UUID/UUID.kmz with its preview in Documents/wayline_mission/map_preview/UUID/UUID.jpg.

Prints one JSON object per line, newest first: {"uuid", "kmz", "preview", "waypoints", "mtime",
"kind"} with device paths.
"""

import argparse
import io
import json
import math
import os
import random
import struct
import uuid
import zipfile

PACKAGE = "dji.go.v5"
EARTH_RADIUS = 6371008.8
KINDS = ("survey", "orbit", "corridor", "facade")


# ---- A small baseline JPEG encoder (4:4:4, fixed Huffman tables) for palette pictures ----

# The standard quantisation tables, row by row, scaled to quality 85.
_LUMA_Q = [16, 11, 10, 16, 24, 40, 51, 61, 12, 12, 14, 19, 26, 58, 60, 55, 14, 13, 16, 24, 40, 57, 69, 56,
           14, 17, 22, 29, 51, 87, 80, 62, 18, 22, 37, 56, 68, 109, 103, 77, 24, 35, 55, 64, 81, 104, 113, 92,
           49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98, 112, 100, 103, 99]
_CHROMA_Q = [17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99, 24, 26, 56, 99, 99, 99, 99, 99,
             47, 66, 99, 99, 99, 99, 99, 99] + [99] * 32


def _scaled(table, quality=85):
    scale = 200 - 2 * quality
    return [max(1, min(255, (q * scale + 50) // 100)) for q in table]


def _zigzag():
    order = sorted(((r, c) for r in range(8) for c in range(8)),
                   key=lambda rc: (rc[0] + rc[1], rc[0] if (rc[0] + rc[1]) % 2 else rc[1]))
    return [r * 8 + c for r, c in order]


ZIGZAG = _zigzag()
_AAN = [1.0] + [math.cos(k * math.pi / 16) * math.sqrt(2) for k in range(1, 8)]

# DC: the 12 size categories, 4 bits each. AC: end-of-block in 2 bits, the three commonest small
# coefficients in 4, every other run/size symbol in 9 (the Kraft sum stays below 1, so no code is
# all ones).
DC_BITS = [0, 0, 0, 12] + [0] * 12
DC_VALUES = list(range(12))
_AC_COMMON = [0x00, 0x01, 0x02, 0x03]
AC_VALUES = _AC_COMMON + sorted({(run << 4) | size for run in range(16) for size in range(1, 11)} | {0xF0}
                                - set(_AC_COMMON))
AC_BITS = [0, 1, 0, 3, 0, 0, 0, 0, len(AC_VALUES) - 4] + [0] * 7


def huffman_codes(bits, values):
    codes, code, k = {}, 0, 0
    for length, count in enumerate(bits, start=1):
        for _ in range(count):
            codes[values[k]] = (code, length)
            code += 1
            k += 1
        code <<= 1
    return codes


DC_CODES = huffman_codes(DC_BITS, DC_VALUES)
AC_CODES = huffman_codes(AC_BITS, AC_VALUES)


class BitWriter:
    def __init__(self):
        self.data = bytearray()
        self.acc = 0
        self.n = 0

    def write(self, value, length):
        self.acc = (self.acc << length) | (value & ((1 << length) - 1))
        self.n += length
        while self.n >= 8:
            self.n -= 8
            byte = (self.acc >> self.n) & 0xFF
            self.data.append(byte)
            if byte == 0xFF:
                self.data.append(0)
        self.acc &= (1 << self.n) - 1

    def flush(self):
        if self.n:
            self.write((1 << (8 - self.n)) - 1, 8 - self.n)
        return bytes(self.data)


def segment(marker, payload):
    return struct.pack(">BBH", 0xFF, marker, len(payload) + 2) + payload


def _fdct_1d(d0, d1, d2, d3, d4, d5, d6, d7):
    """The AAN forward DCT of 8 values; output k is scaled by _AAN[k]."""
    t0, t7 = d0 + d7, d0 - d7
    t1, t6 = d1 + d6, d1 - d6
    t2, t5 = d2 + d5, d2 - d5
    t3, t4 = d3 + d4, d3 - d4
    t10, t13 = t0 + t3, t0 - t3
    t11, t12 = t1 + t2, t1 - t2
    z1 = (t12 + t13) * 0.707106781
    t10b, t11b, t12b = t4 + t5, t5 + t6, t6 + t7
    z5 = (t10b - t12b) * 0.382683433
    z2 = 0.541196100 * t10b + z5
    z4 = 1.306562965 * t12b + z5
    z3 = t11b * 0.707106781
    z11, z13 = t7 + z3, t7 - z3
    return (t10 + t11, z11 + z4, t13 + z1, z13 - z2, t10 - t11, z13 + z2, t13 - z1, z11 - z4)


def _encode_coefficients(bits, coefficients, previous_dc):
    """Writes one block (64 quantised values in zigzag order); answers its DC value."""
    dc = coefficients[0]
    diff = dc - previous_dc
    size = abs(diff).bit_length()
    code, length = DC_CODES[size]
    bits.write((code << size) | (diff if diff >= 0 else diff + (1 << size) - 1), length + size)
    run = 0
    for value in coefficients[1:]:
        if value == 0:
            run += 1
            continue
        while run > 15:
            bits.write(*AC_CODES[0xF0])
            run -= 16
        value = max(-1023, min(1023, value))
        size = abs(value).bit_length()
        code, length = AC_CODES[(run << 4) | size]
        bits.write((code << size) | (value if value > 0 else value + (1 << size) - 1), length + size)
        run = 0
    if run:
        bits.write(*AC_CODES[0x00])
    return dc


def encode_palette_jpeg(rows, palette):
    """rows: equal-length bytearrays of palette indices (width and height multiples of 8);
    palette: (r, g, b) per index. Blocks of one colour cost a DC value only."""
    height, width = len(rows), len(rows[0])
    ycc = [(0.299 * r + 0.587 * g + 0.114 * b,
            -0.168736 * r - 0.331264 * g + 0.5 * b + 128,
            0.5 * r - 0.418688 * g - 0.081312 * b + 128) for r, g, b in palette]
    tables = []
    for channel in range(3):
        table = bytearray(256)
        for i, values in enumerate(ycc):
            table[i] = max(0, min(255, int(round(values[channel]))))
        tables.append(bytes(table))
    planes = [[row.translate(table) for row in rows] for table in tables]
    quant = [_scaled(_LUMA_Q), _scaled(_CHROMA_Q)]
    divisors = [[1.0 / (q[k] * _AAN[k // 8] * _AAN[k % 8] * 8) for k in range(64)] for q in quant]

    out = bytearray(b"\xFF\xD8")
    out += segment(0xE0, b"JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00")
    for table_id, q in enumerate(quant):
        out += segment(0xDB, bytes([table_id]) + bytes(q[k] for k in ZIGZAG))
    out += segment(0xC0, struct.pack(">BHHB", 8, height, width, 3) + b"\x01\x11\x00\x02\x11\x01\x03\x11\x01")
    out += segment(0xC4, b"\x00" + bytes(DC_BITS) + bytes(DC_VALUES))
    out += segment(0xC4, b"\x10" + bytes(AC_BITS) + bytes(AC_VALUES))
    out += segment(0xDA, b"\x03\x01\x00\x02\x00\x03\x00\x00\x3F\x00")

    bits = BitWriter()
    previous = [0, 0, 0]
    flat_dc = [[int(round(64 * (tables[c][i] - 128) * divisors[c > 0][0])) for i in range(256)] for c in range(3)]
    for by in range(0, height, 8):
        for bx in range(0, width, 8):
            first = rows[by][bx]
            flat = bytes([first]) * 8
            if all(rows[by + k][bx:bx + 8] == flat for k in range(8)):
                for c in range(3):
                    dc = flat_dc[c][first]
                    diff = dc - previous[c]
                    size = abs(diff).bit_length()
                    code, length = DC_CODES[size]
                    bits.write((code << size) | (diff if diff >= 0 else diff + (1 << size) - 1), length + size)
                    bits.write(*AC_CODES[0x00])
                    previous[c] = dc
                continue
            for c in range(3):
                plane = planes[c]
                rows_out = [_fdct_1d(*plane[by + k][bx:bx + 8]) for k in range(8)]
                columns = [_fdct_1d(*column) for column in zip(*rows_out)]  # columns[v][u]
                columns[0] = (columns[0][0] - 64 * 128,) + columns[0][1:]  # the level shift is all DC
                divisor = divisors[c > 0]
                previous[c] = _encode_coefficients(
                    bits, [int(round(columns[k % 8][k // 8] * divisor[k])) for k in ZIGZAG], previous[c])
    out += bits.flush()
    out += b"\xFF\xD9"
    return bytes(out)


# ---- A palette canvas with the few shapes a map needs ----

PALETTE = [
    (237, 233, 224),  # 0 land
    (205, 227, 178),  # 1 meadow
    (227, 222, 168),  # 2 crop field
    (214, 231, 160),  # 3 young crop
    (173, 208, 158),  # 4 forest
    (167, 204, 228),  # 5 water
    (198, 193, 184),  # 6 road casing
    (255, 255, 255),  # 7 road, waypoint centre
    (250, 212, 160),  # 8 main road
    (217, 208, 199),  # 9 building
    (188, 176, 166),  # 10 building edge
    (18, 45, 12),     # 11 path outline, waypoint ring
    (83, 185, 0),     # 12 path
    (135, 206, 250),  # 13 point of interest
    (20, 60, 160),    # 14 point of interest edge
    (245, 190, 40),   # 15 first waypoint
]
LAND, MEADOW, CROP, YOUNG_CROP, FOREST, WATER, CASING, ROAD, MAIN_ROAD, BUILDING, BUILDING_EDGE, \
    OUTLINE, PATH, POI, POI_EDGE, START = range(16)


class Canvas:
    def __init__(self, width, height, colour=LAND):
        self.width, self.height = width, height
        self.rows = [bytearray([colour]) * width for _ in range(height)]

    def span(self, y, x0, x1, colour):
        x0, x1 = max(0, x0), min(self.width, x1)
        if 0 <= y < self.height and x1 > x0:
            self.rows[y][x0:x1] = bytes([colour]) * (x1 - x0)

    def polygon(self, points, colour):
        """Even-odd scanline fill, sampled at pixel centres."""
        if len(points) < 3:
            return
        ys = [p[1] for p in points]
        for y in range(max(0, int(math.floor(min(ys)))), min(self.height, int(math.ceil(max(ys))) + 1)):
            yc = y + 0.5
            xs = []
            for (xa, ya), (xb, yb) in zip(points, points[1:] + points[:1]):
                if (ya <= yc < yb) or (yb <= yc < ya):
                    xs.append(xa + (yc - ya) * (xb - xa) / (yb - ya))
            xs.sort()
            for xa, xb in zip(xs[::2], xs[1::2]):
                self.span(y, int(math.ceil(xa - 0.5)), int(math.ceil(xb - 0.5)), colour)

    def disc(self, cx, cy, radius, colour):
        for dy in range(-int(radius) - 1, int(radius) + 2):
            yc = dy + 0.5 + math.floor(cy) - cy
            if abs(yc) > radius:
                continue
            half = math.sqrt(radius * radius - yc * yc)
            self.span(int(math.floor(cy)) + dy, int(math.ceil(cx - half - 0.5)), int(math.ceil(cx + half - 0.5)), colour)

    def line(self, a, b, width, colour):
        dx, dy = b[0] - a[0], b[1] - a[1]
        length = math.hypot(dx, dy)
        if length > 1e-9:
            nx, ny = -dy / length * width / 2, dx / length * width / 2
            self.polygon([(a[0] + nx, a[1] + ny), (b[0] + nx, b[1] + ny), (b[0] - nx, b[1] - ny),
                          (a[0] - nx, a[1] - ny)], colour)
        self.disc(a[0], a[1], width / 2, colour)
        self.disc(b[0], b[1], width / 2, colour)

    def polyline(self, points, width, colour):
        for a, b in zip(points, points[1:]):
            self.line(a, b, width, colour)


def rotated_rect(cx, cy, half_w, half_h, angle):
    c, s = math.cos(angle), math.sin(angle)
    return [(cx + x * c - y * s, cy + x * s + y * c)
            for x, y in ((-half_w, -half_h), (half_w, -half_h), (half_w, half_h), (-half_w, half_h))]


# ---- Missions: waypoints in metres east (x) and north (y) of a centre ----

class Waypoint:
    def __init__(self, x, y, alt, speed, heading="followWayline", angle=0, photo=False, pitch=-45):
        self.x, self.y, self.alt, self.speed = x, y, alt, speed
        self.heading, self.angle, self.photo, self.pitch = heading, angle, photo, pitch


def rotate(x, y, angle):
    c, s = math.cos(angle), math.sin(angle)
    return x * c - y * s, x * s + y * c


def bearing(dx, dy):
    """Degrees clockwise from north, -180..180, as the flight app's heading angle."""
    return round(math.degrees(math.atan2(dx, dy)), 1)


def plan_survey(rng):
    width, height, spacing = rng.uniform(160, 320), rng.uniform(110, 230), rng.choice([28, 32, 36, 40])
    lines = max(4, min(9, int(height / spacing) + 1))
    angle, alt = rng.uniform(0, math.pi), rng.choice([70, 80, 90, 100])
    waypoints = []
    for j in range(lines):
        y = -height / 2 + j * spacing
        ends = (-width / 2, width / 2) if j % 2 == 0 else (width / 2, -width / 2)
        for x in ends:
            px, py = rotate(x, y, angle)
            waypoints.append(Waypoint(px, py, alt, 9, photo=True, pitch=-90))
    return {"waypoints": waypoints, "angle": angle, "area": (width, height)}


def plan_orbit(rng):
    radius, count = rng.uniform(35, 80), rng.choice([12, 16])
    start, turn = rng.uniform(0, 2 * math.pi), rng.choice([1, -1])
    alt, poi_alt = rng.choice([40, 45, 50, 60]), rng.choice([10, 15, 20, 25])
    waypoints = []
    for k in range(count + 1):  # the last one closes the circle where it began
        a = start + turn * 2 * math.pi * k / count
        x, y = radius * math.cos(a), radius * math.sin(a)
        waypoints.append(Waypoint(x, y, alt, 4, heading="towardPOI", angle=bearing(-x, -y), photo=True, pitch=-25))
    return {"waypoints": waypoints, "poi": (0.0, 0.0, poi_alt), "radius": radius}


def plan_corridor(rng):
    heading, x, y = rng.uniform(0, 2 * math.pi), 0.0, 0.0
    points = [(x, y)]
    for _ in range(rng.randint(7, 12)):
        heading += rng.uniform(-0.45, 0.45)
        step = rng.uniform(90, 170)
        x, y = x + step * math.sin(heading), y + step * math.cos(heading)
        points.append((x, y))
    cx = sum(p[0] for p in points) / len(points)
    cy = sum(p[1] for p in points) / len(points)
    alt = rng.choice([50, 60, 70])
    waypoints = [Waypoint(px - cx, py - cy, alt, 11, photo=k % 2 == 0, pitch=-60) for k, (px, py) in enumerate(points)]
    return {"waypoints": waypoints}


def plan_facade(rng):
    length, depth, storeys = rng.uniform(36, 64), rng.uniform(14, 24), rng.choice([3, 4])
    columns, angle, stand_off = rng.choice([4, 5, 6]), rng.uniform(0, 2 * math.pi), rng.uniform(8, 12)
    heading = bearing(*rotate(0, 1, angle))
    waypoints = []
    for c in range(columns):
        x = -length / 2 + length * c / (columns - 1)
        levels = [8 + 9 * k for k in range(storeys)]
        for alt in (levels if c % 2 == 0 else levels[::-1]):
            px, py = rotate(x, -stand_off, angle)
            waypoints.append(Waypoint(px, py, alt, 3, heading="fixed", angle=heading, photo=True, pitch=-5))
    return {"waypoints": waypoints, "building": (length, depth, angle)}


PLANS = {"survey": plan_survey, "orbit": plan_orbit, "corridor": plan_corridor, "facade": plan_facade}


def to_geo(x, y, lat0, lon0):
    lat = lat0 + math.degrees(y / EARTH_RADIUS)
    lon = lon0 + math.degrees(x / (EARTH_RADIUS * math.cos(math.radians(lat0))))
    return lon, lat


# ---- The preview: the path on a map-like picture ----

PREVIEW_W, PREVIEW_H = 320, 240


def _scatter_buildings(canvas, rng, to_px, scale, centre, count, spread, keep_clear=0.0, angle=0.0):
    for _ in range(count):
        r = rng.uniform(keep_clear, spread)
        a = rng.uniform(0, 2 * math.pi)
        bx, by = centre[0] + r * math.cos(a), centre[1] + r * math.sin(a)
        px, py = to_px(bx, by)
        w, h = rng.uniform(6, 14) * scale, rng.uniform(5, 11) * scale
        turn = angle + rng.choice([0, math.pi / 2]) + rng.uniform(-0.08, 0.08)
        canvas.polygon(rotated_rect(px, py, w + 1, h + 1, turn), BUILDING_EDGE)
        canvas.polygon(rotated_rect(px, py, w, h, turn), BUILDING)


def _road(canvas, points, width, colour=ROAD):
    canvas.polyline(points, width + 2, CASING)
    canvas.polyline(points, width, colour)


def _lake(canvas, rng, cx, cy, radius):
    count = 14
    points = []
    for k in range(count):
        a = 2 * math.pi * k / count
        r = radius * rng.uniform(0.7, 1.15)
        points.append((cx + r * math.cos(a), cy + r * 0.75 * math.sin(a)))
    canvas.polygon(points, WATER)


def preview_jpeg(kind, plan, seed):
    """The flight app's list picture of a mission: map background, path, waypoints, POI."""
    rng = random.Random(seed)
    waypoints = plan["waypoints"]
    # Fit the path and what it is flown around (the point of interest, the scanned building).
    extra = []
    if "poi" in plan:
        extra.append(plan["poi"][:2])
    if "building" in plan:
        length, depth, angle = plan["building"]
        extra += [rotate(x, y, angle) for x in (-length / 2, length / 2) for y in (0, depth)]
    xs = [w.x for w in waypoints] + [p[0] for p in extra]
    ys = [w.y for w in waypoints] + [p[1] for p in extra]
    least = max(max(xs) - min(xs), max(ys) - min(ys), 80.0) * 0.3
    margin = 28
    scale = min((PREVIEW_W - 2 * margin) / max(max(xs) - min(xs), least),
                (PREVIEW_H - 2 * margin) / max(max(ys) - min(ys), least))
    mid_x, mid_y = (max(xs) + min(xs)) / 2, (max(ys) + min(ys)) / 2

    def to_px(x, y):
        return PREVIEW_W / 2 + (x - mid_x) * scale, PREVIEW_H / 2 - (y - mid_y) * scale

    # Metres visible across the picture, for sizing the background's features.
    view = PREVIEW_W / scale
    canvas = Canvas(PREVIEW_W, PREVIEW_H)
    corner = (rng.choice([-1, 1]) * PREVIEW_W * 0.42 + PREVIEW_W / 2, rng.choice([-1, 1]) * PREVIEW_H * 0.4 + PREVIEW_H / 2)
    if kind == "survey":
        # A patchwork of parcels in the direction the field lines run, with farm tracks between.
        angle = -plan["angle"]
        parcel_w, parcel_h = rng.uniform(60, 110) * scale, rng.uniform(40, 80) * scale
        reach = int(math.hypot(PREVIEW_W, PREVIEW_H) / min(parcel_w, parcel_h)) + 2
        colours = [MEADOW, CROP, YOUNG_CROP, CROP, MEADOW, FOREST]
        for i in range(-reach, reach + 1):
            for j in range(-reach, reach + 1):
                cx, cy = rotate(i * parcel_w, j * parcel_h, angle)
                cx, cy = cx + PREVIEW_W / 2, cy + PREVIEW_H / 2
                if -parcel_w < cx < PREVIEW_W + parcel_w and -parcel_h < cy < PREVIEW_H + parcel_h:
                    canvas.polygon(rotated_rect(cx, cy, parcel_w / 2 - 1.5, parcel_h / 2 - 1.5, angle), rng.choice(colours))
        if rng.random() < 0.6:
            _lake(canvas, rng, corner[0], corner[1], rng.uniform(0.12, 0.2) * PREVIEW_W)
        a = rng.uniform(0, math.pi)
        _road(canvas, [(PREVIEW_W / 2 - 400 * math.cos(a), PREVIEW_H * 0.8 - 400 * math.sin(a)),
                       (PREVIEW_W / 2 + 400 * math.cos(a), PREVIEW_H * 0.8 + 400 * math.sin(a))], 4, MAIN_ROAD)
    elif kind == "orbit":
        # A village square: crossing streets, houses around, the point of interest in the middle.
        for _ in range(4):
            canvas.disc(rng.uniform(0, PREVIEW_W), rng.uniform(0, PREVIEW_H), rng.uniform(25, 60), MEADOW)
        poi_x, poi_y = to_px(*plan["poi"][:2])
        a = rng.uniform(0, math.pi)
        for turn in (0, math.pi / 2 + rng.uniform(-0.3, 0.3)):
            c, s = math.cos(a + turn), math.sin(a + turn)
            _road(canvas, [(poi_x - 500 * c, poi_y - 500 * s), (poi_x + 500 * c, poi_y + 500 * s)], 5)
        _scatter_buildings(canvas, rng, to_px, scale, plan["poi"][:2], 26, view * 0.7,
                           keep_clear=plan["radius"] * 0.45, angle=a)
        canvas.disc(poi_x, poi_y, 12 * scale + 2, BUILDING_EDGE)
        canvas.disc(poi_x, poi_y, 12 * scale, BUILDING)
    elif kind == "corridor":
        # Woods and meadows with the road the corridor follows, and a river beside it.
        for _ in range(9):
            canvas.disc(rng.uniform(0, PREVIEW_W), rng.uniform(0, PREVIEW_H), rng.uniform(20, 55),
                        rng.choice([FOREST, FOREST, MEADOW]))
        road = [to_px(w.x, w.y) for w in waypoints]
        first, last = road[0], road[-1]
        road = [(2 * first[0] - road[1][0], 2 * first[1] - road[1][1])] + road + \
               [(2 * last[0] - road[-2][0], 2 * last[1] - road[-2][1])]
        shift = rng.choice([-1, 1]) * rng.uniform(30, 45)
        river = [(x + shift, y + shift * 0.6) for x, y in road]
        canvas.polyline(river, 6, WATER)
        _road(canvas, road, 5, MAIN_ROAD)
    else:
        # A town block: streets on a grid, houses, and the building being scanned.
        length, depth, angle = plan["building"]
        street = rng.uniform(50, 70)
        grid_angle = -angle
        reach = int(view / street) + 3
        for k in range(-reach, reach + 1):
            for turn in (0, math.pi / 2):
                # Streets parallel to the facade, then across it, between the blocks.
                c, s = math.cos(grid_angle + turn), math.sin(grid_angle + turn)
                offset = (0, (k + 0.5) * street) if turn == 0 else ((k + 0.5) * street, 0)
                ox, oy = to_px(*rotate(offset[0], offset[1], angle))
                _road(canvas, [(ox - 600 * c, oy - 600 * s), (ox + 600 * c, oy + 600 * s)], 4)
        _scatter_buildings(canvas, rng, to_px, scale, (0, 0), 30, view * 0.8, keep_clear=length * 0.9,
                           angle=grid_angle)
        bx, by = to_px(*rotate(0, depth / 2, angle))
        canvas.polygon(rotated_rect(bx, by, length / 2 * scale + 1.5, depth / 2 * scale + 1.5, grid_angle), BUILDING_EDGE)
        canvas.polygon(rotated_rect(bx, by, length / 2 * scale, depth / 2 * scale, grid_angle), BUILDING)

    path = [to_px(w.x, w.y) for w in waypoints]
    canvas.polyline(path, 5, OUTLINE)
    canvas.polyline(path, 3, PATH)
    if "poi" in plan:
        px, py = to_px(*plan["poi"][:2])
        canvas.polygon([(px, py - 7), (px + 7, py), (px, py + 7), (px - 7, py)], POI_EDGE)
        canvas.polygon([(px, py - 5), (px + 5, py), (px, py + 5), (px - 5, py)], POI)
    # The start last, so a path that ends where it began still shows where it starts.
    for k, (x, y) in reversed(list(enumerate(path))):
        canvas.disc(x, y, 4.5, OUTLINE)
        canvas.disc(x, y, 3, START if k == 0 else ROAD)
    return encode_palette_jpeg(canvas.rows, PALETTE)


# ---- KMZ ----

def _placemark_wpml(i, lon, lat, wp, poi, with_actions=True):
    """One waypoint; without actions, only its position, height, speed and heading mode."""
    heading = f"""
          <wpml:waypointHeadingMode>{wp.heading}</wpml:waypointHeadingMode>"""
    if wp.heading != "followWayline":
        heading += f"""
          <wpml:waypointHeadingAngle>{wp.angle}</wpml:waypointHeadingAngle>"""
    if poi is not None:
        heading += f"""
          <wpml:waypointPoiPoint>{poi[1]:.7f},{poi[0]:.7f},{poi[2]:.1f}</wpml:waypointPoiPoint>
          <wpml:waypointHeadingPoiIndex>0</wpml:waypointHeadingPoiIndex>"""
    actions = f"""
          <wpml:action>
            <wpml:actionId>0</wpml:actionId>
            <wpml:actionActuatorFunc>gimbalRotate</wpml:actionActuatorFunc>
            <wpml:actionActuatorFuncParam>
              <wpml:gimbalPitchRotateAngle>{wp.pitch}</wpml:gimbalPitchRotateAngle>
              <wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>
            </wpml:actionActuatorFuncParam>
          </wpml:action>"""
    if wp.photo:
        actions += """
          <wpml:action>
            <wpml:actionId>1</wpml:actionId>
            <wpml:actionActuatorFunc>takePhoto</wpml:actionActuatorFunc>
            <wpml:actionActuatorFuncParam>
              <wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>
            </wpml:actionActuatorFuncParam>
          </wpml:action>"""
    group = f"""
        <wpml:actionGroup>
          <wpml:actionGroupId>{i}</wpml:actionGroupId>
          <wpml:actionGroupStartIndex>{i}</wpml:actionGroupStartIndex>
          <wpml:actionGroupEndIndex>{i}</wpml:actionGroupEndIndex>
          <wpml:actionGroupMode>sequence</wpml:actionGroupMode>
          <wpml:actionTrigger>
            <wpml:actionTriggerType>reachPoint</wpml:actionTriggerType>
          </wpml:actionTrigger>{actions}
        </wpml:actionGroup>""" if with_actions else ""
    return f"""
      <Placemark>
        <Point>
          <coordinates>{lon:.7f},{lat:.7f}</coordinates>
        </Point>
        <wpml:index>{i}</wpml:index>
        <wpml:executeHeight>{wp.alt}</wpml:executeHeight>
        <wpml:waypointSpeed>{wp.speed}</wpml:waypointSpeed>
        <wpml:waypointHeadingParam>{heading}
        </wpml:waypointHeadingParam>{group}
      </Placemark>"""


def waylines_wpml(points, waypoints=None, poi=None):
    """points: (lon, lat, alt) per waypoint; waypoints: the matching Waypoint records, if any."""
    if waypoints is None:
        placemarks = "".join(_placemark_wpml(i, lon, lat, Waypoint(0, 0, alt, 8), None, with_actions=False)
                             for i, (lon, lat, alt) in enumerate(points))
        speed = 8
    else:
        placemarks = "".join(_placemark_wpml(i, lon, lat, wp, poi)
                             for i, ((lon, lat, _alt), wp) in enumerate(zip(points, waypoints)))
        speed = waypoints[0].speed if waypoints else 8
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
      <wpml:autoFlightSpeed>{speed}</wpml:autoFlightSpeed>{placemarks}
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


def make_kmz(points, created_ms, waypoints=None, poi=None):
    """points: (lon, lat, alt) per waypoint; waypoints and poi (lon, lat, alt) add headings,
    speeds and actions."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("wpmz/template.kml", template_kml(points, created_ms))
        z.writestr("wpmz/waylines.wpml", waylines_wpml(points, waypoints, poi))
    return buffer.getvalue()


# How long before the newest mission each one was last saved: minutes, hours, days, weeks, months.
AGES = [0, 47 * 60, 5 * 3600 + 12 * 60, 27 * 3600, 2 * 86400 + 4 * 3600, 4 * 86400 + 7 * 3600, 9 * 86400,
        16 * 86400 + 3 * 3600, 27 * 86400, 45 * 86400 + 5 * 3600, 71 * 86400, 112 * 86400]


def age_of(index):
    if index < len(AGES):
        return AGES[index]
    # Older ones a few hours apart, so thousands still span about a year.
    return AGES[-1] + (index - len(AGES) + 1) * (5 * 3600 + 13 * 60)


# A device with more missions than this flies the same plans again elsewhere, with the same
# pictures: thousands of folders for the scale benchmarks stay quick to make.
DESIGNS = 48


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
    # One area per device, as a pilot flies around home; each mission a few kilometres apart.
    home_lat, home_lon = 45.0 + rng.random(), 8.0 + rng.random()
    designs = []
    for index in range(args.missions):
        mission_id = str(uuid.UUID(int=rng.getrandbits(128), version=4)).upper()
        folder_name = "Waypoint" if index < upper else "waypoint"
        root = os.path.join(base, folder_name)
        if args.ios:
            root = os.path.join(args.root, "Documents", "wayline_mission")
        if index < DESIGNS:
            kind = KINDS[(index + args.seed) % len(KINDS)]
            plan = PLANS[kind](rng)
            designs.append((kind, plan, preview_jpeg(kind, plan, rng.getrandbits(32))))
        kind, plan, picture = designs[index % DESIGNS]
        lat0, lon0 = home_lat + rng.uniform(-0.03, 0.03), home_lon + rng.uniform(-0.04, 0.04)
        waypoints = plan["waypoints"]
        points = [to_geo(w.x, w.y, lat0, lon0) + (w.alt,) for w in waypoints]
        poi = to_geo(plan["poi"][0], plan["poi"][1], lat0, lon0) + (plan["poi"][2],) if "poi" in plan else None
        mtime = args.newest - age_of(index)
        mission_dir = os.path.join(root, mission_id)
        preview_dir = os.path.join(root, "map_preview", mission_id)
        os.makedirs(mission_dir, exist_ok=True)
        os.makedirs(preview_dir, exist_ok=True)
        kmz = os.path.join(mission_dir, mission_id + ".kmz")
        with open(kmz, "wb") as f:
            f.write(make_kmz(points, mtime * 1000, waypoints, poi))
        preview = os.path.join(preview_dir, mission_id + ".jpg")
        with open(preview, "wb") as f:
            f.write(picture)
        for path in (kmz, preview, mission_dir, preview_dir):
            os.utime(path, (mtime, mtime))
        device_root = f"/sdcard/Android/data/{args.package}/files/{folder_name}"
        if args.ios:
            device_root = "Documents/wayline_mission"
        print(json.dumps({"uuid": mission_id,
                          "kmz": f"{device_root}/{mission_id}/{mission_id}.kmz",
                          "preview": f"{device_root}/map_preview/{mission_id}/{mission_id}.jpg",
                          "waypoints": len(waypoints), "mtime": mtime, "kind": kind}))
    if not args.ios:
        os.makedirs(os.path.join(args.root, "Download"), exist_ok=True)


if __name__ == "__main__":
    main()
