/*
 * Checks Mqtt::Client as Qt's meta-object system presents it, along with the defaults and
 * forwarding of its settings. One group of tests reads the static meta-object and compares it with
 * literal lists, so a renamed, moved or retyped property, signal or slot fails here. The others
 * build a client and drive it through properties, invokeMethod or direct calls, without a broker.
 * Where protocol flows are needed, an ExposedClient gets a Network over a fake socket and timer,
 * and reply frames are handed straight to onNetworkReceived. The tests share no state, since the
 * class has no fields.
 */
#include "mqtt/client.h"
#include "mqtt/network.h"
#include "tests/harness/exposedclient.h"
#include "tests/harness/fakeadapters.h"
#include "tests/harness/metamethods.h"
#include "tests/harness/support.h"

#include <QMetaMethod>
#include <QMetaProperty>
#include <QSequentialIterable>
#include <QSignalSpy>
#include <QTest>

// Qt Test runs the private slots in the order they are declared. A new test needs only a
// declaration here and a body; a name ending in _data is not run as a test but fills the table for
// the test it is named after.
class TestClientMeta : public QObject
{
    Q_OBJECT

private slots:
    void classInfo();
    void properties();
    void signalOrder();
    void slotOrder();
    void connectionStateIsReadOnly();
    void propertiesForwardToSettings();
    void defaults();
    void clientInitDefaults_data();
    void clientInitDefaults();
    void emptyClientIdMakesNewUuid();
    void shortSignalFormsReceiveEveryEmission();
    void namespaceEnums();
    void metaTypesRegistered();
    void errorCrossesQueuedConnection();
    void operationsBeforeClientInitDoNothing();
};

// The inherited count is subtracted, so the zero means that Client itself declares no Q_CLASSINFO
// entry, whatever its base class may have.
void TestClientMeta::classInfo()
{
    const QMetaObject &meta = Mqtt::Client::staticMetaObject;
    QCOMPARE(meta.className(), "Mqtt::Client");
    QCOMPARE(meta.superClass(), &QObject::staticMetaObject);
    QCOMPARE(meta.classInfoCount() - meta.classInfoOffset(), 0);
}

// Type names as moc keeps them: quint16 as ushort, quint8 as uchar.
void TestClientMeta::properties()
{
    // One row per property, in declaration order: the loop below compares by index, so a new
    // property must be added here at the position it has in the class.
    struct Expected
    {
        const char *name;
        const char *type;
        bool writable;
    };
    const Expected expected[] = {
        {"_port", "ushort", true},
        {"_host", "QHostAddress", true},
        {"_hostName", "QString", true},
        {"_clientId", "QString", true},
        {"_username", "QString", true},
        {"_password", "QByteArray", true},
        {"_keepAlive", "ushort", true},
        {"_version", "Mqtt::MQTTVersion", true},
        {"_autoReconnect", "bool", true},
        {"_autoReconnectInterval", "int", true},
        {"_cleanSession", "bool", true},
        {"_willTopic", "QString", true},
        {"_willQos", "uchar", true},
        {"_willRetain", "bool", true},
        {"_willMessage", "QByteArray", true},
        {"_connectionState", "Mqtt::ConnectionState", false},
        {"_sslConfiguration", "QSslConfiguration", true},
    };
    const QMetaObject &meta = Mqtt::Client::staticMetaObject;
    // Comparing the counts first keeps the loop within both lists: a failed QCOMPARE returns from
    // the test. It also catches a property added to the class but not to the table.
    QCOMPARE(meta.propertyCount() - meta.propertyOffset(), int(std::size(expected)));
    for (int i = 0; i < int(std::size(expected)); ++i) {
        // The offset skips what QObject contributes, such as objectName, so index 0 is _port.
        const QMetaProperty property = meta.property(meta.propertyOffset() + i);
        QCOMPARE(property.name(), expected[i].name);
        QCOMPARE(property.typeName(), expected[i].type);
        QCOMPARE(property.isWritable(), expected[i].writable);
        QVERIFY(property.isReadable());
        // No property has a notify signal, so a binding or observer gets no change notice from the
        // property system and has to read the value again.
        QVERIFY(!property.hasNotifySignal());
        QVERIFY(property.isDesignable());
        QVERIFY(property.isScriptable());
        QVERIFY(property.isStored());
    }
}

