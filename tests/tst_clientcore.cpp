/*
 * Runs an MQTT client against a scripted broker over real TCP, and over recording or fake networks
 * where a test has to control timing, failed writes or stalled peers, and checks the bytes sent,
 * the signals emitted and the connection state. init() builds a fresh broker and client before
 * each test row and cleanup() removes them, so no row inherits state. Socket tests mostly start
 * with handshake(), which clears the broker's record once CONNECT is answered, so later packet
 * lists hold only what the test caused. Tests that expect silence use roundTrip() as a fence
 * before they count packets. Tests on RecordingNetwork or FakeSocket emit frames or feed bytes
 * directly, and so can look at the client in the middle of a sequence.
 */
#include "mqtt/client.h"
#include "mqtt/clientcore.h"
#include "mqtt/network.h"
#include "mqtt/networkinterface.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/exposedclient.h"
#include "tests/harness/fakeadapters.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/recordingnetwork.h"
#include "tests/harness/support.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <functional>

using TestSupport::ExposedClient;
using TestSupport::FakeBroker;
using TestSupport::RecordingNetwork;

namespace {

// The tests write packets as spaced hex octets, in the order they travel: type and flags,
// remaining length, then the variable part. "40 02 00 07" is a PUBACK with two more octets holding
// identifier 7.
QByteArray hex(const char *text)
{
    return FakeBroker::fromHex(text);
}

// Return code 0 in the last octet makes this the accepting CONNACK. handshake() compares its
// argument with this value to choose between its two paths.
const QByteArray Connack = hex("20 02 00 00");
// Complete wire form, with the zero length octet. A RecordingNetwork keeps frames without the
// length, so answerDeadline() compares with only the first octet of this.
const QByteArray Pingreq = hex("C0 00");
const QByteArray Pingresp = hex("D0 00");
const QByteArray Disconnect = hex("E0 00");

// Steps run against a core over a recording network.
using CoreSteps = std::function<void(Mqtt::ClientCore &core, RecordingNetwork &network)>;

} // namespace

// Lets QTest store a CoreSteps in a data column and QFETCH take it out again. The macro
// specialises a template at global scope, so it has to stand outside the unnamed namespace.
Q_DECLARE_METATYPE(CoreSteps)

// Drives a real client over the real network layer against a scripted peer.
class TestClientCore : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void keepAliveIntervals_data();
    void keepAliveIntervals();

    void connectPacket_data();
    void connectPacket();
    void connectsByAddressOrName_data();
    void connectsByAddressOrName();
    void connack_data();
    void connack();
    void stateIsConnectedInsideConnectedHandler();
    void refusedConnectionEndsWithBrokerClose();

    void pingAfterIdleInterval();
    void pingTimeoutDisconnects();
    void noPingWhileNotConnected();
    void keepAliveZeroSendsNoPing();
    void secondClientInitWiresOnce();
    void disconnectFromHost();

    void socketErrorMapping_data();
    void socketErrorMapping();
    void refusedTcpConnectionReportsError();
    void ignoredPacketTypes_data();
    void ignoredPacketTypes();

    void publishPacket_data();
    void publishPacket();
    void qos1PublishFlow();
    void qos2PublishFlow();
    void identifiersWrapAroundSkippingZero();
    void subscribeAndUnsubscribe_data();
    void subscribeAndUnsubscribe();
    void acknowledgementsWithUnknownIdentifiers();
    void incomingPublish_data();
    void incomingPublish();
    void incomingPubrelIsCompleted();
    void pendingTablesEmptiedOnDisconnection();
    void destroyingConnectedClientCallsNothingBack();
    void networkSignalsWired_data();
    void networkSignalsWired();
    void sameNetworkAttachedTwiceWiresOnce();
    void acknowledgementSentBeforeReceived_data();
    void acknowledgementSentBeforeReceived();
    void disconnectedAfterStateChangeAndSilentEmptying();

    void answerDeadline_data();
    void answerDeadline();
    void deletedFromItsOwnSignal_data();
    void deletedFromItsOwnSignal();
    void nothingDispatchedAfterDisconnectAsked();
    void protocolViolationDropsTheLink_data();
    void protocolViolationDropsTheLink();
    void identifiersInUseSkipped();
    void allIdentifiersInUseSendsNothing();
    void publishedOnlyWhenWritten_data();
    void publishedOnlyWhenWritten();
    void secondClientInitEndsTheConnection();
    void peerNotReadingDropsTheLink();
    void qos2ResendDeliveredOnce();

    void stepFromSignalDuringRead_data();
    void stepFromSignalDuringRead();
    void burstBeforeBrokerCloseDelivered_data();
    void burstBeforeBrokerCloseDelivered();
    void bigPublishLeaves();
    void pingTimeoutEndsStalledLink();
    void keepAliveRunsAfterLateConnack();
    void connectOnLiveLinkKeepsFrames();
    void refusedConnackReconnects_data();
    void refusedConnackReconnects();
    void packetOverLimitReadPast_data();
    void packetOverLimitReadPast();

private:
    // clientInit towards the fake broker, CONNECT out, `connack` back; the
    // broker's record is cleared afterwards.
    void handshake(const QByteArray &connack = Connack);
    // Makes the client send a packet and waits for it: everything the client
    // sent before is then in the broker's record (TCP keeps the order).
    void roundTrip();

    // Both pointers are set in init() and are valid only between init() and cleanup(). A test that
    // deletes one early has to set it to null, because cleanup() deletes both unconditionally.
    FakeBroker *broker = nullptr;
    Mqtt::Client *client = nullptr;
};

// Leaves the client without clientInit(), so a test can still choose version, keep-alive, will or
// limits before the connection is made. The fixed client identifier "abc" shows up in the CONNECT
// that the client builds. If listen() fails, QTest does not run the test function for that row.
void TestClientCore::init()
{
    broker = new FakeBroker(this);
    QVERIFY(broker->listen());
    client = new Mqtt::Client(this);
    client->setClientId(QStringLiteral("abc"));
}

// The client goes first, while the broker it may still be connected to exists. Deleting null does
// nothing, which is what refusedTcpConnectionReportsError() and
// destroyingConnectedClientCallsNothingBack() rely on after removing one of the two themselves.
void TestClientCore::cleanup()
{
    delete client;
    client = nullptr;
    delete broker;
    broker = nullptr;
}

// Takes one of two paths. For the accepting Connack the shared helper connectClient() does the
// work; for another answer the client is started here and the function waits only for the CONNECT,
// since connected() will not follow. A failed check returns from this helper alone, so callers
// wrap the call in CHECKED to notice it.
void TestClientCore::handshake(const QByteArray &connack)
{
    // Set up before the client connects, so that the answer is ready when CONNECT arrives.
    broker->answerHandshake(connack, false);
    if (connack == Connack) {
        QVERIFY(TestSupport::connectClient(*client, *broker));
        return;
    }
    client->clientInit(QStringLiteral("127.0.0.1"), broker->port());
    client->connectToHost();
    // Waits for the CONNECT and then drops it from the record. Without the wait it could arrive
    // after the clearing, and a test expecting an empty list would find it there.
    QTRY_VERIFY_WITH_TIMEOUT(!broker->packets().isEmpty(), 5000);
    broker->clearReceived();
}

// UNSUBSCRIBE serves as the marker because it can be sent at any time and its first octet, A2,
// differs from an acknowledgement or a ping. It stays in the broker's record and uses up a packet
// identifier, so tests count one extra packet for each call.
void TestClientCore::roundTrip()
{
    const int before = broker->packets().size();
    client->unsubscribe(QStringLiteral("~round trip~"));
    // Both conditions are needed. The growth rules out the A2 of an earlier round trip, and the
    // type check rules out a packet sent before the marker that happens to arrive first.
    QTRY_VERIFY_WITH_TIMEOUT(broker->packets().size() > before
                                 && (quint8(broker->packets().constLast().at(0)) == 0xA2),
                             5000);
}

// The expected response times fit one rule: a tenth of the keep-alive, raised to at least 10000
// ms, but not longer than the keep-alive itself. For 60 s a tenth is 6000, raised to 10000; for
// 300 s it is 30000; for 5 s the 10000 is cut back to 5000.
void TestClientCore::keepAliveIntervals_data()
{
    QTest::addColumn<quint16>("seconds");
    QTest::addColumn<int>("keepAliveMs");
    QTest::addColumn<int>("pingResponseMs");

    QTest::newRow("0 s: both off") << quint16(0) << 0 << 0;
    QTest::newRow("1 s: response at least 1000 ms") << quint16(1) << 1000 << 1000;
    QTest::newRow("5 s") << quint16(5) << 5000 << 5000;
    QTest::newRow("10 s") << quint16(10) << 10000 << 10000;
    QTest::newRow("60 s: response capped at 10000 ms") << quint16(60) << 60000 << 10000;
    QTest::newRow("300 s: a tenth of the interval") << quint16(300) << 300000 << 30000;
    // The largest value the 16-bit field can hold. Multiplied by 1000 it is 65535000, which needs
    // an int, and a tenth of that is 6553500.
    QTest::newRow("65535 s: no 16-bit overflow") << quint16(65535) << 65535000 << 6553500;
}

void TestClientCore::keepAliveIntervals()
{
    QFETCH(quint16, seconds);
    QFETCH(int, keepAliveMs);
    QFETCH(int, pingResponseMs);

    // A core of its own that reports through the fixture's client. It has no network, which is
    // enough here because only the interval arithmetic is read.
    Mqtt::ClientCore core(client);
    // The defaults, read before setKeepAlive(), correspond to 300 seconds. connectPacket() depends
    // on the same default in the rows that use 300.
    QCOMPARE(core.keepAliveInterval(), 300000);
    QCOMPARE(core.pingResponseInterval(), 30000);
    core.setKeepAlive(seconds);
    QCOMPARE(core.keepAliveInterval(), keepAliveMs);
    QCOMPARE(core.pingResponseInterval(), pingResponseMs);
    QCOMPARE(core.keepAlive(), seconds);
}

// Each expected packet is spelled out in full, so the rows pin the order of the fields: protocol
// name and level, flags, keep-alive, client identifier, then will topic, will message, user name
// and password where present.
void TestClientCore::connectPacket_data()
{
    QTest::addColumn<int>("version");
    QTest::addColumn<bool>("cleanSession");
    QTest::addColumn<int>("keepAlive");
    QTest::addColumn<QString>("clientId");
    QTest::addColumn<QString>("willTopic");
    QTest::addColumn<QByteArray>("willMessage");
    QTest::addColumn<int>("willQos");
    QTest::addColumn<bool>("willRetain");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<QByteArray>("expected");

    // Level 3 goes with the protocol name MQIsdp and level 4 with MQTT. Keep-alive 300 is 01 2C.
    // The length 11 hex is 17: 8 octets for the name, 1 for the level, 1 for the flags, 2 for the
    // keep-alive and 5 for "abc".
    QTest::newRow("3.1, defaults")
        << 3 << false << 300 << "abc"
        << "" << QByteArray() << 0 << false << "" << QByteArray()
        << hex("10 11 00 06 4D 51 49 73 64 70 03 00 01 2C 00 03 61 62 63");
    // Flags 2E are made of 20 for will retain, 08 for will QoS 1, 04 for the will itself and 02
    // for the clean session.
    QTest::newRow("3.1.1, clean session, will with QoS 1 and retain")
        << 4 << true << 60 << "c"
        << "w" << QByteArray("bye") << 1 << true << "" << QByteArray()
        << hex("10 15 00 04 4D 51 54 54 04 2E 00 3C 00 01 63 00 01 77 00 03 62 79 65");
    // Flags C0 are 80 for the user name plus 40 for the password. In the next row, without a
    // password, only 80 is left and the packet ends after the user name.
    QTest::newRow("user name and password")
        << 4 << false << 60 << "c"
        << "" << QByteArray() << 0 << false << "u" << QByteArray("pw")
        << hex("10 14 00 04 4D 51 54 54 04 C0 00 3C 00 01 63 00 01 75 00 02 70 77");
    QTest::newRow("user name alone")
        << 4 << false << 60 << "c"
        << "" << QByteArray() << 0 << false << "u" << QByteArray()
        << hex("10 10 00 04 4D 51 54 54 04 80 00 3C 00 01 63 00 01 75");
    // MQTT 3.1.1 allows a password only together with a user name. The flags stay 00 and the
    // packet ends after the client identifier.
    QTest::newRow("password alone is neither flagged nor sent")
        << 4 << false << 60 << "c"
        << "" << QByteArray() << 0 << false << "" << QByteArray("pw")
        << hex("10 0D 00 04 4D 51 54 54 04 00 00 3C 00 01 63");
    // The topic decides whether there is a will. Without one the QoS 2 and the retain flag set
    // here are left out as well, so the flags are 00.
    QTest::newRow("will message without topic is no will")
        << 4 << false << 60 << "c"
        << "" << QByteArray("bye") << 2 << true << "" << QByteArray()
        << hex("10 0D 00 04 4D 51 54 54 04 00 00 3C 00 01 63");
    // An empty will message is still sent, as the length 00 00 between the topic and the user
    // name; leaving it out would shift the fields behind it. Flags D4 are 80 and 40 for the
    // credentials, 10 for will QoS 2 and 04 for the will.
    QTest::newRow("will with empty message, user and password")
        << 3 << false << 10 << "c"
        << "w" << QByteArray() << 2 << false << "u" << QByteArray("p")
        << hex("10 1A 00 06 4D 51 49 73 64 70 03 D4 00 0A 00 01 63 00 01 77 00 00 00 01 75 00 01 "
               "70");
    // The QoS is shifted left by three: 4 becomes 20 hex, and with 04 for the will the flags are
    // 24.
    QTest::newRow("will QoS above 3 spills into the retain bit")
        << 3 << false << 10 << "c"
        << "w" << QByteArray("x") << 4 << false << "" << QByteArray()
        << hex("10 15 00 06 4D 51 49 73 64 70 03 24 00 0A 00 01 63 00 01 77 00 01 78");
    QTest::newRow("keep-alive 0 is announced as 0")
        << 3 << false << 0 << "c"
        << "" << QByteArray() << 0 << false << "" << QByteArray()
        << hex("10 0F 00 06 4D 51 49 73 64 70 03 00 00 00 00 01 63");
}

