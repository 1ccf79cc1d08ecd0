/*
 * Reads an agent's log as it grows and turns known messages into ticket records, a count of
 * printed tickets and the subscribed topic. Each poll() opens the file if needed, appends the new
 * bytes to _partial and hands the complete lines to parseLine(). The later lines of a ticket are
 * credited to the newest record, so the result depends on the order of lines in the log.
 */
#include "bench/agentlog.h"

#include <QDateTime>
#include <QDir>

namespace {

const int StampLength = 23; // "yyyy-MM-dd hh:mm:ss.zzz"

QString quoted(const QByteArray &text)
{
    const int first = text.indexOf('"');
    const int last = text.lastIndexOf('"');
    return first >= 0 && last > first ? QString::fromLocal8Bit(text.mid(first + 1, last - first - 1))
                                      : QString();
}

// Time stamp of a log line ("yyyy-MM-dd hh:mm:ss.zzz ", local time) in ms
// since the epoch; -1 when the line does not start with one.
qint64 logLineTime(const QByteArray &line)
{
    if (line.size() < StampLength)
        return -1;
    const QDateTime time = QDateTime::fromString(QString::fromLatin1(line.left(StampLength)),
                                                 QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
    return time.isValid() ? time.toMSecsSinceEpoch() : -1;
}

} // namespace

AgentLog::AgentLog(const QString &workDir)
    : _workDir(workDir)
{
}

bool AgentLog::open()
{
    if (_file.isOpen())
        return true;
    const QDir logDir(_workDir + QStringLiteral("/log"));
    const QStringList files = logDir.entryList({QStringLiteral("log-*.log")}, QDir::Files, QDir::Name);
    // Until the agent has created its log the list is empty, and the next poll() tries again.
    if (files.isEmpty())
        return false;
    _file.setFileName(logDir.filePath(files.first()));
    return _file.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void AgentLog::poll()
{
    if (!open())
        return;
    for (;;) {
        const QByteArray chunk = _file.read(1 << 20);
        if (chunk.isEmpty())
            break;
        _partial.append(chunk);
    }
    int start = 0;
    for (int end = _partial.indexOf('\n'); end >= 0; end = _partial.indexOf('\n', start)) {
        parseLine(_partial.mid(start, end - start));
        start = end + 1;
    }
    // A line without its newline waits here: from "ab\ncd" the call parses "ab" and keeps "cd" for
    // the next poll().
    _partial.remove(0, start);
}

void AgentLog::parseLine(const QByteArray &line)
{
    const qint64 time = logLineTime(line);
    // The message follows the label and the category: "DBG default: ".
    const int separator = line.indexOf(": ", StampLength + 1);
    if (time < 0 || separator < 0)
        return;
    // When " DBG default: Received" follows a stamp at 0 to 22, the separator is at 35 and the
    // message starts at 37.
    const QByteArray message = line.mid(separator + 2);

    if (message == "Received") {
        TicketRecord record;
        record.receivedMs = time;
        _tickets.append(record);
    } else if (message.startsWith("clientId ") && !_tickets.isEmpty()) {
        _tickets.last().clientId = quoted(message);
    } else if (message.startsWith("pafe printed: ") && !_tickets.isEmpty()) {
        _tickets.last().printedMs = time;
        ++_printed;
    } else if (message.startsWith("mqtt subscribed ")) {
        _subscribedTopic = quoted(message);
    }
}
