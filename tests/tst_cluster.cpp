// A fleet beyond one broker, as docs/broker-cluster.md lays it out: three
// RabbitMQ nodes of the test's own in one cluster behind HAProxy, real
// agents connected to the balancer's one address with a keep-alive under
// its idle timeout. An idle agent keeps its link; the node an agent is on is
// killed, the agent is back and subscribed within its reconnection
// interval, prints what is published afterwards through another node, and
// nothing is printed twice.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/rabbitnode.h"
#include "tests/harness/support.h"
#include "tests/harness/tcpbalancer.h"
#include "tests/harness/ticketrequest.h"

#include <QElapsedTimer>
#include <QtTest>

#include <memory>
#include <vector>

using namespace TestSupport;

namespace {

const QString User = QStringLiteral("cluster-agent");
const QString Password = QStringLiteral("s3cret-cluster");
const QString Disconnected = QStringLiteral("mqtt Disconnected ");
constexpr int Nodes = 3;
constexpr int Agents = 2;
// HAProxy's idle timeout and the agents' keep-alive under it.
constexpr int IdleTimeoutSeconds = 50;
const char *const KeepAlive = "30";
constexpr int StartTimeoutMs = 60000;
// The reconnection interval, plus the new node taking the client over.
constexpr int BackTimeoutMs = 30000 + 10000;
constexpr int PrintTimeoutMs = 30000;

QString requestTopic(int agent)
{
    return QStringLiteral("velmira/test/print/sub/print_cluster_%1/model").arg(agent);
}

QString subscribedLine(int agent)
{
    return QStringLiteral("mqtt subscribed  \"%1\"").arg(requestTopic(agent));
}

} // namespace

class TestCluster : public QObject
{
    Q_OBJECT

private slots:
    void nodeLostAgentsCarryOn();
};

