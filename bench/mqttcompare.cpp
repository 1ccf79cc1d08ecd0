// Our client against the broker project's own clients, mosquitto_sub and
// mosquitto_pub: the same messages, the same broker, alternating order in
// every round so that machine load falls on both alike.
//
// Every client runs as its own process and is timed from start to exit.
// Start-up and connection are taken out by timing the same client on one
// message as well: rate = (N - 1) / (median T(N) - median T(1)) over the
// rounds. The processor time of each process (getrusage of the waited-for
// child) is reported per message the same way, which shows the client's own
// cost even where the broker sets the pace.

#include "bench/clientrun.h"
#include "bench/commands.h"
#include "bench/eventwait.h"
#include "bench/stats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>

#include <cstdio>
#include <functional>

namespace {

struct Run
{
    qint64 ns = 0;
    qint64 cpuNs = 0; // user + system time of the process
    bool ok = false;
};

qint64 childrenCpuNs()
{
    rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ns
        = [](const timeval &t) { return qint64(t.tv_sec) * 1000000000 + qint64(t.tv_usec) * 1000; };
    return ns(usage.ru_utime) + ns(usage.ru_stime);
}

// Output of a run, when the caller wants it; the mosquitto clients' output
// (every message for mosquitto_sub) goes to /dev/null.
Run runTimed(const QString &program, const QStringList &arguments, const QString &input = QString(),
             int timeoutMs = 120000, QByteArray *output = nullptr)
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    if (!output)
        process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    const qint64 cpuBefore = childrenCpuNs();
    QElapsedTimer clock;
    clock.start();
    process.start();
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(timeoutMs);
    Run run;
    run.ns = clock.nsecsElapsed();
    if (!finished) {
        process.kill();
        process.waitForFinished(5000);
    }
    // The child has been waited for, so its times are in RUSAGE_CHILDREN.
    run.cpuNs = childrenCpuNs() - cpuBefore;
    run.ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (output)
        *output = process.readAllStandardOutput();
    if (!run.ok)
        std::fprintf(stderr, "bench: %s %s failed (exit %d)\n", qPrintable(program),
                     qPrintable(arguments.join(QLatin1Char(' '))), process.exitCode());
    return run;
}

bool writeLines(const QString &path, int count, int size)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    const QByteArray line = benchPayload(size) + '\n';
    for (int i = 0; i < count; ++i)
        file.write(line);
    return true;
}

QString self()
{
    return QCoreApplication::applicationFilePath();
}

// Timed runs of one client: N messages and 1 message, once per round. The
// fixed cost (start-up, connection, exit) is the median of the 1-message
// runs, so one slow start does not skew a whole round.
struct Side
{
    int count = 0;
    QVector<double> allNs, oneNs, allCpuNs, oneCpuNs;
    bool ok = true;

    void add(int n, const Run &all, const Run &one)
    {
        count = n;
        ok = ok && all.ok && one.ok;
        allNs.append(all.ns);
        oneNs.append(one.ns);
        allCpuNs.append(all.cpuNs);
        oneCpuNs.append(one.cpuNs);
        std::fprintf(stderr, "    %.1f ms (CPU %.1f ms) for %d, %.1f ms (CPU %.1f ms) for 1\n",
                     all.ns / 1e6, all.cpuNs / 1e6, n, one.ns / 1e6, one.cpuNs / 1e6);
    }
    // Messages per second beyond the fixed cost.
    double rate(double ns) const
    {
        const double net = ns - median(oneNs);
        return net > 0 ? (count - 1) * 1e9 / net : 0;
    }
    double rate() const { return rate(median(allNs)); }
    // Processor time (user + system) per message beyond the fixed cost.
    double cpuMicros() const
    {
        return (median(allCpuNs) - median(oneCpuNs)) / 1e3 / qMax(1, count - 1);
    }
};