// The setters run before connectToHost(), because CONNECT is built from the stored values once the
// network reports its connection.
void TestClientCore::connectPacket()
{
    QFETCH(int, version);
    QFETCH(bool, cleanSession);
    QFETCH(int, keepAlive);
    QFETCH(QString, clientId);
    QFETCH(QString, willTopic);
    QFETCH(QByteArray, willMessage);
    QFETCH(int, willQos);
    QFETCH(bool, willRetain);
    QFETCH(QString, username);
    QFETCH(QByteArray, password);
    QFETCH(QByteArray, expected);

    client->setVersion(Mqtt::MQTTVersion(version));
    client->setCleanSession(cleanSession);
    // Rows with 300 leave the setter out, so their 01 2C comes from the client's default and not
    // from the test.
    if (keepAlive != 300)
        client->setKeepAlive(quint16(keepAlive));
    client->setClientId(clientId);
    client->setWillTopic(willTopic);
    client->setWillMessage(willMessage);
    client->setWillQos(quint8(willQos));
    client->setWillRetain(willRetain);
    client->setUsername(username);
    client->setPassword(password);
    client->clientInit(QStringLiteral("127.0.0.1"), broker->port());
    client->connectToHost();
    // Read before the event loop has run, so the state is changed by connectToHost() itself and
    // not by the socket.
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTING);

    QTRY_COMPARE(broker->packets().size(), 1);
    // Compared as spaced hex text, so a failure prints two readable octet strings.
    QCOMPARE(broker->packets().first().toHex(' '), expected.toHex(' '));
    // The network's connection alone does not change the state.
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTING);
}

// The first address in both rows comes from a range reserved for documentation, where no broker
// answers. A CONNECT that reaches the fake broker therefore proves which setting was used.
void TestClientCore::connectsByAddressOrName_data()
{
    QTest::addColumn<QString>("initAddress");
    QTest::addColumn<QString>("hostAddress");
    QTest::addColumn<QString>("hostName");

    QTest::newRow("empty host name: by the address") << "192.0.2.1"
                                                     << "127.0.0.1"
                                                     << "";
    QTest::newRow("host name wins over the address") << "192.0.2.1"
                                                     << "192.0.2.1"
                                                     << "localhost";
}

// clientInit() stores an address, setHost() replaces it, and a host name that is not empty is used
// instead of either. In the second row both addresses lead nowhere, so only the name can bring the
// CONNECT to the broker.
void TestClientCore::connectsByAddressOrName()
{
    QFETCH(QString, initAddress);
    QFETCH(QString, hostAddress);
    QFETCH(QString, hostName);

    client->clientInit(initAddress, broker->port());
    client->setHost(QHostAddress(hostAddress));
    client->setHostName(hostName);
    client->connectToHost();
    // The longer limit leaves time for the name lookup in the second row.
    QTRY_COMPARE_WITH_TIMEOUT(broker->packets().size(), 1, 10000);
    QCOMPARE(quint8(broker->packets().first().at(0)), quint8(0x10));
}

// Return codes 1 to 5 have errors of their own; 6, 9 and 255 stand for the values beyond them and
// become UnknownError. In the accepted rows the error column is only a filler, because connack()
// does not read it there.
void TestClientCore::connack_data()
{
    QTest::addColumn<QByteArray>("connack");
    QTest::addColumn<bool>("accepted");
    QTest::addColumn<Mqtt::ClientError>("error");

    QTest::newRow("code 0 accepted") << hex("20 02 00 00") << true << Mqtt::UnknownError;
    QTest::newRow("acknowledge flags are not checked")
        << hex("20 02 01 00") << true << Mqtt::UnknownError;
    QTest::newRow("code 1: protocol version")
        << hex("20 02 00 01") << false << Mqtt::MqttUnacceptableProtocolVersionError;
    QTest::newRow("code 2: identifier rejected")
        << hex("20 02 00 02") << false << Mqtt::MqttIdentifierRejectedError;
    QTest::newRow("code 3: server unavailable")
        << hex("20 02 00 03") << false << Mqtt::MqttServerUnavailableError;
    QTest::newRow("code 4: bad user name or password")
        << hex("20 02 00 04") << false << Mqtt::MqttBadUserNameOrPasswordError;
    QTest::newRow("code 5: not authorized")
        << hex("20 02 00 05") << false << Mqtt::MqttNotAuthorizedError;
    QTest::newRow("code 6: unknown") << hex("20 02 00 06") << false << Mqtt::UnknownError;
    QTest::newRow("code 9: unknown") << hex("20 02 00 09") << false << Mqtt::UnknownError;
    QTest::newRow("code 255: unknown") << hex("20 02 00 FF") << false << Mqtt::UnknownError;
}

// The spies are created before the handshake, since the answer can be handled while handshake() is
// still waiting. One signal excludes the other: an accepted CONNACK gives connected() without
// error(), a refused one error() without connected().
void TestClientCore::connack()
{
    QFETCH(QByteArray, connack);
    QFETCH(bool, accepted);
    QFETCH(Mqtt::ClientError, error);

    QSignalSpy connected(client, &Mqtt::Client::connected);
    QSignalSpy errors(client, &Mqtt::Client::error);
    CHECKED(handshake(connack));
    if (accepted) {
        QTRY_COMPARE(connected.count(), 1);
        QCOMPARE(errors.count(), 0);
        QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    } else {
        QTRY_COMPARE(errors.count(), 1);
        QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), error);
        QCOMPARE(connected.count(), 0);
        // The client closes the refused link itself; without automatic
        // reconnection nothing follows.
        QTRY_VERIFY(!broker->isConnected());
        QTRY_COMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);
        // Neither a DISCONNECT for a connection never accepted nor a retry.
        QCOMPARE(broker->packets(), QList<QByteArray>());
        QCOMPARE(broker->connectionCount(), 1);
    }
}

// The handler records the state at the moment of the signal. A slot that publishes or subscribes
// as soon as connected() arrives depends on the state having changed before. The list holds
// exactly one entry, so a doubled signal would also show.
void TestClientCore::stateIsConnectedInsideConnectedHandler()
{
    QList<Mqtt::ConnectionState> seen;
    connect(client, &Mqtt::Client::connected, this,
            [this, &seen] { seen << client->connectionState(); });
    CHECKED(handshake());
    QCOMPARE(seen, QList<Mqtt::ConnectionState>{Mqtt::STATE_CONNECTED});
}

// The client closes a refused link by itself, and here the broker closes it too. Whichever close
// comes first, the loss is reported by a single disconnected().
void TestClientCore::refusedConnectionEndsWithBrokerClose()
{
    QSignalSpy errors(client, &Mqtt::Client::error);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    CHECKED(handshake(hex("20 02 00 05")));
    QTRY_COMPARE(errors.count(), 1);
    broker->closeConnection();
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);
}

// With a keep-alive of 1 s an idle link brings a PINGREQ after about 1000 ms, well inside the 3 s
// allowed. Each expect() pairs the packet awaited from the client with the answer the broker
// gives, so scriptDone() means that the ping came and was answered.
void TestClientCore::pingAfterIdleInterval()
{
    client->setKeepAlive(1);
    QSignalSpy pingresp(client, &Mqtt::Client::pingresp);
    QSignalSpy errors(client, &Mqtt::Client::error);
    CHECKED(handshake());

    broker->expect(Pingreq, Pingresp);
    QTRY_VERIFY_WITH_TIMEOUT(broker->scriptDone(), 3000);
    QTRY_COMPARE(pingresp.count(), 1);
    // Read directly after the first answer, about a second before the next ping falls due, so
    // exactly one PINGREQ is on record.
    QCOMPARE(broker->packets(), QList<QByteArray>{Pingreq});

    // Answered in time: the next idle interval brings the next ping, no error.
    broker->expect(Pingreq, Pingresp);
    QTRY_VERIFY_WITH_TIMEOUT(broker->scriptDone(), 3000);
    QTRY_COMPARE(pingresp.count(), 2);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    QCOMPARE(broker->scriptError(), QString());
}

// The broker accepts the connection and then answers no ping. The interval of 1000 ms and the
// deadline of 1000 ms after it give an error about two seconds after the handshake, inside the 5 s
// allowed.
void TestClientCore::pingTimeoutDisconnects()
{
    client->setKeepAlive(1); // ping response within 1000 ms
    QSignalSpy errors(client, &Mqtt::Client::error);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QList<Mqtt::ConnectionState> stateAtError;
    connect(client, &Mqtt::Client::error, this,
            [this, &stateAtError] { stateAtError << client->connectionState(); });
    CHECKED(handshake());

    QTRY_COMPARE_WITH_TIMEOUT(errors.count(), 1, 5000);
    QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), Mqtt::MqttNoPingResponse);
    // error() is emitted while the state is still connected, and the change to disconnected
    // follows it. A slot on error() therefore sees the connection that failed, not the state after
    // the close.
    QCOMPARE(stateAtError, QList<Mqtt::ConnectionState>{Mqtt::STATE_CONNECTED});
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);

    // With equal keep-alive and response intervals a second ping may go out
    // just before the timeout; the DISCONNECT is always the last word.
    QTRY_VERIFY(!broker->packets().isEmpty() && broker->packets().constLast() == Disconnect);
    const QList<QByteArray> packets = broker->packets();
    // At least one PINGREQ and the closing DISCONNECT. The count is left open because of the
    // possible second ping, so the loop checks the packets before the last one.
    QVERIFY(packets.size() >= 2);
    for (int i = 0; i < packets.size() - 1; ++i)
        QCOMPARE(packets.at(i), Pingreq);
    // Checked again at the end: the close that follows the timeout must not be reported as a
    // further error.
    QCOMPARE(errors.count(), 1);
}

// The wait of 1500 ms lies past the keep-alive expiry at 1000 ms, but short of the 1000 ms answer
// deadline which that expiry arms for an outstanding CONNACK. A longer wait would run into the
// deadline and no longer test just the missing ping.
void TestClientCore::noPingWhileNotConnected()
{
    client->setKeepAlive(1);
    client->clientInit(QStringLiteral("127.0.0.1"), broker->port());
    client->connectToHost();
    QTRY_COMPARE(broker->packets().size(), 1); // CONNECT, left unanswered

    // Nothing signals an absence: give the keep-alive timer time to expire.
    QTest::qWait(1500);
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTING);
    QCOMPARE(broker->packets().size(), 1);

    // Accepted late: the idle timer stayed off until the next packet went out.
    broker->send(Connack);
    QTRY_COMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    CHECKED(roundTrip());
    // The record was not cleared here, so it holds CONNECT and the UNSUBSCRIBE of the round trip.
    // A ping sent too early would make it three.
    QCOMPARE(broker->packets().size(), 2);
    // That UNSUBSCRIBE was the last thing sent; once the link has been idle for another second,
    // PINGREQ is the third packet.
    QTRY_COMPARE_WITH_TIMEOUT(broker->packets().size(), 3, 3000);
    QCOMPARE(broker->packets().constLast(), Pingreq);
}

