// A fleet of real agents on one real mosquitto that goes away and comes
// back: they lost it in the same instant, yet their first attempts spread
// over the reconnection interval, and all are subscribed again within it.

#include "tests/harness/agentprocess.h"
#include "tests/harness/failurelogs.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QtTest>

#include <algorithm>
#include <memory>
#include <vector>

using namespace TestSupport;

namespace {

const QString User = QStringLiteral("fleet-agent");
const QString Password = QStringLiteral("s3cret-fleet");
const QString Subscribed = QStringLiteral("mqtt subscribed ");
const QString Disconnected = QStringLiteral("mqtt Disconnected ");
const QString Attempt = QStringLiteral("mqtt connecting to ");

constexpr int Agents = 30;
// Thirty agents starting at once on a loaded machine.
constexpr int StartTimeoutMs = 120000;
// The reconnection interval (30 s) and the broker's own start.
constexpr int BackTimeoutMs = 35000;
// At least a third of the interval between the earliest and the latest
// first attempt.
constexpr qint64 MinimumSpreadMs = 10000;

int subscribedCount(const AgentProcess &agent)
{
    return agent.agentLog().count(
        Subscribed + QStringLiteral(" \"%1\"").arg(agent.agentLog().subscribedTopic()));
}

} // namespace

class TestFleet : public QObject
{
    Q_OBJECT

private slots:
    void brokerRestartIsNoStampede();
};

void TestFleet::brokerRestartIsNoStampede()
{
    MosquittoBroker broker;
    broker.setCredentials(User, Password);
    // Thirty clients' every packet would make a log of megabytes.
    broker.setPacketLog(false);
    QVERIFY(broker.start());

    std::vector<std::unique_ptr<AgentProcess>> agents;
    for (int i = 0; i < Agents; ++i) {
        agents.push_back(std::make_unique<AgentProcess>(QStringLiteral(TICKET_AGENT_BINARY)));
        QVERIFY(agents.back()->isValid());
        agents.back()->setCompleteSettings(broker.port(), User, Password,
                                           QStringLiteral("print_fleet_%1").arg(i));
    }
    for (const auto &agent : agents)
        QVERIFY(agent->start());
    const auto allSubscribed = [&](int times) {
        return std::all_of(agents.begin(), agents.end(),
                           [&](const auto &agent) { return subscribedCount(*agent) == times; });
    };
    QTRY_VERIFY_WITH_TIMEOUT(allSubscribed(1), StartTimeoutMs);

    // Every agent loses the broker at the same moment.
    QVERIFY(broker.restart());
    QElapsedTimer sinceRestart;
    sinceRestart.start();
    QTRY_VERIFY_WITH_TIMEOUT(allSubscribed(2), BackTimeoutMs);
    const qint64 allBackMs = sinceRestart.elapsed();

    // Each agent's first attempt after it lost the connection.
    QList<qint64> firstAttempts;
    QList<qint64> delays;
    for (const auto &agent : agents) {
        const AgentLog &log = agent->agentLog();
        const int lost = log.indexOf(Disconnected);
        QVERIFY2(lost >= 0, qPrintable(log.text()));
        const int attempt = log.indexOf(Attempt, lost);
        QVERIFY2(attempt >= 0, qPrintable(log.text()));
        const qint64 at = log.entries().at(attempt).time.toMSecsSinceEpoch();
        firstAttempts << at;
        delays << at - log.entries().at(lost).time.toMSecsSinceEpoch();
    }
    std::sort(firstAttempts.begin(), firstAttempts.end());
    std::sort(delays.begin(), delays.end());
    const qint64 spreadMs = firstAttempts.last() - firstAttempts.first();
    qInfo("%d agents: first attempts %lld ms to %lld ms after the loss, spread over %lld ms; "
          "all subscribed again %lld ms after the broker's restart",
          Agents, delays.first(), delays.last(), spreadMs, allBackMs);
    QVERIFY2(spreadMs >= MinimumSpreadMs, qPrintable(QString::number(spreadMs)));
    QVERIFY2(delays.first() >= 900, qPrintable(QString::number(delays.first())));
    QVERIFY2(delays.last() <= 31000, qPrintable(QString::number(delays.last())));
    for (const auto &agent : agents)
        QVERIFY(agent->isRunning());
}

QTEST_GUILESS_MAIN(TestFleet)
#include "tst_fleet.moc"
