/*
 * Drives an MQTT Network through its whole life: cutting a byte stream into frames, sending,
 * losing the link and connecting again. Most tests put it on a fake socket and timer, so that
 * bytes, socket states and loss signals come from the test by hand and in a chosen order; the last
 * ones use real loopback TCP. Bytes fed to the fake device come back as received signals, which
 * are recorded as byte strings and compared with hex literals. A connection request is refused
 * while the link is up, so a test that connects again first needs the socket unconnected. Delivery
 * is bounded per event loop turn, so short inputs are checked right after feeding and bursts are
 * waited for.
 */
#include "mqtt/network.h"
#include "mqtt/socket.h"
#include "mqtt/timer.h"

#include "tests/harness/fakeadapters.h"
#include "tests/harness/metamethods.h"
#include "tests/harness/support.h"

#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>
#include <QVector>
#include <QtTest>

using Mqtt::Frame;
using Mqtt::Network;
using TestSupport::FakeSocket;
using TestSupport::FakeTimer;

namespace {

// A network over fake adapters that records every frame as header byte
// followed by the variable part.
struct FakeNetwork
{
    // The network becomes the parent of both fakes, as construction() checks, so nothing here
    // deletes them.
    FakeNetwork()
        : socket(new FakeSocket)
        , timer(new FakeTimer)
        , network(socket, timer)
    {
        // The lambda holds this, so the struct must stay where it was built. Qt calls receivers in
        // the order they were connected, so in a handler that a test adds later, frames already
        // contains the frame being delivered.
        QObject::connect(&network, &Network::received, [this](const Frame &frame) {
            // The length octets are not part of the record: the packet 20 02 00 00 is kept as 20
            // 00 00.
            frames.append(char(frame.header()) + frame.data());
        });
    }

    void feed(const QByteArray &bytes) { socket->feedDevice()->feed(bytes); }

    // Both pointers are declared before network because members are initialised in declaration
    // order and network's constructor receives them.
    FakeSocket *socket;
    FakeTimer *timer;
    Network network;
    QList<QByteArray> frames;
};

// Cuts bytes into reads of the given size, which must be positive or the loop would not advance.
// Empty input gives an empty list.
QList<QByteArray> splitEvery(const QByteArray &bytes, int size)
{
    QList<QByteArray> chunks;
    // mid() stops at the end of the data, so the last piece may be short: 2097157 bytes cut every
    // 65536 give 32 full pieces and one of 5 bytes.
    for (int i = 0; i < bytes.size(); i += size)
        chunks.append(bytes.mid(i, size));
    return chunks;
}

// fromHex() skips characters that are not hex digits, so a literal may contain spaces to set off a
// field, as in "3200017400 01".
QByteArray hex(const char *text)
{
    return QByteArray::fromHex(text);
}

} // namespace

// QtTest runs the private slots in declaration order and takes the rows of a test from the slot of
// the same name ending in _data, so a new test must be declared here to run. Each test builds its
// own Network, so none depends on what another left behind.
class TestNetwork : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void metaObjects_data();
    void metaObjects();

    // Receive state machine over a fake socket.
    void receive_data();
    void receive();
    void frameCompletesOnlyWithItsLastByte();
    void deliveredFrameKeepsItsBytes();
    void receiverMaySendFromItsHandler();
    void connectDiscardsPartialPacket_data();
    void connectDiscardsPartialPacket();
    void disconnectionKeepsPartialPacket();
    void fifthLengthOctetClosesConnection_data();
    void fifthLengthOctetClosesConnection();
    void bufferFollowsArrivedBytes();
    void nothingTakenAfterDisconnectionAsked();
    void framesBeforePeerCloseDelivered_data();
    void framesBeforePeerCloseDelivered();
    void connectOnLiveLinkKeepsInput_data();
    void connectOnLiveLinkKeepsInput();
    void closeEndsWhenPeerDoesNotRead_data();
    void closeEndsWhenPeerDoesNotRead();
    void packetOverLimitReadPast_data();
    void packetOverLimitReadPast();
    void attemptHandlerCalledPerAttempt();
    void deletedFromItsOwnSignal_data();
    void deletedFromItsOwnSignal();
    void eventLoopRunsBetweenFrames();
    void slowReceiverGetsOneFramePerTurn();
    void unreadWritesDropTheLink();

    // Sending, settings and reconnection over fake adapters.
    void sendFrameOnlyWhenConnected_data();
    void sendFrameOnlyWhenConnected();
    void construction();
    void reconnectionSchedule_data();
    void reconnectionSchedule();
    void reconnectUsesStoredEndpoint();
    void staleReconnectionTimerIgnored();
    void sslOperationsForwarded();

    // Real loopback sockets.
    void loopbackConnectAndExchange_data();
    void loopbackConnectAndExchange();
    void sendFrameUnconnectedWritesNothing();
    void refusedWithoutAutoReconnect();
    void refusedRetriesUntilBrokerListens();
    void disconnectFromHostReconnects();
};

