/*
 * Drives the MQTT client through connecting, publishing, subscribing, pinging and reconnecting,
 * and judges it both by its signals and by what mosquitto writes in its log. Each test starts its
 * own broker, points one or two clients at it and sets signal spies before the step that fires
 * them. The QTRY macros then run the event loop until the counts match, since client and broker
 * talk over a real socket. The tests share no state, so each can run alone. Several rest on MQTT's
 * ordering: what arrives later on one connection proves that the earlier packet was dealt with.
 */
#include "mqtt/client.h"
#include "tests/harness/connectclient.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"

#include <QSignalSpy>
#include <QTest>

using TestSupport::connectClient;
using TestSupport::MosquittoBroker;

// The client against a real mosquitto on a loopback port of its own.
class TestClientBroker : public QObject
{
    Q_OBJECT

private slots:
    void connectsWithBothProtocolVersions_data();
    void connectsWithBothProtocolVersions();
    void publishedMessagesComeBack_data();
    void publishedMessagesComeBack();
    void unsubscribeStopsDelivery();
    void keepAliveHeldByPingResponses();
    void credentialsChecked_data();
    void credentialsChecked();
    void reconnectsAfterBrokerRestart();
    void bigPublicationsLeaveAndComeBack_data();
    void bigPublicationsLeaveAndComeBack();
    void packetOverLimitReadPast();
    void skippedMessagesDoNotFillTheWindow();

private:
    // Checks inside with QVERIFY2, which on failure returns from this helper alone. Callers
    // therefore wrap the call in CHECKED instead of calling it bare.
    void startBroker(MosquittoBroker &broker);
    // A client pointed at the broker, connected and checked.
};

void TestClientBroker::startBroker(MosquittoBroker &broker)
{
    QVERIFY2(broker.start(),
             qPrintable(QStringLiteral("mosquitto did not start: ") + broker.outputText()));
}

void TestClientBroker::connectsWithBothProtocolVersions_data()
{
    QTest::addColumn<Mqtt::MQTTVersion>("version");
    // Matched inside mosquitto's connection line, so the row proves which protocol the broker
    // recognised, not just which one the client was told to use.
    QTest::addColumn<QString>("logged"); // mosquitto's protocol tag for the client

    QTest::newRow("MQTT 3.1 (MQIsdp)") << Mqtt::V3_1_0 << "p1";
    QTest::newRow("MQTT 3.1.1 (MQTT)") << Mqtt::V3_1_1 << "p2";
}

void TestClientBroker::connectsWithBothProtocolVersions()
{
    QFETCH(Mqtt::MQTTVersion, version);
    QFETCH(QString, logged);

    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    // The version goes out in the CONNECT packet, so it has to be set before connecting.
    client.setVersion(version);
    client.setClientId(QStringLiteral("version-check"));
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));
    // In mosquitto's log line c0 means clean session off and k300 a keep-alive of 300 seconds. The
    // test sets neither, so this also pins the client's defaults: changing one of them breaks the
    // comparison.
    QTRY_VERIFY(
        broker.logText().contains(QStringLiteral("as version-check (%1, c0, k300)").arg(logged)));

    // The signal alone would also follow a dropped socket. The broker's log line shows that a real
    // DISCONNECT packet went out before the link closed.
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    client.disconnectFromHost();
    QTRY_COMPARE(disconnected.count(), 1);
    QTRY_VERIFY(
        broker.logText().contains(QStringLiteral("Received DISCONNECT from version-check")));
}

void TestClientBroker::publishedMessagesComeBack_data()
{
    QTest::addColumn<int>("qos");

    QTest::newRow("QoS 0") << 0;
    QTest::newRow("QoS 1") << 1;
    QTest::newRow("QoS 2") << 2;
}

