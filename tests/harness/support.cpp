#include "tests/support/support.h"

#include <QHostAddress>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpServer>

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TestSupport {

quint16 freeLoopbackPort()
{
    QTcpServer server;
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    return server.serverPort();
}

ReservedPort::ReservedPort()
{
    // DontShareAddress: no SO_REUSEADDR, so nobody else binds the port meanwhile.
    if (_socket.bind(QHostAddress::LocalHost, 0, QAbstractSocket::DontShareAddress))
        _port = _socket.localPort();
}

void ReservedPort::release()
{
    _socket.abort();
}

FilePermissionsBindRoot::FilePermissionsBindRoot()
{
    if (geteuid() != 0) {
        _active = true;
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    _saved[0] = data[0].effective;
    _saved[1] = data[1].effective;
    const quint32 override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    data[0].effective &= ~override;
    if (syscall(SYS_capset, &header, data) != 0)
        return;
    _dropped = true;
    _active = true;
}

FilePermissionsBindRoot::~FilePermissionsBindRoot()
{
    if (!_dropped)
        return;
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    data[0].effective = _saved[0];
    data[1].effective = _saved[1];
    syscall(SYS_capset, &header, data);
}

QString findProgram(const QString &name)
{
    QString path = QStandardPaths::findExecutable(name);
    if (path.isEmpty())
        path = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

void stopProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        process.waitForFinished(timeoutMs);
    }
}

} // namespace TestSupport
