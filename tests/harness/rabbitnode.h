#ifndef TESTS_HARNESS_RABBITNODE_H
#define TESTS_HARNESS_RABBITNODE_H

#include "tests/harness/realbroker.h"
#include "tests/harness/support.h"

#include <QStringList>
#include <QTemporaryDir>

namespace TestSupport {

// What the RabbitMQ nodes of one test share and no node of the machine's
// does: an Erlang port mapper (epmd) on a port of its own, which dies with
// the test, and a cookie of its own.
class ErlangHost
{
public:
    ErlangHost();
    ~ErlangHost();

    bool start(); // false when epmd is missing or does not come up
    quint16 epmdPort() const { return _port; }
    QString cookie() const { return _cookie; }

private:
    ChildProcess _epmd;
    quint16 _port = 0;
    QString _cookie;

    Q_DISABLE_COPY(ErlangHost)
};

// A RabbitMQ node of the test's own (Debian's rabbitmq-server) with the MQTT
// plugin, enabled offline for this node alone: its own node name, AMQP,
// distribution and MQTT ports, data, log, configuration and home directories
// in a temporary directory. The user and password are the node's default
// user, so MQTT logins need them. The node runs in the foreground as a child
// of the test; the system's RabbitMQ, if any, is never touched.
class RabbitNode : public RealBroker
{
public:
    // name: letters and digits, unique on the machine with the test's pid.
    RabbitNode(const QString &name, const ErlangHost &host);
    ~RabbitNode() override;

    void setCredentials(const QString &user, const QString &password) override;
    // Nodes to join at the first start (classic peer discovery); before start().
    void setClusterPeers(const QStringList &nodeNames);
    bool start(quint16 port = 0) override;
    // Starts launching only; waitUntilStarted() then waits for MQTT. Nodes
    // of a cluster boot side by side.
    bool launch(quint16 port = 0);
    bool waitUntilStarted();
    bool restart() override;
    void stop() override; // SIGTERM: the node shuts down in order
    void kill(); // SIGKILL: the node is gone at once, as after a crash
    bool isRunning() const;
    quint16 port() const override { return _mqttPort; }
    QString nodeName() const { return _nodeName; }
    QString logText() const override;
    QString errorString() const { return _error; }

private:
    bool writeFiles();
    QProcessEnvironment environment() const;

    const ErlangHost &_host;
    QTemporaryDir _dir;
    ChildProcess _process;
    QString _nodeName;
    QStringList _peers;
    quint16 _mqttPort = 0;
    quint16 _amqpPort = 0;
    quint16 _distPort = 0;
    QString _error;

    Q_DISABLE_COPY(RabbitNode)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_RABBITNODE_H