// moc keeps signatures in normalized form: quint16 as ushort, quint8 as uchar.
void TestClientMeta::signalOrder()
{
    // moc lists a method with default arguments once for each usable argument count, longest form
    // first. That gives pairs such as subscribed(QString,uchar) followed by subscribed(QString),
    // and the comparison depends on this order.
    const QStringList expected = {
        "connected()",
        "disconnected()",
        "error(Mqtt::ClientError)",
        "subscribed(QString,uchar)",
        "subscribed(QString)",
        "unsubscribed(QString)",
        "published(Mqtt::Message,ushort)",
        "published(Mqtt::Message)",
        "received(Mqtt::Message)",
        "pingresp()",
        "sslErrors(QList<QSslError>)",
    };
    QCOMPARE(
        TestSupport::ownMethods(&Mqtt::Client::staticMetaObject, QStringLiteral("signal public")),
        expected);
}

// Compares public and protected slots separately, so changing a slot's access fails as surely as
// renaming or moving it. The three clientInit entries are its forms with two, one and no
// arguments.
void TestClientMeta::slotOrder()
{
    const QStringList expectedPublic = {
        "clientInit(QString,ushort)",
        "clientInit(QString)",
        "clientInit()",
        "setHost(QHostAddress)",
        "setHostName(QString)",
        "setPort(ushort)",
        "setClientId(QString)",
        "setUsername(QString)",
        "setPassword(QByteArray)",
        "setVersion(Mqtt::MQTTVersion)",
        "setKeepAlive(ushort)",
        "setCleanSession(bool)",
        "setAutoReconnect(bool)",
        "setAutoReconnectInterval(int)",
        "setWillTopic(QString)",
        "setWillQos(uchar)",
        "setWillRetain(bool)",
        "setWillMessage(QByteArray)",
        "connectToHost()",
        "disconnectFromHost()",
        "subscribe(QString,uchar)",
        "subscribe(QString)",
        "unsubscribe(QString)",
        "publish(Mqtt::Message)",
        "ignoreSslErrors()",
        "ignoreSslErrors(QList<QSslError>)",
    };
    const QStringList expectedProtected = {
        "onNetworkConnected()",
        "onNetworkDisconnected()",
        "onNetworkReceived(Mqtt::Frame)",
        "onTimerPingReq()",
        "onPingTimeout()",
        "onNetworkError(QAbstractSocket::SocketError)",
        "onSslErrors(QList<QSslError>)",
    };
    const QMetaObject &meta = Mqtt::Client::staticMetaObject;
    QCOMPARE(TestSupport::ownMethods(&meta, QStringLiteral("slot public")), expectedPublic);
    QCOMPARE(TestSupport::ownMethods(&meta, QStringLiteral("slot protected")), expectedProtected);

    // A signature does not include the return type, so the lists above would not notice if publish
    // stopped returning the 16-bit packet identifier. The lookup needs the normalized spelling; a
    // miss gives an invalid method, whose return type does not match either.
    const QMetaMethod publish = meta.method(meta.indexOfMethod("publish(Mqtt::Message)"));
    QCOMPARE(publish.returnType(), int(QMetaType::UShort));
}

void TestClientMeta::connectionStateIsReadOnly()
{
    Mqtt::Client client;
    // setProperty also returns false for an undeclared name, which it then stores as a dynamic
    // property. The reads that follow therefore confirm that the state itself has not moved.
    QVERIFY(!client.setProperty("_connectionState", int(Mqtt::STATE_CONNECTED)));
    QCOMPARE(client.connectionState(), Mqtt::STATE_INIT);
    QCOMPARE(client.property("_connectionState").value<Mqtt::ConnectionState>(), Mqtt::STATE_INIT);

    client.clientInit(QStringLiteral("127.0.0.1"), TestSupport::freeLoopbackPort());
    client.connectToHost();
    // Read before the event loop runs again, so no outcome of the connection attempt can have
    // arrived: connectToHost must set the state before it returns.
    QCOMPARE(client.property("_connectionState").value<Mqtt::ConnectionState>(),
             Mqtt::STATE_CONNECTING);
    client.disconnectFromHost();
}

