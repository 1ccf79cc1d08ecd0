// Thousands of ticket requests as fast as the broker delivers them, printed
// through CUPS onto a queue that throws the output away: every request the
// agent received is printed once, and its memory stays flat. And a burst
// that takes minutes to print: the agent keeps its connection and its
// heartbeat all the while, and loses nothing.

#include "tests/support/agentprocess.h"
#include "mqtt/client.h"
#include "tests/support/cupsqueue.h"
#include "tests/support/mosquittobroker.h"
#include "tests/support/mosquittolog.h"
#include "tests/support/support.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QHash>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QStringList>
#include <QTimer>
#include <QtTest>

using namespace TestSupport;

namespace {

const QString RequestTopic = QStringLiteral("velmira/test/print/sub/print_soak/model");
constexpr int Requests = 5000;
constexpr int EarlyMark = 1000;
// Purged every so many tickets: CUPS keeps 500 jobs, and a full history
// would push out the jobs other tests are waiting for.
constexpr int PurgeEvery = 200;
constexpr int SoakTimeoutMs = 20 * 60 * 1000;
// Several MiB: a leak of even a few hundred bytes a ticket exceeds it over
// 4,000 tickets, while allocator noise and Qt's caches stay well below.
constexpr qint64 AllowedGrowthKiB = 6 * 1024;

// Follows the agent's log file as it grows, reading each line once.
class LogTail
{
public:
    explicit LogTail(const QString &logDirectory) : _directory(logDirectory) {}

    void update()
    {
        if (!_file.isOpen()) {
            const QStringList files = QDir(_directory).entryList({QStringLiteral("log-*.log")}, QDir::Files);
            if (files.isEmpty())
                return;
            _file.setFileName(QDir(_directory).filePath(files.first()));
            if (!_file.open(QIODevice::ReadOnly))
                return;
        }
        _partial += _file.readAll();
        const int end = _partial.lastIndexOf('\n');
        if (end < 0)
            return;
        const QList<QByteArray> lines = _partial.left(end).split('\n');
        _partial.remove(0, end + 1);
        for (const QByteArray &line : lines)
            take(line);
    }

    int received = 0;
    int printed = 0;
    int subscribed = 0;
    int disconnected = 0;
    QHash<int, int> numbers;  // ticket number -> times composed

private:
    void take(const QByteArray &line)
    {
        static const QRegularExpression number(QStringLiteral("DBG default: clientId \"(\\d+)\"$"));
        if (line.endsWith("DBG default: Received"))
            ++received;
        else if (line.contains("DBG default: pafe printed: "))
            ++printed;
        else if (line.contains("DBG default: mqtt subscribed  "))
            ++subscribed;
        else if (line.endsWith("DBG default: mqtt Disconnected "))
            ++disconnected;
        else if (line.contains("clientId"))
            ++numbers[number.match(QString::fromUtf8(line)).captured(1).toInt()];
    }

    QString _directory;
    QFile _file;
    QByteArray _partial;
};

qint64 residentKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    const auto match = QRegularExpression(QStringLiteral("^VmRSS:\\s+(\\d+) kB"), QRegularExpression::MultilineOption)
                           .match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void everyReceivedRequestPrintedOnce();
    void burstKeepsTheConnection();
};

