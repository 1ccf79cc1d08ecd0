/*
 * Runs one timed MQTT listening session and reports how it ended. listen() starts the connection
 * and waits in a local event loop while the client's signals move _phase from Connecting through
 * Subscribing to Listening. Messages under the prefix go to the tally on the way. Refusal, lost
 * link, deadline and stop signal all meet in finish(), which sets Done and ends the loop; listen()
 * then stops the timers and disconnects. A listener serves one session, since nothing sets _phase
 * back from Done.
 */
#include "preview/heartbeatlistener.h"

#include "agent/clienterrortext.h"
#include "agent/clientid.h"
#include "preview/stationtally.h"
#include "process/stopsignals.h"

#include <QDateTime>
#include <QEventLoop>

namespace {

// The broker gets this long for CONNACK, and again for SUBACK.
const int brokerTimeoutMs = 10000;
const int disconnectWaitMs = 2000;
const quint16 keepAliveSeconds = 60;
// SUBACK's return code for a refused subscription.
const quint8 subscriptionRefused = 0x80;

} // namespace

// Only sets things up; nothing is sent before listen(). The tally is kept by reference and must
// outlive the listener.
HeartbeatListener::HeartbeatListener(const Broker &broker, const QString &filter,
                                     const QString &prefix, StationTally &tally, QObject *parent)
    : QObject(parent)
    , _filter(filter)
    , _prefix(prefix)
    , _tally(tally)
{
    _client.clientInit(broker.host, broker.port);
    _client.setUsername(broker.username);
    _client.setPassword(broker.password);
    _client.setKeepAlive(keepAliveSeconds);
    // As the agent speaks: a strict broker refuses MQTT 3.1's UUID client id.
    _client.setVersion(Mqtt::V3_1_1);
    _client.setClientId(stationClientId(QStringLiteral("ticketpreview")));
    _client.setAutoReconnect(false);

    // One timer serves three waits in turn, each start() replacing the one before. Qt's default
    // coarse timer may be off by 5 %, which is 3 s in a minute, hence the precise type.
    _deadline.setSingleShot(true);
    _deadline.setTimerType(Qt::PreciseTimer);
    _tick.setInterval(1000);
    connect(&_client, &Mqtt::Client::connected, this, &HeartbeatListener::onConnected);
    connect(&_client, &Mqtt::Client::subscribed, this, &HeartbeatListener::onSubscribed);
    connect(&_client, &Mqtt::Client::error, this, &HeartbeatListener::onError);
    connect(&_client, &Mqtt::Client::disconnected, this,
            [this] { finish(QStringLiteral("closed the connection")); });
    connect(&_client, &Mqtt::Client::received, this, &HeartbeatListener::onReceived);
    connect(&_deadline, &QTimer::timeout, this, &HeartbeatListener::onDeadline);
    connect(&_tick, &QTimer::timeout, this, &HeartbeatListener::secondPassed);
}

// Defined here because the header only declares StopSignals, and unique_ptr needs the complete
// type to delete it.
HeartbeatListener::~HeartbeatListener() = default;

HeartbeatListener::Outcome HeartbeatListener::listen(int seconds)
{
    _seconds = seconds;
    QEventLoop loop;
    _loop = &loop;
    _deadline.start(brokerTimeoutMs);
    _client.connectToHost();
    // finish() may already have run inside connectToHost(). Its quit() would not affect a loop
    // that has not started, and exec() would then wait with nothing left to end it.
    if (_phase != Phase::Done)
        loop.exec();
    _loop = nullptr;
    _tick.stop();
    _deadline.stop();
    // Released here and not in finish(), which can run inside a signal sent by this very object.
    _stop.reset();
    // Read before the goodbye, so that waiting for the disconnect does not count. The clock is
    // invalid, and the time 0, when the subscription never stood.
    _outcome.listenedMs = _clock.isValid() ? _clock.elapsed() : 0;
    disconnectFromBroker();
    return _outcome;
}

