#pragma once
// One window per user: a second "zelvobridge FILE.kmz" (a double click in the file manager)
// hands its file to the program already running and ends, and the running one comes to the
// front showing that file.

#include <QObject>
#include <QString>
#include <QStringList>

class QLocalServer;

namespace zelvo {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    // `name` tells instances apart (tests); empty: one per user of this computer.
    explicit SingleInstance(QString name = QString(), QObject *parent = nullptr);
    ~SingleInstance() override;

    // Hands the files to a running instance; true when one took them (this process should end).
    bool forwardToRunning(const QStringList &files, int timeoutMs = 1500);
    // Starts answering later instances. False when another instance answers already.
    bool listen();

    // The KMZ files among a command line's arguments, as absolute paths.
    static QStringList kmzArguments(const QStringList &arguments);

    static constexpr qsizetype kMaxMessageBytes = 64 * 1024;

Q_SIGNALS:
    void filesOpened(const QStringList &files);
    void activationRequested();

private:
    QString _name;
    QLocalServer *_server = nullptr;
};

} // namespace zelvo
