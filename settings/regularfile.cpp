/*
 * Reads a file into memory under a size cap and hands back either its bytes or a failure kind with
 * its detail. On Unix the type, the size and the content all come from one descriptor, so a file
 * swapped in at the path meanwhile cannot slip past the checks; elsewhere the path is examined
 * first and then opened. The wording is a separate last step, which fills the caller's texts from
 * the result.
 */
#include "settings/regularfile.h"

#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

// The detail lands in the field that regularFileFailure reads for this kind; bytes stay empty, so
// a partial read never gets out.
RegularFileRead failed(RegularFileRead::Failure failure, const QString &detail = QString())
{
    RegularFileRead result;
    result.failure = failure;
    if (failure == RegularFileRead::Failure::NotRegular)
        result.typeName = detail;
    else
        result.systemError = detail;
    return result;
}

} // namespace

RegularFileRead readRegularFile(const QString &path, qint64 maxBytes)
{
    using Failure = RegularFileRead::Failure;
#ifdef Q_OS_UNIX
    // Without O_NONBLOCK, opening a FIFO that has no writer would block before fstat could refuse
    // it.
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0)
        return failed(Failure::NotOpened, errnoText(errno));
    struct stat status = {};
    if (::fstat(fd, &status) != 0) {
        // Saved first, because close may overwrite errno.
        const int error = errno;
        ::close(fd);
        return failed(Failure::NotOpened, errnoText(error));
    }
    if (!S_ISREG(status.st_mode)) {
        ::close(fd);
        return failed(Failure::NotRegular, fileTypeName(status.st_mode));
    }
    if (status.st_size > maxBytes) {
        ::close(fd);
        return failed(Failure::TooLarge);
    }
    RegularFileRead result;
    // The file may grow while it is read: the cap holds all the same.
    for (;;) {
        char buffer[16384];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int error = errno;
            ::close(fd);
            return failed(Failure::NotRead, errnoText(error));
        }
        if (n == 0)
            break;
        result.bytes.append(buffer, int(n));
        // The size from fstat may be out of date by now. With maxBytes 20000, two full reads give
        // 32768 bytes and the file is refused.
        if (result.bytes.size() > maxBytes) {
            ::close(fd);
            return failed(Failure::TooLarge);
        }
    }
    ::close(fd);
    return result;
#else
    const QFileInfo info(path);
    if (!info.isFile())
        return failed(Failure::NotRegular,
                      info.isDir() ? QStringLiteral("a directory")
                                   : QStringLiteral("not a regular file"));
    if (info.size() > maxBytes)
        return failed(Failure::TooLarge);
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return failed(Failure::NotOpened, file.errorString());
    RegularFileRead result;
    // The one byte more tells a file of exactly maxBytes, which passes, from one that grew beyond
    // it after the size check.
    result.bytes = file.read(maxBytes + 1);
    // A read that fails is no empty file.
    if (file.error() != QFileDevice::NoError)
        return failed(Failure::NotRead, file.errorString());
    if (result.bytes.size() > maxBytes)
        return failed(Failure::TooLarge);
    return result;
#endif
}

QString regularFileFailure(const RegularFileRead &read, const QString &notRegular,
                           const QString &tooLarge, const QString &system)
{
    const QLatin1String placeholder("%1");
    switch (read.failure) {
    case RegularFileRead::Failure::None:
        return QString();
    case RegularFileRead::Failure::NotRegular:
        // replace works in place, hence the copy; a text without the placeholder comes back
        // unchanged.
        return QString(notRegular).replace(placeholder, read.typeName);
    case RegularFileRead::Failure::TooLarge:
        return tooLarge;
    case RegularFileRead::Failure::NotOpened:
    case RegularFileRead::Failure::NotRead:
        return QString(system).replace(placeholder, read.systemError);
    }
    return QString();
}
