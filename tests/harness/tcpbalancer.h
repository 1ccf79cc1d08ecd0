#ifndef TESTS_HARNESS_TCPBALANCER_H
#define TESTS_HARNESS_TCPBALANCER_H

#include "tests/harness/support.h"

#include <QList>
#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// Debian's HAProxy as a TCP load balancer on a free loopback port, with a
// configuration of the test's own: least connections over the servers, a
// health check every second, a connection to a server that is gone tried
// again on another. Its statistics socket tells where the connections are.
class TcpBalancer
{
public:
    TcpBalancer();
    ~TcpBalancer();

    // Idle timeout for both sides of a connection (HAProxy's "timeout
    // client" and "timeout server"); before start().
    void setIdleTimeoutSeconds(int seconds) { _idleSeconds = seconds; }
    // Ports on 127.0.0.1. Returns once the balancer accepts connections.
    bool start(const QList<quint16> &serverPorts);
    void stop();
    quint16 port() const { return _port; }
    // Connections open to each server now, in the order of the ports given.
    QList<int> sessions() const;
    QString configText() const;
    QString logText() const;
    QString errorString() const { return _error; }

private:
    QTemporaryDir _dir;
    ChildProcess _process;
    quint16 _port = 0;
    int _servers = 0;
    int _idleSeconds = 50;
    QString _error;

    Q_DISABLE_COPY(TcpBalancer)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_TCPBALANCER_H
