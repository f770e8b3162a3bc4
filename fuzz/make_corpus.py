#!/usr/bin/env python3
"""Writes seed inputs for the KMZ fuzz targets into fuzz/corpus/<target>/.

Each seed starts with a mode byte (see kmz_fuzz_input.h): 0 = the rest is a whole KMZ,
1 = the rest is the content of the entry the target reads (waylines or template).
"""
import io
import os
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

WAYLINES = """<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:wpml="http://www.dji.com/wpmz/1.0.2">
  <Document><Folder>
{placemarks}
  </Folder></Document>
</kml>
"""

PLACEMARK = """    <Placemark>
      <Point><coordinates>{lon},{lat}{alt}</coordinates></Point>
      <wpml:index>{index}</wpml:index>
      <wpml:executeHeight>{height}</wpml:executeHeight>
      <wpml:waypointHeadingParam>
        <wpml:waypointHeadingMode>{mode}</wpml:waypointHeadingMode>
        <wpml:waypointPoiPoint>{poi}</wpml:waypointPoiPoint>
        <wpml:waypointHeadingPoiIndex>{poi_index}</wpml:waypointHeadingPoiIndex>
      </wpml:waypointHeadingParam>
    </Placemark>"""

TEMPLATE = """<?xml version="1.0" encoding="UTF-8"?>
<kml xmlns="http://www.opengis.net/kml/2.2" xmlns:wpml="http://www.dji.com/wpmz/1.0.2">
  <Document>
    {author}
    <wpml:createTime>1734000000000</wpml:createTime>
    <Folder><wpml:templateType>waypoint</wpml:templateType></Folder>
  </Document>
</kml>
"""


def waylines(n, poi_every=3):
    marks = []
    for i in range(n):
        toward = poi_every and i % poi_every == 0
        marks.append(PLACEMARK.format(
            lon=9.257 + i * 0.00045, lat=45.811 + i * 0.0001, alt=",%d" % (50 + i) if i % 2 else "",
            index=i, height=60 + i, mode="towardPOI" if toward else "followWayline",
            poi="45.8115,9.2575,%d" % (10 + i % 2) if toward else "0.000000,0.000000,0.000000",
            poi_index=i % 2))
    return WAYLINES.format(placemarks="\n".join(marks)).encode()


def kmz(entries, method=zipfile.ZIP_DEFLATED):
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", method) as z:
        for name, data in entries:
            if name.endswith("/"):
                z.writestr(zipfile.ZipInfo(name), b"")
            else:
                z.writestr(name, data)
    return buffer.getvalue()


def write(target, name, data):
    folder = os.path.join(HERE, "corpus", target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), "wb") as f:
        f.write(data)


def nested(levels, tag):
    return ("<%s>" % tag) * levels + "x" + ("</%s>" % tag) * levels


