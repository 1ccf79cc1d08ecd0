// The agent end to end: ticket requests published to the bench broker, the
// real ticket-agent printing to a CUPS queue of its own, its log read back.
//
// Time base: the publish time is QDateTime::currentMSecsSinceEpoch() taken
// right before Mqtt::Client::publish; agent events are the millisecond time
// stamps of its log lines; hand-off times come from bench-cupstrace.so. All
// are the same wall clock of this machine.

#include "bench/benchagent.h"
#include "bench/stats.h"

#include "tests/harness/mosquittolog.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstdio>
#include <functional>

using TestSupport::AgentLog;
using TestSupport::TicketRecord;

namespace {

// Tickets whose "clientId" lines differ from first, first + 1, ...
int outOfOrder(const QVector<TicketRecord> &tickets, int first)
{
    // The check goes by position, so one missing ticket also counts every later one: ids 1, 3, 4
    // with first = 1 give 2. Tickets missing at the end are not noticed here, so the callers
    // compare the number of tickets as well.
    int wrong = 0;
    for (int i = 0; i < tickets.size(); ++i)
        wrong += tickets.at(i).clientId != QString::number(first + i);
    return wrong;
}

// One decimal below 10, none from there on: 9.5 stays "9.5", 12.34 becomes "12".
QString ms(double value)
{
    return QString::number(value, 'f', value < 10 ? 1 : 0);
}

} // namespace

// Pairs the publish time of each request with its log record and its CUPS call by index alone, so
// the counts and the order are checked before any figure is computed. Returns 1 when the set-up
// fails, a request is not printed or the log does not match. A slow median changes only the
// printed row, not the result.
int ticketLatency(const Options &options)
{
    const int count = options.number(QStringLiteral("count"), 200);
    const int gapMs = options.number(QStringLiteral("gap"), 20);
    BenchAgent agent(options);
    RequestSender sender(options);
    if (!agent.start() || !sender.connect())
        return 1;

    // One request at a time: the next goes out gapMs after the previous one
    // was handed to CUPS, so that each measures an idle agent.
    QVector<qint64> published;
    for (int i = 0; i < count; ++i) {
        // Client ids start at 1 while indexes start at 0: published.at(i) belongs to id i + 1,
        // which is what outOfOrder(tickets, 1) expects further down.
        published.append(sender.send(agent.requestTopic(), i + 1));
        if (!waitForTickets(
                agent, [&] { return agent.log().printedCount() > i; }, 10000)) {
            std::fprintf(stderr, "bench: request %d was not printed\n", i + 1);
            return 1;
        }
        idle(gapMs);
    }
    idle(200);
    const QVector<TicketRecord> tickets = agent.log().tickets();
    const QVector<CupsCall> calls = agent.cupsCalls();
    // Calls carry no ticket id here, so the two lists can be matched only when they are equally
    // long. With 199 calls for 200 tickets the split is dropped and the total is still reported.
    const bool traced = calls.size() == tickets.size();
    // The loop below reads tickets.at(i) next to published.at(i). A lost or swapped ticket would
    // subtract the times of two different requests, or read past the end.
    if (tickets.size() != count || outOfOrder(tickets, 1) != 0) {
        std::fprintf(stderr, "bench: %d tickets in the log, %d out of order\n", int(tickets.size()),
                     outOfOrder(tickets, 1));
        return 1;
    }

    QVector<double> total, network, beforeHandOff, agentWork, handOff, shares;
    for (int i = 0; i < count; ++i) {
        const TicketRecord &ticket = tickets.at(i);
        // Example: published at 1000, received at 1004, cupsPrintFile from 1010.5 to 1017, printed
        // at 1018. Total is 18, network 4, before the hand-off 10.5, agent work 6.5 and the
        // hand-off itself 6.5 ms; the share is 10.5 / 18, about 58 %.
        total.append(ticket.printedMs - published.at(i));
        network.append(ticket.receivedMs - published.at(i));
        if (traced) {
            // Trace times are in microseconds, log times in milliseconds; dividing by 1000.0
            // rather than 1000 keeps the fraction.
            const double startMs = calls.at(i).startUs / 1000.0;
            beforeHandOff.append(startMs - published.at(i));
            agentWork.append(startMs - ticket.receivedMs);
            handOff.append((calls.at(i).endUs - calls.at(i).startUs) / 1000.0);
            // Publish and log times are whole milliseconds, so a total can be 0. Such a request
            // adds no share, and shares may end up shorter than the other lists.
            if (total.last() > 0)
                shares.append(beforeHandOff.last() / total.last());
        }
    }
    printRow(QStringLiteral("3. request → \"pafe printed: \", %1 requests, median / p99 (ms)")
                 .arg(count),
             ms(median(total)) + QStringLiteral(" / ") + ms(percentile(total, 99)),
             QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("median < 25 ms"));
    if (traced) {
        // The share is the median of the ratios of single requests, not the ratio of the two
        // medians.
        printRow(
            QStringLiteral(
                "3. share before the hand-off to CUPS (publish → cupsPrintFile called), median"),
            QStringLiteral("%1 % (%2 ms)")
                .arg(qRound(median(shares) * 100))
                .arg(ms(median(beforeHandOff))),
            QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("—"));
        // Each part has its own median, so the three need not add up to the median of the total.
        printRow(
            QStringLiteral("3. parts, medians (ms): broker + network (publish → \"Received\") / "
                           "agent (\"Received\" → cupsPrintFile) / hand-off (cupsPrintFile)"),
            QStringLiteral("%1 / %2 / %3")
                .arg(ms(median(network)), ms(median(agentWork)), ms(median(handOff))),
            QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("—"));
    } else {
        std::fprintf(stderr, "bench: %d hand-off records for %d tickets; no split\n",
                     int(calls.size()), count);
    }
    std::fprintf(stderr, "  latency: min %.0f max %.0f ms; broker+network p99 %.0f ms\n",
                 minimum(total), maximum(total), percentile(network, 99));
    return 0;
}

