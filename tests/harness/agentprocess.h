#ifndef TESTS_SUPPORT_AGENTPROCESS_H
#define TESTS_SUPPORT_AGENTPROCESS_H

#include <QByteArray>
#include <QDateTime>
#include <QJsonValue>
#include <QList>
#include <QPair>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QVariant>

namespace TestSupport {

// One line of the agent's log file, split into its fields.
struct LogEntry
{
    QDateTime time;
    QString label;    // "DBG", "CRT", ...
    QString category; // "default", "STD", "ERR"
    QString text;     // the message; continuation lines joined with "\n"
};

// The real ticket-agent executable, run in a temporary working directory of
// its own and watched from outside: its settings file and its log file. The
// directory holds the sample logo at data/icon.svg, as an installed station.
class AgentProcess
{
public:
    explicit AgentProcess(const QString &program);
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

    // The CUPS queue the agent prints to, handed over as PRINTER.
    void setPrinter(const QString &queue);
    // A command that runs the agent (e.g. in a namespace of its own); the
    // agent's path is appended to it as the last argument.
    void setLauncher(const QStringList &command);
    // The agent's environment as it is (PRINTER aside), instead of this
    // process's with the offscreen platform.
    void setEnvironment(const QProcessEnvironment &environment);

    // Returns once the process runs; false when it cannot be started.
    bool start();
    void stop();
    // Sends the signal (SIGTERM, SIGINT) and waits up to timeoutMs for the
    // process to end by itself; true when it did. Nothing is killed.
    bool stopWithSignal(int signalNumber, int timeoutMs);
    // Of the process that ended.
    int exitCode() const;
    QProcess::ExitStatus exitStatus() const;
    bool isRunning() const;
    qint64 processId() const;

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
    QProcess _process;
    QString _printer;
    QStringList _launcher;
    QProcessEnvironment _environment;
    QString _output;

    Q_DISABLE_COPY(AgentProcess)
};

// Every key of a complete settings.conf (see setCompleteSettings), in order.
QList<QPair<QString, QVariant>> completeAgentSettings(quint16 port, const QString &user,
                                                      const QString &password,
                                                      const QString &station);

// A print request as the agent expects it:
// {"data":{"title":title,"property":{"client_id":number}}}, compact.
QByteArray ticketRequest(const QString &title, const QJsonValue &number);

} // namespace TestSupport

#endif // TESTS_SUPPORT_AGENTPROCESS_H