void tst_Soak::everyReceivedRequestPrintedOnce()
{
    MosquittoBroker broker;
    // No queue limits: the broker holds what the agent has not read yet.
    broker.setExtraConfig(QStringLiteral("max_queued_messages 0\nmax_queued_bytes 0"));
    QVERIFY(broker.start());
    CupsNullQueue queue(QStringLiteral("ta-soak"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));

    AgentProcess agent(QStringLiteral(TICKET_AGENT_BINARY));
    QVERIFY(agent.isValid());
    agent.setPrinter(queue.name());
    agent.setSetting(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    agent.setSetting(QStringLiteral("mqtt/port"), broker.port());
    agent.setSetting(QStringLiteral("general/serialNumber"), QStringLiteral("print_soak"));
    QVERIFY(agent.start());

    LogTail tail(agent.filePath(QStringLiteral("log")));
    const auto subscribed = [&tail] { tail.update(); return tail.subscribed == 1; };
    QTRY_VERIFY_WITH_TIMEOUT(subscribed(), 15000);

    // One publisher for all of them, as fast as the broker takes them. QoS 1,
    // so that every request is known to have reached the broker.
    Mqtt::Client publisher;
    publisher.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QSignalSpy publisherConnected(&publisher, &Mqtt::Client::connected);
    int acknowledged = 0;
    connect(&publisher, &Mqtt::Client::published, this, [&acknowledged](const Mqtt::Message &message) {
        if (message.qos() == 1)
            ++acknowledged;
    });
    publisher.connectToHost();
    QTRY_COMPARE(publisherConnected.count(), 1);
    for (int i = 1; i <= Requests; ++i)
        publisher.publish(Mqtt::Message(0, RequestTopic, ticketRequest(QStringLiteral("Soak"), i), 1));

    int purgedAt = 0;
    const auto printedAtLeast = [&](int count) {
        tail.update();
        if (tail.printed - purgedAt >= PurgeEvery) {
            queue.purgeJobs();
            purgedAt = tail.printed;
        }
        return tail.printed >= count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(EarlyMark), SoakTimeoutMs);
    const qint64 earlyKiB = residentKiB(agent.processId());
    QVERIFY(earlyKiB > 0);

    QTRY_COMPARE_WITH_TIMEOUT(acknowledged, Requests, SoakTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(Requests), SoakTimeoutMs);
    const qint64 lateKiB = residentKiB(agent.processId());
    queue.purgeJobs();

    QVERIFY(agent.isRunning());
    QCOMPARE(tail.received, Requests);
    QCOMPARE(tail.printed, tail.received);
    QCOMPARE(tail.numbers.size(), Requests);
    for (auto it = tail.numbers.cbegin(); it != tail.numbers.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("ticket %1 composed %2 times").arg(it.key()).arg(it.value())));
    qInfo("resident memory: %lld KiB at %d tickets, %lld KiB at %d", earlyKiB, EarlyMark, lateKiB, Requests);
    // Not a timing test: the bound is on memory, compared at two ticket
    // counts, whatever time they took.
    QVERIFY2(lateKiB - earlyKiB < AllowedGrowthKiB,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(lateKiB - earlyKiB)));
}

