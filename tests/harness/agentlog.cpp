#include "tests/harness/agentlog.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>

namespace TestSupport {

namespace {

// "2024-03-05 08:15:42.118 DBG STD: application started, ver. 1.11"
const QRegularExpression &lineStart()
{
    static const QRegularExpression re(QStringLiteral(
        "^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) (?:(DBG|WRN|CRT|FTL|INF) )?([^:]*): (.*)$"));
    return re;
}

// Appends one line: a new entry, or the continuation of the last one (a
// message with line breaks of its own).
bool append(const QString &line, QList<LogEntry> *entries)
{
    const QRegularExpressionMatch m = lineStart().match(line);
    if (m.hasMatch()) {
        LogEntry entry;
        entry.time = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        entry.label = m.captured(2);
        entry.category = m.captured(3);
        entry.text = m.captured(4);
        entries->append(entry);
        return true;
    }
    if (!entries->isEmpty())
        entries->last().text += QLatin1Char('\n') + line;
    return false;
}

// The text between the first and the last double quote.
QString quoted(const QString &text)
{
    const int first = text.indexOf(QLatin1Char('"'));
    const int last = text.lastIndexOf(QLatin1Char('"'));
    return first >= 0 && last > first ? text.mid(first + 1, last - first - 1) : QString();
}

} // namespace

AgentLog::AgentLog(const QString &directory)
    : _directory(directory)
{
}

void AgentLog::poll()
{
    const QDir dir(_directory);
    QFileInfoList found = dir.entryInfoList({QStringLiteral("log-*.log")}, QDir::Files);
    // Files that turn up together: oldest first.
    std::sort(found.begin(), found.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.lastModified() < b.lastModified();
    });
    for (const QFileInfo &info : found) {
        if (!_files.contains(info.fileName()))
            _files.append(info.fileName());
    }
    for (const QString &name : qAsConst(_files)) {
        QFile file(dir.filePath(name));
        if (!file.open(QIODevice::ReadOnly) || !file.seek(_offset.value(name)))
            continue;
        const QByteArray chunk = file.readAll();
        _offset[name] += chunk.size();
        QByteArray &partial = _partial[name];
        partial += chunk;
        int start = 0;
        for (int end = partial.indexOf('\n'); end >= 0; end = partial.indexOf('\n', start)) {
            take(partial.mid(start, end - start));
            start = end + 1;
        }
        partial.remove(0, start);
    }
}

void AgentLog::take(const QByteArray &line)
{
    if (append(QString::fromLocal8Bit(line), &_entries))
        tally(_entries.last());
}

void AgentLog::tally(const LogEntry &entry)
{
    const QString &text = entry.text;
    if (text == QLatin1String("Received")) {
        TicketRecord record;
        record.receivedMs = entry.time.toMSecsSinceEpoch();
        _tickets.append(record);
    } else if (text.startsWith(QLatin1String("clientId ")) && !_tickets.isEmpty()) {
        _tickets.last().clientId = quoted(text);
    } else if (text.startsWith(QLatin1String("pafe printed: ")) && !_tickets.isEmpty()) {
        _tickets.last().printedMs = entry.time.toMSecsSinceEpoch();
        ++_printed;
    } else if (text.startsWith(QLatin1String("mqtt subscribed "))) {
        _subscribedTopic = quoted(text);
    }
}

int AgentLog::count(const QString &text, const QString &category) const
{
    int n = 0;
    for (const LogEntry &entry : _entries) {
        if (entry.text == text && (category.isEmpty() || entry.category == category))
            ++n;
    }
    return n;
}

int AgentLog::indexOf(const QString &prefix, int from) const
{
    for (int i = qMax(0, from); i < _entries.size(); ++i) {
        if (_entries.at(i).text.startsWith(prefix))
            return i;
    }
    return -1;
}

QString AgentLog::text() const
{
    QString text;
    for (const LogEntry &entry : _entries)
        text += entry.time.toString(QStringLiteral("hh:mm:ss.zzz ")) + entry.category + QStringLiteral(": ")
                + entry.text + QLatin1Char('\n');
    return text;
}

QList<LogEntry> AgentLog::parse(const QByteArray &text)
{
    QList<LogEntry> entries;
    const QList<QByteArray> lines = text.split('\n');
    for (int i = 0; i < lines.size(); ++i) {
        // The line end of the last line leaves an empty piece behind.
        if (i == lines.size() - 1 && lines.at(i).isEmpty())
            break;
        append(QString::fromLocal8Bit(lines.at(i)), &entries);
    }
    return entries;
}

} // namespace TestSupport