// Keep-alive 0 switches the mechanism off. The two round trips enclose the wait: the first sends a
// packet that would start an idle timer, the second makes sure that a ping sent in between has
// reached the record.
void TestClientCore::keepAliveZeroSendsNoPing()
{
    client->setKeepAlive(0);
    QSignalSpy errors(client, &Mqtt::Client::error);
    CHECKED(handshake());
    CHECKED(roundTrip());
    // A zero interval would otherwise expire at once after every send.
    QTest::qWait(500);
    CHECKED(roundTrip());
    // The two UNSUBSCRIBE packets and nothing else.
    QCOMPARE(broker->packets().size(), 2);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
}

// Initialises the client for one broker and then, through handshake(), for another. The new target
// replaces the old one, so the first broker sees no connection, and signals and timers must not be
// wired a second time.
void TestClientCore::secondClientInitWiresOnce()
{
    FakeBroker first;
    QVERIFY(first.listen());
    client->setKeepAlive(1);
    client->clientInit(QStringLiteral("127.0.0.1"), first.port());
    QSignalSpy connected(client, &Mqtt::Client::connected);
    CHECKED(handshake());
    QCOMPARE(first.connectionCount(), 0);
    QCOMPARE(connected.count(), 1);

    // A doubled timer connection would send two pings per expiry.
    QTRY_COMPARE_WITH_TIMEOUT(broker->packets().size(), 1, 3000);
    // The fence makes a second ping from the same expiry visible: it would have been sent before
    // the UNSUBSCRIBE and would raise the count to three.
    CHECKED(roundTrip());
    QCOMPARE(broker->packets().first(), Pingreq);
    QCOMPARE(broker->packets().size(), 2);
}

// The state changes within the call, while disconnected() may come later, when the socket has
// closed. That is why the state is compared at once and the signal is waited for.
void TestClientCore::disconnectFromHost()
{
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    CHECKED(handshake());
    client->disconnectFromHost();
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(broker->packets(), QList<QByteArray>{Disconnect});
}

// The codes are plain int so that rows can hold values outside Qt's enumeration.
// UnknownSocketError is -1 and TemporaryError 22, so 23 is the first value past the end and -7
// lies below the start; both must end in UnknownError instead of an index outside a table.
void TestClientCore::socketErrorMapping_data()
{
    QTest::addColumn<int>("socketError");
    QTest::addColumn<Mqtt::ClientError>("error");

    QTest::newRow("connection refused")
        << int(QAbstractSocket::ConnectionRefusedError) << Mqtt::SocketConnectionRefusedError;
    QTest::newRow("remote host closed")
        << int(QAbstractSocket::RemoteHostClosedError) << Mqtt::SocketRemoteHostClosedError;
    QTest::newRow("host not found")
        << int(QAbstractSocket::HostNotFoundError) << Mqtt::SocketHostNotFoundError;
    QTest::newRow("SSL handshake failed")
        << int(QAbstractSocket::SslHandshakeFailedError) << Mqtt::SocketSslHandshakeFailedError;
    QTest::newRow("operation error")
        << int(QAbstractSocket::OperationError) << Mqtt::SocketOperationError;
    QTest::newRow("temporary error, the last one")
        << int(QAbstractSocket::TemporaryError) << Mqtt::SocketTemporaryError;
    QTest::newRow("unknown socket error")
        << int(QAbstractSocket::UnknownSocketError) << Mqtt::UnknownError;
    QTest::newRow("value beyond the table") << 23 << Mqtt::UnknownError;
    QTest::newRow("negative value") << -7 << Mqtt::UnknownError;
}

// ExposedClient makes the network handler callable, so an error can be injected without a socket
// failing in that way.
void TestClientCore::socketErrorMapping()
{
    QFETCH(int, socketError);
    QFETCH(Mqtt::ClientError, error);

    ExposedClient fed;
    fed.clientInit();
    fed.connectToHost();
    QSignalSpy errors(&fed, &Mqtt::Client::error);
    fed.onNetworkError(QAbstractSocket::SocketError(socketError));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), error);
    // An error on its own does not end the connecting state; it is the network's disconnected()
    // that changes it.
    QCOMPARE(fed.connectionState(), Mqtt::STATE_CONNECTING);
    fed.disconnectFromHost();
}

// The port is read while the broker still exists, and the broker is then deleted so that the
// connection attempt is refused. The pointer is set to null for cleanup().
void TestClientCore::refusedTcpConnectionReportsError()
{
    const quint16 port = broker->port();
    delete broker; // nobody listens there any more
    broker = nullptr;
    QSignalSpy errors(client, &Mqtt::Client::error);
    client->clientInit(QStringLiteral("127.0.0.1"), port);
    client->connectToHost();
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), Mqtt::SocketConnectionRefusedError);
    // As in socketErrorMapping(), the failed attempt is reported but leaves the state at
    // connecting.
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTING);
}

// Types 0 and F are reserved, and the others are packets that only a client sends. Each row has a
// correct remaining length, so the reader can step over the packet and find the one behind it.
void TestClientCore::ignoredPacketTypes_data()
{
    QTest::addColumn<QByteArray>("packet");

    QTest::newRow("type 00") << hex("00 02 00 01");
    QTest::newRow("type 10 CONNECT") << hex("10 03 00 01 63");
    QTest::newRow("type 80 SUBSCRIBE") << hex("82 06 00 01 00 01 61 00");
    QTest::newRow("type A0 UNSUBSCRIBE") << hex("A2 05 00 01 00 01 61");
    QTest::newRow("type C0 PINGREQ") << hex("C0 00");
    QTest::newRow("type E0 DISCONNECT") << hex("E0 00");
    QTest::newRow("type F0") << hex("F0 01 FF");
}

// Packet and PINGRESP leave the broker in one write. If the length of the ignored packet were not
// skipped exactly, the PINGRESP would be read from the wrong offset and pingresp() would not come.
void TestClientCore::ignoredPacketTypes()
{
    QFETCH(QByteArray, packet);

    CHECKED(handshake());
    QSignalSpy pingresp(client, &Mqtt::Client::pingresp);
    QSignalSpy connected(client, &Mqtt::Client::connected);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QSignalSpy errors(client, &Mqtt::Client::error);
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    QSignalSpy unsubscribed(client, &Mqtt::Client::unsubscribed);
    QSignalSpy published(client, &Mqtt::Client::published);
    QSignalSpy received(client, &Mqtt::Client::received);

    // The PINGRESP behind it shows that the packet has been handled.
    broker->send(packet + Pingresp);
    QTRY_COMPARE(pingresp.count(), 1);
    for (const QSignalSpy *spy :
         {&connected, &disconnected, &errors, &subscribed, &unsubscribed, &published, &received})
        QCOMPARE(spy->count(), 0);
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    // Shows that the packet was not answered either: after the fence the record holds the
    // UNSUBSCRIBE alone.
    CHECKED(roundTrip());
    QCOMPARE(broker->packets().size(), 1);
}

// The last two columns are the value publish() returns and the identifier the next packet gets. A
// message that brings its own identifier does not move the client's counter, so after the row with
// 9 the next packet still gets 1.
void TestClientCore::publishPacket_data()
{
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("qos");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<bool>("dup");
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<int>("returned");
    QTest::addColumn<int>("nextId");

    QTest::newRow("QoS 0, no identifier on the wire")
        << 0 << 0 << false << false << QByteArray("hi") << hex("30 05 00 01 74 68 69") << 0 << 1;
    QTest::newRow("QoS 1 with id 0 gets the next identifier")
        << 0 << 1 << false << false << QByteArray("hi") << hex("32 07 00 01 74 00 01 68 69") << 1
        << 2;
    // The first octet 3D is 30 for PUBLISH, 08 for dup, 04 for QoS 2 and 01 for retain.
    QTest::newRow("QoS 2, retain, dup, own id 9") << 9 << 2 << true << true << QByteArray("hi")
                                                  << hex("3D 07 00 01 74 00 09 68 69") << 9 << 1;
    QTest::newRow("QoS 1, retain, empty payload, own id 3")
        << 3 << 1 << true << false << QByteArray() << hex("33 05 00 01 74 00 03") << 3 << 1;
    // At QoS 0 the identifier is only handed back to the caller. The wire format has no place for
    // it, so the payload follows the topic directly.
    QTest::newRow("QoS 0 keeps its own id off the wire")
        << 4 << 0 << false << false << QByteArray("hi") << hex("30 05 00 01 74 68 69") << 4 << 1;
}

void TestClientCore::publishPacket()
{
    QFETCH(int, id);
    QFETCH(int, qos);
    QFETCH(bool, retain);
    QFETCH(bool, dup);
    QFETCH(QByteArray, payload);
    QFETCH(QByteArray, expected);
    QFETCH(int, returned);
    QFETCH(int, nextId);

    CHECKED(handshake());
    QSignalSpy published(client, &Mqtt::Client::published);
    const Mqtt::Message message(quint16(id), QStringLiteral("t"), payload, quint8(qos), retain,
                                dup);
    QCOMPARE(client->publish(message), quint16(returned));
    // QoS 0 is reported before publish returns; the others wait for the broker.
    QCOMPARE(published.count(), qos == 0 ? 1 : 0);
    if (qos == 0)
        QCOMPARE(published.first().at(1).value<quint16>(), quint16(returned));

    // The counter cannot be read from outside, so a SUBSCRIBE is sent to take the next identifier.
    client->subscribe(QStringLiteral("x"));
    QTRY_COMPARE(broker->packets().size(), 2);
    QCOMPARE(broker->packets().at(0).toHex(' '), expected.toHex(' '));
    // Octets 2 and 3 follow the type and a single length octet, and hold the packet identifier.
    QCOMPARE(broker->packets().at(1).mid(2, 2), hex("00") + char(nextId));
}

// The message waits under its identifier until the PUBACK names it. published() then hands over
// the stored message together with the identifier used on the wire.
void TestClientCore::qos1PublishFlow()
{
    CHECKED(handshake());
    QSignalSpy published(client, &Mqtt::Client::published);
    QCOMPARE(client->publish(Mqtt::Message(0, QStringLiteral("t"), "hi", 1)), quint16(1));
    QTRY_COMPARE(broker->packets().size(), 1);

    broker->send(hex("40 02 00 01"));
    QTRY_COMPARE(published.count(), 1);
    const Mqtt::Message stored = published.at(0).at(0).value<Mqtt::Message>();
    QCOMPARE(stored.topic(), QStringLiteral("t"));
    QCOMPARE(stored.payload(), QByteArray("hi"));
    // The assigned identifier 1 is not written back into the message; it arrives only as the
    // second argument of the signal. A slot that matches publications has to use that argument.
    QCOMPARE(stored.id(), quint16(0)); // the caller's message, unchanged
    QCOMPARE(published.at(0).at(1).value<quint16>(), quint16(1));

    // Already acknowledged: an empty message under the same id.
    broker->send(hex("40 02 00 01"));
    // The first PUBACK removed the entry. The second is still reported, so a receiver has to allow
    // for a message with an empty topic.
    QTRY_COMPARE(published.count(), 2);
    QVERIFY(published.at(1).at(0).value<Mqtt::Message>().topic().isEmpty());
    QCOMPARE(published.at(1).at(1).value<quint16>(), quint16(1));
}

// The broker's side of the exchange is set up before publish(): PUBLISH is answered by PUBREC, and
// PUBREL by PUBCOMP. published() comes with the PUBCOMP, the end of the exchange, and with the
// message's own identifier 5.
void TestClientCore::qos2PublishFlow()
{
    CHECKED(handshake());
    QSignalSpy published(client, &Mqtt::Client::published);
    broker->expect(hex("34 07 00 01 74 00 05 68 69"), hex("50 02 00 05"));
    broker->expect(hex("62 02 00 05"), hex("70 02 00 05"));
    QCOMPARE(client->publish(Mqtt::Message(5, QStringLiteral("t"), "hi", 2)), quint16(5));
    QTRY_VERIFY(broker->scriptDone());
    QTRY_COMPARE(published.count(), 1);
    QCOMPARE(published.at(0).at(0).value<Mqtt::Message>().payload(), QByteArray("hi"));
    QCOMPARE(published.at(0).at(1).value<quint16>(), quint16(5));
    QCOMPARE(broker->scriptError(), QString());
}

