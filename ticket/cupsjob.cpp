#include "ticket/cupsjob.h"

#include <QElapsedTimer>
#include <QThread>
#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <cups/cups.h>
#include <sys/socket.h>

namespace {

// libcups waits in steps of this long and asks keepWaiting whether to go on;
// the watchdog below ends waits that data keeps alive.
constexpr double WaitStepSeconds = 0.25;
// How often the watchdog looks at its deadline and at the stop flag.
constexpr int WatchStepMs = 50;

// A deadline fixed when a call starts; a step of a call gets a part of its
// call's, never more.
class Deadline
{
public:
    Deadline(int ms, const std::atomic_bool *stop)
        : _limitMs(ms)
        , _stop(stop)
    {
        _clock.start();
    }
    Deadline(const Deadline &whole, int ms)
        : _limitMs(qMin<qint64>(ms, whole.remainingMs()))
        , _stop(whole._stop)
    {
        _clock.start();
    }
    qint64 remainingMs() const { return qMax<qint64>(0, _limitMs - _clock.elapsed()); }
    bool stopped() const { return _stop && _stop->load(); }
    bool over() const { return stopped() || _clock.elapsed() >= _limitMs; }
    qint64 limitMs() const { return _limitMs; }

private:
    QElapsedTimer _clock;
    const qint64 _limitMs;
    const std::atomic_bool *_stop;
    Q_DISABLE_COPY(Deadline)
};

int keepWaiting(http_t *, void *data)
{
    return static_cast<const Deadline *>(data)->over() ? 0 : 1;
}

// A connection of its own for one step, closed at its deadline by a watchdog
// (libcups' own timeout only counts a pause, and its shared default
// connection waits as long as the server keeps it open).
class Connection
{
public:
    explicit Connection(const Deadline &deadline)
        : _deadline(deadline)
    {
        const int connectMs = int(qMin<qint64>(CupsConnectTimeoutMs, deadline.remainingMs()));
        if (connectMs <= 0 || deadline.stopped()) {
            _reason = deadline.stopped() ? QStringLiteral("the agent is stopping")
                                         : QStringLiteral("no time left to connect");
            return;
        }
        _http = httpConnect2(cupsServer(), ippPort(), nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             connectMs, nullptr);
        if (!_http) {
            _reason = QString::fromUtf8(cupsLastErrorString());
            if (_reason.isEmpty() || _reason == QLatin1String("Success"))
                _reason = QStringLiteral("no connection within %1 ms").arg(connectMs);
            return;
        }
        httpSetTimeout(_http, WaitStepSeconds, keepWaiting, const_cast<Deadline *>(&deadline));
        const int fd = httpGetFd(_http);
        _watch = std::thread([this, fd] { watch(fd); });
    }
    ~Connection()
    {
        if (_watch.joinable()) {
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _done = true;
            }
            _wake.notify_all();
            _watch.join();
        }
        if (_http)
            httpClose(_http);
    }
    http_t *http() const { return _http; }
    QString reason() const { return _reason; }

private:
    void watch(int fd)
    {
        std::unique_lock<std::mutex> lock(_mutex);
        while (!_done) {
            if (_deadline.over()) {
                // Ends every read and write on the socket at once, however
                // the server trickles; the number is this connection's own
                // as long as libcups has not opened another in its place.
                if (httpGetFd(_http) == fd)
                    ::shutdown(fd, SHUT_RDWR);
                return;
            }
            const qint64 wait = qBound<qint64>(1, _deadline.remainingMs(), WatchStepMs);
            _wake.wait_for(lock, std::chrono::milliseconds(wait));
        }
    }

    const Deadline &_deadline;
    http_t *_http = nullptr;
    QString _reason;
    std::thread _watch;
    std::mutex _mutex;
    std::condition_variable _wake;
    bool _done = false;
    Q_DISABLE_COPY(Connection)
};

// How one request ended.
struct Step
{
    enum Answer {
        Ok, // answered yes
        Refused, // answered no
        NotOpened, // no connection: the request never left
        NoAnswer, // sent, and no answer within the deadline
        Broken, // sent, and the connection closed without an answer
    };
    Answer answer = NotOpened;
    ipp_status_t status = IPP_STATUS_OK;
    QString reason;
};

