#include "ticket/cupsjob.h"

#include <QElapsedTimer>

#include <cups/cups.h>

namespace {

// libcups waits in steps of this long and asks keepWaiting whether to go on.
constexpr double WaitStepSeconds = 0.25;

// The deadline of one call, however many waits it takes.
struct Deadline
{
    explicit Deadline(int ms)
        : limitMs(ms)
    {
        clock.start();
    }
    QElapsedTimer clock;
    const int limitMs;
    bool expired = false;
};

int keepWaiting(http_t *, void *data)
{
    auto *deadline = static_cast<Deadline *>(data);
    deadline->expired = deadline->clock.elapsed() >= deadline->limitMs;
    return deadline->expired ? 0 : 1;
}

// A connection of its own, so that its waits have the deadline (libcups'
// shared default connection waits as long as the server keeps it open).
class Connection
{
public:
    Connection(Deadline *deadline, CupsReply *reply)
    {
        _http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             CupsConnectTimeoutMs, nullptr);
        if (!_http) {
            reply->status = CupsReply::Down;
            reply->reason = QString::fromUtf8(cupsLastErrorString());
            return;
        }
        httpSetTimeout(_http, WaitStepSeconds, keepWaiting, deadline);
    }
    ~Connection()
    {
        if (_http)
            httpClose(_http);
    }
    http_t *http() const { return _http; }

private:
    http_t *_http = nullptr;
    Q_DISABLE_COPY(Connection)
};

// The reply after a call that did not succeed: no answer in time, the
// server's refusal (answered), or a connection that broke off without an
// answer, as a server that goes down does.
void failed(const Deadline &deadline, bool answered, CupsReply *reply)
{
    reply->status = deadline.expired ? CupsReply::NoAnswer
        : answered                   ? CupsReply::Refused
                                     : CupsReply::Down;
    reply->reason = QString::fromUtf8(cupsLastErrorString());
}

} // namespace

QString cupsServerName()
{
    return QString::fromLocal8Bit(cupsServer());
}

CupsReply::CupsReply()
    : server(cupsServerName())
{
}

namespace {

// The printer-name of the queue called name (Get-Printer-Attributes), or of
// the server's default queue (CUPS-Get-Default) for an empty name.
CupsReply askForQueue(http_t *http, const Deadline &deadline, const QByteArray &name)
{
    CupsReply reply;
    ipp_t *request
        = ippNewRequest(name.isEmpty() ? IPP_OP_CUPS_GET_DEFAULT : IPP_OP_GET_PRINTER_ATTRIBUTES);
    if (!name.isEmpty()) {
        char uri[HTTP_MAX_URI];
        httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                         "/printers/%s", name.constData());
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    }
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    ipp_t *response = cupsDoRequest(http, request, "/");
    const ipp_status_t status = cupsLastError();
    const char *found = nullptr;
    if (ipp_attribute_t *attribute = ippFindAttribute(response, "printer-name", IPP_TAG_NAME))
        found = ippGetString(attribute, 0, nullptr);
    if (found && status <= IPP_STATUS_OK_CONFLICTING) {
        reply.status = CupsReply::Done;
        reply.queue = QString::fromLocal8Bit(found);
    } else if (deadline.expired || !response) {
        failed(deadline, response, &reply);
    } else {
        // The server answered: there is no such queue, or no default.
        reply.status = CupsReply::NotFound;
        reply.reason = QString::fromUtf8(cupsLastErrorString());
    }
    ippDelete(response);
    return reply;
}

} // namespace

CupsReply findCupsQueue(const QString &name)
{
    CupsReply reply;
    Deadline deadline(CupsLookupTimeoutMs);
    Connection connection(&deadline, &reply);
    if (!connection.http())
        return reply;
    // As lp: LPDEST, then PRINTER, then the server's default.
    QByteArray wanted = name.toLocal8Bit();
    if (wanted.isEmpty())
        wanted = qgetenv("LPDEST");
    if (wanted.isEmpty())
        wanted = qgetenv("PRINTER");
    reply = askForQueue(connection.http(), deadline, wanted);
    if (reply.status != CupsReply::Done)
        reply.queue = QString::fromLocal8Bit(wanted);
    return reply;
}

