/*
 * Finds, runs, awaits and ends the outside programs that tests need, and clears away what dead
 * test processes left on the machine. runCommand() starts a ChildProcess and hands one that
 * overruns to stopProcess(), and waitUntilListening() polls a server until it accepts. The pid
 * inside a name ties creation to cleanup: temporaryDirTemplate() writes it, ownerOfName() reads it
 * back, and isLeftOver() decides from it whether sweepLeftovers() may delete. The first request
 * for a template triggers that sweep, which a static flag and mutex limit to one run per process.
 */
#include "tests/harness/support.h"

#include "tests/harness/cupsqueue.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QHostAddress>
#include <QMutex>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>

#include <cerrno>
#include <csignal>
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace TestSupport {

quint16 freeLoopbackPort()
{
    QTcpServer server;
    // Port 0 asks the kernel to choose a free port.
    if (!server.listen(QHostAddress::LocalHost, 0))
        return 0;
    // The server closes on return, so another process can take the port before the caller binds
    // it; ReservedPort closes that gap.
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
    // Closing the socket gives up the port, but _port keeps its number, so port() still tells the
    // later listener where to bind.
    _socket.abort();
}

FilePermissionsBindRoot::FilePermissionsBindRoot()
{
    // Without root there is nothing to drop: _active is set, but _dropped stays false and the
    // destructor leaves the capabilities alone.
    if (geteuid() != 0) {
        _active = true;
        return;
    }
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    // Version 3 of the call uses two 32-bit words per set. Both capabilities lie in the first:
    // numbers 1 and 2 give the mask 2 | 4 = 6.
    __user_cap_data_struct data[2] = {};
    if (syscall(SYS_capget, &header, data) != 0)
        return;
    _saved[0] = data[0].effective;
    _saved[1] = data[1].effective;
    const quint32 override = (1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH);
    // Only the effective set shrinks. The permitted set keeps both capabilities, which is what
    // allows the destructor to raise them again.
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
    // The sets are read afresh, so the permitted and inheritable ones go back as they are now and
    // only the effective one is restored.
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
        path = QStandardPaths::findExecutable(
            name, {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
    return path;
}

void stopProcess(QProcess &process, int timeoutMs)
{
    if (process.state() == QProcess::NotRunning)
        return;
    process.terminate();
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Collects the killed child; the whole call can therefore take up to twice timeoutMs.
        process.waitForFinished(timeoutMs);
    }
}

ProgramRun runCommand(const QString &program, const QStringList &arguments, int timeoutMs,
                      const QString &workingDirectory, const QProcessEnvironment &environment)
{
    ChildProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    if (!workingDirectory.isEmpty())
        process.setWorkingDirectory(workingDirectory);
    if (!environment.isEmpty())
        process.setProcessEnvironment(environment);
    process.start(program, arguments);
    ProgramRun result;
    // A program that never started, overran its time or died from a signal ends here, with
    // exitCode still -1 and the reason put before its output.
    if (!process.waitForFinished(timeoutMs) || process.exitStatus() != QProcess::NormalExit) {
        const QString output = QString::fromLocal8Bit(process.readAll());
        stopProcess(process, 10000);
        result.output = program + QStringLiteral(" did not finish: ") + process.errorString()
            + QLatin1Char('\n') + output;
        return result;
    }
    result.exitCode = process.exitCode();
    result.output = QString::fromLocal8Bit(process.readAll());
    return result;
}

// The pid is taken in the parent, because getpid() after the fork would give the child's own.
ChildProcess::ChildProcess(QObject *parent)
    : QProcess(parent)
    , _parentPid(getpid())
{
}

bool waitUntilListening(QProcess &process, quint16 port, int timeoutMs)
{
    QDeadlineTimer deadline(timeoutMs);
    while (!deadline.hasExpired()) {
        // A zero wait lets QProcess notice that the program has exited already.
        if (process.waitForFinished(0) || process.state() == QProcess::NotRunning)
            return false;
        // Each try needs a fresh socket. A refused connection fails at once, and the 20 ms pause
        // below keeps the loop from spinning. The successful probe is a real connection that the
        // server sees open and close.
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, port);
        if (probe.waitForConnected(200)) {
            probe.disconnectFromHost();
            return true;
        }
        QThread::msleep(20);
    }
    return false;
}

bool mosquittoPub(quint16 port, const QString &user, const QString &password,
                  const QStringList &arguments, const QByteArray &input, int timeoutMs,
                  QString *error)
{
    const QString program = findProgram(QStringLiteral("mosquitto_pub"));
    if (program.isEmpty()) {
        *error = QStringLiteral("mosquitto_pub not found");
        return false;
    }
    QStringList args{QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(port)};
    if (!user.isEmpty())
        args << QStringLiteral("-u") << user << QStringLiteral("-P") << password;
    args << arguments;
    QProcess pub;
    pub.setProcessChannelMode(QProcess::MergedChannels);
    pub.start(program, args);
    if (!pub.waitForStarted(10000)) {
        *error = QStringLiteral("mosquitto_pub did not start: ") + pub.errorString();
        return false;
    }
    pub.write(input);
    // The channel closes once the pending input is written; a mosquitto_pub that reads standard
    // input needs that end of file to finish.
    pub.closeWriteChannel();
    if (!pub.waitForFinished(timeoutMs)) {
        stopProcess(pub, 10000);
        *error = QStringLiteral("mosquitto_pub did not finish");
        return false;
    }
    *error = QString::fromLocal8Bit(pub.readAll());
    // error holds the program's output after a success too, so only the return value tells the
    // outcome.
    return pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0;
}

// The death signal is tied to the thread that forked, so start() belongs in a thread that lives as
// long as the child should.
void ChildProcess::setupChildProcess()
{
    // In the child, between fork and exec. SIGKILL: a child that is stuck
    // must go too. The parent may have died before the call took effect.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != pid_t(_parentPid))
        _exit(127);
}

namespace {

// "ta-<letters and dashes>-<pid>-...", the optional "0-" of a name meant to
// sort first in CUPS' list included.
const QRegularExpression &suiteName()
{
    // "ta-wine-4242-AbCdEf" captures 4242 and "0-ta-cups-pdf-77-x" captures 77; "ta-Wine-4242-x"
    // does not match.
    static const QRegularExpression re(QStringLiteral("^(?:0-)?ta-[a-z]+(?:-[a-z]+)*-(\\d+)-"));
    return re;
}

bool processAlive(qint64 pid)
{
    // EPERM: it runs, as another user.
    return ::kill(pid_t(pid), 0) == 0 || errno == EPERM;
}

} // namespace

QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFileBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}