bool isSuccessText(const QString &text)
{
    return text.isEmpty() || text.startsWith(QLatin1String("Success"), Qt::CaseInsensitive)
        || text.startsWith(QLatin1String("successful-ok"));
}

// The words for a step that did not succeed; never libcups' "Success",
// which it leaves in place when the request broke off before any answer.
QString stepReason(Step::Answer answer, const Deadline &deadline)
{
    const QString text = QString::fromUtf8(cupsLastErrorString());
    if (answer == Step::Refused && !isSuccessText(text))
        return text;
    if (deadline.stopped())
        return QStringLiteral("the agent is stopping");
    switch (answer) {
    case Step::NoAnswer:
        return QStringLiteral("no answer within %1 s").arg(deadline.limitMs() / 1000.0, 0, 'f', 1);
    case Step::Broken:
        return isSuccessText(text) ? QStringLiteral("the connection closed without an answer")
                                   : text;
    case Step::Refused:
        return QStringLiteral("refused without a reason");
    default:
        return text;
    }
}

// Sends request (which it frees) on a connection of its own and sorts the
// outcome; the response, when there is one and response is given, is left
// to the caller to free.
Step exchange(const Deadline &deadline, ipp_t *request, const char *resource,
              ipp_t **response = nullptr, const QByteArray *document = nullptr)
{
    Step step;
    Connection connection(deadline);
    if (!connection.http()) {
        ippDelete(request);
        step.answer = Step::NotOpened;
        step.reason = connection.reason();
        return step;
    }
    http_t *http = connection.http();
    ipp_t *answer = nullptr;
    if (document) {
        bool sent = cupsSendRequest(http, request, resource, CUPS_LENGTH_VARIABLE)
            == HTTP_STATUS_CONTINUE;
        sent = sent
            && cupsWriteRequestData(http, document->constData(), size_t(document->size()))
                == HTTP_STATUS_CONTINUE;
        answer = sent ? cupsGetResponse(http, resource) : nullptr;
        ippDelete(request);
    } else {
        answer = cupsDoRequest(http, request, resource);
    }
    const ipp_status_t status = cupsLastError();
    const http_status_t httpStatus = httpGetStatus(http);
    step.status = status;
    if (answer && status <= IPP_STATUS_OK_CONFLICTING && !deadline.over()) {
        step.answer = Step::Ok;
    } else if (answer && !deadline.over()) {
        step.answer = Step::Refused;
    } else if (!answer && !deadline.over() && httpStatus >= HTTP_STATUS_BAD_REQUEST) {
        // Answered at the HTTP level (busy, forbidden...): nothing was made.
        step.answer = Step::Refused;
    } else {
        step.answer = deadline.over() ? Step::NoAnswer : Step::Broken;
    }
    step.reason = step.answer == Step::Ok ? QString() : stepReason(step.answer, deadline);
    if (response && step.answer == Step::Ok)
        *response = answer;
    else
        ippDelete(answer);
    return step;
}

// A step of a request that changes nothing, or nothing twice (a look-up, a
// cancel), tried again while no connection opens or one breaks off before
// its answer, as a busy scheduler's do.
Step askUntil(const Deadline &deadline, ipp_t *(*build)(const void *), const void *data,
              const char *resource, ipp_t **response)
{
    for (;;) {
        const Step step = exchange(deadline, build(data), resource, response);
        if ((step.answer != Step::NotOpened && step.answer != Step::Broken)
            || deadline.remainingMs() <= CupsRetryPauseMs + 100)
            return step;
        QThread::msleep(CupsRetryPauseMs);
    }
}

// A pause before another attempt, when the deadline leaves room for one.
bool pauseForRetry(const Deadline &deadline)
{
    if (deadline.over() || deadline.remainingMs() <= CupsRetryPauseMs + 100)
        return false;
    QThread::msleep(CupsRetryPauseMs);
    return !deadline.over();
}

// A refusal that says the server is busy: no job was made, and a moment
// later it may take one.
bool isBusy(const Step &step)
{
    return step.answer == Step::Refused
        && (step.status == IPP_STATUS_ERROR_BUSY
            || step.status == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE
            || step.status == IPP_STATUS_ERROR_TOO_MANY_JOBS);
}

