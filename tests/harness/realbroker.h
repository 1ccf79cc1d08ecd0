#ifndef TESTS_HARNESS_REALBROKER_H
#define TESTS_HARNESS_REALBROKER_H

#include <QByteArray>
#include <QString>

namespace TestSupport {

// A broker that no one here wrote, run by the test on a loopback port of its
// own with one user and password: what a test needs to run the agent
// against any of them. Stopped in the destructor, killed with the test.
class RealBroker
{
public:
    virtual ~RealBroker() = default;

    // Before start().
    virtual void setCredentials(const QString &user, const QString &password) = 0;
    // 0 picks a free loopback port. Returns once the broker accepts MQTT
    // connections; false when it is missing or does not come up.
    virtual bool start(quint16 port = 0) = 0;
    // Stops it and starts it again on the same port.
    virtual bool restart() = 0;
    virtual void stop() = 0;
    virtual quint16 port() const = 0;
    // One message through mosquitto_pub with the credentials, QoS 1.
    bool publish(const QString &topic, const QByteArray &payload, QString *error) const;
    // What it logged and printed, for a failure report.
    virtual QString logText() const = 0;

protected:
    QString _user;
    QString _password;
};

} // namespace TestSupport

#endif // TESTS_HARNESS_REALBROKER_H
