/*
 * Hands each setting and command to the QTimer inside and passes its timeout on as the interface's
 * signal.
 */
#include "mqtt/timer.h"

namespace Mqtt {

Timer::Timer(QObject *parent)
    : TimerInterface(parent)
{
    connect(&_timer, &QTimer::timeout, this, &TimerInterface::timeout);
}

Timer::~Timer() = default;

bool Timer::isSingleShot() const
{
    return _timer.isSingleShot();
}

void Timer::setSingleShot(bool singleShot)
{
    _timer.setSingleShot(singleShot);
}

int Timer::interval() const
{
    return _timer.interval();
}

void Timer::setInterval(int msec)
{
    _timer.setInterval(msec);
}

void Timer::start()
{
    // On a timer already running, this begins the full interval again.
    _timer.start();
}

void Timer::stop()
{
    _timer.stop();
}

} // namespace Mqtt
