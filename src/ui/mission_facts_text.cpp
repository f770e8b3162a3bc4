/*
 * Turns the numbers of a mission into localised text: missionFactsLine asks the helpers for
 * distance, time and altitude in turn and joins what applies with a middle dot. The distance is
 * always there; a time or altitude the mission lacks is left out and not shown as zero.
 */
#include "ui/mission_facts_text.h"

#include "ui/ui_texts.h"

#include <QLocale>
#include <QStringList>

#include <cmath>

namespace zelvo {

namespace {

QString altitudeText(double metres)
{
    // One decimal at most, and none when it would be zero: 45.04 gives 45, 45.26 gives 45.3.
    const double rounded = std::round(metres * 10) / 10;
    return QLocale().toString(rounded, 'f', std::abs(rounded - std::round(rounded)) < 1e-9 ? 0 : 1);
}

} // namespace

QString missionDistanceText(double meters)
{
    if (meters < 1000)
        return trKey(QStringLiteral("factsDistanceM"), {{QStringLiteral("value"), QLocale().toString(std::lround(meters))}});
    // Below 10 km two decimals, from there one: 1240 m gives 1.24, 12340 m gives 12.3.
    const double km = meters / 1000;
    return trKey(QStringLiteral("factsDistanceKm"), {{QStringLiteral("value"), QLocale().toString(km, 'f', km < 10 ? 2 : 1)}});
}

QString missionFlightTimeText(double seconds)
{
    // Whole minutes, rounded up: an estimate that errs on the short side already.
    const long minutes = std::max(1L, long(std::ceil(seconds / 60.0 - 1e-9)));
    // By now 61 s has become 2 minutes and 0 s has become 1; 3600 s is 60 minutes and so reads 1
    // hour 0 minutes.
    if (minutes < 60)
        return trKey(QStringLiteral("factsTimeMinutes"), {{QStringLiteral("minutes"), QString::number(minutes)}});
    return trKey(QStringLiteral("factsTimeHours"),
                 {{QStringLiteral("hours"), QString::number(minutes / 60)}, {QStringLiteral("minutes"), QString::number(minutes % 60)}});
}

QString missionFactsLine(const MissionFacts &facts)
{
    QStringList parts;
    parts << missionDistanceText(facts.pathLengthMeters);
    if (facts.flightSeconds && facts.pathLengthMeters > 0)
        parts << missionFlightTimeText(*facts.flightSeconds);
    // Compared as text, so 50.01 and 50.04, which both read 50, give one altitude and not a range
    // from 50 to 50.
    if (facts.minAltitude && facts.maxAltitude && altitudeText(*facts.minAltitude) == altitudeText(*facts.maxAltitude))
        parts << trKey(QStringLiteral("factsAltitudeOne"), {{QStringLiteral("value"), altitudeText(*facts.minAltitude)}});
    else if (facts.minAltitude && facts.maxAltitude)
        parts << trKey(QStringLiteral("factsAltitude"),
                       {{QStringLiteral("min"), altitudeText(*facts.minAltitude)}, {QStringLiteral("max"), altitudeText(*facts.maxAltitude)}});
    if (facts.photoActions > 0)
        parts << trKey(QStringLiteral("factsPhotos"), {{QStringLiteral("count"), QString::number(facts.photoActions)}});
    return parts.join(QStringLiteral(" · "));
}

QString missionFactsRule()
{
    return trKey(QStringLiteral("factsRule"));
}

} // namespace zelvo
