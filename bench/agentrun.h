#ifndef BENCH_AGENTRUN_H
#define BENCH_AGENTRUN_H

#include "bench/agentlog.h"

#include <QProcess>
#include <QString>
#include <QVector>

class Options;

// One call of cupsPrintFile in the agent, recorded by bench-cupstrace.so.
struct CupsCall {
    qint64 startUs = 0;
    qint64 endUs = 0;
    int jobId = 0; // 0 when CUPS refused the job
};

// The real ticket-agent in a working directory of its own, with a
// settings.conf for the bench broker and PRINTER set to the bench queue.
class AgentProcess
{
public:
    AgentProcess(const Options &options, const QString &name);
    ~AgentProcess();

    // Starts the agent and waits until it has subscribed to its topic.
    bool start();
    void stop();

    AgentLog &log() { return _log; }
    QString requestTopic() const { return _log.subscribedTopic(); }
    qint64 residentKiB() const;
    QVector<CupsCall> cupsCalls() const;

private:
    bool writeSettings() const;

    QString _dir;
    QString _program;
    QString _queue;
    QString _trace;
    QString _preload;
    int _port;
    QProcess _process;
    AgentLog _log;
};

#endif // BENCH_AGENTRUN_H
