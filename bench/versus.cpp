// The agent against what a user might write instead (bench/ticketscript.py:
// paho-mqtt and pycups' printFile), side by side in one run: the same
// requests on the same topic, each printing to a discarding queue of the same
// model. Rounds alternate which side goes first; every figure is a ratio
// agent / script per round, given as median with minimum and maximum.
//
// A job counts as accepted when the side says CUPS took it: the agent's
// "pafe printed: " line (written once the job is handed over), the script's
// "job" line (written when printFile returned the job id).

#include "bench/benchagent.h"
#include "bench/stats.h"

#include "tests/harness/support.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

const QString StationTopic = QStringLiteral("velmira/test/print/sub/bench01/model");
// The cold start publishes a request this often until the first job comes.
const int ColdStartPollMs = 5;
// A side that accepts no new job for this long has stopped.
const int StallMs = 20000;

// A process that prints one ticket for every request on StationTopic.
class TicketSide
{
public:
    virtual ~TicketSide() = default;
    virtual QString name() const = 0;
    // Starts the process and returns at once.
    virtual bool launch() = 0;
    virtual bool subscribed() = 0;
    // Jobs accepted so far, and when each was (ms since the epoch).
    virtual int jobs() = 0;
    virtual qint64 jobMs(int index) = 0;
    // What went wrong (refused jobs, error lines); empty when nothing did.
    virtual QString failure() = 0;
    virtual qint64 pid() const = 0;
    virtual void stop() = 0;
};

class AgentSide : public TicketSide
{
public:
    explicit AgentSide(const Options &options)
        : _agent(options)
    {
    }
    QString name() const override { return QStringLiteral("agent"); }
    bool launch() override { return _agent.launch(); }
    bool subscribed() override { return _agent.requestTopic() == StationTopic; }
    int jobs() override { return _agent.log().printedCount(); }
    qint64 jobMs(int index) override
    {
        // Tickets are in the order received; each one printed has its time.
        int seen = -1;
        for (const TestSupport::TicketRecord &ticket : _agent.log().tickets()) {
            if (ticket.printedMs >= 0 && ++seen == index)
                return ticket.printedMs;
        }
        return -1;
    }
    QString failure() override
    {
        QStringList errors;
        for (const TestSupport::LogEntry &entry : _agent.log().entries()) {
            if (entry.category == QLatin1String("ERR"))
                errors.append(entry.text);
        }
        return errors.join(QStringLiteral("; ")).left(2000);
    }
    qint64 pid() const override { return _agent.processId(); }
    void stop() override { _agent.stop(); }

private:
    BenchAgent _agent;
};

class ScriptSide : public TicketSide
{
public:
    explicit ScriptSide(const Options &options)
        : _queue(QStringLiteral("ta-bench-script"),
                 options.text(QStringLiteral("queue")) == QLatin1String("raw")
                     ? TestSupport::CupsNullQueue::Raw
                     : TestSupport::CupsNullQueue::WithPpd)
        , _script(options.text(QStringLiteral("script"), QStringLiteral(BENCH_TICKET_SCRIPT)))
        , _port(options.port())
    {
    }
    ~ScriptSide() override { stop(); }
    QString name() const override { return QStringLiteral("script"); }
    bool launch() override
    {
        if (!_queue.create()) {
            std::fprintf(stderr, "bench: no CUPS queue: %s\n", qPrintable(_queue.errorString()));
            return false;
        }
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral("/usr/bin/python3"),
                       {_script, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                        QStringLiteral("--port"), QString::number(_port), QStringLiteral("--user"),
                        QStringLiteral("bench"), QStringLiteral("--password"),
                        QStringLiteral("bench"), QStringLiteral("--topic"), StationTopic,
                        QStringLiteral("--queue"), _queue.name()});
        if (!_process.waitForStarted(10000)) {
            std::fprintf(stderr, "bench: cannot start %s: %s\n", qPrintable(_script),
                         qPrintable(_process.errorString()));
            return false;
        }
        return true;
    }
    bool subscribed() override
    {
        read();
        return _ready;
    }
    int jobs() override
    {
        read();
        return _jobMs.size();
    }
    qint64 jobMs(int index) override { return _jobMs.value(index, -1); }
    QString failure() override
    {
        read();
        if (_process.state() == QProcess::NotRunning && !_stopped)
            _refusals.append(
                QStringLiteral("the script ended, exit code %1").arg(_process.exitCode()));
        return _refusals.join(QStringLiteral("; ")).left(2000);
    }
    qint64 pid() const override { return _process.processId(); }
    void stop() override
    {
        if (_process.state() == QProcess::NotRunning)
            return;
        _stopped = true;
        _process.terminate();
        if (!_process.waitForFinished(10000)) {
            _process.kill();
            _process.waitForFinished();
        }
    }

