/*
 * Turns a tally of heartbeats into a text table and a summary. printStationReport builds all rows
 * before it prints any, because the column widths depend on every row, then closes with a line
 * naming the identifiers that look shared or irregular. Identifiers pass through shownText before
 * they reach a cell, while clockText and notesText derive their cells from the station's figures.
 * If no station was heard, a single line takes the table's place.
 */
#include "preview/stationreport.h"

#include "agent/heartbeat.h"
#include "preview/stationtally.h"

#include <QStringList>
#include <QTextStream>
#include <QVector>

namespace {

// Longer identifiers are cut in the report.
const int maximumShownLength = 80;

QString clockText(const StationSeen &station)
{
    if (!station.clockKnown)
        return QStringLiteral("?");
    // The sign is split off so that the divisions work on a positive number: -75 becomes "-1 min
    // 15 s".
    const qint64 seconds = qAbs(station.clockOffsetSeconds);
    const QChar sign = station.clockOffsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    if (seconds < 60)
        return QStringLiteral("%1%2 s").arg(sign).arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1%2 min %3 s").arg(sign).arg(seconds / 60).arg(seconds % 60);
    // Minutes past the full hour, with the seconds dropped: 3725 / 60 is 62, and 62 % 60 is 2,
    // giving "+1 h 2 min".
    return QStringLiteral("%1%2 h %3 min").arg(sign).arg(seconds / 3600).arg(seconds / 60 % 60);
}

QString notesText(const StationSeen &station)
{
    QStringList notes;
    // The gap is divided as a real number to keep a tenth, so 2500 ms reads "2.5"; the interval is
    // divided as whole seconds.
    if (station.shared())
        notes << QStringLiteral("SHARED: heartbeats %1 s apart, one agent sends one every %2 s: "
                                "more than one agent uses this identifier (or its agent "
                                "restarted)")
                     .arg(station.shortestGapMs / 1000.0, 0, 'f', 1)
                     .arg(heartbeatIntervalMs / 1000);
    // The text uses %2 twice, and the one interval argument fills both places.
    if (station.irregular())
        notes << QStringLiteral(
                     "IRREGULAR: heartbeats %1 s apart, one agent sends one every %2 s: a "
                     "second agent uses this identifier, or this one reconnected "
                     "(listen longer to tell: a second agent repeats it every %2 s)")
                     .arg(station.shortestGapMs / 1000.0, 0, 'f', 1)
                     .arg(heartbeatIntervalMs / 1000);
    if (!station.clockKnown)
        notes << QStringLiteral("the last payload is not a heartbeat time (hh:mm:ss, dd.MM.yy)");
    return notes.join(QStringLiteral("; "));
}

} // namespace

QString quotedText(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

QString shownText(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("(empty)");
    QString result;
    // A character that does not print is written as its hexadecimal code, so a line feed becomes
    // \x{a} and cannot break the table's row.
    for (const QChar c : text) {
        if (c.isPrint())
            result += c;
        else
            result += QStringLiteral("\\x{%1}").arg(c.unicode(), 0, 16);
        // Tested after each character, so a long text is not walked to its end. An escape may
        // overshoot: 78 characters plus \x{a} make 83, which left cuts back to 80 before the dots
        // are added.
        if (result.size() >= maximumShownLength)
            return result.left(maximumShownLength) + QStringLiteral("...");
    }
    return result;
}

// The plural is made by adding "s", so noun must be a word that forms it that way.
QString countedText(int count, const char *noun)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun),
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

void printStationReport(const StationTally &tally, const QString &filter, const QString &username,
                        const HeartbeatListener::Outcome &listening, QTextStream &out)
{
    // Rounds to the nearest second: 1499 ms gives 1, 1500 ms gives 2.
    const qint64 seconds = (listening.listenedMs + 500) / 1000;
    const QString ended = listening.stoppedBy.isEmpty()
        ? QString()
        : QStringLiteral(" (ended by %1)").arg(listening.stoppedBy);
    const QList<StationSeen> stations = tally.stations();
    if (stations.isEmpty()) {
        // The broker acknowledges a subscription it will deliver nothing to.
        out << "stations: no heartbeat on " << filter << " in " << seconds << " s" << ended
            << "; no agent is connected, or the broker does not let user " << quotedText(username)
            << " read these topics" << Qt::endl;
        return;
    }
    const QStringList header = {QStringLiteral("STATION"), QStringLiteral("LAST HEARTBEAT"),
                                QStringLiteral("CLOCK"), QStringLiteral("HEARTBEATS")};
    // Rows keep the order of stations, and the loop further down relies on the shared index. A row
    // has five cells, one more than the header: the notes have no title.
    QList<QStringList> rows;
    for (const StationSeen &station : stations)
        rows.append({shownText(station.identifier),
                     station.lastArrival.toString(QStringLiteral("hh:mm:ss")), clockText(station),
                     QString::number(station.heartbeats), notesText(station)});
    // Starts from the titles, so a column is never narrower than its heading. Only the titled
    // columns are measured; a long note widens nothing.
    QVector<int> widths;
    for (const QString &title : header)
        widths.append(title.size());
    for (const QStringList &row : rows)
        for (int column = 0; column < widths.size(); ++column)
            widths[column] = qMax(widths.at(column), row.at(column).size());
    const auto line = [&](const QStringList &cells) {
        QString text;
        for (int column = 0; column < cells.size(); ++column) {
            if (column > 0)
                text += QStringLiteral("  ");
            // A cell past the measured columns is printed as it is. Trimming the line then removes
            // the padding left at the end when a station has no notes.
            text += column < widths.size() ? cells.at(column).leftJustified(widths.at(column))
                                           : cells.at(column);
        }
        out << text.trimmed() << Qt::endl;
    };
    line(header);
    QStringList shared;
    QStringList irregular;
    for (int i = 0; i < rows.size(); ++i) {
        line(rows.at(i));
        // Takes the identifier from the finished row, so the summary shows the same escaped and
        // shortened text as the table.
        if (stations.at(i).shared())
            shared << rows.at(i).first();
        if (stations.at(i).irregular())
            irregular << rows.at(i).first();
    }
    if (tally.heartbeatsNotKept() > 0)
        out << "stations: " << tally.heartbeatsNotKept() << " heartbeats of stations past the "
            << StationTally::maximumStations << " listed were not kept" << Qt::endl;
    out << "stations: " << stations.size() << (stations.size() == 1 ? " station, " : " stations, ")
        << tally.heartbeats() << (tally.heartbeats() == 1 ? " heartbeat" : " heartbeats") << " in "
        << seconds << " s" << ended << "; ";
    // The shared verdict is given either way, while irregular identifiers are mentioned only if
    // there are some.
    if (shared.isEmpty())
        out << "no identifier used by more than one agent";
    else
        out << shared.size()
            << (shared.size() == 1 ? " identifier used by more than one agent: "
                                   : " identifiers used by more than one agent: ")
            << shared.join(QStringLiteral(", "));
    if (!irregular.isEmpty())
        out << "; irregular heartbeats: " << irregular.join(QStringLiteral(", "));
    out << Qt::endl;
}