void TestNetwork::initTestCase()
{
    // QSignalSpy keeps signal arguments as QVariant, which needs the type known to the meta-type
    // system; the tests that read the error code back from a spy rely on it.
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

void TestNetwork::metaObjects_data()
{
    QTest::addColumn<const QMetaObject *>("metaObject");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QString>("base");
    QTest::addColumn<QStringList>("methods");

    // Used for two rows: the interface declares these slots and Network declares them again, so
    // both meta-objects list them as their own.
    const QStringList publicSlots = {
        QStringLiteral("slot public connectToHost(QHostAddress,ushort)"),
        QStringLiteral("slot public connectToHost(QString,ushort)"),
        QStringLiteral("slot public disconnectFromHost()"),
        QStringLiteral("slot public ignoreSslErrors()"),
    };

    QTest::newRow("SocketInterface")
        << &Mqtt::SocketInterface::staticMetaObject << "Mqtt::SocketInterface"
        << "QObject"
        << QStringList{QStringLiteral("signal public connected()"),
                       QStringLiteral("signal public disconnected()"),
                       QStringLiteral("signal public error(QAbstractSocket::SocketError)"),
                       QStringLiteral("signal public sslErrors(QList<QSslError>)")};
    // The empty list states that the class adds no signal or slot to those of its base.
    QTest::newRow("Socket") << &Mqtt::Socket::staticMetaObject << "Mqtt::Socket"
                            << "Mqtt::SocketInterface" << QStringList();
    QTest::newRow("TimerInterface")
        << &Mqtt::TimerInterface::staticMetaObject << "Mqtt::TimerInterface"
        << "QObject" << QStringList{QStringLiteral("signal public timeout()")};
    QTest::newRow("Timer") << &Mqtt::Timer::staticMetaObject << "Mqtt::Timer"
                           << "Mqtt::TimerInterface" << QStringList();
    QTest::newRow("NetworkInterface")
        << &Mqtt::NetworkInterface::staticMetaObject << "Mqtt::NetworkInterface"
        << "QObject"
        << QStringList{QStringLiteral("signal public connected()"),
                       QStringLiteral("signal public disconnected()"),
                       QStringLiteral("signal public received(Mqtt::Frame)"),
                       QStringLiteral("signal public error(QAbstractSocket::SocketError)"),
                       QStringLiteral("signal public sslErrors(QList<QSslError>)")}
            + publicSlots;
    // String lists are compared in order, so moving a slot's declaration in the header fails this
    // row even if its behaviour stays the same.
    QTest::newRow("Network") << &Mqtt::Network::staticMetaObject << "Mqtt::Network"
                             << "Mqtt::NetworkInterface"
                             << publicSlots
            + QStringList{
                QStringLiteral("slot protected onSocketError(QAbstractSocket::SocketError)"),
                QStringLiteral("slot protected onSocketReadReady()"),
                QStringLiteral("slot protected onDisconnected()"),
                QStringLiteral("slot protected connectToHost()")};
}

// Class names and the signals and slots each class adds, in meta-object order;
// none declares properties or enumerations.
void TestNetwork::metaObjects()
{
    QFETCH(const QMetaObject *, metaObject);
    QFETCH(QString, className);
    QFETCH(QString, base);
    QFETCH(QStringList, methods);

    QCOMPARE(QString::fromLatin1(metaObject->className()), className);
    QCOMPARE(QString::fromLatin1(metaObject->superClass()->className()), base);
    QCOMPARE(TestSupport::ownMethods(metaObject), methods);
    // The count includes inherited properties and the offset is the number inherited, so equal
    // values mean that the class adds none. A direct child of QObject has 1 for both, because of
    // objectName.
    QCOMPARE(metaObject->propertyCount(), metaObject->propertyOffset());
    QCOMPARE(metaObject->enumeratorCount(), metaObject->enumeratorOffset());
}

// Each row gives the reads in the order they arrive and the frames they must produce, written as
// the header byte followed by the body.
void TestNetwork::receive_data()
{
    QTest::addColumn<QList<QByteArray>>("reads");
    QTest::addColumn<QList<QByteArray>>("frames");

    const QByteArray suback = hex("20020000");
    QTest::newRow("whole packet in one read")
        << QList<QByteArray>{suback} << QList<QByteArray>{suback.left(1) + hex("0000")};
    // The header, the length and both body bytes each come alone, so the state between any two
    // bytes has to survive until the next read.
    QTest::newRow("one byte per read") << splitEvery(suback, 1) << QList<QByteArray>{hex("200000")};
    // No body byte follows to complete such a packet, so the length byte itself has to trigger the
    // delivery.
    QTest::newRow("zero-length packet emitted on its length byte")
        << QList<QByteArray>{hex("d000")} << QList<QByteArray>{hex("d0")};
    QTest::newRow("two packets in one read, in order")
        << QList<QByteArray>{hex("9003000100d000")}
        << QList<QByteArray>{hex("90000100"), hex("d0")};
    QTest::newRow("three zero-length packets in one read")
        << QList<QByteArray>{hex("c000d000e000")}
        << QList<QByteArray>{hex("c0"), hex("d0"), hex("e0")};
    // The type is not checked at this level: f0 01 aa gives a frame with header f0, and 00 01 ff
    // one with header 00.
    QTest::newRow("unknown packet type still a frame")
        << QList<QByteArray>{hex("f001aa0001ff")} << QList<QByteArray>{hex("f0aa"), hex("00ff")};
    // The third read, 41 d0, ends the first packet and holds the header of the second, whose
    // length comes in the fourth read.
    QTest::newRow("packet boundary inside a read")
        << QList<QByteArray>{hex("3003"), hex("0001"), hex("41d0"), hex("00")}
        << QList<QByteArray>{hex("30000141"), hex("d0")};

    const QByteArray payload200(200, 'p');
    // The length 200 takes two octets of seven bits each, low part first: c8 carries 72 plus the
    // continuation bit, 01 carries 1, and 72 + 1 * 128 = 200.
    const QByteArray publish200 = hex("30c801") + payload200;
    QTest::newRow("200-byte payload in one read")
        << QList<QByteArray>{publish200} << QList<QByteArray>{hex("30") + payload200};
    QTest::newRow("200-byte payload in 7-byte pieces")
        << splitEvery(publish200, 7) << QList<QByteArray>{hex("30") + payload200};

    // 128 * 128 * 128 = 2097152 is the smallest length that needs four octets: 80 80 80 01 is
    // three zero groups and a 1.
    const QByteArray payload4 = QByteArray(2097152, 'L');
    QTest::newRow("four-octet length, 2 MiB in 64 KiB pieces")
        << splitEvery(hex("3080808001") + payload4, 65536)
        << QList<QByteArray>{hex("30") + payload4};
}

void TestNetwork::receive()
{
    QFETCH(QList<QByteArray>, reads);
    QFETCH(QList<QByteArray>, frames);

    // The rows hold at most three frames, few enough to be delivered inside feed(), so the result
    // is compared without running the event loop.
    FakeNetwork fake;
    for (const QByteArray &read : reads)
        fake.feed(read);

    // QCOMPARE leaves the function on a mismatch, which keeps at(i) in range in the loop below.
    QCOMPARE(fake.frames.size(), frames.size());
    for (int i = 0; i < frames.size(); ++i)
        QVERIFY2(fake.frames.at(i) == frames.at(i),
                 qPrintable(QStringLiteral("frame %1 differs").arg(i)));
    // None of these inputs, the unknown packet types included, may make the network end the
    // connection.
    QCOMPARE(fake.socket->disconnectCount, 0);
}

void TestNetwork::frameCompletesOnlyWithItsLastByte()
{
    FakeNetwork fake;
    // The header announces 200 body bytes and 199 arrive.
    fake.feed(hex("30c801") + QByteArray(199, 'p'));
    QCOMPARE(fake.frames.size(), 0);
    // The last byte differs from the rest, so the comparison shows that it ends up in the frame,
    // once and in last place.
    fake.feed("q");
    QCOMPARE(fake.frames.size(), 1);
    QCOMPARE(fake.frames.first(), hex("30") + QByteArray(199, 'p') + "q");
}

void TestNetwork::deliveredFrameKeepsItsBytes()
{
    // A copied Frame has to stay valid after the handler returns. The second body has the same
    // length as the first, so a frame that still pointed into a reused receive buffer would read
    // xyz in place of abc.
    FakeNetwork fake;
    QList<Frame> kept;
    QObject::connect(&fake.network, &Network::received,
                     [&kept](const Frame &frame) { kept.append(frame); });

    // The first read also carries the header and length of the second packet; its body comes with
    // the next read.
    fake.feed(hex("3003616263") + hex("3003"));
    fake.feed(hex("78797a"));

    QCOMPARE(kept.size(), 2);
    QCOMPARE(kept.at(0).data(), QByteArray("abc"));
    QCOMPARE(kept.at(1).data(), QByteArray("xyz"));
}

void TestNetwork::receiverMaySendFromItsHandler()
{
    FakeNetwork fake;
    // The answer is written while the second packet of the same read still waits, so sending must
    // not disturb the receive state. Each answer is 40 01 followed by the header byte of the frame
    // it answers.
    QObject::connect(&fake.network, &Network::received, [&fake](const Frame &frame) {
        Frame answer(0x40);
        answer.writeByte(frame.header());
        fake.network.sendFrame(answer);
    });

    fake.feed(hex("3001aad000"));

    QCOMPARE(fake.frames, (QList<QByteArray>{hex("30aa"), hex("d0")}));
    // The answers leave in the order of the frames: 40 01 30 for the first, 40 01 d0 for the
    // second.
    QCOMPARE(fake.socket->feedDevice()->written(), hex("400130") + hex("4001d0"));
}

void TestNetwork::connectDiscardsPartialPacket_data()
{
    // Selects which of the three ways to connect is used; each has to reset the receive state.
    QTest::addColumn<int>("form");
    QTest::newRow("by address") << 0;
    QTest::newRow("by name") << 1;
    QTest::newRow("reconnection timer") << 2;
}

void TestNetwork::connectDiscardsPartialPacket()
{
    QFETCH(int, form);

    FakeNetwork fake;
    // Five body bytes are announced and three arrive, so two are outstanding. If the partial
    // packet outlived the new connection, the next bytes d0 00 would be taken for those two and
    // come out as 30 00 01 61 d0 00.
    fake.feed(hex("3005000161"));
    // Every form connects a socket whose link is gone.
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    if (form == 0)
        fake.network.connectToHost(QHostAddress(QHostAddress::LocalHost), 1883);
    else if (form == 1)
        fake.network.connectToHost(QStringLiteral("broker"), 1883);
    else
        fake.timer->fire();
    QCOMPARE(fake.socket->connectCount, 1);
    fake.socket->setState(QAbstractSocket::ConnectedState);
    fake.feed(hex("d000"));

    QCOMPARE(fake.frames, QList<QByteArray>{hex("d0")});
}

// The partial packet is dropped by the next connection, not by the disconnected signal, so a byte
// that arrives after the signal still completes it.
void TestNetwork::disconnectionKeepsPartialPacket()
{
    FakeNetwork fake;
    fake.feed(hex("300200"));
    emit fake.socket->disconnected();
    fake.feed(hex("01"));
    QCOMPARE(fake.frames, QList<QByteArray>{hex("300001")});
}

void TestNetwork::fifthLengthOctetClosesConnection_data()
{
    // The fourth length octet with its continuation bit set is enough to decide: the second row
    // ends there, without a fifth octet, and has to close the connection too. MQTT allows four
    // octets, the last of them below 80.
    QTest::addColumn<QList<QByteArray>>("reads");

    QTest::newRow("in one read, bytes after it ignored")
        << QList<QByteArray>{hex("30ffffffff7f") + hex("d000")};
    QTest::newRow("one byte per read") << splitEvery(hex("30ffffffff"), 1);
    QTest::newRow("after a good packet") << QList<QByteArray>{hex("d000") + hex("3080808080")};
}

void TestNetwork::fifthLengthOctetClosesConnection()
{
    QFETCH(QList<QByteArray>, reads);

    FakeNetwork fake;
    for (const QByteArray &read : reads)
        fake.feed(read);

    // Exactly one close is asked for, even when more bytes follow the bad length in the same read.
    QCOMPARE(fake.socket->disconnectCount, 1);
    // The packet with the bad length must not surface as a frame with an empty body.
    QVERIFY(!fake.frames.contains(hex("30")));
    QVERIFY(fake.network.receiveBufferCapacity() <= Network::MaxReserve);

    // The next connection starts clean.
    const int before = fake.frames.size();
    fake.network.connectToHost(QStringLiteral("broker"), 1883);
    // A request on a live link would be refused, so this count also shows that the drop left the
    // socket unconnected.
    QCOMPARE(fake.socket->connectCount, 1);
    fake.socket->setState(QAbstractSocket::ConnectedState);
    fake.feed(hex("e000"));
    QCOMPARE(fake.frames.size(), before + 1);
    QCOMPARE(fake.frames.last(), hex("e0"));
}

void TestNetwork::bufferFollowsArrivedBytes()
{
    FakeNetwork fake;
    // 256 MiB - 1 announced, ten bytes sent.
    fake.feed(hex("30ffffff7f") + QByteArray(10, 'x'));
    QCOMPARE(fake.frames.size(), 0);
    // The announced length comes from the peer, so it must not decide how much memory is reserved:
    // five header bytes could otherwise claim 256 MiB.
    QVERIFY2(fake.network.receiveBufferCapacity() <= Network::MaxReserve,
             qPrintable(QString::number(fake.network.receiveBufferCapacity())));

    // A real large packet still arrives whole; its buffer grows as it comes.
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    fake.network.connectToHost(QStringLiteral("broker"), 1883);
    fake.socket->setState(QAbstractSocket::ConnectedState);
    const QByteArray payload(1 << 20, 'm');
    const QList<QByteArray> reads = splitEvery(hex("3080804000") + payload, 4096);
    for (int i = 0; i < reads.size(); ++i) {
        fake.feed(reads.at(i));
        // Three reads bring 12288 bytes of about a megabyte, so the buffer must still be within
        // the first reserve; MaxReserve has to be large enough for those bytes.
        if (i == 2)
            QVERIFY(fake.network.receiveBufferCapacity() <= Network::MaxReserve);
    }
    QCOMPARE(fake.frames.size(), 1);
    QCOMPARE(fake.frames.first().size(), 1 + payload.size());
}

// Frames after the one whose receiver ended the connection, in the same read
// and in later ones, are not delivered; the next connection starts clean.
void TestNetwork::nothingTakenAfterDisconnectionAsked()
{
    FakeNetwork fake;
    // This handler runs after the recording one, so a size of 1 means that the first frame is
    // being delivered right now.
    QObject::connect(&fake.network, &Network::received, [&fake] {
        if (fake.frames.size() == 1)
            fake.network.disconnectFromHost();
    });
    // One read with a whole packet, a second whole packet and the first two bytes of a third. The
    // disconnection is asked for during the first, so the other two must be dropped.
    fake.feed(hex("3003000174") + hex("32050001740001") + hex("3001"));
    // These bytes would complete the third packet and add a fourth if the network still took
    // input.
    fake.feed(hex("00") + hex("d000"));
    QCOMPARE(fake.frames, QList<QByteArray>{hex("30000174")});
    QCOMPARE(fake.socket->disconnectCount, 1);
    // Nothing may wait in the network or in the device, since leftover bytes would be read as the
    // start of the next connection's stream.
    QCOMPARE(fake.network.pendingInput(), 0);
    QCOMPARE(fake.socket->device()->bytesAvailable(), qint64(0));

    fake.network.connectToHost(QStringLiteral("broker"), 1883);
    QCOMPARE(fake.socket->connectCount, 1);
    fake.socket->setState(QAbstractSocket::ConnectedState);
    fake.feed(hex("e000"));
    QCOMPARE(fake.frames.last(), hex("e0"));
}

void TestNetwork::framesBeforePeerCloseDelivered_data()
{
    QTest::addColumn<bool>("withError");
    QTest::newRow("error, then disconnected") << true;
    QTest::newRow("disconnected alone") << false;
}

// The peer sends a burst and closes: every frame it sent is delivered, and
// the loss (error and disconnection, in the socket's order) is told after
// the last of them; the reconnection is scheduled then.
void TestNetwork::framesBeforePeerCloseDelivered()
{
    QFETCH(bool, withError);

    // Must be more than the network delivers in one turn, so that frames are still waiting when
    // the loss is signalled; the size check after feeding confirms it.
    const int total = 200;
    QByteArray burst;
    for (int i = 0; i < total; ++i)
        burst += hex("3003000161");
    FakeNetwork fake;
    fake.network.setAutoReconnect(true);
    QStringList events;
    // Both handlers note how many frames had been delivered at that moment, which turns the order
    // of frames and loss signals into strings that can be compared.
    QObject::connect(&fake.network, &Network::error,
                     [&] { events << QStringLiteral("error after %1").arg(fake.frames.size()); });
    QObject::connect(&fake.network, &Network::disconnected, [&] {
        events << QStringLiteral("disconnected after %1").arg(fake.frames.size());
    });
    fake.feed(burst);
    QVERIFY(fake.frames.size() < total);
    // The state changes before the signals are emitted, so the network sees an unconnected socket
    // while it still holds undelivered frames.
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    if (withError)
        emit fake.socket->error(QAbstractSocket::RemoteHostClosedError);
    emit fake.socket->disconnected();
    // Neither signal may pass and no reconnection may be scheduled yet, because a new connection
    // would discard the frames still waiting.
    QCOMPARE(events, QStringList());
    QVERIFY(!fake.timer->isActive());

    const QString last = QStringLiteral("disconnected after %1").arg(total);
    // The disconnection is the last event expected, so waiting for it lets the comparison below
    // check the whole list, including its order and any duplicate.
    QTRY_VERIFY(events.contains(last));
    QStringList expected{last};
    if (withError)
        expected.prepend(QStringLiteral("error after %1").arg(total));
    QCOMPARE(events, expected);
    QCOMPARE(fake.frames.size(), total);
    QVERIFY(fake.timer->isActive());
}

void TestNetwork::connectOnLiveLinkKeepsInput_data()
{
    // Connecting and closing count as live as well: of the states used in these tests, an
    // unconnected socket is the one that accepts a request.
    QTest::addColumn<int>("form");
    QTest::addColumn<QAbstractSocket::SocketState>("state");
    QTest::newRow("by address, connected") << 0 << QAbstractSocket::ConnectedState;
    QTest::newRow("by name, connected") << 1 << QAbstractSocket::ConnectedState;
    QTest::newRow("by name, connecting") << 1 << QAbstractSocket::ConnectingState;
    QTest::newRow("by address, closing") << 0 << QAbstractSocket::ClosingState;
}

// A connection asked for while the socket's link is up is refused by the
// socket; it changes nothing, and the frames already read are delivered.
void TestNetwork::connectOnLiveLinkKeepsInput()
{
    QFETCH(int, form);
    QFETCH(QAbstractSocket::SocketState, state);

    FakeNetwork fake;
    fake.socket->setState(state);
    int attempts = 0;
    fake.network.setAttemptHandler([&attempts] { ++attempts; });
    // The request comes from inside the first delivery and names another endpoint, while the rest
    // of the read is still waiting. Later frames return early, so it is made once.
    QObject::connect(&fake.network, &Network::received, [&fake, form] {
        if (fake.frames.size() != 1)
            return;
        if (form == 0)
            fake.network.connectToHost(QHostAddress(QStringLiteral("127.0.0.2")), 1884);
        else
            fake.network.connectToHost(QStringLiteral("other"), 1884);
    });
    // Two whole packets and the first five bytes of a third, whose last two come in the next read.
    // If the refused request cleared the input, the frame ending in 02 and the start of the third
    // would be lost.
    fake.feed(hex("3205000174") + hex("0001") + hex("32050001740002") + hex("3205000174"));
    fake.feed(hex("0003"));
    QCOMPARE(fake.frames,
             (QList<QByteArray>{hex("3200017400 01"), hex("3200017400 02"), hex("3200017400 03")}));
    QCOMPARE(fake.socket->connectCount, 0);
    // The attempt handler belongs to attempts that reach the socket, so a refused request must not
    // run it.
    QCOMPARE(attempts, 0);
    QCOMPARE(fake.network.state(), state);
}

void TestNetwork::closeEndsWhenPeerDoesNotRead_data()
{
    QTest::addColumn<bool>("asked");
    // Tells whether the abort must have happened by the time the triggering call returns, or after
    // a delay.
    QTest::addColumn<bool>("abortAtOnce");
    QTest::newRow("asked: aborted after the grace time") << true << false;
    QTest::newRow("stream dropped with bytes unwritten: aborted at once") << false << true;
}

// A peer that reads nothing holds an orderly close for ever behind the bytes
// still to be written; the close still ends, and the loss is reported.
void TestNetwork::closeEndsWhenPeerDoesNotRead()
{
    QFETCH(bool, asked);
    QFETCH(bool, abortAtOnce);

    FakeNetwork fake;
    fake.network.setAutoReconnect(true);
    // With a lingering close and stalled writes the orderly close cannot finish by itself, which
    // leaves an abort as the way to end the link.
    fake.socket->lingerOnClose = true;
    fake.socket->feedDevice()->stallWrites();
    Frame ping(0xC0);
    fake.network.sendFrame(ping);
    // Checks the setup: with nothing left to write there would be nothing for the close to wait
    // behind.
    QVERIFY(fake.socket->feedDevice()->bytesToWrite() > 0);
    QSignalSpy disconnected(&fake.network, &Network::disconnected);

    if (asked) {
        fake.network.disconnectFromHost();
    } else {
        // The message is logged inside feed(), so it has to be announced first; QtTest fails the
        // test if it does not appear.
        QTest::ignoreMessage(QtCriticalMsg,
                             "mqtt: Remaining length longer than four octets, connection dropped");
        fake.feed(hex("30ffffffff"));
    }
    QCOMPARE(fake.socket->abortCount, abortAtOnce ? 1 : 0);
    // For the asked close this waits out the grace time with a margin of ten seconds for slow
    // machines; for the dropped stream it holds at the first look.
    QTRY_COMPARE_WITH_TIMEOUT(fake.socket->abortCount, 1, Network::CloseGraceMs + 10000);
    QCOMPARE(disconnected.count(), 1);
    QCOMPARE(fake.network.state(), QAbstractSocket::UnconnectedState);
    // A reconnection is scheduled in both cases: with auto-reconnect on, a close that the program
    // asked for counts as a loss too.
    QVERIFY(fake.timer->isActive());
}

void TestNetwork::packetOverLimitReadPast_data()
{
    QTest::addColumn<QByteArray>("packet");
    QTest::addColumn<int>("chunk");
    QTest::addColumn<QString>("message");

    // 8b 08 is 11 + 8 * 128 = 1035, made up of 2 bytes of topic length, 3 of topic and 1030 of
    // payload. The limit is held against this length, without the header byte and the length
    // octets.
    const QByteArray publish
        = hex("30") + hex("8b08") + hex("0003") + QByteArray("big") + QByteArray(1030, 'p');
    const QString publishMessage = QStringLiteral(
        "mqtt: Incoming PUBLISH of 1035 bytes over the limit of 1024 bytes on topic \"big\", "
        "skipped");
    QTest::newRow("PUBLISH in one read") << publish << publish.size() << publishMessage;
    QTest::newRow("PUBLISH a byte per read") << publish << 1 << publishMessage;
    // 8a 08 is 1034: 2 bytes of topic length and a topic of 0408, or 1032, bytes. The topic alone
    // passes the limit, and the message shows its first 200 characters.
    QTest::newRow("PUBLISH whose topic is longer than the limit")
        << hex("30") + hex("8a08") + hex("0408") + QByteArray(1032, 't') << 100
        << QStringLiteral("mqtt: Incoming PUBLISH of 1034 bytes over the limit of 1024 bytes on "
                          "topic \"%1\", skipped")
               .arg(QString(200, QLatin1Char('t')));
    // 81 08 is 1025, one byte over the limit. The type in the message is the upper half of the
    // header byte 90, and no topic is given for this packet.
    QTest::newRow("other packet type")
        << hex("90") + hex("8108") + QByteArray(1025, 's') << 7
        << QStringLiteral(
               "mqtt: Incoming packet of type 9 and 1025 bytes over the limit of 1024 bytes, "
               "skipped");
}

// With a largest incoming packet, a longer one is counted and discarded as it
// arrives; the frames around it are delivered, and one exactly at the limit
// is kept.
void TestNetwork::packetOverLimitReadPast()
{
    QFETCH(QByteArray, packet);
    QFETCH(int, chunk);
    QFETCH(QString, message);

    FakeNetwork fake;
    fake.network.setMaxIncomingPacketSize(1024);
    QTest::ignoreMessage(QtDebugMsg, qPrintable(message));
    // 80 08 is 1024 = 2 + 1 + 1021, exactly the limit, so this packet has to be delivered.
    const QByteArray atLimit
        = hex("30") + hex("8008") + hex("0001") + QByteArray("t") + QByteArray(1021, 'k');
    // The long packet has good ones on both sides; a skip that counted one byte too many or too
    // few would shift the framing and spoil the packets after it.
    for (const QByteArray &read : splitEvery(hex("d000") + packet + atLimit + hex("e000"), chunk))
        fake.feed(read);
    QTRY_COMPARE(fake.frames.size(), 3);
    QCOMPARE(fake.frames.at(0), hex("d0"));
    // left(1) and mid(3) leave out the two length octets, as the recorded frames do.
    QCOMPARE(fake.frames.at(1), atLimit.left(1) + atLimit.mid(3));
    QCOMPARE(fake.frames.at(2), hex("e0"));
    QCOMPARE(fake.socket->disconnectCount, 0);
    // The skipped bytes are not collected, so the buffer stays within its first reserve.
    QVERIFY(fake.network.receiveBufferCapacity() <= Network::MaxReserve);
}

// The handler runs for each attempt that reaches the socket, and only then.
void TestNetwork::attemptHandlerCalledPerAttempt()
{
    FakeNetwork fake;
    QStringList seen;
    // Notes the socket's connect count and the number of earlier calls. The first entry has to be
    // "0 connects: 0", which shows that the handler runs before the socket is told to connect.
    fake.network.setAttemptHandler([&] {
        seen << QStringLiteral("%1 connects: %2").arg(fake.socket->connectCount).arg(seen.size());
    });
    fake.network.connectToHost(QStringLiteral("broker"), 1883); // the link is up: refused
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    fake.network.connectToHost(QStringLiteral("broker"), 1883);
    // An attempt made by the reconnection timer runs the handler in the same way as one made by a
    // call.
    fake.timer->fire();
    fake.socket->setState(QAbstractSocket::ConnectedState);
    fake.timer->fire(); // a stale timer: nothing to do
    QCOMPARE(seen, (QStringList{QStringLiteral("0 connects: 0"), QStringLiteral("1 connects: 1")}));
    QCOMPARE(fake.socket->connectCount, 2);
}

void TestNetwork::deletedFromItsOwnSignal_data()
{
    // A signal index selects the signal. indexOfSignal() needs the normalised signature and
    // returns -1 for a misspelt one, which the test would treat as the error row.
    QTest::addColumn<int>("signalIndex");
    const QMetaObject &meta = Network::staticMetaObject;
    QTest::newRow("received") << meta.indexOfSignal("received(Mqtt::Frame)");
    QTest::newRow("disconnected") << meta.indexOfSignal("disconnected()");
    QTest::newRow("error") << meta.indexOfSignal("error(QAbstractSocket::SocketError)");
}

// A receiver that deletes the network: the handler that emitted returns
// without touching it (the sanitizer build reports any access).
void TestNetwork::deletedFromItsOwnSignal()
{
    QFETCH(int, signalIndex);

    auto *socket = new FakeSocket;
    auto *timer = new FakeTimer;
    // QPointer turns null when the network is destroyed, which the checks below use both to stop
    // emitting and to confirm the deletion.
    QPointer<Network> network = new Network(socket, timer);
    network->setAutoReconnect(true);
    // Serves as the context object of the connection, so the lambda is not tied to the life of the
    // network it deletes.
    QObject deleter;
    int calls = 0;
    const auto remove = [&network, &calls] {
        ++calls;
        delete network.data();
    };
    if (signalIndex == Network::staticMetaObject.indexOfSignal("received(Mqtt::Frame)"))
        QObject::connect(network.data(), &Network::received, &deleter, remove);
    else if (signalIndex == Network::staticMetaObject.indexOfSignal("disconnected()"))
        QObject::connect(network.data(), &Network::disconnected, &deleter, remove);
    else
        QObject::connect(network.data(), &Network::error, &deleter, remove);

    QPointer<FakeSocket> socketAlive(socket);
    // Two packets in one read: in the received row the network is gone after the first, so the
    // loop that delivers frames has to stop there, and calls stays at 1.
    socket->feedDevice()->feed(hex("d000d000"));
    // The remaining signals are sent while the network still exists. In the disconnected row the
    // error passes first without deleting anything.
    if (network)
        emit socket->error(QAbstractSocket::RemoteHostClosedError);
    if (network)
        emit socket->disconnected();
    QVERIFY(network.isNull());
    QCOMPARE(calls, 1);
    // The socket goes with the next turn of the event loop, not under its own signal.
    QTRY_VERIFY(socketAlive.isNull());
}

// A flood in one read is delivered a bounded number of frames at a time:
// timers and everything else queued run in between, and no frame is lost.
void TestNetwork::eventLoopRunsBetweenFrames()
{
    const int total = 10 * Network::MaxFramesPerTurn;
    QByteArray flood;
    for (int i = 0; i < total; ++i)
        flood += hex("3003000161");

    FakeNetwork fake;
    // -1 means that the timer has not run, which tells this case apart from a timer that ran
    // before the first frame.
    int framesWhenTimerRan = -1;
    // Queued before the bytes are fed, so it is due in the first turn of the event loop. If all
    // frames were delivered in one go it would note the full total.
    QTimer::singleShot(0,
                       [&fake, &framesWhenTimerRan] { framesWhenTimerRan = fake.frames.size(); });
    fake.feed(flood);
    // This is the share delivered inside feed() itself, before the event loop has run.
    QVERIFY2(!fake.frames.isEmpty() && fake.frames.size() <= Network::MaxFramesPerTurn,
             qPrintable(QString::number(fake.frames.size())));
    QTRY_COMPARE(fake.frames.size(), total);
    QVERIFY2(framesWhenTimerRan >= 0 && framesWhenTimerRan < total,
             qPrintable(QString::number(framesWhenTimerRan)));
    // QVector supplies the constructor that fills a list with equal elements; each frame is the
    // header 30 and the body 00 01 61.
    QCOMPARE(fake.frames,
             QList<QByteArray>() << QVector<QByteArray>(total, hex("30000161")).toList());
    QCOMPARE(fake.network.pendingInput(), 0);

    // The real socket holds back what is not read yet, so TCP slows the sender.
    Network real;
    // The QTcpSocket sits below the network's own socket object; findChild() searches the whole
    // tree of children.
    QTcpSocket *socket = real.findChild<QTcpSocket *>();
    QVERIFY(socket);
    QCOMPARE(socket->readBufferSize(), Mqtt::Socket::ReadBufferSize);
}

// A peer that never reads: once more than the backlog limit waits to be
// written, the link is dropped at once (an orderly close would wait behind
// those bytes for ever) and nothing more is written.
// A receiver that takes long gets one frame per turn of the event loop.
void TestNetwork::slowReceiverGetsOneFramePerTurn()
{
    FakeNetwork fake;
    // Each delivery takes longer than the time allowed for one turn, so the time limit ends the
    // turn after a single frame, well before the limit on the number of frames.
    QObject::connect(&fake.network, &Network::received,
                     [] { QTest::qSleep(Network::MaxTurnMs + 5); });
    int framesWhenTimerRan = -1;
    QTimer::singleShot(0,
                       [&fake, &framesWhenTimerRan] { framesWhenTimerRan = fake.frames.size(); });
    fake.feed(hex("d000d000d000"));
    QCOMPARE(fake.frames.size(), 1);
    QTRY_COMPARE(fake.frames.size(), 3);
    // The timer was queued first, so it must have run after the first frame and before the third.
    QVERIFY2(framesWhenTimerRan >= 1 && framesWhenTimerRan < 3,
             qPrintable(QString::number(framesWhenTimerRan)));
}

// A peer that never reads: a backlog over the limit from which nothing
// leaves for a check interval drops the link at once (an orderly close would
// wait behind those bytes for ever), and nothing more is written. A single
// frame over the limit is written whole: it is its draining that counts.
void TestNetwork::unreadWritesDropTheLink()
{
    FakeNetwork fake;
    fake.socket->feedDevice()->stallWrites();
    Frame big(0x30);
    // One byte over the backlog limit in a single frame, with writes stalled so that nothing
    // drains.
    big.writeRaw(QByteArray(int(Network::MaxWriteBacklog) + 1, 'w'));
    fake.network.sendFrame(big);
    const QByteArray written = fake.socket->feedDevice()->written();
    // One header byte, three length octets and the body. Three octets cover bodies of 16384 to
    // 2097151 bytes, so the sum holds while the limit stays in that range.
    QCOMPARE(written.size(), 1 + 3 + int(Network::MaxWriteBacklog) + 1);
    // Being over the limit is not enough to drop the link; the interval without progress has to
    // pass first.
    QCOMPARE(fake.socket->abortCount, 0);
    QTest::ignoreMessage(QtCriticalMsg,
                         "mqtt: Broker does not read what is sent to it, connection dropped");
    // The wait follows the check interval, with ten seconds of margin.
    QTRY_COMPARE_WITH_TIMEOUT(fake.socket->abortCount, 1, Network::BacklogCheckMs + 10000);
    Frame ping(0xC0);
    fake.network.sendFrame(ping);
    QCOMPARE(fake.socket->feedDevice()->written(), written);

    // The next connection writes again.
    fake.socket->feedDevice()->clearWritten();
    // The request is accepted because the abort left the socket unconnected. It also has to lift
    // the stop on writing, or the ping below would not go out.
    fake.network.connectToHost(QStringLiteral("broker"), 1883);
    fake.socket->setState(QAbstractSocket::ConnectedState);
    fake.network.sendFrame(ping);
    QCOMPARE(fake.socket->feedDevice()->written(), hex("c000"));
}

void TestNetwork::sendFrameOnlyWhenConnected_data()
{
    // Frames are written in the connected state alone; in the other four states sendFrame() leaves
    // the device untouched.
    QTest::addColumn<QAbstractSocket::SocketState>("state");
    QTest::addColumn<QByteArray>("written");

    QTest::newRow("connected") << QAbstractSocket::ConnectedState << hex("c000");
    QTest::newRow("unconnected") << QAbstractSocket::UnconnectedState << QByteArray();
    QTest::newRow("looking up host") << QAbstractSocket::HostLookupState << QByteArray();
    QTest::newRow("connecting") << QAbstractSocket::ConnectingState << QByteArray();
    QTest::newRow("closing") << QAbstractSocket::ClosingState << QByteArray();
}

void TestNetwork::sendFrameOnlyWhenConnected()
{
    QFETCH(QAbstractSocket::SocketState, state);
    QFETCH(QByteArray, written);

    FakeNetwork fake;
    fake.socket->setState(state);
    Frame ping(0xC0);
    fake.network.sendFrame(ping);

    QCOMPARE(fake.socket->feedDevice()->written(), written);
    QCOMPARE(fake.network.isConnectedToHost(), state == QAbstractSocket::ConnectedState);
    QCOMPARE(fake.network.state(), state);
}

void TestNetwork::construction()
{
    {
        // The inner scope destroys this network before the second half, which looks at one built
        // without arguments.
        FakeNetwork fake;
        QCOMPARE(fake.socket->parent(), &fake.network);
        QCOMPARE(fake.timer->parent(), &fake.network);
        // A single-shot timer gives one attempt per loss; the next one is scheduled when that
        // attempt fails.
        QVERIFY(fake.timer->isSingleShot());
        QCOMPARE(fake.timer->interval(), 5000);
        QCOMPARE(fake.network.autoReconnect(), false);
        QCOMPARE(fake.network.autoReconnectInterval(), 5000);

        fake.network.setAutoReconnectInterval(10000);
        QCOMPARE(fake.network.autoReconnectInterval(), 10000);
        // The interval is passed on to the timer at once, not at the next loss.
        QCOMPARE(fake.timer->interval(), 10000);
    }

    // Declared outside the scope below so that they outlive the network and can show that its
    // children went with it.
    QPointer<QObject> socket;
    QPointer<QObject> timer;
    {
        Network network;
        const QList<Mqtt::SocketInterface *> sockets
            = network.findChildren<Mqtt::SocketInterface *>();
        const QList<Mqtt::TimerInterface *> timers = network.findChildren<Mqtt::TimerInterface *>();
        QCOMPARE(sockets.size(), 1);
        QCOMPARE(timers.size(), 1);
        // QCOMPARE compares two const char * by their text, not by address.
        QCOMPARE(sockets.first()->metaObject()->className(), "Mqtt::Socket");
        QCOMPARE(timers.first()->metaObject()->className(), "Mqtt::Timer");
        QVERIFY(timers.first()->isSingleShot());
        QCOMPARE(timers.first()->interval(), 5000);
        QCOMPARE(network.state(), QAbstractSocket::UnconnectedState);
        socket = sockets.first();
        timer = timers.first();
    }
    QVERIFY(socket.isNull());
    QVERIFY(timer.isNull());
}

void TestNetwork::reconnectionSchedule_data()
{
    QTest::addColumn<bool>("autoReconnect");
    // One failure brings two signals, error and then disconnected, and each starts the timer,
    // hence 2 when auto-reconnect is on. The second start replaces the first, so a single attempt
    // follows.
    QTest::addColumn<int>("starts");

    QTest::newRow("auto-reconnect off: nothing scheduled") << false << 0;
    QTest::newRow("auto-reconnect on: every loss restarts the timer") << true << 2;
}

void TestNetwork::reconnectionSchedule()
{
    QFETCH(bool, autoReconnect);
    QFETCH(int, starts);

    FakeNetwork fake;
    fake.network.setAutoReconnect(autoReconnect);
    QSignalSpy errors(&fake.network, &Network::error);
    QSignalSpy disconnections(&fake.network, &Network::disconnected);

    // The attempt at the end needs an unconnected socket, since the timer leaves a connected one
    // alone.
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    emit fake.socket->error(QAbstractSocket::RemoteHostClosedError);
    emit fake.socket->disconnected();

    QCOMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::RemoteHostClosedError);
    QCOMPARE(disconnections.count(), 1);
    QCOMPARE(fake.timer->startCount, starts);

    // Turning it off leaves a scheduled attempt alone; the timer still reconnects.
    fake.network.setAutoReconnect(false);
    // The timer runs in the row where the loss started it, and switching the setting off has not
    // stopped it.
    QCOMPARE(fake.timer->isActive(), autoReconnect);
    const int connects = fake.socket->connectCount;
    // The slot behind the timer does not look at the setting, so the attempt is made in both rows.
    fake.timer->fire();
    QCOMPARE(fake.socket->connectCount, connects + 1);
}

