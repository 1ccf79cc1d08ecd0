#include "agent/ticketagent.h"

#include "app/logcategories.h"
#include "ticket/requestjson.h"

#include <QDateTime>
#include <QDebug>
#include <QLocale>

namespace {

const int heartbeatIntervalMs = 90000;
const quint16 keepAliveSeconds = 60;
const int reconnectIntervalMs = 30000;

} // namespace

TicketAgent::TicketAgent(QObject *parent)
    : Mqtt::Client(parent)
{
    connect(this, &TicketAgent::connected, this, &TicketAgent::onConnected);
    // The two-argument form; the slot only wants the topic.
    connect(this, SIGNAL(subscribed(QString, quint8)), this, SLOT(onSubscribed(QString)));
    connect(this, &TicketAgent::received, this, &TicketAgent::onReceived);
    connect(this, &TicketAgent::disconnected, this, &TicketAgent::onDisconnected);
    connect(&aliveTimer, &QTimer::timeout, this, &TicketAgent::onTimeout);
}

void TicketAgent::setUp()
{
    utils.loadSettings();

    // The prefixes carry their own trailing "/"; nothing is inserted.
    subscribeTopic = utils.subTopicPrefix + utils.serialNumber + QStringLiteral("/model");
    aliveTopic = utils.aliveTopicPrefix + utils.serialNumber;

    // clientInit first: it creates the network layer that keeps the reconnect settings.
    clientInit(utils.host, static_cast<quint16>(utils.port));
    setUsername(utils.username);
    setPassword(utils.password.toUtf8());
    setKeepAlive(keepAliveSeconds);
    setAutoReconnectInterval(reconnectIntervalMs);
    setAutoReconnect(true);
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
    qDebug() << "mqtt subscribed " << topic;
}

void TicketAgent::onReceived(const Mqtt::Message &message)
{
    qDebug() << "Received";
    qDebug() << "topic" << message.topic();

    // Reloaded for every request, so that an edited template or paper size
    // applies to this very ticket.
    utils.loadSettings();

    if (message.topic() != subscribeTopic) {
        qCDebug(ERR) << "topic not correct";
        return;
    }

    // Refused before it is parsed: a request is a few hundred bytes, and a
    // huge one would hold the agent for minutes.
    if (message.payload().size() > MaxRequestBytes) {
        qCDebug(ERR).noquote()
            << QStringLiteral("request too large: %1 bytes").arg(message.payload().size());
        return;
    }

    if (ticketPrinter.setPage(message.payload(), utils.templatePath)) {
        qCDebug(ERR) << "page not set";
        return;
    }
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
    const Mqtt::Message heartbeat(static_cast<quint16>(aliveMessageId), aliveTopic, now.toUtf8(),
                                  0, false, false);
    publish(heartbeat);
    ++aliveMessageId;
}
