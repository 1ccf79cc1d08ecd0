#include "mqtt/client.h"
#include "mqtt/message.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/support.h"

#include <QRegularExpression>
#include <QSignalSpy>
#include <QTest>

using TestSupport::FakeBroker;

namespace {

QByteArray hex(const char *text)
{
    return FakeBroker::fromHex(text);
}

// Room for a loaded machine where a step takes a few turns of the event loop.
constexpr int StepTimeoutMs = 10000;

} // namespace

// The client against a scripted broker where the order of events is the
// point: connecting again while a link ends, packets too large to keep,
// transfers slower than the keep-alive, packets the client must refuse.
class TestClientFaults : public QObject
{
    Q_OBJECT

private slots:
    void connectAgainWhileTheLinkEnds_data();
    void connectAgainWhileTheLinkEnds();
    void connectWhileLastFramesAreDelivered();
    void skippedPublishAcknowledged_data();
    void skippedPublishAcknowledged();
    void slowTransferKeepsTheLink_data();
    void slowTransferKeepsTheLink();
    void identifierInFlightRefused_data();
    void identifierInFlightRefused();
    void topicTooLongRefused_data();
    void topicTooLongRefused();

private:
    // The broker listening and answering the handshake, the client
    // connected to it; what the broker received so far is cleared.
    void handshake(Mqtt::Client &client, FakeBroker &broker);
};

void TestClientFaults::handshake(Mqtt::Client &client, FakeBroker &broker)
{
    QVERIFY(broker.listen());
    broker.answerHandshake();
    QVERIFY(TestSupport::connectClient(client, broker, StepTimeoutMs));
}

enum class Reconnect { AfterDisconnect, BeforeTheFirstIsUp, FromRemoteCloseError, FromRefusal };
Q_DECLARE_METATYPE(Reconnect)

void TestClientFaults::connectAgainWhileTheLinkEnds_data()
{
    QTest::addColumn<Reconnect>("how");
    QTest::newRow("disconnectFromHost, then connectToHost at once") << Reconnect::AfterDisconnect;
    QTest::newRow("connect, disconnect, connect before the link is up")
        << Reconnect::BeforeTheFirstIsUp;
    QTest::newRow("connectToHost from the error of a remote close")
        << Reconnect::FromRemoteCloseError;
    QTest::newRow("new credentials and connectToHost from the error of a refusal")
        << Reconnect::FromRefusal;
}

// A connection asked for while the old link is still closing is kept and
// made once that link is over: the old one ends (disconnected), the new one
// comes up (connected), without automatic reconnection.
void TestClientFaults::connectAgainWhileTheLinkEnds()
{
    QFETCH(Reconnect, how);

    FakeBroker broker;
    QVERIFY(broker.listen());
    int connects = 0;
    connect(&broker, &FakeBroker::packetReceived, &broker, [&](const QByteArray &packet) {
        if (quint8(packet.at(0)) != 0x10)
            return;
        ++connects;
        // The refusal row refuses the first CONNECT, every other is accepted.
        broker.send(how == Reconnect::FromRefusal && connects == 1 ? hex("20 02 00 05")
                                                                   : hex("20 02 00 00"));
    });
    Mqtt::Client client;
    client.setVersion(Mqtt::V3_1_1);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QSignalSpy connected(&client, &Mqtt::Client::connected);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    bool again = false;
    connect(&client, &Mqtt::Client::error, &client, [&](Mqtt::ClientError error) {
        const bool cue
            = (how == Reconnect::FromRemoteCloseError && error == Mqtt::SocketRemoteHostClosedError)
            || (how == Reconnect::FromRefusal && error == Mqtt::MqttNotAuthorizedError);
        if (!cue || again)
            return;
        again = true;
        client.setUsername(QStringLiteral("second"));
        client.connectToHost();
    });

    switch (how) {
    case Reconnect::AfterDisconnect:
        client.connectToHost();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, StepTimeoutMs);
        client.disconnectFromHost();
        client.connectToHost();
        break;
    case Reconnect::BeforeTheFirstIsUp:
        client.connectToHost();
        client.disconnectFromHost();
        client.connectToHost();
        break;
    case Reconnect::FromRemoteCloseError:
        client.connectToHost();
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, StepTimeoutMs);
        broker.closeConnection();
        break;
    case Reconnect::FromRefusal:
        client.connectToHost();
        break;
    }

    const int wanted
        = how == Reconnect::AfterDisconnect || how == Reconnect::FromRemoteCloseError ? 2 : 1;
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), wanted, StepTimeoutMs);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
    QVERIFY(broker.isConnected());
    if (how != Reconnect::BeforeTheFirstIsUp)
        QVERIFY(disconnected.count() >= 1);
    if (how == Reconnect::FromRefusal) {
        QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), Mqtt::MqttNotAuthorizedError);
        // The second CONNECT carries the user name set from the handler.
        const QByteArray last = broker.packets().last();
        QVERIFY2(last.at(0) == 0x10 && last.contains("second"), last.toHex(' ').constData());
    }
    // Nothing more follows: the link stays up.
    QTest::qWait(300);
    QCOMPARE(connected.count(), wanted);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

