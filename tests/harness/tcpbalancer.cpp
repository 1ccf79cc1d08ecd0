/*
 * Writes an HAProxy configuration into a temporary directory, runs HAProxy on it as a child and
 * reads back what it reports. start() comes first: it picks the port, names the servers and waits
 * until a connection succeeds. sessions() then queries the statistics socket and finds the servers
 * by the names start() gave them. Configuration, log and socket share one directory, so
 * configText() and logText() still work after stop(), until the object goes.
 */
#include "tests/harness/tcpbalancer.h"

#include <QFile>
#include <QLocalSocket>

namespace TestSupport {

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr int StopTimeoutMs = 10000;

} // namespace

TcpBalancer::TcpBalancer()
    : _dir(temporaryDirTemplate(QStringLiteral("haproxy")))
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

TcpBalancer::~TcpBalancer()
{
    // Gives HAProxy a SIGTERM and time to leave; the QProcess destructor would kill it outright.
    stop();
}

bool TcpBalancer::start(const QList<quint16> &serverPorts)
{
    const QString haproxy = findProgram(QStringLiteral("haproxy"));
    if (haproxy.isEmpty()) {
        _error = QStringLiteral("haproxy not found: run scripts/setup");
        return false;
    }
    _port = freeLoopbackPort();
    _servers = serverPorts.size();
    // Both timeouts take %2, so 50 gives "50s" twice. With a check every second and "fall 2", a
    // dead server is marked down after two failed checks, and its open sessions are then cut.
    QString config = QStringLiteral("global\n"
                                    "    maxconn 1000\n"
                                    "    stats socket %1 mode 600 level admin\n"
                                    "defaults\n"
                                    "    mode tcp\n"
                                    "    log stdout format raw local0\n"
                                    "    option tcplog\n"
                                    "    timeout connect 5s\n"
                                    "    timeout client %2s\n"
                                    "    timeout server %2s\n"
                                    "    retries 3\n"
                                    "    option redispatch\n"
                                    "    default-server check inter 1s fall 2 rise 2 "
                                    "on-marked-down shutdown-sessions\n"
                                    "frontend mqtt\n"
                                    "    bind 127.0.0.1:%3\n"
                                    "    default_backend brokers\n"
                                    "backend brokers\n"
                                    "    balance leastconn\n")
                         .arg(_dir.filePath(QStringLiteral("stats.sock")))
                         .arg(_idleSeconds)
                         .arg(_port);
    // Ports 1883 and 1884 become node1 and node2; sessions() relies on this numbering from 1.
    for (int i = 0; i < serverPorts.size(); ++i)
        config
            += QStringLiteral("    server node%1 127.0.0.1:%2\n").arg(i + 1).arg(serverPorts.at(i));
    QFile file(_dir.filePath(QStringLiteral("haproxy.cfg")));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(config.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write ") + file.fileName();
        return false;
    }
    file.close();
    // A file needs no reader, unlike a pipe, and appending keeps the log of an earlier start().
    _process.setStandardOutputFile(_dir.filePath(QStringLiteral("haproxy.out")), QIODevice::Append);
    // -db: in the foreground, as a child of the test.
    _process.start(haproxy, {QStringLiteral("-db"), QStringLiteral("-f"), file.fileName()});
    if (_process.waitForStarted(StartTimeoutMs)
        && waitUntilListening(_process, _port, StartTimeoutMs))
        return true;
    _error = QStringLiteral("haproxy did not come up: ") + logText().right(2000);
    stop();
    return false;
}

void TcpBalancer::stop()
{
    stopProcess(_process, StopTimeoutMs);
}

// An empty list means the socket did not answer; -1 in the list means that the server had no line
// in the statistics.
QList<int> TcpBalancer::sessions() const
{
    QList<int> counts;
    QLocalSocket socket;
    socket.connectToServer(_dir.filePath(QStringLiteral("stats.sock")));
    if (!socket.waitForConnected(5000))
        return counts;
    socket.write("show stat\n");
    QByteArray answer;
    // HAProxy closes the connection after answering one command, which ends this loop without
    // waiting out the 5 seconds.
    while (socket.waitForReadyRead(5000))
        answer += socket.readAll();
    answer += socket.readAll();
    // CSV: proxy, server, queue now, queue max, sessions now, ...
    for (int i = 1; i <= _servers; ++i) {
        // The closing comma keeps node1 from matching node10.
        const QByteArray prefix = "brokers,node" + QByteArray::number(i) + ',';
        int count = -1;
        for (const QByteArray &line : answer.split('\n')) {
            if (line.startsWith(prefix)) {
                // Field 4, counted from 0, is the current sessions: "brokers,node1,0,0,3,7" gives
                // 3.
                count = line.split(',').value(4).toInt();
                break;
            }
        }
        counts << count;
    }
    return counts;
}

QString TcpBalancer::configText() const
{
    QFile file(_dir.filePath(QStringLiteral("haproxy.cfg")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString TcpBalancer::logText() const
{
    QFile file(_dir.filePath(QStringLiteral("haproxy.out")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace TestSupport
