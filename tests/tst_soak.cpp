// Thousands of ticket requests as fast as the broker delivers them, printed
// through CUPS onto a queue that throws the output away: every request the
// agent received is printed once, and its memory stays flat. And a burst
// that takes minutes to print: the agent keeps its connection and its
// heartbeat all the while, and loses nothing.

#include "mqtt/client.h"
#include "tests/support/agentprocess.h"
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

// A mosquitto without queue limits (it holds what the agent has not read
// yet), a queue that discards its jobs, the agent on a station of its own and
// one publisher for all requests, with QoS 1 so that every request is known
// to have reached the broker.
struct SoakRig
{
    explicit SoakRig(const QString &station)
        : requestTopic(QStringLiteral("velmira/test/print/sub/%1/model").arg(station))
        , queue(QStringLiteral("ta-") + station)
        , agent(QStringLiteral(TICKET_AGENT_BINARY))
        , tail(agent.filePath(QStringLiteral("log")))
    {
        broker.setExtraConfig(QStringLiteral("max_queued_messages 0\nmax_queued_bytes 0"));
        agent.setPrinter(queue.name());
        agent.setSetting(QStringLiteral("general/serialNumber"), station);
        QObject::connect(&publisher, &Mqtt::Client::published,
                         [this](const Mqtt::Message &message) {
                             if (message.qos() == 1)
                                 ++acknowledged;
                         });
    }

    void publish(const QString &title, int number)
    {
        publisher.publish(Mqtt::Message(0, requestTopic, ticketRequest(title, number), 1));
    }

    // Purges CUPS' history every so many tickets on the way.
    bool printedAtLeast(int count)
    {
        tail.update();
        if (tail.printed - purgedAt >= PurgeEvery) {
            queue.purgeJobs();
            purgedAt = tail.printed;
        }
        return tail.printed >= count;
    }

    const QString requestTopic;
    MosquittoBroker broker;
    CupsNullQueue queue;
    AgentProcess agent;
    LogTail tail;
    Mqtt::Client publisher;
    int acknowledged = 0;
    int purgedAt = 0;
};

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void everyReceivedRequestPrintedOnce();
    void burstKeepsTheConnection();

private:
    // The broker and the queue up; the agent is configured for them.
    void prepare(SoakRig &rig);
    // The agent started and subscribed, the publisher connected.
    void launch(SoakRig &rig);
};

