// Faults the unattended agent must survive, each with the real executable,
// a real broker and a real CUPS queue. Every case ends the same way: the
// fault is gone, a ticket request comes, the ticket is printed and the agent
// is still running. Each case is a CTest test of its own, so the slow ones
// (the agent reconnects only every 30 s) run side by side.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopedPointer>
#include <QSet>
#include <QSignalSpy>
#include <QtTest>

#include <unistd.h>

using namespace TestSupport;

namespace {

const QString StationId = QStringLiteral("print_faults");
const QString RequestTopic = TestSupport::stationRequestTopic(StationId);
const QString Subscribed = TestSupport::subscribedLine(RequestTopic);
const QString Printed = QStringLiteral("pafe printed: ");

constexpr int ConnectTimeoutMs = 15000;
// Attempts come every 30 s; one may have just gone by when the fault ends.
constexpr int ReconnectTimeoutMs = 50000;
// A peer that never answers: 60 s keep-alive, 10 s for the answer.
constexpr int SilenceTimeoutMs = 90000;
constexpr int PrintTimeoutMs = 30000;

QString numberLine(int number)
{
    return QStringLiteral("clientId \"%1\"").arg(number);
}

} // namespace

class TestFaults : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void cleanup();

    void brokerDownAtStart();
    void brokerKilledAndRestarted();
    void credentialsRefusedUntilFixed();
    void garbagePeer_data();
    void garbagePeer();
    void silentPeer();
    void otherServiceOnThePort();
    void connackFlood();
    void longTopicsCutInLog();
    void qos2ResendPrintedOnce();

    void logDirectoryNotWritable();
    void settingsReadOnly();
    void templateUnreadable();
    void queueStopped();
    void queueDeleted();

private:
    void startAgent();
    // mosquitto up, the agent configured for it and started...
    void startWithBroker();
    // ... and subscribed to its topic.
    void startConnected();
    void publish(int number);
    // Publishes request `number` and waits for its ticket: the request
    // composed, the ticket printed, the job complete in CUPS.
    void printTicket(int number);
    int printedCount() const;
    // The fault is over: a peer on the broker's port gives way to mosquitto.
    void replacePeerWithBroker(QScopedPointer<FakeBroker> &peer);
    // A scripted peer that answers the handshake, and the agent subscribed there.
    void startWithPeer(FakeBroker &peer);

    QString _mosquittoPub;
    TestSupport::Station _station;
};

void TestFaults::initTestCase()
{
    _mosquittoPub = findProgram(QStringLiteral("mosquitto_pub"));
    QVERIFY2(!_mosquittoPub.isEmpty(), "mosquitto-clients missing");
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
}

void TestFaults::init()
{
    QVERIFY2(
        _station.setUp({StationId, QStringLiteral("fault-agent"), QStringLiteral("s3cret-fault"),
                        TestSupport::Station::Queue::Null, QStringLiteral("ta-faults")}),
        qPrintable(_station.errorString()));
}

void TestFaults::cleanup()
{
    _station.tearDown();
}

// Complete settings, so that the agent has nothing to announce at start.
void TestFaults::startAgent()
{
    QVERIFY(_station.agent().start());
}

void TestFaults::startWithBroker()
{
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    CHECKED(startAgent());
}

void TestFaults::startConnected()
{
    CHECKED(startWithBroker());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
}

void TestFaults::publish(int number)
{
    QProcess pub;
    pub.setProcessChannelMode(QProcess::MergedChannels);
    pub.start(_mosquittoPub,
              {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
               QString::number(_station.broker().port()), QStringLiteral("-u"), _station.user(),
               QStringLiteral("-P"), _station.password(), QStringLiteral("-q"), QStringLiteral("1"),
               QStringLiteral("-t"), RequestTopic, QStringLiteral("-m"),
               QString::fromUtf8(ticketRequest(QStringLiteral("Faults"), number))});
    QVERIFY(pub.waitForFinished(10000));
    QVERIFY2(pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0,
             pub.readAll().constData());
}

int TestFaults::printedCount() const
{
    int count = 0;
    for (const LogEntry &entry : _station.agent().log()) {
        if (entry.text.startsWith(Printed))
            ++count;
    }
    return count;
}

