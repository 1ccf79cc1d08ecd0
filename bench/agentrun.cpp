/*
 * Runs an agent as a child process in a directory of its own and observes it from outside through
 * its log, its /proc entry and a trace file. start() rebuilds the directory, writes the settings,
 * launches the program and returns true once the log shows a subscription. residentKiB() and
 * cupsCalls() read their sources afresh at each call. stop() ends the process; the destructor
 * calls it too, which also covers an agent that started but did not subscribe.
 */
#include "bench/agentrun.h"

#include "bench/commands.h"
#include "bench/eventwait.h"

#include <QDir>
#include <QFile>
#include <QSettings>

#include <cstdio>

namespace {

QString workDir(const Options &options, const QString &name)
{
    return QDir(options.text(QStringLiteral("workdir"), QDir::currentPath())).filePath(QStringLiteral("agent-") + name);
}

} // namespace

// _trace and _log are built from _dir, so the class must declare _dir before them: members are
// initialised in their order of declaration, not in the order of this list.
AgentProcess::AgentProcess(const Options &options, const QString &name)
    : _dir(workDir(options, name))
    , _program(options.text(QStringLiteral("agent"), QStringLiteral(TICKET_AGENT_BINARY)))
    , _queue(options.text(QStringLiteral("queue")))
    , _trace(_dir + QStringLiteral("/cups-trace.txt"))
    , _preload(options.text(QStringLiteral("cupstrace")))
    , _port(options.port())
    , _log(_dir)
{
}

AgentProcess::~AgentProcess()
{
    stop();
}

bool AgentProcess::writeSettings() const
{
    QSettings settings(_dir + QStringLiteral("/settings.conf"), QSettings::IniFormat);
    settings.setValue(QStringLiteral("mqtt/username"), QStringLiteral("bench"));
    settings.setValue(QStringLiteral("mqtt/password"), QStringLiteral("bench"));
    settings.setValue(QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1"));
    settings.setValue(QStringLiteral("mqtt/port"), _port);
    settings.setValue(QStringLiteral("mqtt/qos"), 1);
    settings.setValue(QStringLiteral("mqtt/subDadaTopic"), QStringLiteral("bench/print/sub/"));
    settings.setValue(QStringLiteral("mqtt/aliveTopic"), QStringLiteral("bench/print/alive/"));
    settings.setValue(QStringLiteral("general/serialNumber"), QStringLiteral("bench01"));
    // No template file in the directory: the built-in ticket, as on a fresh install.
    settings.setValue(QStringLiteral("paper/templatePath"), QStringLiteral("./index.html"));
    settings.setValue(QStringLiteral("paper/Units"), 0);
    settings.setValue(QStringLiteral("paper/Width"), 80);
    settings.setValue(QStringLiteral("paper/Height"), 130);
    settings.setValue(QStringLiteral("paper/Orientation"), 0);
    settings.setValue(QStringLiteral("paper/Margin"), 22);
    // Writes the file now, so that status() below covers the write; left to the destructor, a
    // failure would go unnoticed.
    settings.sync();
    return settings.status() == QSettings::NoError;
}

bool AgentProcess::start()
{
    // A log left by an earlier run could already hold a subscribed line and end the wait below too
    // soon.
    QDir(_dir).removeRecursively();
    if (!QDir().mkpath(_dir) || !writeSettings())
        return false;

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.remove(QStringLiteral("LPDEST")); // it would win over PRINTER
    environment.insert(QStringLiteral("PRINTER"), _queue);
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    if (!_preload.isEmpty()) {
        environment.insert(QStringLiteral("LD_PRELOAD"), _preload);
        environment.insert(QStringLiteral("BENCH_CUPS_TRACE"), _trace);
    }
    _process.setProcessEnvironment(environment);
    _process.setWorkingDirectory(_dir);
    // The agent echoes its log on standard output; the log file is read instead.
    _process.setStandardOutputFile(QProcess::nullDevice());
    _process.setStandardErrorFile(_dir + QStringLiteral("/agent-stderr.txt"));
    _process.start(_program, QStringList());
    if (!_process.waitForStarted(10000)) {
        std::fprintf(stderr, "bench: cannot start %s\n", qPrintable(_program));
        return false;
    }
    // The wait also ends when the agent exits, so the topic is tested once more to tell success
    // from an early exit or a timeout.
    const bool subscribed = waitUntil([this] {
        _log.poll();
        return !_log.subscribedTopic().isEmpty() || _process.state() == QProcess::NotRunning;
    }, 30000) && !_log.subscribedTopic().isEmpty();
    if (!subscribed)
        std::fprintf(stderr, "bench: the agent in %s did not subscribe\n", qPrintable(_dir));
    return subscribed;
}

void AgentProcess::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.terminate();
    // The agent gets five seconds for an orderly exit before it is killed, so a call can take
    // about ten seconds in all.
    if (!_process.waitForFinished(5000)) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

qint64 AgentProcess::residentKiB() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(_process.processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // "VmRSS:    5120 kB" becomes "5120 kB" after mid() and trimmed(), and the first field
        // gives 5120.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

QVector<CupsCall> AgentProcess::cupsCalls() const
{
    QVector<CupsCall> calls;
    QFile file(_trace);
    if (!file.open(QIODevice::ReadOnly))
        return calls;
    for (const QByteArray &line : file.readAll().split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        // Skips the empty piece after the final newline, and a line still being written that lacks
        // fields.
        if (fields.size() != 3)
            continue;
        calls.append({fields.at(0).toLongLong(), fields.at(1).toLongLong(), fields.at(2).toInt()});
    }
    return calls;
}
