#ifndef AGENT_TICKETAGENT_H
#define AGENT_TICKETAGENT_H

#include "mqtt/client.h"
#include "mqtt/message.h"
#include "ticket/print.h"
#include "settings/settings.h"

#include <QString>
#include <QTimer>

// The print agent: an MQTT client that prints one ticket for every request on
// its station's topic and publishes a heartbeat while connected.
class TicketAgent : public Mqtt::Client
{
    Q_OBJECT
public:
    explicit TicketAgent(QObject *parent = nullptr);

    void setUp();

public slots:
    void onConnected();
    void onSubscribed(const QString &topic);
    void onReceived(const Mqtt::Message &message);
    void onDisconnected();
    void onTimeout();

private:
    Utils utils;
    Print ticketPrinter;
    quint32 aliveMessageId = 0;
    bool isConnected = false;
    QString subscribeTopic;
    QString aliveTopic;
    QTimer aliveTimer;

    Q_DISABLE_COPY(TicketAgent)
};

#endif // AGENT_TICKETAGENT_H
