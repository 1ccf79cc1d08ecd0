/*
 * Points XDG_RUNTIME_DIR at a per-user directory under the temporary one, after checking what
 * stands at that path.
 */
#include "process/runtimedirectory.h"

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QtGlobal>

#ifndef Q_OS_WIN
#include <sys/stat.h>
#include <unistd.h>
#endif

void useOwnRuntimeDirectory()
{
#ifndef Q_OS_WIN
    if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR"))
        return;
    const uid_t user = ::geteuid();
    const QByteArray path = QFile::encodeName(
        QDir::tempPath() + QStringLiteral("/ticket-agent-runtime-%1").arg(user));
    ::mkdir(path.constData(), 0700);
    // Only one that is this user's alone; otherwise Qt says what it finds.
    struct stat status = {};
    // mkdir's result is not needed, as the directory may remain from an earlier run; lstat does
    // not follow a link, so one fails here.
    if (::lstat(path.constData(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != user
        || (status.st_mode & 0777) != 0700)
        return;
    qputenv("XDG_RUNTIME_DIR", path);
#endif
}