void TestFaults::printTicket(int number)
{
    const int printedBefore = printedCount();
    const int jobsBefore = _station.nullQueue().completedJobCount();
    CHECKED(publish(number));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(numberLine(number)), 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(printedCount(), printedBefore + 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().completedJobCount(), jobsBefore + 1,
                              PrintTimeoutMs);
    QVERIFY(_station.agent().isRunning());
}

void TestFaults::replacePeerWithBroker(QScopedPointer<FakeBroker> &peer)
{
    const quint16 port = peer->port();
    peer.reset();
    QVERIFY(_station.broker().start(port));
}

void TestFaults::startWithPeer(FakeBroker &peer)
{
    QVERIFY(peer.listen());
    peer.answerHandshake();
    _station.writeSettings(peer.port());
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
}

// A CONNACK on an open connection ends it: no second "mqtt Connected ", no
// second subscription, heartbeat or flood of the log.
void TestFaults::connackFlood()
{
    QScopedPointer<FakeBroker> peer(new FakeBroker);
    CHECKED(startWithPeer(*peer));
    QSignalSpy closed(peer.data(), &FakeBroker::clientDisconnected);
    peer->send(FakeBroker::fromHex("20 02 00 00").repeated(50));
    QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), ConnectTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("mqtt Connected ")), 1);
    int subscribes = 0;
    for (const QByteArray &packet : peer->packets())
        subscribes += quint8(packet.at(0)) == 0x82 ? 1 : 0;
    QCOMPARE(subscribes, 1);
    QTRY_COMPARE(_station.agent().count(QStringLiteral(
                     "mqtt: CONNACK on an open connection from the broker, connection dropped")),
                 1);

    CHECKED(replacePeerWithBroker(peer));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 2, ReconnectTimeoutMs);
    CHECKED(printTicket(1));
}

// 60 KB topics from the broker: each quoted in the log by its first part
// only, so the log stays small; the agent goes on printing.
void TestFaults::longTopicsCutInLog()
{
    FakeBroker peer;
    CHECKED(startWithPeer(peer));
    constexpr int Floods = 20;
    QByteArray floods;
    // Each topic of its own, so that each is quoted (a topic that repeats is
    // quoted only a few times in 10 s).
    for (int i = 0; i < Floods; ++i) {
        const QString longTopic = RequestTopic + QLatin1Char('/') + QString::number(i)
            + QString(60000, QLatin1Char('x'));
        floods += FakeBroker::publishPacket(longTopic, ticketRequest(QStringLiteral("Faults"), 0));
    }
    peer.send(floods);
    // The identical ERR lines past the first few are counted by one line.
    const QRegularExpression leftOut(QStringLiteral(
        "^the line \"topic not correct\" came (\\d+) more times in the last 10 s: left out of "
        "the log$"));
    const auto refused = [&] {
        int total = 0;
        for (const LogEntry &entry : _station.agent().log()) {
            const QRegularExpressionMatch match = leftOut.match(entry.text);
            total += entry.text == QLatin1String("topic not correct") ? 1
                : match.hasMatch()                                    ? match.captured(1).toInt()
                                                                      : 0;
        }
        return total;
    };
    QTRY_COMPARE_WITH_TIMEOUT(refused(), Floods, PrintTimeoutMs);
    peer.send(FakeBroker::publishPacket(RequestTopic, ticketRequest(QStringLiteral("Faults"), 1)));
    QTRY_COMPARE_WITH_TIMEOUT(printedCount(), 1, PrintTimeoutMs);

    int quoted = 0;
    for (const LogEntry &entry : _station.agent().log()) {
        QVERIFY2(entry.text.size() < 1000, qPrintable(entry.text.left(100)));
        if (entry.text.startsWith(QStringLiteral("topic \""))
            && entry.text.contains(QStringLiteral("[cut, ")))
            ++quoted;
    }
    QCOMPARE(quoted, Floods);
    QVERIFY(_station.agent().logText().size() < Floods * 1000 + 20000);
}

