#ifndef AGENT_TICKETAGENT_H
#define AGENT_TICKETAGENT_H

#include "logging/repeatedlines.h"
#include "mqtt/client.h"
#include "mqtt/message.h"
#include "settings/settings.h"
#include "ticket/filestamp.h"
#include "ticket/print.h"

#include <QElapsedTimer>
#include <QString>
#include <QTimer>

// The print agent: an MQTT client that prints one ticket for every request on
// its station's topic and publishes a heartbeat while connected.
class QThread;

class TicketAgent : public Mqtt::Client
{
    Q_OBJECT
public:
    explicit TicketAgent(QObject *parent = nullptr);
    // Says goodbye to the broker (DISCONNECT) when connected, so that it sees
    // a clean end rather than a lost client.
    ~TicketAgent() override;

    void setUp();

public slots:
    void onConnected();
    void onSubscribed(const QString &topic);
    void onReceived(const Mqtt::Message &message);
    void onDisconnected();
    void onTimeout();

private:
    Utils utils;
    // The file utils reads: read again for a request only when it changed.
    FileWatch settingsFile{QStringLiteral("settings.conf")};
    Print ticketPrinter;
    // Lays out the sample ticket on the station's paper at start.
    QThread *paperCheck = nullptr;
    quint32 aliveMessageId = 0;
    bool isConnected = false;
    QString subscribeTopic;
    QString aliveTopic;
    QTimer aliveTimer;

    // The connection as a technician reads it in the log: each attempt, each
    // failure with its reason and the time of the next attempt.
    void logAttempt();
    void logClientError(Mqtt::ClientError error);
    QString brokerText() const;
    QString nextAttemptText() const;
    // The broker refused the protocol version: the next attempt tries the other.
    void switchProtocol();
    static QString protocolText(Mqtt::MQTTVersion version);
    // The broker refused this attempt's CONNECT; its closing the link is no news.
    bool attemptRefused = false;

    // A subscription the broker refused or left unanswered: no request comes.
    void logSubscriptionFailure(const QString &why);
    // Runs from SUBSCRIBE until its SUBACK.
    QTimer subscribeDeadline;

    // Messages on a topic not subscribed (a broker that floods the agent):
    // after a few per interval only their ERR line comes, which the log
    // counts instead of writing; the settings are not read for them.
    RepeatedLines refusedTopics;
    QElapsedTimer refusedClock;

    Q_DISABLE_COPY(TicketAgent)
};

#endif // AGENT_TICKETAGENT_H
