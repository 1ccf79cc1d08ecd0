// Thousands of ticket requests, kept a few dozen ahead of the printer, printed
// through CUPS onto a queue that throws the output away: every request the
// agent received is printed once, and its memory stays flat. And a burst
// that takes minutes to print: the agent keeps its connection and its
// heartbeat all the while, and loses nothing.

#include "mqtt/client.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/mosquittolog.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QElapsedTimer>
#include <QHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QtTest>

#include <memory>

using namespace TestSupport;

namespace {

constexpr int Requests = 5000;
constexpr int EarlyMark = 1000;
// Purged every so many tickets: CUPS keeps 500 jobs, and a full history
// would push out the jobs other tests are waiting for. The purge also
// cancels the jobs not yet done, so it bounds what this test holds against
// the machine's limit of active jobs (MaxJobs, 500 for every queue
// together): the soak and the burst together stay far below it, beside the
// other tests' few jobs.
constexpr int PurgeEvery = 100;
constexpr int SoakTimeoutMs = 20 * 60 * 1000;
// Requests published and not yet printed, at most, in the memory soak: what
// grows there must be the agent, not the broker's queue.
constexpr int Window = 50;
// Several MiB: a leak of even a few hundred bytes a ticket exceeds it over
// 4,000 tickets, while allocator noise and Qt's caches stay well below.
constexpr qint64 AllowedGrowthKiB = 6 * 1024;

// What the composer logged in the default category, each line counted.
struct Composed
{
    int received = 0;
    int printed = 0;
    int subscriptions = 0;
    QHash<int, int> numbers; // ticket number -> times composed
};

Composed composedLines(const QList<LogEntry> &log)
{
    static const QRegularExpression number(QStringLiteral("^clientId \"(\\d+)\"$"));
    Composed composed;
    for (const LogEntry &entry : log) {
        if (entry.label != QLatin1String("DBG") || entry.category != QLatin1String("default"))
            continue;
        if (entry.text == QLatin1String("Received"))
            ++composed.received;
        else if (entry.text.startsWith(QLatin1String("pafe printed: ")))
            ++composed.printed;
        else if (entry.text.startsWith(QLatin1String("mqtt subscribed  ")))
            ++composed.subscriptions;
        else if (entry.text.contains(QLatin1String("clientId")))
            ++composed.numbers[number.match(entry.text).captured(1).toInt()];
    }
    return composed;
}

// A mosquitto without queue limits (it holds what the agent has not read
// yet), a queue that discards its jobs, the agent on a station of its own and
// one publisher for all requests, with QoS 1 so that every request is known
// to have reached the broker.
struct SoakRig
{
    explicit SoakRig(const QString &station)
        : requestTopic(QStringLiteral("velmira/test/print/sub/%1/model").arg(station))
        , id(station)
    {
        QObject::connect(&publisher, &Mqtt::Client::published,
                         [this](const Mqtt::Message &message) {
                             if (message.qos() == 1)
                                 ++acknowledged;
                         });
    }

    bool setUp()
    {
        if (!station.setUp(
                {id, QString(), QString(), Station::Queue::Null, QStringLiteral("ta-") + id}))
            return false;
        station.broker().setExtraConfig(
            QStringLiteral("max_queued_messages 0\nmax_queued_bytes 0"));
        station.agent().setSetting(QStringLiteral("general/serialNumber"), id);
        return true;
    }

    void publish(const QString &title, int number)
    {
        publisher.publish(Mqtt::Message(0, requestTopic, ticketRequest(title, number), 1));
    }

    // Purges CUPS' history every so many tickets on the way.
    bool printedAtLeast(int count)
    {
        const int printed = station.agent().agentLog().printedCount();
        if (printed - purgedAt >= PurgeEvery) {
            station.nullQueue().purgeJobs();
            purgedAt = printed;
        }
        return printed >= count;
    }

    int disconnections() const
    {
        return station.agent().agentLog().count(QStringLiteral("mqtt Disconnected "),
                                                QStringLiteral("default"));
    }

    const QString requestTopic;
    const QString id;
    Station station;
    Mqtt::Client publisher;
    int acknowledged = 0;
    int purgedAt = 0;
};

} // namespace

class TestSoak : public QObject
{
    Q_OBJECT

private slots:
    void everyReceivedRequestPrintedOnce();
    void burstKeepsTheConnection();

private:
    // Broker and queue up, the agent started and subscribed, the publisher
    // connected.
    void launch(SoakRig &rig);
};

