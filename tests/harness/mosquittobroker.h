#ifndef TESTS_HARNESS_MOSQUITTOBROKER_H
#define TESTS_HARNESS_MOSQUITTOBROKER_H

#include "tests/harness/support.h"

#include <QString>
#include <QTemporaryDir>

namespace TestSupport {

// A real mosquitto on 127.0.0.1 with its own configuration, password and log
// files in a temporary directory; stopped in the destructor, and killed with
// the process that started it.
class MosquittoBroker
{
public:
    MosquittoBroker();
    ~MosquittoBroker();

    // Writes a password file with mosquitto_passwd and turns anonymous
    // logins off; call before start().
    void setCredentials(const QString &user, const QString &password);
    // Lines appended to the configuration file.
    void setExtraConfig(const QString &lines);
    // The log holds every packet (log_type all) unless turned down to
    // mosquitto's default types, e.g. where a benchmark times the broker.
    void setPacketLog(bool on);

    // 0 picks a free loopback port. Returns once the broker accepts TCP
    // connections; false when mosquitto is missing or does not come up.
    bool start(quint16 port = 0);
    // Starts again on the same port with the current configuration.
    bool restart();
    void stop();
    void kill();

    // One message through mosquitto_pub, with the credentials given to
    // setCredentials(), retained on request; false with mosquitto_pub's
    // words in error.
    bool publish(const QString &topic, const QByteArray &payload, QString *error,
                 bool retain = false) const;

    bool isRunning() const;
    qint64 processId() const;
    quint16 port() const;
    QString logText() const; // the broker's log file (log_type all)
    QString logPath() const;
    QString outputText() const; // what it wrote to stdout/stderr
    QString configPath() const;

private:
    bool writeConfig();
    bool launch();
    bool waitUntilListening();

    QTemporaryDir _dir;
    ChildProcess _process;
    QString _program;
    QString _user;
    QString _password;
    QString _extraConfig;
    quint16 _port = 0;
    bool _packetLog = true;

    Q_DISABLE_COPY(MosquittoBroker)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_MOSQUITTOBROKER_H