private:
    void read()
    {
        while (_process.canReadLine()) {
            const QList<QByteArray> fields = _process.readLine().trimmed().split(' ');
            if (fields.value(0) == "ready")
                _ready = true;
            else if (fields.value(0) == "job" && fields.size() == 4)
                _jobMs.append(fields.at(3).toLongLong());
            else
                _refusals.append(QString::fromUtf8(fields.join(' ')));
        }
    }

    TestSupport::CupsNullQueue _queue;
    const QString _script;
    const quint16 _port;
    TestSupport::ChildProcess _process;
    bool _ready = false;
    bool _stopped = false;
    QVector<qint64> _jobMs;
    QStringList _refusals;
};

// Runs the event loop until side has count jobs; false when it stalls first.
bool waitForJobs(TicketSide &side, int count)
{
    int last = -1;
    QElapsedTimer progress;
    progress.start();
    return waitUntil(
               [&] {
                   const int now = side.jobs();
                   if (now != last) {
                       last = now;
                       progress.restart();
                   }
                   return now >= count || progress.elapsed() > StallMs;
               },
               3600 * 1000)
        && side.jobs() >= count;
}

// Waits until side has accepted no new job for quietMs.
void waitForQuiet(TicketSide &side, int quietMs)
{
    int last = side.jobs();
    QElapsedTimer quiet;
    quiet.start();
    waitUntil(
        [&] {
            if (side.jobs() != last) {
                last = side.jobs();
                quiet.restart();
            }
            return quiet.elapsed() > quietMs;
        },
        StallMs * 2);
}

struct RoundFigures
{
    double coldStartMs = 0;
    QVector<double> latencies;
    double cpuPerTicketMs = 0;
    double burstPerSecond = 0;
};

bool fail(TicketSide &side, const QString &what)
{
    std::fprintf(stderr, "bench: %s: %s (%s)\n", qPrintable(side.name()), qPrintable(what),
                 qPrintable(side.failure()));
    return false;
}

