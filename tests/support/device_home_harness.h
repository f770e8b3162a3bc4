#pragma once
// A home controller wired to fake device transports, a fake clock and a scripted UI, with its
// preference files and diagnostics log in a temporary folder. start() runs the start-up up to
// and including the USB watcher and the preference files, and stops it before the steps of
// the other concerns (version, updates, caches, counters, local folder) and the first device
// refresh, which each test then runs itself.

#include "app/home_page_state.h"
#include "support/fake_clock.h"
#include "support/fake_device_transports.h"
#include "support/scripted_home_ui.h"

#include <QTemporaryDir>

#include <memory>
#include <ostream>

// Readable values in test failure messages (guarded: other helpers may print QString too).
#ifndef ZELVO_TEST_QSTRING_PRINTTO
#define ZELVO_TEST_QSTRING_PRINTTO
QT_BEGIN_NAMESPACE
inline void PrintTo(const QString &text, std::ostream *os)
{
    *os << '"' << text.toStdString() << '"';
}
QT_END_NAMESPACE
#endif

namespace zelvo::test {

// A QCoreApplication for tests that need an event loop; created once per process.
void ensureCoreApplication();

class DeviceHomeHarness {
public:
    DeviceHomeHarness();
    ~DeviceHomeHarness();

    // Creates the controller (State may override the USB registry probes) and runs initState.
    template <typename State = HomePageState>
    State &start(bool fullStartup = false)
    {
        auto state = std::make_unique<State>(transports.table(), nullptr, &ui, nullptr);
        State &ref = *state;
        _state = std::move(state);
        _prepareAndStart(fullStartup);
        return ref;
    }

    HomePageState &state() { return *_state; }
    QString supportPath() const { return supportDir.path(); }
    QString prefPath(const QString &name) const { return supportDir.path() + QLatin1Char('/') + name; }
    void writePref(const QString &name, const QByteArray &content) const;

    // Log messages of the controller without their time stamps.
    QStringList messages() const;
    int count(const QString &message) const;
    bool logged(const QString &message) const { return count(message) > 0; }
    // Index of the first line from `from` on that starts with prefix, or -1.
    int indexOfPrefix(const QString &prefix, int from = 0) const;

    // Called on the new controller just before initState (fields that start-up reads).
    std::function<void(HomePageState &)> prepare;
    // With fullStartup: called for every start-up step (may throw to make that step fail).
    std::function<void(const QString &step)> startupHook;

    QTemporaryDir supportDir;
    QTemporaryDir logDir;
    FakeDeviceTransports transports;
    FakeClock clock;
    ScriptedHomeUi ui;

private:
    void _prepareAndStart(bool fullStartup);
    std::unique_ptr<HomePageState> _state;
};

} // namespace zelvo::test