// delivered: messages that really reached the broker in a checked run of
// each side, or -1 where the side counts them itself.
void printComparison(const QString &figure, const QString &reference, const Side &ours,
                     const Side &theirs, const QString &target, int oursDelivered = -1,
                     int theirsDelivered = -1)
{
    const double ourRate = ours.rate();
    const double theirRate = theirs.rate();
    const auto cell = [&](const Side &side, double rate, int delivered) {
        QString text = QStringLiteral("%1 (CPU %2 µs/msg)")
                           .arg(grouped(rate))
                           .arg(side.cpuMicros(), 0, 'f', 2);
        if (delivered >= 0)
            text += QStringLiteral(", %1 of %2 delivered")
                        .arg(grouped(delivered), grouped(side.count));
        return side.ok ? text : text + QStringLiteral(" (runs failed)");
    };
    const bool sameWork = theirsDelivered < 0 || theirsDelivered == theirs.count;
    const QString ratio = !sameWork ? QStringLiteral("n/a: not the same work")
        : theirRate > 0             ? QString::number(ourRate / theirRate, 'f', 2)
                                    : QStringLiteral("n/a");
    printRow(figure, cell(ours, ourRate, oursDelivered),
             reference + QLatin1Char(' ') + cell(theirs, theirRate, theirsDelivered), ratio,
             target);
    QVector<double> ratios;
    for (int i = 0; i < qMin(ours.allNs.size(), theirs.allNs.size()); ++i) {
        const double theirs_i = theirs.rate(theirs.allNs.at(i));
        ratios.append(theirs_i > 0 ? ours.rate(ours.allNs.at(i)) / theirs_i : 0);
    }
    std::fprintf(stderr,
                 "  %s: per-round ratio %.2f to %.2f; fixed cost %.1f vs %.1f ms; "
                 "gross (with the fixed cost) %s vs %s msg/s\n",
                 qPrintable(figure), minimum(ratios), maximum(ratios), median(ours.oneNs) / 1e6,
                 median(theirs.oneNs) / 1e6,
                 qPrintable(grouped(ours.count * 1e9 / median(ours.allNs))),
                 qPrintable(grouped(theirs.count * 1e9 / median(theirs.allNs))));
}

// Odd rounds run ours first, even rounds theirs, so that a change of machine
// load during a round falls on both sides alike over the rounds.
void inAlternatingOrder(int round, const std::function<void()> &ours,
                        const std::function<void()> &theirs)
{
    if (round % 2) {
        ours();
        theirs();
    } else {
        theirs();
        ours();
    }
}

// What both comparisons share: the broker, the message count and rounds,
// and the input files for mosquitto_pub -l (N lines and one line).
struct Setup
{
    explicit Setup(const Options &options)
        : port(QString::number(options.port()))
        , count(options.number(QStringLiteral("count"), 100000))
        , rounds(options.number(QStringLiteral("rounds"), 3))
        , many(dir.filePath(QStringLiteral("many.txt")))
        , single(dir.filePath(QStringLiteral("one.txt")))
        , broker({QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port})
    {
        ready = writeLines(many, count, 64) && writeLines(single, 1, 64);
    }

    QTemporaryDir dir;
    const QString port;
    const int count;
    const int rounds;
    const QString many;
    const QString single;
    const QStringList broker; // the mosquitto clients' broker arguments
    bool ready = false;
};

// Leaves persistent sessions ids (comma-separated) subscribed to the matching
// topics, then gives the broker a moment to settle.
void primeSessions(const Setup &setup, const QString &ids, const QString &topics)
{
    runTimed(self(),
             {QStringLiteral("prime"), QStringLiteral("--port"), setup.port,
              QStringLiteral("--ids"), ids, QStringLiteral("--topics"), topics});
    idle(300);
}

// Our subscriber taking n messages from the persistent session id.
QStringList sessionSubscriber(const Setup &setup, const QString &id, int n)
{
    return {QStringLiteral("sub"),
            QStringLiteral("--port"),
            setup.port,
            QStringLiteral("--id"),
            id,
            QStringLiteral("--count"),
            QString::number(n),
            QStringLiteral("--clean"),
            QStringLiteral("0")};
}

