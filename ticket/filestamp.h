#ifndef TICKET_FILESTAMP_H
#define TICKET_FILESTAMP_H

#include <QString>
#include <QtGlobal>

// What tells one state of a file from another without reading it: its
// identity (device and inode), size, and modification and status-change
// times. Taken before the file is read, so a change during the read shows
// as a different stamp next time.
struct FileStamp
{
    bool exists = false;
    bool resource = false; // built into the program: never changes
    quint64 device = 0;
    quint64 inode = 0;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    qint64 changedNs = 0;
    // The file's times were well before the moment the stamp was taken. A
    // file written within a clock tick (or a FAT file system's 2 s) of the
    // stamp could be written again with the very same stamp: such a stamp
    // never counts as unchanged.
    bool settled = false;

    bool operator==(const FileStamp &other) const;
    bool operator!=(const FileStamp &other) const { return !(*this == other); }
    // Both name the same content as far as the file system can tell: equal,
    // and the earlier one settled.
    bool unchangedSince(const FileStamp &earlier) const;
};

// The stamp of path (never opened: a FIFO does not block); a resource
// (":/...") is always the same.
FileStamp fileStamp(const QString &path);

// A file read again only when its stamp changed since the last read.
class FileWatch
{
public:
    explicit FileWatch(const QString &path)
        : _path(path)
    {
    }
    // True when the file may have changed since the last call that returned
    // true (always the first time); the caller then reads it.
    bool changed();

private:
    QString _path;
    FileStamp _read;
    bool _seen = false;
};

#endif // TICKET_FILESTAMP_H