// The broker sends a QoS 2 request again (DUP) before its PUBREL: PUBREC
// again, one ticket. The next request shows that the resend was handled.
void TestFaults::qos2ResendPrintedOnce()
{
    FakeBroker peer;
    CHECKED(startWithPeer(peer));
    const QByteArray request = ticketRequest(QStringLiteral("Faults"), 1);
    peer.send(FakeBroker::publishPacket(RequestTopic, request, 0x34, 7)
              + FakeBroker::publishPacket(RequestTopic, request, 0x3C, 7));
    peer.send(FakeBroker::publishPacket(RequestTopic, ticketRequest(QStringLiteral("Faults"), 2)));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(numberLine(2)), 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(printedCount(), 2, PrintTimeoutMs);
    QCOMPARE(_station.agent().count(numberLine(1)), 1);
    const auto pubrecs
        = [&peer] { return peer.packets().count(FakeBroker::fromHex("50 02 00 07")); };
    QTRY_COMPARE(pubrecs(), 2);
}

void TestFaults::brokerDownAtStart()
{
    // Held until the broker starts: connections are refused as if nothing
    // were there, and no other test's process can take the port meanwhile.
    ReservedPort reserved;
    const quint16 port = reserved.port();
    QVERIFY(port != 0);
    _station.writeSettings(port);
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(
        _station.agent().count(QStringLiteral("application started, ver. 1.11")), 1,
        ConnectTimeoutMs);

    // Nothing signals a broker that is not there: the outage simply lasts.
    QTest::qWait(40000);
    QVERIFY(_station.agent().isRunning());
    QCOMPARE(_station.agent().count(QStringLiteral("mqtt Connected ")), 0);
    // ... but the log says it: each attempt, and each refusal with its reason.
    QVERIFY(_station.agent().count(QStringLiteral("mqtt connecting to 127.0.0.1 port %1").arg(port))
            >= 2);
    const QString refused
        = QStringLiteral("mqtt connection to 127.0.0.1 port %1 failed: connection "
                         "refused (nothing listens on that port); next attempt at ")
              .arg(port);
    const int firstRefusal = _station.agent().indexOf(refused);
    QVERIFY(firstRefusal >= 0);
    QVERIFY(_station.agent().indexOf(refused, firstRefusal + 1) > firstRefusal);

    reserved.release();
    QVERIFY(_station.broker().start(port));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ReconnectTimeoutMs);
    CHECKED(printTicket(1));
}

void TestFaults::brokerKilledAndRestarted()
{
    CHECKED(startConnected());
    CHECKED(printTicket(1));

    _station.broker().kill();
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(QStringLiteral("mqtt Disconnected ")), 1,
                              ConnectTimeoutMs);
    QVERIFY(_station.agent().isRunning());

    QVERIFY(_station.broker().restart());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 2, ReconnectTimeoutMs);
    CHECKED(printTicket(2));
}

void TestFaults::credentialsRefusedUntilFixed()
{
    // The broker's password file has another password for the agent's user.
    _station.broker().setCredentials(_station.user(), QStringLiteral("an-older-password"));
    CHECKED(startWithBroker());
    QTRY_VERIFY_WITH_TIMEOUT(_station.broker().logText().contains(QStringLiteral("not authorised")),
                             ConnectTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("mqtt Connected ")), 0);
    QTRY_VERIFY_WITH_TIMEOUT(
        _station.agent().indexOf(QStringLiteral("mqtt broker 127.0.0.1 port %1 refused the "
                                                "connection: not authorised")
                                     .arg(_station.broker().port()))
            >= 0,
        ConnectTimeoutMs);
    QVERIFY(_station.agent().isRunning());

    _station.broker().setCredentials(_station.user(), _station.password());
    QVERIFY(_station.broker().restart());
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ReconnectTimeoutMs);
    CHECKED(printTicket(1));
}

void TestFaults::garbagePeer_data()
{
    QTest::addColumn<QByteArray>("garbage");

    // 'H' reads as a packet of 84 ('T') bytes that never all come.
    QTest::newRow("http response")
        << QByteArray("HTTP/1.1 400 Bad Request\r\nServer: nginx\r\nContent-Length: 0\r\n\r\n");
    QTest::newRow("five length octets")
        << QByteArray::fromHex("30ffffffff7f") + QByteArray(32, 'x');
    QTest::newRow("length claim never met")
        << QByteArray::fromHex("30ffffff7f0007") + QByteArray("fake/in");
    QByteArray noise(4096, '\0');
    QRandomGenerator generator(20240305);
    for (char &byte : noise)
        byte = char(generator.bounded(256));
    QTest::newRow("random bytes") << noise;
}