// The broker sends a long run of messages and closes. A connectToHost()
// made while they are still being delivered takes none of them away, and
// reports nothing from inside the call: the run, then the loss, then the
// new connection.
void TestClientFaults::connectWhileLastFramesAreDelivered()
{
    FakeBroker broker;
    Mqtt::Client client;
    CHECKED(handshake(client, broker));
    QSignalSpy connected(&client, &Mqtt::Client::connected);
    QSignalSpy received(&client, &Mqtt::Client::received);

    constexpr int Messages = 600;
    constexpr int AskAt = 100; // several turns of the event loop into the run
    QByteArray run;
    for (int i = 1; i <= Messages; ++i) {
        const bool qos1 = i == Messages / 2;
        run += FakeBroker::publishPacket(QStringLiteral("run"), QByteArray::number(i),
                                         qos1 ? 0x32 : 0x30, qos1 ? 77 : 0);
    }
    bool insideCall = false;
    int disconnectedAt = -1;
    int reportedInside = 0;
    connect(&client, &Mqtt::Client::disconnected, &client, [&] {
        disconnectedAt = received.count();
        reportedInside += insideCall ? 1 : 0;
    });
    connect(&client, &Mqtt::Client::error, &client, [&] { reportedInside += insideCall ? 1 : 0; });
    connect(&client, &Mqtt::Client::received, &client, [&] {
        if (received.count() != AskAt)
            return;
        insideCall = true;
        client.connectToHost();
        insideCall = false;
    });
    broker.send(run);
    broker.closeConnection();

    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, StepTimeoutMs);
    QCOMPARE(received.count(), Messages);
    for (int i = 0; i < Messages; ++i)
        QCOMPARE(received.at(i).first().value<Mqtt::Message>().payload(),
                 QByteArray::number(i + 1));
    QCOMPARE(disconnectedAt, Messages);
    QCOMPARE(reportedInside, 0);
    QCOMPARE(broker.connectionCount(), 2);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

void TestClientFaults::skippedPublishAcknowledged_data()
{
    QTest::addColumn<quint8>("header");
    QTest::addColumn<QByteArray>("acknowledgement"); // what the client answers
    QTest::addColumn<QByteArray>("release"); // the broker's next step, if any
    QTest::addColumn<QByteArray>("completion"); // the client's answer to it

    QTest::newRow("QoS 0") << quint8(0x30) << QByteArray() << QByteArray() << QByteArray();
    QTest::newRow("QoS 1: PUBACK")
        << quint8(0x32) << hex("40 02 01 07") << QByteArray() << QByteArray();
    QTest::newRow("QoS 2: PUBREC, then PUBCOMP for the PUBREL")
        << quint8(0x34) << hex("50 02 01 07") << hex("62 02 01 07") << hex("70 02 01 07");
}