qint64 HeartbeatListener::secondsLeft() const
{
    if (!_clock.isValid())
        return _seconds;
    const qint64 leftMs = qint64(_seconds) * 1000 - _clock.elapsed();
    // With 60 s asked for and 1500 ms gone, 58500 + 999 over 1000 gives 59. Past the end the
    // result is held at 0.
    return qMax<qint64>(0, (leftMs + 999) / 1000);
}

void HeartbeatListener::onConnected()
{
    if (_phase != Phase::Connecting)
        return;
    _phase = Phase::Subscribing;
    _deadline.start(brokerTimeoutMs);
    _client.subscribe(_filter, 0);
}

void HeartbeatListener::onSubscribed(const QString &topic, quint8 code)
{
    if (_phase != Phase::Subscribing || topic != _filter)
        return;
    // Granted subscriptions return the QoS, 0 to 2, which leaves this bit clear.
    if (code & subscriptionRefused)
        return finish(QStringLiteral("refused the subscription to %1 (SUBACK 0x%2)")
                          .arg(_filter)
                          .arg(code, 2, 16, QLatin1Char('0')));
    _phase = Phase::Listening;
    _outcome.listened = true;
    _stop = std::make_unique<StopSignals>();
    connect(_stop.get(), &StopSignals::stopRequested, this, &HeartbeatListener::onStopRequested);
    _clock.start();
    _deadline.start(_seconds * 1000);
    _tick.start();
    // Emitted last, so that a slot calling secondsLeft() finds the clock running.
    emit listening();
}

// The first error tells why: a refused CONNACK comes before the broker
// closes the link.
void HeartbeatListener::onError(Mqtt::ClientError error)
{
    if (_phase != Phase::Connecting)
        return finish(QStringLiteral("lost the connection: %1").arg(clientErrorText(error)));
    finish(isConnackRefusal(error)
               ? QStringLiteral("refused the login: %1 (user \"%2\")")
                     .arg(clientErrorText(error), _client.username())
               : QStringLiteral("cannot be reached: %1").arg(clientErrorText(error)));
}

void HeartbeatListener::onReceived(const Mqtt::Message &message)
{
    // A retained message is an old one, not a station alive now.
    if (_phase == Phase::Done || message.retain() || !message.topic().startsWith(_prefix))
        return;
    // A broker may deliver messages before its SUBACK. They count too, at 0 ms, because the clock
    // has not started.
    _tally.add(message.topic().mid(_prefix.size()), message.payload(), QDateTime::currentDateTime(),
               _clock.isValid() ? _clock.elapsed() : 0);
}

// The phase tells which of the three waits ran out. Only the end of the listening is a success,
// marked by an empty failure.
void HeartbeatListener::onDeadline()
{
    if (_phase == Phase::Connecting)
        return finish(QStringLiteral("did not answer within %1 s").arg(brokerTimeoutMs / 1000));
    if (_phase == Phase::Subscribing)
        return finish(QStringLiteral("did not acknowledge the subscription to %1 within %2 s")
                          .arg(_filter)
                          .arg(brokerTimeoutMs / 1000));
    finish(QString());
}

void HeartbeatListener::onStopRequested()
{
    if (_phase != Phase::Listening)
        return;
    _outcome.stoppedBy = _stop->received();
    finish(QString());
}

void HeartbeatListener::finish(const QString &failure)
{
    // The first reason wins: when a refused login is followed by the link closing, the refusal
    // stays in the outcome.
    if (_phase == Phase::Done)
        return;
    _phase = Phase::Done;
    _outcome.failure = failure;
    if (_loop)
        _loop->quit();
}

// A clean goodbye, so that the broker logs no lost client.
void HeartbeatListener::disconnectFromBroker()
{
    // On a link already gone, the loop below would wait its full time for a signal that does not
    // come.
    if (_client.connectionState() != Mqtt::STATE_CONNECTED)
        return;
    QEventLoop closing;
    // The constructor's own slot for this signal runs as well, but finish() ignores it because the
    // phase is Done.
    connect(&_client, &Mqtt::Client::disconnected, &closing, &QEventLoop::quit);
    QTimer::singleShot(disconnectWaitMs, &closing, &QEventLoop::quit);
    _client.disconnectFromHost();
    closing.exec();
}
