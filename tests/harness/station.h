#ifndef TESTS_HARNESS_STATION_H
#define TESTS_HARNESS_STATION_H

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/mosquittobroker.h"

#include <QString>

#include <memory>

namespace TestSupport {

// One station as a test function scripts it: a mosquitto broker (with the
// station's credentials, when it has any), a CUPS queue of its own, the real
// agent printing to that queue and its settings.conf; when the function
// failed, the agent's and the broker's logs. Set up in init(), torn down in
// cleanup() (or by the destructor): the agent goes first, so that its log is
// complete, then the queue with its jobs, then the broker.
//
//     void init() { QVERIFY2(_station.setUp(setup), qPrintable(_station.errorString())); }
//     void cleanup() { _station.tearDown(); }
//     ...
//     _station.writeSettings();
//     QVERIFY(_station.agent().start());
class Station
{
public:
    enum class Queue {
        None,
        Pdf, // cups-pdf: the tickets' PDFs and documents can be read
        Null, // file:///dev/null with the cups-pdf model
        NullRaw, // file:///dev/null without a model
    };

    struct Setup
    {
        Setup(const QString &id = QString(), const QString &user = QString(),
              const QString &password = QString(), Queue queue = Queue::None,
              const QString &queuePrefix = QStringLiteral("ta-station"))
            : id(id)
            , user(user)
            , password(password)
            , queue(queue)
            , queuePrefix(queuePrefix)
        {
        }

        // The station's serial number, in its topics.
        QString id;
        // The broker's user and password; empty: the broker takes anyone.
        QString user;
        QString password;
        Queue queue;
        // "ta-<what>": the queue's name starts with it.
        QString queuePrefix;
        // Without an agent the station is a broker (and a queue) only.
        bool agent = true;
        // The agent's executable; empty: the ticket-agent of this build.
        QString program;
    };

    Station() = default;
    ~Station();

    // Starts nothing: the broker starts with broker().start(), the agent
    // with agent().start(). False when the queue or the agent's directory
    // cannot be made, with the reason in errorString().
    bool setUp(const Setup &setup);
    // Stops the agent, after printing the logs when the test function
    // failed (once per setUp()); for a cleanup() that has to do more while
    // the agent's directory is still there. tearDown() starts with it.
    void stopAgent();
    // A fresh agent in a directory of its own, printing to the station's
    // queue, the one before stopped (stopAgent): for a station set up once
    // in initTestCase() whose test functions each take a new agent. False
    // as setUp().
    bool renewAgent();
    void tearDown();
    QString errorString() const;

    const Setup &setup() const { return _setup; }
    QString id() const { return _setup.id; }
    QString user() const { return _setup.user; }
    QString password() const { return _setup.password; }

    // Of a station set up; a queue of the kind set up. Asking for what is
    // not there ends the test with a message that says so.
    MosquittoBroker &broker() const;
    AgentProcess &agent() const;
    CupsPdfQueue &pdfQueue() const;
    CupsNullQueue &nullQueue() const;
    QString queueName() const;

    // A complete settings.conf (AgentProcess::setCompleteSettings) for the
    // broker on port (0: this station's broker) with the station's
    // credentials and id; without credentials, user "agent" and password
    // "none", which a broker that takes anyone lets in.
    void writeSettings(quint16 port = 0);

private:
    bool makeAgent();

    Setup _setup;
    std::unique_ptr<MosquittoBroker> _broker;
    std::unique_ptr<CupsPdfQueue> _pdfQueue;
    std::unique_ptr<CupsNullQueue> _nullQueue;
    std::unique_ptr<AgentProcess> _agent;
    QString _error;
    bool _logsPrinted = false;

    Q_DISABLE_COPY(Station)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_STATION_H
