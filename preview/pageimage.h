#ifndef PREVIEW_PAGEIMAGE_H
#define PREVIEW_PAGEIMAGE_H

#include <QImage>
#include <QSize>
#include <QSizeF>

class QTextDocument;

// Pixels of paper of paperMillimetres at dotsPerInch: each side rounded to
// the nearest whole pixel, so 80 mm at 203 dpi gives 639.
QSize paperPixelSize(const QSizeF &paperMillimetres, int dotsPerInch);

// The most pixels a preview image has: 256 MB in memory. A ticket of
// 80 x 130 mm at the highest resolution, 1200 dpi, has 23 million.
constexpr qint64 MaxPreviewImagePixels = 64 * 1000 * 1000;

// The resolution an image of the paper is made at: dotsPerInch, or the
// highest below it whose image has at most MaxPreviewImagePixels.
int cappedResolution(const QSizeF &paperMillimetres, int dotsPerInch);

// The first page of a paginated document on white paper of the given pixels,
// the document's page filling the image as it fills the printed paper. A null
// image when one of that size cannot be made.
QImage renderFirstPage(QTextDocument &document, const QSize &pixels, int dotsPerInch);

#endif // PREVIEW_PAGEIMAGE_H
