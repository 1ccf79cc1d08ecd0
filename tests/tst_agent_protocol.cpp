// How the agent introduces itself to a broker: MQTT 3.1.1 with a client
// identifier that names the station and fits MQTT 3.1's limit, the
// keep-alive of its settings, and MQTT 3.1 for a broker that refuses 3.1.1.
// The real executable against a real mosquitto, whose log shows what it
// took; a scripted peer for the refusal mosquitto never sends.

#include "tests/harness/agentprocess.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/fakebroker.h"
#include "tests/harness/station.h"
#include "tests/harness/support.h"

#include <QFile>
#include <QRegularExpression>
#include <QtTest>

using namespace TestSupport;

namespace {

const QString User = QStringLiteral("protocol-agent");
const QString Password = QStringLiteral("s3cret-protocol");
// '_' and '-' are not among the characters MQTT 3.1 allows in a client id.
const QString StationId = QStringLiteral("print_fleet-01/hall");
const QString IdStart = QStringLiteral("printxfleetx01xha"); // cut to 17 characters
const QString Subscribed = TestSupport::subscribedLine(TestSupport::stationRequestTopic(StationId));

constexpr int ConnectTimeoutMs = 20000;

// The protocol name and level of a CONNECT packet; level 0 when it is none.
struct ConnectProtocol
{
    QString name;
    quint8 level = 0;
};

ConnectProtocol connectProtocol(const QByteArray &packet)
{
    ConnectProtocol protocol;
    if (packet.isEmpty() || quint8(packet.at(0)) != 0x10)
        return protocol;
    int at = 1;
    while (at < packet.size() && (quint8(packet.at(at)) & 0x80))
        ++at;
    ++at; // the last remaining-length octet
    if (at + 2 > packet.size())
        return protocol;
    const int nameLength = (quint8(packet.at(at)) << 8) | quint8(packet.at(at + 1));
    at += 2;
    if (at + nameLength >= packet.size())
        return protocol;
    protocol.name = QString::fromLatin1(packet.mid(at, nameLength));
    protocol.level = quint8(packet.at(at + nameLength));
    return protocol;
}

} // namespace

class TestAgentProtocol : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void connectNamesTheStation_data();
    void connectNamesTheStation();
    void refusedProtocolFallsBackToMqtt31();

private:
    TestSupport::Station _station;
};

void TestAgentProtocol::init()
{
    QVERIFY2(_station.setUp({StationId, User, Password}), qPrintable(_station.errorString()));
}

void TestAgentProtocol::cleanup()
{
    _station.tearDown();
}

void TestAgentProtocol::connectNamesTheStation_data()
{
    QTest::addColumn<QString>("keepAlive"); // null: the key is not in the file
    QTest::addColumn<int>("announced"); // the keep-alive in CONNECT
    QTest::addColumn<QString>("complaint"); // the ERR line at start, empty when none

    QTest::newRow("no keepAlive key") << QString() << 60 << QString();
    QTest::newRow("keepAlive 30") << QStringLiteral("30") << 30 << QString();
    QTest::newRow("keepAlive 5, too short")
        << QStringLiteral("5") << 60
        << QStringLiteral("setting not usable: mqtt/keepAlive \"5\": not a keep-alive from 10 to "
                          "3600 seconds; 60 used");
    QTest::newRow("keepAlive empty")
        << QStringLiteral("") << 60
        << QStringLiteral("setting not usable: mqtt/keepAlive \"\": empty; 60 used");
}

