/*
 * Checks the MQTT code's socket and timer adapters against real loopback connections and real
 * time. Each test builds its own adapter and watches the signals declared by the interface
 * classes, so it sees what a user of the interface would see. The waiting macros run the event
 * loop until a signal count is reached; without that loop neither sockets nor timers would make
 * progress.
 */
#include "mqtt/socket.h"
#include "mqtt/timer.h"

#include "tests/harness/support.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

class TestAdapters : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void newSocket();
    void sslOperationsAreInert();
    void socketConnectsAndDisconnects();
    void refusedConnectionReportsError();
    void destroyingSocketDeletesTcpSocket();
    void timerConfiguration();
    void singleShotFiresOncePerStart();
    void restartPostponesTimeout();
};

void TestAdapters::initTestCase()
{
    // QSignalSpy keeps arguments as QVariant, so the enum has to be a registered type before
    // refusedConnectionReportsError() reads it back.
    qRegisterMetaType<QAbstractSocket::SocketError>();
}

void TestAdapters::newSocket()
{
    Mqtt::Socket socket;
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QVERIFY(qobject_cast<QTcpSocket *>(socket.device()));
    // As a child object the device is deleted with the socket, which
    // destroyingSocketDeletesTcpSocket() checks.
    QCOMPARE(socket.device()->parent(), &socket);
    QCOMPARE(socket.metaObject()->className(), "Mqtt::Socket");
    QCOMPARE(socket.metaObject()->superClass()->className(), "Mqtt::SocketInterface");
}

void TestAdapters::sslOperationsAreInert()
{
    Mqtt::Socket socket;
    QSignalSpy sslErrors(&socket, &Mqtt::SocketInterface::sslErrors);
    QCOMPARE(socket.sslConfiguration(), QSslConfiguration());

    QSslConfiguration configuration;
    // A depth of 3 makes this differ from a default configuration, so a setter that stored it
    // would fail the comparison below.
    configuration.setPeerVerifyDepth(3);
    socket.setSslConfiguration(configuration);
    socket.ignoreSslErrors();
    socket.ignoreSslErrors({QSslError(QSslError::SelfSignedCertificate)});

    QCOMPARE(socket.sslConfiguration(), QSslConfiguration());
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(sslErrors.count(), 0);
}

void TestAdapters::socketConnectsAndDisconnects()
{
    QTcpServer server;
    QVERIFY(server.listen(QHostAddress::LocalHost, 0));

    Mqtt::Socket socket;
    QSignalSpy connected(&socket, &Mqtt::SocketInterface::connected);
    QSignalSpy disconnected(&socket, &Mqtt::SocketInterface::disconnected);

    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), server.serverPort());
    QTRY_COMPARE(connected.count(), 1);
    QCOMPARE(socket.state(), QAbstractSocket::ConnectedState);
    // The client may be connected before the server's event loop has accepted the connection, so
    // nextPendingConnection() could still return null without this wait.
    QTRY_VERIFY(server.hasPendingConnections());
    QTcpSocket *peer = server.nextPendingConnection();

    peer->disconnectFromHost();
    QTRY_COMPARE(disconnected.count(), 1);
    QCOMPARE(socket.state(), QAbstractSocket::UnconnectedState);

    // By name as well.
    socket.connectToHost(QStringLiteral("127.0.0.1"), server.serverPort());
    // The spies count from the start of the test, so 2 means the same socket object connected a
    // second time.
    QTRY_COMPARE(connected.count(), 2);
    socket.disconnectFromHost();
    QTRY_COMPARE(disconnected.count(), 2);
}

void TestAdapters::refusedConnectionReportsError()
{
    const TestSupport::ReservedPort reserved;
    const quint16 port = reserved.port();
    QVERIFY(port != 0);

    Mqtt::Socket socket;
    QSignalSpy errors(&socket,
                      QOverload<QAbstractSocket::SocketError>::of(&Mqtt::SocketInterface::error));
    socket.connectToHost(QHostAddress(QHostAddress::LocalHost), port);

    QTRY_COMPARE(errors.count(), 1);
    QCOMPARE(errors.first().first().value<QAbstractSocket::SocketError>(),
             QAbstractSocket::ConnectionRefusedError);
    QCOMPARE(socket.error(), QAbstractSocket::ConnectionRefusedError);
}

void TestAdapters::destroyingSocketDeletesTcpSocket()
{
    auto *socket = new Mqtt::Socket;
    // QPointer turns null when its object is destroyed, so it can be tested after the delete
    // without touching freed memory.
    QPointer<QIODevice> device = socket->device();
    QVERIFY(device);
    delete socket;
    QVERIFY(device.isNull());
}

void TestAdapters::timerConfiguration()
{
    Mqtt::Timer timer;
    QCOMPARE(timer.metaObject()->className(), "Mqtt::Timer");
    QCOMPARE(timer.isSingleShot(), false);
    timer.setSingleShot(true);
    timer.setInterval(1234);
    QCOMPARE(timer.isSingleShot(), true);
    QCOMPARE(timer.interval(), 1234);
}

void TestAdapters::singleShotFiresOncePerStart()
{
    Mqtt::Timer timer;
    timer.setSingleShot(true);
    timer.setInterval(20);
    QSignalSpy timeouts(&timer, &Mqtt::TimerInterface::timeout);

    timer.start();
    QTRY_COMPARE(timeouts.count(), 1);
    // wait() returns false when no signal comes; 150 ms is more than seven intervals, enough to
    // expose a repeating timer.
    QVERIFY(!timeouts.wait(150));

    timer.start();
    QTRY_COMPARE(timeouts.count(), 2);
    timer.start();
    timer.stop();
    QVERIFY(!timeouts.wait(150));
}

void TestAdapters::restartPostponesTimeout()
{
    Mqtt::Timer timer;
    timer.setSingleShot(true);
    timer.setInterval(500);
    QSignalSpy timeouts(&timer, &Mqtt::TimerInterface::timeout);

    QElapsedTimer clock;
    clock.start();
    timer.start();
    // The restart falls about 150 ms into the 500 ms countdown. Were it ignored, the timeout would
    // come some 350 ms after the second start, below the 475 ms limit.
    QVERIFY(!timeouts.wait(150));
    const qint64 restartedAt = clock.elapsed();
    timer.start();
    QTRY_COMPARE(timeouts.count(), 1);
    // The countdown began again at the second start, not at the first. A
    // load can only make it later; a coarse timer may fire up to 5 % early.
    QVERIFY2(
        clock.elapsed() - restartedAt >= 475,
        qPrintable(
            QStringLiteral("fired %1 ms after the restart").arg(clock.elapsed() - restartedAt)));
    // Longer than one interval, so a second timeout from either start would show up.
    QVERIFY(!timeouts.wait(600));
}

QTEST_GUILESS_MAIN(TestAdapters)
#include "tst_adapters.moc"