void TestNetwork::reconnectUsesStoredEndpoint()
{
    FakeNetwork fake;
    // The state stays unconnected through the whole test, so each call and each fired timer
    // reaches the socket.
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    QSignalSpy connected(&fake.network, &Network::connected);

    const QHostAddress address(QStringLiteral("127.0.0.1"));
    fake.network.connectToHost(address, 1884);
    QCOMPARE(fake.socket->lastHost, address);
    QCOMPARE(fake.socket->lastPort, quint16(1884));

    // An empty name falls back to the stored address, with the new port.
    fake.network.connectToHost(QString(), 1885);
    QCOMPARE(fake.socket->lastHost, address);
    QCOMPARE(fake.socket->lastHostName, QString());
    QCOMPARE(fake.socket->lastPort, quint16(1885));
    // The timer has to use the endpoint of the latest call: the kept address with the new port
    // 1885.
    fake.timer->fire();
    QCOMPARE(fake.socket->lastHost, address);
    QCOMPARE(fake.socket->lastPort, quint16(1885));

    fake.network.connectToHost(QStringLiteral("broker.local"), 1886);
    fake.timer->fire();
    QCOMPARE(fake.socket->lastHostName, QStringLiteral("broker.local"));
    QCOMPARE(fake.socket->lastPort, quint16(1886));

    // An address clears the stored name.
    fake.network.connectToHost(address, 1887);
    fake.timer->fire();
    QCOMPARE(fake.socket->lastHostName, QString());
    QCOMPARE(fake.socket->lastHost, address);
    QCOMPARE(fake.socket->lastPort, quint16(1887));
    // Four calls to connectToHost() and three fired timers.
    QCOMPARE(fake.socket->connectCount, 7);

    emit fake.socket->connected();
    QCOMPARE(connected.count(), 1);

    // The request reaches the socket even though its state is still unconnected.
    fake.network.disconnectFromHost();
    QCOMPARE(fake.socket->disconnectCount, 1);
}

