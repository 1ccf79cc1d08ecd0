#ifndef TESTS_HARNESS_SUPPORT_H
#define TESTS_HARNESS_SUPPORT_H

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTcpSocket>
#include <QTest>

// Runs a helper that checks with QVERIFY/QCOMPARE and returns from the
// calling test function when the helper failed.
#define CHECKED(call)                                                                              \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

namespace TestSupport {

// A TCP port on 127.0.0.1 that was free a moment ago (bound, read back, released).
quint16 freeLoopbackPort();

// A loopback port held bound but not listening: a connection to it is
// refused, and no other process can take it until release(). For tests that
// need a port where nothing listens now and something listens later.
class ReservedPort
{
public:
    ReservedPort();
    quint16 port() const { return _port; } // 0 when no port could be bound
    void release();

private:
    QTcpSocket _socket;
    quint16 _port = 0;

    Q_DISABLE_COPY(ReservedPort)
};

// While it lives, this thread of a root process is bound by file permissions
// like any other user (CAP_DAC_OVERRIDE and CAP_DAC_READ_SEARCH are taken out
// of its effective set, and put back at the end). Without root it does
// nothing. active() is false when the capabilities could not be changed.
class FilePermissionsBindRoot
{
public:
    FilePermissionsBindRoot();
    ~FilePermissionsBindRoot();
    bool active() const { return _active; }

private:
    bool _dropped = false;
    bool _active = false;
    quint32 _saved[2] = {0, 0};

    Q_DISABLE_COPY(FilePermissionsBindRoot)
};

// Full path of a program on PATH or in /usr/sbin and /sbin; empty when missing.
QString findProgram(const QString &name);

// Writes content to path whole (replacing what was there); false when it
// could not.
bool writeFile(const QString &path, const QByteArray &content);

// Ends a child process: SIGTERM, then SIGKILL when it has not gone within timeoutMs.
void stopProcess(QProcess &process, int timeoutMs);

// How a program that a test runs to its end came out.
struct ProgramRun
{
    int exitCode = -1; // -1 also when it did not finish
    QString output; // standard output and standard error together
};

// Runs program with arguments to its end, within timeoutMs (it is killed
// after that); in workingDirectory and with environment when they are given.
ProgramRun runCommand(const QString &program, const QStringList &arguments, int timeoutMs = 120000,
                      const QString &workingDirectory = QString(),
                      const QProcessEnvironment &environment = QProcessEnvironment());

// Waits until something accepts TCP connections on 127.0.0.1:port; false when
// process has ended first or timeoutMs passed.
bool waitUntilListening(QProcess &process, quint16 port, int timeoutMs);

// One mosquitto_pub run against the broker on 127.0.0.1:port (MQTT 3.1.1),
// logged in with user and password when user is not empty, fed input; false
// with its words in error.
bool mosquittoPub(quint16 port, const QString &user, const QString &password,
                  const QStringList &arguments, const QByteArray &input, int timeoutMs,
                  QString *error);

// A child (agent, broker) that goes with the test: the kernel kills it when
// the test process dies, however it dies (a crash, Qt Test's time limit,
// CTest's SIGKILL), so no agent or broker outlives the test that started it.
class ChildProcess : public QProcess
{
public:
    explicit ChildProcess(QObject *parent = nullptr);

protected:
    void setupChildProcess() override;

private:
    qint64 _parentPid;
};

// What a test makes on the machine (temporary directories, CUPS queues)
// carries this suite's prefix and the pid of the process that made it:
// "ta-<what>-<pid>-...". A run removes what earlier runs left behind, but only
// where that pid no longer runs: the suite may run in other checkouts on the
// same machine at the same time.
//
// A QTemporaryDir template in the system's temporary directory:
// ".../ta-<what>-<pid>-XXXXXX". The leftovers of earlier runs go first.
QString temporaryDirTemplate(const QString &what);

// A file's bytes, empty when it cannot be read; a file written whole
// (truncated first), false when that fails.
QByteArray fileBytes(const QString &path);
bool writeFileBytes(const QString &path, const QByteArray &bytes);
// The pid in a name made that way (a queue name or a directory name); 0 when
// the name is not one of this suite's.
qint64 ownerOfName(const QString &name);
// Whether a name of this suite's belongs to a process that has gone.
bool isLeftOver(const QString &name);
// Once per process: removes the temporary directories and CUPS queues (with
// their cups-pdf configuration) of this suite whose process has gone.
void sweepLeftovers();

} // namespace TestSupport

#endif // TESTS_HARNESS_SUPPORT_H