void TestClientMeta::propertiesForwardToSettings()
{
    Mqtt::Client client;
    // Needed before the reconnect settings: without a clientInit, setAutoReconnect and
    // setAutoReconnectInterval leave the values at false and 0, as
    // operationsBeforeClientInitDoNothing shows.
    client.clientInit();
    QVERIFY(client.setProperty("_port", QVariant::fromValue<quint16>(8883)));
    QVERIFY(client.setProperty("_hostName", QStringLiteral("broker")));
    QVERIFY(client.setProperty("_keepAlive", QVariant::fromValue<quint16>(60)));
    QVERIFY(client.setProperty("_version", QVariant::fromValue(Mqtt::V3_1_1)));
    QVERIFY(client.setProperty("_autoReconnect", true));
    QVERIFY(client.setProperty("_autoReconnectInterval", 1234));
    QVERIFY(client.setProperty("_willQos", QVariant::fromValue<quint8>(2)));
    QVERIFY(
        client.setProperty("_host", QVariant::fromValue(QHostAddress(QStringLiteral("10.1.2.3")))));
    QCOMPARE(client.port(), quint16(8883));
    // _host was written after _hostName, so this also shows that setting an address does not clear
    // the name.
    QCOMPARE(client.hostName(), QStringLiteral("broker"));
    QCOMPARE(client.keepAlive(), quint16(60));
    QCOMPARE(client.version(), Mqtt::V3_1_1);
    QCOMPARE(client.autoReconnect(), true);
    QCOMPARE(client.autoReconnectInterval(), 1234);
    QCOMPARE(client.willQos(), quint8(2));
    QCOMPARE(client.property("_keepAlive").value<quint16>(), quint16(60));
    QCOMPARE(client.host(), QHostAddress(QStringLiteral("10.1.2.3")));
    QCOMPARE(client.property("_host").value<QHostAddress>(),
             QHostAddress(QStringLiteral("10.1.2.3")));
}

void TestClientMeta::defaults()
{
    Mqtt::Client client;
    QCOMPARE(client.host(), QHostAddress(QHostAddress::LocalHost));
    QVERIFY(client.hostName().isEmpty());
    QCOMPARE(client.port(), quint16(1883));
    QCOMPARE(client.version(), Mqtt::V3_1_0);
    // A UUID in braces: 32 hex digits, 4 hyphens and 2 braces make 38 characters.
    QCOMPARE(client.clientId().size(), 38);
    QVERIFY(client.clientId().startsWith(QLatin1Char('{')));
    QVERIFY(client.clientId().endsWith(QLatin1Char('}')));
    QCOMPARE(client.cleanSession(), false);
    QCOMPARE(client.connectionState(), Mqtt::STATE_INIT);
    QCOMPARE(client.keepAlive(), quint16(300));
    QCOMPARE(client.willQos(), quint8(0));
    QCOMPARE(client.willRetain(), false);
    QVERIFY(client.willTopic().isEmpty());
    QVERIFY(client.username().isEmpty());
    QVERIFY(client.password().isEmpty());

    // A second client rules out an identifier shared by all instances; a broker drops the older of
    // two connections that use the same one.
    Mqtt::Client other;
    QVERIFY(client.clientId() != other.clientId());
}

void TestClientMeta::clientInitDefaults_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("host");
    QTest::addColumn<quint16>("port");

    QTest::newRow("no arguments: loopback and 1883")
        << QStringList() << "127.0.0.1" << quint16(1883);
    QTest::newRow("address only: port 1883")
        << QStringList{"10.1.2.3"} << "10.1.2.3" << quint16(1883);
    QTest::newRow("address and port") << QStringList{"::1", "1884"} << "::1" << quint16(1884);
    // QHostAddress parses address literals and does no lookup, so a name gives a null address. The
    // test also expects hostName to stay empty: clientInit does not keep the text as a name to
    // resolve later.
    QTest::newRow("a name is not an address")
        << QStringList{"broker.local"} << QString() << quint16(1883);
}

void TestClientMeta::clientInitDefaults()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, host);
    QFETCH(quint16, port);

    // Through the meta-object, so each of the three listed forms is used.
    Mqtt::Client client;
    // Values that no row expects. The defaults are already loopback and 1883, so without these two
    // lines the first row would pass even if clientInit did nothing.
    client.setHost(QHostAddress("192.0.2.1"));
    client.setPort(1);
    bool invoked = false;
    if (arguments.isEmpty())
        invoked = QMetaObject::invokeMethod(&client, "clientInit");
    else if (arguments.size() == 1)
        invoked = QMetaObject::invokeMethod(&client, "clientInit", Q_ARG(QString, arguments.at(0)));
    else
        invoked = QMetaObject::invokeMethod(&client, "clientInit", Q_ARG(QString, arguments.at(0)),
                                            Q_ARG(quint16, quint16(arguments.at(1).toUShort())));
    // invokeMethod returns false when no slot matches the name and argument types, so this fails
    // if one of the shorter forms disappears.
    QVERIFY(invoked);
    QCOMPARE(client.host(), QHostAddress(host));
    QCOMPARE(client.port(), port);
    QVERIFY(client.hostName().isEmpty());
}

