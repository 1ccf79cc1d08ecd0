/*
 * Keeps decoded images in one process-wide table behind one mutex, so that a later ticket can use
 * them without decoding again. A lookup compares the caller's stamp with the stored one and drops
 * the entry when the file may have changed; a store makes room first, then inserts. The byte total
 * must follow every insertion and removal, because eviction relies on it.
 */
#include "ticket/imagecache.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>

namespace {

struct Entry
{
    FileStamp stamp;
    DecodedImage image;
    // The clock's value at the last store or hit; the lowest goes first.
    quint64 used = 0;
};

struct Cache
{
    QMutex mutex;
    QHash<QString, Entry> entries;
    qint64 bytes = 0;
    quint64 clock = 0;
    quint64 hits = 0;
};

Cache &cache()
{
    static Cache instance;
    return instance;
}

qint64 costOf(const DecodedImage &image)
{
    // Widened before multiplying, so large dimensions do not overflow int; 200 x 100 pixels cost
    // 80000 bytes.
    return qint64(image.image.width()) * image.image.height() * 4 + image.svg.size();
}

} // namespace

bool ImageCache::find(const QString &key, const FileStamp &stamp, DecodedImage *image)
{
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    const auto found = c.entries.find(key);
    if (found == c.entries.end())
        return false;
    if (!stamp.unchangedSince(found->stamp)) {
        c.bytes -= costOf(found->image);
        c.entries.erase(found);
        return false;
    }
    found->used = ++c.clock;
    *image = found->image;
    ++c.hits;
    return true;
}

void ImageCache::keep(const QString &key, const FileStamp &stamp, const DecodedImage &image)
{
    // A stamp that may not show the next change is no use for a later look.
    if (!stamp.settled && !stamp.resource)
        return;
    const qint64 bytes = costOf(image);
    if (bytes > MaxCachedImageBytes)
        return;
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    const auto old = c.entries.find(key);
    if (old != c.entries.end()) {
        // Taken out before room is made, so the replaced image is not counted twice.
        c.bytes -= costOf(old->image);
        c.entries.erase(old);
    }
    while ((c.bytes + bytes > MaxCachedImageBytes || c.entries.size() >= MaxCachedImages)
           && !c.entries.isEmpty()) {
        auto oldest = c.entries.begin();
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it) {
            if (it->used < oldest->used)
                oldest = it;
        }
        c.bytes -= costOf(oldest->image);
        c.entries.erase(oldest);
    }
    c.entries.insert(key, Entry{stamp, image, ++c.clock});
    c.bytes += bytes;
}

quint64 ImageCache::hits()
{
    Cache &c = cache();
    QMutexLocker lock(&c.mutex);
    return c.hits;
}
