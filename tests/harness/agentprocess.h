#ifndef TESTS_HARNESS_AGENTPROCESS_H
#define TESTS_HARNESS_AGENTPROCESS_H

#include "tests/harness/agentlog.h"
#include "tests/harness/support.h"
#include "tests/harness/ticketrequest.h"

#include <QByteArray>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVariant>

namespace TestSupport {

// The real ticket-agent executable, run in a temporary working directory of
// its own and watched from outside: its settings file and its log file. The
// directory holds the sample logo at data/icon.svg, as an installed station.
// It dies with the process that started it.
class AgentProcess
{
public:
    explicit AgentProcess(const QString &program);
    // Run in a directory that exists already (an installed station's), which
    // is used as it is and left behind.
    AgentProcess(const QString &program, const QString &workingDirectory);
    ~AgentProcess();

    bool isValid() const;
    QString workingDirectory() const;
    QString settingsPath() const;
    QString filePath(const QString &name) const;

    // Writes one key of settings.conf ("mqtt/port" and the like), also while
    // the agent runs.
    void setSetting(const QString &key, const QVariant &value);
    QVariant setting(const QString &key) const;
    // Every key of a complete settings.conf, so that the agent announces no
    // defaults: the broker on 127.0.0.1:port, qos 1, the topics under
    // velmira/test/print/, the station's serial number, the built-in
    // template and the default paper.
    void setCompleteSettings(quint16 port, const QString &user, const QString &password,
                             const QString &station);

    // The CUPS queue the agent prints to, handed over as PRINTER (LPDEST,
    // which would win over it, is taken out).
    void setPrinter(const QString &queue);
    // A command that runs the agent (e.g. in a namespace of its own); the
    // agent's path is appended to it as the last argument.
    void setLauncher(const QStringList &command);
    // The agent's environment as it is (PRINTER aside), instead of this
    // process's with the offscreen platform.
    void setEnvironment(const QProcessEnvironment &environment);
    // One variable of that environment set or taken out (PRINTER and LPDEST
    // aside).
    void setEnvironment(const QString &name, const QString &value);
    void removeEnvironment(const QString &name);

    // Returns once the process runs; false when it cannot be started. A
    // stopped agent starts again in the same directory.
    bool start();
    // SIGTERM, then SIGKILL when it has not gone within 10 s.
    void stop();
    // Sends the signal (SIGTERM, SIGINT) and waits up to timeoutMs for the
    // process to end by itself; true when it did. Nothing is killed.
    bool stopWithSignal(int signalNumber, int timeoutMs);
    // True once the agent has exited, false when it still runs after timeoutMs.
    bool waitForExit(int timeoutMs);
    // Of the process that ended.
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    bool isRunning() const;
    qint64 processId() const;
    // VmRSS of the running agent; -1 when it cannot be read.
    qint64 residentKiB() const;

    // The log so far, followed as it grows: each call reads only what came
    // since the last.
    const AgentLog &agentLog() const;
    // Everything in log/*.log, oldest file first.
    QList<LogEntry> log() const;
    QString logText() const;
    // Number of log entries whose text equals text exactly (and whose category
    // matches, when one is given).
    int count(const QString &text, const QString &category = QString()) const;
    // Index of the first entry at or after from whose text starts with prefix; -1 if none.
    int indexOf(const QString &prefix, int from = 0) const;
    // What the agent wrote on standard output and standard error.
    QString output();

private:
    QString _program;
    QTemporaryDir _dir;
    QString _workingDirectory; // canonical; _dir's, or the one given
    ChildProcess _process;
    QString _printer;
    QStringList _launcher;
    QProcessEnvironment _baseEnvironment;
    QList<QPair<QString, QString>> _environment; // value null: removed
    QString _output;
    mutable AgentLog _log;

    Q_DISABLE_COPY(AgentProcess)
};

// Every key of a complete settings.conf (see setCompleteSettings), in order.
QList<QPair<QString, QVariant>> completeAgentSettings(quint16 port, const QString &user,
                                                      const QString &password,
                                                      const QString &station);

} // namespace TestSupport

#endif // TESTS_HARNESS_AGENTPROCESS_H