void TestClientCore::identifiersWrapAroundSkippingZero()
{
    CHECKED(handshake());
    // With true as the second argument the broker also answers the SUBSCRIBE packets by itself;
    // the count of subscribed() below is reached only through those answers.
    broker->answerHandshake(Connack, true);
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    // Answered before the wrap: identifier 1 is free again when it comes round.
    const int total = 65536;
    for (int i = 0; i < total - 1; ++i)
        client->subscribe(QStringLiteral("w"));
    // Waits for the answers to identifiers 1 to 65535. Until its SUBACK has arrived an identifier
    // counts as in use and would be skipped, as identifiersInUseSkipped() shows.
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), total - 1, 20000);
    client->subscribe(QStringLiteral("w"));
    QTRY_COMPARE_WITH_TIMEOUT(broker->packets().size(), total, 20000);
    const QList<QByteArray> packets = broker->packets();
    QCOMPARE(packets.at(0).mid(2, 2), hex("00 01"));
    // Packet number i in the list carries identifier i + 1, so index 65533 holds 65534, which is
    // FF FE. After FF FF the next one is 1, because MQTT does not allow 0.
    QCOMPARE(packets.at(65533).mid(2, 2), hex("FF FE"));
    QCOMPARE(packets.at(65534).mid(2, 2), hex("FF FF"));
    QCOMPARE(packets.at(65535).mid(2, 2), hex("00 01"));
    for (const QByteArray &packet : packets)
        QVERIFY(packet.mid(2, 2) != hex("00 00"));
}

// Only the first return code is passed on, as a plain number. 80 hex, the broker's failure code,
// therefore arrives as a granted QoS of 128, and a receiver has to test for it.
void TestClientCore::subscribeAndUnsubscribe_data()
{
    QTest::addColumn<QByteArray>("suback");
    QTest::addColumn<int>("grantedQos");

    QTest::newRow("granted QoS 1") << hex("90 03 00 01 01") << 1;
    QTest::newRow("failure code 80 passes as 128") << hex("90 03 00 01 80") << 128;
    QTest::newRow("further return codes ignored") << hex("90 04 00 01 02 00") << 2;
}

// SUBSCRIBE and UNSUBSCRIBE draw from the same counter, so they carry 1 and 2. Neither answer
// contains a topic; the "a/b" in the signals is found by the identifier under which the client
// stored it.
void TestClientCore::subscribeAndUnsubscribe()
{
    QFETCH(QByteArray, suback);
    QFETCH(int, grantedQos);

    CHECKED(handshake());
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    QSignalSpy unsubscribed(client, &Mqtt::Client::unsubscribed);
    broker->expect(hex("82 08 00 01 00 03 61 2F 62 01"), suback);
    broker->expect(hex("A2 07 00 02 00 03 61 2F 62"), hex("B0 02 00 02"));

    client->subscribe(QStringLiteral("a/b"), 1);
    QTRY_COMPARE(subscribed.count(), 1);
    QCOMPARE(subscribed.at(0).at(0).toString(), QStringLiteral("a/b"));
    QCOMPARE(subscribed.at(0).at(1).value<quint8>(), quint8(grantedQos));

    client->unsubscribe(QStringLiteral("a/b"));
    QTRY_COMPARE(unsubscribed.count(), 1);
    QCOMPARE(unsubscribed.at(0).at(0).toString(), QStringLiteral("a/b"));
    QVERIFY(broker->scriptDone());
}

// Sends five acknowledgements for identifiers the client did not issue. The PUBREC comes last
// because it alone is answered: once its PUBREL reaches the broker, the four before it have been
// handled and the counts can be compared without a further wait.
void TestClientCore::acknowledgementsWithUnknownIdentifiers()
{
    CHECKED(handshake());
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    QSignalSpy unsubscribed(client, &Mqtt::Client::unsubscribed);
    QSignalSpy published(client, &Mqtt::Client::published);
    QSignalSpy errors(client, &Mqtt::Client::error);

    broker->send(hex("90 03 00 2A 00") + hex("B0 02 00 2B") + hex("40 02 00 2C")
                 + hex("70 02 00 2D") + hex("50 02 00 2E"));
    QTRY_COMPARE(broker->packets().size(), 1);
    QCOMPARE(broker->packets().first(), hex("62 02 00 2E")); // PUBREC is answered as usual
    QCOMPARE(subscribed.count(), 1);
    QVERIFY(subscribed.at(0).at(0).toString().isEmpty());
    QCOMPARE(unsubscribed.count(), 1);
    QVERIFY(unsubscribed.at(0).at(0).toString().isEmpty());
    // One from the PUBACK and one from the PUBCOMP. The PUBREC in between the two halves of a QoS
    // 2 exchange reports nothing.
    QCOMPARE(published.count(), 2);
    QCOMPARE(published.at(0).at(1).value<quint16>(), quint16(0x2C));
    QCOMPARE(published.at(1).at(1).value<quint16>(), quint16(0x2D));
    QVERIFY(published.at(1).at(0).value<Mqtt::Message>().topic().isEmpty());
    QCOMPARE(errors.count(), 0);
}

// QoS sits in bits 1 and 2 of the first octet: 32 is QoS 1 and 34 is QoS 2. 39 is 30 plus 08 for
// dup and 01 for retain. An identifier follows the topic only when those QoS bits are not zero.
void TestClientCore::incomingPublish_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QByteArray>("acknowledgement");
    QTest::addColumn<int>("id");
    QTest::addColumn<int>("qos");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<bool>("dup");
    QTest::addColumn<QByteArray>("payload");

    QTest::newRow("QoS 0: nothing to acknowledge") << hex("30 05 00 01 74 68 69") << QByteArray()
                                                   << 0 << 0 << false << false << QByteArray("hi");
    QTest::newRow("QoS 1: PUBACK") << hex("32 07 00 01 74 00 07 68 69") << hex("40 02 00 07") << 7
                                   << 1 << false << false << QByteArray("hi");
    QTest::newRow("QoS 2: PUBREC") << hex("34 07 00 01 74 00 07 68 69") << hex("50 02 00 07") << 7
                                   << 2 << false << false << QByteArray("hi");
    QTest::newRow("QoS bits 11: id read, no acknowledgement")
        << hex("36 07 00 01 74 00 07 68 69") << QByteArray() << 7 << 3 << false << false
        << QByteArray("hi");
    QTest::newRow("retain and dup flags") << hex("39 05 00 01 74 68 69") << QByteArray() << 0 << 0
                                          << true << true << QByteArray("hi");
    QTest::newRow("empty payload")
        << hex("30 03 00 01 74") << QByteArray() << 0 << 0 << false << false << QByteArray();
}

void TestClientCore::incomingPublish()
{
    QFETCH(QByteArray, packet);
    QFETCH(QByteArray, acknowledgement);
    QFETCH(int, id);
    QFETCH(int, qos);
    QFETCH(bool, retain);
    QFETCH(bool, dup);
    QFETCH(QByteArray, payload);

    CHECKED(handshake());
    QSignalSpy received(client, &Mqtt::Client::received);
    broker->send(packet);
    QTRY_COMPARE(received.count(), 1);
    // The fence is needed for the rows that expect no acknowledgement, as one sent in error would
    // otherwise still be on its way when the record is compared.
    CHECKED(roundTrip());

    const Mqtt::Message message = received.first().first().value<Mqtt::Message>();
    QCOMPARE(message.id(), quint16(id));
    QCOMPARE(message.topic(), QStringLiteral("t"));
    QCOMPARE(message.payload(), payload);
    QCOMPARE(message.qos(), quint8(qos));
    QCOMPARE(message.retain(), retain);
    QCOMPARE(message.dup(), dup);
    const QList<QByteArray> expected
        = acknowledgement.isEmpty() ? QList<QByteArray>() : QList<QByteArray>{acknowledgement};
    // Leaves out the last packet, the UNSUBSCRIBE of the fence. What remains is exactly the
    // acknowledgement, or nothing.
    QCOMPARE(broker->packets().mid(0, broker->packets().size() - 1), expected);
}

// The receiving half of QoS 2. The message is delivered with its PUBLISH and answered by PUBREC;
// the later PUBREL is answered by PUBCOMP but must not deliver again. published() stays silent,
// because it reports the client's own publications.
void TestClientCore::incomingPubrelIsCompleted()
{
    CHECKED(handshake());
    QSignalSpy received(client, &Mqtt::Client::received);
    QSignalSpy published(client, &Mqtt::Client::published);
    broker->expect(hex("50 02 00 07"));
    broker->expect(hex("70 02 00 07"));
    broker->send(hex("34 07 00 01 74 00 07 68 69"));
    QTRY_COMPARE(received.count(), 1);
    broker->send(hex("62 02 00 07"));
    QTRY_VERIFY(broker->scriptDone());
    QCOMPARE(received.count(), 1);
    QCOMPARE(published.count(), 0);
}

// Leaves a PUBLISH with identifier 1 and a SUBSCRIBE with identifier 2 unanswered when the link is
// lost. The acknowledgements sent on the next connection must not find them, since identifiers
// belong to the old session's packets.
void TestClientCore::pendingTablesEmptiedOnDisconnection()
{
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QSignalSpy published(client, &Mqtt::Client::published);
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    CHECKED(handshake());
    QCOMPARE(client->publish(Mqtt::Message(0, QStringLiteral("t"), "hi", 1)), quint16(1));
    client->subscribe(QStringLiteral("s"), 1);
    QTRY_COMPARE(broker->packets().size(), 2);

    broker->closeConnection();
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);

    // A second connectToHost() without clientInit(): host, port and wiring are kept across the
    // loss.
    client->connectToHost();
    QTRY_COMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    // Both signals still come, but with an empty message and an empty topic, which shows that the
    // entries are gone.
    broker->send(hex("40 02 00 01") + hex("90 03 00 02 01"));
    QTRY_COMPARE(subscribed.count(), 1);
    QCOMPARE(published.count(), 1);
    QVERIFY(published.first().first().value<Mqtt::Message>().topic().isEmpty());
    QCOMPARE(published.first().at(1).value<quint16>(), quint16(1));
    QVERIFY(subscribed.first().first().toString().isEmpty());
}

// Deletes the client while it is connected. The link must close, as the broker sees at the end,
// without the client emitting anything on the way down.
void TestClientCore::destroyingConnectedClientCallsNothingBack()
{
    CHECKED(handshake());
    // A subclass is already gone when the client's destructor takes the
    // network down: no signal may reach its slots from there.
    int calls = 0;
    connect(client, &Mqtt::Client::disconnected, this, [&calls] { ++calls; });
    connect(client, &Mqtt::Client::error, this, [&calls] { ++calls; });
    delete client;
    // cleanup() would otherwise delete the same object again.
    client = nullptr;
    QCOMPARE(calls, 0);
    QTRY_VERIFY(!broker->isConnected());
}

// Signals are looked up by their normalised signature. indexOfSignal() returns -1 for one that
// does not exist, and networkSignalsWired() rejects that before using the index, so a renamed
// signal fails the row.
void TestClientCore::networkSignalsWired_data()
{
    QTest::addColumn<int>("signalIndex");
    QTest::addColumn<bool>("wired");

    const QMetaObject &meta = Mqtt::NetworkInterface::staticMetaObject;
    QTest::newRow("connected") << meta.indexOfSignal("connected()") << true;
    QTest::newRow("disconnected") << meta.indexOfSignal("disconnected()") << true;
    QTest::newRow("received") << meta.indexOfSignal("received(Mqtt::Frame)") << true;
    QTest::newRow("error") << meta.indexOfSignal("error(QAbstractSocket::SocketError)") << true;
    QTest::newRow("sslErrors stays with the network")
        << meta.indexOfSignal("sslErrors(QList<QSslError>)") << false;
}