void TestClientBroker::publishedMessagesComeBack()
{
    QFETCH(int, qos);

    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));

    QSignalSpy subscribed(&client, &Mqtt::Client::subscribed);
    QSignalSpy published(&client, &Mqtt::Client::published);
    QSignalSpy received(&client, &Mqtt::Client::received);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    // A broker delivers at the lower of the published and the granted QoS. Subscribing at 2 lets
    // each row come back at the QoS it was sent with; at 1, the QoS 2 row would return as 1.
    client.subscribe(QStringLiteral("echo/#"), 2);
    QTRY_COMPARE(subscribed.count(), 1);
    QCOMPARE(subscribed.first().at(0).toString(), QStringLiteral("echo/#"));
    QCOMPARE(subscribed.first().at(1).value<quint8>(), quint8(2));

    // The two bytes above 0x7F show that the payload passes as raw bytes, and the number at the
    // end differs for each row.
    const QByteArray payload = "payload \xc3\xa9 " + QByteArray::number(qos);
    const quint16 id
        = client.publish(Mqtt::Message(0, QStringLiteral("echo/q"), payload, quint8(qos)));
    // SUBSCRIBE and PUBLISH draw packet identifiers from the same sequence, so the first QoS 1 or
    // 2 message gets 2. A QoS 0 message has no identifier and publish() returns 0 for it.
    QCOMPARE(id, quint16(qos == 0 ? 0 : 2)); // the SUBSCRIBE took 1
    QTRY_COMPARE(published.count(), 1);
    QCOMPARE(published.first().at(1).value<quint16>(), id);
    QCOMPARE(published.first().at(0).value<Mqtt::Message>().payload(), payload);

    QTRY_COMPARE(received.count(), 1);
    const Mqtt::Message message = received.first().first().value<Mqtt::Message>();
    QCOMPARE(message.topic(), QStringLiteral("echo/q"));
    QCOMPARE(message.payload(), payload);
    QCOMPARE(message.qos(), quint8(qos));
    // The identifier here is the one the broker chose for its own delivery, so only zero or
    // non-zero can be checked, not equality with id.
    QCOMPARE(message.id() != 0, qos != 0);

    // The broker saw the whole handshake of the incoming direction too.
    if (qos == 1)
        QTRY_VERIFY(broker.logText().contains(QStringLiteral("Received PUBACK")));
    // The client sends PUBCOMP only to finish a message coming in, so this line cannot stem from
    // its own publication. It is waited for because received() may fire before the broker has
    // logged the last step.
    if (qos == 2)
        QTRY_VERIFY(broker.logText().contains(QStringLiteral("Received PUBCOMP")));
    QCOMPARE(errors.count(), 0);
}

void TestClientBroker::unsubscribeStopsDelivery()
{
    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));
    QSignalSpy subscribed(&client, &Mqtt::Client::subscribed);
    QSignalSpy unsubscribed(&client, &Mqtt::Client::unsubscribed);
    QSignalSpy received(&client, &Mqtt::Client::received);

    client.subscribe(QStringLiteral("a"));
    client.subscribe(QStringLiteral("b"));
    // Both subscriptions must be granted before one is removed, otherwise silence on "a" could
    // mean that it was never subscribed.
    QTRY_COMPARE(subscribed.count(), 2);
    client.unsubscribe(QStringLiteral("a"));
    QTRY_COMPARE(unsubscribed.count(), 1);
    QCOMPARE(unsubscribed.first().first().toString(), QStringLiteral("a"));

    // Messages on one connection arrive in order: "b" behind "a" proves "a" gone.
    client.publish(Mqtt::Message(0, QStringLiteral("a"), "to a", 1));
    client.publish(Mqtt::Message(0, QStringLiteral("b"), "to b", 1));
    QTRY_COMPARE(received.count(), 1);
    // The count reaches 1 whichever message comes first, so the topic decides: were "a" still
    // subscribed, its message would be the first one here.
    QCOMPARE(received.first().first().value<Mqtt::Message>().topic(), QStringLiteral("b"));
}

