#include "tests/support/agentprocess.h"

#include "tests/support/support.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QPair>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QSettings>

#include <signal.h>
#include <sys/types.h>

namespace TestSupport {

namespace {

constexpr int StartTimeoutMs = 10000;
constexpr int StopTimeoutMs = 10000;

// "2024-03-05 08:15:42.118 DBG STD: application started, ver. 1.11"
const QRegularExpression &lineStart()
{
    static const QRegularExpression re(
        QStringLiteral("^(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}) "
                       "(?:(DBG|WRN|CRT|FTL|INF) )?([^:]*): (.*)$"));
    return re;
}

void parseInto(const QString &text, QList<LogEntry> *entries)
{
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (int i = 0; i < lines.size(); ++i) {
        const QString &line = lines.at(i);
        const QRegularExpressionMatch m = lineStart().match(line);
        if (m.hasMatch()) {
            LogEntry entry;
            entry.time = QDateTime::fromString(m.captured(1), QStringLiteral("yyyy-MM-dd hh:mm:ss.zzz"));
            entry.label = m.captured(2);
            entry.category = m.captured(3);
            entry.text = m.captured(4);
            entries->append(entry);
        } else if (!entries->isEmpty() && !(i == lines.size() - 1 && line.isEmpty())) {
            // A message with line breaks of its own.
            entries->last().text += QLatin1Char('\n') + line;
        }
    }
}

} // namespace

AgentProcess::AgentProcess(const QString &program)
    : _program(program)
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setWorkingDirectory(_dir.path());
    // As on an installed station: the built-in template's logo is in place.
    QDir(_dir.path()).mkpath(QStringLiteral("data"));
    QFile::copy(QStringLiteral(TICKET_AGENT_SAMPLE_LOGO), filePath(QStringLiteral("data/icon.svg")));
}

AgentProcess::~AgentProcess()
{
    stop();
}

bool AgentProcess::isValid() const
{
    return _dir.isValid() && QFile::exists(_program);
}

QString AgentProcess::workingDirectory() const
{
    // The agent reports its paths from getcwd(), which has symlinks resolved.
    return QDir(_dir.path()).canonicalPath();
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
    _environment = environment;
}

bool AgentProcess::start()
{
    if (!isValid())
        return false;
    QProcessEnvironment env = _environment;
    if (env.isEmpty()) {
        env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    }
    if (_printer.isEmpty())
        env.remove(QStringLiteral("PRINTER"));
    else
        env.insert(QStringLiteral("PRINTER"), _printer);
    _process.setProcessEnvironment(env);
    if (_launcher.isEmpty())
        _process.start(_program, QStringList());
    else
        _process.start(_launcher.first(), _launcher.mid(1) << _program);
    return _process.waitForStarted(StartTimeoutMs);
}

void AgentProcess::stop()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    // The agent has no orderly way out of its event loop; SIGTERM ends it.
    stopProcess(_process, StopTimeoutMs);
    _output += QString::fromUtf8(_process.readAll());
}

bool AgentProcess::stopWithSignal(int signalNumber, int timeoutMs)
{
    if (_process.state() == QProcess::NotRunning)
        return false;
    ::kill(pid_t(_process.processId()), signalNumber);
    const bool ended = _process.waitForFinished(timeoutMs);
    _output += QString::fromUtf8(_process.readAll());
    return ended;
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

QList<LogEntry> AgentProcess::log() const
{
    QList<LogEntry> entries;
    const QDir logDir(filePath(QStringLiteral("log")));
    const QStringList files = logDir.entryList({QStringLiteral("log-*.log")}, QDir::Files,
                                               QDir::Time | QDir::Reversed);
    for (const QString &name : files) {
        QFile file(logDir.filePath(name));
        if (file.open(QIODevice::ReadOnly | QIODevice::Text))
            parseInto(QString::fromLocal8Bit(file.readAll()), &entries);
    }
    return entries;
}

QString AgentProcess::logText() const
{
    QString text;
    for (const LogEntry &entry : log())
        text += entry.time.toString(QStringLiteral("hh:mm:ss.zzz ")) + entry.category + QStringLiteral(": ")
                + entry.text + QLatin1Char('\n');
    return text;
}

int AgentProcess::count(const QString &text, const QString &category) const
{
    int n = 0;
    for (const LogEntry &entry : log()) {
        if (entry.text == text && (category.isEmpty() || entry.category == category))
            ++n;
    }
    return n;
}

int AgentProcess::indexOf(const QString &prefix, int from) const
{
    const QList<LogEntry> entries = log();
    for (int i = qMax(0, from); i < entries.size(); ++i) {
        if (entries.at(i).text.startsWith(prefix))
            return i;
    }
    return -1;
}

QString AgentProcess::output()
{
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

QByteArray ticketRequest(const QString &title, const QJsonValue &number)
{
    const QJsonObject property{{QStringLiteral("client_id"), number}};
    const QJsonObject data{{QStringLiteral("title"), title}, {QStringLiteral("property"), property}};
    return QJsonDocument(QJsonObject{{QStringLiteral("data"), data}}).toJson(QJsonDocument::Compact);
}

} // namespace TestSupport