void TestClientCore::networkSignalsWired()
{
    QFETCH(int, signalIndex);
    QFETCH(bool, wired);
    QVERIFY(signalIndex >= 0);

    ExposedClient fed;
    // The test hands the network to the client and does not delete it itself.
    auto *network = new RecordingNetwork;
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    QCOMPARE(network->isConnected(Mqtt::NetworkInterface::staticMetaObject.method(signalIndex)),
             wired);
}

// Attaches the same network object twice. A doubled connection would show as two CONNECT frames
// for one connected() and as two errors for one error().
void TestClientCore::sameNetworkAttachedTwiceWiresOnce()
{
    ExposedClient fed;
    auto *network = new RecordingNetwork;
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    QSignalSpy errors(&fed, &Mqtt::Client::error);
    QSignalSpy sslErrors(&fed, &Mqtt::Client::sslErrors);

    // Emitted without connectToHost(): sending CONNECT is the reaction to the network's
    // connected() alone.
    emit network->connected();
    emit network->error(QAbstractSocket::NetworkError);
    emit network->sslErrors({QSslError(QSslError::CertificateExpired)});
    QCOMPARE(network->sent.size(), 1);
    QCOMPARE(quint8(network->sent.first().at(0)), quint8(0x10));
    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), Mqtt::SocketNetworkError);
    QCOMPARE(sslErrors.count(), 0);
}

// A RecordingNetwork stores frames as the client hands them over, with the first octet and the
// variable part but no remaining length. PUBACK 7 is therefore 40 00 07 here and 40 02 00 07 on
// the wire.
void TestClientCore::acknowledgementSentBeforeReceived_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QList<QByteArray>>("sentBeforeReceived");

    QTest::newRow("QoS 0: nothing") << hex("30 05 00 01 74 68 69") << QList<QByteArray>();
    QTest::newRow("QoS 1: PUBACK first")
        << hex("32 07 00 01 74 00 07 68 69") << QList<QByteArray>{hex("40 00 07")};
    QTest::newRow("QoS 2: PUBREC first")
        << hex("34 07 00 01 74 00 07 68 69") << QList<QByteArray>{hex("50 00 07")};
}

void TestClientCore::acknowledgementSentBeforeReceived()
{
    QFETCH(QByteArray, packet);
    QFETCH(QList<QByteArray>, sentBeforeReceived);

    ExposedClient fed;
    auto *network = new RecordingNetwork;
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    QList<QList<QByteArray>> seen;
    // Copies the list of sent frames at the moment of delivery. The acknowledgement has to be in
    // it already, because a slot may disconnect or delete the client and nothing could be sent
    // afterwards.
    connect(&fed, &Mqtt::Client::received, this, [&seen, network] { seen << network->sent; });

    // The packet as the network hands it over: header and variable part.
    emit network->received(Mqtt::Frame(quint8(packet.at(0)), packet.mid(2)));
    QCOMPARE(seen.size(), 1);
    QCOMPARE(seen.first(), sentBeforeReceived);
    // The same list again after the emit has returned, so nothing was added behind the delivery.
    QCOMPARE(network->sent, sentBeforeReceived);
}

// Follows the steps of a loss without a socket in between. Each emit runs the client's handler
// before it returns, so the counts can be compared directly.
void TestClientCore::disconnectedAfterStateChangeAndSilentEmptying()
{
    ExposedClient fed;
    auto *network = new RecordingNetwork;
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    // connectToHost(), the network's connected() and the accepting CONNACK are the three steps to
    // the connected state. The publication and the subscription then wait under identifiers 1 and
    // 2.
    fed.connectToHost();
    emit network->connected();
    emit network->received(Mqtt::Frame(0x20, hex("00 00")));
    QCOMPARE(fed.connectionState(), Mqtt::STATE_CONNECTED);
    QCOMPARE(fed.publish(Mqtt::Message(0, QStringLiteral("t"), "hi", 1)), quint16(1));
    fed.subscribe(QStringLiteral("s"), 1);

    QSignalSpy published(&fed, &Mqtt::Client::published);
    QSignalSpy subscribed(&fed, &Mqtt::Client::subscribed);
    QList<Mqtt::ConnectionState> stateSeen;
    connect(&fed, &Mqtt::Client::disconnected, this,
            [&stateSeen, &fed] { stateSeen << fed.connectionState(); });
    emit network->disconnected();
    QCOMPARE(stateSeen, QList<Mqtt::ConnectionState>{Mqtt::STATE_DISCONNECTED});
    // Emptying the tables reports nothing: neither signal may suggest that the broker answered.
    QCOMPARE(published.count(), 0);
    QCOMPARE(subscribed.count(), 0);

    // The entries went with the connection: late acknowledgements find nothing.
    emit network->received(Mqtt::Frame(0x40, hex("00 01")));
    emit network->received(Mqtt::Frame(0x90, hex("00 02 01")));
    QCOMPARE(published.count(), 1);
    QVERIFY(published.first().first().value<Mqtt::Message>().topic().isEmpty());
    QCOMPARE(subscribed.count(), 1);
    QVERIFY(subscribed.first().first().toString().isEmpty());
}

// Each row has steps that bring a core into a situation and, where needed, steps that run after
// the keep-alive has expired. An empty CoreSteps means that nothing follows; the test checks for
// that before calling it, since calling an empty std::function throws.
void TestClientCore::answerDeadline_data()
{
    QTest::addColumn<CoreSteps>("steps");
    QTest::addColumn<CoreSteps>("afterExpiry");
    QTest::addColumn<bool>("keepAliveRunning");
    QTest::addColumn<bool>("answerDue");
    QTest::addColumn<Mqtt::ConnectionState>("state");
    QTest::addColumn<int>("unsent"); // publications that could not leave

    // The rows run after this data function has returned, so lambdas that use this one capture it
    // by value. A reference would point to a local that no longer exists.
    const auto handshake = [](Mqtt::ClientCore &core, RecordingNetwork &) {
        core.connectToHost();
        core.onNetworkConnected();
        core.onNetworkReceived(Mqtt::Frame(0x20, hex("00 00")));
    };
    // A network that is offline accepts no frame. The publication fails with one error, and
    // neither the keep-alive nor the deadline may start for a packet that did not leave.
    QTest::newRow("QoS 0 publish, never connected")
        << CoreSteps([](Mqtt::ClientCore &core, RecordingNetwork &network) {
               network.online = false;
               core.publish(Mqtt::Message(0, QStringLiteral("t"), "x"));
           })
        << CoreSteps() << false << false << Mqtt::STATE_INIT << 1;
    QTest::newRow("disconnectFromHost after the broker dropped the link")
        << CoreSteps([handshake](Mqtt::ClientCore &core, RecordingNetwork &network) {
               handshake(core, network);
               network.online = false;
               core.onNetworkDisconnected();
               core.disconnectFromHost();
           })
        << CoreSteps() << false << false << Mqtt::STATE_DISCONNECTED << 0;
    // The socket is lost between the connection and the write of CONNECT. No CONNACK can come for
    // it, so no deadline is armed. The unsent count is 0, because only publications report that
    // they could not leave.
    QTest::newRow("CONNECT lost with the socket")
        << CoreSteps([](Mqtt::ClientCore &core, RecordingNetwork &network) {
               core.connectToHost();
               network.online = false;
               core.onNetworkConnected();
           })
        << CoreSteps() << false << false << Mqtt::STATE_CONNECTING << 0;
    QTest::newRow("CONNECT written: its CONNACK is due")
        << CoreSteps([](Mqtt::ClientCore &core, RecordingNetwork &) {
               core.connectToHost();
               core.onNetworkConnected();
           })
        << CoreSteps() << true << true << Mqtt::STATE_CONNECTING << 0;
    QTest::newRow("connected: PINGREQ written, PINGRESP due")
        << CoreSteps(handshake) << CoreSteps() << true << true << Mqtt::STATE_CONNECTED << 0;
    // The PUBLISH that arrives after the ping proves that the broker is alive, so the deadline is
    // cleared while the keep-alive goes on running.
    QTest::newRow("connected: any packet after PINGREQ is an answer")
        << CoreSteps(handshake) << CoreSteps([](Mqtt::ClientCore &core, RecordingNetwork &) {
               core.onNetworkReceived(Mqtt::Frame(0x30, hex("00 01 74 68 69")));
           })
        << true << false << Mqtt::STATE_CONNECTED << 0;
}

// The keep-alive expiry arms the deadline only for a PINGREQ or a CONNECT
// that went out; frames the network could not send restart nothing.
void TestClientCore::answerDeadline()
{
    QFETCH(CoreSteps, steps);
    QFETCH(CoreSteps, afterExpiry);
    QFETCH(bool, keepAliveRunning);
    QFETCH(bool, answerDue);
    QFETCH(Mqtt::ConnectionState, state);
    QFETCH(int, unsent);

    QSignalSpy errors(client, &Mqtt::Client::error);
    auto *network = new RecordingNetwork;
    // Works on a core of its own, so that its timers can be inspected, while the fixture's client
    // serves as the object that emits the signals. The core ends with this function, before
    // cleanup() deletes that client.
    Mqtt::ClientCore core(client);
    core.setKeepAlive(1);
    core.initialize(QHostAddress(QHostAddress::LocalHost), 1883, network);
    steps(core, *network);
    // Read before the expiry is triggered, so it tells whether the steps themselves started the
    // keep-alive.
    QCOMPARE(core.keepAliveRunning(), keepAliveRunning);
    // The keep-alive falls due (at once, or where it would).
    const int sent = network->sent.size();
    // Calls the handler directly instead of waiting a second for the timer, which makes the row
    // independent of the machine's speed.
    core.onTimerPingReq();
    // A ping goes out only on an accepted connection. While CONNECT is unanswered the expiry sends
    // nothing and just starts the wait for the CONNACK.
    if (state == Mqtt::STATE_CONNECTED)
        QCOMPARE(network->sent.mid(sent), QList<QByteArray>{Pingreq.left(1)});
    else
        QCOMPARE(network->sent.size(), sent);
    if (afterExpiry)
        afterExpiry(core, *network);
    QCOMPARE(core.answerDue(), answerDue);
    // The expiry on its own must not change the state; only a deadline that has passed would.
    QCOMPARE(core.connectionState(), state);
    // No deadline passed; only a publication that could not leave says so.
    for (const QList<QVariant> &reported : errors)
        QCOMPARE(reported.first().value<Mqtt::ClientError>(), Mqtt::SocketOperationError);
    QCOMPARE(errors.count(), unsent);
}

// The signal is kept as the text made by SIGNAL(), so that a row can name it. An empty bytes
// column feeds nothing after the CONNACK, and "ping" is no packet but tells the test to call the
// ping timeout.
void TestClientCore::deletedFromItsOwnSignal_data()
{
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QByteArray>("bytes"); // what the broker sends once connected

    QTest::newRow("connected") << QByteArray(SIGNAL(connected())) << QByteArray();
    // A QoS 0 PUBLISH, a QoS 1 PUBLISH and a PINGRESP in one read. The client is deleted during
    // the first, while two packets are still waiting to be handled.
    QTest::newRow("received, more packets in the same read")
        << QByteArray(SIGNAL(received(Mqtt::Message)))
        << hex("30 03 00 01 74 32 05 00 01 74 00 01 D0 00");
    QTest::newRow("subscribed") << QByteArray(SIGNAL(subscribed(QString, quint8)))
                                << hex("90 03 00 01 00 D0 00");
    QTest::newRow("disconnected") << QByteArray(SIGNAL(disconnected())) << QByteArray();
    QTest::newRow("error from the socket")
        << QByteArray(SIGNAL(error(Mqtt::ClientError))) << QByteArray();
    QTest::newRow("error: ping timeout")
        << QByteArray(SIGNAL(error(Mqtt::ClientError))) << QByteArray("ping");
}

