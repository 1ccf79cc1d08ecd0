/*
 * Sits on a local socket between CUPS clients and the real server and relays or disturbs each
 * connection. Bytes from a client gather in its Link until decide() can read the IPP operation id;
 * the rule for that id then fixes the behaviour for the rest of the connection. Answers gather in
 * the Link too and leave through readUpstream() or, a byte per timer tick, through sendTrickle().
 * It all runs on signals, so the owning thread must keep its event loop running.
 */
#include "tests/harness/cupsproxy.h"

#include "tests/harness/support.h"

#include <QLocalSocket>
#include <QPointer>
#include <QTimer>

namespace TestSupport {

struct CupsProxy::Link
{
    // The sockets go by deleteLater() while the Link stays to the end, so these pointers can turn
    // null before a late callback.
    QPointer<QLocalSocket> client;
    QPointer<QLocalSocket> upstream;
    QByteArray request; // read before the operation was known
    bool decided = false;
    Behaviour behaviour = Relay;
    QByteArray answer; // held or trickled back
    bool holding = false;
    QTimer *trickle = nullptr;
};

CupsProxy::CupsProxy(const QString &upstream)
    : _upstream(upstream)
    , _directory(temporaryDirTemplate(QStringLiteral("cupsproxy")))
{
    connect(&_server, &QLocalServer::newConnection, this, &CupsProxy::take);
}

CupsProxy::~CupsProxy()
{
    _server.close();
    // The sockets first: their last signals may still look at their link.
    for (Link *link : qAsConst(_links)) {
        delete link->upstream.data();
        delete link->client.data();
        delete link->trickle;
    }
    qDeleteAll(_links);
}

bool CupsProxy::listen()
{
    return _directory.isValid() && _server.listen(path());
}

QString CupsProxy::path() const
{
    return _directory.filePath(QStringLiteral("cups.sock"));
}

void CupsProxy::setBehaviour(Behaviour behaviour, quint16 operation, int count)
{
    // Replaces an earlier rule for the operation, its remaining count included; a count of 0 or
    // less does not run out.
    _rules.insert(operation, Rule{behaviour, count});
}

void CupsProxy::setListening(bool listening)
{
    if (listening && !_server.isListening())
        _server.listen(path());
    else if (!listening)
        _server.close();
}

void CupsProxy::take()
{
    while (QLocalSocket *client = _server.nextPendingConnection()) {
        ++_connections;
        client->setParent(this);
        auto *link = new Link;
        _links.append(link);
        link->client = client;
        connect(client, &QLocalSocket::readyRead, this, [this, link] { readClient(link); });
        connect(client, &QLocalSocket::disconnected, this, [link] {
            if (link->trickle)
                link->trickle->stop();
            if (link->upstream)
                link->upstream->deleteLater();
            if (link->client)
                link->client->deleteLater();
        });
        // Data that came in before readyRead was connected may raise no further signal, so it is
        // fetched here.
        readClient(link);
    }
}

void CupsProxy::readClient(Link *link)
{
    if (!link->client)
        return;
    const QByteArray data = link->client->readAll();
    if (link->decided) {
        if (link->upstream && link->behaviour != Silent)
            link->upstream->write(data);
        return;
    }
    link->request += data;
    decide(link);
}

void CupsProxy::decide(Link *link)
{
    // The IPP message follows the HTTP header (and, chunked, a size line);
    // its operation id is in bytes 2 and 3.
    const int headerEnd = link->request.indexOf("\r\n\r\n");
    if (headerEnd < 0)
        return;
    int body = headerEnd + 4;
    if (link->request.left(headerEnd).toLower().contains("transfer-encoding: chunked")) {
        const int line = link->request.indexOf("\r\n", body);
        if (line < 0)
            return;
        body = line + 2;
    }
    if (link->request.size() < body + 4)
        return;
    // High byte first: 0x40 0x01 gives 0x4001, GetDefault. uchar keeps a byte from 0x80 up from
    // turning negative.
    const quint16 operation
        = quint16((uchar(link->request.at(body + 2)) << 8) | uchar(link->request.at(body + 3)));
    _requests[operation] += 1;
    // A rule for the operation itself goes before the one for AnyOperation.
    quint16 key = _rules.contains(operation) ? operation : quint16(AnyOperation);
    Behaviour behaviour = Relay;
    if (_rules.contains(key)) {
        Rule &rule = _rules[key];
        behaviour = rule.behaviour;
        // With count 2 the first request leaves 1; the second leaves 0 and removes the rule.
        // behaviour is copied before that, as the reference ends with the rule.
        if (rule.count > 0 && --rule.count == 0)
            _rules.remove(key);
    }
    link->decided = true;
    link->behaviour = behaviour;

    if (behaviour == Silent)
        return;
    if (behaviour == CloseFirst) {
        link->client->abort();
        _server.close();
        QTimer::singleShot(_closedMs, this, [this] { setListening(true); });
        return;
    }
    auto *upstream = new QLocalSocket(this);
    link->upstream = upstream;
    link->holding = behaviour == HoldAnswer;
    connect(upstream, &QLocalSocket::readyRead, this, [this, link] { readUpstream(link); });
    connect(upstream, &QLocalSocket::connected, this, [link] {
        if (link->upstream && link->client) {
            link->upstream->write(link->request);
            link->request.clear();
        }
    });
    // While an answer is still held, the client stays open after the server has hung up;
    // readUpstream() closes it once the answer is written.
    connect(upstream, &QLocalSocket::disconnected, this, [link] {
        if (link->client && link->answer.isEmpty())
            link->client->disconnectFromServer();
    });
    // The client is the timer's context, so the timer does nothing once the client is deleted. A
    // negative _holdMs sets no timer and the answer stays held.
    if (behaviour == HoldAnswer && _holdMs >= 0)
        QTimer::singleShot(_holdMs, link->client, [this, link] {
            link->holding = false;
            readUpstream(link);
        });
    if (behaviour == Trickle) {
        link->trickle = new QTimer;
        connect(link->trickle, &QTimer::timeout, this, [this, link] { sendTrickle(link); });
        link->trickle->start(_trickleMs);
    }
    // Comes after the connects, since connected may be emitted before this call returns.
    upstream->connectToServer(_upstream);
}

void CupsProxy::readUpstream(Link *link)
{
    if (link->upstream)
        link->answer += link->upstream->readAll();
    if (!link->client || link->holding || link->behaviour == Trickle)
        return;
    link->client->write(link->answer);
    link->answer.clear();
    if (link->upstream && link->upstream->state() == QLocalSocket::UnconnectedState)
        link->client->disconnectFromServer();
}

void CupsProxy::sendTrickle(Link *link)
{
    if (!link->client || link->answer.isEmpty())
        return;
    // At the default 100 ms an answer of 300 bytes takes 30 seconds.
    link->client->write(link->answer.left(1));
    link->answer.remove(0, 1);
}

} // namespace TestSupport
