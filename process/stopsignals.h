#ifndef PROCESS_STOPSIGNALS_H
#define PROCESS_STOPSIGNALS_H

#include <QObject>
#include <QString>

class QSocketNotifier;

// Turns the signals that ask a process to end (SIGTERM from a service
// manager, SIGINT from Ctrl+C, SIGHUP from a closed terminal) into stopRequested on the event
// loop's thread, so that shutdown runs its normal course instead of the process dying. Elsewhere
// (Windows) it does nothing: the system ends the process itself.
class StopSignals : public QObject
{
    Q_OBJECT
public:
    // Only one may exist at a time; it puts the signals' default handling
    // back when it goes.
    explicit StopSignals(QObject *parent = nullptr);
    ~StopSignals() override;

    // "SIGTERM", "SIGINT" or "SIGHUP" once one has arrived, empty before.
    QString received() const { return _received; }

signals:
    void stopRequested();

private:
    void onNotified();

    QSocketNotifier *_notifier = nullptr;
    QString _received;

    Q_DISABLE_COPY(StopSignals)
};

#endif // PROCESS_STOPSIGNALS_H