// One round of one side: cold start, sequential requests, a burst.
bool runRound(TicketSide &side, RequestSender &sender, int sequential, int burst, int gapMs,
              RoundFigures *figures)
{
    const qint64 exec = QDateTime::currentMSecsSinceEpoch();
    if (!side.launch())
        return fail(side, QStringLiteral("did not start"));
    int clientId = 0;
    QElapsedTimer coldStart;
    coldStart.start();
    // Requests published before the side subscribed are lost; the first one
    // after it makes the first job.
    const bool started = waitUntil(
        [&] {
            if (side.jobs() > 0)
                return true;
            if (coldStart.elapsed() >= ColdStartPollMs * clientId)
                sender.send(StationTopic, ++clientId);
            return false;
        },
        30000);
    if (!started || !side.subscribed())
        return fail(side, QStringLiteral("printed nothing within 30 s of its start"));
    figures->coldStartMs = double(side.jobMs(0) - exec);
    waitForQuiet(side, 500);

    const double cpuBefore = processCpuMs(side.pid());
    for (int i = 0; i < sequential; ++i) {
        const int before = side.jobs();
        const qint64 published = sender.send(StationTopic, ++clientId);
        if (!waitForJobs(side, before + 1))
            return fail(side, QStringLiteral("request %1 was not printed").arg(clientId));
        figures->latencies.append(double(side.jobMs(before) - published));
        idle(gapMs);
    }
    figures->cpuPerTicketMs = (processCpuMs(side.pid()) - cpuBefore) / sequential;

    const int before = side.jobs();
    const qint64 start = sender.send(StationTopic, ++clientId);
    for (int i = 1; i < burst; ++i)
        sender.send(StationTopic, ++clientId);
    if (!waitForJobs(side, before + burst))
        return fail(
            side,
            QStringLiteral("%1 of a burst of %2 printed").arg(side.jobs() - before).arg(burst));
    figures->burstPerSecond
        = burst * 1000.0 / qMax<qint64>(1, side.jobMs(before + burst - 1) - start);
    const QString failure = side.failure();
    side.stop();
    if (!failure.isEmpty())
        return fail(side, QStringLiteral("reported failures"));
    return true;
}

// Resident memory after count tickets, with at most 10 requests ahead of it;
// also after the first tenth, to show whether it grows.
bool runMemory(TicketSide &side, RequestSender &sender, int count, qint64 *earlyKiB,
               qint64 *finalKiB)
{
    if (!side.launch() || !waitUntil([&] { return side.subscribed(); }, 30000))
        return fail(side, QStringLiteral("did not subscribe"));
    const auto residentKiB = [&] {
        QFile status(QStringLiteral("/proc/%1/status").arg(side.pid()));
        status.open(QIODevice::ReadOnly);
        const QByteArray text = status.readAll();
        const int at = text.indexOf("VmRSS:");
        return at < 0 ? -1
                      : text.mid(at + 6, text.indexOf('\n', at) - at - 6)
                            .trimmed()
                            .split(' ')
                            .value(0)
                            .toLongLong();
    };
    int sent = 0;
    for (const int checkpoint : {count / 10, count}) {
        int last = -1;
        QElapsedTimer progress;
        progress.start();
        const bool done = waitUntil(
            [&] {
                const int printed = side.jobs();
                if (printed != last) {
                    last = printed;
                    progress.restart();
                }
                while (sent < checkpoint && sent - printed < 10)
                    sender.send(StationTopic, ++sent);
                return printed >= checkpoint || progress.elapsed() > StallMs;
            },
            3600 * 1000);
        if (!done || side.jobs() < checkpoint)
            return fail(side, QStringLiteral("stopped printing at %1").arg(side.jobs()));
        idle(1000);
        (checkpoint == count ? *finalKiB : *earlyKiB) = residentKiB();
    }
    side.stop();
    return true;
}

QString ratios(const QVector<double> &values)
{
    return QStringLiteral("%1 (min %2, max %3)")
        .arg(median(values), 0, 'f', 2)
        .arg(minimum(values), 0, 'f', 2)
        .arg(maximum(values), 0, 'f', 2);
}

QString ms(double value)
{
    return QString::number(value, 'f', value < 10 ? 1 : 0) + QStringLiteral(" ms");
}

} // namespace

