/*
 * Tests the mode's type bits one type at a time on Unix; a regular file, or any mode elsewhere,
 * falls through to the general wording.
 */
#include "process/filetype.h"

#include <QtGlobal>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

QString fileTypeName(unsigned int mode)
{
#ifdef Q_OS_UNIX
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
#else
    Q_UNUSED(mode)
#endif
    return QStringLiteral("not a regular file");
}
