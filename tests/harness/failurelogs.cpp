/*
 * Prints the ends of the agent's and the broker's logs after a failed test.
 */
#include "tests/harness/failurelogs.h"

#include "tests/harness/agentprocess.h"
#include "tests/harness/mosquittobroker.h"

#include <QDebug>
#include <QTest>

namespace TestSupport {

void printLogsIfFailed(AgentProcess *agent, const MosquittoBroker *broker)
{
    // The flag belongs to the running test function, so call this before that function and its
    // cleanup() are over.
    if (!QTest::currentTestFailed())
        return;
    if (agent) {
        agent->stop();
        qInfo().noquote() << "agent log (tail):\n" << agent->logText().right(8000);
        qInfo().noquote() << "agent output (tail):\n" << agent->output().right(3000);
    }
    if (broker)
        qInfo().noquote() << "broker log (tail):\n" << broker->logText().right(4000);
}

} // namespace TestSupport
