// The agent against what a user might write instead, side by side in one
// run: bench/ticketscript.py (paho-mqtt and pycups' printFile of the text)
// and the same job as the agent's done in PyQt5 (bench/ticketpyqt.py:
// QTextDocument, QPdfWriter, pycups), each in both forms, the vector PDF and
// a 1-bit bitmap at 203 dpi. The same requests on the same topic, each side
// printing to a discarding queue of the same model. Rounds turn the order of
// the sides; every figure is a ratio agent / peer per round, given as median
// with minimum and maximum.
//
// A job counts as accepted when the side says CUPS took it: the agent's
// "pafe printed: " line (written once the job is handed over), the scripts'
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
    AgentSide(const Options &options, int resolution)
        : _agent(options, resolution)
        , _name(resolution > 0 ? QStringLiteral("agent, bitmap %1 dpi").arg(resolution)
                               : QStringLiteral("agent"))
    {
    }
    QString name() const override { return _name; }
    bool launch() override { return _agent.launch(); }
    bool subscribed() override { return _agent.requestTopic() == StationTopic; }
    int jobs() override { return _agent.log().printedCount(); }
    qint64 jobMs(int index) override
    {
        // The print stage prints in the order of arrival and logs each
        // ticket once its job is handed over, while later requests are
        // already received: the index-th "pafe printed: " line is the
        // index-th job.
        int seen = -1;
        for (const TestSupport::LogEntry &entry : _agent.log().entries()) {
            if (entry.text.startsWith(QLatin1String("pafe printed: ")) && ++seen == index)
                return entry.time.toMSecsSinceEpoch();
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
    const QString _name;
};

// A Python peer: script with its own arguments after the common ones.
class ScriptSide : public TicketSide
{
public:
    ScriptSide(const Options &options, const QString &name, const QString &script,
               const QStringList &arguments = QStringList())
        : _queue(QStringLiteral("ta-bench-script"),
                 options.text(QStringLiteral("queue")) == QLatin1String("raw")
                     ? TestSupport::CupsNullQueue::Raw
                     : TestSupport::CupsNullQueue::WithPpd)
        , _name(name)
        , _script(script)
        , _arguments(arguments)
        , _port(options.port())
    {
    }
    ~ScriptSide() override { stop(); }
    QString name() const override { return _name; }
    bool launch() override
    {
        if (!_queue.create()) {
            std::fprintf(stderr, "bench: no CUPS queue: %s\n", qPrintable(_queue.errorString()));
            return false;
        }
        _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        _process.start(QStringLiteral("/usr/bin/python3"),
                       QStringList{_script, QStringLiteral("--host"), QStringLiteral("127.0.0.1"),
                                   QStringLiteral("--port"), QString::number(_port),
                                   QStringLiteral("--user"), QStringLiteral("bench"),
                                   QStringLiteral("--password"), QStringLiteral("bench"),
                                   QStringLiteral("--topic"), StationTopic,
                                   QStringLiteral("--queue"), _queue.name()}
                           + _arguments);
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
    const QString _name;
    const QString _script;
    const QStringList _arguments;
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

// The sides, in the order of the first round.
enum Side { Agent, AgentBitmap, Script, PyQt, PyQtBitmap, Sides };
const int BitmapResolution = 203;
const int MaxRoundRepeats = 2;

std::unique_ptr<TicketSide> makeSide(int which, const Options &options)
{
    const QString script
        = options.text(QStringLiteral("script"), QStringLiteral(BENCH_TICKET_SCRIPT));
    const QString pyqt = options.text(QStringLiteral("pyqt"), QStringLiteral(BENCH_PYQT_SCRIPT));
    const QStringList job{QStringLiteral("--template"), QStringLiteral(BENCH_TEMPLATE),
                          QStringLiteral("--logo"), QStringLiteral(BENCH_SAMPLE_LOGO)};
    const QStringList bitmap{QStringLiteral("--resolution"), QString::number(BitmapResolution)};
    switch (which) {
    case Agent:
        return std::make_unique<AgentSide>(options, 0);
    case AgentBitmap:
        return std::make_unique<AgentSide>(options, BitmapResolution);
    case Script:
        return std::make_unique<ScriptSide>(options, QStringLiteral("script"), script);
    case PyQt:
        return std::make_unique<ScriptSide>(options, QStringLiteral("PyQt5"), pyqt, job);
    default:
        return std::make_unique<ScriptSide>(options, QStringLiteral("PyQt5, bitmap 203 dpi"), pyqt,
                                            job + bitmap);
    }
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

    // figures[side][round]; each round starts one side later than the one before.
    QVector<RoundFigures> figures[Sides];
    for (int round = 0; round < rounds; ++round) {
        for (int turn = 0; turn < Sides; ++turn) {
            const int which = (round + turn) % Sides;
            // A shared print server refuses a job now and then under load
            // ("Unable to read response."): the side's round is run again,
            // at most twice, and the details say so.
            std::unique_ptr<TicketSide> side = makeSide(which, options);
            RoundFigures result;
            int attempts = 1;
            while (!runRound(*side, sender, sequential, burst, gapMs, &result)) {
                if (attempts++ > MaxRoundRepeats)
                    return 1;
                std::fprintf(stderr, "  round %d, %s: run again (attempt %d)\n", round + 1,
                             qPrintable(side->name()), attempts);
                side->stop();
                side = makeSide(which, options);
                result = RoundFigures();
            }
            std::fprintf(stderr,
                         "  round %d, %s: cold start %.0f ms, latency median %.1f ms, CPU %.2f ms "
                         "per ticket, burst %.1f jobs/s\n",
                         round + 1, qPrintable(side->name()), result.coldStartMs,
                         median(result.latencies), result.cpuPerTicketMs, result.burstPerSecond);
            figures[which].append(result);
        }
    }

    QVector<double> latency[Sides], p99[Sides], cpu[Sides], rate[Sides], cold[Sides];
    for (int round = 0; round < rounds; ++round) {
        for (int which = 0; which < Sides; ++which) {
            const RoundFigures &f = figures[which].at(round);
            latency[which].append(median(f.latencies));
            p99[which].append(percentile(f.latencies, 99));
            cpu[which].append(qMax(0.01, f.cpuPerTicketMs));
            rate[which].append(f.burstPerSecond);
            cold[which].append(f.coldStartMs);
        }
    }
    // Per round: ours / theirs.
    const auto ratio = [rounds](const QVector<double> *values, int ours, int theirs) {
        QVector<double> perRound;
        for (int round = 0; round < rounds; ++round)
            perRound.append(values[ours].at(round) / values[theirs].at(round));
        return ratios(perRound);
    };
    const auto names = [](int which) {
        switch (which) {
        case Agent:
            return QStringLiteral("agent");
        case AgentBitmap:
            return QStringLiteral("agent, bitmap");
        case Script:
            return QStringLiteral("script");
        case PyQt:
            return QStringLiteral("PyQt5");
        default:
            return QStringLiteral("PyQt5, bitmap");
        }
    };
    const auto msOf
        = [](const QVector<double> *values, int which) { return ms(median(values[which])); };
    const auto latencyOf = [&](int which) {
        return msOf(latency, which) + QStringLiteral(" (") + ms(median(p99[which]))
            + QStringLiteral(")");
    };
    const auto rateOf = [&](int which) {
        return QString::number(median(rate[which]), 'f', 1) + QStringLiteral(" jobs/s");
    };
    struct Pair
    {
        int ours;
        int theirs;
        const char *latencyTarget;
        const char *cpuTarget;
        const char *burstTarget;
        const char *coldTarget;
    };
    const Pair pairs[] = {
        {Agent, Script, "≤ 2.0", "-", "-", "≤ 0.8"},
        {Agent, PyQt, "≤ 1.0", "≤ 1.0", "≥ 1.0", "-"},
        {AgentBitmap, Script, "≤ 1.3", "≤ 2.0", "≥ 0.6", "≤ 0.8"},
        {AgentBitmap, PyQtBitmap, "-", "-", "-", "-"},
    };
    for (const Pair &pair : pairs) {
        const QString against
            = QStringLiteral("%1 against %2: ").arg(names(pair.ours), names(pair.theirs));
        printRow(against
                     + QStringLiteral("request published → job accepted by CUPS, sequential, "
                                      "%1 requests × %2 rounds, median (p99)")
                           .arg(sequential)
                           .arg(rounds),
                 latencyOf(pair.ours),
                 names(pair.theirs) + QLatin1Char(' ') + latencyOf(pair.theirs),
                 ratio(latency, pair.ours, pair.theirs), QString::fromUtf8(pair.latencyTarget));
        printRow(against + QStringLiteral("CPU per ticket (user + system), sequential"),
                 msOf(cpu, pair.ours),
                 names(pair.theirs) + QLatin1Char(' ') + msOf(cpu, pair.theirs),
                 ratio(cpu, pair.ours, pair.theirs), QString::fromUtf8(pair.cpuTarget));
        printRow(
            against
                + QStringLiteral("burst of %1 sent at once, jobs accepted per second").arg(burst),
            rateOf(pair.ours), names(pair.theirs) + QLatin1Char(' ') + rateOf(pair.theirs),
            ratio(rate, pair.ours, pair.theirs), QString::fromUtf8(pair.burstTarget));
        printRow(against + QStringLiteral("exec → first job accepted"), msOf(cold, pair.ours),
                 names(pair.theirs) + QLatin1Char(' ') + msOf(cold, pair.theirs),
                 ratio(cold, pair.ours, pair.theirs), QString::fromUtf8(pair.coldTarget));
    }

    if (memory > 0) {
        // The agent in both forms, against the plain script.
        qint64 early[Sides] = {};
        qint64 last[Sides] = {};
        for (const int which : {int(Agent), int(AgentBitmap), int(Script)}) {
            const std::unique_ptr<TicketSide> side = makeSide(which, options);
            if (!runMemory(*side, sender, memory, &early[which], &last[which]))
                return 1;
            std::fprintf(stderr, "  memory, %s: %lld / %lld KiB\n", qPrintable(side->name()),
                         early[which], last[which]);
        }
        for (const int which : {int(Agent), int(AgentBitmap)}) {
            printRow(QStringLiteral("%1: resident memory after %2 / %3 tickets")
                         .arg(names(which), grouped(memory / 10), grouped(memory)),
                     QStringLiteral("%1 / %2 KiB").arg(grouped(early[which]), grouped(last[which])),
                     QStringLiteral("script %1 / %2 KiB")
                         .arg(grouped(early[Script]), grouped(last[Script])),
                     QString::number(double(last[which]) / qMax<qint64>(1, last[Script]), 'f', 2),
                     QStringLiteral("flat (growth < 1 MiB)"));
        }
    }
    return 0;
}
