/*
 * Sends lines to descriptor 1, or to the standard output handle on Windows, taking what fits at
 * the moment of the call. The constructor picks a kind from what the output is, and writeSome()
 * chooses its system call and chunk size by that kind. write() first has flush() finish an earlier
 * line, then tries its own and leaves the unsent tail in _pending for the next call. An error
 * other than a full output goes through lose(), which sets the kind to Absent, so write() returns
 * false from then on.
 */
#include "app/stdoutecho.h"

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#ifndef Q_OS_WIN
namespace {

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0
#endif

// A descriptor of our own for the pipe or terminal that standard output
// is: non-blocking without touching the one we inherited, which others
// (the shell, a service manager) may share. -1 when there is none.
int reopenNonBlocking()
{
    // Opening through /proc gives a new open file description, so O_NONBLOCK does not reach the
    // inherited one; dup() would share its flags. Where /proc is missing the open fails and the
    // constructor falls back to polling.
    return ::open("/proc/self/fd/1", O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
}

} // namespace
#endif

StdoutEcho::StdoutEcho()
{
#ifdef Q_OS_WIN
    const HANDLE handle = ::GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE)
        return; // a GUI program started without redirection
    _handle = reinterpret_cast<qintptr>(handle);
    _kind = Kind::Blocking;
    if (::GetFileType(handle) == FILE_TYPE_PIPE) {
        DWORD mode = PIPE_READMODE_BYTE | PIPE_NOWAIT;
        if (::SetNamedPipeHandleState(handle, &mode, nullptr, nullptr))
            _kind = Kind::NonBlocking;
    }
#else
    struct stat info = {};
    if (::fstat(STDOUT_FILENO, &info) != 0)
        return; // closed
    _handle = STDOUT_FILENO;
    if (S_ISSOCK(info.st_mode)) {
        _kind = Kind::Socket;
    } else if (S_ISFIFO(info.st_mode) || S_ISCHR(info.st_mode)) {
        // A reader that goes away must cost the lines, not the process.
        if (S_ISFIFO(info.st_mode))
            ::signal(SIGPIPE, SIG_IGN);
        const int own = reopenNonBlocking();
        if (own >= 0) {
            _handle = own;
            _ownHandle = true;
            _kind = Kind::NonBlocking;
        } else {
            _kind = Kind::Polled;
        }
    } else {
        _kind = Kind::Blocking;
    }
#endif
}

StdoutEcho::~StdoutEcho()
{
#ifndef Q_OS_WIN
    if (_ownHandle)
        ::close(int(_handle));
#endif
}

bool StdoutEcho::write(const QByteArray &text, Dropped dropped)
{
    if (_kind == Kind::Absent)
        return false;
    const QByteArray line = text + '\n';
    // An unfinished line bars the new one, which would otherwise land in the middle of the old
    // text.
    const qint64 written = flush() ? writeSome(line.constData(), line.size()) : 0;
    if (written <= 0) {
        if (dropped == Dropped::Counted)
            ++_dropped;
        return false;
    }
    // With a text of 99 bytes the line is 100; if 40 go out, 60 stay in _pending and the call
    // still counts as a success.
    if (written < line.size())
        _pending = line.mid(int(written));
    return true;
}

bool StdoutEcho::flush()
{
    while (!_pending.isEmpty()) {
        const qint64 written = writeSome(_pending.constData(), _pending.size());
        if (written <= 0)
            return false;
        _pending.remove(0, int(written));
    }
    return true;
}

QString StdoutEcho::takeLoss()
{
    const QString loss = _loss;
    _loss.clear();
    return loss;
}

void StdoutEcho::lose(const QString &why)
{
    _kind = Kind::Absent;
    // flush() does not look at the kind, so a tail left here would be tried again on the failed
    // output.
    _pending.clear();
    _dropped = 0;
    _loss = why;
}

int StdoutEcho::watchDescriptor() const
{
#ifdef Q_OS_WIN
    return -1; // the event loop watches sockets only
#else
    return _kind == Kind::Absent || _kind == Kind::Blocking ? -1 : int(_handle);
#endif
}

qint64 StdoutEcho::writeSome(const char *data, qint64 size)
{
#ifdef Q_OS_WIN
    DWORD written = 0;
    // At most 1 MiB per call, which also keeps the size within a DWORD; the callers treat the rest
    // as a short write.
    const DWORD chunk = DWORD(qMin<qint64>(size, 1 << 20));
    if (!::WriteFile(reinterpret_cast<HANDLE>(_handle), data, chunk, &written, nullptr)) {
        lose(QStringLiteral("write error %1").arg(::GetLastError()));
        return 0;
    }
    return qint64(written);
#else
    const int fd = int(_handle);
    qint64 total = 0;
    while (total < size) {
        qint64 chunk = size - total;
        if (_kind == Kind::Polled) {
            // Room for PIPE_BUF bytes is what a writable pipe promises.
            pollfd room = {fd, POLLOUT, 0};
            if (::poll(&room, 1, 0) != 1 || !(room.revents & POLLOUT))
                break;
            // The inherited descriptor may still be a blocking one, and a larger write could wait
            // even after poll() reported room.
            chunk = qMin<qint64>(chunk, PIPE_BUF);
        }
        const ssize_t written = _kind == Kind::Socket
            ? ::send(fd, data + total, size_t(chunk), MSG_DONTWAIT | MSG_NOSIGNAL)
            : ::write(fd, data + total, size_t(chunk));
        if (written < 0 && errno == EINTR)
            continue;
        if (written < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            lose(QString::fromLocal8Bit(std::strerror(errno)));
            return 0;
        }
        if (written <= 0)
            break; // no room now
        total += written;
    }
    return total;
#endif
}
