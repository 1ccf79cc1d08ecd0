/*
 * Starts the agent as a child process in a working directory and observes it through its settings
 * file, its log files and its output. Settings are written straight to settings.conf, while
 * printer, launcher and environment are only remembered and put together in start(), so they have
 * to be set before it. Log queries go through agentLog(), which polls the files first, and the
 * output is gathered in _output across stops and restarts.
 */
#include "tests/harness/agentprocess.h"

#include <QDir>
#include <QFile>
#include <QPair>
#include <QRegularExpression>
#include <QSettings>

#include <signal.h>
#include <sys/types.h>

namespace TestSupport {

namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;

// The agent reports its paths from getcwd(), which has symlinks resolved.
QString logDirectory(const QString &canonicalWorkingDirectory)
{
    return QDir(canonicalWorkingDirectory).filePath(QStringLiteral("log"));
}

} // namespace

// The initialisers depend on the order in which the header declares the members: _dir gives
// _workingDirectory, which gives the path for _log. Moving a declaration would read a member
// before it is constructed.
AgentProcess::AgentProcess(const QString &program)
    : _program(program)
    , _dir(temporaryDirTemplate(QStringLiteral("agent")))
    , _workingDirectory(QDir(_dir.path()).canonicalPath())
    , _log(logDirectory(_workingDirectory))
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setWorkingDirectory(_dir.path());
    // As on an installed station: the built-in template's logo is in place.
    QDir(_dir.path()).mkpath(QStringLiteral("data"));
    // QFile::copy() creates no directories, so data has to exist before this.
    QFile::copy(QStringLiteral(TICKET_AGENT_SAMPLE_LOGO),
                filePath(QStringLiteral("data/icon.svg")));
}

AgentProcess::AgentProcess(const QString &program, const QString &workingDirectory)
    : _program(program)
    , _workingDirectory(QDir(workingDirectory).canonicalPath())
    , _log(logDirectory(_workingDirectory))
{
    // QTemporaryDir creates its directory on construction. This constructor runs in the given one,
    // so the unused directory goes at once.
    _dir.remove();
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setWorkingDirectory(_workingDirectory);
}

AgentProcess::~AgentProcess()
{
    stop();
}

bool AgentProcess::isValid() const
{
    // canonicalPath() is empty for a directory that does not exist, so the first test also catches
    // a wrong path given to the second constructor.
    return !_workingDirectory.isEmpty() && QFile::exists(_program);
}

QString AgentProcess::workingDirectory() const
{
    return _workingDirectory;
}

QString AgentProcess::settingsPath() const
{
    return filePath(QStringLiteral("settings.conf"));
}

QString AgentProcess::filePath(const QString &name) const
{
    return QDir(workingDirectory()).filePath(name);
}

void AgentProcess::setSetting(const QString &key, const QVariant &value)
{
    // A new QSettings for each call works on the file as it is now, and sync() has the key on disk
    // before the call returns. The file's other keys stay.
    QSettings settings(settingsPath(), QSettings::IniFormat);
    settings.setValue(key, value);
    settings.sync();
}

QVariant AgentProcess::setting(const QString &key) const
{
    QSettings settings(settingsPath(), QSettings::IniFormat);
    // A group written as "general" comes back from the file as "General".
    if (!settings.contains(key) && key.startsWith(QLatin1String("general/")))
        return settings.value(QLatin1Char('G') + key.mid(1));
    return settings.value(key);
}

void AgentProcess::setCompleteSettings(quint16 port, const QString &user, const QString &password,
                                       const QString &station)
{
    for (const auto &setting : completeAgentSettings(port, user, password, station))
        setSetting(setting.first, setting.second);
}

void AgentProcess::setPrinter(const QString &queue)
{
    _printer = queue;
}

void AgentProcess::setLauncher(const QStringList &command)
{
    _launcher = command;
}

void AgentProcess::setEnvironment(const QProcessEnvironment &environment)
{
    // An empty environment counts as none given: start() then falls back to this process's own.
    _baseEnvironment = environment;
}

void AgentProcess::setEnvironment(const QString &name, const QString &value)
{
    // In _environment a null string means removal, so a null value is turned into an empty one
    // that is not null. The variable is then set to nothing instead of taken out.
    _environment.append({name, value.isNull() ? QStringLiteral("") : value});
}

void AgentProcess::removeEnvironment(const QString &name)
{
    _environment.append({name, QString()});
}