// Whatever the peer sends, the agent ends the connection itself (a broken
// packet at once, otherwise the ping timeout) and tries again.
void TestFaults::garbagePeer()
{
    QFETCH(QByteArray, garbage);

    QScopedPointer<FakeBroker> peer(new FakeBroker);
    QVERIFY(peer->listen());
    connect(peer.data(), &FakeBroker::clientConnected, peer.data(),
            [&peer, garbage] { peer->send(garbage); });
    QSignalSpy closed(peer.data(), &FakeBroker::clientDisconnected);
    _station.writeSettings(peer->port());
    CHECKED(startAgent());

    QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), SilenceTimeoutMs);
    QVERIFY(_station.agent().isRunning());

    CHECKED(replacePeerWithBroker(peer));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ReconnectTimeoutMs);
    CHECKED(printTicket(1));
}

// A peer that takes the connection and never says a word: CONNECT stays
// unanswered, and the login's own deadline ends the attempt and says so.
void TestFaults::silentPeer()
{
    QScopedPointer<FakeBroker> peer(new FakeBroker);
    QVERIFY(peer->listen());
    QSignalSpy closed(peer.data(), &FakeBroker::clientDisconnected);
    _station.writeSettings(peer->port());
    CHECKED(startAgent());
    QTRY_COMPARE_WITH_TIMEOUT(peer->packets().size(), 1, ConnectTimeoutMs);

    QTRY_VERIFY_WITH_TIMEOUT(!closed.isEmpty(), SilenceTimeoutMs);
    QVERIFY(_station.agent().isRunning());
    QCOMPARE(quint8(peer->packets().constFirst().at(0)), quint8(0x10));
    QVERIFY(_station.agent().indexOf(
                QStringLiteral("mqtt connection to 127.0.0.1 port %1 failed: the "
                               "broker did not answer the connection request within "
                               "15 s")
                    .arg(peer->port()))
            >= 0);

    CHECKED(replacePeerWithBroker(peer));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ReconnectTimeoutMs);
    CHECKED(printTicket(1));
}

// A web server where the broker should be: it answers CONNECT with HTTP and
// closes. The agent says no MQTT broker answered, not that one closed.
void TestFaults::otherServiceOnThePort()
{
    FakeBroker peer;
    QVERIFY(peer.listen());
    connect(&peer, &FakeBroker::clientConnected, &peer, [&peer] {
        peer.send("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        peer.closeConnection();
    });
    _station.writeSettings(peer.port());
    CHECKED(startAgent());
    QTRY_VERIFY_WITH_TIMEOUT(
        _station.agent().indexOf(
            QStringLiteral("mqtt connection to 127.0.0.1 port %1 failed: the peer "
                           "closed the connection without answering the connection "
                           "request: no MQTT broker answers on that port")
                .arg(peer.port()))
            >= 0,
        ConnectTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("the broker closed the connection")), 0);
    QVERIFY(_station.agent().isRunning());
}

// A regular file where the directory should be: it cannot be created, for
// root as well, so every line goes to standard output only.
void TestFaults::logDirectoryNotWritable()
{
    QFile blocker(_station.agent().filePath(QStringLiteral("log")));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    CHECKED(startWithBroker());

    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().output().contains(Subscribed), ConnectTimeoutMs);
    const int jobsBefore = _station.nullQueue().completedJobCount();
    CHECKED(publish(1));
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().output().contains(numberLine(1)), PrintTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(_station.agent().output().contains(Printed), PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().completedJobCount(), jobsBefore + 1,
                              PrintTimeoutMs);
    QVERIFY(_station.agent().isRunning());
    QVERIFY(QFileInfo(blocker.fileName()).isFile());
    QVERIFY(_station.agent().log().isEmpty());
}

