#include "agent/ticketagent.h"

#include "agent/clienterrortext.h"
#include "agent/clientid.h"
#include "agent/heartbeat.h"
#include "agent/topics.h"
#include "logging/logcategories.h"
#include "settings/settingstable.h"
#include "ticket/paperverdict.h"
#include "ticket/printstage.h"
#include "ticket/requestjson.h"
#include "ticket/ticketjob.h"

#include <QDateTime>
#include <QDebug>
#include <QEventLoop>
#include <QHostAddress>
#include <QRandomGenerator>
#include <QThread>

#include <memory>

namespace {

const int reconnectIntervalMs = 30000;
// The first attempt after a lost connection comes at a random moment from
// this to the interval: a fleet that lost its broker all at once does not
// come back all at once (nor keep its heartbeats in step ever after).
const int firstReconnectMinMs = 1000;
// A broker that does not speak MQTT 3.1.1 is asked in 3.1 without waiting.
const int protocolFallbackMs = 0;
// How long a stopping agent waits for its DISCONNECT to leave.
const int disconnectWaitMs = 3000;
// Room above the request cap for the topic and packet identifier, and for a
// request a little over the cap, which the agent then refuses itself.
const int packetRoomBytes = 4096;
// How long the broker has to answer the subscription; as long as it has for
// a ping.
const int subscribeAnswerMs = 10000;
// The highest QoS a broker can grant; any other SUBACK code refuses.
const quint8 highestGrantedQos = 2;

} // namespace

TicketAgent::TicketAgent(QObject *parent)
    : Mqtt::Client(parent)
{
    connect(this, &TicketAgent::connected, this, &TicketAgent::onConnected);
    // The two-argument form: a SUBACK that refuses is no subscription, so
    // only a granted one reaches the slot, which wants the topic only.
    connect(this, &TicketAgent::subscribed, this, [this](const QString &topic, quint8 qos) {
        // A SUBACK answering no SUBSCRIBE of this agent (an identifier it
        // never used) is no answer: the deadline keeps running.
        if (topic != subscribeTopic) {
            qCDebug(ERR) << "mqtt SUBACK for no subscription of this agent ignored";
            return;
        }
        subscribeDeadline.stop();
        if (qos <= highestGrantedQos)
            onSubscribed(topic);
        else
            logSubscriptionFailure(QStringLiteral("refused by the broker %1 (return code 0x%2)")
                                       .arg(brokerText())
                                       .arg(qos, 2, 16, QLatin1Char('0')));
    });
    connect(this, &TicketAgent::received, this, &TicketAgent::onReceived);
    connect(this, &TicketAgent::disconnected, this, &TicketAgent::onDisconnected);
    connect(&aliveTimer, &QTimer::timeout, this, &TicketAgent::onTimeout);
    // A coarse timer may fire 5 % (4.5 s) late; a monitor counts on 90 s.
    aliveTimer.setTimerType(Qt::PreciseTimer);

    // Not slots of the agent's own: its meta-object stays the five above.
    connect(this, &TicketAgent::error, this, [this](Mqtt::ClientError e) { logClientError(e); });
    // Announced by the attempt itself, the first one and each reconnection.
    setConnectAttemptHandler([this] { logAttempt(); });
    // A request far over the cap never reaches onReceived: the client reads
    // past it (and acknowledges it), and says so here.
    setSkippedPublishHandler(
        [](const QString &topic, qint64 bytes) {
            qCDebug(ERR).noquote()
                << QStringLiteral("%1 on topic \"%2\"").arg(tooLargeText(bytes), logExcerpt(topic));
        });

    subscribeDeadline.setSingleShot(true);
    connect(this, &TicketAgent::disconnected, &subscribeDeadline, &QTimer::stop);
    connect(&subscribeDeadline, &QTimer::timeout, this, [this] {
        logSubscriptionFailure(QStringLiteral("not answered by the broker %1 within %2 s")
                                   .arg(brokerText())
                                   .arg(subscribeAnswerMs / 1000));
    });
}

TicketAgent::~TicketAgent()
{
    // First: a ticket under way is cut short, and the log counts those left.
    ticketPrinter.stop();
    // The start's paper check is bounded by the layout's own time limit.
    if (paperCheck) {
        paperCheck->wait();
        delete paperCheck;
    }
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
    for (const TopicProblem &problem : topicProblems(utils))
        qCDebug(ERR).noquote() << QStringLiteral("topic not usable: %1 %2; the broker refuses "
                                                 "the station's topics, so no ticket is printed")
                                      .arg(problem.key, problem.text);

    // The paper as every ticket gets it: said at start, before any customer.
    // Laid out on a thread of its own, as tickets are, so that a heavy
    // template never holds back the connection; the verdict is logged here.
    std::shared_ptr<Utils> paperSettings(ticketSettings(utils));
    paperCheck = QThread::create([this, paperSettings] {
        const PaperVerdict paper = judgeTicketPaper(*paperSettings);
        if (paper.holdsTicket())
            return;
        QMetaObject::invokeMethod(this, [problem = paper.problem] {
            qCDebug(ERR).noquote() << QStringLiteral("paper not usable for tickets: %1; correct "
                                                     "the [paper] values in settings.conf")
                                          .arg(problem);
        });
    });
    paperCheck->start();

    // clientInit first: it creates the network layer that keeps the reconnect settings.
    clientInit(utils.host, static_cast<quint16>(utils.port));
    if (host().isNull())
        qCDebug(ERR).noquote()
            << QStringLiteral("mqtt host \"%1\" is not a numeric address: host names are not "
                              "looked up, so the agent connects to no address and every attempt "
                              "fails; write the broker's IPv4 or IPv6 address under mqtt/host")
                   .arg(utils.host);
    else if (host() == QHostAddress::AnyIPv4 || host() == QHostAddress::AnyIPv6)
        qCDebug(ERR).noquote()
            << QStringLiteral("mqtt host \"%1\" is %2 under mqtt/host in settings.conf; until "
                              "then no attempt reaches a broker")
                   .arg(utils.host, SettingsTable::UnsetHostText);
    setUsername(utils.username);
    setPassword(utils.password.toUtf8());
    setKeepAlive(static_cast<quint16>(utils.keepAlive));
    // A peer that takes the connection and never answers the login is named
    // as such, long before the keep-alive's ping deadline.
    setConnackTimeout(ConnackTimeoutMs);
    // MQTT 3.1.1 first, which every broker of today speaks; 3.1 for one that
    // refuses it. The identifier names the station and fits 3.1's limit.
    setVersion(Mqtt::V3_1_1);
    setClientId(stationClientId(utils.serialNumber));
    // Each run has a fresh client identifier and subscribes again after every
    // connection: a session kept on the broker could never be resumed.
    setCleanSession(true);
    setAutoReconnectInterval(reconnectIntervalMs);
    setAutoReconnect(true);
    // A request far over the cap is not even kept in memory.
    setMaxIncomingPacketSize(MaxRequestBytes + subscribeTopic.toUtf8().size() + packetRoomBytes);
    connectToHost();
}

