#ifndef BENCH_AGENTLOG_H
#define BENCH_AGENTLOG_H

#include <QByteArray>
#include <QFile>
#include <QString>
#include <QVector>

// One ticket request as the agent's log tells it, times in milliseconds
// since the epoch (the log's local time stamps converted back).
struct TicketRecord {
    qint64 receivedMs = -1;   // "Received"
    QString clientId;         // the "clientId" line of the composer
    qint64 printedMs = -1;    // "pafe printed: ", after the job went to CUPS
};

// Follows the agent's daily log file (./log/log-dd.MM.yy.log in its working
// directory) while the agent writes it.
class AgentLog
{
public:
    explicit AgentLog(const QString &workDir);

    // Reads the lines appended since the last call.
    void poll();

    const QVector<TicketRecord> &tickets() const { return _tickets; }
    int printedCount() const { return _printed; }
    // The topic of the agent's "mqtt subscribed " line; empty until then.
    QString subscribedTopic() const { return _subscribedTopic; }

private:
    bool open();
    void parseLine(const QByteArray &line);

    QString _workDir;
    QFile _file;
    QByteArray _partial;
    QVector<TicketRecord> _tickets;
    int _printed = 0;
    QString _subscribedTopic;
};

#endif // BENCH_AGENTLOG_H