// what must be lower-case letters, with single dashes between words, or suiteName() will not
// recognise the directory and no later run will remove it.
QString temporaryDirTemplate(const QString &what)
{
    sweepLeftovers();
    return QDir::tempPath()
        + QStringLiteral("/ta-%1-%2-XXXXXX").arg(what).arg(QCoreApplication::applicationPid());
}

qint64 ownerOfName(const QString &name)
{
    const QRegularExpressionMatch m = suiteName().match(name);
    // Digits too large for qint64 also give 0, so such a name counts as foreign and is kept.
    return m.hasMatch() ? m.captured(1).toLongLong() : 0;
}

bool isLeftOver(const QString &name)
{
    const qint64 pid = ownerOfName(name);
    // The order matters: 0 must not reach kill(), where it means the caller's whole process group.
    return pid > 0 && pid != QCoreApplication::applicationPid() && !processAlive(pid);
}

void sweepLeftovers()
{
    static QMutex mutex;
    static bool swept = false;
    QMutexLocker locker(&mutex);
    if (swept)
        return;
    // Set before the work, so a sweep that returns early is not tried again. Other threads wait at
    // the mutex until the first sweep is over.
    swept = true;

    const QDir temp(QDir::tempPath());
    for (const QString &name : temp.entryList({QStringLiteral("ta-*"), QStringLiteral("0-ta-*")},
                                              QDir::Dirs | QDir::NoDotAndDotDot)) {
        // The patterns above are looser than suiteName(), so the name is checked again before
        // anything is deleted.
        if (isLeftOver(name))
            QDir(temp.filePath(name)).removeRecursively();
    }

    const QString lpstat = findProgram(QStringLiteral("lpstat"));
    if (lpstat.isEmpty())
        return;
    QProcess list;
    list.start(lpstat, {QStringLiteral("-e")});
    if (!list.waitForFinished(30000))
        return;
    for (const QByteArray &line : list.readAllStandardOutput().split('\n')) {
        const QString name = QString::fromUtf8(line.trimmed());
        if (isLeftOver(name))
            removeQueue(name);
    }
    // The configuration of a cups-pdf queue that went before its file did.
    const QDir cups(QStringLiteral("/etc/cups"));
    for (const QString &file :
         cups.entryList({QStringLiteral("cups-pdf-*ta-*.conf")}, QDir::Files)) {
        // Cuts the queue name out of the file name: "cups-pdf-ta-pdf-4242-x.conf" has 27
        // characters, so 27 - 14 = 13 are taken from position 9, giving "ta-pdf-4242-x".
        const QString name
            = file.mid(int(qstrlen("cups-pdf-")), file.size() - int(qstrlen("cups-pdf-.conf")));
        if (isLeftOver(name))
            QFile::remove(cups.filePath(file));
    }
}

} // namespace TestSupport

bool TestSupport::writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    // flush() hands the buffered bytes to the system here, so that an error such as a full disk
    // still turns the result false.
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size() && file.flush();
}