// A slot that deletes the client: every handler on the way back returns
// without touching it (the sanitizer build reports any access).
void TestClientCore::deletedFromItsOwnSignal()
{
    QFETCH(QByteArray, signal);
    QFETCH(QByteArray, bytes);

    auto *socket = new TestSupport::FakeSocket;
    // A QPointer becomes null when the client is deleted. Each later step tests it, because the
    // row's signal may already have come in the step before.
    QPointer<ExposedClient> driven = new ExposedClient;
    driven->clientInit(new Mqtt::Network(socket, new TestSupport::FakeTimer),
                       QHostAddress(QHostAddress::LocalHost), 1883);
    driven->setAutoReconnect(true);
    driven->subscribe(QStringLiteral("t"), 0);
    QObject deleter;
    int calls = 0;
    // The counter is raised before the deletion, and calls must end at 1: no later step may bring
    // the signal again from a client that is gone.
    const auto remove = [&driven, &calls] {
        ++calls;
        delete driven.data();
    };
    // Connects and disconnects at once, only to prove that the row's text names an existing
    // signal. A misspelled one would otherwise fall into the last branch below and be taken for
    // error().
    QVERIFY(connect(driven.data(), signal.constData(), &deleter, SLOT(deleteLater())));
    disconnect(driven.data(), signal.constData(), &deleter, SLOT(deleteLater()));
    // A lambda cannot be connected to a signal given as text, so the text is mapped here to the
    // typed signal.
    if (signal == SIGNAL(connected()))
        connect(driven.data(), &Mqtt::Client::connected, &deleter, remove);
    else if (signal == SIGNAL(received(Mqtt::Message)))
        connect(driven.data(), &Mqtt::Client::received, &deleter, remove);
    else if (signal == SIGNAL(subscribed(QString, quint8)))
        connect(driven.data(), &Mqtt::Client::subscribed, &deleter, remove);
    else if (signal == SIGNAL(disconnected()))
        connect(driven.data(), &Mqtt::Client::disconnected, &deleter, remove);
    else
        connect(driven.data(), &Mqtt::Client::error, &deleter, remove);

    // Watches whether the fake socket goes as well when the client is deleted; the test does not
    // delete it itself.
    QPointer<TestSupport::FakeSocket> socketAlive(socket);
    driven->connectToHost();
    emit socket->connected();
    socket->feedDevice()->feed(Connack);
    // One chain of events serves every row: the connection, the CONNACK, the row's own bytes or
    // ping timeout, then the socket's error and its disconnection. The row decides at which link
    // the client disappears, and the steps after that are skipped.
    if (driven && bytes == "ping")
        driven->onPingTimeout();
    else if (driven && !bytes.isEmpty())
        socket->feedDevice()->feed(bytes);
    if (driven)
        emit socket->error(QAbstractSocket::RemoteHostClosedError);
    if (driven)
        emit socket->disconnected();
    QVERIFY(driven.isNull());
    QCOMPARE(calls, 1);
    // Waited for rather than compared at once, as the socket may be deleted only when control
    // returns to the event loop.
    QTRY_VERIFY(socketAlive.isNull());
}

// A slot that disconnects while a read still holds packets: they are not
// dispatched, so the QoS 1 PUBLISH behind is neither delivered nor answered.
void TestClientCore::nothingDispatchedAfterDisconnectAsked()
{
    // The three packets go out in one write. The slot disconnects during the first, and the QoS 1
    // PUBLISH behind it would show up both as a second received() and as a PUBACK in the broker's
    // record.
    CHECKED(handshake());
    QSignalSpy received(client, &Mqtt::Client::received);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    connect(client, &Mqtt::Client::received, client, &Mqtt::Client::disconnectFromHost);
    broker->send(hex("30 03 00 01 74") + hex("32 05 00 01 74 00 01") + hex("30 03 00 01 75"));
    QTRY_COMPARE(disconnected.count(), 1);
    // Once the link is closed nothing more can arrive, so the record is complete. roundTrip()
    // cannot serve here, because the client is no longer connected.
    QTRY_VERIFY(!broker->isConnected());
    QCOMPARE(received.count(), 1);
    QCOMPARE(broker->packets(), QList<QByteArray>{Disconnect});
}

// The remaining length is right in each row, so the packet is read whole and the fault lies in its
// content. In "30 03 00 09 74", three octets follow as announced, but the topic claims nine and
// only one is there.
void TestClientCore::protocolViolationDropsTheLink_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<QString>("what"); // as the critical line names it

    const QString publish = QStringLiteral("Malformed PUBLISH");
    QTest::newRow("PUBLISH: topic longer than the packet") << hex("30 03 00 09 74") << publish;
    QTest::newRow("PUBLISH: no topic length") << hex("30 01 00") << publish;
    QTest::newRow("PUBLISH: nothing") << hex("30 00") << publish;
    // The topic claims three octets while two are left, so the octets meant as the identifier
    // would be read as part of the topic.
    QTest::newRow("PUBLISH QoS 1: topic runs into the id") << hex("32 04 00 03 74 00") << publish;
    QTest::newRow("PUBLISH QoS 1: no id") << hex("32 03 00 01 74") << publish;
    QTest::newRow("PUBLISH QoS 1: half an id") << hex("32 04 00 01 74 00") << publish;
    QTest::newRow("PUBLISH QoS 1: id 0")
        << hex("32 05 00 01 74 00 00") << QStringLiteral("PUBLISH with packet identifier 0");
    QTest::newRow("PUBLISH QoS 2: id 0")
        << hex("34 07 00 01 74 00 00 68 69") << QStringLiteral("PUBLISH with packet identifier 0");
    QTest::newRow("PUBREC: id 0") << hex("50 02 00 00")
                                  << QStringLiteral("PUBREC without packet identifier");
    QTest::newRow("PUBREC: half an id")
        << hex("50 01 01") << QStringLiteral("PUBREC without packet identifier");
    QTest::newRow("PUBREL: no id")
        << hex("62 00") << QStringLiteral("PUBREL without packet identifier");
    QTest::newRow("PUBREL: id 0") << hex("62 02 00 00")
                                  << QStringLiteral("PUBREL without packet identifier");
    QTest::newRow("PUBACK: no id") << hex("40 00") << QStringLiteral("Malformed PUBACK");
    QTest::newRow("PUBACK: half an id") << hex("40 01 00") << QStringLiteral("Malformed PUBACK");
    QTest::newRow("PUBCOMP: no id") << hex("70 00") << QStringLiteral("Malformed PUBCOMP");
    QTest::newRow("SUBACK: no return code")
        << hex("90 02 00 01") << QStringLiteral("Malformed SUBACK");
    QTest::newRow("SUBACK: half an id") << hex("90 01 00") << QStringLiteral("Malformed SUBACK");
    QTest::newRow("UNSUBACK: no id") << hex("B0 00") << QStringLiteral("Malformed UNSUBACK");
    // A CONNACK is valid only as the answer to CONNECT. On an accepted connection the client drops
    // the link whatever the return code says, so one row accepts and the other refuses.
    QTest::newRow("second CONNACK") << Connack << QStringLiteral("CONNACK on an open connection");
    QTest::newRow("second CONNACK, refusing")
        << hex("20 02 00 05") << QStringLiteral("CONNACK on an open connection");
}

// Nothing is delivered or acknowledged, no second connected(); the link is
// closed (DISCONNECT first), and nothing behind the packet is taken.
void TestClientCore::protocolViolationDropsTheLink()
{
    QFETCH(QByteArray, packet);
    QFETCH(QString, what);

    CHECKED(handshake());
    // A critical line of the client's own, never a warning.
    QTest::ignoreMessage(
        QtCriticalMsg,
        qPrintable(QStringLiteral("mqtt: %1 from the broker, connection dropped").arg(what)));
    // QTest::ignoreMessage() above also demands the line: the row fails if the client does not log
    // it.
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    QSignalSpy unsubscribed(client, &Mqtt::Client::unsubscribed);
    QSignalSpy published(client, &Mqtt::Client::published);
    QSignalSpy received(client, &Mqtt::Client::received);
    QSignalSpy connected(client, &Mqtt::Client::connected);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QSignalSpy errors(client, &Mqtt::Client::error);
    // The well-formed QoS 1 PUBLISH behind the bad packet is the probe. Had it been taken,
    // received() would be 1 and a PUBACK would stand before the DISCONNECT.
    broker->send(packet + hex("32 05 00 01 74 00 01"));
    QTRY_COMPARE(disconnected.count(), 1);
    QTRY_VERIFY(!broker->isConnected());
    QCOMPARE(received.count(), 0);
    QCOMPARE(subscribed.count(), 0);
    QCOMPARE(unsubscribed.count(), 0);
    QCOMPARE(published.count(), 0);
    QCOMPARE(connected.count(), 0);
    // A violation is reported by the log line and by disconnected(), not by error().
    QCOMPARE(errors.count(), 0);
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);
    QCOMPARE(broker->packets(), QList<QByteArray>{Disconnect});
}

// After the wrap an identifier still waiting for its PUBACK is skipped, and
// that PUBACK still finds its message.
void TestClientCore::identifiersInUseSkipped()
{
    // The broker answers the SUBSCRIBE packets but not the PUBLISH, so identifier 1 stays in use
    // while 2 to 65535 are taken and freed again.
    CHECKED(handshake());
    broker->answerHandshake(Connack, true);
    QSignalSpy subscribed(client, &Mqtt::Client::subscribed);
    QSignalSpy published(client, &Mqtt::Client::published);
    QCOMPARE(client->publish(Mqtt::Message(0, QStringLiteral("first"), "1", 1)), quint16(1));
    for (int i = 2; i <= 65535; ++i)
        client->subscribe(QStringLiteral("w"));
    QTRY_COMPARE_WITH_TIMEOUT(subscribed.count(), 65534, 20000);

    // The counter comes round, passes 0, which is not allowed, and 1, which still waits for its
    // PUBACK, and stops at 2.
    QCOMPARE(client->publish(Mqtt::Message(0, QStringLiteral("second"), "2", 1)), quint16(2));
    // Both are acknowledged now. Had identifier 1 been given out twice, the first PUBACK would
    // bring the wrong message.
    broker->send(hex("40 02 00 01") + hex("40 02 00 02"));
    QTRY_COMPARE(published.count(), 2);
    QCOMPARE(published.at(0).at(0).value<Mqtt::Message>().topic(), QStringLiteral("first"));
    QCOMPARE(published.at(0).at(1).value<quint16>(), quint16(1));
    QCOMPARE(published.at(1).at(0).value<Mqtt::Message>().topic(), QStringLiteral("second"));
}

// Nothing answers on a recording network, so 65534 publications and one SUBSCRIBE occupy the whole
// range from 1 to 65535.
void TestClientCore::allIdentifiersInUseSendsNothing()
{
    ExposedClient fed;
    auto *network = new RecordingNetwork;
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    for (int i = 1; i <= 65534; ++i)
        QCOMPARE(fed.publish(Mqtt::Message(0, QStringLiteral("t"), "x", 1)), quint16(i));
    fed.subscribe(QStringLiteral("s"), 1); // 65535, the last one
    QCOMPARE(network->sent.size(), 65535);

    // With no identifier free, publish() returns 0, and neither it nor the two calls after it may
    // send a frame. The search has to end after one full round instead of looping.
    QCOMPARE(fed.publish(Mqtt::Message(0, QStringLiteral("t"), "x", 2)), quint16(0));
    fed.subscribe(QStringLiteral("s"), 1);
    fed.unsubscribe(QStringLiteral("s"));
    QCOMPARE(network->sent.size(), 65535);

    // An acknowledgement frees its identifier for the next packet.
    emit network->received(Mqtt::Frame(0x40, hex("01 00")));
    // The PUBACK 01 00 freed identifier 256, and the next publication gets exactly that one, 100
    // in hex.
    QCOMPARE(fed.publish(Mqtt::Message(0, QStringLiteral("t"), "x", 1)), quint16(0x100));
}

// A publication counts as sent only if the network took the frame. Offline, QoS 0 brings no
// published(), and QoS 1 returns 0 and leaves no entry behind, so that a later acknowledgement
// cannot report a message that did not leave.
void TestClientCore::publishedOnlyWhenWritten_data()
{
    QTest::addColumn<bool>("connected");
    QTest::addColumn<int>("qos");
    QTest::addColumn<int>("publishedAtOnce");
    QTest::addColumn<bool>("acknowledgementFindsMessage");
    QTest::addColumn<quint16>("id");

    QTest::newRow("QoS 0, written") << true << 0 << 1 << false << quint16(0);
    QTest::newRow("QoS 0, socket not connected") << false << 0 << 0 << false << quint16(0);
    QTest::newRow("QoS 1, written") << true << 1 << 0 << true << quint16(1);
    QTest::newRow("QoS 1, socket not connected: no entry, no id")
        << false << 1 << 0 << false << quint16(0);
}