// A PUBLISH over the largest incoming packet is not delivered but is
// acknowledged as its QoS asks, so the broker's window does not fill with
// it; the user of the library hears its topic and size. The next message is
// delivered.
void TestClientFaults::skippedPublishAcknowledged()
{
    QFETCH(quint8, header);
    QFETCH(QByteArray, acknowledgement);
    QFETCH(QByteArray, release);
    QFETCH(QByteArray, completion);

    FakeBroker broker;
    Mqtt::Client client;
    client.setMaxIncomingPacketSize(1024);
    QList<QPair<QString, qint64>> skipped;
    client.setSkippedPublishHandler([&skipped](const QString &topic, qint64 bytes) {
        skipped.append(qMakePair(topic, bytes));
    });
    CHECKED(handshake(client, broker));
    QSignalSpy received(&client, &Mqtt::Client::received);

    QTest::ignoreMessage(QtDebugMsg, QRegularExpression("over the limit of 1024 bytes"));
    broker.send(FakeBroker::publishPacket(QStringLiteral("big/one"), QByteArray(5000, 'x'), header,
                                          0x0107));
    broker.send(FakeBroker::publishPacket(QStringLiteral("small"), "s", 0x30));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, StepTimeoutMs);
    QCOMPARE(received.first().first().value<Mqtt::Message>().topic(), QStringLiteral("small"));
    QCOMPARE(skipped.size(), 1);
    QCOMPARE(skipped.first().first, QStringLiteral("big/one"));
    QCOMPARE(skipped.first().second, qint64(5000));
    if (!acknowledgement.isEmpty())
        QTRY_COMPARE_WITH_TIMEOUT(broker.packets(), QList<QByteArray>{acknowledgement},
                                  StepTimeoutMs);
    if (!release.isEmpty()) {
        broker.send(release);
        QTRY_COMPARE_WITH_TIMEOUT(broker.packets(),
                                  (QList<QByteArray>{acknowledgement, completion}), StepTimeoutMs);
    }
    QTest::qWait(100);
    QCOMPARE(broker.packets().size(), int(!acknowledgement.isEmpty()) + int(!completion.isEmpty()));
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

void TestClientFaults::slowTransferKeepsTheLink_data()
{
    QTest::addColumn<bool>("incoming");
    QTest::addColumn<int>("bytes");
    QTest::addColumn<int>("bytesPerTick"); // one tick is 100 ms

    // Six seconds, three keep-alives: its bytes show the broker alive, and
    // the PINGRESP that waits behind it comes late.
    QTest::newRow("600 kB in at 100 kB/s") << true << 600 * 1000 << 10 * 1000;
    // About ten seconds, five keep-alives: the PINGREQ waits behind it, and
    // its deadline runs only from when it has left.
    QTest::newRow("4 MiB out to a broker reading 400 kB/s")
        << false << 4 * 1024 * 1024 << 40 * 1000;
}

// A message that takes longer than the keep-alive (2 s) to cross keeps the
// link up, whichever way it goes.
void TestClientFaults::slowTransferKeepsTheLink()
{
    QFETCH(bool, incoming);
    QFETCH(int, bytes);
    QFETCH(int, bytesPerTick);

    FakeBroker broker;
    Mqtt::Client client;
    client.setKeepAlive(2);
    CHECKED(handshake(client, broker));
    QSignalSpy received(&client, &Mqtt::Client::received);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    QSignalSpy pingresp(&client, &Mqtt::Client::pingresp);
    // A PINGREQ is answered behind what the broker is still sending.
    connect(&broker, &FakeBroker::packetReceived, &broker, [&](const QByteArray &packet) {
        if (packet == hex("C0 00"))
            broker.sendSlowly(hex("D0 00"), bytesPerTick, 100);
    });

    const QByteArray payload(bytes, 'p');
    if (incoming) {
        broker.sendSlowly(FakeBroker::publishPacket(QStringLiteral("slow"), payload), bytesPerTick,
                          100);
        QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 60000);
        QCOMPARE(received.first().first().value<Mqtt::Message>().payload(), payload);
    } else {
        broker.throttleReading(bytesPerTick, 100);
        broker.clearReceived();
        client.publish(Mqtt::Message(0, QStringLiteral("up"), payload));
        QTRY_VERIFY2_WITH_TIMEOUT(!broker.packets().isEmpty()
                                      && broker.packets().first().size() > payload.size(),
                                  qPrintable(QStringLiteral("%1 bytes read, %2 errors")
                                                 .arg(broker.received().size())
                                                 .arg(errors.count())),
                                  60000);
        QTRY_VERIFY_WITH_TIMEOUT(pingresp.count() >= 1, StepTimeoutMs);
    }
    QCOMPARE(errors.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

void TestClientFaults::identifierInFlightRefused_data()
{
    QTest::addColumn<int>("qos");
    QTest::addColumn<QByteArray>("first"); // the only PUBLISH on the wire
    QTest::addColumn<QList<QByteArray>>("answers"); // the broker's, in turn

    QTest::newRow("QoS 1") << 1 << hex("32 06 00 01 74 00 05 61")
                           << QList<QByteArray>{hex("40 02 00 05")};
    QTest::newRow("QoS 2") << 2 << hex("34 06 00 01 74 00 05 61")
                           << QList<QByteArray>{hex("50 02 00 05"), hex("70 02 00 05")};
}

// A message identifier the caller chose that still waits for its
// acknowledgement is refused: publish returns 0, error is emitted, nothing
// is sent, and the first message completes as the only one.
void TestClientFaults::identifierInFlightRefused()
{
    QFETCH(int, qos);
    QFETCH(QByteArray, first);
    QFETCH(QList<QByteArray>, answers);

    FakeBroker broker;
    Mqtt::Client client;
    CHECKED(handshake(client, broker));
    QSignalSpy published(&client, &Mqtt::Client::published);
    QSignalSpy errors(&client, &Mqtt::Client::error);

    QCOMPARE(client.publish(Mqtt::Message(5, QStringLiteral("t"), "a", quint8(qos))), quint16(5));
    QTest::ignoreMessage(QtCriticalMsg,
                         "mqtt: Packet identifier 5 still awaits its acknowledgement, message not "
                         "sent");
    QCOMPARE(client.publish(Mqtt::Message(5, QStringLiteral("t"), "b", quint8(qos))), quint16(0));
    QCOMPARE(errors.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 1, StepTimeoutMs);
    QCOMPARE(broker.packets().first(), first);

    for (const QByteArray &answer : answers)
        broker.send(answer);
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, StepTimeoutMs);
    QCOMPARE(published.first().at(0).value<Mqtt::Message>().payload(), QByteArray("a"));
    QCOMPARE(published.first().at(1).value<quint16>(), quint16(5));
    QTest::qWait(200);
    QCOMPARE(published.count(), 1);
    // The identifier is free again.
    QCOMPARE(client.publish(Mqtt::Message(5, QStringLiteral("t"), "c", quint8(qos))), quint16(5));
}