// 8,000 requests at once take minutes to print. Meanwhile the agent answers
// its broker, sends its heartbeat every 90 s and is never dropped; every
// request is printed, also one published 100 s into the burst.
void tst_Soak::burstKeepsTheConnection()
{
    constexpr int Burst = 8000;
    constexpr int LateNumber = 100000;
    constexpr int LateAfterMs = 100 * 1000;
    constexpr int AgentKeepAlive = 60;
    // The agent's heartbeat interval, and room for one turn of its event loop
    // on a loaded machine.
    constexpr qint64 HeartbeatGapMs = 90 * 1000 + 10 * 1000;
    const QString station = QStringLiteral("print_burst");
    const QString requestTopic = QStringLiteral("velmira/test/print/sub/%1/model").arg(station);

    MosquittoBroker broker;
    broker.setExtraConfig(QStringLiteral("max_queued_messages 0\nmax_queued_bytes 0"));
    QVERIFY(broker.start());
    CupsNullQueue queue(QStringLiteral("ta-burst"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));

    AgentProcess agent(QStringLiteral(TICKET_AGENT_BINARY));
    QVERIFY(agent.isValid());
    agent.setPrinter(queue.name());
    agent.setSetting(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    agent.setSetting(QStringLiteral("mqtt/port"), broker.port());
    agent.setSetting(QStringLiteral("general/serialNumber"), station);

    // The station's heartbeats as a monitor sees them.
    Mqtt::Client monitor;
    monitor.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QSignalSpy monitorSubscribed(&monitor, &Mqtt::Client::subscribed);
    QElapsedTimer clock;
    clock.start();
    QList<qint64> heartbeats;
    connect(&monitor, &Mqtt::Client::connected, this, [&monitor, station] {
        monitor.subscribe(QStringLiteral("velmira/test/print/alive/") + station, 0);
    });
    connect(&monitor, &Mqtt::Client::received, this, [&heartbeats, &clock] { heartbeats << clock.elapsed(); });
    monitor.connectToHost();
    QTRY_COMPARE(monitorSubscribed.count(), 1);

    QVERIFY(agent.start());
    LogTail tail(agent.filePath(QStringLiteral("log")));
    const auto subscribed = [&tail] { tail.update(); return tail.subscribed == 1; };
    QTRY_VERIFY_WITH_TIMEOUT(subscribed(), 15000);
    QTRY_COMPARE(heartbeats.size(), 1);

    Mqtt::Client publisher;
    publisher.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QSignalSpy publisherConnected(&publisher, &Mqtt::Client::connected);
    int acknowledged = 0;
    connect(&publisher, &Mqtt::Client::published, this, [&acknowledged](const Mqtt::Message &message) {
        if (message.qos() == 1)
            ++acknowledged;
    });
    publisher.connectToHost();
    QTRY_COMPARE(publisherConnected.count(), 1);
    const qint64 burstStart = clock.elapsed();
    for (int i = 1; i <= Burst; ++i)
        publisher.publish(Mqtt::Message(0, requestTopic, ticketRequest(QStringLiteral("Burst"), i), 1));
    QTimer::singleShot(LateAfterMs, &publisher, [&publisher, requestTopic] {
        publisher.publish(Mqtt::Message(0, requestTopic, ticketRequest(QStringLiteral("Late"), LateNumber), 1));
    });

    int purgedAt = 0;
    const auto printedAtLeast = [&](int count) {
        tail.update();
        if (tail.printed - purgedAt >= PurgeEvery) {
            queue.purgeJobs();
            purgedAt = tail.printed;
        }
        return tail.printed >= count;
    };
    QTRY_COMPARE_WITH_TIMEOUT(acknowledged, Burst, SoakTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(Burst + 1), SoakTimeoutMs);
    const qint64 burstEnd = clock.elapsed();
    queue.purgeJobs();
    qInfo("burst of %d printed in %lld s; heartbeats at %s ms", Burst, (burstEnd - burstStart) / 1000,
          qPrintable(QStringList([&heartbeats] {
                         QStringList texts;
                         for (qint64 time : heartbeats)
                             texts << QString::number(time);
                         return texts;
                     }())
                         .join(QLatin1Char(' '))));

    QVERIFY(agent.isRunning());
    QCOMPARE(tail.disconnected, 0);
    QCOMPARE(tail.subscribed, 1);
    QCOMPARE(tail.received, Burst + 1);
    QCOMPARE(tail.printed, tail.received);
    QCOMPARE(tail.numbers.size(), Burst + 1);
    QCOMPARE(tail.numbers.value(LateNumber), 1);
    for (auto it = tail.numbers.cbegin(); it != tail.numbers.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("ticket %1 composed %2 times").arg(it.key()).arg(it.value())));

    // Heartbeats all through the burst, none late.
    heartbeats << clock.elapsed();
    QVERIFY2(heartbeats.size() >= 2 + int((burstEnd - burstStart) / HeartbeatGapMs),
             qPrintable(QString::number(heartbeats.size())));
    for (int i = 1; i < heartbeats.size(); ++i)
        QVERIFY2(heartbeats.at(i) - heartbeats.at(i - 1) <= HeartbeatGapMs,
                 qPrintable(QStringLiteral("%1 ms without a heartbeat").arg(heartbeats.at(i) - heartbeats.at(i - 1))));

    // The broker heard from the agent within every keep-alive and kept it.
    const MosquittoClientLog seen = mosquittoClientLog(broker.logText(), AgentKeepAlive);
    QVERIFY(!seen.packetTimes.isEmpty());
    QVERIFY(!seen.ended);
    QVERIFY2(seen.longestGap() <= AgentKeepAlive + AgentKeepAlive / 2,
             qPrintable(QStringLiteral("%1 s between packets").arg(seen.longestGap())));
}

QTEST_GUILESS_MAIN(tst_Soak)
#include "tst_soak.moc"
