/*
 * Runs RabbitMQ nodes that are cut off from the machine's own by a private port mapper, cookie,
 * ports and directories. The host object supplies the mapper's port and the cookie, so it has to
 * be started before a node is launched and must outlive the nodes that refer to it. Launching a
 * node picks its ports, writes its files, enables the MQTT plugin once and starts the server with
 * an environment pointing at all of these. Waiting for the MQTT port is a separate step, which
 * lets several nodes boot at once. Ports and data directory survive a restart, so the node returns
 * as the same cluster member.
 */
#include "tests/harness/rabbitnode.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace TestSupport {

namespace {

// A node boots in about ten seconds on an idle machine.
constexpr int StartTimeoutMs = 120000;
constexpr int StopTimeoutMs = 30000;
const QString Server = QStringLiteral("/usr/lib/rabbitmq/bin/rabbitmq-server");
const QString Plugins = QStringLiteral("/usr/lib/rabbitmq/bin/rabbitmq-plugins");

// Replaces the file's content; true only if every UTF-8 byte was accepted.
bool writeText(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return file.write(text.toUtf8()) == text.toUtf8().size();
}

} // namespace

ErlangHost::ErlangHost()
{
    static const char letters[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
    // bounded(26) yields 0 to 25, so "A" to "Z" can be picked but not the terminating zero of the
    // array.
    for (int i = 0; i < 20; ++i)
        _cookie += QLatin1Char(letters[QRandomGenerator::global()->bounded(26)]);
}

ErlangHost::~ErlangHost()
{
    stopProcess(_epmd, StopTimeoutMs);
}

bool ErlangHost::start()
{
    const QString epmd = findProgram(QStringLiteral("epmd"));
    if (epmd.isEmpty())
        return false;
    // The port stays 0 until this point, whereas the cookie exists from construction.
    _port = freeLoopbackPort();
    _epmd.setProcessChannelMode(QProcess::MergedChannels);
    _epmd.start(epmd, {QStringLiteral("-port"), QString::number(_port)});
    return _epmd.waitForStarted(StartTimeoutMs) && waitUntilListening(_epmd, _port, StartTimeoutMs);
}

// The host is kept by reference. Name "a" in a test with pid 4321 gives the node name
// "ta-a-4321@localhost".
RabbitNode::RabbitNode(const QString &name, const ErlangHost &host)
    : _host(host)
    , _dir(temporaryDirTemplate(QStringLiteral("rabbit")))
    , _nodeName(
          QStringLiteral("ta-%1-%2@localhost").arg(name).arg(QCoreApplication::applicationPid()))
{
    _process.setProcessChannelMode(QProcess::MergedChannels);
}

RabbitNode::~RabbitNode()
{
    stop();
}

void RabbitNode::setCredentials(const QString &user, const QString &password)
{
    // Written as default_user and default_pass, which RabbitMQ applies only when it first
    // initialises its database; a change after the first boot does not alter the existing user.
    _user = user;
    _password = password;
}

void RabbitNode::setClusterPeers(const QStringList &nodeNames)
{
    _peers = nodeNames;
}

QProcessEnvironment RabbitNode::environment() const
{
    // Starts from the test's own environment, so PATH and the like remain, then overrides what
    // ties a node to the machine. The server and rabbitmq-plugins both get this environment and so
    // agree on the files. The ports must have been chosen before.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The cookie is read from $HOME/.erlang.cookie.
    env.insert(QStringLiteral("HOME"), _dir.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("ERL_EPMD_PORT"), QString::number(_host.epmdPort()));
    env.insert(QStringLiteral("RABBITMQ_NODENAME"), _nodeName);
    // Erlang's long names need a dot in the host part, which "localhost" lacks.
    env.insert(QStringLiteral("RABBITMQ_USE_LONGNAME"), QStringLiteral("false"));
    env.insert(QStringLiteral("RABBITMQ_NODE_IP_ADDRESS"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("RABBITMQ_NODE_PORT"), QString::number(_amqpPort));
    env.insert(QStringLiteral("RABBITMQ_DIST_PORT"), QString::number(_distPort));
    env.insert(QStringLiteral("RABBITMQ_MNESIA_BASE"), _dir.filePath(QStringLiteral("mnesia")));
    env.insert(QStringLiteral("RABBITMQ_LOG_BASE"), _dir.filePath(QStringLiteral("log")));
    env.insert(QStringLiteral("RABBITMQ_CONFIG_FILE"),
               _dir.filePath(QStringLiteral("rabbitmq.conf")));
    env.insert(QStringLiteral("RABBITMQ_ADVANCED_CONFIG_FILE"),
               _dir.filePath(QStringLiteral("advanced.config")));
    env.insert(QStringLiteral("RABBITMQ_CONF_ENV_FILE"),
               _dir.filePath(QStringLiteral("rabbitmq-env.conf")));
    env.insert(QStringLiteral("RABBITMQ_ENABLED_PLUGINS_FILE"),
               _dir.filePath(QStringLiteral("enabled_plugins")));
    env.insert(QStringLiteral("RABBITMQ_PID_FILE"), _dir.filePath(QStringLiteral("node.pid")));
    // In the foreground: the process the test started is the node itself
    // (the script execs erl), so it dies with the test.
    env.insert(QStringLiteral("RABBITMQ_ALLOW_INPUT"), QStringLiteral("1"));
    // Otherwise a node started under systemd could report its readiness to the service manager of
    // the surrounding process.
    env.remove(QStringLiteral("NOTIFY_SOCKET"));
    return env;
}

bool RabbitNode::writeFiles()
{
    const QString home = _dir.filePath(QStringLiteral("home"));
    if (!QDir().mkpath(home) || !QDir().mkpath(_dir.filePath(QStringLiteral("log"))))
        return false;
    const QString cookie = home + QStringLiteral("/.erlang.cookie");
    // The cookie of an earlier launch is read-only, so it could not be opened for writing again by
    // an ordinary user.
    QFile::remove(cookie);
    // Erlang rejects a cookie file that group or others can access, hence the owner-only
    // permission.
    if (!writeText(cookie, _host.cookie())
        || !QFile::setPermissions(cookie, QFileDevice::ReadOwner))
        return false;
    // The two single-argument calls fill %1 and %2. The user and password are then replaced in one
    // pass, so a "%4" inside the user name is not taken for a placeholder.
    QString config = QStringLiteral("listeners.tcp.default = 127.0.0.1:%1\n"
                                    "mqtt.listeners.tcp.default = 127.0.0.1:%2\n"
                                    "mqtt.allow_anonymous = false\n"
                                    "default_user = %3\n"
                                    "default_pass = %4\n"
                                    "loopback_users = none\n")
                         .arg(_amqpPort)
                         .arg(_mqttPort)
                         .arg(_user, _password);
    if (!_peers.isEmpty()) {
        config += QStringLiteral("cluster_formation.peer_discovery_backend = classic_config\n");
        // RabbitMQ's list counts from 1: peers "a" and "b" become nodes.1 = a and nodes.2 = b.
        for (int i = 0; i < _peers.size(); ++i)
            config += QStringLiteral("cluster_formation.classic_config.nodes.%1 = %2\n")
                          .arg(i + 1)
                          .arg(_peers.at(i));
    }
    // "[]." is an empty Erlang term list, the least an advanced configuration may hold. The
    // environment file is empty as well, so neither adds a setting.
    if (!writeText(_dir.filePath(QStringLiteral("rabbitmq.conf")), config)
        || !writeText(_dir.filePath(QStringLiteral("advanced.config")), QStringLiteral("[].\n"))
        || !writeText(_dir.filePath(QStringLiteral("rabbitmq-env.conf")), QString()))
        return false;
    // The plugin list outlasts a stop, so a relaunch skips the slow tool.
    if (QFile::exists(_dir.filePath(QStringLiteral("enabled_plugins"))))
        return true;
    QProcess plugins;
    plugins.setProcessEnvironment(environment());
    plugins.setProcessChannelMode(QProcess::MergedChannels);
    plugins.start(
        Plugins,
        {QStringLiteral("enable"), QStringLiteral("--offline"), QStringLiteral("rabbitmq_mqtt")});
    // The tool's output is saved before stopProcess() ends a run that timed out. launch() keeps
    // this error and puts in its general one only when none is set.
    if (!plugins.waitForFinished(StartTimeoutMs) || plugins.exitCode() != 0) {
        _error = QStringLiteral("rabbitmq-plugins: ") + QString::fromLocal8Bit(plugins.readAll());
        stopProcess(plugins, StopTimeoutMs);
        return false;
    }
    return true;
}

bool RabbitNode::start(quint16 port)
{
    return launch(port) && waitUntilStarted();
}

bool RabbitNode::launch(quint16 port)
{
    if (!QFile::exists(Server)) {
        _error = QStringLiteral("%1 not found: run scripts/setup").arg(Server);
        return false;
    }
    // Ports are drawn at the first launch or when the caller names one. launch(), then restart()
    // reuse all three; a later launch(1900) moves MQTT to 1900 and draws the other two anew.
    if (_mqttPort == 0 || port != 0) {
        _mqttPort = port != 0 ? port : freeLoopbackPort();
        _amqpPort = freeLoopbackPort();
        _distPort = freeLoopbackPort();
    }
    // Has to follow the choice of ports, which go into the configuration and the environment.
    if (!writeFiles()) {
        if (_error.isEmpty())
            _error = QStringLiteral("the node's files cannot be written in ") + _dir.path();
        return false;
    }
    _process.setProcessEnvironment(environment());
    _process.setStandardOutputFile(_dir.filePath(QStringLiteral("node.out")), QIODevice::Append);
    // The node's shell reads standard input; it stays open, and empty.
    _process.start(Server, QStringList());
    // This shows only that the script was executed; the boot itself is watched in
    // waitUntilStarted().
    if (!_process.waitForStarted(StartTimeoutMs)) {
        _error = _process.errorString();
        return false;
    }
    return true;
}

bool RabbitNode::waitUntilStarted()
{
    // The port waited for is MQTT's, so success also means that the plugin has opened its
    // listener.
    if (waitUntilListening(_process, _mqttPort, StartTimeoutMs))
        return true;
    _error = QStringLiteral("node %1 did not come up").arg(_nodeName);
    kill();
    return false;
}

bool RabbitNode::restart()
{
    // The temporary directory is left alone, so the node finds its earlier data.
    stop();
    return launch() && waitUntilStarted();
}

void RabbitNode::stop()
{
    stopProcess(_process, StopTimeoutMs);
}

void RabbitNode::kill()
{
    if (_process.state() == QProcess::NotRunning)
        return;
    _process.kill();
    _process.waitForFinished(StopTimeoutMs);
}

bool RabbitNode::isRunning() const
{
    return _process.state() != QProcess::NotRunning;
}

QString RabbitNode::logText() const
{
    QString text;
    // The console output comes first, then the node's log, each under a heading with its name. A
    // file that cannot be opened is skipped, so the text is empty if neither can be read.
    for (const QString &name :
         {QStringLiteral("node.out"), QStringLiteral("log/%1.log").arg(_nodeName)}) {
        QFile file(_dir.filePath(name));
        if (file.open(QIODevice::ReadOnly))
            text += QStringLiteral("--- %1\n").arg(name) + QString::fromUtf8(file.readAll());
    }
    return text;
}

} // namespace TestSupport
