#pragma once
// Whole-file reads for tests that look at what landed on disk or on a simulated device.

#include <QByteArray>
#include <QFile>
#include <QString>

namespace zelvo::test {

// The file's bytes; empty when it is missing or cannot be read.
inline QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace zelvo::test
