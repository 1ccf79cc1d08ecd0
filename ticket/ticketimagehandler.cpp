/*
 * Sizes and paints the images that stand inline in a text document. Layout calls intrinsicSize for
 * the space an image takes, and painting calls drawObject with the rectangle to fill. Both ask the
 * document for the image under the same URL, so they work from the same resource; the handler
 * itself keeps no state between calls.
 */
#include "ticket/ticketimagehandler.h"

#include "ticket/ticketdocument.h"

#include <QAbstractTextDocumentLayout>
#include <QImage>
#include <QPainter>
#include <QSvgRenderer>
#include <QTextImageFormat>
#include <QUrl>

Q_GUI_EXPORT int qt_defaultDpiY();

namespace {

// The name as the document asks for it.
QUrl imageUrl(const QTextImageFormat &format)
{
    // ":/logo.png" becomes "qrc:/logo.png", since a bare colon path has no URL scheme. The
    // document's resources and svgSource are both asked with this form.
    QString name = format.name();
    if (name.startsWith(QLatin1String(":/")))
        name.prepend(QLatin1String("qrc"));
    return QUrl(name);
}

QImage imageOf(QTextDocument *document, const QTextImageFormat &format)
{
    return qvariant_cast<QImage>(
        document->resource(QTextDocument::ImageResource, imageUrl(format)));
}

} // namespace

TicketImageHandler::TicketImageHandler(QObject *parent)
    : QObject(parent)
{
}

QSizeF TicketImageHandler::intrinsicSize(QTextDocument *document, int, const QTextFormat &format)
{
    // As QTextDocument sizes an image: the width and height the HTML gives,
    // the missing one from the image's proportions, else the image's own size.
    const QTextImageFormat image = format.toImageFormat();
    const bool hasWidth = image.hasProperty(QTextFormat::ImageWidth);
    const bool hasHeight = image.hasProperty(QTextFormat::ImageHeight);
    const int width = qRound(image.width());
    const int height = qRound(image.height());
    QSize size(width, height);
    QImage decoded;
    if (!hasWidth || !hasHeight) {
        decoded = imageOf(document, image);
        const QSizeF own = decoded.size() / decoded.devicePixelRatioF();
        if (!hasWidth)
            size.setWidth(hasHeight ? qRound(height * (own.width() / own.height()))
                                    : qRound(own.width()));
        // With a width of 200 given and an image of 400 by 100, the height becomes 200 * (100 /
        // 400) = 50.
        if (!hasHeight)
            size.setHeight(hasWidth ? qRound(width * (own.height() / own.width()))
                                    : qRound(own.height()));
    }
    qreal scale = 1.0;
    if (QPaintDevice *device = document->documentLayout()->paintDevice()) {
        if (decoded.isNull())
            decoded = imageOf(document, image);
        // On a 1200 dpi device with a default of 96 the scale is 12.5, so a height of 50 becomes
        // 625. An image that did not load stays unscaled.
        if (!decoded.isNull())
            scale = qreal(device->logicalDpiY()) / qreal(qt_defaultDpiY());
    }
    return QSizeF(size * scale);
}

void TicketImageHandler::drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document,
                                    int, const QTextFormat &format)
{
    const QTextImageFormat image = format.toImageFormat();
    // Read first: the document learns only then whether it is an SVG.
    const QImage decoded = imageOf(document, image);
    if (auto *ticket = qobject_cast<TicketDocument *>(document)) {
        const QByteArray svg = ticket->svgSource(imageUrl(image));
        if (!svg.isEmpty()) {
            QSvgRenderer renderer(svg);
            // Data that does not parse as SVG falls through to the raster drawing below.
            if (renderer.isValid()) {
                renderer.render(painter, rect);
                return;
            }
        }
    }
    painter->drawImage(rect, decoded);
}
