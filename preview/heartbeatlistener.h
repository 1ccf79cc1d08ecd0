#ifndef PREVIEW_HEARTBEATLISTENER_H
#define PREVIEW_HEARTBEATLISTENER_H

#include "mqtt/client.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

#include <memory>

class QEventLoop;
class StationTally;
class StopSignals;

// One session of listening to the stations' heartbeats: a connection made as
// the agent makes it (address, port, user name, password, keep-alive), with
// no automatic reconnection; a subscription to the heartbeat filter; every
// heartbeat under the prefix handed to a tally. It ends when its time is up,
// when the broker fails it, or early on SIGINT or SIGTERM.
class HeartbeatListener : public QObject
{
    Q_OBJECT
public:
    struct Broker
    {
        QString host; // numeric
        quint16 port = 0;
        QString username;
        QByteArray password;
    };

    // What the session came to.
    struct Outcome
    {
        bool listened = false; // the subscription was acknowledged
        qint64 listenedMs = 0;
        QString stoppedBy; // the signal that ended it early; empty when none did
        QString failure; // what the broker did, as "refused the login: ..."; empty when none
    };

    HeartbeatListener(const Broker &broker, const QString &filter, const QString &prefix,
                      StationTally &tally, QObject *parent = nullptr);
    ~HeartbeatListener() override;

    // Runs an event loop of its own until the session ends, then says
    // goodbye with DISCONNECT when still connected.
    Outcome listen(int seconds);
    // Whole seconds left while listening, rounded up.
    qint64 secondsLeft() const;

signals:
    void listening(); // the broker acknowledged the subscription: the time runs
    void secondPassed(); // once a second while listening

private:
    enum class Phase { Connecting, Subscribing, Listening, Done };

    void onConnected();
    void onSubscribed(const QString &topic, quint8 code);
    void onError(Mqtt::ClientError error);
    void onReceived(const Mqtt::Message &message);
    void onDeadline();
    void onStopRequested();
    void finish(const QString &failure);
    void disconnectFromBroker();

    Mqtt::Client _client;
    QString _filter;
    QString _prefix;
    StationTally &_tally;
    Phase _phase = Phase::Connecting;
    int _seconds = 0;
    Outcome _outcome;
    QEventLoop *_loop = nullptr; // while listen() runs
    QTimer _deadline; // for CONNACK, for SUBACK, then for the listening
    QTimer _tick;
    QElapsedTimer _clock; // since the subscription stood
    // Only while listening: before, Ctrl+C ends the tool as usual.
    std::unique_ptr<StopSignals> _stop;

    Q_DISABLE_COPY(HeartbeatListener)
};

#endif // PREVIEW_HEARTBEATLISTENER_H