void TestClientMeta::emptyClientIdMakesNewUuid()
{
    Mqtt::Client client;
    client.setClientId(QStringLiteral("abc"));
    QCOMPARE(client.clientId(), QStringLiteral("abc"));

    // Each call with an empty identifier has to generate a new one, so the second call must
    // replace the first result, not keep it because it is already a UUID.
    client.setClientId(QString());
    const QString first = client.clientId();
    client.setClientId(QString());
    const QString second = client.clientId();
    for (const QString &id : {first, second}) {
        QCOMPARE(id.size(), 38);
        QVERIFY(id.startsWith(QLatin1Char('{')) && id.endsWith(QLatin1Char('}')));
    }
    QVERIFY(first != second);
}

void TestClientMeta::shortSignalFormsReceiveEveryEmission()
{
    TestSupport::ExposedClient client;
    // Over a socket that reads as connected and keeps what is written.
    client.clientInit(new Mqtt::Network(new TestSupport::FakeSocket, new TestSupport::FakeTimer),
                      QHostAddress(QHostAddress::LocalHost), 1883);
    // The string form of the signal is needed here: a member function pointer names only the full
    // signal, while the short form exists as a separate entry in the meta-object.
    QSignalSpy subscribedShort(&client, SIGNAL(subscribed(QString)));
    QSignalSpy subscribedFull(&client, SIGNAL(subscribed(QString, quint8)));
    QSignalSpy publishedShort(&client, SIGNAL(published(Mqtt::Message)));
    QSignalSpy publishedFull(&client, SIGNAL(published(Mqtt::Message, quint16)));

    // No handshake needed: the flows do not look at the connection state.
    client.subscribe(QStringLiteral("a/b"), 1);
    client.subscribe(QStringLiteral("c"));
    // A SUBACK carries the packet identifier and a return code but no topic, so the client has to
    // find the topic from the identifier. The subscriptions took 1 and 2 in call order: 00 01 01
    // answers "a/b" with QoS 1, and 00 02 00 answers "c" with QoS 0.
    client.onNetworkReceived(Mqtt::Frame(0x90, QByteArray::fromHex("000101")));
    client.onNetworkReceived(Mqtt::Frame(0x90, QByteArray::fromHex("000200")));
    client.publish(Mqtt::Message(0, QStringLiteral("t"), "hi"));
    client.publish(Mqtt::Message(0, QStringLiteral("t"), "ho"));
    client.publish(Mqtt::Message(0, QStringLiteral("t"), "q1", 1));
    // PUBACK for identifier 3. The two QoS 0 messages take no identifier, so the QoS 1 message
    // gets the next one after the subscriptions. Its published signal waits for this frame, which
    // makes it the third emission, at index 2.
    client.onNetworkReceived(Mqtt::Frame(0x40, QByteArray::fromHex("0003")));

    QCOMPARE(subscribedFull.count(), 2);
    QCOMPARE(subscribedShort.count(), 2);
    QCOMPARE(subscribedShort.at(0).at(0).toString(), QStringLiteral("a/b"));
    QCOMPARE(subscribedShort.at(1).at(0).toString(), QStringLiteral("c"));
    QCOMPARE(subscribedFull.at(0).at(1).value<quint8>(), quint8(1));
    QCOMPARE(publishedFull.count(), 3);
    QCOMPARE(publishedShort.count(), 3);
    QCOMPARE(publishedShort.at(2).at(0).value<Mqtt::Message>().payload(), QByteArray("q1"));
}

void TestClientMeta::namespaceEnums()
{
    const QMetaObject &meta = Mqtt::staticMetaObject;
    const char *names[] = {"MQTTVersion", "ConnectionState", "ClientError"};
    for (const char *name : names)
        QVERIFY2(meta.indexOfEnumerator(name) >= 0, name);
    // Enumerator values are pinned as numbers, so inserting one in the middle shows up. keyToValue
    // returns -1 for an unknown key, so a renamed key fails too.
    const QMetaEnum errors = meta.enumerator(meta.indexOfEnumerator("ClientError"));
    QCOMPARE(errors.keyToValue("MqttNoPingResponse"), 65541);
    QCOMPARE(errors.keyToValue("SocketTemporaryError"), 23);
    const QMetaEnum versions = meta.enumerator(meta.indexOfEnumerator("MQTTVersion"));
    // 4 is the protocol level that an MQTT 3.1.1 CONNECT packet carries.
    QCOMPARE(versions.keyToValue("V3_1_1"), 4);
}

