#ifndef MQTT_NETWORK_H
#define MQTT_NETWORK_H

#include "mqtt/networkinterface.h"

#include <QByteArray>
#include <QPair>
#include <QTimer>
#include <QVector>
#include <QtGlobal>

#include <functional>

namespace Mqtt {

class SocketInterface;
class TimerInterface;

// Assembles frames from the socket's bytes, writes frames to it and
// reconnects on a single-shot timer when asked to.
class Network : public NetworkInterface
{
    Q_OBJECT
public:
    explicit Network(QObject *parent = nullptr);
    // Takes ownership of both adapters.
    Network(SocketInterface *socket, TimerInterface *timer, QObject *parent = nullptr);
    ~Network() override;

    void sendFrame(Frame &frame) override;
    bool isConnectedToHost() const override;
    bool autoReconnect() const override;
    void setAutoReconnect(bool autoReconnect) override;
    int autoReconnectInterval() const override;
    void setAutoReconnectInterval(int autoReconnectInterval) override;
    QAbstractSocket::SocketState state() const override;
    void ignoreSslErrors(const QList<QSslError> &errors) override;
    QSslConfiguration sslConfiguration() const override;
    void setSslConfiguration(const QSslConfiguration &configuration) override;

    // Memory held for the packet being received; shows that it follows the
    // bytes that arrived, not the length a peer announced.
    int receiveBufferCapacity() const { return _buffer.capacity(); }

    // Bytes taken from the socket but not yet turned into frames.
    int pendingInput() const { return _input.size() - _inputPos; }

    // Packets longer than this (remaining length, in bytes) are read past:
    // their bytes are counted and discarded as they arrive, the link stays
    // up. 0, the default, keeps only the protocol's own limit.
    void setMaxIncomingPacketSize(int bytes) override;
    int maxIncomingPacketSize() const { return _maxIncomingPacketSize; }
    // Called just before each connection attempt reaches the socket.
    void setAttemptHandler(std::function<void()> handler) override;
    bool connectionWanted() const override { return _connectWanted; }
    void setActivityHandler(std::function<void()> handler) override;
    void whenWritten(std::function<void()> done) override;
    void setSkippedPublishHandler(std::function<void(const SkippedPublish &)> handler) override;

    // Up front, a packet's buffer reserves at most this much of its length.
    static constexpr int MaxReserve = 64 * 1024;
    // Frames delivered per turn of the event loop, and the time after which
    // a turn delivers no further frame; the rest wait for the next turn, so
    // timers and writes run between them during a flood. A receiver that
    // takes long (a ticket to print) thus gets one frame per turn.
    static constexpr int MaxFramesPerTurn = 16;
    static constexpr int MaxTurnMs = 10;
    // Bytes taken from the socket at a time.
    static constexpr int ReadChunk = 64 * 1024;
    // More than this waiting to be written, and nothing of it leaving for
    // BacklogCheckMs: the peer is not reading.
    static constexpr qint64 MaxWriteBacklog = 1024 * 1024;
    static constexpr int BacklogCheckMs = 5000;
    // An orderly close not finished by then is aborted.
    static constexpr int CloseGraceMs = 3000;

public slots:
    void connectToHost(const QHostAddress &host, quint16 port) override;
    void connectToHost(const QString &hostName, quint16 port) override;
    void disconnectFromHost() override;
    void ignoreSslErrors() override;

protected slots:
    void onSocketError(QAbstractSocket::SocketError socketError);
    void onSocketReadReady();
    void onDisconnected();
    void connectToHost();

private:
    enum ReadState { ReadHeader = 0, ReadLength = 1, ReadPayload = 2, SkipPayload = 3 };

    // The end of a connection or a socket failure, as the socket reported it.
    struct Loss
    {
        bool disconnected;
        QAbstractSocket::SocketError error;
    };

    void initialize();
    void requestConnection();
    bool linkEnding() const;
    void startWantedSoon();
    void startWanted();
    bool connectStored();
    void onBytesWritten(qint64 bytes);
    int skipWanted() const;
    void finishSkip();
    bool takeInput();
    void skipPayload(const char *&next, const char *end);
    void noteSkipped();
    bool hasInput() const;
    void resetInput();
    void discardInput();
    void scheduleRead();
    void closeLink(bool forced);
    void dropLink(const char *reason);
    void onSocketLoss(const Loss &loss);
    bool reportLoss(const Loss &loss);
    bool reportHeldLosses();
    void watchBacklog();
    void onBacklogCheck();
    void onCloseGrace();

    quint16 _port = 1883;
    QHostAddress _host;
    QString _hostName;
    bool _autoReconnect = false;
    int _autoReconnectInterval = 5000;
    SocketInterface *_socket;
    TimerInterface *_autoReconnectTimer;
    ReadState _readState = ReadHeader;
    quint8 _header = 0;
    int _length = 0;
    int _shift = 0;
    QByteArray _buffer;
    // What was read from the socket and is still being walked.
    QByteArray _input;
    int _inputPos = 0;
    // This side's view of the current link, beside the socket's state:
    // Open until it ends; Lost once the socket reported its end (what
    // arrived before is still delivered); Closing once its end was asked for
    // here (nothing more is read or written on it).
    enum class Link { Open, Lost, Closing };
    Link _link = Link::Open;
    bool _readQueued = false;
    // A connection asked for while the old link was ending: it starts, on a
    // later turn of the event loop, once that link is closed and told.
    bool _connectWanted = false;
    bool _wantedQueued = false;
    // Inside a handler of one of the socket's own signals, which must not
    // destroy the socket under it.
    int _socketHandlerDepth = 0;
    // The peer closed while frames it sent were still waiting: the loss is
    // reported once they are delivered.
    QVector<Loss> _heldLosses;
    int _maxIncomingPacketSize = 0;
    // A packet over the limit being read past: its announced length and
    // whether it was reported.
    int _skipTotal = 0;
    bool _skipNoted = false;
    // A skipped PUBLISH's last byte went by; it is told before the next frame.
    bool _skipDone = false;
    SkippedPublish _skipped{0, QString(), 0, 0, false};
    std::function<void(const SkippedPublish &)> _skippedHandler;
    std::function<void()> _activityHandler;
    // Bytes that left the write buffer on this link, and who waits for a
    // count of them.
    qint64 _writtenBytes = 0;
    QVector<QPair<qint64, std::function<void()>>> _writeWaiters;
    // Whether anything left the write buffer since the last backlog check.
    bool _writeProgress = false;
    QTimer _backlogTimer;
    QTimer _closeGraceTimer;
    std::function<void()> _attemptHandler;

    Q_DISABLE_COPY(Network)
};

} // namespace Mqtt

#endif // MQTT_NETWORK_H