CupsReply::Status replyStatus(Step::Answer answer)
{
    switch (answer) {
    case Step::Ok:
        return CupsReply::Done;
    case Step::Refused:
        return CupsReply::Refused;
    case Step::NoAnswer:
        return CupsReply::NoAnswer;
    case Step::NotOpened:
    case Step::Broken:
        break;
    }
    return CupsReply::Down;
}

QByteArray printerUri(const QByteArray &queue)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/printers/%s", queue.constData());
    return QByteArray(uri);
}

void addUser(ipp_t *request)
{
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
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

ipp_t *queueRequest(const void *data)
{
    const QByteArray &name = *static_cast<const QByteArray *>(data);
    ipp_t *request
        = ippNewRequest(name.isEmpty() ? IPP_OP_CUPS_GET_DEFAULT : IPP_OP_GET_PRINTER_ATTRIBUTES);
    if (!name.isEmpty())
        ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                     printerUri(name).constData());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "printer-name");
    return request;
}

} // namespace

CupsReply findCupsQueue(const QString &name, const std::atomic_bool *stop)
{
    CupsReply reply;
    reply.queue = name;
    const Deadline deadline(CupsLookupTimeoutMs, stop);
    const QByteArray wanted = name.toLocal8Bit();
    ipp_t *response = nullptr;
    const Step step = askUntil(deadline, queueRequest, &wanted, "/", &response);
    const char *found = nullptr;
    if (ipp_attribute_t *attribute = ippFindAttribute(response, "printer-name", IPP_TAG_NAME))
        found = ippGetString(attribute, 0, nullptr);
    if (step.answer == Step::Ok && found) {
        reply.status = CupsReply::Done;
        reply.queue = QString::fromLocal8Bit(found);
    } else if (step.answer == Step::Ok || step.answer == Step::Refused) {
        // The server answered: there is no such queue, or no default.
        reply.status = CupsReply::NotFound;
        reply.reason = step.reason;
    } else {
        reply.status = replyStatus(step.answer);
        reply.reason = step.reason;
    }
    ippDelete(response);
    return reply;
}

namespace {

struct JobRequest
{
    const CupsJob *job;
    QByteArray uri;
    int id = 0;
};

ipp_t *newJobRequest(ipp_op_t operation, const JobRequest &request);

ipp_t *createRequest(const JobRequest &request)
{
    const CupsJob &job = *request.job;
    ipp_t *create = ippNewRequest(IPP_OP_CREATE_JOB);
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 request.uri.constData());
    addUser(create);
    ippAddString(create, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                 job.title.toUtf8().constData());
    cups_option_t *options = nullptr;
    int count = cupsAddOption("media", job.media.constData(), 0, &options);
    count = cupsAddOption("sides", "one-sided", count, &options);
    // Else the queue's copies-default applies, which may be more than one.
    count = cupsAddIntegerOption("copies", job.copies, count, &options);
    if (job.landscape)
        count = cupsAddOption("landscape", "", count, &options);
    cupsEncodeOptions2(create, count, options, IPP_TAG_OPERATION);
    cupsEncodeOptions2(create, count, options, IPP_TAG_JOB);
    cupsFreeOptions(count, options);
    return create;
}

ipp_t *documentRequest(const JobRequest &request)
{
    ipp_t *send = newJobRequest(IPP_OP_SEND_DOCUMENT, request);
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_NAME, "document-name", nullptr,
                 request.job->title.toUtf8().constData());
    // The format left to the server to detect, as Qt's engine does.
    ippAddString(send, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 CUPS_FORMAT_AUTO);
    ippAddBoolean(send, IPP_TAG_OPERATION, "last-document", 1);
    return send;
}

ipp_t *findJobRequest(const void *data)
{
    const JobRequest &request = *static_cast<const JobRequest *>(data);
    ipp_t *find = ippNewRequest(IPP_OP_GET_JOBS);
    ippAddString(find, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 request.uri.constData());
    addUser(find);
    ippAddString(find, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "which-jobs", nullptr, "not-completed");
    ippAddBoolean(find, IPP_TAG_OPERATION, "my-jobs", 1);
    static const char *const wanted[] = {"job-id", "job-name"};
    ippAddStrings(find, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);
    return find;
}

