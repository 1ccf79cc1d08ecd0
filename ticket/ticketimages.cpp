/*
 * Collects the image sources of an HTML text with a regular expression, not a parser, and checks
 * each one against the resources or the file system. No image is decoded: the check stops at
 * whether a readable file is there and how large it is. A source used twice gives two entries.
 */
#include "ticket/ticketimages.h"

#include <QFileInfo>
#include <QRegularExpression>
#include <QUrl>

namespace {

TicketImage lookUp(const QString &source)
{
    TicketImage image;
    image.source = source;
    const QUrl url(source);
    // "qrc:/logo.png" becomes ":/logo.png", the form QFileInfo understands.
    if (source.startsWith(QLatin1String("qrc:")))
        image.path = QLatin1Char(':') + url.path();
    else if (url.isLocalFile())
        image.path = url.toLocalFile();
    else if (url.scheme().size() > 1) // http:, data: ... are not loaded; "C:" is a drive
        return image;
    else
        image.path = source;
    const QFileInfo info(image.path);
    image.found = info.isFile() && info.isReadable();
    image.size = image.found ? info.size() : 0;
    if (!image.path.startsWith(QLatin1Char(':')))
        image.path = info.absoluteFilePath();
    return image;
}

} // namespace

QList<TicketImage> ticketImages(const QString &html, int maxScan)
{
    static const QRegularExpression img(
        QStringLiteral("<img\\b[^>]*?\\bsrc\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)'|([^\\s>]+))"),
        QRegularExpression::CaseInsensitiveOption);
    QList<TicketImage> images;
    QRegularExpressionMatchIterator it = img.globalMatch(html.left(maxScan));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        for (int group = 1; group <= 3; ++group) {
            // A group that took no part in the match starts at -1, so an empty src="" still gets
            // its entry.
            if (match.capturedStart(group) >= 0) {
                images << lookUp(match.captured(group));
                break;
            }
        }
    }
    return images;
}
