#include "preview/pageimage.h"

#include "ticket/ticketbitmap.h"

#include <QPainter>
#include <QTextDocument>

#include <cmath>

namespace {

const qreal millimetresPerInch = 25.4;

} // namespace

QSize paperPixelSize(const QSizeF &paperMillimetres, int dotsPerInch)
{
    return bitmapDots(paperMillimetres, dotsPerInch);
}

int cappedResolution(const QSizeF &paperMillimetres, int dotsPerInch)
{
    const auto pixelsAt = [&](int dpi) {
        const QSize size = paperPixelSize(paperMillimetres, dpi);
        return qint64(size.width()) * size.height();
    };
    const qint64 pixels = pixelsAt(dotsPerInch);
    if (pixels <= MaxPreviewImagePixels)
        return dotsPerInch;
    // Pixels grow with the square of the resolution; rounding is mended below.
    int dpi = qMax(1, int(dotsPerInch * std::sqrt(double(MaxPreviewImagePixels) / double(pixels))));
    while (dpi > 1 && pixelsAt(dpi) > MaxPreviewImagePixels)
        --dpi;
    return dpi;
}

QImage renderFirstPage(QTextDocument &document, const QSize &pixels, int dotsPerInch)
{
    const QSizeF page = document.pageSize();
    if (pixels.isEmpty() || page.isEmpty())
        return QImage();

    QImage image(pixels, QImage::Format_RGB32);
    if (image.isNull())
        return image;
    image.fill(Qt::white);
    // Viewers then show the image at its paper size.
    const int dotsPerMetre = qRound(dotsPerInch * 1000 / millimetresPerInch);
    image.setDotsPerMeterX(dotsPerMetre);
    image.setDotsPerMeterY(dotsPerMetre);

    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing
                           | QPainter::SmoothPixmapTransform);
    // QTextDocument::print maps the page size onto the whole paper; so does the image.
    painter.scale(pixels.width() / page.width(), pixels.height() / page.height());
    document.drawContents(&painter, QRectF(QPointF(0, 0), page));
    return image;
}
