#include "tests/harness/mosquittobroker.h"

#include "tests/harness/support.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QHostAddress>
#include <QTcpSocket>
#include <QThread>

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
    _process.setStandardOutputFile(_dir.filePath(QStringLiteral("mosquitto.out")),
                                   QIODevice::Append);
}

MosquittoBroker::~MosquittoBroker()
{
    stop();
}

void MosquittoBroker::setCredentials(const QString &user, const QString &password)
{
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
    if (_program.isEmpty() || !_dir.isValid())
        return false;
    stop();
    // A port picked at random may be taken between the probe and the bind.
    const int attempts = port == 0 ? 3 : 1;
    for (int i = 0; i < attempts; ++i) {
        _port = port == 0 ? freeLoopbackPort() : port;
        if (_port != 0 && writeConfig() && launch())
            return true;
    }
    return false;
}

bool MosquittoBroker::restart()
{
    if (_port == 0)
        return false;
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
    const QString program = findProgram(QStringLiteral("mosquitto_pub"));
    if (program.isEmpty()) {
        *error = QStringLiteral("mosquitto_pub not found");
        return false;
    }
    QStringList args{QStringLiteral("-h"),   QStringLiteral("127.0.0.1"), QStringLiteral("-p"),
                     QString::number(_port), QStringLiteral("-t"),        topic,
                     QStringLiteral("-m"),   QString::fromUtf8(payload)};
    if (!_user.isEmpty())
        args << QStringLiteral("-u") << _user << QStringLiteral("-P") << _password;
    if (retain)
        args << QStringLiteral("-r");
    QProcess pub;
    pub.setProcessChannelMode(QProcess::MergedChannels);
    pub.start(program, args);
    if (!pub.waitForFinished(10000)) {
        stopProcess(pub, 10000);
        *error = QStringLiteral("mosquitto_pub did not finish");
        return false;
    }
    *error = QString::fromLocal8Bit(pub.readAll());
    return pub.exitStatus() == QProcess::NormalExit && pub.exitCode() == 0;
}

QString MosquittoBroker::logPath() const
{
    return _dir.filePath(QStringLiteral("mosquitto.log"));
}

QString MosquittoBroker::logText() const
{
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
    return file.write(config.toUtf8()) == config.toUtf8().size();
}

bool MosquittoBroker::launch()
{
    _process.start(_program, {QStringLiteral("-c"), configPath()});
    if (!_process.waitForStarted(StartTimeoutMs))
        return false;
    if (waitUntilListening())
        return true;
    kill();
    return false;
}

bool MosquittoBroker::waitUntilListening()
{
    QDeadlineTimer deadline(StartTimeoutMs);
    while (!deadline.hasExpired()) {
        // A zero wait lets QProcess notice that mosquitto has exited already.
        if (_process.waitForFinished(0) || _process.state() == QProcess::NotRunning)
            return false;
        QTcpSocket probe;
        probe.connectToHost(QHostAddress::LocalHost, _port);
        if (probe.waitForConnected(200)) {
            probe.disconnectFromHost();
            return true;
        }
        QThread::msleep(20);
    }
    return false;
}

} // namespace TestSupport
