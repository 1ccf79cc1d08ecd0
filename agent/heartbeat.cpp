#include "agent/heartbeat.h"

#include <QLocale>

namespace {

const QString heartbeatFormat = QStringLiteral("hh:mm:ss, dd.MM.yy");
// "08:15:42, 05.03.24"
const int heartbeatLength = 18;

// The two ASCII digits at position in payload, whose digit places the
// format's letters mark.
int number(const QByteArray &payload, int position)
{
    return (payload.at(position) - '0') * 10 + (payload.at(position + 1) - '0');
}

} // namespace

QString heartbeatText(const QDateTime &localTime)
{
    // ASCII digits whatever the system's language: the queue server reads it.
    return QLocale::c().toString(localTime, heartbeatFormat);
}

QDateTime heartbeatTime(const QByteArray &payload, const QDateTime &reference)
{
    if (payload.size() != heartbeatLength)
        return QDateTime();
    for (int i = 0; i < heartbeatLength; ++i) {
        const QChar expected = heartbeatFormat.at(i);
        const char byte = payload.at(i);
        const bool matches
            = expected.isLetter() ? byte >= '0' && byte <= '9' : byte == expected.toLatin1();
        if (!matches)
            return QDateTime();
    }
    // The century is not sent: the one that puts the year nearest the
    // reference (which also decides 29 February of a year ending in 00).
    int year = reference.date().year() / 100 * 100 + number(payload, 16);
    if (year - reference.date().year() > 50)
        year -= 100;
    else if (reference.date().year() - year > 50)
        year += 100;
    const QDate date(year, number(payload, 13), number(payload, 10));
    const QTime time(number(payload, 0), number(payload, 3), number(payload, 6));
    if (!date.isValid() || !time.isValid())
        return QDateTime();
    return QDateTime(date, time, Qt::LocalTime);
}
