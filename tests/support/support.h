#ifndef TESTS_SUPPORT_SUPPORT_H
#define TESTS_SUPPORT_SUPPORT_H

#include <QString>

QT_BEGIN_NAMESPACE
class QProcess;
QT_END_NAMESPACE

namespace TestSupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read back, released).
quint16 freeLoopbackPort();

// Full path of a program on PATH or in /usr/sbin and /sbin; empty when missing.
QString findProgram(const QString &name);

// Ends a child process: SIGTERM, then SIGKILL when it has not gone within timeoutMs.
void stopProcess(QProcess &process, int timeoutMs);

} // namespace TestSupport

#endif // TESTS_SUPPORT_SUPPORT_H
