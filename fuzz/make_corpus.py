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


def main():
    template = TEMPLATE.format(author="<wpml:author>DJI Fly</wpml:author>").encode()
    no_author = TEMPLATE.format(author="").encode()
    nested = TEMPLATE.format(author="<wpml:author>Ze<b>lvo</b><![CDATA[x]]></wpml:author>").encode()
    typical = kmz([("wpmz/", b""), ("wpmz/template.kml", template), ("wpmz/waylines.wpml", waylines(5))])
    stored = kmz([("wpmz/template.kml", template), ("wpmz/waylines.wpml", waylines(2))], zipfile.ZIP_STORED)
    two_templates = kmz([("a/template.kml", template), ("b/TEMPLATE.KML", no_author), ("waylines.wpml", waylines(1, 0))])

    for target in ("inspect", "details", "author", "rewrite"):
        write(target, "typical", b"\x00" + typical)
        write(target, "stored", b"\x00" + stored)
        write(target, "two_templates", b"\x00" + two_templates)
        write(target, "empty_zip", b"\x00" + kmz([]))
    for target in ("inspect", "details"):
        write(target, "waylines_5", b"\x01" + waylines(5))
        write(target, "waylines_line", b"\x01" + WAYLINES.format(
            placemarks="<Placemark><LineString><coordinates>1,2,3 4,5 x,y 7</coordinates></LineString></Placemark>").encode())
        write(target, "waylines_cdata", b"\x01" + b"<kml><Placemark><wpml:coordinates><![CDATA[8.5,45.2,120]]></wpml:coordinates>"
              b"<Index>7</Index><height>1e2</height></Placemark></kml>")
    for target in ("author", "rewrite"):
        write(target, "template", b"\x01" + template)
        write(target, "template_no_author", b"\x01" + no_author)
        write(target, "template_nested", b"\x01" + nested)
        write(target, "template_plain", b"\x01" + b"<?xml version=\"1.0\"?><!-- c --><kml><Folder/></kml>")


if __name__ == "__main__":
    main()
