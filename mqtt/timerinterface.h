#ifndef MQTT_TIMERINTERFACE_H
#define MQTT_TIMERINTERFACE_H

#include <QObject>

namespace Mqtt {

// The timer under the network layer's reconnection, replaceable in tests.
class TimerInterface : public QObject
{
    Q_OBJECT
public:
    explicit TimerInterface(QObject *parent = nullptr)
        : QObject(parent)
    {
    }
    ~TimerInterface() override = default;

    virtual bool isSingleShot() const = 0;
    virtual void setSingleShot(bool singleShot) = 0;
    virtual int interval() const = 0;
    virtual void setInterval(int msec) = 0;
    virtual void start() = 0;
    virtual void stop() = 0;

signals:
    void timeout();

private:
    Q_DISABLE_COPY(TimerInterface)
};

} // namespace Mqtt

#endif // MQTT_TIMERINTERFACE_H
