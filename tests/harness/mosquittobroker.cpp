/*
 * Runs mosquitto as a child process whose configuration, passwords, log and console output all
 * live in one temporary directory. The setters only store values; starting or restarting turns
 * them into a fresh configuration file, launches the process and waits for its port to accept
 * connections. The chosen port is kept, so a restart comes back where clients expect it and the
 * publishing helpers know where to connect. Failures are reported as false, with the details left
 * in the output and log files for the caller to read.
 */
#include "tests/harness/mosquittobroker.h"

#include "tests/harness/support.h"

#include <QFile>

#include <unistd.h>

namespace TestSupport {

namespace {

// Room for a loaded machine: mosquitto_passwd and the broker start in far less.
constexpr int StartTimeoutMs = 15000;
constexpr int StopTimeoutMs = 5000;

} // namespace

MosquittoBroker::MosquittoBroker()
    : _dir(temporaryDirTemplate(QStringLiteral("mosquitto")))
    , _program(findProgram(QStringLiteral("mosquitto")))
{
    // Start-up complaints (e.g. running as root) stay out of the test output.
    _process.setProcessChannelMode(QProcess::MergedChannels);
    // Append mode keeps the output of earlier runs across restarts and lets mosquitto_passwd write
    // to the same file from writeConfig().
    _process.setStandardOutputFile(_dir.filePath(QStringLiteral("mosquitto.out")),
                                   QIODevice::Append);
}

MosquittoBroker::~MosquittoBroker()
{
    // The process has to end here, while its directory still exists; the members are destroyed
    // only after this body.
    stop();
}

void MosquittoBroker::setCredentials(const QString &user, const QString &password)
{
    // A running broker does not notice the change: the values reach it through writeConfig() at
    // the next start() or restart(). An empty user selects anonymous logins.
    _user = user;
    _password = password;
}

void MosquittoBroker::setExtraConfig(const QString &lines)
{
    _extraConfig = lines;
}

void MosquittoBroker::setPacketLog(bool on)
{
    _packetLog = on;
}

bool MosquittoBroker::start(quint16 port)
{
    // Checked before stop(), so a call that cannot succeed leaves things as they were.
    if (_program.isEmpty() || !_dir.isValid())
        return false;
    stop();
    // A port picked at random may be taken between the probe and the bind.
    const int attempts = port == 0 ? 3 : 1;
    // Each round draws a new port when none was asked for. A fixed port gets a single try, since
    // repeating it would change nothing: start(0) tries up to three ports, start(1883) just that
    // one.
    for (int i = 0; i < attempts; ++i) {
        _port = port == 0 ? freeLoopbackPort() : port;
        // A probe that finds no port uses up an attempt. After the last failure _port keeps the
        // value tried last.
        if (_port != 0 && writeConfig() && launch())
            return true;
    }
    return false;
}

bool MosquittoBroker::restart()
{
    // Zero means that start() has not picked a port yet, so there is none to come back to.
    if (_port == 0)
        return false;
    // The old process must release the port before the new one can bind it.
    stop();
    return writeConfig() && launch();
}

void MosquittoBroker::stop()
{
    stopProcess(_process, StopTimeoutMs);
}

void MosquittoBroker::kill()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    // Waiting lets QProcess see the exit, so that a following launch() finds it in the NotRunning
    // state; start() on a busy QProcess is refused.
    _process.waitForFinished(StopTimeoutMs);
}

bool MosquittoBroker::isRunning() const
{
    return _process.state() != QProcess::NotRunning;
}

qint64 MosquittoBroker::processId() const
{
    return _process.processId();
}

quint16 MosquittoBroker::port() const
{
    return _port;
}

bool MosquittoBroker::publish(const QString &topic, const QByteArray &payload, QString *error,
                              bool retain) const
{
    // The payload travels as a command-line argument and is converted from UTF-8 text on the way;
    // publishInput() passes its bytes through standard input instead.
    QStringList arguments{QStringLiteral("-t"), topic, QStringLiteral("-m"),
                          QString::fromUtf8(payload)};
    if (retain)
        arguments << QStringLiteral("-r");
    return runPublish(arguments, QByteArray(), 10000, error);
}

