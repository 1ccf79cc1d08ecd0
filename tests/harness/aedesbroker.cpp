/*
 * Runs a node broker script as a child process for tests and publishes to it through mosquittoPub.
 * start() settles the port and restart() keeps it; both go through launch(), which checks that
 * node and the aedes package are there, spawns the script and waits until the port listens. User
 * and password reach the script as arguments, so a change to them takes effect only at the next
 * launch.
 */
#include "tests/harness/aedesbroker.h"

#include <QDir>
#include <QFile>

namespace TestSupport {

namespace {

constexpr int StartTimeoutMs = 30000;
constexpr int StopTimeoutMs = 10000;

QString brokersDirectory()
{
    return QStringLiteral(TICKET_AGENT_SOURCE_DIR "/tests/brokers");
}

} // namespace

bool RealBroker::publish(const QString &topic, const QByteArray &payload, QString *error) const
{
    // The payload travels as a command line argument, so it has to be UTF-8 text.
    return mosquittoPub(port(), _user, _password,
                        {QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-t"), topic,
                         QStringLiteral("-m"), QString::fromUtf8(payload)},
                        QByteArray(), 20000, error);
}

AedesBroker::AedesBroker()
    : _dir(temporaryDirTemplate(QStringLiteral("aedes")))
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
    _process.setWorkingDirectory(brokersDirectory());
}

AedesBroker::~AedesBroker()
{
    stop();
}

void AedesBroker::setCredentials(const QString &user, const QString &password)
{
    _user = user;
    _password = password;
}

bool AedesBroker::start(quint16 port)
{
    // Port 0 asks for a free one. The choice is stored, so that restart() comes back on the same
    // port.
    _port = port != 0 ? port : freeLoopbackPort();
    return launch();
}

bool AedesBroker::restart()
{
    stop();
    return launch();
}

void AedesBroker::stop()
{
    stopProcess(_process, StopTimeoutMs);
}

bool AedesBroker::launch()
{
    const QString node = findProgram(QStringLiteral("node")).isEmpty()
        ? findProgram(QStringLiteral("nodejs"))
        : findProgram(QStringLiteral("node"));
    if (node.isEmpty()) {
        _error = QStringLiteral("node not found: run scripts/setup");
        return false;
    }
    if (!QFile::exists(brokersDirectory() + QStringLiteral("/node_modules/aedes/package.json"))) {
        _error = QStringLiteral("aedes not installed in %1: run scripts/setup (npm ci there)")
                     .arg(brokersDirectory());
        return false;
    }
    // Append keeps the output of earlier launches, so after a restart logText() covers both runs.
    _process.setStandardOutputFile(_dir.filePath(QStringLiteral("aedes.out")), QIODevice::Append);
    _process.start(node,
                   {QStringLiteral("aedes-broker.mjs"), QString::number(_port), _user, _password});
    if (!_process.waitForStarted(StartTimeoutMs)) {
        _error = _process.errorString();
        return false;
    }
    // A started process does not accept connections yet; success is reported only once the port
    // listens.
    if (waitUntilListening(_process, _port, StartTimeoutMs))
        return true;
    _error = QStringLiteral("aedes did not come up: ") + logText().right(2000);
    stop();
    return false;
}

QString AedesBroker::logText() const
{
    QFile file(_dir.filePath(QStringLiteral("aedes.out")));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

} // namespace TestSupport
