#include "agent/ticketagent.h"

#include "agent/clienterrortext.h"
#include "agent/topics.h"
#include "logging/logcategories.h"
#include "ticket/ticketjob.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QHostAddress>
#include <QLocale>

namespace {

const int heartbeatIntervalMs = 90000;
const quint16 keepAliveSeconds = 60;
const int reconnectIntervalMs = 30000;
// How long a stopping agent waits for its DISCONNECT to leave.
const int disconnectWaitMs = 3000;

} // namespace

TicketAgent::TicketAgent(QObject *parent)
    : Mqtt::Client(parent)
{
    connect(this, &TicketAgent::connected, this, &TicketAgent::onConnected);
    // The two-argument form; the slot only wants the topic.
    connect(this, &TicketAgent::subscribed, this, &TicketAgent::onSubscribed);
    connect(this, &TicketAgent::received, this, &TicketAgent::onReceived);
    connect(this, &TicketAgent::disconnected, this, &TicketAgent::onDisconnected);
    connect(&aliveTimer, &QTimer::timeout, this, &TicketAgent::onTimeout);
    // A coarse timer may fire 5 % (4.5 s) late; a monitor counts on 90 s.
    aliveTimer.setTimerType(Qt::PreciseTimer);

    // Not slots of the agent's own: its meta-object stays the five above.
    connect(this, &TicketAgent::error, this, [this](Mqtt::ClientError e) { logClientError(e); });
    connect(this, &TicketAgent::connected, &attemptNotice, &QTimer::stop);
    // Started before the network layer starts its own reconnection timer for
    // the same event, with the same interval and timer type, so it fires first.
    const auto armNotice = [this] {
        if (autoReconnect())
            attemptNotice.start(autoReconnectInterval());
    };
    connect(this, &TicketAgent::error, &attemptNotice, armNotice);
    connect(this, &TicketAgent::disconnected, &attemptNotice, armNotice);
    attemptNotice.setSingleShot(true);
    attemptNotice.setTimerType(Qt::VeryCoarseTimer);
    connect(&attemptNotice, &QTimer::timeout, this, [this] { logAttempt(); });
}

TicketAgent::~TicketAgent()
{
    attemptNotice.stop();
    if (connectionState() != Mqtt::STATE_CONNECTED)
        return;
    setAutoReconnect(false);
    // The DISCONNECT is written when the event loop runs; wait for the socket
    // to close (or give up) before the socket goes away with the client.
    QEventLoop loop;
    connect(this, &TicketAgent::disconnected, &loop, &QEventLoop::quit);
    QTimer::singleShot(disconnectWaitMs, &loop, &QEventLoop::quit);
    disconnectFromHost();
    loop.exec();
}

void TicketAgent::setUp()
{
    utils.loadSettings();

    subscribeTopic = requestTopic(utils);
    aliveTopic = heartbeatTopic(utils);

    // clientInit first: it creates the network layer that keeps the reconnect settings.
    clientInit(utils.host, static_cast<quint16>(utils.port));
    if (host().isNull())
        qCDebug(ERR).noquote()
            << QStringLiteral("mqtt host \"%1\" is not a numeric address: host names are not "
                              "looked up, so the agent connects to no address and every attempt "
                              "fails; write the broker's IPv4 or IPv6 address under mqtt/host")
                   .arg(utils.host);
    setUsername(utils.username);
    setPassword(utils.password.toUtf8());
    setKeepAlive(keepAliveSeconds);
    setAutoReconnectInterval(reconnectIntervalMs);
    setAutoReconnect(true);
    logAttempt();
    connectToHost();
}

void TicketAgent::onConnected()
{
    qDebug() << "mqtt Connected ";
    isConnected = true;
    subscribe(subscribeTopic, 0);
    aliveTimer.stop();
    aliveTimer.start(heartbeatIntervalMs);
    onTimeout();
}

void TicketAgent::onSubscribed(const QString &topic)
{
    qDebug() << "mqtt subscribed " << logExcerpt(topic);
}

void TicketAgent::onReceived(const Mqtt::Message &message)
{
    qDebug() << "Received";
    qDebug() << "topic" << logExcerpt(message.topic());

    // Reloaded for every request, so that an edited template or paper size
    // applies to this very ticket.
    utils.loadSettings();

    if (message.topic() != subscribeTopic) {
        qCDebug(ERR) << "topic not correct";
        return;
    }

    const TicketJob job = composeTicket(message.payload(), utils);
    if (job.tooLarge) {
        qCDebug(ERR).noquote() << tooLargeText(job);
        return;
    }
    if (ticketPrinter.setJob(job)) {
        qCDebug(ERR) << "page not set";
        return;
    }
    for (const QString &problem : job.imageProblems())
        qCDebug(ERR).noquote() << problem;
    ticketPrinter.print(&utils);
}

void TicketAgent::onDisconnected()
{
    qDebug() << "mqtt Disconnected ";
    isConnected = false;
    aliveTimer.stop();
}

void TicketAgent::onTimeout()
{
    if (!isConnected)
        return;

    // ASCII digits whatever the system's language: the queue server reads it.
    const QString now
        = QLocale::c().toString(QDateTime::currentDateTime(), QStringLiteral("hh:mm:ss, dd.MM.yy"));
    const Mqtt::Message heartbeat(static_cast<quint16>(aliveMessageId), aliveTopic, now.toUtf8(), 0,
                                  false, false);
    publish(heartbeat);
    ++aliveMessageId;
}

void TicketAgent::logAttempt()
{
    attemptRefused = false;
    qDebug().noquote() << QStringLiteral("mqtt connecting to %1").arg(brokerText());
}

void TicketAgent::logClientError(Mqtt::ClientError error)
{
    const QString reason = clientErrorText(error);
    if (isConnackRefusal(error)) {
        attemptRefused = true;
        qCDebug(ERR).noquote() << QStringLiteral("mqtt broker %1 refused the connection: %2 (user "
                                                 "\"%3\"); %4")
                                      .arg(brokerText(), reason, username(), nextAttemptText());
        return;
    }
    // A refusing broker closes the link itself: the refusal above said it all.
    if (attemptRefused && error == Mqtt::SocketRemoteHostClosedError)
        return;
    const QString what = isConnected ? QStringLiteral("lost") : QStringLiteral("failed");
    qCDebug(ERR).noquote() << QStringLiteral("mqtt connection to %1 %2: %3; %4")
                                  .arg(brokerText(), what, reason, nextAttemptText());
}

QString TicketAgent::brokerText() const
{
    const QHostAddress address = host();
    const QString text = address.isNull() ? QStringLiteral("no address") : address.toString();
    return QStringLiteral("%1 port %2").arg(text).arg(port());
}

QString TicketAgent::nextAttemptText() const
{
    if (!autoReconnect())
        return QStringLiteral("no further attempt");
    const QDateTime next = QDateTime::currentDateTime().addMSecs(autoReconnectInterval());
    return QStringLiteral("next attempt at %1").arg(next.toString(QStringLiteral("hh:mm:ss")));
}
