#include "process/directorylock.h"

#include "process/filetype.h"

#include <QByteArray>
#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_WIN
#include <windows.h>
#else
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The pid the holder writes into the file, for a person who looks; the lock
// itself never reads it back.
QByteArray pidText()
{
    return QByteArray::number(QCoreApplication::applicationPid()) + '\n';
}

} // namespace

#ifndef Q_OS_WIN

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// What stands at the lock's place instead of a regular file.
QString notAFile(mode_t mode)
{
    return QStringLiteral("it is ") + fileTypeName(mode);
}

QString openProblem(int error, const QString &path)
{
    if (error == EISDIR)
        return notAFile(S_IFDIR);
    // O_NOFOLLOW: a link could make the agent write over any file.
    if (error == ELOOP || QFileInfo(path).isSymLink())
        return QStringLiteral("it is a symbolic link");
    return systemError(error);
}

flock wholeFile(short type)
{
    flock range = {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0; // to the end, however long the file grows
    return range;
}

// The process whose lock conflicts with a write lock on fd, 0 when none
// does (or the system does not say).
bool askHolder(int fd, qint64 *pid, int *error)
{
    flock range = wholeFile(F_WRLCK);
    if (::fcntl(fd, F_GETLK, &range) != 0) {
        *error = errno;
        return false;
    }
    *pid = range.l_type == F_UNLCK ? 0 : qint64(range.l_pid);
    return range.l_type != F_UNLCK;
}

const int openFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;

} // namespace

DirectoryLock::DirectoryLock(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    // Opened without waiting whatever stands there (a FIFO would wait for a
    // reader), and never emptied before the lock is ours.
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | openFlags, 0644);
    if (fd < 0) {
        _problem = openProblem(errno, path);
        return;
    }
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        _problem = systemError(errno);
    } else if (!S_ISREG(status.st_mode)) {
        _problem = notAFile(status.st_mode);
    } else {
        // A second try for a holder that ends between the lock and the question.
        for (int attempt = 0; attempt < 2 && _state == State::Unusable; ++attempt) {
            flock range = wholeFile(F_WRLCK);
            if (::fcntl(fd, F_SETLK, &range) == 0) {
                _state = State::Held;
                break;
            }
            const int error = errno;
            int askError = 0;
            if (error != EAGAIN && error != EACCES)
                _problem = systemError(error);
            else if (askHolder(fd, &_holderPid, &askError) || attempt == 1)
                _state = State::HeldByOther;
            if (!_problem.isEmpty())
                break;
        }
    }
    if (_state != State::Held) {
        ::close(fd);
        return;
    }
    _handle = fd;
    // Only for a person who looks; the lock holds whether this works or not.
    const QByteArray text = pidText();
    if (::ftruncate(fd, 0) == 0)
        (void)!::pwrite(fd, text.constData(), size_t(text.size()), 0);
}

DirectoryLock::~DirectoryLock()
{
    if (_handle >= 0)
        ::close(int(_handle));
}

DirectoryLockHolder directoryLockHolder(const QString &path)
{
    DirectoryLockHolder holder;
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | openFlags);
    if (fd < 0) {
        if (errno != ENOENT)
            holder.problem = openProblem(errno, path);
        return holder;
    }
    struct stat status = {};
    int error = 0;
    if (::fstat(fd, &status) != 0)
        holder.problem = systemError(errno);
    else if (!S_ISREG(status.st_mode))
        holder.problem = notAFile(status.st_mode);
    else if (askHolder(fd, &holder.pid, &error))
        holder.held = true;
    else if (error != 0)
        holder.problem = systemError(error);
    ::close(fd);
    return holder;
}

#else // Q_OS_WIN

namespace {

QString systemError(DWORD error)
{
    return QStringLiteral("Windows error %1").arg(error);
}

QString openProblem(DWORD error, const QString &path)
{
    if (QFileInfo(path).isDir())
        return QStringLiteral("it is a directory");
    return systemError(error);
}

std::wstring nativeName(const QString &path)
{
    return QDir::toNativeSeparators(path).toStdWString();
}

// The holder's pid as it wrote it; 0 when it cannot be read.
qint64 writtenPid(const QString &path)
{
    const HANDLE handle
        = ::CreateFileW(nativeName(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        return 0;
    char text[32] = {};
    DWORD read = 0;
    ::ReadFile(handle, text, sizeof text - 1, &read, nullptr);
    ::CloseHandle(handle);
    return QByteArray(text, int(read)).trimmed().toLongLong();
}

} // namespace

DirectoryLock::DirectoryLock(const QString &path)
{
    // Open for writing by this process alone (others may read the pid):
    // Windows closes the handle, and so ends the lock, with the process.
    const HANDLE handle
        = ::CreateFileW(nativeName(path).c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ,
                        nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_SHARING_VIOLATION) {
            _state = State::HeldByOther;
            _holderPid = writtenPid(path);
        } else {
            _problem = openProblem(error, path);
        }
        return;
    }
    _state = State::Held;
    _handle = reinterpret_cast<qintptr>(handle);
    const QByteArray text = pidText();
    DWORD written = 0;
    ::SetEndOfFile(handle);
    ::WriteFile(handle, text.constData(), DWORD(text.size()), &written, nullptr);
    ::FlushFileBuffers(handle);
}

DirectoryLock::~DirectoryLock()
{
    if (_handle != -1)
        ::CloseHandle(reinterpret_cast<HANDLE>(_handle));
}

DirectoryLockHolder directoryLockHolder(const QString &path)
{
    DirectoryLockHolder holder;
    if (!QFileInfo::exists(path))
        return holder;
    if (QFileInfo(path).isDir()) {
        holder.problem = QStringLiteral("it is a directory");
        return holder;
    }
    // Refused while an agent has it open for writing.
    const HANDLE handle = ::CreateFileW(nativeName(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                        nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle != INVALID_HANDLE_VALUE) {
        ::CloseHandle(handle);
        return holder;
    }
    const DWORD error = ::GetLastError();
    if (error == ERROR_SHARING_VIOLATION) {
        holder.held = true;
        holder.pid = writtenPid(path);
    } else {
        holder.problem = systemError(error);
    }
    return holder;
}

#endif
