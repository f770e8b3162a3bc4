// Framed device scripts: one adb run answers for many files and items, in frames that file
// content cannot forge.

#include "core/transports/adb_transport.h"

#include "core/transports/adb_scripts.h"
#include "core/transports/adb_transport_state.h"
#include "core/errors/app_error.h"

#include <QRandomGenerator>

namespace zelvo {

using namespace adb_internal;

// ---------------------------------------------------------------------------------------------
// Framed scripts: one adb run answers for many files and items.

namespace {


QByteArray framedMarker()
{
    return "ZB" + QByteArray::number(QRandomGenerator::global()->generate() | 0x10000000u, 16);
}

qsizetype lineEnd(const QByteArray &bytes, qsizetype from)
{
    const qsizetype end = bytes.indexOf('\n', from);
    return end < 0 ? bytes.size() : end;
}

} // namespace

QList<QStringList> AdbTransport::FramedOutput::recordsTagged(const QString &tag) const
{
    QList<QStringList> out;
    for (const QStringList &record : records) {
        if (!record.isEmpty() && record.first() == tag)
            out << record.mid(1);
    }
    return out;
}

QString AdbTransport::_framedScript(const QString &marker, qsizetype base, const QString &body,
                                    const QStringList &arguments)
{
    QStringList quoted;
    for (const QString &argument : arguments)
        quoted << _shellQuote(argument);
    return QStringLiteral("zb_m=") + marker + QStringLiteral("; zb_base=") + QString::number(base)
           + QStringLiteral("\n") + adb_scripts::assemble({"framed_prelude"}) + QStringLiteral("echo \"$zb_m H\"\nset --")
           + (quoted.isEmpty() ? QString() : QLatin1Char(' ') + quoted.join(QLatin1Char(' '))) + QStringLiteral("\n{\n")
           + body + QStringLiteral("\n}\nzb_rc=$?; echo \"$zb_m END $zb_rc\"; exit $zb_rc");
}

AdbTransport::FramedOutput AdbTransport::_parseFramedOutput(const QByteArray &bytes, const QByteArray &marker)
{
    FramedOutput result;
    result.complete = false;
    const QByteArray head = marker + ' ';
    const QByteArray lineHead = '\n' + marker + ' ';
    QList<qsizetype> streamIndexes;
    QList<qsizetype> streamSizes;
    qsizetype at = 0;
    // The next frame line at or after `from`.
    auto resync = [&](qsizetype from) -> qsizetype {
        if (from <= 0 && bytes.startsWith(head))
            return 0;
        const qsizetype found = bytes.indexOf(lineHead, std::max<qsizetype>(0, from - 1));
        return found < 0 ? bytes.size() : found + 1;
    };
    at = resync(0);
    while (at < bytes.size()) {
        const qsizetype end = lineEnd(bytes, at);
        const QByteArray line = bytes.mid(at + head.size(), end - at - head.size());
        const QList<QByteArray> words = line.trimmed().split(' ');
        const QByteArray kind = words.value(0);
        qsizetype next = end + 1;
        bool ok = false;
        if (kind == "T") {
            QStringList record;
            for (qsizetype i = 1; i < words.size(); ++i) {
                if (!words.at(i).isEmpty())
                    record << QString::fromUtf8(words.at(i));
            }
            result.records << record;
        } else if (kind == "N") {
            const qsizetype index = words.value(1).toLongLong(&ok);
            if (ok)
                result.files.insert(index, std::nullopt);
        } else if (kind == "F") {
            const qsizetype index = words.value(1).toLongLong(&ok);
            bool sizeOk = false;
            const qsizetype size = words.value(2).toLongLong(&sizeOk);
            // The bytes, then the newline the script adds, then the next frame (or the end).
            if (ok && sizeOk && size >= 0 && next + size < bytes.size() && bytes.at(next + size) == '\n'
                && (next + size + 1 == bytes.size() || bytes.mid(next + size + 1, head.size()) == head)) {
                result.files.insert(index, bytes.mid(next, size));
                next = next + size + 1;
            } else {
                next = resync(next);
            }
        } else if (kind == "S") {
            const qsizetype index = words.value(1).toLongLong(&ok);
            if (ok)
                streamIndexes << index;
        } else if (kind == "Z") {
            const qsizetype size = words.value(1).toLongLong(&ok);
            streamSizes << (ok ? size : -1);
        } else if (kind == "B") {
            qsizetype total = 0;
            bool sane = streamIndexes.size() == streamSizes.size();
            for (const qsizetype size : streamSizes) {
                sane = sane && size >= 0;
                total += std::max<qsizetype>(0, size);
            }
            const QByteArray endFrame = "\n" + marker + " E";
            if (sane && next + total + endFrame.size() <= bytes.size() && bytes.mid(next + total, endFrame.size()) == endFrame) {
                qsizetype from = next;
                for (qsizetype i = 0; i < streamIndexes.size(); ++i) {
                    result.files.insert(streamIndexes.at(i), bytes.mid(from, streamSizes.at(i)));
                    from += streamSizes.at(i);
                }
                next = from + 1;
            } else {
                // Out of step (a file changed between stat and cat): those files are unknown.
                const qsizetype found = bytes.indexOf(endFrame, next > 0 ? next - 1 : 0);
                next = found < 0 ? bytes.size() : found + 1;
            }
            streamIndexes.clear();
            streamSizes.clear();
        } else if (kind == "O") {
            const QString key = QString::fromUtf8(words.value(1));
            const QByteArray closing = "\n" + marker + " X " + words.value(1) + ' ';
            const qsizetype found = bytes.indexOf(closing, end);
            if (found >= 0) {
                FramedCommandOutput command;
                command.standardOutput = bytes.mid(next, std::max<qsizetype>(0, found - next));
                const qsizetype xEnd = lineEnd(bytes, found + 1);
                command.exitCode = bytes.mid(found + closing.size(), xEnd - found - closing.size()).trimmed().toInt(&ok);
                if (!ok)
                    command.exitCode = -1;
                result.commands.insert(key, command);
                next = xEnd + 1;
            }
        } else if (kind == "END") {
            result.exitCode = words.value(1).toInt(&ok);
            result.complete = ok;
        }
        at = next >= bytes.size() ? bytes.size() : (bytes.mid(next, head.size()) == head ? next : resync(next));
    }
    return result;
}

QCoro::Task<void> AdbTransport::_runFramedSlice(QString serial, QString body, QStringList arguments, qsizetype base,
                                                std::shared_ptr<FramedOutput> into, FramedRun mode)
{
    const QByteArray marker = framedMarker();
    const QString script = _framedScript(QString::fromLatin1(marker), base, body, arguments);
    const bool viaExecOut = state().mangledShellSerials.contains(serial);
    const QStringList args{QStringLiteral("-s"), serial, viaExecOut ? QStringLiteral("exec-out") : QStringLiteral("shell"),
                           script};
    const ProcessOutcome outcome = co_await _runAdb(args, true);
    ++into->adbRuns;
    QByteArray output = outcome.standardOutputBytes;
    if (!viaExecOut && output.contains(marker + " H\r\n")) {
        // A terminal between us and the shell rewrites line ends, file bytes included.
        logLine(QStringLiteral("[ADB] shell output of ") + serial + QStringLiteral(" is not binary-safe: using exec-out"));
        state().mangledShellSerials.insert(serial);
        if (mode == FramedRun::batched) {
            co_await _runFramedSlice(serial, body, arguments, base, into, mode);
            co_return;
        }
        // It has run: read what it said rather than run it twice.
        output.replace("\r\n", "\n");
    }
    if (outcome.exitCode == 124 && arguments.size() > 1 && mode == FramedRun::batched) {
        // Too much for one run: the halves are asked again on their own.
        const qsizetype half = arguments.size() / 2;
        logLine(QStringLiteral("[ADB] framed script timed out on ") + QString::number(arguments.size())
                + QStringLiteral(" items: retrying in two halves"));
        co_await _runFramedSlice(serial, body, arguments.mid(0, half), base, into, mode);
        co_await _runFramedSlice(serial, body, arguments.mid(half), base + half, into, mode);
        co_return;
    }
    FramedOutput part = _parseFramedOutput(output, marker);
    if (!outcome.standardError.trimmed().isEmpty()) {
        if (!into->standardError.isEmpty())
            into->standardError += QLatin1Char('\n');
        into->standardError += outcome.standardError.trimmed();
    }
    const int exitCode = part.complete ? part.exitCode : (outcome.exitCode != 0 ? outcome.exitCode : 1);
    if (exitCode != 0 || into->exitCode == 0)
        into->exitCode = exitCode;
    into->complete = into->complete && part.complete;
    into->records << part.records;
    for (auto it = part.files.cbegin(); it != part.files.cend(); ++it)
        into->files.insert(it.key(), it.value());
    for (auto it = part.commands.cbegin(); it != part.commands.cend(); ++it)
        into->commands.insert(it.key(), it.value());
}

QCoro::Task<AdbTransport::FramedOutput> AdbTransport::runFramedScript(QString serial, QString body, QStringList arguments,
                                                                    FramedRun mode)
{
    auto into = std::make_shared<FramedOutput>();
    if (mode == FramedRun::once) {
        co_await _runFramedSlice(serial, body, arguments, 0, into, mode);
        FramedOutput result = *into;
        co_return result;
    }
    // Slices that keep the script (one argument of the device's `sh -c`) under the limit.
    const int limit = state().framedScriptLimitBytes;
    const qsizetype fixed = _framedScript(QStringLiteral("ZB00000000"), 0, body, {}).toUtf8().size() + 16;
    qsizetype from = 0;
    do {
        qsizetype size = fixed;
        qsizetype to = from;
        while (to < arguments.size()) {
            const qsizetype item = _shellQuote(arguments.at(to)).toUtf8().size() + 1;
            if (to > from && size + item > limit)
                break;
            size += item;
            ++to;
        }
        co_await _runFramedSlice(serial, body, arguments.mid(from, to - from), from, into, mode);
        from = to;
    } while (from < arguments.size());
    FramedOutput result = *into;
    co_return result;
}

QCoro::Task<AdbTransport::FramedOutput> AdbTransport::runFramedScriptStrict(QString serial, QString body,
                                                                          QStringList arguments, FramedRun mode)
{
    FramedOutput result = co_await runFramedScript(serial, body, arguments, mode);
    if (result.exitCode != 0 || !result.complete) {
        QString message = result.standardError.trimmed();
        if (message.isEmpty())
            message = result.complete ? QStringLiteral("ADB command failed")
                                      : QStringLiteral("ADB command ended before its answer was complete");
        throw ProcessError(QStringLiteral("adb"), {QStringLiteral("-s"), serial, QStringLiteral("shell"), body}, message,
                           result.exitCode != 0 ? result.exitCode : 1);
    }
    co_return result;
}

} // namespace zelvo