void TestClientCore::publishedOnlyWhenWritten()
{
    QFETCH(bool, connected);
    QFETCH(int, qos);
    QFETCH(int, publishedAtOnce);
    QFETCH(bool, acknowledgementFindsMessage);
    QFETCH(quint16, id);

    ExposedClient fed;
    auto *network = new RecordingNetwork;
    network->online = connected;
    fed.clientInit(network, QHostAddress(QHostAddress::LocalHost), 1883);
    QSignalSpy published(&fed, &Mqtt::Client::published);
    QSignalSpy errors(&fed, &Mqtt::Client::error);
    QCOMPARE(fed.publish(Mqtt::Message(0, QStringLiteral("t"), "hi", quint8(qos))), id);
    QCOMPARE(published.count(), publishedAtOnce);
    // A publication that never left says so.
    QCOMPARE(errors.count(), connected ? 0 : 1);
    if (!connected)
        QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), Mqtt::SocketOperationError);
    // The broker does not acknowledge QoS 0, so these rows are finished here.
    if (qos == 0)
        return;
    // Back online, the same PUBACK for identifier 1 tells the two QoS 1 rows apart. published()
    // comes in both, but it carries the topic only where the message was stored.
    network->online = true;
    emit network->received(Mqtt::Frame(0x40, hex("00 01")));
    QCOMPARE(published.count(), 1);
    QCOMPARE(published.first().first().value<Mqtt::Message>().topic(),
             acknowledgementFindsMessage ? QStringLiteral("t") : QString());
}

// The old network's connection ends with it: disconnected() once, timers
// stopped, tables emptied, before the new network is wired.
void TestClientCore::secondClientInitEndsTheConnection()
{
    // Builds up each kind of state that must not survive: an accepted connection, a PINGREQ
    // waiting for its answer, a QoS 1 publication under identifier 1 and an incoming QoS 2 message
    // with identifier 7 whose PUBREL is still due.
    auto *first = new RecordingNetwork;
    Mqtt::ClientCore core(client);
    core.setKeepAlive(1);
    core.initialize(QHostAddress(QHostAddress::LocalHost), 1883, first);
    core.connectToHost();
    core.onNetworkConnected();
    core.onNetworkReceived(Mqtt::Frame(0x20, hex("00 00")));
    // Sends a PINGREQ and arms the answer deadline. Without this call the check that no answer is
    // due would hold even if the timer were not stopped.
    core.onTimerPingReq();
    QCOMPARE(core.publish(Mqtt::Message(0, QStringLiteral("t"), "x", 1)), quint16(1));
    core.onNetworkReceived(Mqtt::Frame(0x34, hex("00 01 74 00 07")));
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QSignalSpy published(client, &Mqtt::Client::published);
    QSignalSpy received(client, &Mqtt::Client::received);

    auto *second = new RecordingNetwork;
    core.initialize(QHostAddress(QHostAddress::LocalHost), 1884, second);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(core.connectionState(), Mqtt::STATE_DISCONNECTED);
    QVERIFY(!core.keepAliveRunning());
    QVERIFY(!core.answerDue());
    // The old publication is no longer found, so the acknowledgement comes with an empty topic.
    core.onNetworkReceived(Mqtt::Frame(0x40, hex("00 01")));
    QVERIFY(published.first().first().value<Mqtt::Message>().topic().isEmpty());
    // The same QoS 2 PUBLISH as before. If identifier 7 were still remembered, it would pass for a
    // repetition and not be delivered. The spy was created after the first delivery, so it counts
    // only this one.
    core.onNetworkReceived(Mqtt::Frame(0x34, hex("00 01 74 00 07")));
    QCOMPARE(received.count(), 1);

    // A network that never connected ends nothing.
    second->online = false;
    core.initialize(QHostAddress(QHostAddress::LocalHost), 1884, new RecordingNetwork);
    // Still 1 from the first change of network: replacing one that is offline adds no second
    // disconnected().
    QCOMPARE(disconnected.count(), 1);
}

// A broker that sends PUBRELs and never reads the PUBCOMPs: past the write
// backlog the link is dropped instead of the memory growing.
void TestClientCore::peerNotReadingDropsTheLink()
{
    // A FakeSocket stands in for TCP because its writes can be stalled at will, whereas a real
    // peer that stops reading is first hidden by the buffers of the operating system.
    auto *socket = new TestSupport::FakeSocket;
    ExposedClient fed;
    fed.clientInit(new Mqtt::Network(socket, new TestSupport::FakeTimer),
                   QHostAddress(QHostAddress::LocalHost), 1883);
    fed.connectToHost();
    emit socket->connected();
    socket->feedDevice()->feed(Connack);
    QCOMPARE(fed.connectionState(), Mqtt::STATE_CONNECTED);
    socket->feedDevice()->stallWrites();

    // Each PUBREL is answered by a PUBCOMP of 4 octets. The limit divided by 4 gives the answers
    // that fill it, and 1000 more go about 4000 octets beyond it.
    const int count = int(Mqtt::Network::MaxWriteBacklog / 4) + 1000;
    QByteArray pubrels;
    // The high octet runs from 1 to 255 and is never 0, so no identifier is 0, which would be
    // dropped as a protocol violation. The identifiers were not used before, and PUBCOMP is sent
    // for them all the same.
    for (int i = 0; i < count; ++i)
        pubrels += hex("62 02") + char((i % 255) + 1) + char(i & 0xFF);
    socket->feedDevice()->feed(pubrels);
    QTest::ignoreMessage(QtCriticalMsg,
                         "mqtt: Broker does not read what is sent to it, connection dropped");
    // The drop comes from the event loop and not from within feed(), so it is waited for. The
    // limit is wide because the mass of packets takes time on a slow or instrumented build.
    QTRY_COMPARE_WITH_TIMEOUT(socket->abortCount, 1, 120000);
    // The backlog is judged after it has had time to leave: by then every
    // PUBREL may have been answered, and no more than that.
    const qint64 backlog = socket->feedDevice()->bytesToWrite();
    // Below: the limit was really passed. Above: 4 octets for each PUBREL, so none was answered
    // twice.
    QVERIFY2(backlog > Mqtt::Network::MaxWriteBacklog && backlog <= 4 * count,
             qPrintable(QString::number(backlog)));
    // Nothing more is taken from the connection.
    QTRY_COMPARE(socket->device()->bytesAvailable(), qint64(0));
    QCOMPARE(socket->feedDevice()->bytesToWrite(), backlog);
}

// The broker sends a QoS 2 PUBLISH again (DUP) before its PUBREL: PUBREC
// again, one delivery; after the PUBREL the id is new again.
void TestClientCore::qos2ResendDeliveredOnce()
{
    // 34 is QoS 2 and 3C the same with the dup bit, 08. Repetition is recognised by the identifier
    // that still waits for its PUBREL. Each copy is answered, since the broker may have missed the
    // earlier PUBREC.
    CHECKED(handshake());
    QSignalSpy received(client, &Mqtt::Client::received);
    const QByteArray publish = hex("34 07 00 01 74 00 07 68 69");
    const QByteArray resend = hex("3C 07 00 01 74 00 07 68 69");
    broker->send(publish + resend + resend);
    QTRY_COMPARE(broker->packets().size(), 3);
    QCOMPARE(broker->packets(),
             (QList<QByteArray>{hex("50 02 00 07"), hex("50 02 00 07"), hex("50 02 00 07")}));
    QCOMPARE(received.count(), 1);

    // The PUBREL releases identifier 7, so the PUBLISH right behind it is a new message although
    // its octets are the same. The answers are a PUBCOMP and then another PUBREC.
    broker->send(hex("62 02 00 07") + publish);
    QTRY_COMPARE(broker->packets().size(), 5);
    QCOMPARE(broker->packets().mid(3), (QList<QByteArray>{hex("70 02 00 07"), hex("50 02 00 07")}));
    QCOMPARE(received.count(), 2);

    // A new connection starts with no pending ids.
    broker->clearReceived();
    broker->closeConnection();
    // The spy is in time although the broker has already closed, because the client learns of the
    // close only when the event loop runs.
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QTRY_COMPARE(disconnected.count(), 1);
    client->connectToHost();
    QTRY_COMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    // Identifier 7 was pending when the link closed. The dup flag alone does not make this a
    // repetition: the set of pending identifiers was emptied with the connection, so the message
    // is delivered.
    broker->send(resend);
    QTRY_COMPARE(received.count(), 3);
}

namespace {

// A client over a network on fake adapters, connected and accepted; the
// socket reports a close at once, as one with nothing left to write does.
struct FedClient
{
    // When the constructor returns, the client is connected and accepted, because the fake socket
    // delivers its signals and bytes within the calls. The members are initialised in the order
    // they are declared, so socket and timer exist before they are passed to the network.
    FedClient()
        : socket(new TestSupport::FakeSocket)
        , timer(new TestSupport::FakeTimer)
        , client(new ExposedClient)
    {
        // A test that wants a close that hangs has to switch this off again, as
        // pingTimeoutEndsStalledLink() does.
        socket->reportCloseAtOnce = true;
        client->clientInit(new Mqtt::Network(socket, timer), QHostAddress(QHostAddress::LocalHost),
                           1883);
        client->setAutoReconnect(true);
        client->connectToHost();
        emit socket->connected();
        socket->feedDevice()->feed(Connack);
    }
    // The client may already be null if a test deleted it. Objects released with deleteLater()
    // would otherwise wait for the event loop, so the pending deletions are carried out here and
    // do not reach into the next test.
    ~FedClient()
    {
        delete client.data();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    }

    // These pointers observe the objects. The destructor deletes only the client, and the plain
    // timer pointer must not be used once that client is gone.
    QPointer<TestSupport::FakeSocket> socket;
    TestSupport::FakeTimer *timer;
    QPointer<ExposedClient> client;
};

} // namespace

void TestClientCore::stepFromSignalDuringRead_data()
{
    QTest::addColumn<bool>("reinitialise");
    QTest::addColumn<QByteArray>("signal");
    QTest::addColumn<QByteArray>("bytes");

    // A PINGRESP, then a PUBLISH whose length runs into a fifth octet where MQTT allows four, then
    // another PINGRESP. The first must be handled and the last must not.
    const QByteArray fifthOctet = hex("D0 00 30 FF FF FF FF 7F D0 00");
    // The same frame around a SUBACK that has an identifier but no return code. Here the length is
    // valid and the fault is found only when the packet is handled.
    const QByteArray shortSuback = hex("D0 00 90 02 00 01 D0 00");
    // Three situations, each once with the client deleted and once with it initialised again: six
    // rows.
    for (const bool again : {false, true}) {
        const char *step = again ? "initialised again" : "deleted";
        QTest::addRow("%s on disconnected, fifth length octet", step)
            << again << QByteArray(SIGNAL(disconnected())) << fifthOctet;
        QTest::addRow("%s on disconnected, short SUBACK", step)
            << again << QByteArray(SIGNAL(disconnected())) << shortSuback;
        QTest::addRow("%s on error, refused CONNACK", step)
            << again << QByteArray(SIGNAL(error(Mqtt::ClientError))) << hex("20 02 00 05 D0 00");
    }
}

// A slot that deletes the client, or initialises it again, while the network
// is in the middle of a read: whatever emits on the way (the socket's own
// close included) is followed by the check, so nothing touches freed memory
// (the sanitizer build reports any access) and nothing more is delivered.
void TestClientCore::stepFromSignalDuringRead()
{
    QFETCH(bool, reinitialise);
    QFETCH(QByteArray, signal);
    QFETCH(QByteArray, bytes);

    auto *socket = new TestSupport::FakeSocket;
    // The close is reported within the call that closes, so disconnected() reaches the slot while
    // the network is still inside its read.
    socket->reportCloseAtOnce = true;
    QPointer<TestSupport::FakeSocket> socketAlive(socket);
    QPointer<ExposedClient> driven = new ExposedClient;
    driven->clientInit(new Mqtt::Network(socket, new TestSupport::FakeTimer),
                       QHostAddress(QHostAddress::LocalHost), 1883);
    driven->connectToHost();
    emit socket->connected();
    // The rows that begin with 20 bring their own refusing CONNACK. An accepting one before it
    // would turn theirs into a second CONNACK on an open connection.
    if (!bytes.startsWith(char(0x20)))
        socket->feedDevice()->feed(Connack);
    QSignalSpy pingresp(driven.data(), &Mqtt::Client::pingresp);
    int steps = 0;
    const auto step = [&] {
        // Only the first signal acts. Initialising again from a slot on disconnected() could
        // otherwise call itself without end if it emitted the signal anew; the comparison of steps
        // with 1 below would report such a repetition.
        if (steps++ > 0)
            return;
        if (reinitialise)
            driven->clientInit();
        else
            delete driven.data();
    };
    if (signal == SIGNAL(disconnected()))
        connect(driven.data(), &Mqtt::Client::disconnected, this, step);
    else
        connect(driven.data(), &Mqtt::Client::error, this, step);

    socket->feedDevice()->feed(bytes);
    QCOMPARE(steps, 1);
    if (reinitialise) {
        QVERIFY(driven);
        QCOMPARE(driven->connectionState(), Mqtt::STATE_DISCONNECTED);
        // One for the rows with a PINGRESP in front of the bad packet, none for the refused
        // CONNACK. In both, the PINGRESP behind was dropped.
        QCOMPARE(pingresp.count(), bytes.startsWith(char(0xD0)) ? 1 : 0);
        delete driven.data();
    } else {
        QVERIFY(driven.isNull());
    }
    // The old socket has to go in either case: with the deleted client, or when the second
    // initialisation replaces the network.
    QTRY_VERIFY(socketAlive.isNull());
}

