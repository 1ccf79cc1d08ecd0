#ifndef TESTS_HARNESS_FAKEBROKER_H
#define TESTS_HARNESS_FAKEBROKER_H

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

namespace TestSupport {

// A scripted MQTT peer on 127.0.0.1 (port chosen by the system). It records
// every byte the client sends, splits the bytes into control packets and
// runs a script of "client sends this packet" / "answer with these bytes"
// steps. One client connection at a time: a new one replaces the old.
class FakeBroker : public QObject
{
    Q_OBJECT
public:
    explicit FakeBroker(QObject *parent = nullptr);
    ~FakeBroker() override;

    bool listen();
    quint16 port() const;

    // The next packet must equal `packet`; then `answer` is sent (if any) and,
    // with closeAfter, the connection is closed.
    void expect(const QByteArray &packet, const QByteArray &answer = QByteArray(),
                bool closeAfter = false);
    // The next packet must be of this type (high nibble of the header byte,
    // e.g. 0x10 for CONNECT), whatever its contents.
    void expectType(quint8 type, const QByteArray &answer = QByteArray(), bool closeAfter = false);
    // Handshake mode: the broker answers every CONNECT with `connack` and,
    // with subscriptions, every SUBSCRIBE with a SUBACK granting the QoS asked
    // for, by itself and outside the script. The packets are still recorded.
    void answerHandshake(const QByteArray &connack = fromHex("20 02 00 00"),
                         bool subscriptions = true);
    bool scriptDone() const; // every step ran
    QString scriptError() const; // first mismatch, empty when none

    QByteArray received() const; // every byte since the last clearReceived()
    QList<QByteArray> packets() const; // the same, split into whole packets
    void clearReceived();

    void send(const QByteArray &bytes); // to the current connection
    // Sends the bytes a piece at a time, one piece every tickMs, as a slow
    // link would; slowSendFinished() tells when the last piece went out.
    void sendSlowly(const QByteArray &bytes, int pieceBytes, int tickMs);
    bool slowSendFinished() const { return _slowOut.isEmpty(); }
    // Reads at most bytesPerTick every tickMs from then on, as a broker that
    // reads slowly: TCP holds the client back.
    void throttleReading(int bytesPerTick, int tickMs);
    void closeConnection(); // server-side close
    void abortConnection(); // reset, no orderly close
    bool isConnected() const;
    int connectionCount() const; // connections accepted so far

    // A PUBLISH as a broker sends it; the id is written for QoS 1 and 2.
    static QByteArray publishPacket(const QString &topic, const QByteArray &payload,
                                    quint8 header = 0x30, quint16 id = 0);
    static QByteArray fromHex(const char *hex); // "10 0C 00" -> bytes, spaces ignored

signals:
    void clientConnected();
    void clientDisconnected();
    void packetReceived(const QByteArray &packet);

private:
    struct Step
    {
        QByteArray packet; // empty: match by type
        quint8 type;
        QByteArray answer;
        bool closeAfter;
    };

    void onNewConnection();
    void readSome(qint64 count);
    void onReadyRead();
    void handlePacket(const QByteArray &packet);
    bool answeredByHandshake(const QByteArray &packet);

    QTcpServer _server;
    QPointer<QTcpSocket> _socket;
    QByteArray _received;
    QByteArray _pending; // bytes of a packet not yet complete
    QList<QByteArray> _packets;
    QList<Step> _steps;
    QString _error;
    QByteArray _connack; // handshake mode when not empty
    bool _subacks = false;
    int _connections = 0;
    QByteArray _slowOut;
    QTimer _slowOutTimer;
    int _slowPiece = 0;
    QTimer _readTimer;
    int _readPerTick = 0; // 0: everything as it comes

    Q_DISABLE_COPY(FakeBroker)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_FAKEBROKER_H