void TestCluster::nodeLostAgentsCarryOn()
{
    ErlangHost erlang;
    QVERIFY2(erlang.start(), "epmd did not start");
    std::vector<std::unique_ptr<RabbitNode>> nodes;
    QStringList names;
    for (int i = 1; i <= Nodes; ++i) {
        nodes.push_back(std::make_unique<RabbitNode>(QStringLiteral("cluster%1").arg(i), erlang));
        nodes.back()->setCredentials(User, Password);
        names << nodes.back()->nodeName();
    }
    const auto logs = [&] {
        QString text;
        for (const auto &node : nodes)
            text += node->logText().right(2000);
        return text;
    };
    // The first node boots alone; the others join it at their first boot.
    QVERIFY2(nodes.at(0)->start(), qPrintable(nodes.at(0)->errorString() + logs()));
    for (int i = 1; i < Nodes; ++i) {
        nodes.at(i)->setClusterPeers({names.at(0)});
        QVERIFY2(nodes.at(i)->launch(), qPrintable(nodes.at(i)->errorString()));
    }
    for (int i = 1; i < Nodes; ++i)
        QVERIFY2(nodes.at(i)->waitUntilStarted(), qPrintable(nodes.at(i)->errorString() + logs()));

    TcpBalancer balancer;
    balancer.setIdleTimeoutSeconds(IdleTimeoutSeconds);
    QList<quint16> ports;
    for (const auto &node : nodes)
        ports << node->port();
    QVERIFY2(balancer.start(ports), qPrintable(balancer.errorString()));

    CupsNullQueue queue(QStringLiteral("ta-cluster"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));
    std::vector<std::unique_ptr<AgentProcess>> agents;
    for (int i = 0; i < Agents; ++i) {
        agents.push_back(std::make_unique<AgentProcess>(QStringLiteral(TICKET_AGENT_BINARY)));
        AgentProcess &agent = *agents.back();
        QVERIFY(agent.isValid());
        agent.setPrinter(queue.name());
        agent.setCompleteSettings(balancer.port(), User, Password,
                                  QStringLiteral("print_cluster_%1").arg(i));
        agent.setSetting(QStringLiteral("mqtt/keepAlive"), QString::fromLatin1(KeepAlive));
        QVERIFY(agent.start());
        QTRY_VERIFY2_WITH_TIMEOUT(agent.count(subscribedLine(i)) == 1,
                                  qPrintable(agent.logText() + logs()), StartTimeoutMs);
    }
    const auto report = [&] {
        QString text = balancer.logText().right(3000);
        for (const auto &agent : agents)
            text += QStringLiteral("--- agent\n") + agent->logText().right(3000);
        return text + logs();
    };
    // Requests published through one node reach agents on the others.
    const auto publish = [&](RabbitNode &node, int agent, int number) {
        QString error;
        QVERIFY2(node.publish(requestTopic(agent), ticketRequest(QStringLiteral("Cluster"), number),
                              &error),
                 qPrintable(error));
    };
    const auto printed = [&](int agent) { return agents.at(agent)->agentLog().printedCount(); };
    const QList<int> before = balancer.sessions();
    QCOMPARE(before.size(), Nodes);
    const int idle = before.indexOf(0); // two agents, three nodes
    QVERIFY2(idle >= 0, qPrintable(report()));
    for (int i = 0; i < Agents; ++i)
        CHECKED(publish(*nodes.at(idle), i, 100 + i));
    for (int i = 0; i < Agents; ++i)
        QTRY_COMPARE_WITH_TIMEOUT(printed(i), 1, PrintTimeoutMs);

    // Longer than the balancer's idle timeout without a request or a
    // heartbeat on the link: the keep-alive holds it open.
    QTest::qWait((IdleTimeoutSeconds + 5) * 1000);
    for (const auto &agent : agents)
        QVERIFY2(agent->count(Disconnected) == 0, qPrintable(report()));

    // The node with the most of the agents' connections goes, as in a crash.
    const QList<int> sessions = balancer.sessions();
    QCOMPARE(sessions.size(), Nodes);
    const int victim = int(std::max_element(sessions.begin(), sessions.end()) - sessions.begin());
    QVERIFY2(sessions.at(victim) > 0, qPrintable(report()));
    nodes.at(victim)->kill();
    QElapsedTimer sinceKill;
    sinceKill.start();

    QList<int> lost;
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            lost.clear();
            for (int i = 0; i < Agents; ++i) {
                if (agents.at(i)->count(Disconnected) > 0)
                    lost << i;
            }
            return lost.size() == sessions.at(victim);
        }(),
        10000);
    for (const int i : lost)
        QTRY_VERIFY2_WITH_TIMEOUT(agents.at(i)->count(subscribedLine(i)) == 2, qPrintable(report()),
                                  BackTimeoutMs - int(sinceKill.elapsed()));
    qInfo("node %d of %d killed with %d of %d agents on it; all back and subscribed %lld ms later",
          victim + 1, Nodes, int(lost.size()), Agents, sinceKill.elapsed());

    // Published through a node that survived; every agent prints it once.
    RabbitNode &survivor = *nodes.at(victim == 0 ? 1 : 0);
    for (int i = 0; i < Agents; ++i)
        CHECKED(publish(survivor, i, 200 + i));
    for (int i = 0; i < Agents; ++i) {
        QTRY_COMPARE_WITH_TIMEOUT(printed(i), 2, PrintTimeoutMs);
        const QVector<TicketRecord> &tickets = agents.at(i)->agentLog().tickets();
        QCOMPARE(tickets.size(), 2);
        QCOMPARE(tickets.at(0).clientId, QString::number(100 + i));
        QCOMPARE(tickets.at(1).clientId, QString::number(200 + i));
    }
    // Nothing more comes, however long the broker takes with a resend.
    QTRY_COMPARE_WITH_TIMEOUT(queue.pendingJobCount(), 0, PrintTimeoutMs);
    for (int i = 0; i < Agents; ++i) {
        QCOMPARE(printed(i), 2);
        QVERIFY(agents.at(i)->isRunning());
    }
}

QTEST_GUILESS_MAIN(TestCluster)
#include "tst_cluster.moc"