void TestClientCore::burstBeforeBrokerCloseDelivered_data()
{
    QTest::addColumn<quint8>("qos");
    QTest::newRow("QoS 0") << quint8(0);
    QTest::newRow("QoS 1") << quint8(1);
}

// 200 PUBLISH and the broker's close in one go: every one is delivered,
// before the disconnection.
void TestClientCore::burstBeforeBrokerCloseDelivered()
{
    QFETCH(quint8, qos);

    // The events go into a single list, so the comparison covers the order across the two signals,
    // which separate spies could not show.
    CHECKED(handshake());
    QStringList events;
    connect(client, &Mqtt::Client::received, this,
            [&events](const Mqtt::Message &message) { events << message.topic(); });
    connect(client, &Mqtt::Client::disconnected, this,
            [&events] { events << QStringLiteral("disconnected"); });
    QByteArray burst;
    QStringList expected;
    for (int i = 1; i <= 200; ++i) {
        const QString topic = QStringLiteral("t/%1").arg(i);
        // The QoS moves into bits 1 and 2: for QoS 1 the first octet is 30 with 02 added, 32. The
        // identifiers run from 1 to 200, so none is 0.
        burst += FakeBroker::publishPacket(topic, "p", quint8(0x30 | (qos << 1)), quint16(i));
        expected << topic;
    }
    expected << QStringLiteral("disconnected");
    broker->send(burst);
    broker->closeConnection();
    QTRY_VERIFY_WITH_TIMEOUT(events.contains(QStringLiteral("disconnected")), 10000);
    // The whole list is compared: 200 topics in order, then exactly one disconnection. A message
    // lost, doubled or delivered after the close would show.
    QCOMPARE(events, expected);
    QCOMPARE(client->connectionState(), Mqtt::STATE_DISCONNECTED);
}

// A single frame of 2 MiB leaves whole: the backlog is judged by whether it
// drains, not by the size just written.
void TestClientCore::bigPublishLeaves()
{
    // Writes 2097152 octets of payload in one publication, which the socket cannot send at once. A
    // limit applied to the buffer right after the write would end a healthy link.
    CHECKED(handshake());
    QSignalSpy published(client, &Mqtt::Client::published);
    QSignalSpy errors(client, &Mqtt::Client::error);
    const QByteArray payload(2 * 1024 * 1024, 'b');
    QCOMPARE(client->publish(Mqtt::Message(0, QStringLiteral("big"), payload)), quint16(0));
    // At QoS 0 published() is emitted as soon as the network has taken the frame, before the
    // broker has read it.
    QCOMPARE(published.count(), 1);
    QTRY_COMPARE_WITH_TIMEOUT(broker->packets().size(), 1, 20000);
    QCOMPARE(broker->packets().first(), FakeBroker::publishPacket(QStringLiteral("big"), payload));
    QCOMPARE(errors.count(), 0);
    QVERIFY(broker->isConnected());
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
}

// The ping timeout on a link whose peer reads nothing, with less than the
// backlog limit waiting: the close still ends (aborted), the loss is told and
// the reconnection scheduled.
void TestClientCore::pingTimeoutEndsStalledLink()
{
    FedClient fed;
    // Replaces the immediate close set up by FedClient with one that stays open while data is
    // waiting, so that an orderly close cannot finish.
    fed.socket->reportCloseAtOnce = false;
    fed.socket->lingerOnClose = true;
    fed.socket->feedDevice()->stallWrites();
    // The payload of 1000 octets cannot leave the stalled socket and keeps the close pending.
    fed.client->publish(Mqtt::Message(0, QStringLiteral("t"), QByteArray(1000, 'x')));
    QVERIFY(fed.socket->feedDevice()->bytesToWrite() > 0);
    QSignalSpy disconnected(fed.client.data(), &Mqtt::Client::disconnected);
    QSignalSpy errors(fed.client.data(), &Mqtt::Client::error);

    fed.client->onPingTimeout();
    QCOMPARE(errors.count(), 1);
    // The network gives an orderly close CloseGraceMs to finish and then aborts the socket. The 10
    // seconds on top are room for a slow machine.
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, Mqtt::Network::CloseGraceMs + 10000);
    QCOMPARE(fed.socket->abortCount, 1);
    QCOMPARE(fed.client->connectionState(), Mqtt::STATE_DISCONNECTED);
    // The running timer is the scheduled reconnection; FedClient switched automatic reconnection
    // on.
    QVERIFY(fed.timer->isActive());
}

// Keep-alive 2 s, CONNACK at 2.5 s: the keep-alive runs from the CONNACK on,
// so PINGREQ follows an idle interval later.
void TestClientCore::keepAliveRunsAfterLateConnack()
{
    // The answer comes 2500 ms after the CONNECT was seen, so the 2000 ms of the keep-alive have
    // passed once while the client was still connecting. That expiry must not leave the keep-alive
    // stopped, or the accepted link would idle without a ping.
    client->setKeepAlive(2);
    client->clientInit(QStringLiteral("127.0.0.1"), broker->port());
    // Waits for a CONNECT by its type and leaves it unanswered; the CONNACK is sent later by hand.
    broker->expectType(0x10);
    QSignalSpy connected(client, &Mqtt::Client::connected);
    client->connectToHost();
    QTRY_VERIFY_WITH_TIMEOUT(broker->scriptDone(), 5000);
    // The broker is slow with its answer, beyond one keep-alive interval.
    QTimer::singleShot(2500, broker, [this] { broker->send(Connack); });
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 10000);
    // Drops the CONNECT from the record, so that the list compared at the end holds the ping
    // alone.
    broker->clearReceived();
    broker->expect(Pingreq, Pingresp);
    QTRY_VERIFY_WITH_TIMEOUT(broker->scriptDone(), 10000);
    QCOMPARE(broker->packets(), QList<QByteArray>{Pingreq});
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
}

// connectToHost() from within a delivery, on the live link: refused by the
// socket, it changes nothing; the PUBLISH read with the first are delivered
// and acknowledged.
void TestClientCore::connectOnLiveLinkKeepsFrames()
{
    // The three messages arrive in one write, and connectToHost() is called during the first. If
    // that call reset the read buffer, the pending tables or the state, the second and third
    // message would be lost or not acknowledged.
    CHECKED(handshake());
    QSignalSpy received(client, &Mqtt::Client::received);
    connect(client, &Mqtt::Client::received, this, [this](const Mqtt::Message &message) {
        if (message.id() == 1)
            client->connectToHost();
    });
    broker->send(FakeBroker::publishPacket(QStringLiteral("t"), "1", 0x32, 1)
                 + FakeBroker::publishPacket(QStringLiteral("t"), "2", 0x32, 2)
                 + FakeBroker::publishPacket(QStringLiteral("t"), "3", 0x32, 3));
    QTRY_COMPARE(broker->packets().size(), 3);
    QCOMPARE(broker->packets(),
             (QList<QByteArray>{hex("40 02 00 01"), hex("40 02 00 02"), hex("40 02 00 03")}));
    QCOMPARE(received.count(), 3);
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
    // The broker has still seen one connection, so the extra call opened no second one.
    QCOMPARE(broker->connectionCount(), 1);
}

void TestClientCore::refusedConnackReconnects_data()
{
    QTest::addColumn<QByteArray>("connack");
    QTest::addColumn<Mqtt::ClientError>("error");
    QTest::newRow("code 3") << hex("20 02 00 03") << Mqtt::MqttServerUnavailableError;
    QTest::newRow("code 5") << hex("20 02 00 05") << Mqtt::MqttNotAuthorizedError;
    // 80 hex lies outside codes 1 to 5 and becomes UnknownError; the reconnection does not depend
    // on the code being known.
    QTest::newRow("code 0x80") << hex("20 02 00 80") << Mqtt::UnknownError;
}

// A broker that refuses and keeps the link open: the client closes it, and
// the reconnection follows as after any loss.
void TestClientCore::refusedConnackReconnects()
{
    QFETCH(QByteArray, connack);
    QFETCH(Mqtt::ClientError, error);

    client->clientInit(QStringLiteral("127.0.0.1"), broker->port());
    // The short interval lets the second attempt follow within the test's time limit.
    client->setAutoReconnectInterval(200);
    client->setAutoReconnect(true);
    broker->answerHandshake(connack, false);
    QSignalSpy errors(client, &Mqtt::Client::error);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    client->connectToHost();
    // Compared with "at least", because every attempt is refused and a third may start before the
    // check runs.
    QTRY_VERIFY_WITH_TIMEOUT(broker->connectionCount() >= 2, 10000);
    QTRY_VERIFY_WITH_TIMEOUT(broker->packets().size() >= 2, 10000);
    // The second packet is again a CONNECT, so no DISCONNECT was sent for the refused connection
    // in between.
    QCOMPARE(quint8(broker->packets().at(1).at(0)), quint8(0x10));
    QVERIFY(disconnected.count() >= 1);
    QVERIFY(errors.count() >= 1);
    QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), error);
}

void TestClientCore::packetOverLimitReadPast_data()
{
    QTest::addColumn<bool>("setBeforeInit");
    QTest::newRow("set before clientInit") << true;
    QTest::newRow("set after clientInit") << false;
}

// A PUBLISH over the largest incoming packet is read past: not delivered, not
// kept, the link stays up and the next one arrives; a debug line names it.
void TestClientCore::packetOverLimitReadPast()
{
    // The limit has to hold both when it is set before clientInit() creates the network and when
    // it is set on a client that is already connected.
    QFETCH(bool, setBeforeInit);

    const int limit = 64 * 1024;
    // The value before a limit has been set.
    QCOMPARE(client->maxIncomingPacketSize(), 0);
    if (setBeforeInit)
        client->setMaxIncomingPacketSize(limit);
    CHECKED(handshake());
    if (!setBeforeInit)
        client->setMaxIncomingPacketSize(limit);
    QCOMPARE(client->maxIncomingPacketSize(), limit);
    QSignalSpy received(client, &Mqtt::Client::received);
    QSignalSpy disconnected(client, &Mqtt::Client::disconnected);
    QTest::ignoreMessage(QtDebugMsg,
                         "mqtt: Incoming PUBLISH of 1000009 bytes over the limit of 65536 bytes "
                         "on topic \"big/one\", skipped");
    // 1000009 in the expected line is the remaining length: 2 octets of topic length, 7 for
    // "big/one" and 1000000 of payload. The small message follows in the same write and is found
    // only if exactly that many octets are passed over.
    broker->send(FakeBroker::publishPacket(QStringLiteral("big/one"), QByteArray(1000000, 'b'))
                 + FakeBroker::publishPacket(QStringLiteral("small"), "s"));
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 10000);
    QCOMPARE(received.first().first().value<Mqtt::Message>().topic(), QStringLiteral("small"));
    // The answer to a skipped packet is silence, so the fence is what shows that the link still
    // carries packets from the client.
    CHECKED(roundTrip());
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client->connectionState(), Mqtt::STATE_CONNECTED);
}

// Runs with a QCoreApplication: sockets and timers need its event loop, and no display is
// required. The moc output is included behind it because the class with Q_OBJECT is declared in a
// source file and not in a header.
QTEST_GUILESS_MAIN(TestClientCore)
#include "tst_clientcore.moc"
