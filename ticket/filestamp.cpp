#include "ticket/filestamp.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

namespace {

// Longer than any file system's time stamp step (FAT's is 2 s).
constexpr qint64 settleNs = 3000LL * 1000 * 1000;

qint64 nowNs()
{
    return QDateTime::currentMSecsSinceEpoch() * 1000 * 1000;
}

} // namespace

bool FileStamp::operator==(const FileStamp &other) const
{
    return exists == other.exists && resource == other.resource && device == other.device
        && inode == other.inode && size == other.size && modifiedNs == other.modifiedNs
        && changedNs == other.changedNs;
}

bool FileStamp::unchangedSince(const FileStamp &earlier) const
{
    return *this == earlier && (earlier.settled || earlier.resource);
}

FileStamp fileStamp(const QString &path)
{
    FileStamp stamp;
    if (path.startsWith(QLatin1Char(':'))) {
        stamp.resource = true;
        stamp.exists = QFileInfo::exists(path);
        return stamp;
    }
    const qint64 now = nowNs();
#ifdef Q_OS_UNIX
    struct stat status;
    if (::stat(QFile::encodeName(path).constData(), &status) != 0)
        return stamp;
    stamp.exists = true;
    stamp.device = quint64(status.st_dev);
    stamp.inode = quint64(status.st_ino);
    stamp.size = qint64(status.st_size);
    stamp.modifiedNs = qint64(status.st_mtim.tv_sec) * 1000000000 + status.st_mtim.tv_nsec;
    stamp.changedNs = qint64(status.st_ctim.tv_sec) * 1000000000 + status.st_ctim.tv_nsec;
#else
    const QFileInfo info(path);
    if (!info.exists())
        return stamp;
    stamp.exists = true;
    stamp.size = info.size();
    stamp.modifiedNs = info.lastModified().toMSecsSinceEpoch() * 1000 * 1000;
    // No inode here: the creation time tells a file put in place by a
    // rename from the one it replaced.
    stamp.inode = quint64(info.birthTime().toMSecsSinceEpoch());
    stamp.changedNs = info.metadataChangeTime().toMSecsSinceEpoch() * 1000 * 1000;
#endif
    // The status-change time tells apart what a reset modification time
    // hides (a copy that keeps the original's time), so it counts for
    // equality; a write sets the modification time, which says how settled
    // the content is.
    stamp.settled = stamp.modifiedNs < now - settleNs;
    return stamp;
}

bool FileWatch::changed()
{
    const FileStamp now = fileStamp(_path);
    if (_seen && now.unchangedSince(_read))
        return false;
    _seen = true;
    _read = now;
    return true;
}
