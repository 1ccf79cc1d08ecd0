// Our client against the broker project's own clients, mosquitto_sub and
// mosquitto_pub: the same messages, the same broker, alternating order in
// every round so that machine load falls on both alike.
//
// Every client runs as its own process and is timed from start to exit.
// Start-up and connection are taken out by timing the same client on one
// message as well: rate = (N - 1) / (T(N messages) - T(1 message)).

#include "clientrun.h"
#include "commands.h"
#include "eventwait.h"
#include "stats.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <cstdio>

namespace {

struct Run {
    qint64 ns = 0;
    bool ok = false;
};

Run runTimed(const QString &program, const QStringList &arguments, const QString &input = QString())
{
    QProcess process;
    process.setProgram(program);
    process.setArguments(arguments);
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    if (!input.isEmpty())
        process.setStandardInputFile(input);
    QElapsedTimer clock;
    clock.start();
    process.start();
    const bool finished = process.waitForStarted(10000) && process.waitForFinished(180000);
    Run run;
    run.ns = clock.nsecsElapsed();
    run.ok = finished && process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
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

double netRate(int count, const Run &all, const Run &one)
{
    const qint64 ns = all.ns - one.ns;
    return ns > 0 ? (count - 1) * 1e9 / double(ns) : 0;
}

// One pair of timed runs (N messages, 1 message) per side and round.
struct Side {
    QVector<double> netRates;
    QVector<double> grossRates;
    bool ok = true;

    void add(int count, const Run &all, const Run &one)
    {
        ok = ok && all.ok && one.ok;
        netRates.append(netRate(count, all, one));
        grossRates.append(count * 1e9 / double(all.ns));
        std::fprintf(stderr, "    %.1f ms for %d, %.1f ms for 1: %s msg/s net\n", all.ns / 1e6, count,
                     one.ns / 1e6, qPrintable(grouped(netRates.last())));
    }
};

void printComparison(const QString &figure, const QString &reference, const Side &ours,
                     const Side &theirs, const QString &target)
{
    const double ourRate = median(ours.netRates);
    const double theirRate = median(theirs.netRates);
    const QString failed = QStringLiteral(" (runs failed)");
    printRow(figure,
             grouped(ourRate) + (ours.ok ? QString() : failed),
             reference + QLatin1Char(' ') + grouped(theirRate) + (theirs.ok ? QString() : failed),
             theirRate > 0 ? QString::number(ourRate / theirRate, 'f', 2) : QStringLiteral("n/a"),
             target);
    QVector<double> ratios;
    for (int i = 0; i < qMin(ours.netRates.size(), theirs.netRates.size()); ++i)
        ratios.append(theirs.netRates.at(i) > 0 ? ours.netRates.at(i) / theirs.netRates.at(i) : 0);
    std::fprintf(stderr, "  %s: per-round ratio %.2f to %.2f; gross (with start-up) %s vs %s msg/s\n",
                 qPrintable(figure), minimum(ratios), maximum(ratios),
                 qPrintable(grouped(median(ours.grossRates))),
                 qPrintable(grouped(median(theirs.grossRates))));
}

} // namespace

int compareReceive(const Options &options)
{
    const QString port = QString::number(options.number(QStringLiteral("port"), 1883));
    const int count = options.number(QStringLiteral("count"), 100000);
    const int rounds = options.number(QStringLiteral("rounds"), 3);
    const QString countText = QString::number(count);
    QTemporaryDir dir;
    const QString many = dir.filePath(QStringLiteral("many.txt"));
    const QString single = dir.filePath(QStringLiteral("one.txt"));
    if (!writeLines(many, count, 64) || !writeLines(single, 1, 64))
        return 2;

    const QStringList broker = {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port};
    Side ours;
    Side theirs;
    for (int round = 1; round <= rounds; ++round) {
        const QString r = QString::number(round);
        const QString o = QStringLiteral("bench-o") + r, o1 = QStringLiteral("bench-o1-") + r;
        const QString m = QStringLiteral("bench-m") + r, m1 = QStringLiteral("bench-m1-") + r;
        // Persistent sessions that the broker fills while they are away, so
        // that each subscriber then receives as fast as it can read.
        runTimed(self(), {QStringLiteral("prime"), QStringLiteral("--port"), port,
                          QStringLiteral("--ids"), QStringList{o, m, o1, m1}.join(QLatin1Char(',')),
                          QStringLiteral("--topics"), QStringLiteral("bench/rx,bench/rx,bench/rx1,bench/rx1")});
        idle(300);
        runTimed(QStringLiteral("mosquitto_pub"),
                 broker + QStringList{QStringLiteral("-t"), QStringLiteral("bench/rx"), QStringLiteral("-q"),
                                      QStringLiteral("0"), QStringLiteral("-l")}, many);
        runTimed(QStringLiteral("mosquitto_pub"),
                 broker + QStringList{QStringLiteral("-t"), QStringLiteral("bench/rx1"), QStringLiteral("-q"),
                                      QStringLiteral("0"), QStringLiteral("-l")}, single);
        idle(1000);

        auto runOurs = [&] {
            std::fprintf(stderr, "  round %d, Mqtt::Client subscriber:\n", round);
            const auto sub = [&](const QString &id, const QString &n) {
                return runTimed(self(), {QStringLiteral("sub"), QStringLiteral("--port"), port,
                                         QStringLiteral("--id"), id, QStringLiteral("--count"), n,
                                         QStringLiteral("--clean"), QStringLiteral("0")});
            };
            const Run all = sub(o, countText);
            ours.add(count, all, sub(o1, QStringLiteral("1")));
        };
        auto runTheirs = [&] {
            std::fprintf(stderr, "  round %d, mosquitto_sub:\n", round);
            const auto sub = [&](const QString &id, const QString &n, const QString &topic) {
                return runTimed(QStringLiteral("mosquitto_sub"),
                                broker + QStringList{QStringLiteral("-c"), QStringLiteral("-i"), id,
                                                     QStringLiteral("-t"), topic, QStringLiteral("-q"),
                                                     QStringLiteral("0"), QStringLiteral("-C"), n,
                                                     QStringLiteral("-W"), QStringLiteral("60")});
            };
            const Run all = sub(m, countText, QStringLiteral("bench/rx"));
            theirs.add(count, all, sub(m1, QStringLiteral("1"), QStringLiteral("bench/rx1")));
        };
        if (round % 2) {
            runOurs();
            runTheirs();
        } else {
            runTheirs();
            runOurs();
        }
    }
    printComparison(QStringLiteral("1. receive %1 QoS 0 messages of 64 B (msg/s)").arg(grouped(count)),
                    QStringLiteral("mosquitto_sub"), ours, theirs, QStringLiteral("ratio >= 1.0"));
    return ours.ok && theirs.ok ? 0 : 1;
}

int comparePublish(const Options &options)
{
    const QString port = QString::number(options.number(QStringLiteral("port"), 1883));
    const int count = options.number(QStringLiteral("count"), 100000);
    const int rounds = options.number(QStringLiteral("rounds"), 3);
    QTemporaryDir dir;
    const QString many = dir.filePath(QStringLiteral("many.txt"));
    const QString single = dir.filePath(QStringLiteral("one.txt"));
    if (!writeLines(many, count, 64) || !writeLines(single, 1, 64))
        return 2;

    const QStringList broker = {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), port};
    bool allOk = true;
    // 1: one message in flight, each PUBACK awaited before the next PUBLISH.
    // 20: pipelined, libmosquitto's default in-flight limit.
    for (const int window : {1, 20}) {
        Side ours;
        Side theirs;
        const QString w = QString::number(window);
        for (int round = 1; round <= rounds; ++round) {
            auto runOurs = [&] {
                std::fprintf(stderr, "  window %d, round %d, Mqtt::Client publisher:\n", window, round);
                const auto pub = [&](int n) {
                    return runTimed(self(), {QStringLiteral("pub"), QStringLiteral("--port"), port,
                                             QStringLiteral("--count"), QString::number(n),
                                             QStringLiteral("--qos"), QStringLiteral("1"),
                                             QStringLiteral("--window"), w, QStringLiteral("--size"),
                                             QStringLiteral("64"), QStringLiteral("--topic"),
                                             QStringLiteral("bench/tx")});
                };
                const Run all = pub(count);
                ours.add(count, all, pub(1));
            };
            auto runTheirs = [&] {
                std::fprintf(stderr, "  window %d, round %d, mosquitto_pub:\n", window, round);
                const QStringList arguments = broker + QStringList{QStringLiteral("-t"), QStringLiteral("bench/tx"),
                                                                   QStringLiteral("-q"), QStringLiteral("1"),
                                                                   QStringLiteral("-M"), w, QStringLiteral("-l")};
                const Run all = runTimed(QStringLiteral("mosquitto_pub"), arguments, many);
                theirs.add(count, all, runTimed(QStringLiteral("mosquitto_pub"), arguments, single));
            };
            if (round % 2) {
                runOurs();
                runTheirs();
            } else {
                runTheirs();
                runOurs();
            }
        }
        const QString figure = window == 1
            ? QStringLiteral("2a. publish %1 QoS 1 messages of 64 B, each PUBACK awaited (msg/s)")
            : QStringLiteral("2b. publish %1 QoS 1 messages of 64 B, pipelined, 20 in flight (msg/s)");
        printComparison(figure.arg(grouped(count)), QStringLiteral("mosquitto_pub -M ") + w, ours, theirs,
                        QStringLiteral("(none)"));
        allOk = allOk && ours.ok && theirs.ok;
    }
    return allOk ? 0 : 1;
}