def big_entries(count, size):
    """An archive whose extra entries each inflate to size bytes; compressed once and repeated."""
    buffer = io.BytesIO()
    with zipfile.ZipFile(buffer, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("wpmz/template.kml", TEMPLATE.format(author="<wpml:author>Other</wpml:author>"))
        z.writestr("wpmz/waylines.wpml", waylines(3))
        for i in range(count):
            z.writestr("wpmz/res/big%d.bin" % i, bytes(size))
    return buffer.getvalue()


def hostile_seeds(template):
    """Files built to hurt the readers and the author rewrite, and markup that is not well-formed."""
    deep_author = TEMPLATE.format(author="<wpml:author>" + nested(1000000, "a") + "</wpml:author>").encode()
    deep_plain = TEMPLATE.format(author=nested(20000, "b")).encode()
    body = waylines(3).decode()
    declaration, rest = body.split("\n", 1)
    malformed = {
        "two_roots": body + "<kml/>",
        "text_after_root": body + "trailing",
        "junk_before_declaration": "junk" + body,
        "newline_before_declaration": "\n" + body,
        "undeclared_entity": body.replace("<Document>", "<Document><name>a&nbsp;b</name>", 1),
        "declared_entity": declaration + '<!DOCTYPE kml [<!ENTITY nbsp "&#160;">]>' + rest.replace("<Document>", "<Document><name>a&nbsp;b</name>", 1),
    }
    seeds = [
        ("hostile_deep_author", b"\x00" + kmz([("wpmz/template.kml", deep_author), ("wpmz/waylines.wpml", waylines(2))])),
        ("hostile_deep_no_author", b"\x00" + kmz([("wpmz/template.kml", deep_plain)])),
        # Kept under the fuzzers' -max_len (64 KiB): libFuzzer truncates longer seeds, which would cut
        # off the central directory. The full-size bomb (40 entries of 63 MiB) is in the hostile-file test.
        ("hostile_big_entries", b"\x00" + big_entries(2, 24 * 1024 * 1024)),
        ("hostile_empty_file", b"\x00"),
        ("hostile_not_zip", b"\x00" + b"PK not really a zip archive" * 10),
        ("bom_declaration", b"\x01\xef\xbb\xbf" + body.encode()),
    ]
    for name, text in malformed.items():
        seeds.append(("xml_" + name, b"\x01" + text.encode()))
    return seeds


def main():
    template = TEMPLATE.format(author="<wpml:author>DJI Fly</wpml:author>").encode()
    no_author = TEMPLATE.format(author="").encode()
    nested = TEMPLATE.format(author="<wpml:author>Ze<b>lvo</b><![CDATA[x]]></wpml:author>").encode()
    typical = kmz([("wpmz/", b""), ("wpmz/template.kml", template), ("wpmz/waylines.wpml", waylines(5))])
    stored = kmz([("wpmz/template.kml", template), ("wpmz/waylines.wpml", waylines(2))], zipfile.ZIP_STORED)
    two_templates = kmz([("a/template.kml", template), ("b/TEMPLATE.KML", no_author), ("waylines.wpml", waylines(1, 0))])

    hostile = hostile_seeds(template)
    for target in ("inspect", "details", "author", "rewrite", "differential"):
        for name, data in hostile:
            write(target, name, data)
    for target in ("inspect", "details", "author", "rewrite", "differential"):
        write(target, "typical", b"\x00" + typical)
        write(target, "stored", b"\x00" + stored)
        write(target, "two_templates", b"\x00" + two_templates)
        write(target, "empty_zip", b"\x00" + kmz([]))
    for target in ("inspect", "details", "differential"):
        write(target, "waylines_5", b"\x01" + waylines(5))
        write(target, "waylines_line", b"\x01" + WAYLINES.format(
            placemarks="<Placemark><LineString><coordinates>1,2,3 4,5 x,y 7</coordinates></LineString></Placemark>").encode())
        write(target, "waylines_cdata", b"\x01" + b"<kml><Placemark><wpml:coordinates><![CDATA[8.5,45.2,120]]></wpml:coordinates>"
              b"<Index>7</Index><height>1e2</height></Placemark></kml>")
        # Nested Placemarks, look-alikes and Latin-1 spaces: what the count's skipping must get right.
        write(target, "waylines_nested", b"\x01" + b"<kml><!-- <Placemark> --><Placemark><Point><coordinates>1,2</coordinates>"
              b"</Point><x><Placemark><coordinates> 3,4\xa05,6\x857,8 </coordinates></Placemark></x></Placemark>"
              b"<PlacemarkX/><Placemark><coordinates>9,10</coordinates></Placemark></kml>")
        # A '>' after the root, which an in-place parse once dropped unseen.
        write(target, "waylines_trailing_gt", b"\x01" + b"<?xm\xb6?><kml><Placemark><coordinates>1,2</coordinates></Placemark></kml>>")
    for target in ("author", "rewrite"):
        write(target, "template", b"\x01" + template)
        write(target, "template_no_author", b"\x01" + no_author)
        write(target, "template_nested", b"\x01" + nested)
        write(target, "template_plain", b"\x01" + b"<?xml version=\"1.0\"?><!-- c --><kml><Folder/></kml>")
    for name, data in png_seeds():
        write("png", name, data)


def png_seeds():
    """Seeds for the PNG encoder target: width, height, flags, then pixel bytes (see the target)."""
    return [
        ("uniform", bytes([63, 15, 0]) + bytes(4)),
        ("alpha_dot", bytes([0, 0, 1, 1, 2, 3, 4])),
        ("gradient", bytes([200, 40, 0x80]) + bytes(range(256))),
        ("skewed", bytes([63, 63, 1]) + bytes(997) + bytes([255, 17, 3])),
    ]


if __name__ == "__main__":
    main()