// Sends every request without waiting for the printer, then judges the log as a whole. A shortfall
// does not end the run early: the row is printed with what was reached, and the result is 1.
int ticketBurst(const Options &options)
{
    const int count = options.number(QStringLiteral("count"), 500);
    const int first = 1001;
    const QString label
        = options.text(QStringLiteral("label"), options.text(QStringLiteral("queue")));
    BenchAgent agent(options);
    RequestSender sender(options);
    if (!agent.start() || !sender.connect())
        return 1;

    // The first request goes out ahead of the loop because its publish time is the start of the
    // measured span.
    const qint64 start = sender.send(agent.requestTopic(), first);
    for (int i = 1; i < count; ++i)
        sender.send(agent.requestTopic(), first + i);
    // The outcome of the wait is not looked at, since printed is compared with count below.
    waitForTickets(
        agent, [&] { return agent.log().printedCount() >= count; }, 15000);
    // The wait ends as soon as count is reached, but the check below wants exactly count. The
    // pause gives surplus lines time to show up.
    idle(500);

    const QVector<TicketRecord> tickets = agent.log().tickets();
    const int printed = agent.log().printedCount();
    const int wrong = outOfOrder(tickets, first);
    // The agent names the job CUPS accepted for each ticket.
    int accepted = 0;
    // Adds 1 for each matching line. The sum appears in the row only and has no part in the
    // result.
    for (const TestSupport::LogEntry &entry : agent.log().entries())
        accepted += entry.text.startsWith(QLatin1String("print job: "));
    // Without tickets the span becomes 0, and qMax(1, printed) keeps the division below defined. A
    // span of 6000 ms over 500 tickets reads "12.0 ms per ticket".
    const qint64 lastMs = tickets.isEmpty() ? start : tickets.last().printedMs;
    const bool good = printed == count && tickets.size() == count && wrong == 0;
    printRow(
        QStringLiteral(
            "4. burst of %1 requests, %2: handed to CUPS, in order, first publish → last hand-off")
            .arg(count)
            .arg(label),
        QStringLiteral("%1/%2, %3, %4 ms (%5 ms per ticket)")
            .arg(printed)
            .arg(count)
            .arg(wrong == 0 ? QStringLiteral("in order")
                            : QStringLiteral("%1 out of order").arg(wrong))
            .arg(lastMs - start)
            .arg(QString::number(double(lastMs - start) / qMax(1, printed), 'f', 1)),
        QStringLiteral("CUPS accepted %1 of the %2 jobs").arg(accepted).arg(printed),
        QStringLiteral("—"), QStringLiteral("all, in order"));
    return good ? 0 : 1;
}

