#ifndef BENCH_BENCHAGENT_H
#define BENCH_BENCHAGENT_H

// The agent side of the ticket benchmarks: the real ticket-agent with a queue
// of its own, and the queue system's side that publishes the requests.

#include "bench/clientrun.h"
#include "bench/commands.h"
#include "bench/eventwait.h"

#include "mqtt/client.h"
#include "mqtt/message.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/station.h"

#include <QDateTime>
#include <QFile>
#include <QVector>

#include <cstdio>
#include <functional>

// One call of cupsPrintFile in the agent, recorded by bench-cupstrace.so.
struct CupsCall
{
    qint64 startUs = 0;
    qint64 endUs = 0;
    int jobId = 0; // 0 when CUPS refused the job
};

// The real ticket-agent in a working directory of its own, with a complete
// settings.conf for the bench broker, printing to a discarding queue of its
// own: --queue raw (no driver) or ppd (the cups-pdf model, as a
// driver-backed ticket printer has). With a resolution, it sends its tickets
// as bitmaps of that many dots per inch (paper/Resolution).
class BenchAgent
{
public:
    explicit BenchAgent(const Options &options, int resolution = 0)
        : _resolution(resolution)
        , _port(options.port())
        , _preload(options.text(QStringLiteral("cupstrace")))
    {
        // The bench broker is the driver's: the station's own stays unstarted.
        _setup.id = QStringLiteral("bench01");
        _setup.user = QStringLiteral("bench");
        _setup.password = QStringLiteral("bench");
        _setup.queue = options.text(QStringLiteral("queue")) == QLatin1String("raw")
            ? TestSupport::Station::Queue::NullRaw
            : TestSupport::Station::Queue::Null;
        _setup.queuePrefix = QStringLiteral("ta-bench");
        _setup.program = options.text(QStringLiteral("agent"));
        _ready = _station.setUp(_setup);
    }

    // Starts the agent and waits until it has subscribed to its topic.
    bool start() { return launch() && waitForSubscription(); }

    // Starts the agent's process, with its queue, and returns at once.
    bool launch()
    {
        if (!_ready) {
            std::fprintf(stderr, "bench: %s\n", qPrintable(_station.errorString()));
            return false;
        }
        _station.writeSettings(_port);
        if (_resolution > 0)
            _station.agent().setSetting(QStringLiteral("paper/Resolution"), _resolution);
        if (!_preload.isEmpty()) {
            _station.agent().setEnvironment(QStringLiteral("LD_PRELOAD"), _preload);
            _station.agent().setEnvironment(QStringLiteral("BENCH_CUPS_TRACE"), trace());
        }
        if (!_station.agent().start()) {
            std::fprintf(stderr, "bench: cannot start the agent\n");
            return false;
        }
        return true;
    }

    bool waitForSubscription()
    {
        const bool subscribed
            = waitUntil(
                  [this] { return !requestTopic().isEmpty() || !_station.agent().isRunning(); },
                  30000)
            && !requestTopic().isEmpty();
        if (!subscribed)
            std::fprintf(stderr, "bench: the agent did not subscribe:\n%s\n",
                         qPrintable(_station.agent().logText().right(4000)));
        return subscribed;
    }

    // The log so far; each call reads what the agent appended since the last.
    const TestSupport::AgentLog &log() const { return _station.agent().agentLog(); }
    QString requestTopic() const { return log().subscribedTopic(); }
    qint64 residentKiB() const { return _station.agent().residentKiB(); }
    qint64 processId() const { return _station.agent().processId(); }
    QString queueName() const { return _station.queueName(); }
    void stop() { _station.agent().stop(); }

    QVector<CupsCall> cupsCalls() const
    {
        QVector<CupsCall> calls;
        QFile file(trace());
        if (!file.open(QIODevice::ReadOnly))
            return calls;
        for (const QByteArray &line : file.readAll().split('\n')) {
            const QList<QByteArray> fields = line.split(' ');
            if (fields.size() != 3)
                continue;
            calls.append(
                {fields.at(0).toLongLong(), fields.at(1).toLongLong(), fields.at(2).toInt()});
        }
        return calls;
    }

private:
    QString trace() const { return _station.agent().filePath(QStringLiteral("cups-trace.txt")); }

    const int _resolution;
    TestSupport::Station::Setup _setup;
    TestSupport::Station _station;
    bool _ready = false;
    const quint16 _port;
    const QString _preload;
};

// The queue system's side: a client that publishes the requests with QoS 0.
class RequestSender
{
public:
    explicit RequestSender(const Options &options)
    {
        setUpClient(_client, options.port(), QStringLiteral("bench-requests"), true);
    }

    bool connect() { return TestSupport::connectClient(_client, 5000); }

    // Returns the publish time.
    qint64 send(const QString &topic, int clientId)
    {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        _client.publish(
            Mqtt::Message(0, topic, TestSupport::ticketRequest(QStringLiteral("Cashier"), clientId),
                          0, false, false));
        return now;
    }

private:
    Mqtt::Client _client;
};

// Runs the event loop until done() holds, giving up when the agent prints
// nothing new for stallMs; false then.
bool waitForTickets(const BenchAgent &agent, const std::function<bool()> &done, int stallMs);

// User and system time of a running process, in milliseconds; -1 when it
// cannot be read.
double processCpuMs(qint64 pid);

#endif // BENCH_BENCHAGENT_H