void tst_Soak::prepare(SoakRig &rig)
{
    QVERIFY(rig.broker.start());
    QVERIFY2(rig.queue.create(), qPrintable(rig.queue.errorString()));
    QVERIFY(rig.agent.isValid());
    rig.agent.setSetting(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    rig.agent.setSetting(QStringLiteral("mqtt/port"), rig.broker.port());
}

void tst_Soak::launch(SoakRig &rig)
{
    QVERIFY(rig.agent.start());
    const auto subscribed = [&rig] {
        rig.tail.update();
        return rig.tail.subscribed == 1;
    };
    QTRY_VERIFY_WITH_TIMEOUT(subscribed(), 15000);

    rig.publisher.clientInit(QStringLiteral("127.0.0.1"), rig.broker.port());
    QSignalSpy connected(&rig.publisher, &Mqtt::Client::connected);
    rig.publisher.connectToHost();
    QTRY_COMPARE(connected.count(), 1);
}

void tst_Soak::everyReceivedRequestPrintedOnce()
{
    SoakRig rig(QStringLiteral("print_soak"));
    prepare(rig);
    if (!QTest::currentTestFailed())
        launch(rig);
    if (QTest::currentTestFailed())
        return;
    for (int i = 1; i <= Requests; ++i)
        rig.publish(QStringLiteral("Soak"), i);

    QTRY_VERIFY_WITH_TIMEOUT(rig.printedAtLeast(EarlyMark), SoakTimeoutMs);
    const qint64 earlyKiB = residentKiB(rig.agent.processId());
    QVERIFY(earlyKiB > 0);

    QTRY_COMPARE_WITH_TIMEOUT(rig.acknowledged, Requests, SoakTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(rig.printedAtLeast(Requests), SoakTimeoutMs);
    const qint64 lateKiB = residentKiB(rig.agent.processId());
    rig.queue.purgeJobs();

    const LogTail &tail = rig.tail;
    QVERIFY(rig.agent.isRunning());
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
    // The agent's heartbeat interval, with room for the broker's one-second
    // time stamps and for one ticket that a busy CUPS holds up (the timer
    // fires between two tickets).
    constexpr qint64 HeartbeatGapSeconds = 90 + 10;
    const QString station = QStringLiteral("print_burst");
    SoakRig rig(station);
    prepare(rig);
    if (QTest::currentTestFailed())
        return;

    launch(rig);
    if (QTest::currentTestFailed())
        return;
    QElapsedTimer clock;
    clock.start();
    const qint64 burstStart = clock.elapsed();
    for (int i = 1; i <= Burst; ++i)
        rig.publish(QStringLiteral("Burst"), i);
    QTimer::singleShot(LateAfterMs, &rig.publisher,
                       [&rig] { rig.publish(QStringLiteral("Late"), LateNumber); });

    QTRY_COMPARE_WITH_TIMEOUT(rig.acknowledged, Burst, SoakTimeoutMs);
    // A dropped connection loses what was under way: no need to wait then.
    QTRY_VERIFY_WITH_TIMEOUT(rig.printedAtLeast(Burst + 1) || rig.tail.disconnected > 0,
                             SoakTimeoutMs);
    QCOMPARE(rig.tail.disconnected, 0);
    const qint64 burstEnd = clock.elapsed();
    rig.queue.purgeJobs();

    const LogTail &tail = rig.tail;
    QVERIFY(rig.agent.isRunning());
    QCOMPARE(tail.subscribed, 1);
    QCOMPARE(tail.received, Burst + 1);
    QCOMPARE(tail.printed, tail.received);
    QCOMPARE(tail.numbers.size(), Burst + 1);
    QCOMPARE(tail.numbers.value(LateNumber), 1);
    for (auto it = tail.numbers.cbegin(); it != tail.numbers.cend(); ++it)
        QVERIFY2(it.value() == 1,
                 qPrintable(
                     QStringLiteral("ticket %1 composed %2 times").arg(it.key()).arg(it.value())));

    // The broker heard from the agent within every keep-alive and a half,
    // kept it, and had a heartbeat from it every 90 s all through the burst.
    const MosquittoClientLog seen = mosquittoClientLog(rig.broker.logText(), AgentKeepAlive);
    QVERIFY(!seen.packetTimes.isEmpty());
    QVERIFY(!seen.ended);
    const QList<qint64> heartbeats
        = seen.publishTimes.value(QStringLiteral("velmira/test/print/alive/") + station);
    QStringList times;
    for (qint64 time : qAsConst(heartbeats))
        times << QString::number(time - heartbeats.constFirst());
    qInfo("burst of %d printed in %lld s; heartbeats at %s s; longest gap between packets %lld s",
          Burst, (burstEnd - burstStart) / 1000, qPrintable(times.join(QLatin1Char(' '))),
          seen.longestGap());
    QVERIFY2(heartbeats.size() >= 1 + int((burstEnd - burstStart) / 1000 / HeartbeatGapSeconds),
             qPrintable(QString::number(heartbeats.size())));
    QVERIFY2(MosquittoClientLog::longestGap(heartbeats) <= HeartbeatGapSeconds,
             qPrintable(QStringLiteral("%1 s without a heartbeat")
                            .arg(MosquittoClientLog::longestGap(heartbeats))));
    QVERIFY2(seen.longestGap() <= AgentKeepAlive + AgentKeepAlive / 2,
             qPrintable(QStringLiteral("%1 s between packets").arg(seen.longestGap())));
}

QTEST_GUILESS_MAIN(tst_Soak)
#include "tst_soak.moc"
