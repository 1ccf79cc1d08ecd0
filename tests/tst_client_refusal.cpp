#include "tests/harness/agentprocess.h"
#include "tests/harness/failurelogs.h"
#include "tests/harness/fakebroker.h"

#include <QFile>
#include <QTest>

using TestSupport::AgentProcess;
using TestSupport::FakeBroker;

namespace {

// The agent's reconnection interval, with room for a loaded machine.
constexpr int NextAttemptTimeoutMs = 30000 + 30000;

} // namespace

// The agent against a broker that refuses its CONNECT and keeps the link
// open: the client closes the refused link, the agent tries again after its
// interval, and it announces each attempt as that attempt starts.
class TestClientRefusal : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void refusingPeerIsTriedAgain_data();
    void refusingPeerIsTriedAgain();
};

void TestClientRefusal::initTestCase()
{
    QVERIFY2(QFile::exists(QStringLiteral(TICKET_AGENT_BINARY)), TICKET_AGENT_BINARY);
}

void TestClientRefusal::refusingPeerIsTriedAgain_data()
{
    QTest::addColumn<QByteArray>("connack");
    QTest::addColumn<QString>("reason");
    // What the line ends with: the keys to correct, where the settings are at fault.
    QTest::addColumn<QString>("remedy");
    const QString credentials
        = QStringLiteral("; check mqtt/username and mqtt/password in settings.conf");
    QTest::newRow("not authorised")
        << FakeBroker::fromHex("20 02 00 05") << QStringLiteral("not authorised") << credentials;
    QTest::newRow("bad user name or password")
        << FakeBroker::fromHex("20 02 00 04") << QStringLiteral("bad user name or password")
        << credentials;
    QTest::newRow("server unavailable")
        << FakeBroker::fromHex("20 02 00 03") << QStringLiteral("server unavailable") << QString();
}

void TestClientRefusal::refusingPeerIsTriedAgain()
{
    QFETCH(QByteArray, connack);
    QFETCH(QString, reason);
    QFETCH(QString, remedy);

    FakeBroker peer;
    QVERIFY(peer.listen());
    peer.answerHandshake(connack, false);
    AgentProcess agent(QStringLiteral(TICKET_AGENT_BINARY));
    QVERIFY(agent.isValid());
    TestSupport::LogsOnFailure logs(&agent, nullptr);
    agent.setCompleteSettings(peer.port(), QStringLiteral("agent"), QStringLiteral("pw"),
                              QStringLiteral("refused"));
    QVERIFY(agent.start());

    const QString attempt = QStringLiteral("mqtt connecting to 127.0.0.1 port %1").arg(peer.port());
    QTRY_COMPARE_WITH_TIMEOUT(peer.connectionCount(), 2, NextAttemptTimeoutMs);
    QTRY_COMPARE_WITH_TIMEOUT(peer.packets().size(), 2, 10000);
    for (const QByteArray &packet : peer.packets())
        QCOMPARE(quint8(packet.at(0)), quint8(0x10));
    // One notice per attempt, the second one with the second connection.
    QCOMPARE(agent.count(attempt), 2);
    const QString refused = QStringLiteral("mqtt broker 127.0.0.1 port %1 refused the connection: "
                                           "%2 (user \"agent\"); next attempt at ")
                                .arg(peer.port())
                                .arg(reason);
    QVERIFY(agent.indexOf(refused) >= 0);
    QVERIFY(agent.indexOf(refused, agent.indexOf(refused) + 1) >= 0);
    const QString line = agent.log().at(agent.indexOf(refused)).text;
    QVERIFY2(remedy.isEmpty() ? !line.contains(QLatin1String("; check")) : line.endsWith(remedy),
             qPrintable(line));
    QVERIFY(agent.isRunning());
}

QTEST_GUILESS_MAIN(TestClientRefusal)
#include "tst_client_refusal.moc"