// An operation on the job of request: its printer, its id, this user.
ipp_t *newJobRequest(ipp_op_t operation, const JobRequest &request)
{
    ipp_t *ipp = ippNewRequest(operation);
    ippAddString(ipp, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                 request.uri.constData());
    ippAddInteger(ipp, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", request.id);
    addUser(ipp);
    return ipp;
}

ipp_t *jobStateRequest(const void *data)
{
    ipp_t *state = newJobRequest(IPP_OP_GET_JOB_ATTRIBUTES, *static_cast<const JobRequest *>(data));
    static const char *const wanted[] = {"job-state", "number-of-documents"};
    ippAddStrings(state, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 2, nullptr,
                  wanted);
    return state;
}

ipp_t *cancelRequest(const void *data)
{
    return newJobRequest(IPP_OP_CANCEL_JOB, *static_cast<const JobRequest *>(data));
}

// The id of the not yet completed job of this user named as job is, 0 when
// the server has none.
Step findJob(const Deadline &whole, const JobRequest &request, const char *resource, int *id)
{
    *id = 0;
    const Deadline deadline(whole, CupsAnswerTimeoutMs);
    ipp_t *response = nullptr;
    const Step step = askUntil(deadline, findJobRequest, &request, resource, &response);
    const QByteArray name = request.job->title.toUtf8();
    // Each job's attributes form a group of their own, in no fixed order.
    int current = 0;
    bool named = false;
    const auto endOfJob = [&] {
        if (current > 0 && named)
            *id = current;
        current = 0;
        named = false;
    };
    for (ipp_attribute_t *attribute = ippFirstAttribute(response); attribute;
         attribute = ippNextAttribute(response)) {
        const char *attributeName = ippGetName(attribute);
        if (!attributeName)
            endOfJob();
        else if (!qstrcmp(attributeName, "job-id"))
            current = ippGetInteger(attribute, 0);
        else if (!qstrcmp(attributeName, "job-name"))
            named = name == ippGetString(attribute, 0, nullptr);
    }
    endOfJob();
    ippDelete(response);
    return step;
}

// The job's state, and how many documents it has (-1 when the server does
// not say).
Step jobState(const Deadline &whole, const JobRequest &request, const char *resource, int *state,
              int *documents)
{
    const Deadline deadline(whole, CupsAnswerTimeoutMs);
    ipp_t *response = nullptr;
    const Step step = askUntil(deadline, jobStateRequest, &request, resource, &response);
    ipp_attribute_t *stateAttribute = ippFindAttribute(response, "job-state", IPP_TAG_ENUM);
    *state = stateAttribute ? ippGetInteger(stateAttribute, 0) : 0;
    ipp_attribute_t *count = ippFindAttribute(response, "number-of-documents", IPP_TAG_INTEGER);
    *documents = count ? ippGetInteger(count, 0) : -1;
    ippDelete(response);
    return step;
}

// A job without its document would wait in the queue for ever.
bool cancelJob(const Deadline &whole, const JobRequest &request, const char *resource)
{
    const Deadline deadline(whole, CupsAnswerTimeoutMs);
    return askUntil(deadline, cancelRequest, &request, resource, nullptr).answer == Step::Ok;
}

} // namespace

