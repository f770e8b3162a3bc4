// The facts line of the details dialog: each fact only when the mission gives it, in the forms a
// pilot reads at a glance.

#include "ui/mission_facts_text.h"

#include <gtest/gtest.h>

#include <QLocale>

using namespace zelvo;

namespace {

MissionFacts facts(double meters, std::optional<double> seconds, std::optional<double> low, std::optional<double> high,
                   int photos)
{
    MissionFacts f;
    f.pathLengthMeters = meters;
    f.flightSeconds = seconds;
    f.minAltitude = low;
    f.maxAltitude = high;
    f.photoActions = photos;
    return f;
}

} // namespace

TEST(MissionFactsText, EachFactShowsOnlyWhenTheMissionGivesIt)
{
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    const struct {
        const char *what;
        MissionFacts facts;
        const char *line;
    } cases[] = {
        {"all facts", facts(1240, 330, 45, 120, 12), "1.24 km · ~6 min · Alt. 45–120 m · Photos: 12"},
        {"short path, time rounded up", facts(285, 71, 40, 60, 0), "285 m · ~2 min · Alt. 40–60 m"},
        // A survey flown at one height: one altitude, not "100–100".
        {"one altitude", facts(1330, 150, 100, 100, 10), "1.33 km · ~3 min · Alt. 100 m · Photos: 10"},
        {"altitudes equal once rounded", facts(500, 60, 59.96, 60.04, 0), "500 m · ~1 min · Alt. 60 m"},
        {"no speed to fly a leg", facts(2000, std::nullopt, 30.5, 80, 0), "2.00 km · Alt. 30.5–80 m"},
        {"no altitudes", facts(12500, 4000, std::nullopt, std::nullopt, 0), "12.5 km · ~1 h 7 min"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(missionFactsLine(c.facts).toStdString(), c.line) << c.what;
}
