#ifndef TESTS_HARNESS_CUPSPROXY_H
#define TESTS_HARNESS_CUPSPROXY_H

#include <QHash>
#include <QList>
#include <QLocalServer>
#include <QObject>
#include <QString>
#include <QTemporaryDir>

class QLocalSocket;

namespace TestSupport {

// A print server for CUPS_SERVER: a socket of its own in front of the real
// CUPS server's (the local scheduler's socket), which passes each connection
// on or misbehaves with it as told, per IPP operation of its request.
class CupsProxy : public QObject
{
public:
    enum Behaviour {
        Relay, // passes the request on and the answer back
        Silent, // takes the connection and never says a word
        Trickle, // passes the request on, the answer back a byte at a time
        HoldAnswer, // passes the request on, the answer back after holdMs (never: -1)
        CloseFirst, // closes the connection unread, and takes none for closedMs
    };
    // IPP operation ids, as a request carries them.
    enum Operation : quint16 {
        CreateJob = 0x0005,
        SendDocument = 0x0006,
        GetJobAttributes = 0x0009,
        GetJobs = 0x000a,
        GetPrinterAttributes = 0x000b,
        GetDefault = 0x4001,
        AnyOperation = 0xffff,
    };

    // upstream: the real server's socket (cupsServer() of this process).
    explicit CupsProxy(const QString &upstream);
    ~CupsProxy() override;

    bool listen();
    // For CUPS_SERVER.
    QString path() const;
    // What to do with the next count requests of operation (all: -1);
    // the rest are relayed.
    void setBehaviour(Behaviour behaviour, quint16 operation = AnyOperation, int count = -1);
    void setHoldMs(int ms) { _holdMs = ms; }
    void setTrickleIntervalMs(int ms) { _trickleMs = ms; }
    void setClosedMs(int ms) { _closedMs = ms; }
    // Stops taking connections (the socket is gone: a server that is not
    // there), or takes them again.
    void setListening(bool listening);

    int connections() const { return _connections; }
    // Requests of operation seen so far.
    int requests(quint16 operation) const { return _requests.value(operation); }

private:
    struct Rule
    {
        Behaviour behaviour = Relay;
        int count = -1;
    };
    struct Link;

    void take();
    void readClient(Link *link);
    void readUpstream(Link *link);
    void decide(Link *link);
    void sendTrickle(Link *link);

    QString _upstream;
    QTemporaryDir _directory;
    QLocalServer _server;
    QHash<quint16, Rule> _rules;
    int _holdMs = -1;
    int _trickleMs = 100;
    int _closedMs = 1000;
    int _connections = 0;
    QHash<quint16, int> _requests;
    QList<Link *> _links; // every connection's, kept until the end
};

} // namespace TestSupport

#endif // TESTS_HARNESS_CUPSPROXY_H