void TestClientMeta::metaTypesRegistered()
{
    // Built before the lookups, so types registered during construction are known by the time
    // their names are checked.
    Mqtt::Client client;
    const char *names[] = {"Mqtt::Message",    "Mqtt::ClientError", "QAbstractSocket::SocketError",
                           "QList<QSslError>", "QSslError",         "QSslConfiguration"};
    for (const char *name : names)
        QVERIFY2(QMetaType::type(name) != QMetaType::UnknownType, name);

    // A QVariant holding the error list must be iterable.
    const QVariant errors
        = QVariant::fromValue(QList<QSslError>{QSslError(QSslError::CertificateExpired)});
    QVERIFY(errors.canConvert<QVariantList>());
    const QSequentialIterable iterable = errors.value<QSequentialIterable>();
    QCOMPARE(iterable.size(), 1);
    QCOMPARE(iterable.at(0).value<QSslError>().error(), QSslError::CertificateExpired);

    // The property reads back as a QVariant of the registered type.
    QCOMPARE(client.property("_sslConfiguration").userType(), qMetaTypeId<QSslConfiguration>());
}

// Queued delivery copies the arguments into an event, which requires metatypes for ClientError and
// the SSL error list.
void TestClientMeta::errorCrossesQueuedConnection()
{
    TestSupport::ExposedClient client;
    QObject receiver;
    QList<Mqtt::ClientError> errors;
    QList<int> sslErrorCounts;
    connect(
        &client, &Mqtt::Client::error, &receiver,
        [&errors](Mqtt::ClientError error) { errors << error; }, Qt::QueuedConnection);
    connect(
        &client, &Mqtt::Client::sslErrors, &receiver,
        [&sslErrorCounts](const QList<QSslError> &list) { sslErrorCounts << list.size(); },
        Qt::QueuedConnection);

    client.onNetworkError(QAbstractSocket::RemoteHostClosedError);
    // The slot is protected, but invokeMethod ignores C++ access. On the same thread it calls
    // directly, so both signals have been emitted when the next line runs.
    QVERIFY(QMetaObject::invokeMethod(&client, "onSslErrors",
                                      Q_ARG(QList<QSslError>, QList<QSslError>{QSslError()})));
    // Still empty because queued calls wait for the event loop, which QTRY_COMPARE then runs. This
    // proves that the delivery really was queued.
    QVERIFY(errors.isEmpty());
    QTRY_COMPARE(errors, QList<Mqtt::ClientError>{Mqtt::SocketRemoteHostClosedError});
    QTRY_COMPARE(sslErrorCounts, QList<int>{1});
}

void TestClientMeta::operationsBeforeClientInitDoNothing()
{
    TestSupport::ExposedClient client;
    QSignalSpy published(&client, &Mqtt::Client::published);
    QSignalSpy errors(&client, &Mqtt::Client::error);

    client.connectToHost();
    client.subscribe(QStringLiteral("a"));
    client.unsubscribe(QStringLiteral("a"));
    // QoS 1 matters here: a QoS 0 publish returns 0 even when the message goes out, so for the
    // next call only the published count of 0 shows that nothing happened.
    QCOMPARE(client.publish(Mqtt::Message(0, QStringLiteral("t"), "x", 1)), quint16(0));
    QCOMPARE(client.publish(Mqtt::Message(0, QStringLiteral("t"), "x")), quint16(0));
    client.setAutoReconnect(true);
    client.setAutoReconnectInterval(100);
    client.setSslConfiguration(QSslConfiguration());
    client.ignoreSslErrors();
    client.ignoreSslErrors(QList<QSslError>());
    client.disconnectFromHost();

    QCOMPARE(client.connectionState(), Mqtt::STATE_INIT);
    QCOMPARE(client.autoReconnect(), false);
    QCOMPARE(client.autoReconnectInterval(), 0);
    QCOMPARE(published.count(), 0);
    QCOMPARE(errors.count(), 0);

    // The first allocated identifier is still 1 afterwards, on a connected
    // socket.
    auto *socket = new TestSupport::FakeSocket;
    client.clientInit(new Mqtt::Network(socket, new TestSupport::FakeTimer),
                      QHostAddress(QHostAddress::LocalHost), 1883);
    // If the refused subscribe, unsubscribe and QoS 1 publish had each used up an identifier, this
    // would return 4.
    QCOMPARE(client.publish(Mqtt::Message(0, QStringLiteral("t"), "x", 1)), quint16(1));
}

// Creates a QCoreApplication without GUI, which provides the event loop that queued signals and
// QTRY_COMPARE rely on. The .moc include has to follow because the Q_OBJECT class is declared in a
// source file.
QTEST_GUILESS_MAIN(TestClientMeta)
#include "tst_client_meta.moc"
