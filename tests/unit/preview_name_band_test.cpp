// The mission name written on the picture sent to the flight app: a dark band with white text
// along the bottom, the rest of the picture untouched, and nothing at all without a name.

#include "app/preview_name_band.h"

#include <QGuiApplication>

#include <gtest/gtest.h>

using namespace zelvo;

namespace {

class GuiEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "preview_name_band_test";
        static char *argv[] = {name, nullptr};
        if (!QCoreApplication::instance())
            new QGuiApplication(argc, argv);
    }
};
const auto *const kEnvironment = ::testing::AddGlobalTestEnvironment(new GuiEnvironment);

QImage mapLike()
{
    QImage image(400, 300, QImage::Format_RGB32);
    image.fill(QColor(0x9c, 0xc8, 0x8a));   // a light green field
    return image;
}

TEST(PreviewNameBand, TheBandCarriesTheNameInLegibleContrast)
{
    const QImage before = mapLike();
    const QImage after = withMissionNameBand(before, QStringLiteral("Lake survey.kmz"));
    ASSERT_EQ(after.size(), before.size());
    // Above the band nothing changes.
    for (int y = 0; y < before.height() * 3 / 4; y += 7)
        for (int x = 0; x < before.width(); x += 13)
            ASSERT_EQ(after.pixelColor(x, y).rgb(), before.pixelColor(x, y).rgb()) << x << "," << y;
    // The band is dark, and text in it is light: both kinds of pixel are there.
    int dark = 0;
    int light = 0;
    for (int y = before.height() * 80 / 100; y < before.height(); ++y)
        for (int x = 0; x < before.width(); ++x) {
            const int v = qGray(after.pixel(x, y));
            dark += v < 60;
            light += v > 200;
        }
    EXPECT_GT(dark, 400 * 40) << "a band along the bottom";
    EXPECT_GT(light, 150) << "white letters in it";
}

TEST(PreviewNameBand, NoNameNoBand)
{
    const QImage before = mapLike();
    for (const QString &name : {QString(), QStringLiteral("   "), QStringLiteral(".kmz")})
        EXPECT_EQ(withMissionNameBand(before, name), before) << name.toStdString();
    EXPECT_EQ(missionNameForBand(QStringLiteral("Facade\nscan.KMZ")), QStringLiteral("Facade scan"));
}

} // namespace