// Mosquitto logs each client as "New client connected from ... as ID (pP,
// cC, kK, u'USER')": p2 is MQTT 3.1.1. Two starts give two identifiers that
// differ only in their random end.
void TestAgentProtocol::connectNamesTheStation()
{
    QFETCH(QString, keepAlive);
    QFETCH(int, announced);
    QFETCH(QString, complaint);

    QVERIFY(_station.broker().start());
    _station.writeSettings();
    if (!keepAlive.isNull())
        _station.agent().setSetting(QStringLiteral("mqtt/keepAlive"), keepAlive);
    const QByteArray settingsBefore = fileBytes(_station.agent().settingsPath());

    const QRegularExpression connected(
        QStringLiteral("New client connected from \\S+ as (\\S+) \\(p(\\d), c1, k(\\d+), u'%1'\\)")
            .arg(QRegularExpression::escape(User)));
    const QRegularExpression idForm(QStringLiteral("^%1[0-9a-zA-Z]{6}$").arg(IdStart));
    QStringList ids;
    for (int run = 1; run <= 2; ++run) {
        QVERIFY(_station.agent().start());
        QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), run, ConnectTimeoutMs);
        QList<QRegularExpressionMatch> clients;
        for (auto it = connected.globalMatch(_station.broker().logText()); it.hasNext();)
            clients << it.next();
        QVERIFY2(clients.size() == run, qPrintable(_station.broker().logText().right(3000)));
        const QRegularExpressionMatch &client = clients.last();
        const QString id = client.captured(1);
        QVERIFY2(id.size() <= 23, qPrintable(id));
        QVERIFY2(idForm.match(id).hasMatch(), qPrintable(id));
        QCOMPARE(client.captured(2), QStringLiteral("2"));
        QCOMPARE(client.captured(3).toInt(), announced);
        QCOMPARE(_station.agent().count(
                     QStringLiteral("mqtt speaking MQTT 3.1.1 as client \"%1\"").arg(id)),
                 1);
        ids << id;
        _station.agent().stop();
    }
    QVERIFY2(ids.at(0) != ids.at(1), qPrintable(ids.join(QLatin1Char(' '))));

    if (complaint.isEmpty())
        QVERIFY2(_station.agent().indexOf(QStringLiteral("setting not usable")) < 0,
                 qPrintable(_station.agent().logText()));
    else
        QCOMPARE(_station.agent().count(complaint, QStringLiteral("ERR")), 2);
    // Optional: a file without the key, or with one the agent cannot use,
    // is left as it was.
    QCOMPARE(fileBytes(_station.agent().settingsPath()), settingsBefore);
}

// A broker that refuses MQTT 3.1.1 (CONNACK 1) is asked again in 3.1 at
// once, not after the reconnection interval, and accepts the agent.
void TestAgentProtocol::refusedProtocolFallsBackToMqtt31()
{
    FakeBroker peer;
    QVERIFY(peer.listen());
    QList<ConnectProtocol> connects;
    connect(&peer, &FakeBroker::packetReceived, &peer, [&](const QByteArray &packet) {
        const quint8 type = quint8(packet.at(0)) & 0xF0;
        if (type == 0x10) {
            connects << connectProtocol(packet);
            peer.send(
                FakeBroker::fromHex(connects.last().level == 4 ? "20 02 00 01" : "20 02 00 00"));
        } else if (type == 0x80 && packet.size() >= 4) {
            peer.send(FakeBroker::fromHex("90 03") + packet.mid(2, 2) + char(0));
        }
    });
    _station.writeSettings(peer.port());
    QVERIFY(_station.agent().start());

    // Well under the 30 s interval: the second attempt follows the refusal.
    QTRY_VERIFY_WITH_TIMEOUT(connects.size() >= 1, ConnectTimeoutMs);
    QTRY_VERIFY_WITH_TIMEOUT(connects.size() >= 2, 10000);
    QCOMPARE(connects.at(0).name, QStringLiteral("MQTT"));
    QCOMPARE(connects.at(0).level, quint8(4));
    QCOMPARE(connects.at(1).name, QStringLiteral("MQIsdp"));
    QCOMPARE(connects.at(1).level, quint8(3));
    QTRY_COMPARE_WITH_TIMEOUT(_station.agent().count(Subscribed), 1, ConnectTimeoutMs);
    QCOMPARE(connects.size(), 2);
    _station.agent().stop();

    const QString broker = QStringLiteral("127.0.0.1 port %1").arg(peer.port());
    QCOMPARE(
        _station.agent().count(QStringLiteral("mqtt broker %1 does not take MQTT 3.1.1: the next "
                                              "attempt speaks MQTT 3.1")
                                   .arg(broker)),
        1);
    QVERIFY(_station.agent().indexOf(
                QStringLiteral("mqtt broker %1 refused the connection: ").arg(broker))
            >= 0);
    QVERIFY(_station.agent().indexOf(
                QStringLiteral("mqtt speaking MQTT 3.1 as client \"%1").arg(IdStart))
            >= 0);
}

QTEST_GUILESS_MAIN(TestAgentProtocol)
#include "tst_agent_protocol.moc"
