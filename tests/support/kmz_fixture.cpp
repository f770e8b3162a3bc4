/*
 * Builds mission archives from generated markup: two functions write the waylines and template
 * documents as text, and makeKmz packs named byte arrays into a ZIP held in memory.
 * makeTypicalMissionKmz joins them, passing one waypoint count to both documents. Nothing depends
 * on time or chance, so the same arguments give the same markup. Failures to create, open, extend
 * or close the archive are thrown as std::runtime_error.
 */
#include "support/kmz_fixture.h"

#include <zip.h>

#include <cmath>
#include <list>
#include <stdexcept>

namespace zelvo::test {

// libzip writes into a growable memory source, which is read back after the archive is closed. The
// content given for a folder entry is ignored.
QByteArray makeKmz(QList<QPair<QString, QByteArray>> entries)
{
    zip_error_t error;
    zip_error_init(&error);
    zip_source_t *target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!target)
        throw std::runtime_error("zip_source_buffer_create failed");
    // zip_close drops the archive's reference to the source. This extra reference keeps the
    // finished bytes alive for reading, and the zip_source_free at the end gives it up.
    zip_source_keep(target);
    zip_t *archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
    if (!archive)
        throw std::runtime_error("zip_open_from_source failed");
    // zip_source_buffer does not copy, and libzip reads the data only in zip_close, so each
    // content must stay alive until then. A list never moves its elements as it grows.
    std::list<QByteArray> keep;
    for (const auto &[name, content] : entries) {
        const QByteArray utf8Name = name.toUtf8();
        if (name.endsWith(QLatin1Char('/'))) {
            zip_dir_add(archive, utf8Name.constData(), ZIP_FL_ENC_UTF_8);
            continue;
        }
        keep.push_back(content);
        zip_source_t *source = zip_source_buffer(archive, keep.back().constData(), zip_uint64_t(keep.back().size()), 0);
        // With ZIP_FL_OVERWRITE a file name given twice yields one entry with the later content.
        // On success the archive owns the source.
        const zip_int64_t index = zip_file_add(archive, utf8Name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (index < 0)
            throw std::runtime_error("zip_file_add failed");
        // Level 0 selects libzip's default Deflate effort, not storing without compression.
        zip_set_file_compression(archive, zip_uint64_t(index), ZIP_CM_DEFLATE, 0);
    }
    // This is where the entries are compressed and written to the target; before it, the target
    // holds no archive.
    if (zip_close(archive) != 0)
        throw std::runtime_error("zip_close failed");
    zip_source_open(target);
    // Seeking to the end and asking for the position gives the size, so the result is allocated
    // once. The second seek returns to the start, without which the read would begin at the end.
    zip_source_seek(target, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(target);
    zip_source_seek(target, 0, SEEK_SET);
    QByteArray out(qsizetype(size), Qt::Uninitialized);
    zip_source_read(target, out.data(), zip_uint64_t(size));
    zip_source_close(target);
    zip_source_free(target);
    return out;
}

namespace {
// Fixed notation with seven decimals, so 9.257 becomes "9.2570000" and a small value never turns
// into exponent form.
QString coord(double v)
{
    return QString::number(v, 'f', 7);
}
} // namespace

// The text grows by one Placemark per waypoint, so the document is well formed for a count of 0
// too, with an empty track. Heights repeat every seven waypoints from 60 to 90: index 8 gives 60 +
// 1 * 5 = 65.
QByteArray makeWaylinesWpml(int waypointCount, int poiCount)
{
    QString xml = QStringLiteral(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
        "  <Document>\n"
        "    <Folder>\n"
        "      <wpml:templateId>0</wpml:templateId>\n"
        "      <wpml:executeHeightMode>relativeToStartPoint</wpml:executeHeightMode>\n"
        "      <wpml:waylineId>0</wpml:waylineId>\n"
        "      <wpml:autoFlightSpeed>5</wpml:autoFlightSpeed>\n");
    for (int i = 0; i < waypointCount; ++i) {
        // A wavy track of about 40 m steps, so that curves bend both ways.
        const double lon = 9.2570000 + i * 0.00045 + 0.0002 * std::sin(i * 0.9);
        const double lat = 45.8110000 + 0.0003 * std::cos(i * 0.7) + i * 0.00005;
        // The two-argument arg fills %1 and %2 in one pass; each later arg then fills the lowest
        // marker left, so the order of the calls must follow the numbering.
        xml += QStringLiteral("      <Placemark>\n"
                              "        <Point>\n"
                              "          <coordinates>\n"
                              "            %1,%2\n"
                              "          </coordinates>\n"
                              "        </Point>\n"
                              "        <wpml:index>%3</wpml:index>\n"
                              "        <wpml:executeHeight>%4</wpml:executeHeight>\n"
                              "        <wpml:waypointSpeed>5</wpml:waypointSpeed>\n")
                   .arg(coord(lon), coord(lat))
                   .arg(i)
                   .arg(60 + (i % 7) * 5);
        // With poiCount 2, waypoints 0 and 1 follow the track, 2 looks at point 0, 3 at point 1
        // and 4 at point 0 again. Testing poiCount > 0 first keeps the remainder from dividing by
        // zero. If there are no more waypoints than points, none is turned toward one.
        if (poiCount > 0 && i >= poiCount) {
            const int poi = i % poiCount;
            // The point is written latitude first, unlike the longitude-first coordinates element
            // above.
            xml += QStringLiteral("        <wpml:waypointHeadingParam>\n"
                                  "          <wpml:waypointHeadingMode>towardPOI</wpml:waypointHeadingMode>\n"
                                  "          <wpml:waypointHeadingAngle>0</wpml:waypointHeadingAngle>\n"
                                  "          <wpml:waypointPoiPoint>%1,%2,%3</wpml:waypointPoiPoint>\n"
                                  "          <wpml:waypointHeadingAngleEnable>0</wpml:waypointHeadingAngleEnable>\n"
                                  "          <wpml:waypointHeadingPoiIndex>%4</wpml:waypointHeadingPoiIndex>\n"
                                  "        </wpml:waypointHeadingParam>\n")
                       .arg(coord(45.8115 + poi * 0.0004), coord(9.2575 + poi * 0.0011))
                       .arg(10 + poi)
                       .arg(poi);
        } else {
            xml += QStringLiteral("        <wpml:waypointHeadingParam>\n"
                                  "          <wpml:waypointHeadingMode>followWayline</wpml:waypointHeadingMode>\n"
                                  "          <wpml:waypointHeadingAngle>0</wpml:waypointHeadingAngle>\n"
                                  "          <wpml:waypointPoiPoint>0.000000,0.000000,0.000000</wpml:waypointPoiPoint>\n"
                                  "          <wpml:waypointHeadingAngleEnable>0</wpml:waypointHeadingAngleEnable>\n"
                                  "          <wpml:waypointHeadingPoiIndex>0</wpml:waypointHeadingPoiIndex>\n"
                                  "        </wpml:waypointHeadingParam>\n");
        }
        // A single arg(i) replaces all three %1 markers, so the group's id, start and end are the
        // waypoint's own index. The minus sign is part of the text: index 53 gives 20 + 3 = 23,
        // written as -23, and the pitch runs from -20 to -69.
        xml += QStringLiteral("        <wpml:waypointTurnParam>\n"
                              "          <wpml:waypointTurnMode>toPointAndStopWithDiscontinuityCurvature</wpml:waypointTurnMode>\n"
                              "          <wpml:waypointTurnDampingDist>0</wpml:waypointTurnDampingDist>\n"
                              "        </wpml:waypointTurnParam>\n"
                              "        <wpml:useStraightLine>0</wpml:useStraightLine>\n"
                              "        <wpml:actionGroup>\n"
                              "          <wpml:actionGroupId>%1</wpml:actionGroupId>\n"
                              "          <wpml:actionGroupStartIndex>%1</wpml:actionGroupStartIndex>\n"
                              "          <wpml:actionGroupEndIndex>%1</wpml:actionGroupEndIndex>\n"
                              "          <wpml:actionGroupMode>parallel</wpml:actionGroupMode>\n"
                              "          <wpml:actionTrigger>\n"
                              "            <wpml:actionTriggerType>reachPoint</wpml:actionTriggerType>\n"
                              "          </wpml:actionTrigger>\n"
                              "          <wpml:action>\n"
                              "            <wpml:actionId>0</wpml:actionId>\n"
                              "            <wpml:actionActuatorFunc>gimbalRotate</wpml:actionActuatorFunc>\n"
                              "            <wpml:actionActuatorFuncParam>\n"
                              "              <wpml:gimbalRotateMode>absoluteAngle</wpml:gimbalRotateMode>\n"
                              "              <wpml:gimbalPitchRotateEnable>1</wpml:gimbalPitchRotateEnable>\n"
                              "              <wpml:gimbalPitchRotateAngle>-%2</wpml:gimbalPitchRotateAngle>\n"
                              "              <wpml:payloadPositionIndex>0</wpml:payloadPositionIndex>\n"
                              "            </wpml:actionActuatorFuncParam>\n"
                              "          </wpml:action>\n"
                              "        </wpml:actionGroup>\n"
                              "      </Placemark>\n")
                   .arg(i)
                   .arg(20 + i % 50);
    }
    xml += QStringLiteral("    </Folder>\n  </Document>\n</kml>\n");
    return xml.toUtf8();
}

// The author is escaped, so a name with "&" or "<" leaves the markup well formed. It is filled in
// by the only arg call on this piece, so a "%2" inside the name stays as it is.
QByteArray makeTemplateKml(const QString &author, int waypointCount)
{
    QString xml = QStringLiteral(
                      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                      "<kml xmlns=\"http://www.opengis.net/kml/2.2\" xmlns:wpml=\"http://www.dji.com/wpmz/1.0.2\">\n"
                      "  <Document>\n"
                      "    <wpml:author>%1</wpml:author>\n"
                      "    <wpml:createTime>1734000000000</wpml:createTime>\n"
                      "    <wpml:updateTime>1734000000000</wpml:updateTime>\n"
                      "    <wpml:missionConfig>\n"
                      "      <wpml:flyToWaylineMode>safely</wpml:flyToWaylineMode>\n"
                      "      <wpml:finishAction>goHome</wpml:finishAction>\n"
                      "      <wpml:exitOnRCLost>executeLostAction</wpml:exitOnRCLost>\n"
                      "      <wpml:executeRCLostAction>goBack</wpml:executeRCLostAction>\n"
                      "      <wpml:globalTransitionalSpeed>10</wpml:globalTransitionalSpeed>\n"
                      "    </wpml:missionConfig>\n"
                      "    <Folder>\n")
                      .arg(author.toHtmlEscaped());
    // Indices match those in the waylines, but the track is simpler: it lacks the sine term in
    // longitude and the northward drift. The coordinates of the two documents therefore agree only
    // at index 0.
    for (int i = 0; i < waypointCount; ++i) {
        xml += QStringLiteral("      <Placemark><Point><coordinates>%1,%2</coordinates></Point><wpml:index>%3</wpml:index>"
                              "<wpml:height>60</wpml:height><wpml:useGlobalHeight>1</wpml:useGlobalHeight></Placemark>\n")
                   .arg(coord(9.257 + i * 0.00045), coord(45.811 + 0.0003 * std::cos(i * 0.7)))
                   .arg(i);
    }
    xml += QStringLiteral("    </Folder>\n  </Document>\n</kml>\n");
    return xml.toUtf8();
}

// The folder entry comes first, then the template, then the waylines, and makeKmz keeps that
// order.
QByteArray makeTypicalMissionKmz(int waypointCount, int poiCount, const QString &author)
{
    return makeKmz({{QStringLiteral("wpmz/"), QByteArray()},
                    {QStringLiteral("wpmz/template.kml"), makeTemplateKml(author, waypointCount)},
                    {QStringLiteral("wpmz/waylines.wpml"), makeWaylinesWpml(waypointCount, poiCount)}});
}

} // namespace zelvo::test
