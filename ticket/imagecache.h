#ifndef TICKET_IMAGECACHE_H
#define TICKET_IMAGECACHE_H

#include "ticket/filestamp.h"

#include <QByteArray>
#include <QImage>
#include <QString>

// An image as decoded for a ticket: its pixels, and for an SVG its source,
// which the ticket draws as vectors.
struct DecodedImage
{
    QImage image;
    QByteArray svg; // empty for a raster image
};

// Images kept from one ticket for the next, process-wide and safe to use
// from any thread. Each is kept under its file's path with the file's stamp
// (a data: URL under its own text, which is its content): a file whose stamp
// changed is read and decoded again. At most MaxCachedImageBytes (pixels at
// 4 bytes, SVG sources) in MaxCachedImages are kept, the ones used longest
// ago going first.
namespace ImageCache {

constexpr qint64 MaxCachedImageBytes = 16 * 1024 * 1024;
constexpr int MaxCachedImages = 64;

// The image kept under key, when its stamp shows the file unchanged.
bool find(const QString &key, const FileStamp &stamp, DecodedImage *image);
// Keeps image under key with the stamp its file had before it was read.
void keep(const QString &key, const FileStamp &stamp, const DecodedImage &image);
// How many decodes find() has spared since the start; for tests.
quint64 hits();

} // namespace ImageCache

#endif // TICKET_IMAGECACHE_H