bool AgentProcess::start()
{
    if (!isValid())
        return false;
    // Built in layers: the base environment, then the printer variables, then the single changes
    // in the order they were made. For one name the last change wins: set and later removed ends
    // up removed.
    QProcessEnvironment env = _baseEnvironment;
    if (env.isEmpty()) {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    env.remove(QStringLiteral("LPDEST"));
    // Without a queue an inherited PRINTER is dropped too, so the developer's own printer setting
    // does not reach the agent.
    if (_printer.isEmpty())
        env.remove(QStringLiteral("PRINTER"));
    else
        env.insert(QStringLiteral("PRINTER"), _printer);
    for (const auto &change : qAsConst(_environment)) {
        if (change.second.isNull())
            env.remove(change.first);
        else
            env.insert(change.first, change.second);
    }
    _process.setProcessEnvironment(env);
    if (_launcher.isEmpty())
        _process.start(_program, QStringList());
    else
        _process.start(_launcher.first(), _launcher.mid(1) << _program);
    // With a launcher of {"a", "b"} the command is a b <program>. The process followed from here
    // on, and the one processId() names, is then the launcher's.
    return _process.waitForStarted(StartTimeoutMs);
}

void AgentProcess::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    // The agent has no orderly way out of its event loop; SIGTERM ends it.
    stopProcess(_process, StopTimeoutMs);
    // Collects what is left in the pipe, so output() can still give it after the agent has ended.
    _output += QString::fromUtf8(_process.readAll());
}

// False has two meanings here: the agent was not running, so no signal was sent, or it outlasted
// the timeout and may still run.
bool AgentProcess::stopWithSignal(int signalNumber, int timeoutMs)
{
    if (_process.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(_process.processId()), signalNumber);
    const bool ended = _process.waitForFinished(timeoutMs);
    _output += QString::fromUtf8(_process.readAll());
    return ended;
}

bool AgentProcess::waitForExit(int timeoutMs)
{
    // waitForFinished() returns false for a process that has already finished, so that case is
    // answered first. An agent that was never started counts as exited as well.
    if (_process.state() == QProcess::NotRunning)
        return true;
    return _process.waitForFinished(timeoutMs);
}

int AgentProcess::exitCode() const
{
    return _process.exitCode();
}

QProcess::ExitStatus AgentProcess::exitStatus() const
{
    return _process.exitStatus();
}

bool AgentProcess::isRunning() const
{
    return _process.state() != QProcess::NotRunning;
}

qint64 AgentProcess::processId() const
{
    return _process.processId();
}

qint64 AgentProcess::residentKiB() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // MultilineOption lets ^ match at the start of each line, as VmRSS is not on the first one. A
    // line "VmRSS:   51200 kB" gives 51200.
    const auto match = QRegularExpression(QStringLiteral("^VmRSS:\\s+(\\d+) kB"),
                                          QRegularExpression::MultilineOption)
                           .match(QString::fromLatin1(status.readAll()));
    return match.hasMatch() ? match.captured(1).toLongLong() : -1;
}

const AgentLog &AgentProcess::agentLog() const
{
    // Polling changes _log, which is why it is mutable in a const method. The reference returned
    // is to the live log: later queries append to it, but an entry keeps its index.
    _log.poll();
    return _log;
}

QList<LogEntry> AgentProcess::log() const
{
    // A copy, which does not grow with later polls, unlike the reference from agentLog().
    return agentLog().entries();
}

QString AgentProcess::logText() const
{
    return agentLog().text();
}

int AgentProcess::count(const QString &text, const QString &category) const
{
    return agentLog().count(text, category);
}

int AgentProcess::indexOf(const QString &prefix, int from) const
{
    return agentLog().indexOf(prefix, from);
}

QString AgentProcess::output()
{
    // readAll() empties the process's buffer, so each piece is added to _output and the whole text
    // is returned each time.
    _output += QString::fromUtf8(_process.readAll());
    return _output;
}

QList<QPair<QString, QVariant>> completeAgentSettings(quint16 port, const QString &user,
                                                      const QString &password,
                                                      const QString &station)
{
    return {
        {QStringLiteral("mqtt/host"), QStringLiteral("127.0.0.1")},
        {QStringLiteral("mqtt/port"), port},
        {QStringLiteral("mqtt/username"), user},
        {QStringLiteral("mqtt/password"), password},
        {QStringLiteral("mqtt/qos"), 1},
        {QStringLiteral("mqtt/subDadaTopic"), QStringLiteral("velmira/test/print/sub/")},
        {QStringLiteral("mqtt/aliveTopic"), QStringLiteral("velmira/test/print/alive/")},
        {QStringLiteral("general/serialNumber"), station},
        {QStringLiteral("paper/templatePath"), QStringLiteral("./index.html")},
        {QStringLiteral("paper/Units"), 0},
        {QStringLiteral("paper/Width"), 80},
        {QStringLiteral("paper/Height"), 130},
        {QStringLiteral("paper/Orientation"), 0},
        {QStringLiteral("paper/Margin"), 22},
    };
}

} // namespace TestSupport
