#pragma once
// A home controller wired for the preview machinery alone: a temporary application-support folder,
// idle transports, scripted renders (each waits until the test finishes it), scripted device reads,
// a hand-set clock and recorded waits. Log lines are collected from the diagnostics log.

#include "app/home_page_state.h"
#include "support/empty_transport.h"
#include "support/scripted_home_ui.h"

#include <QPromise>
#include <QRgb>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>
#include <memory>

namespace zelvo::test {

struct PreviewRigRender {
    QByteArray kmz;
    QString label;
    std::shared_ptr<QPromise<std::optional<QByteArray>>> gate;
    bool finished = false;
    void finish(std::optional<QByteArray> png);
};

class PreviewRig {
public:
    // supportDir: the application-support folder to use (kept by the caller across "restarts").
    explicit PreviewRig(const QString &supportDir, const QString &appVersion = QStringLiteral("1.0.0+1"));
    ~PreviewRig();

    HomePageState &home() { return *_home; }
    // Runs the disk-cache set-up as start-up does.
    void initDiskCaches();
    // Gives every device kind a mission service (the reads themselves come from deviceRead).
    void addMissionServices();

    bool hasLog(const QString &fragment) const;
    int countLogs(const QString &fragment) const;

    ScriptedHomeUi ui;
    QList<std::shared_ptr<PreviewRigRender>> renders;
    QStringList logLines;
    QDateTime now = QDateTime::fromMSecsSinceEpoch(1'700'000'000'000LL, Qt::UTC);
    QList<int> waits;
    int deviceReads = 0;
    // Answers each device preview read (default: none).
    std::function<std::optional<QByteArray>(const Device &, const Mission &)> deviceRead;
    // Answers each waypoint count (default: 7); throwing marks a failed count.
    std::function<std::optional<int>(const Mission &)> countWaypoints;
    QList<QString> countedKmzPaths;

private:
    QTemporaryDir _logDir;
    std::unique_ptr<HomePageState> _home;
    quint64 _listenerId = 0;
};

// Processes events until the condition holds or the time is up; answers the condition.
bool previewRigWaitUntil(const std::function<bool()> &condition, int timeoutMs = 5000);

// A small valid PNG (solid colour) for renders and device reads.
QByteArray previewRigPng(QRgb colour, int width = 40, int height = 30);

} // namespace zelvo::test
