/*
 * Assembles broker, print queue and agent for one test function and takes them apart again in a
 * fixed order. Each part sits in a pointer that is empty until set up, and the accessors end the
 * test when a missing one is requested. Setting up creates the objects and links the agent to the
 * queue, but starts neither broker nor agent. A flag shared by stopping, renewing and tearing down
 * keeps the failure logs from being printed twice for the same agent.
 */
#include "tests/harness/station.h"

#include "tests/harness/failurelogs.h"

namespace TestSupport {

Station::~Station()
{
    tearDown();
}

bool Station::setUp(const Setup &setup)
{
    // Makes a repeated setUp() possible; it must come before _logsPrinted is cleared, so that the
    // old parts are still reported under the old flag.
    tearDown();
    _setup = setup;
    _error.clear();
    _logsPrinted = false;
    _broker = std::make_unique<MosquittoBroker>();
    if (!_setup.user.isEmpty())
        _broker->setCredentials(_setup.user, _setup.password);
    // The agent first: it is there to be asked even when the queue failed.
    if (_setup.agent && !makeAgent())
        return false;
    switch (_setup.queue) {
    case Queue::None:
        return true;
    case Queue::Pdf:
        _pdfQueue = std::make_unique<CupsPdfQueue>(_setup.queuePrefix);
        if (!_pdfQueue->create()) {
            _error = _pdfQueue->errorString();
            return false;
        }
        break;
    case Queue::Null:
    case Queue::NullRaw:
        _nullQueue = std::make_unique<CupsNullQueue>(
            _setup.queuePrefix,
            _setup.queue == Queue::Null ? CupsNullQueue::WithPpd : CupsNullQueue::Raw);
        if (!_nullQueue->create()) {
            _error = _nullQueue->errorString();
            return false;
        }
        break;
    }
    // makeAgent() ran before there was a queue and could not name a printer, so the link is made
    // here.
    if (_agent)
        _agent->setPrinter(queueName());
    return true;
}

bool Station::makeAgent()
{
    const QString program
        = _setup.program.isEmpty() ? QStringLiteral(TICKET_AGENT_BINARY) : _setup.program;
    _agent = std::make_unique<AgentProcess>(program);
    if (!_agent->isValid()) {
        _error = QStringLiteral("no agent at %1, or no working directory for it").arg(program);
        return false;
    }
    // Empty during setUp(), where the queue comes later; in renewAgent() the queue already exists
    // and is handed to the new agent.
    const QString queue = queueName();
    if (!queue.isEmpty())
        _agent->setPrinter(queue);
    return true;
}

bool Station::renewAgent()
{
    // The old agent's logs are dealt with before the flag is cleared for the new one.
    stopAgent();
    _logsPrinted = false;
    _error.clear();
    return makeAgent();
}

void Station::stopAgent()
{
    // A cleanup() may call this itself before tearDown() does; the second call finds the flag set
    // and prints nothing.
    if (!_logsPrinted) {
        // A broker that never ran (the test brought a peer of its own) has no log.
        const bool brokerRan = _broker && !_broker->logText().isEmpty();
        printLogsIfFailed(_agent.get(), brokerRan ? _broker.get() : nullptr);
        _logsPrinted = true;
    }
    if (_agent)
        _agent->stop();
}

void Station::tearDown()
{
    stopAgent();
    _agent.reset();
    // The jobs are purged while the queue object still exists. Resetting the pointers makes a
    // second tearDown() harmless.
    if (_nullQueue)
        _nullQueue->purgeJobs();
    _nullQueue.reset();
    _pdfQueue.reset();
    _broker.reset();
}

QString Station::errorString() const
{
    return _error;
}

namespace {

template<typename T>
T &present(const std::unique_ptr<T> &part, const char *what)
{
    // qFatal() ends the process, so the dereference below is reached only with an object.
    if (!part)
        qFatal("Station: no %s set up", what);
    return *part;
}

} // namespace

MosquittoBroker &Station::broker() const
{
    return present(_broker, "broker");
}

AgentProcess &Station::agent() const
{
    return present(_agent, "agent");
}

CupsPdfQueue &Station::pdfQueue() const
{
    return present(_pdfQueue, "cups-pdf queue");
}

CupsNullQueue &Station::nullQueue() const
{
    return present(_nullQueue, "discarding queue");
}

QString Station::queueName() const
{
    // setUp() creates at most one queue, so the order of these checks decides nothing.
    if (_pdfQueue)
        return _pdfQueue->name();
    if (_nullQueue)
        return _nullQueue->name();
    return QString();
}

void Station::writeSettings(quint16 port)
{
    // Needs an agent, and with port 0 also a broker that has been started, because its port is 0
    // until then. A port of 1900 is used as given.
    const bool anyone = _setup.user.isEmpty();
    _agent->setCompleteSettings(port ? port : _broker->port(),
                                anyone ? QStringLiteral("agent") : _setup.user,
                                anyone ? QStringLiteral("none") : _setup.password, _setup.id);
}

} // namespace TestSupport
