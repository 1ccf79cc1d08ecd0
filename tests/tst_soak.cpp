// Thousands of ticket requests, kept a few dozen ahead of the printer, printed
// through CUPS onto a queue that throws the output away: every request the
// agent received is printed once, and its memory stays flat.

#include "mqtt/client.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/failurelogs.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"

#include <QHash>
#include <QRegularExpression>
#include <QSignalSpy>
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
// Requests published and not yet printed, at most. Not thousands: the agent
// works through everything its socket holds before its keep-alive timer runs
// again, and on a loaded machine a backlog of thousands takes longer than the
// broker's one and a half keep-alive periods, after which the broker drops
// the agent and the QoS 0 deliveries still queued for it.
constexpr int Window = 50;
// Several MiB: a leak of even a few hundred bytes a ticket exceeds it over
// 4,000 tickets, while allocator noise and Qt's caches stay well below.
constexpr qint64 AllowedGrowthKiB = 6 * 1024;

} // namespace

class tst_Soak : public QObject
{
    Q_OBJECT

private slots:
    void everyReceivedRequestPrintedOnce();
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
    const LogsOnFailure logs(&agent, &broker);

    const auto subscribed = [&agent] { return !agent.agentLog().subscribedTopic().isEmpty(); };
    QTRY_VERIFY_WITH_TIMEOUT(subscribed(), 15000);

    // One publisher for all of them, Window ahead of the printer. QoS 1, so
    // that every request is known to have reached the broker.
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

    int sent = 0;
    int purgedAt = 0;
    // Publishes up to Window ahead of what is printed, purges the queue's
    // history now and then, and tells whether count tickets are printed.
    const auto printedAtLeast = [&](int count) {
        const int printed = agent.agentLog().printedCount();
        while (sent < Requests && sent - printed < Window) {
            ++sent;
            publisher.publish(Mqtt::Message(0, RequestTopic, ticketRequest(QStringLiteral("Soak"), sent), 1));
        }
        if (printed - purgedAt >= PurgeEvery) {
            queue.purgeJobs();
            purgedAt = printed;
        }
        return printed >= count;
    };
    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(EarlyMark), SoakTimeoutMs);
    const qint64 earlyKiB = agent.residentKiB();
    QVERIFY(earlyKiB > 0);

    QTRY_VERIFY_WITH_TIMEOUT(printedAtLeast(Requests), SoakTimeoutMs);
    const qint64 lateKiB = agent.residentKiB();
    QTRY_COMPARE_WITH_TIMEOUT(acknowledged, Requests, SoakTimeoutMs);
    queue.purgeJobs();

    QVERIFY(agent.isRunning());
    // The composer's lines of the default category, each counted.
    int received = 0;
    int printed = 0;
    int subscriptions = 0;
    QHash<int, int> numbers; // ticket number -> times composed
    static const QRegularExpression number(QStringLiteral("^clientId \"(\\d+)\"$"));
    for (const LogEntry &entry : agent.log()) {
        if (entry.label != QLatin1String("DBG") || entry.category != QLatin1String("default"))
            continue;
        if (entry.text == QLatin1String("Received"))
            ++received;
        else if (entry.text.startsWith(QLatin1String("pafe printed: ")))
            ++printed;
        else if (entry.text.startsWith(QLatin1String("mqtt subscribed  ")))
            ++subscriptions;
        else if (entry.text.contains(QLatin1String("clientId")))
            ++numbers[number.match(entry.text).captured(1).toInt()];
    }
    QCOMPARE(subscriptions, 1);
    QCOMPARE(received, Requests);
    QCOMPARE(printed, received);
    QCOMPARE(numbers.size(), Requests);
    for (auto it = numbers.cbegin(); it != numbers.cend(); ++it)
        QVERIFY2(it.value() == 1, qPrintable(QStringLiteral("ticket %1 composed %2 times").arg(it.key()).arg(it.value())));
    qInfo("resident memory: %lld KiB at %d tickets, %lld KiB at %d", earlyKiB, EarlyMark, lateKiB, Requests);
    // Not a timing test: the bound is on memory, compared at two ticket
    // counts, whatever time they took.
    QVERIFY2(lateKiB - earlyKiB < AllowedGrowthKiB,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(lateKiB - earlyKiB)));
}

QTEST_GUILESS_MAIN(tst_Soak)
#include "tst_soak.moc"
