/*
 * Waits on the event loop for the agent's log to show the tickets a caller needs, giving up once
 * the printed count stands still too long, and reads from /proc the CPU time a process has used.
 */
#include "bench/benchagent.h"

#include <QElapsedTimer>

#include <unistd.h>

bool waitForTickets(const BenchAgent &agent, const std::function<bool()> &done, int stallMs)
{
    int lastPrinted = -1;
    QElapsedTimer sinceProgress;
    sinceProgress.start();
    bool stalled = false;
    waitUntil(
        [&] {
            if (agent.log().printedCount() != lastPrinted) {
                lastPrinted = agent.log().printedCount();
                sinceProgress.restart();
            }
            // The stall is tested first, so a poll that finds both a stall and done() reports the
            // stall.
            stalled = sinceProgress.elapsed() > stallMs;
            return stalled || done();
        },
        3600 * 1000);
    return !stalled;
}

double processCpuMs(qint64 pid)
{
    QFile file(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!file.open(QIODevice::ReadOnly))
        return -1;
    // The command name in parentheses may hold spaces: count from its end.
    const QByteArray stat = file.readAll();
    // Index 0 is the state, field 3 of the line, so field n sits at index n - 3.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return -1;
    // utime and stime, fields 14 and 15 of the whole line.
    const double ticks = fields.at(11).toDouble() + fields.at(12).toDouble();
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}
