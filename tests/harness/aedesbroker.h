#ifndef TESTS_HARNESS_AEDESBROKER_H
#define TESTS_HARNESS_AEDESBROKER_H

#include "tests/harness/realbroker.h"
#include "tests/harness/support.h"

#include <QTemporaryDir>

namespace TestSupport {

// Aedes from npm (tests/brokers, installed by scripts/setup with npm ci) with
// its default options, which hold to the protocol's limits, under node; a
// password check of its own script. Its standard output names each
// client's connection, subscription and publication.
class AedesBroker : public RealBroker
{
public:
    AedesBroker();
    ~AedesBroker() override;

    void setCredentials(const QString &user, const QString &password) override;
    bool start(quint16 port = 0) override;
    bool restart() override;
    void stop() override;
    quint16 port() const override { return _port; }
    QString logText() const override;
    // Why start() failed: node or the npm packages missing.
    QString errorString() const { return _error; }

private:
    bool launch();

    QTemporaryDir _dir;
    ChildProcess _process;
    quint16 _port = 0;
    QString _error;

    Q_DISABLE_COPY(AedesBroker)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_AEDESBROKER_H