// mosquitto_pub publishing the payload n times with QoS 1: --repeat sends the
// next message when the previous one is acknowledged, whatever -M says (its
// -d output shows it).
Run publishRepeated(const Setup &setup, const QString &topic, int n, int timeoutMs = 120000)
{
    return runTimed(QStringLiteral("mosquitto_pub"),
                    setup.broker
                        + QStringList{QStringLiteral("-t"), topic, QStringLiteral("-q"),
                                      QStringLiteral("1"), QStringLiteral("--repeat"),
                                      QString::number(n), QStringLiteral("-m"),
                                      QString::fromLatin1(benchPayload(64))},
                    QString(), timeoutMs);
}

} // namespace

int compareReceive(const Options &options)
{
    const Setup setup(options);
    if (!setup.ready)
        return 2;
    const int count = setup.count;
    const QStringList &broker = setup.broker;
    Side ours;
    Side theirs;
    for (int round = 1; round <= setup.rounds; ++round) {
        const QString r = QString::number(round);
        const QString o = QStringLiteral("bench-o") + r, o1 = QStringLiteral("bench-o1-") + r;
        const QString m = QStringLiteral("bench-m") + r, m1 = QStringLiteral("bench-m1-") + r;
        // Persistent sessions that the broker fills while they are away, so
        // that each subscriber then receives as fast as it can read.
        primeSessions(setup, QStringList{o, m, o1, m1}.join(QLatin1Char(',')),
                      QStringLiteral("bench/rx,bench/rx,bench/rx1,bench/rx1"));
        // Published with QoS 1, one at a time: once mosquitto_pub has its last
        // PUBACK the broker has queued every message. They reach the
        // subscribers with QoS 0, the QoS of their subscriptions. (-l is not
        // used: at QoS 1 it sends only part of its input, see RESULTS.md.)
        if (!publishRepeated(setup, QStringLiteral("bench/rx"), count, 60000).ok
            || !publishRepeated(setup, QStringLiteral("bench/rx1"), 1, 60000).ok)
            return 1;

        auto runOurs = [&] {
            std::fprintf(stderr, "  round %d, Mqtt::Client subscriber:\n", round);
            const Run all = runTimed(self(), sessionSubscriber(setup, o, count));
            ours.add(count, all, runTimed(self(), sessionSubscriber(setup, o1, 1)));
        };
        auto runTheirs = [&] {
            std::fprintf(stderr, "  round %d, mosquitto_sub:\n", round);
            const auto sub = [&](const QString &id, int n, const QString &topic) {
                return runTimed(QStringLiteral("mosquitto_sub"),
                                broker
                                    + QStringList{QStringLiteral("-c"), QStringLiteral("-i"), id,
                                                  QStringLiteral("-t"), topic, QStringLiteral("-q"),
                                                  QStringLiteral("0"), QStringLiteral("-C"),
                                                  QString::number(n), QStringLiteral("-W"),
                                                  QStringLiteral("60")});
            };
            const Run all = sub(m, count, QStringLiteral("bench/rx"));
            theirs.add(count, all, sub(m1, 1, QStringLiteral("bench/rx1")));
        };
        inAlternatingOrder(round, runOurs, runTheirs);
    }
    printComparison(
        QStringLiteral("1. receive %1 QoS 0 messages of 64 B (msg/s)").arg(grouped(count)),
        QStringLiteral("mosquitto_sub"), ours, theirs, QStringLiteral("ratio >= 1.0"));
    return ours.ok && theirs.ok ? 0 : 1;
}