// A reconnection scheduled before a connection made by hand: the connection
// stops the timer, and a timer that fires anyway leaves a connected socket
// (and the packet it is receiving) alone.
void TestNetwork::staleReconnectionTimerIgnored()
{
    FakeNetwork fake;
    fake.network.setAutoReconnect(true);
    fake.socket->setState(QAbstractSocket::UnconnectedState);
    emit fake.socket->disconnected();
    QVERIFY(fake.timer->isActive());

    fake.network.connectToHost(QStringLiteral("broker"), 1883);
    QCOMPARE(fake.socket->connectCount, 1);
    fake.socket->setState(QAbstractSocket::ConnectedState);
    emit fake.socket->connected();
    QVERIFY(!fake.timer->isActive());

    // Five body bytes are announced and three arrive. A timer that connected again would discard
    // them, and 68 69 would then be read as the start of a new packet.
    fake.feed(hex("3005000174"));
    // The timer is already stopped; firing it stands for a timeout that was on its way when the
    // connection came up.
    fake.timer->fire();
    QCOMPARE(fake.socket->connectCount, 1);
    fake.feed(hex("6869"));
    QCOMPARE(fake.frames, QList<QByteArray>{hex("300001746869")});
}

void TestNetwork::sslOperationsForwarded()
{
    Network network;
    // The default socket is a plain TCP one: the SSL calls are accepted without effect, so the
    // configuration reads back as the default even after one with a depth of 2 was set.
    QCOMPARE(network.sslConfiguration(), QSslConfiguration());
    QSslConfiguration configuration;
    configuration.setPeerVerifyDepth(2);
    network.setSslConfiguration(configuration);
    network.ignoreSslErrors();
    network.ignoreSslErrors({QSslError(QSslError::CertificateExpired)});
    QCOMPARE(network.sslConfiguration(), QSslConfiguration());

    // The slots are reachable by name through the meta-object.
    QVERIFY(QMetaObject::invokeMethod(&network, "ignoreSslErrors"));
    QVERIFY(QMetaObject::invokeMethod(&network, "disconnectFromHost"));
}

