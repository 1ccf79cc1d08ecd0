#ifndef TESTS_HARNESS_AGENTLOG_H
#define TESTS_HARNESS_AGENTLOG_H

#include <QByteArray>
#include <QDateTime>
#include <QElapsedTimer>
#include <QList>
#include <QString>
#include <QVector>

#include <memory>
#include <vector>

QT_BEGIN_NAMESPACE
class QFile;
QT_END_NAMESPACE

namespace TestSupport {

// One line of the agent's log file, split into its fields.
struct LogEntry
{
    QDateTime time;
    QString label; // "DBG", "CRT", ...
    QString category; // "default", "STD", "ERR"
    QString text; // the message; continuation lines joined with "\n"
};

// One ticket request as the log tells it, times in milliseconds since the
// epoch (the log's local time stamps read back).
struct TicketRecord
{
    qint64 receivedMs = -1; // "Received"
    QString clientId; // the composer's "clientId" line, unquoted
    qint64 printedMs = -1; // "pafe printed: ", once the job went to CUPS
};

// Follows the agent's log files (log/log-dd.MM.yy.log) while the agent
// writes them: each poll() reads only what was appended since the last one,
// so a soak of thousands of tickets is read once, not once per check.
class AgentLog
{
public:
    // The agent's log directory ("log" in its working directory).
    explicit AgentLog(const QString &directory);
    ~AgentLog();

    // Reads the complete lines appended since the last call, a new day's
    // file included.
    void poll();

    const QList<LogEntry> &entries() const { return _entries; }
    // Entries whose text equals text exactly (and whose category matches,
    // when one is given).
    int count(const QString &text, const QString &category = QString()) const;
    // Index of the first entry at or after from whose text starts with
    // prefix; -1 if none.
    int indexOf(const QString &prefix, int from = 0) const;
    // Every entry as "hh:mm:ss.zzz category: text", for a failure report.
    QString text() const;

    const QVector<TicketRecord> &tickets() const { return _tickets; }
    int printedCount() const { return _printed; }
    // The topic of the last "mqtt subscribed " line; empty until one came.
    QString subscribedTopic() const { return _subscribedTopic; }

    // Entries of a whole log text, for a file read at once.
    static QList<LogEntry> parse(const QByteArray &text);

private:
    struct File
    {
        QString name;
        std::unique_ptr<QFile> file; // open, at the end of what was read
        QByteArray partial; // a line not complete yet
    };

    void findFiles();
    void take(const QByteArray &line);
    void tally(const LogEntry &entry);

    QString _directory;
    std::vector<File> _files; // in the order they appeared
    QElapsedTimer _sinceListing;
    QList<LogEntry> _entries;
    QVector<TicketRecord> _tickets;
    int _printed = 0;
    QString _subscribedTopic;

    Q_DISABLE_COPY(AgentLog)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_AGENTLOG_H
