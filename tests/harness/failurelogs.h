#ifndef TESTS_HARNESS_FAILURELOGS_H
#define TESTS_HARNESS_FAILURELOGS_H

namespace TestSupport {

class AgentProcess;
class MosquittoBroker;

// For a test function that failed, and only then: the agent's log and the
// tails of its output and of the broker's log, through qInfo; the agent is
// stopped first, so that its output is complete. Either may be null. A
// passing test prints none of it.
void printLogsIfFailed(AgentProcess *agent, const MosquittoBroker *broker);

// The same when it goes out of scope, for peers that live in a test function.
class LogsOnFailure
{
public:
    LogsOnFailure(AgentProcess *agent, const MosquittoBroker *broker)
        : _agent(agent)
        , _broker(broker)
    {
    }
    ~LogsOnFailure() { printLogsIfFailed(_agent, _broker); }

private:
    AgentProcess *_agent;
    const MosquittoBroker *_broker;

    LogsOnFailure(const LogsOnFailure &) = delete;
    LogsOnFailure &operator=(const LogsOnFailure &) = delete;
};

} // namespace TestSupport

#endif // TESTS_HARNESS_FAILURELOGS_H