void TestSoak::launch(SoakRig &rig)
{
    QVERIFY2(rig.setUp(), qPrintable(rig.station.errorString()));
    QVERIFY(rig.station.broker().start());
    rig.station.agent().setSetting(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    rig.station.agent().setSetting(QStringLiteral("mqtt/port"), rig.station.broker().port());
    QVERIFY(rig.station.agent().start());
    const auto subscribed
        = [&rig] { return !rig.station.agent().agentLog().subscribedTopic().isEmpty(); };
    QTRY_VERIFY_WITH_TIMEOUT(subscribed(), 15000);

    rig.publisher.clientInit(QStringLiteral("127.0.0.1"), rig.station.broker().port());
    QVERIFY(connectClient(rig.publisher));
}

void TestSoak::everyReceivedRequestPrintedOnce()
{
    SoakRig rig(QStringLiteral("print_soak"));
    CHECKED(launch(rig));

    int sent = 0;
    // Publishes up to Window ahead of what is printed; tells whether count
    // tickets are printed.
    const auto printedAtLeast = [&](int count) {
        const int printed = rig.station.agent().agentLog().printedCount();
        while (sent < Requests && sent - printed < Window)
            rig.publish(QStringLiteral("Soak"), ++sent);
        return rig.printedAtLeast(count);
    };
    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(EarlyMark), SoakTimeoutMs);
    const qint64 earlyKiB = rig.station.agent().residentKiB();
    QVERIFY(earlyKiB > 0);

    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(Requests), SoakTimeoutMs);
    const qint64 lateKiB = rig.station.agent().residentKiB();
    QTRY_COMPARE_WITH_TIMEOUT(rig.acknowledged, Requests, SoakTimeoutMs);
    rig.station.nullQueue().purgeJobs();

    QVERIFY(rig.station.agent().isRunning());
    const Composed composed = composedLines(rig.station.agent().log());
    QCOMPARE(composed.subscriptions, 1);
    QCOMPARE(composed.received, Requests);
    QCOMPARE(composed.printed, composed.received);
    QCOMPARE(composed.numbers.size(), Requests);
    for (auto it = composed.numbers.cbegin(); it != composed.numbers.cend(); ++it)
        QVERIFY2(it.value() == 1,
                 qPrintable(
                     QStringLiteral("ticket %1 composed %2 times").arg(it.key()).arg(it.value())));
    qInfo("resident memory: %lld KiB at %d tickets, %lld KiB at %d", earlyKiB, EarlyMark, lateKiB,
          Requests);
    // Not a timing test: the bound is on memory, compared at two ticket
    // counts, whatever time they took.
    QVERIFY2(lateKiB - earlyKiB < AllowedGrowthKiB,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(lateKiB - earlyKiB)));
}

// 8,000 requests at once take minutes to print. Meanwhile the agent answers
// its broker, sends its heartbeat every 90 s and is never dropped; every
// request is printed, also one published 100 s into the burst.
void TestSoak::burstKeepsTheConnection()
{
    constexpr int Burst = 8000;
    constexpr int LateNumber = 100000;
    constexpr int LateAfterMs = 100 * 1000;
    constexpr int AgentKeepAlive = 60;
    // The agent's heartbeat interval, with room for the broker's one-second
    // time stamps and for one ticket that a busy CUPS holds up (the timer
    // fires between two tickets).
    constexpr qint64 HeartbeatGapSeconds = 90 + 10;
    const QString station = QStringLiteral("print_burst");
    SoakRig rig(station);
    CHECKED(launch(rig));

    QElapsedTimer clock;
    clock.start();
    for (int i = 1; i <= Burst; ++i)
        rig.publish(QStringLiteral("Burst"), i);
    QTimer::singleShot(LateAfterMs, &rig.publisher,
                       [&rig] { rig.publish(QStringLiteral("Late"), LateNumber); });

    QTRY_COMPARE_WITH_TIMEOUT(rig.acknowledged, Burst, SoakTimeoutMs);
    // A dropped connection loses what was under way: no need to wait then.
    QTRY_VERIFY_WITH_TIMEOUT(rig.printedAtLeast(Burst + 1) || rig.disconnections() > 0,
                             SoakTimeoutMs);
    QCOMPARE(rig.disconnections(), 0);
    const qint64 burstMs = clock.elapsed();
    rig.station.nullQueue().purgeJobs();

    QVERIFY(rig.station.agent().isRunning());
    const Composed composed = composedLines(rig.station.agent().log());
    QCOMPARE(composed.subscriptions, 1);
    QCOMPARE(composed.received, Burst + 1);
    QCOMPARE(composed.printed, composed.received);
    QCOMPARE(composed.numbers.size(), Burst + 1);
    QCOMPARE(composed.numbers.value(LateNumber), 1);
    for (auto it = composed.numbers.cbegin(); it != composed.numbers.cend(); ++it)
        QVERIFY2(it.value() == 1,
                 qPrintable(
                     QStringLiteral("ticket %1 composed %2 times").arg(it.key()).arg(it.value())));

    // The broker heard from the agent within every keep-alive and a half,
    // kept it, and had a heartbeat from it every 90 s all through the burst.
    const MosquittoClientLog seen
        = mosquittoClientLog(rig.station.broker().logText(), AgentKeepAlive);
    QVERIFY(!seen.packetTimes.isEmpty());
    QVERIFY(!seen.ended);
    const QList<qint64> heartbeats
        = seen.publishTimes.value(QStringLiteral("velmira/test/print/alive/") + station);
    QStringList times;
    for (qint64 time : qAsConst(heartbeats))
        times << QString::number(time - heartbeats.constFirst());
    qInfo("burst of %d printed in %lld s; heartbeats at %s s; longest gap between packets %lld s",
          Burst, burstMs / 1000, qPrintable(times.join(QLatin1Char(' '))), seen.longestGap());
    QVERIFY2(heartbeats.size() >= 1 + int(burstMs / 1000 / HeartbeatGapSeconds),
             qPrintable(QString::number(heartbeats.size())));
    QVERIFY2(MosquittoClientLog::longestGap(heartbeats) <= HeartbeatGapSeconds,
             qPrintable(QStringLiteral("%1 s without a heartbeat")
                            .arg(MosquittoClientLog::longestGap(heartbeats))));
    QVERIFY2(seen.longestGap() <= AgentKeepAlive + AgentKeepAlive / 2,
             qPrintable(QStringLiteral("%1 s between packets").arg(seen.longestGap())));
}

QTEST_GUILESS_MAIN(TestSoak)
#include "tst_soak.moc"