void TestNetwork::loopbackConnectAndExchange_data()
{
    QTest::addColumn<bool>("byName");
    QTest::newRow("by address") << false;
    QTest::newRow("by name") << true;
}

void TestNetwork::loopbackConnectAndExchange()
{
    QFETCH(bool, byName);

    QTcpServer server;
    // Port 0 lets the system choose a free port, which serverPort() then reports.
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    Network network;
    QSignalSpy connected(&network, &Network::connected);
    QList<QByteArray> frames;
    connect(&network, &Network::received, this,
            [&frames](const Frame &frame) { frames.append(char(frame.header()) + frame.data()); });

    if (byName)
        network.connectToHost(QStringLiteral("localhost"), server.serverPort());
    else
        network.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
    QTRY_COMPARE(connected.count(), 1);
    QVERIFY(network.isConnectedToHost());
    // The client may see its connection established before the server's event loop has accepted
    // it, so the pending connection is waited for.
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();

    // The body is 2 bytes of identifier, 2 of topic length, 3 of topic and 1 final byte, which
    // gives the length octet 08.
    Frame subscribe(0x82);
    subscribe.writeUint16(1);
    subscribe.writeString(QStringLiteral("a/b"));
    subscribe.writeByte(0);
    network.sendFrame(subscribe);
    const QByteArray expected = hex("820800010003") + "a/b" + hex("00");
    // TCP may deliver the packet in pieces, so all 10 bytes are awaited before they are read.
    QTRY_COMPARE(peer->bytesAvailable(), qint64(expected.size()));
    QCOMPARE(peer->readAll(), expected);

    const QByteArray payload(100000, 'r');
    // a0 8d 06 is 32 + 13 * 128 + 6 * 16384 = 100000. A body of this size can reach the network in
    // several reads, so the framing is tested on real read boundaries.
    peer->write(hex("90030001") + hex("00") + hex("30a08d06") + payload);
    QTRY_COMPARE(frames.size(), 2);
    QCOMPARE(frames.at(0), hex("90000100"));
    QCOMPARE(frames.at(1), hex("30") + payload);

    QSignalSpy disconnected(&network, &Network::disconnected);
    peer->disconnectFromHost();
    QTRY_COMPARE(disconnected.count(), 1);
    QVERIFY(!network.isConnectedToHost());
}