void TestClientBroker::keepAliveHeldByPingResponses()
{
    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    // The keep-alive is announced in the CONNECT packet, so it must be set before connecting. With
    // 2 seconds, the broker drops the client after 3 seconds of silence.
    client.setKeepAlive(2);
    client.setClientId(QStringLiteral("idle"));
    QSignalSpy pingresp(&client, &Mqtt::Client::pingresp);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));

    // Idle for about five seconds, twice the broker's 1.5 x keep-alive limit.
    QTRY_VERIFY_WITH_TIMEOUT(pingresp.count() >= 2, 8000);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
    QVERIFY(broker.logText().contains(QStringLiteral("Received PINGREQ from idle")));
    // This is mosquitto's wording when it drops a client for silence. Its absence shows that the
    // pings arrived in time, not merely that the client had yet to notice a cut.
    QVERIFY(!broker.logText().contains(QStringLiteral("exceeded timeout")));
}

void TestClientBroker::credentialsChecked_data()
{
    QTest::addColumn<Mqtt::MQTTVersion>("version");
    QTest::addColumn<QString>("username");
    QTest::addColumn<QByteArray>("password");
    QTest::addColumn<bool>("accepted");
    // Read only for refused logins. The accepted row carries UnknownError as a filler, because the
    // test returns before comparing it.
    QTest::addColumn<Mqtt::ClientError>("error");

    QTest::newRow("3.1, right password")
        << Mqtt::V3_1_0 << "agent" << QByteArray("s3cret") << true << Mqtt::UnknownError;
    QTest::newRow("3.1, wrong password")
        << Mqtt::V3_1_0 << "agent" << QByteArray("wrong") << false << Mqtt::MqttNotAuthorizedError;
    QTest::newRow("3.1, unknown user") << Mqtt::V3_1_0 << "intruder" << QByteArray("s3cret")
                                       << false << Mqtt::MqttNotAuthorizedError;
    QTest::newRow("3.1, anonymous")
        << Mqtt::V3_1_0 << "" << QByteArray() << false << Mqtt::MqttNotAuthorizedError;
    QTest::newRow("3.1.1, wrong password")
        << Mqtt::V3_1_1 << "agent" << QByteArray("wrong") << false << Mqtt::MqttNotAuthorizedError;
}

void TestClientBroker::credentialsChecked()
{
    QFETCH(Mqtt::MQTTVersion, version);
    QFETCH(QString, username);
    QFETCH(QByteArray, password);
    QFETCH(bool, accepted);
    QFETCH(Mqtt::ClientError, error);

    MosquittoBroker broker;
    broker.setCredentials(QStringLiteral("agent"), QStringLiteral("s3cret"));
    CHECKED(startBroker(broker));

    Mqtt::Client client;
    client.setVersion(version);
    client.setUsername(username);
    client.setPassword(password);
    QSignalSpy connected(&client, &Mqtt::Client::connected);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    // Connects directly, as connectClient() serves the tests where the connection must succeed.
    // The spies are already in place, so no early error is missed.
    client.connectToHost();

    if (accepted) {
        QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);
        QCOMPARE(errors.count(), 0);
        return;
    }
    // mosquitto answers with a refusing CONNACK and then closes the link,
    // which the socket reports as well.
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
    QVERIFY(!errors.isEmpty());
    // The first error must be the refusal taken from the CONNACK. If the closed socket were
    // reported ahead of it, the user would be told of a lost link instead of a wrong login.
    QCOMPARE(errors.first().first().value<Mqtt::ClientError>(), error);
    // Zero or more errors may follow, depending on how the closing link is noticed, but each must
    // be the remote close.
    for (int i = 1; i < errors.size(); ++i)
        QCOMPARE(errors.at(i).first().value<Mqtt::ClientError>(),
                 Mqtt::SocketRemoteHostClosedError);
    QCOMPARE(connected.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_DISCONNECTED);
}