// Requests sent at once, more than a keep-alive and a half of printing:
// whether the agent keeps talking to its broker while it works through them.
int ticketFlood(const Options &options)
{
    // The path of the broker's log is required: without it the run returns 1 before the agent is
    // started.
    const int count = options.number(QStringLiteral("count"), 8000);
    const QString brokerLog = options.text(QStringLiteral("broker-log"));
    constexpr int AgentKeepAlive = 60;
    BenchAgent agent(options);
    RequestSender sender(options);
    if (brokerLog.isEmpty() || !agent.start() || !sender.connect())
        return 1;

    const qint64 start = sender.send(agent.requestTopic(), 1);
    for (int i = 2; i <= count; ++i)
        sender.send(agent.requestTopic(), i);
    // A dropped agent loses what was under way and prints nothing for a while.
    waitForTickets(
        agent, [&] { return agent.log().printedCount() >= count; }, 120000);
    // Taken before the pause, so that the half second does not count as printing time.
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    idle(500);

    // A log that cannot be opened is treated as empty text, which has no packets to offer and so
    // fails the completeness check.
    QFile file(brokerLog);
    const QString log
        = file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    const TestSupport::MosquittoClientLog seen
        = TestSupport::mosquittoClientLog(log, AgentKeepAlive);
    const int printed = agent.log().printedCount();
    std::fprintf(
        stderr,
        "  flood: %d of %d printed in %lld s; %d packets from the agent, longest gap %lld s%s\n",
        printed, count, static_cast<long long>((end - start) / 1000), int(seen.packetTimes.size()),
        static_cast<long long>(seen.longestGap()), seen.dropped ? ", dropped by the broker" : "");
    // At least one packet a keep-alive, or the broker's log is not complete.
    const bool complete = seen.packetTimes.size() >= 1 + (end - start) / 1000 / AgentKeepAlive;
    // A run of 150 s needs 1 + 150 / 60 = 3 packets, one of 59 s needs 1. With fewer, the longest
    // gap proves nothing, so the run fails even if all tickets were printed.
    if (!complete)
        std::fprintf(stderr, "bench: the broker's log holds too few packets of the agent\n");
    // The limit for the gap is 60 * 3 / 2 = 90 s, the same figure the row shows.
    const bool good = complete && !seen.id.isEmpty() && printed == count && !seen.ended
        && seen.longestGap() <= AgentKeepAlive * 3 / 2;
    printRow(
        QStringLiteral(
            "6. %1 requests at once through mosquitto: printed / sent, longest gap between the "
            "agent's packets to the broker, dropped by the broker")
            .arg(grouped(count)),
        QStringLiteral("%1/%2 in %3 s, %4 s, %5")
            .arg(printed)
            .arg(count)
            .arg((end - start) / 1000)
            .arg(seen.longestGap())
            .arg(seen.dropped ? QStringLiteral("dropped") : QStringLiteral("kept")),
        QStringLiteral("the broker drops a client silent for %1 s").arg(AgentKeepAlive * 3 / 2),
        QStringLiteral("—"), QStringLiteral("all, ≤ %1 s, kept").arg(AgentKeepAlive * 3 / 2));
    return good ? 0 : 1;
}

// One agent process lives through all checkpoints, and these are totals since its start, not
// amounts per step. They should ascend: a checkpoint already passed sends nothing and only takes
// another reading. Growth is reported, but does not affect the result.
int agentMemory(const Options &options)
{
    QVector<int> checkpoints;
    for (const QString &text :
         options.text(QStringLiteral("checkpoints"), QStringLiteral("100,1000,10000"))
             .split(QLatin1Char(',')))
        checkpoints.append(text.toInt());
    const int window = options.number(QStringLiteral("window"), 10);
    BenchAgent agent(options);
    RequestSender sender(options);
    if (!agent.start() || !sender.connect())
        return 1;

    idle(1000);
    // Read after a second of rest and before the first request, so it holds no ticket work.
    const qint64 baseline = agent.residentKiB();
    std::fprintf(stderr, "  memory: %lld KiB after start-up\n", static_cast<long long>(baseline));
    QVector<qint64> resident;
    int sent = 0;
    for (const int checkpoint : checkpoints) {
        // At most `window` requests ahead of the printer, so the broker's
        // queue stays short and what grows is the agent.
        const bool done = waitForTickets(
            agent,
            [&] {
                // The condition also feeds the agent. With a window of 10 and 37 printed, it sends
                // until 47 are out; near the end the checkpoint caps it, so at 95 printed it stops
                // at 100. The window must be at least 1, or nothing is ever sent.
                const int printed = agent.log().printedCount();
                while (sent < checkpoint && sent - printed < window)
                    sender.send(agent.requestTopic(), ++sent);
                return printed >= checkpoint;
            },
            15000);
        if (!done) {
            std::fprintf(stderr, "bench: the agent stopped printing at %d\n",
                         agent.log().printedCount());
            return 1;
        }
        // Let deferred deletions and the log flush run before reading.
        idle(1000);
        // One reading per checkpoint keeps resident and checkpoints parallel, as the row below
        // relies on.
        resident.append(agent.residentKiB());
        std::fprintf(stderr, "  memory: %lld KiB after %d tickets\n",
                     static_cast<long long>(resident.last()), checkpoint);
    }

    QStringList figures;
    for (const qint64 kib : resident)
        figures.append(grouped(double(kib)));
    QStringList labels;
    for (const int checkpoint : checkpoints)
        labels.append(grouped(checkpoint));
    // Only the last step counts, which leaves out memory taken while warming up: readings of
    // 30000, 30400 and 30500 give 100 KiB. A single checkpoint has nothing to compare with and
    // gives 0.
    const qint64 growth
        = resident.size() >= 2 ? resident.last() - resident.at(resident.size() - 2) : 0;
    // For a single checkpoint the index labels.size() - 2 is -1; value() then returns an empty
    // string, where at() would be out of range.
    printRow(QStringLiteral("5. agent resident memory after %1 tickets (KiB)")
                 .arg(labels.join(QStringLiteral(" / "))),
             figures.join(QStringLiteral(" / ")),
             QStringLiteral("start-up %1 KiB").arg(grouped(double(baseline))),
             QStringLiteral("growth %1 → %2: %3 KiB")
                 .arg(labels.value(labels.size() - 2), labels.last(), grouped(double(growth))),
             QStringLiteral("growth < 1 MiB"));
    return 0;
}
