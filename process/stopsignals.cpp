#include "process/stopsignals.h"

#include <QSocketNotifier>

#ifdef Q_OS_UNIX
#include <csignal>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#ifdef Q_OS_UNIX
namespace {

// The handler may only write: the signal's number goes down a socket pair
// whose other end the event loop watches.
int signalPipe[2] = {-1, -1};
// SIGHUP too: the agent has nothing to reload (it reads its settings for
// every ticket), and a hang-up must not end it without its goodbye.
const int stopSignalNumbers[] = {SIGTERM, SIGINT, SIGHUP};

QString signalName(unsigned char number)
{
    switch (number) {
    case SIGINT:
        return QStringLiteral("SIGINT");
    case SIGHUP:
        return QStringLiteral("SIGHUP");
    default:
        return QStringLiteral("SIGTERM");
    }
}

extern "C" void onStopSignal(int number)
{
    const unsigned char byte = static_cast<unsigned char>(number);
    const ssize_t written = ::write(signalPipe[0], &byte, 1);
    (void)written; // a full pipe already holds a stop request
}

} // namespace
#endif

StopSignals::StopSignals(QObject *parent)
    : QObject(parent)
{
#ifdef Q_OS_UNIX
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, signalPipe) != 0)
        return;
    for (int fd : signalPipe) {
        ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        ::fcntl(fd, F_SETFL, O_NONBLOCK);
    }
    _notifier = new QSocketNotifier(signalPipe[1], QSocketNotifier::Read, this);
    connect(_notifier, &QSocketNotifier::activated, this, &StopSignals::onNotified);

    struct sigaction action = {};
    action.sa_handler = onStopSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (int number : stopSignalNumbers)
        ::sigaction(number, &action, nullptr);
#endif
}

StopSignals::~StopSignals()
{
#ifdef Q_OS_UNIX
    if (!_notifier)
        return;
    for (int number : stopSignalNumbers)
        ::signal(number, SIG_DFL);
    delete _notifier;
    for (int &fd : signalPipe) {
        ::close(fd);
        fd = -1;
    }
#endif
}

void StopSignals::onNotified()
{
#ifdef Q_OS_UNIX
    unsigned char byte = 0;
    bool any = false;
    while (::read(signalPipe[1], &byte, 1) == 1) {
        if (_received.isEmpty())
            _received = signalName(byte);
        any = true;
    }
    if (any)
        emit stopRequested();
#endif
}
