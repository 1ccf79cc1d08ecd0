// The real agent against real brokers besides mosquitto: aedes from npm with
// its default options, which hold to the protocol's limits (a client id of
// at most 23 characters under MQTT 3.1), and RabbitMQ's MQTT plugin on a
// node of the test's own. Each: a login with a password, the subscription,
// tickets printed through real CUPS, and the reconnection after the broker
// restarts.

#include "tests/harness/aedesbroker.h"
#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/rabbitnode.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"
#include "tests/harness/ticketrequest.h"

#include <QtTest>

#include <memory>

using namespace TestSupport;

namespace {

const QString User = QStringLiteral("broker-agent");
const QString Password = QStringLiteral("s3cret-brokers");
const QString StationId = QStringLiteral("print_brokers");
const QString RequestTopic = TestSupport::stationRequestTopic(StationId);
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);

constexpr int ConnectTimeoutMs = 30000;
// The first attempt comes up to 30 s after the loss; a RabbitMQ node that is
// still booting then refuses it, and the next comes 30 s later.
constexpr int ReconnectTimeoutMs = 90000;
constexpr int PrintTimeoutMs = 60000;

} // namespace

class TestBrokers : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void agentPrintsThroughTheBroker_data();
    void agentPrintsThroughTheBroker();
};

void TestBrokers::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
}

void TestBrokers::agentPrintsThroughTheBroker_data()
{
    QTest::addColumn<QString>("broker");
    QTest::newRow("aedes") << QStringLiteral("aedes");
    QTest::newRow("rabbitmq") << QStringLiteral("rabbitmq");
}

void TestBrokers::agentPrintsThroughTheBroker()
{
    QFETCH(QString, broker);

    ErlangHost erlang;
    std::unique_ptr<RealBroker> peer;
    QString why;
    if (broker == QLatin1String("aedes")) {
        auto aedes = std::make_unique<AedesBroker>();
        aedes->setCredentials(User, Password);
        const bool started = aedes->start();
        why = aedes->errorString();
        peer = std::move(aedes);
        QVERIFY2(started, qPrintable(why));
    } else {
        QVERIFY2(erlang.start(), "epmd did not start");
        auto node = std::make_unique<RabbitNode>(QStringLiteral("brokers"), erlang);
        node->setCredentials(User, Password);
        const bool started = node->start();
        why = node->errorString() + QLatin1Char('\n') + node->logText().right(3000);
        peer = std::move(node);
        QVERIFY2(started, qPrintable(why));
    }

    // The station's own mosquitto stays unstarted: its broker is the peer.
    Station station;
    QVERIFY2(station.setUp(
                 {StationId, User, Password, Station::Queue::Pdf, QStringLiteral("ta-brokers")}),
             qPrintable(station.errorString()));
    station.writeSettings(peer->port());
    AgentProcess &agent = station.agent();
    CupsPdfQueue &queue = station.pdfQueue();
    QVERIFY(agent.start());
    QTRY_VERIFY2_WITH_TIMEOUT(agent.count(Subscribed) == 1, qPrintable(peer->logText().right(3000)),
                              ConnectTimeoutMs);
    QVERIFY(agent.indexOf(QStringLiteral("mqtt speaking MQTT 3.1.1 as client ")) >= 0);

    // The job the agent names in its log, read back from the document CUPS
    // keeps: the queue's history may be cut short by other jobs on the
    // machine's server.
    const QString jobLine = QStringLiteral("print job: %1-").arg(queue.name());
    const auto printed = [&](const QString &service, int number, int jobs) {
        QString error;
        QVERIFY2(peer->publish(RequestTopic, ticketRequest(service, number), &error),
                 qPrintable(error));
        QTRY_COMPARE_WITH_TIMEOUT(agent.agentLog().printedCount(), jobs, PrintTimeoutMs);
        int line = -1;
        for (int from = 0; (from = agent.indexOf(jobLine, from)) >= 0; ++from)
            line = from;
        QVERIFY2(line >= 0, qPrintable(agent.logText()));
        const int job = agent.agentLog().entries().at(line).text.mid(jobLine.size()).toInt();
        QString text;
        QTRY_VERIFY2_WITH_TIMEOUT((text = pdfText(queue.jobDocument(job))).contains(service),
                                  qPrintable(QStringLiteral("job %1: %2").arg(job).arg(text)),
                                  PrintTimeoutMs);
    };
    CHECKED(printed(QStringLiteral("Before restart"), 1, 1));

    // The station check logs in as the agent does, so it accepts what the
    // agent accepts.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("PRINTER"), queue.name());
    const ProgramRun check = runCommand(QStringLiteral(TICKET_PREVIEW_BINARY),
                                        {QStringLiteral("check"), agent.workingDirectory()},
                                        ConnectTimeoutMs, agent.workingDirectory(), environment);
    QVERIFY2(check.output.contains(
                 QStringLiteral("OK   broker: 127.0.0.1 port %1 accepted user \"%2\" (CONNACK 0)")
                     .arg(peer->port())
                     .arg(User)),
             qPrintable(check.output));

    QVERIFY2(peer->restart(), qPrintable(peer->logText().right(3000)));
    QTRY_VERIFY_WITH_TIMEOUT(agent.count(QStringLiteral("mqtt Disconnected ")) >= 1,
                             ConnectTimeoutMs);
    QTRY_VERIFY2_WITH_TIMEOUT(agent.count(Subscribed) == 2, qPrintable(peer->logText().right(3000)),
                              ReconnectTimeoutMs);
    CHECKED(printed(QStringLiteral("After restart"), 2, 2));

    // One slip of paper per request.
    QCOMPARE(agent.agentLog().printedCount(), 2);
    QVERIFY(agent.isRunning());
}

QTEST_GUILESS_MAIN(TestBrokers)
#include "tst_brokers.moc"