int ticketVersus(const Options &options)
{
    const int rounds = options.number(QStringLiteral("rounds"), 3);
    const int sequential = options.number(QStringLiteral("count"), 200);
    const int burst = options.number(QStringLiteral("burst"), 2000);
    const int memory = options.number(QStringLiteral("memory"), 10000);
    const int gapMs = options.number(QStringLiteral("gap"), 20);
    RequestSender sender(options);
    if (!sender.connect()) {
        std::fprintf(stderr, "bench: the request publisher did not connect\n");
        return 1;
    }

    // figures[side][round]; side 0 the agent, 1 the script.
    QVector<RoundFigures> figures[2];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < 2; ++turn) {
            const int which = (round + turn) % 2;
            std::unique_ptr<TicketSide> side;
            if (which == 0)
                side.reset(new AgentSide(options));
            else
                side.reset(new ScriptSide(options));
            RoundFigures result;
            if (!runRound(*side, sender, sequential, burst, gapMs, &result))
                return 1;
            std::fprintf(stderr,
                         "  %s: cold start %.0f ms, latency median %.1f ms, CPU %.2f ms per "
                         "ticket, burst %.1f jobs/s\n",
                         qPrintable(side->name()), result.coldStartMs, median(result.latencies),
                         result.cpuPerTicketMs, result.burstPerSecond);
            figures[which].append(result);
        }
    }

    QVector<double> latency[2], p99[2], cpu[2], rate[2], cold[2];
    QVector<double> latencyRatio, cpuRatio, rateRatio, coldRatio;
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < 2; ++which) {
            const RoundFigures &f = figures[which].at(round);
            latency[which].append(median(f.latencies));
            p99[which].append(percentile(f.latencies, 99));
            cpu[which].append(f.cpuPerTicketMs);
            rate[which].append(f.burstPerSecond);
            cold[which].append(f.coldStartMs);
        }
        latencyRatio.append(latency[0].last() / latency[1].last());
        cpuRatio.append(cpu[0].last() / qMax(0.01, cpu[1].last()));
        rateRatio.append(rate[0].last() / rate[1].last());
        coldRatio.append(cold[0].last() / cold[1].last());
    }
    const auto side
        = [&](const QVector<double> *values, int which) { return ms(median(values[which])); };
    printRow(QStringLiteral("7. request published → job accepted by CUPS, sequential, %1 requests "
                            "× %2 rounds, median (p99)")
                 .arg(sequential)
                 .arg(rounds),
             side(latency, 0) + QStringLiteral(" (") + ms(median(p99[0])) + QStringLiteral(")"),
             QStringLiteral("script ") + side(latency, 1) + QStringLiteral(" (")
                 + ms(median(p99[1])) + QStringLiteral(")"),
             ratios(latencyRatio), QStringLiteral("≤ 1.5"));
    printRow(QStringLiteral("7. CPU per ticket (user + system), sequential"), side(cpu, 0),
             QStringLiteral("script ") + side(cpu, 1), ratios(cpuRatio), QStringLiteral("≤ 3"));
    printRow(QStringLiteral("7. burst of %1 sent at once, jobs accepted per second").arg(burst),
             QString::number(median(rate[0]), 'f', 1) + QStringLiteral(" jobs/s"),
             QStringLiteral("script ") + QString::number(median(rate[1]), 'f', 1)
                 + QStringLiteral(" jobs/s"),
             ratios(rateRatio), QStringLiteral("≥ 0.6"));
    printRow(QStringLiteral("7. exec → first job accepted"), side(cold, 0),
             QStringLiteral("script ") + side(cold, 1), ratios(coldRatio), QStringLiteral("≤ 1.0"));

    if (memory > 0) {
        qint64 early[2] = {0, 0};
        qint64 last[2] = {0, 0};
        for (int which = 0; which < 2; ++which) {
            std::unique_ptr<TicketSide> side;
            if (which == 0)
                side.reset(new AgentSide(options));
            else
                side.reset(new ScriptSide(options));
            if (!runMemory(*side, sender, memory, &early[which], &last[which]))
                return 1;
        }
        printRow(QStringLiteral("7. resident memory after %1 / %2 tickets")
                     .arg(grouped(memory / 10), grouped(memory)),
                 QStringLiteral("%1 / %2 KiB").arg(grouped(early[0]), grouped(last[0])),
                 QStringLiteral("script %1 / %2 KiB").arg(grouped(early[1]), grouped(last[1])),
                 QString::number(double(last[0]) / qMax<qint64>(1, last[1]), 'f', 2),
                 QStringLiteral("flat (growth < 1 MiB)"));
    }
    return 0;
}