void TestClientBroker::reconnectsAfterBrokerRestart()
{
    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    QSignalSpy connected(&client, &Mqtt::Client::connected);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    QSignalSpy received(&client, &Mqtt::Client::received);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    // The user renews the subscription on every connection, as the agent does.
    connect(&client, &Mqtt::Client::connected, &client,
            [&client] { client.subscribe(QStringLiteral("back")); });
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    // Short enough for several attempts to fail while the broker is down, yet long enough for the
    // disconnected state to be seen below before the first retry.
    client.setAutoReconnectInterval(200);
    client.setAutoReconnect(true);
    client.connectToHost();
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 1, 5000);

    broker.kill();
    QTRY_COMPARE_WITH_TIMEOUT(disconnected.count(), 1, 5000);
    QCOMPARE(client.connectionState(), Mqtt::STATE_DISCONNECTED);
    // Attempts against the dead port fail and are retried.
    QTRY_VERIFY_WITH_TIMEOUT(
        errors.contains(QVariantList{QVariant::fromValue(Mqtt::SocketConnectionRefusedError)}),
        5000);
    // The client is not given a new address, so the broker has to come back on the same port for
    // the retries to find it.
    QVERIFY(broker.restart());
    QTRY_COMPARE_WITH_TIMEOUT(connected.count(), 2, 10000);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
    // Still 1 after the refused attempts: disconnected() reports the loss of an established
    // connection, not each failed retry.
    QCOMPARE(disconnected.count(), 1);

    // Same connection, so the broker handles the renewed SUBSCRIBE first.
    client.publish(Mqtt::Message(0, QStringLiteral("back"), "again", 1));
    QTRY_COMPARE(received.count(), 1);
    QCOMPARE(received.first().first().value<Mqtt::Message>().payload(), QByteArray("again"));
}

void TestClientBroker::bigPublicationsLeaveAndComeBack_data()
{
    QTest::addColumn<int>("qos");
    QTest::addColumn<int>("size");
    QTest::newRow("QoS 1, 1.2 MB") << 1 << 1200 * 1000;
    QTest::newRow("QoS 0, 2 MiB") << 0 << 2 * 1024 * 1024;
}

// A frame bigger than the write-backlog limit leaves whole; the broker
// acknowledges it and sends it back, and the link stays up.
void TestClientBroker::bigPublicationsLeaveAndComeBack()
{
    QFETCH(int, qos);
    QFETCH(int, size);

    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));
    QSignalSpy subscribed(&client, &Mqtt::Client::subscribed);
    QSignalSpy published(&client, &Mqtt::Client::published);
    QSignalSpy received(&client, &Mqtt::Client::received);
    QSignalSpy errors(&client, &Mqtt::Client::error);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    // Granted at QoS 1, so the QoS 1 row is acknowledged in both directions while the QoS 0 row
    // stays at 0.
    client.subscribe(QStringLiteral("big"), 1);
    QTRY_COMPARE(subscribed.count(), 1);

    const QByteArray payload(size, 'b');
    const quint16 id
        = client.publish(Mqtt::Message(0, QStringLiteral("big"), payload, quint8(qos)));
    QCOMPARE(id, quint16(qos == 0 ? 0 : 2));
    // For QoS 1 this waits for the broker's PUBACK, which can come only once the entire frame has
    // been received.
    QTRY_COMPARE_WITH_TIMEOUT(published.count(), 1, 20000);
    QCOMPARE(published.first().at(1).value<quint16>(), id);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    QCOMPARE(received.first().first().value<Mqtt::Message>().payload(), payload);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