// Every load finds "paper/templatePath" missing and cannot write it back.
// Root ignores file modes, so as root the file is mounted read-only onto
// itself in a mount namespace of the agent's own.
void TestFaults::settingsReadOnly()
{
    QVERIFY(_station.broker().start());
    _station.writeSettings();
    {
        QSettings settings(_station.agent().settingsPath(), QSettings::IniFormat);
        settings.remove(QStringLiteral("paper/templatePath"));
    }
    QFile file(_station.agent().settingsPath());
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray before = file.readAll();
    file.close();

    if (geteuid() == 0) {
        const QString unshare = findProgram(QStringLiteral("unshare"));
        QProcess probe;
        probe.start(unshare, {QStringLiteral("-m"), QStringLiteral("true")});
        if (unshare.isEmpty() || !probe.waitForFinished(10000) || probe.exitCode() != 0)
            QSKIP("running as root without mount namespaces: no way to make a file read-only");
        _station.agent().setLauncher(
            {unshare, QStringLiteral("-m"), QStringLiteral("sh"), QStringLiteral("-c"),
             QStringLiteral("mount --bind settings.conf settings.conf"
                            " && mount -o remount,ro,bind settings.conf && exec \"$0\"")});
    } else {
        QVERIFY(file.setPermissions(QFileDevice::ReadOwner | QFileDevice::ReadGroup
                                    | QFileDevice::ReadOther));
    }
    CHECKED(startAgent());

    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    CHECKED(printTicket(1));
    // The default was given and could not be written back. (Qt keeps the
    // unwritten key in its cache of the file, so later loads in the same
    // process find it and do not announce it again.)
    QVERIFY(_station.agent().count(QStringLiteral("set templatePath")) >= 1);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), before);
}

// A directory where the template should be: it exists, so the built-in
// template is not taken, and it cannot be read, for root as well.
void TestFaults::templateUnreadable()
{
    const QString templatePath = _station.agent().filePath(QStringLiteral("index.html"));
    QVERIFY(QDir().mkpath(templatePath));
    CHECKED(startConnected());

    CHECKED(publish(1));
    QTRY_COMPARE_WITH_TIMEOUT(
        _station.agent().count(QStringLiteral("page not set"), QStringLiteral("ERR")), 1,
        PrintTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("file not open"), QStringLiteral("ERR")), 1);
    QCOMPARE(printedCount(), 0);
    QVERIFY(_station.agent().isRunning());

    QVERIFY(QDir(templatePath).removeRecursively());
    QFile templateFile(templatePath);
    QVERIFY(templateFile.open(QIODevice::WriteOnly));
    templateFile.write("<p>_SERVICE_</p><p>_NUMBER_</p>");
    templateFile.close();
    CHECKED(printTicket(2));
    QCOMPARE(_station.nullQueue().completedJobCount(), 1);
}

// A stopped queue takes the job and holds it until it is started again.
void TestFaults::queueStopped()
{
    CHECKED(startConnected());

    QVERIFY2(_station.nullQueue().setEnabled(false),
             qPrintable(_station.nullQueue().errorString()));
    CHECKED(publish(1));
    QTRY_COMPARE_WITH_TIMEOUT(printedCount(), 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().pendingJobCount(), 1, PrintTimeoutMs);
    QCOMPARE(_station.nullQueue().completedJobCount(), 0);
    QVERIFY(_station.agent().isRunning());

    QVERIFY2(_station.nullQueue().setEnabled(true), qPrintable(_station.nullQueue().errorString()));
    QTRY_COMPARE_WITH_TIMEOUT(_station.nullQueue().completedJobCount(), 1, PrintTimeoutMs);
    CHECKED(printTicket(2));
}

void TestFaults::queueDeleted()
{
    // With its queue gone Qt alone would send the job to the first queue CUPS
    // lists; this discarding one sorts first. The agent sends nothing instead.
    CupsNullQueue decoy(QStringLiteral("0-ta-faults-decoy"));
    QVERIFY2(decoy.create(), qPrintable(decoy.errorString()));
    CHECKED(startConnected());
    CHECKED(printTicket(1));

    _station.nullQueue().remove();
    CHECKED(publish(2));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(numberLine(2)), 1, PrintTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(printedCount(), 2, PrintTimeoutMs);
    QCOMPARE(_station.agent().count(QStringLiteral("no default printer"), QStringLiteral("ERR")),
             1);
    QCOMPARE(decoy.completedJobCount() + decoy.pendingJobCount(), 0);
    QVERIFY(_station.agent().isRunning());

    QVERIFY2(_station.nullQueue().create(), qPrintable(_station.nullQueue().errorString()));
    CHECKED(printTicket(3));
}

QTEST_GUILESS_MAIN(TestFaults)
#include "tst_faults.moc"