void TestClientFaults::topicTooLongRefused_data()
{
    QTest::addColumn<QString>("operation");
    QTest::addColumn<QString>("what");
    QTest::newRow("publish QoS 0") << "publish0"
                                   << "message";
    QTest::newRow("publish QoS 1") << "publish1"
                                   << "message";
    QTest::newRow("subscribe") << "subscribe"
                               << "subscription";
    QTest::newRow("unsubscribe") << "unsubscribe"
                                 << "unsubscription";
}

// A topic whose UTF-8 form does not fit a string field (65,535 bytes) is
// not cut and sent: the packet is refused with error, nothing goes out, no
// published, and the link stays up.
void TestClientFaults::topicTooLongRefused()
{
    QFETCH(QString, operation);
    QFETCH(QString, what);

    FakeBroker broker;
    Mqtt::Client client;
    CHECKED(handshake(client, broker));
    QSignalSpy published(&client, &Mqtt::Client::published);
    QSignalSpy errors(&client, &Mqtt::Client::error);

    // 32,768 two-byte characters: 65,536 bytes, one too many.
    const QString topic(32768, QChar(0xE9));
    QTest::ignoreMessage(QtCriticalMsg,
                         qPrintable(QStringLiteral("mqtt: Topic of 65536 bytes longer than 65535 "
                                                   "bytes, %1 not sent")
                                        .arg(what)));
    if (operation.startsWith(QLatin1String("publish"))) {
        const quint8 qos = operation.endsWith(QLatin1Char('1')) ? 1 : 0;
        QCOMPARE(client.publish(Mqtt::Message(0, topic, "x", qos)), quint16(0));
    } else if (operation == QLatin1String("subscribe")) {
        client.subscribe(topic, 0);
    } else {
        client.unsubscribe(topic);
    }
    QCOMPARE(errors.count(), 1);
    QCOMPARE(published.count(), 0);

    // One byte fewer fits, and goes out behind nothing.
    const QString fitting = QString(32767, QChar(0xE9)) + QLatin1Char('a');
    QCOMPARE(client.publish(Mqtt::Message(0, fitting, "y", 0)), quint16(0));
    QTRY_COMPARE_WITH_TIMEOUT(broker.packets().size(), 1, StepTimeoutMs);
    QCOMPARE(broker.packets().first(), FakeBroker::publishPacket(fitting, "y", 0x30));
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

QTEST_GUILESS_MAIN(TestClientFaults)
#include "tst_client_faults.moc"