// With a largest incoming packet, a longer PUBLISH from the broker is read
// past; the next one is delivered and the link stays up.
void TestClientBroker::packetOverLimitReadPast()
{
    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    client.setMaxIncomingPacketSize(64 * 1024);
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));
    QSignalSpy subscribed(&client, &Mqtt::Client::subscribed);
    QSignalSpy received(&client, &Mqtt::Client::received);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    client.subscribe(QStringLiteral("in/#"), 0);
    QTRY_COMPARE(subscribed.count(), 1);

    // Neither client sets an identifier. A broker closes the older of two connections with the
    // same one, so the identifiers the clients use by default must differ for the link to stay up.
    Mqtt::Client sender;
    sender.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(sender));
    QSignalSpy sent(&sender, &Mqtt::Client::published);
    // The size is that of the packet after its fixed header: 2 bytes of topic length, 6 for
    // "in/big" and 5000000 of payload make 5000008. At QoS 0 there is no packet identifier to add.
    // The test also fails if this message never appears, so a change of wording must be made here
    // too.
    QTest::ignoreMessage(QtDebugMsg,
                         "mqtt: Incoming PUBLISH of 5000008 bytes over the limit of 65536 bytes on "
                         "topic \"in/big\", skipped");
    sender.publish(Mqtt::Message(0, QStringLiteral("in/big"), QByteArray(5000000, 'b')));
    sender.publish(Mqtt::Message(0, QStringLiteral("in/small"), "s"));
    // Compared without waiting: at QoS 0 nothing is acknowledged, and published() fires within
    // publish() itself.
    QCOMPARE(sent.count(), 2);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), 1, 20000);
    QCOMPARE(received.first().first().value<Mqtt::Message>().topic(), QStringLiteral("in/small"));
    QCOMPARE(disconnected.count(), 0);
    QCOMPARE(client.connectionState(), Mqtt::STATE_CONNECTED);
}

// mosquitto keeps at most 20 QoS 1 messages in flight to a client: oversized
// ones read past must be acknowledged all the same, or the small ones behind
// them never come.
void TestClientBroker::skippedMessagesDoNotFillTheWindow()
{
    MosquittoBroker broker;
    CHECKED(startBroker(broker));
    Mqtt::Client client;
    client.setMaxIncomingPacketSize(16 * 1024);
    int skipped = 0;
    // The handler is given the payload's length, 20000, and not the packet's, which would be 20010
    // with topic and identifier. Only calls with both the expected topic and size are counted.
    client.setSkippedPublishHandler([&skipped](const QString &topic, qint64 bytes) {
        if (topic == QLatin1String("in/big") && bytes == 20000)
            ++skipped;
    });
    client.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(client));
    QSignalSpy subscribed(&client, &Mqtt::Client::subscribed);
    QSignalSpy received(&client, &Mqtt::Client::received);
    QSignalSpy disconnected(&client, &Mqtt::Client::disconnected);
    // QoS 1 is essential here: at QoS 0 the deliveries would need no acknowledgement and the
    // in-flight limit would not apply.
    client.subscribe(QStringLiteral("in/#"), 1);
    QTRY_COMPARE(subscribed.count(), 1);

    Mqtt::Client sender;
    sender.clientInit(QStringLiteral("127.0.0.1"), broker.port());
    QVERIFY(connectClient(sender));
    QSignalSpy sent(&sender, &Mqtt::Client::published);
    // Must exceed the broker's 20 in flight. Without acknowledgements, 20 big messages would fill
    // the window, and the other 5 and all the small ones would wait behind them.
    constexpr int Big = 25;
    constexpr int Small = 3;
    for (int i = 0; i < Big; ++i)
        sender.publish(Mqtt::Message(0, QStringLiteral("in/big"), QByteArray(20000, 'b'), 1));
    for (int i = 0; i < Small; ++i)
        sender.publish(Mqtt::Message(0, QStringLiteral("in/small"), QByteArray::number(i), 1));
    // Waits for the broker's acknowledgement of all 28 messages first, so that a failure in the
    // next wait points to delivery and not to sending.
    QTRY_COMPARE_WITH_TIMEOUT(sent.count(), Big + Small, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(received.count(), Small, 20000);
    for (int i = 0; i < Small; ++i)
        QCOMPARE(received.at(i).first().value<Mqtt::Message>().payload(), QByteArray::number(i));
    // Needs no wait: the big messages were sent first on the same connection, so all 25 have been
    // passed over by the time the last small one arrives.
    QCOMPARE(skipped, Big);
    QCOMPARE(disconnected.count(), 0);
}

// Runs the tests under a QCoreApplication, which supplies the event loop for sockets and timers
// without needing a display.
QTEST_GUILESS_MAIN(TestClientBroker)
#include "tst_client_broker.moc"