namespace {

// How many messages of one publisher run reach the broker: a persistent
// session subscribed to the run's topic beforehand is drained afterwards.
int delivered(const Setup &setup, const QString &topic,
              const std::function<Run(const QString &)> &publish)
{
    static int check = 0;
    const QString id = QStringLiteral("bench-check") + QString::number(++check);
    primeSessions(setup, id, topic);
    publish(topic);
    QByteArray output;
    runTimed(self(),
             sessionSubscriber(setup, id, setup.count)
                 + QStringList{QStringLiteral("--timeout"), QStringLiteral("3000"),
                               QStringLiteral("--partial"), QStringLiteral("1")},
             QString(), 60000, &output);
    // "received N ..."
    return output.split(' ').value(1).toInt();
}

} // namespace

int comparePublish(const Options &options)
{
    const Setup setup(options);
    if (!setup.ready)
        return 2;
    const int count = setup.count;
    const auto ours = [&](int window) {
        return [&, window](int n, const QString &topic) {
            return runTimed(self(),
                            {QStringLiteral("pub"), QStringLiteral("--port"), setup.port,
                             QStringLiteral("--count"), QString::number(n), QStringLiteral("--qos"),
                             QStringLiteral("1"), QStringLiteral("--window"),
                             QString::number(window), QStringLiteral("--size"),
                             QStringLiteral("64"), QStringLiteral("--topic"), topic});
        };
    };
    const auto repeat
        = [&](int n, const QString &topic) { return publishRepeated(setup, topic, n); };
    // -l keeps up to -M messages in flight, one per input line.
    const auto lines = [&](int n, const QString &topic) {
        return runTimed(QStringLiteral("mosquitto_pub"),
                        setup.broker
                            + QStringList{QStringLiteral("-t"), topic, QStringLiteral("-q"),
                                          QStringLiteral("1"), QStringLiteral("-M"),
                                          QStringLiteral("20"), QStringLiteral("-l")},
                        n == 1 ? setup.single : setup.many);
    };

    struct Case
    {
        QString figure;
        QString reference;
        std::function<Run(int, const QString &)> ours;
        std::function<Run(int, const QString &)> theirs;
    };
    const QVector<Case> cases = {
        {QStringLiteral("2a. publish %1 QoS 1 messages of 64 B, each PUBACK awaited (msg/s)")
             .arg(grouped(count)),
         QStringLiteral("mosquitto_pub --repeat"), ours(1), repeat},
        {QStringLiteral("2b. publish %1 QoS 1 messages of 64 B, pipelined, 20 in flight (msg/s)")
             .arg(grouped(count)),
         QStringLiteral("mosquitto_pub -l -M 20"), ours(20), lines},
    };
    bool allOk = true;
    for (const Case &c : cases) {
        const auto all = [&](const std::function<Run(int, const QString &)> &run) {
            return [&](const QString &topic) { return run(count, topic); };
        };
        const int oursDelivered = delivered(setup, QStringLiteral("bench/tx-check"), all(c.ours));
        const int theirsDelivered
            = delivered(setup, QStringLiteral("bench/tx-check"), all(c.theirs));
        Side oursSide;
        Side theirsSide;
        for (int round = 1; round <= setup.rounds; ++round) {
            const auto timed = [&](Side &side, const std::function<Run(int, const QString &)> &run,
                                   const char *who) {
                return [&, who] {
                    std::fprintf(stderr, "  %s, round %d, %s:\n", qPrintable(c.reference), round,
                                 who);
                    const Run many = run(count, QStringLiteral("bench/tx"));
                    side.add(count, many, run(1, QStringLiteral("bench/tx")));
                };
            };
            inAlternatingOrder(round, timed(oursSide, c.ours, "Mqtt::Client publisher"),
                               timed(theirsSide, c.theirs, "mosquitto_pub"));
        }
        printComparison(c.figure, c.reference, oursSide, theirsSide, QStringLiteral("(none)"),
                        oursDelivered, theirsDelivered);
        allOk = allOk && oursSide.ok && theirsSide.ok;
    }
    return allOk ? 0 : 1;
}