void TicketAgent::onConnected()
{
    qDebug() << "mqtt Connected ";
    qDebug().noquote() << QStringLiteral("mqtt speaking %1 as client \"%2\"")
                              .arg(protocolText(version()), clientId());
    isConnected = true;
    // Only a connection that stood is lost; an attempt that fails keeps the
    // interval (logAttempt).
    setAutoReconnectInterval(
        QRandomGenerator::global()->bounded(firstReconnectMinMs, reconnectIntervalMs + 1));
    subscribe(subscribeTopic, 0);
    subscribeDeadline.start(subscribeAnswerMs);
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
    // A retained message is a stale one that the broker kept and hands over
    // at every subscription: printing it would print it at every reconnect.
    if (message.retain()) {
        qCDebug(ERR) << "retained request ignored" << logExcerpt(message.topic());
        return;
    }

    if (message.topic() != subscribeTopic) {
        if (!refusedClock.isValid())
            refusedClock.start();
        const qint64 now = refusedClock.elapsed();
        refusedTopics.takeEnded(now);
        if (!refusedTopics.admit(message.topic(), now)) {
            qCDebug(ERR) << "topic not correct";
            return;
        }
    }

    qDebug() << "Received";
    qDebug() << "topic" << logExcerpt(message.topic());

    // Reloaded for a request whenever the file changed, so that an edited
    // template path or paper size applies to this very ticket; never
    // written, so that a file an editor is saving right now is not
    // overwritten with defaults.
    if (settingsFile.changed())
        utils.reloadSettings();

    if (message.topic() != subscribeTopic) {
        qCDebug(ERR) << "topic not correct";
        return;
    }

    // Composed and handed to the print stage, which prints it off this
    // thread: receiving, the keep-alive and the heartbeat never wait for the
    // print server or for a layout.
    ticketPrinter.printRequest(message.payload(), utils);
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

    const QString now = heartbeatText(QDateTime::currentDateTime());
    const Mqtt::Message heartbeat(static_cast<quint16>(aliveMessageId), aliveTopic, now.toUtf8(), 0,
                                  false, false);
    publish(heartbeat);
    ++aliveMessageId;
}

void TicketAgent::logSubscriptionFailure(const QString &why)
{
    qCDebug(ERR).noquote()
        << QStringLiteral("mqtt subscription to \"%1\" %2: no ticket request arrives; the agent "
                          "subscribes again at the next connection")
               .arg(logExcerpt(subscribeTopic), why);
}

void TicketAgent::logAttempt()
{
    attemptRefused = false;
    setAutoReconnectInterval(reconnectIntervalMs);
    qDebug().noquote() << QStringLiteral("mqtt connecting to %1").arg(brokerText());
}

void TicketAgent::logClientError(Mqtt::ClientError error)
{
    const QString reason = isConnected ? clientErrorText(error) : connectFailureText(error);
    if (isConnackRefusal(error)) {
        attemptRefused = true;
        if (error == Mqtt::MqttUnacceptableProtocolVersionError)
            switchProtocol();
        const QString remedy = clientErrorRemedy(error);
        qCDebug(ERR).noquote() << QStringLiteral("mqtt broker %1 refused the connection: %2 (user "
                                                 "\"%3\"); %4%5")
                                      .arg(brokerText(), reason, username(), nextAttemptText(),
                                           remedy.isEmpty() ? QString()
                                                            : QStringLiteral("; ") + remedy);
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

QString TicketAgent::protocolText(Mqtt::MQTTVersion version)
{
    return version == Mqtt::V3_1_1 ? QStringLiteral("MQTT 3.1.1") : QStringLiteral("MQTT 3.1");
}

// Before the refusal is logged, so that its line names the next attempt as
// it will come: 3.1 at once after 3.1.1, and 3.1.1 again after the interval
// when 3.1 is refused as well (the broker may be upgraded meanwhile).
void TicketAgent::switchProtocol()
{
    const Mqtt::MQTTVersion refused = version();
    const Mqtt::MQTTVersion next = refused == Mqtt::V3_1_1 ? Mqtt::V3_1_0 : Mqtt::V3_1_1;
    setVersion(next);
    if (next == Mqtt::V3_1_0)
        setAutoReconnectInterval(protocolFallbackMs);
    qDebug().noquote() << QStringLiteral(
                              "mqtt broker %1 does not take %2: the next attempt speaks %3")
                              .arg(brokerText(), protocolText(refused), protocolText(next));
}
