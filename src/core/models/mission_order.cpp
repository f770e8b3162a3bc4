/*
 * Filters missions by search words and computes the display order of mission lists. orderMissions
 * leaves the keys where they are and sorts indices into them, so the caller applies the result to
 * its own rows. Comparisons that end in a tie fall back to position, which keeps newest first
 * among equals. The name order rests on naturalCompare, which walks both texts run by run until
 * one pair of runs differs.
 */
#include "core/models/mission_order.h"

#include <QRegularExpression>

#include <algorithm>

namespace zelvo {

namespace {

// Runs of digits compare by value ("Field 2" before "Field 10"), the text between them in the
// user's language without regard to case.
int naturalCompare(const QString &a, const QString &b)
{
    qsizetype i = 0;
    qsizetype j = 0;
    while (i < a.size() && j < b.size()) {
        const bool da = a.at(i).isDigit();
        const bool db = b.at(j).isDigit();
        qsizetype ei = i;
        qsizetype ej = j;
        // A run ends where digits change to text or back. Each run holds at least one character,
        // so the outer loop always advances.
        while (ei < a.size() && a.at(ei).isDigit() == da)
            ++ei;
        while (ej < b.size() && b.at(ej).isDigit() == db)
            ++ej;
        const QStringView pa = QStringView(a).mid(i, ei - i);
        const QStringView pb = QStringView(b).mid(j, ej - j);
        int c = 0;
        if (da && db) {
            // Without leading zeros, the longer run is the larger number.
            qsizetype za = 0;
            qsizetype zb = 0;
            // Stops before the last digit, so "000" keeps one "0" and "007" ties with "7".
            while (za + 1 < pa.size() && pa.at(za) == QLatin1Char('0'))
                ++za;
            while (zb + 1 < pb.size() && pb.at(zb) == QLatin1Char('0'))
                ++zb;
            const QStringView na = pa.mid(za);
            const QStringView nb = pb.mid(zb);
            // Comparing lengths first avoids converting to an integer, so a very long number
            // cannot overflow: "10" follows "9" because it has two digits.
            c = na.size() != nb.size() ? (na.size() < nb.size() ? -1 : 1) : na.compare(nb);
        } else {
            // A digit run facing a text run is also compared here, as text.
            c = QString::localeAwareCompare(pa.toString().toCaseFolded(), pb.toString().toCaseFolded());
        }
        if (c != 0)
            return c < 0 ? -1 : 1;
        i = ei;
        j = ej;
    }
    // All runs so far were equal, so the text with more left over sorts later: "Field 2" before
    // "Field 2b".
    return (a.size() - i) < (b.size() - j) ? -1 : ((a.size() - i) > (b.size() - j) ? 1 : 0);
}

} // namespace

QString missionSortOrderName(MissionSortOrder order)
{
    switch (order) {
    case MissionSortOrder::date:
        return QStringLiteral("date");
    case MissionSortOrder::name:
        return QStringLiteral("name");
    case MissionSortOrder::waypoints:
        return QStringLiteral("waypoints");
    }
    return QStringLiteral("date");
}

std::optional<MissionSortOrder> parseMissionSortOrder(const QString &text)
{
    const QString word = text.trimmed().toLower();
    if (word == QStringLiteral("date"))
        return MissionSortOrder::date;
    if (word == QStringLiteral("name"))
        return MissionSortOrder::name;
    if (word == QStringLiteral("waypoints"))
        return MissionSortOrder::waypoints;
    return std::nullopt;
}

bool missionMatchesFilter(const QString &filter, const QString &name, const QString &uuid)
{
    static const QRegularExpression spaces(QStringLiteral("\\s+"));
    // A blank filter yields no words, so the loop is skipped and everything matches.
    const QStringList words = filter.split(spaces, Qt::SkipEmptyParts);
    for (const QString &word : words) {
        // Words are tested separately, so one may match the name and another the UUID.
        if (!name.contains(word, Qt::CaseInsensitive) && !uuid.contains(word, Qt::CaseInsensitive))
            return false;
    }
    return true;
}

QList<qsizetype> orderMissions(const QList<MissionSortKey> &keys, MissionSortOrder order)
{
    QList<qsizetype> indices;
    indices.reserve(keys.size());
    for (qsizetype i = 0; i < keys.size(); ++i)
        indices << i;
    const auto byPosition = [&](qsizetype a, qsizetype b) { return keys.at(a).position < keys.at(b).position; };
    switch (order) {
    case MissionSortOrder::date:
        std::stable_sort(indices.begin(), indices.end(), byPosition);
        break;
    case MissionSortOrder::name:
        std::stable_sort(indices.begin(), indices.end(), [&](qsizetype a, qsizetype b) {
            const int c = naturalCompare(keys.at(a).name, keys.at(b).name);
            return c != 0 ? c < 0 : byPosition(a, b);
        });
        break;
    case MissionSortOrder::waypoints:
        std::stable_sort(indices.begin(), indices.end(), [&](qsizetype a, qsizetype b) {
            const auto &ca = keys.at(a).waypointCount;
            const auto &cb = keys.at(b).waypointCount;
            // Counted missions go before uncounted ones: counts 5, none, 12 come out as 12, 5,
            // none.
            if (ca.has_value() != cb.has_value())
                return ca.has_value();
            if (ca && *ca != *cb)
                return *ca > *cb;
            return byPosition(a, b);
        });
        break;
    }
    return indices;
}

} // namespace zelvo