CupsReply submitCupsJob(const CupsJob &job, const std::atomic_bool *stop)
{
    CupsReply reply;
    reply.queue = job.queue;
    const Deadline whole(CupsSubmitTimeoutMs, stop);
    // The requests are built here rather than by cupsCreateJob and the like,
    // which look the queue up again on libcups' shared connection, with no
    // deadline, when the server does not answer.
    const QByteArray queue = job.queue.toLocal8Bit();
    JobRequest request;
    request.job = &job;
    request.uri = printerUri(queue);
    const QByteArray resource = "/printers/" + queue;
    const auto fail = [&reply](const Step &step, bool unconfirmed) {
        reply.status = replyStatus(step.answer);
        reply.reason = step.reason;
        reply.unconfirmed = unconfirmed;
        return reply;
    };

    Step last;
    while (reply.attempts < CupsMaxCreateAttempts) {
        ++reply.attempts;
        request.id = 0;
        reply.jobId = 0;
        const Deadline createDeadline(whole, CupsAnswerTimeoutMs);
        ipp_t *created = nullptr;
        const Step create
            = exchange(createDeadline, createRequest(request), resource.constData(), &created);
        if (ipp_attribute_t *id = ippFindAttribute(created, "job-id", IPP_TAG_INTEGER))
            request.id = ippGetInteger(id, 0);
        ippDelete(created);
        last = create;

        if (create.answer == Step::NotOpened || isBusy(create)) {
            // Nothing reached the server: no job can exist yet.
            if (pauseForRetry(whole))
                continue;
            return fail(create, false);
        }
        if (create.answer == Step::Refused)
            return fail(create, false);
        if (create.answer != Step::Ok || request.id <= 0) {
            // The request may have made a job: look for it before anything
            // is sent again.
            int found = 0;
            Step look = findJob(whole, request, resource.constData(), &found);
            // A request the server had read before the connection closed may
            // still be under way there: a second look a moment later.
            if (look.answer == Step::Ok && found <= 0 && pauseForRetry(whole))
                look = findJob(whole, request, resource.constData(), &found);
            if (look.answer != Step::Ok)
                return fail(create.answer == Step::Ok ? look : create, true);
            if (found <= 0) {
                if (pauseForRetry(whole))
                    continue;
                return fail(create.answer == Step::Ok ? look : create, false);
            }
            request.id = found;
        }
        reply.jobId = request.id;

        const Deadline sendDeadline(whole, CupsAnswerTimeoutMs);
        Step sent;
        for (;;) {
            sent = exchange(sendDeadline, documentRequest(request), resource.constData(), nullptr,
                            &job.pdf);
            // No connection: the document did not leave, try again.
            if (sent.answer != Step::NotOpened || !pauseForRetry(sendDeadline))
                break;
        }
        if (sent.answer == Step::Ok) {
            reply.status = CupsReply::Done;
            reply.reason.clear();
            return reply;
        }
        if (sent.answer == Step::Refused || sent.answer == Step::NotOpened) {
            cancelJob(whole, request, resource.constData());
            return fail(sent, false);
        }

        // Sent, unanswered: the job's state says whether the document came.
        int state = 0;
        int documents = -1;
        const Step look = jobState(whole, request, resource.constData(), &state, &documents);
        if (look.answer == Step::Refused && look.status == IPP_STATUS_ERROR_NOT_FOUND) {
            // A job leaves the server's memory only once it has ended (a
            // busy server keeps few ended ones): it waits for no document,
            // and a second would print the ticket twice.
            reply.status = CupsReply::Done;
            reply.confirmedByState = true;
            reply.endedUnseen = true;
            reply.reason.clear();
            return reply;
        }
        if (look.answer != Step::Ok) {
            Step unknown = sent;
            unknown.reason = QStringLiteral("%1, and its state could not be read: %2")
                                 .arg(sent.reason, look.reason);
            return fail(unknown, true);
        }
        if (documents > 0
            || (documents < 0 && state >= IPP_JSTATE_PROCESSING && state != IPP_JSTATE_CANCELED
                && state != IPP_JSTATE_ABORTED)) {
            reply.status = CupsReply::Done;
            reply.confirmedByState = true;
            reply.reason.clear();
            return reply;
        }
        if (state == IPP_JSTATE_CANCELED || state == IPP_JSTATE_ABORTED) {
            Step ended = sent;
            ended.answer = Step::Refused;
            ended.reason = QStringLiteral("job %1 was %2 by the print server (%3)")
                               .arg(request.id)
                               .arg(state == IPP_JSTATE_CANCELED ? QStringLiteral("cancelled")
                                                                 : QStringLiteral("aborted"))
                               .arg(sent.reason);
            return fail(ended, false);
        }
        // No document came: once cancelled the job can never print, so a new
        // one is no second copy.
        if (!cancelJob(whole, request, resource.constData()))
            return fail(sent, true);
        if (!pauseForRetry(whole))
            return fail(sent, false);
    }
    last.reason = QStringLiteral("%1 (attempt %2)").arg(last.reason).arg(reply.attempts);
    return fail(last, false);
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
