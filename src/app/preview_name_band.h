#pragma once
// The mission's name written on the picture the flight app shows for it: a dark band along the
// bottom with the name in white, so a pilot can tell the missions apart in the app's own list.

#include <QImage>
#include <QString>

namespace zelvo {

// The picture with the band; the picture unchanged when the name is blank or text cannot be
// drawn (a program without a screen).
QImage withMissionNameBand(const QImage &picture, const QString &name);
// "Lake survey.kmz" -> "Lake survey".
QString missionNameForBand(const QString &fileName);

} // namespace zelvo
