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
    static const QRegularExpression re(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) "
                       "(?:(DBG|WRN|CRT|FTL|INF) )?([^:]*): (.*)$"));
    return re;
}

// Appends one line: a new entry, or the continuation of the last one (a
// message with line breaks of its own). The agent on Windows ends its lines
// with CR LF; the CR is not part of the text.
bool append(QByteArray line, QList<LogEntry> *entries)
{
    if (line.endsWith('\r'))
        line.chop(1);
    const QString text = QString::fromUtf8(line);
    const QRegularExpressionMatch m = lineStart().match(text);
    if (m.hasMatch()) {
        LogEntry entry;
        entry.time
            = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
        entry.label = m.captured(2);
        entry.category = m.captured(3);
        entry.text = m.captured(4);
        entries->append(entry);
        return true;
    }
    if (!entries->isEmpty())
        entries->last().text += QLatin1Char('\n') + text;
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

// A new day's file is looked for at most this often; the files found are
// kept open, so that a poll every millisecond (the benchmarks) stays cheap.
constexpr int ListingIntervalMs = 500;

AgentLog::AgentLog(const QString &directory)
    : _directory(directory)
{
}

AgentLog::~AgentLog() = default;

void AgentLog::findFiles()
{
    if (_sinceListing.isValid() && !_files.empty() && _sinceListing.elapsed() < ListingIntervalMs)
        return;
    _sinceListing.start();
    const QDir dir(_directory);
    QFileInfoList found = dir.entryInfoList({QStringLiteral("log-*.log")}, QDir::Files);
    // Files that turn up together: oldest first.
    std::sort(found.begin(), found.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.lastModified() < b.lastModified();
    });
    for (const QFileInfo &info : found) {
        const bool known = std::any_of(_files.begin(), _files.end(), [&](const File &file) {
            return file.name == info.fileName();
        });
        if (known)
            continue;
        std::unique_ptr<QFile> file(new QFile(info.absoluteFilePath()));
        if (file->open(QIODevice::ReadOnly | QIODevice::Unbuffered))
            _files.push_back({info.fileName(), std::move(file), QByteArray()});
    }
}

void AgentLog::poll()
{
    findFiles();
    for (File &file : _files) {
        for (;;) {
            const QByteArray chunk = file.file->read(1 << 20);
            if (chunk.isEmpty())
                break;
            file.partial += chunk;
        }
        int start = 0;
        for (int end = file.partial.indexOf('\n'); end >= 0;
             end = file.partial.indexOf('\n', start)) {
            take(file.partial.mid(start, end - start));
            start = end + 1;
        }
        file.partial.remove(0, start);
    }
}

void AgentLog::take(const QByteArray &line)
{
    if (append(line, &_entries))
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
        text += entry.time.toString(QStringLiteral("hh:mm:ss.zzz ")) + entry.category
            + QStringLiteral(": ") + entry.text + QLatin1Char('\n');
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
        append(lines.at(i), &entries);
    }
    return entries;
}

} // namespace TestSupport
