/*
 * Adapts QTimer to TimerInterface, so a holder of the interface can run a delay and learn of its
 * end by signal.
 */
#ifndef MQTT_TIMER_H
#define MQTT_TIMER_H

#include "mqtt/timerinterface.h"

#include <QTimer>

namespace Mqtt {

// The QTimer behind the reconnection delay.
class Timer : public TimerInterface
{
    Q_OBJECT
public:
    explicit Timer(QObject *parent = nullptr);
    ~Timer() override;

    bool isSingleShot() const override;
    void setSingleShot(bool singleShot) override;
    int interval() const override;
    void setInterval(int msec) override;
    void start() override;
    void stop() override;

private:
    // Not a QObject child: moveToThread() on the owner would leave it behind.
    QTimer _timer;

    Q_DISABLE_COPY(Timer)
};

} // namespace Mqtt

#endif // MQTT_TIMER_H