CupsReply submitCupsJob(const CupsJob &job)
{
    CupsReply reply;
    reply.queue = job.queue;
    Deadline deadline(CupsSubmitTimeoutMs);
    Connection connection(&deadline, &reply);
    if (!connection.http())
        return reply;
    http_t *http = connection.http();
    // The requests are built here rather than by cupsCreateJob and the like,
    // which look the queue up again on libcups' shared connection, with no
    // deadline, when the server does not answer.
    const QByteArray queue = job.queue.toLocal8Bit();
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/printers/%s", queue.constData());
    const QByteArray resource = "/printers/" + queue;

    ipp_t *create = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 job.title.toUtf8().constData());
    cups_option_t *options = nullptr;
    int count = cupsAddOption("media", job.media.constData(), 0, &options);
    count = cupsAddOption("sides", "one-sided", count, &options);
    if (job.landscape)
        count = cupsAddOption("landscape", "", count, &options);
    cupsEncodeOptions2(create, count, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(create, count, options, IPP_TAG_JOB);
    cupsFreeOptions(count, options);
    ipp_t *created = cupsDoRequest(http, create, resource.constData());
    ipp_attribute_t *idAttribute = ippFindAttribute(created, "job-id", IPP_TAG_INTEGER);
    const int id = idAttribute && cupsLastError() <= IPP_STATUS_OK_CONFLICTING
        ? ippGetInteger(idAttribute, 0)
        : 0;
    if (id <= 0)
        failed(deadline, created, &reply);
    ippDelete(created);
    if (id <= 0)
        return reply;

    ipp_t *send = ippNewRequest(IPP_OP_SEND_DOCUMENT);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddInteger(send, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr,
                 job.title.toUtf8().constData());
    // The format left to the server to detect, as Qt's engine does.
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 CUPS_FORMAT_AUTO);
    ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
    bool sent = cupsSendRequest(http, send, resource.constData(), CUPS_LENGTH_VARIABLE)
        == HTTP_STATUS_CONTINUE;
    sent = sent
        && cupsWriteRequestData(http, job.pdf.constData(), size_t(job.pdf.size()))
            == HTTP_STATUS_CONTINUE;
    ipp_t *response = sent ? cupsGetResponse(http, resource.constData()) : nullptr;
    sent = response && cupsLastError() <= IPP_STATUS_OK_CONFLICTING;
    if (!sent)
        failed(deadline, response, &reply);
    ippDelete(response);
    ippDelete(send);
    if (!sent) {
        // A job without its document would wait in the queue for ever.
        if (!deadline.expired) {
            ipp_t *cancel = ippNewRequest(IPP_OP_CANCEL_JOB);
            ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
            ippAddInteger(cancel, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", id);
            ippAddString(cancel, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                         cupsUser());
            ippDelete(cupsDoRequest(http, cancel, resource.constData()));
        }
        return reply;
    }
    reply.status = CupsReply::Done;
    reply.jobId = id;
    return reply;
}

QString cupsFailureText(const CupsReply &reply)
{
    switch (reply.status) {
    case CupsReply::Done:
        return QString();
    case CupsReply::NotFound:
        // For this process, a PRINTER that names no queue is no default either.
        return QStringLiteral("no default printer");
    case CupsReply::Refused:
        return QStringLiteral("print job not accepted: %1").arg(reply.reason);
    case CupsReply::NoAnswer:
        return QStringLiteral("print server %1 did not answer in time (queue \"%2\"): %3")
            .arg(reply.server, reply.queue, reply.reason);
    case CupsReply::Down:
        return QStringLiteral("print server %1 is down: %2").arg(reply.server, reply.reason);
    }
    return QString();
}