bool MosquittoBroker::publishInput(const QString &topic, const QByteArray &input,
                                   InputMessages messages, QString *error, int timeoutMs) const
{
    // With -s mosquitto_pub sends the whole input as one message, with -l one message per line:
    // "a\nb\n" gives one message or two.
    return runPublish(
        {QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"), topic,
         messages == InputMessages::Whole ? QStringLiteral("-s") : QStringLiteral("-l")},
        input, timeoutMs, error);
}

bool MosquittoBroker::runPublish(const QStringList &arguments, const QByteArray &input,
                                 int timeoutMs, QString *error) const
{
    return mosquittoPub(_port, _user, _password, arguments, input, timeoutMs, error);
}

QString MosquittoBroker::logPath() const
{
    return _dir.filePath(QStringLiteral("mosquitto.log"));
}

QString MosquittoBroker::logText() const
{
    // Read anew at each call, so the text grows while the broker runs. A file that cannot be
    // opened gives the same empty string as an empty one.
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString MosquittoBroker::outputText() const
{
    QFile file(_dir.filePath(QStringLiteral("mosquitto.out")));
    if (!file.open(QIODevice::ReadOnly))
        return QString();
    return QString::fromUtf8(file.readAll());
}

QString MosquittoBroker::configPath() const
{
    return _dir.filePath(QStringLiteral("mosquitto.conf"));
}

bool MosquittoBroker::writeConfig()
{
    QString config;
    // As root, mosquitto 2 would switch to the "mosquitto" user, which cannot
    // read the private temporary directory.
    if (geteuid() == 0)
        config += QStringLiteral("user root\n");
    config += QStringLiteral("listener %1 127.0.0.1\n").arg(_port);
    config += QStringLiteral("persistence false\n");
    config += QStringLiteral("log_dest file %1\n").arg(logPath());
    if (_packetLog)
        config += QStringLiteral("log_type all\n");

    if (_user.isEmpty()) {
        config += QStringLiteral("allow_anonymous true\n");
    } else {
        const QString passwordFile = _dir.filePath(QStringLiteral("passwords"));
        // Removed first so that the file named in the configuration can only come from this run of
        // the tool.
        QFile::remove(passwordFile);
        const QString passwd = findProgram(QStringLiteral("mosquitto_passwd"));
        if (passwd.isEmpty())
            return false;
        QProcess tool;
        // Its complaints go with the broker's output, printed only on failure.
        tool.setProcessChannelMode(QProcess::MergedChannels);
        tool.setStandardOutputFile(_dir.filePath(QStringLiteral("mosquitto.out")),
                                   QIODevice::Append);
        tool.start(passwd,
                   {QStringLiteral("-b"), QStringLiteral("-c"), passwordFile, _user, _password});
        // The order matters: the exit status and code mean something only once the tool has
        // finished, and the code only after a normal exit.
        if (!tool.waitForFinished(StartTimeoutMs) || tool.exitStatus() != QProcess::NormalExit
            || tool.exitCode() != 0)
            return false;
        config += QStringLiteral("allow_anonymous false\n");
        config += QStringLiteral("password_file %1\n").arg(passwordFile);
    }
    if (!_extraConfig.isEmpty())
        config += _extraConfig + QLatin1Char('\n');

    QFile file(configPath());
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    // Compares bytes, not characters: "é" is one QChar but two bytes in UTF-8.
    return file.write(config.toUtf8()) == config.toUtf8().size();
}

bool MosquittoBroker::launch()
{
    _process.start(_program, {QStringLiteral("-c"), configPath()});
    if (!_process.waitForStarted(StartTimeoutMs))
        return false;
    if (waitUntilListening())
        return true;
    // A process that started but never listened is removed, so the next attempt in start() begins
    // with an idle QProcess.
    kill();
    return false;
}

bool MosquittoBroker::waitUntilListening()
{
    // The qualification is needed: inside the class the plain name finds this member, which hides
    // the free function.
    return TestSupport::waitUntilListening(_process, _port, StartTimeoutMs);
}

} // namespace TestSupport