void TestNetwork::sendFrameUnconnectedWritesNothing()
{
    Network network;
    Frame ping(0xC0);
    network.sendFrame(ping);
    QCOMPARE(network.state(), QAbstractSocket::UnconnectedState);
    // Nothing may be left in the real socket's write buffer either, where it could go out on a
    // later connection.
    QCOMPARE(network.findChild<QTcpSocket *>()->bytesToWrite(), qint64(0));
}

void TestNetwork::refusedWithoutAutoReconnect()
{
    // Supplies a port on which a connection is refused; 0 would mean that none could be reserved.
    const TestSupport::ReservedPort reserved;
    const quint16 port = reserved.port();
    QVERIFY(port != 0);
    Network network;
    // Short enough for six intervals to fit into the 300 ms wait at the end, so an unwanted retry
    // would show up there.
    network.setAutoReconnectInterval(50);
    QSignalSpy errors(&network, &Network::error);

    network.connectToHost(QHostAddress(QHostAddress::LocalHost), port);
    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::ConnectionRefusedError);
    // Several intervals pass without another attempt.
    QVERIFY(!errors.wait(300));
}

void TestNetwork::refusedRetriesUntilBrokerListens()
{
    TestSupport::ReservedPort reserved;
    const quint16 port = reserved.port();
    QVERIFY(port != 0);
    Network network;
    network.setAutoReconnect(true);
    network.setAutoReconnectInterval(50);
    QSignalSpy errors(&network, &Network::error);
    QSignalSpy connected(&network, &Network::connected);

    network.connectToHost(QStringLiteral("127.0.0.1"), port);
    // The first error is the attempt made by the call; two more show that a failed retry schedules
    // the next one.
    QTRY_VERIFY(errors.count() >= 3);
    QCOMPARE(connected.count(), 0);

    QTcpServer server;
    // The reservation has to be given up before the server can listen on the same port, while the
    // retries keep running against it.
    reserved.release();
    QVERIFY(server.listen(QHostAddress::LocalHost, port));
    QTRY_COMPARE(connected.count(), 1);
    QTRY_VERIFY(server.hasPendingConnections());
}

void TestNetwork::disconnectFromHostReconnects()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    // Counts connections on the server's side, to confirm that the second connected signal belongs
    // to a new TCP connection.
    QSignalSpy accepted(&server, &QTcpServer::newConnection);

    Network network;
    network.setAutoReconnect(true);
    network.setAutoReconnectInterval(50);
    QSignalSpy connected(&network, &Network::connected);
    QSignalSpy disconnected(&network, &Network::disconnected);

    network.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
    QTRY_COMPARE(connected.count(), 1);
    network.disconnectFromHost();
    QTRY_COMPARE(disconnected.count(), 1);
    // Disconnecting on request does not switch auto-reconnect off, so the network comes back after
    // the interval. A program that wants to stay disconnected has to turn it off first.
    QVERIFY(network.autoReconnect());
    QTRY_COMPARE(connected.count(), 2);
    QTRY_COMPARE(accepted.count(), 2);
}

// Creates a QCoreApplication, whose event loop the timers, sockets and QTRY waits need, without
// requiring a display. The .moc file is included because the class with Q_OBJECT is defined in
// this source file and not in a header.
QTEST_GUILESS_MAIN(TestNetwork)
#include "tst_network.moc"
