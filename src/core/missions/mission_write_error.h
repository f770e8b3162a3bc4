#pragma once
// The device refused to put a mission's new files in place.

#include "core/errors/app_error.h"

namespace zelvo {

class MissionCommitError : public ProcessError {
public:
    // oldMissionWhole: the device still holds (or put back) the old mission in full; false when
    // the old KMZ may be gone.
    MissionCommitError(QStringList arguments, QString message, int exitCode, bool oldMissionWhole,
                       QString executable = QStringLiteral("adb"))
        : ProcessError(std::move(executable), std::move(arguments), std::move(message), exitCode),
          _oldMissionWhole(oldMissionWhole) {}
    bool oldMissionWhole() const { return _oldMissionWhole; }

private:
    bool _oldMissionWhole;
};

} // namespace zelvo
