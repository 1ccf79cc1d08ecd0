#include "mqtt/client.h"
#include "tests/harness/fakebroker.h"

#include <QSignalSpy>
#include <QTest>

using TestSupport::FakeBroker;

// A peer that accepts TCP and never answers CONNECT: the ping timeout ends
// every such attempt, the first and the ones after reconnecting alike.
class TestConnectDeadline : public QObject
{
    Q_OBJECT

private slots:
    void silentPeerEndsEachAttempt();
    void lateConnackKeepsTheConnection();
    void connackDeadlineEndsEachAttempt();
    void connackInTimeStopsTheDeadline();
};

void TestConnectDeadline::silentPeerEndsEachAttempt()
{
    FakeBroker broker;
    QVERIFY(broker.listen());
    Mqtt::Client client;
    client.setKeepAlive(1); // deadline: 1000 ms of keep-alive, then 1000 ms for an answer
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    client.setAutoReconnect(true);
    client.setAutoReconnectInterval(200);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    client.connectToHost();

    // The second attempt starts in STATE_DISCONNECTED, not STATE_CONNECTING.
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 2 && broker.connectionCount() >= 3, 15000);
    for (const QList<QVariant> &error : qAsConst(errors))
        QCOMPARE(error.first().value<Mqtt::ClientError>(), Mqtt::MqttNoPingResponse);
    QVERIFY(disconnected.count() >= 2);
    // No PINGREQ before the handshake: only CONNECT and the closing DISCONNECT.
    for (const QByteArray &packet : broker.packets())
        QVERIFY2(packet.at(0) == 0x10 || packet == FakeBroker::fromHex("E0 00"),
                 packet.toHex().constData());
}

void TestConnectDeadline::lateConnackKeepsTheConnection()
{
    FakeBroker broker;
    QVERIFY(broker.listen());
    Mqtt::Client client;
    client.setKeepAlive(1);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy pings(&client, &Mqtt::Client::pingresp);
    client.connectToHost();
    QTRY_COMPARE(broker.packets().size(), 1);

    // Nothing signals an absence: by now the keep-alive has expired and the
    // deadline runs when CONNACK arrives.
    QTest::qWait(1200);
    QCOMPARE(errors.count(), 0);
    broker.send(FakeBroker::fromHex("20 02 00 00"));
    QTRY_COMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);

    // From here on ordinary pings, answered, keep it up: the accepting
    // CONNACK starts the keep-alive again, with nothing else sent.
    connect(&broker, &FakeBroker::packetReceived, &broker, [&broker](const QByteArray &packet) {
        if (packet == FakeBroker::fromHex("C0 00"))
            broker.send(FakeBroker::fromHex("D0 00"));
    });
    QTRY_VERIFY_WITH_TIMEOUT(pings.count() >= 2, 6000);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

// The login's own deadline, far shorter than the keep-alive's: each attempt
// ends with MqttConnackTimeoutError, the link closed, and the next follows.
void TestConnectDeadline::connackDeadlineEndsEachAttempt()
{
    FakeBroker broker;
    QVERIFY(broker.listen());
    Mqtt::Client client;
    client.setKeepAlive(60);
    client.setConnackTimeout(300);
    QCOMPARE(client.connackTimeout(), 300);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    client.setAutoReconnect(true);
    client.setAutoReconnectInterval(200);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy closed(&broker, &FakeBroker::clientDisconnected);
    client.connectToHost();

    // Well before the keep-alive's 60 s plus 10 s.
    QTRY_VERIFY_WITH_TIMEOUT(errors.count() >= 2 && broker.connectionCount() >= 3, 10000);
    for (const QList<QVariant> &error : qAsConst(errors))
        QCOMPARE(error.first().value<Mqtt::ClientError>(), Mqtt::MqttConnackTimeoutError);
    QVERIFY(closed.count() >= 2);
    QVERIFY(broker.packets().contains(FakeBroker::fromHex("E0 00")));
}

void TestConnectDeadline::connackInTimeStopsTheDeadline()
{
    FakeBroker broker;
    QVERIFY(broker.listen());
    broker.answerHandshake();
    Mqtt::Client client;
    client.setKeepAlive(60);
    client.setConnackTimeout(300);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    client.connectToHost();
    QTRY_COMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);

    // Three deadlines later the connection stands: nothing to wait for but
    // the absence of an error.
    QTest::qWait(900);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

QTEST_GUILESS_MAIN(TestConnectDeadline)
#include "tst_connectdeadline.moc"
