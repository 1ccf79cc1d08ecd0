// What the agent makes of the broker's side of its subscription: a request
// the broker kept retained, a subscription refused or never answered. The
// real executable, a real mosquitto and a real CUPS queue; a scripted peer
// where the broker must answer what mosquitto never would.

#include "tests/harness/agentprocess.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QScopedPointer>
#include <QtTest>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_subscription");
const QString RequestTopic = TestSupport::stationRequestTopic(StationId);
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
const QString Printed = QStringLiteral("pafe printed: ");
const QString Retained = QStringLiteral("retained request ignored \"%1\"").arg(RequestTopic);

constexpr int ConnectTimeoutMs = 15000;
// Attempts come every 30 s; one may have just gone by.
constexpr int ReconnectTimeoutMs = 50000;
// The agent gives the broker 10 s to answer a subscription.
constexpr int AnswerTimeoutMs = 30000;
constexpr int PrintTimeoutMs = 30000;

QString numberLine(int number)
{
    return QStringLiteral("clientId \"%1\"").arg(number);
}

} // namespace

class TestAgentSubscription : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void retainedRequestNotPrinted();
    void subscriptionNotGranted_data();
    void subscriptionNotGranted();

private:
    void publish(int number, bool retained);
    void printTicket(int number);
    int printedCount() const;

    TestSupport::Station _station;
};

void TestAgentSubscription::init()
{
    QVERIFY2(_station.setUp({StationId, QStringLiteral("subscription-agent"),
                             QStringLiteral("s3cret-subscription"),
                             TestSupport::Station::Queue::Null, QStringLiteral("ta-subscription")}),
             qPrintable(_station.errorString()));
}

void TestAgentSubscription::cleanup()
{
    _station.tearDown();
}

void TestAgentSubscription::publish(int number, bool retained)
{
    QString error;
    QVERIFY2(_station.broker().publish(
                 RequestTopic, ticketRequest(QStringLiteral("Retained"), number), &error, retained),
             qPrintable(error));
}

int TestAgentSubscription::printedCount() const
{
    int count = 0;
    for (const LogEntry &entry : _station.agent().log()) {
        if (entry.text.startsWith(Printed))
            ++count;
    }
    return count;
}

void TestAgentSubscription::printTicket(int number)
{
    const int printedBefore = printedCount();
    CHECKED(publish(number, false));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(numberLine(number)), 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(printedCount(), printedBefore + 1, PrintTimeoutMs);
    // Every job the agent handed over has left the queue (counted as pending,
    // since the history of completed jobs is shared and cut short by CUPS).
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().pendingJobCount(), 0, PrintTimeoutMs);
    QVERIFY(_station.agent().isRunning());
}

// A request left retained on the broker comes again with every subscription,
// after every restart of the broker: it is never printed, and a request sent
// now still is.
void TestAgentSubscription::retainedRequestNotPrinted()
{
    const QString store
        = QDir(_station.agent().workingDirectory()).filePath(QStringLiteral("broker-store"));
    QVERIFY(QDir().mkpath(store));
    _station.broker().setExtraConfig(
        QStringLiteral("persistence true\npersistence_location %1/\n").arg(store));
    QVERIFY(_station.broker().start());
    CHECKED(publish(1, true));
    _station.writeSettings();
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Retained, QStringLiteral("ERR")), 1,
                              ConnectTimeoutMs);

    constexpr int Restarts = 2;
    for (int restart = 1; restart <= Restarts; ++restart) {
        QVERIFY(_station.broker().restart());
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1 + restart,
                                  ReconnectTimeoutMs);
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Retained, QStringLiteral("ERR")),
                                  1 + restart, ConnectTimeoutMs);
    }
    QCOMPARE(printedCount(), 0);
    QCOMPARE(_station.agent().count(numberLine(1)), 0);

    CHECKED(printTicket(2));
    QCOMPARE(printedCount(), 1);
}

void TestAgentSubscription::subscriptionNotGranted_data()
{
    QTest::addColumn<QByteArray>("answer"); // SUBACK after its packet identifier; empty: none
    QTest::addColumn<quint16>("idOffset"); // added to the SUBSCRIBE's packet identifier
    QTest::addColumn<QString>("why");
    // %1 stands for the port.
    QTest::newRow("refused: SUBACK 0x80")
        << QByteArray(1, char(0x80)) << quint16(0)
        << QStringLiteral("refused by the broker 127.0.0.1 port %1 (return code 0x80)");
    QTest::newRow("no SUBACK at all")
        << QByteArray() << quint16(0)
        << QStringLiteral("not answered by the broker 127.0.0.1 port %1 within 10 s");
    // Granted, but for a packet identifier the agent never used: no answer.
    QTest::newRow("SUBACK for another packet identifier")
        << QByteArray(1, char(0x00)) << quint16(0x0101)
        << QStringLiteral("not answered by the broker 127.0.0.1 port %1 within 10 s");
}

// The agent is not subscribed, so it says so rather than waiting for
// requests that never come; at the next connection it subscribes again.
void TestAgentSubscription::subscriptionNotGranted()
{
    QFETCH(QByteArray, answer);
    QFETCH(quint16, idOffset);
    QFETCH(QString, why);

    QScopedPointer<FakeBroker> peer(new FakeBroker);
    QVERIFY(peer->listen());
    const quint16 port = peer->port();
    peer->answerHandshake(FakeBroker::fromHex("20 02 00 00"), false);
    int subscribes = 0;
    connect(peer.data(), &FakeBroker::packetReceived, peer.data(), [&](const QByteArray &packet) {
        if (quint8(packet.at(0)) != 0x82 || packet.size() < 4)
            return;
        ++subscribes;
        // The agent's SUBSCRIBE is short: one octet of remaining
        // length, then the packet identifier.
        if (answer.isEmpty())
            return;
        const quint16 id = quint16(((quint8(packet.at(2)) << 8) | quint8(packet.at(3))) + idOffset);
        peer->send(FakeBroker::fromHex("90 03") + char(id >> 8) + char(id & 0xFF) + answer);
    });
    _station.writeSettings(port);
    QVERIFY(_station.agent().start());
    QTRY_COMPARE_WITH_TIMEOUT(subscribes, 1, ConnectTimeoutMs);

    const QString failure
        = QStringLiteral("mqtt subscription to \"%1\" %2: no ticket request arrives; the agent "
                         "subscribes again at the next connection")
              .arg(RequestTopic, why.arg(port));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(failure, QStringLiteral("ERR")), 1,
                              AnswerTimeoutMs);
    QCOMPARE(_station.agent().count(Subscribed), 0);
    if (idOffset != 0)
        QCOMPARE(
            _station.agent().count(QStringLiteral("mqtt SUBACK for no subscription of this agent "
                                                  "ignored"),
                                   QStringLiteral("ERR")),
            1);
    QCOMPARE(subscribes, 1);

    // The next connection, to a broker that grants it.
    peer.reset();
    QVERIFY(_station.broker().start(port));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ReconnectTimeoutMs);
    CHECKED(printTicket(1));
    QCOMPARE(_station.agent().count(failure, QStringLiteral("ERR")), 1);
}

QTEST_GUILESS_MAIN(TestAgentSubscription)
#include "tst_agent_subscription.moc"
