#include "ticket/ticketbitmap.h"

#include "settings/settings.h"

#include <QPainter>
#include <QTextDocument>

#include <cstring>

namespace {

constexpr qreal millimetresPerInch = 25.4;

// The page is drawn in bands of at most this many pixels of 4 bytes each.
constexpr qint64 BandPixels = 4 * 1024 * 1024;

// Below this grey level a pixel is a black dot: ink where at least half of
// the pixel is covered, so thin strokes keep their weight.
constexpr int BlackBelow = 128;

QByteArray pdfNumber(qreal value)
{
    return QByteArray::number(value, 'f', 4);
}

// A PDF text string: UTF-16BE with its byte-order mark, in hexadecimal.
QByteArray pdfText(const QString &text)
{
    QByteArray utf16("\xfe\xff", 2);
    for (const QChar c : text) {
        utf16.append(char(c.unicode() >> 8));
        utf16.append(char(c.unicode() & 0xff));
    }
    return '<' + utf16.toHex() + '>';
}

// One row of pixels as dots, eight to a byte, the first in the highest bit.
void thresholdRow(const QRgb *in, int width, uchar *out)
{
    for (int x = 0; x < width; x += 8) {
        const int end = qMin(width, x + 8);
        uint byte = 0;
        for (int i = x; i < end; ++i)
            byte = (byte << 1) | uint(qGray(in[i]) < BlackBelow);
        out[x >> 3] = uchar(byte << (8 - (end - x)));
    }
}

} // namespace

QSize bitmapDots(const QSizeF &paperMillimetres, int dotsPerInch)
{
    return QSize(qRound(paperMillimetres.width() / millimetresPerInch * dotsPerInch),
                 qRound(paperMillimetres.height() / millimetresPerInch * dotsPerInch));
}

QImage renderTicketBitmap(QTextDocument &document, const QSizeF &paperMillimetres, int dotsPerInch)
{
    const QSize dots = bitmapDots(paperMillimetres, dotsPerInch);
    const QSizeF page = document.pageSize();
    if (dots.isEmpty() || page.isEmpty() || qint64(dots.width()) * dots.height() > MaxBitmapDots)
        return QImage();
    QImage mono(dots, QImage::Format_Mono);
    if (mono.isNull())
        return mono;
    mono.setColorTable({qRgb(255, 255, 255), qRgb(0, 0, 0)});
    mono.fill(0);
    const int dotsPerMetre = qRound(dotsPerInch / 0.0254);
    mono.setDotsPerMeterX(dotsPerMetre);
    mono.setDotsPerMeterY(dotsPerMetre);

    const qreal scaleX = dots.width() / page.width();
    const qreal scaleY = dots.height() / page.height();
    const int bandRows = int(qBound<qint64>(1, BandPixels / dots.width(), dots.height()));
    QImage band(dots.width(), bandRows, QImage::Format_RGB32);
    if (band.isNull())
        return QImage();
    for (int top = 0; top < dots.height(); top += bandRows) {
        band.fill(Qt::white);
        {
            QPainter painter(&band);
            // Dots are black or white: shapes and glyphs are filled as whole
            // pixels, which is what a threshold of their coverage would give,
            // at less cost; images are smoothed before the threshold.
            painter.setRenderHint(QPainter::TextAntialiasing, false);
            painter.setRenderHint(QPainter::SmoothPixmapTransform);
            painter.translate(0, -top);
            painter.scale(scaleX, scaleY);
            const QRectF visible(0, top / scaleY, page.width(), bandRows / scaleY);
            document.drawContents(&painter, visible);
        }
        const int rows = qMin(bandRows, dots.height() - top);
        for (int y = 0; y < rows; ++y)
            thresholdRow(reinterpret_cast<const QRgb *>(band.constScanLine(y)), dots.width(),
                         mono.scanLine(top + y));
    }
    return mono;
}

QByteArray bitmapPdf(const QImage &dots, const QSizeF &paperMillimetres, const QString &title)
{
    const QSizeF paperPoints = paperMillimetres * 72 / millimetresPerInch;
    // Rows of whole bytes, most significant bit first; 1 is black (Decode [1 0]).
    const QImage bits = dots.format() == QImage::Format_Mono && dots.colorCount() == 2
            && dots.color(0) == qRgb(255, 255, 255)
        ? dots
        : dots.convertToFormat(QImage::Format_Mono, {qRgb(255, 255, 255), qRgb(0, 0, 0)},
                               Qt::ThresholdDither);
    const int rowBytes = (bits.width() + 7) / 8;
    QByteArray raw;
    raw.resize(rowBytes * bits.height());
    for (int y = 0; y < bits.height(); ++y)
        std::memcpy(raw.data() + y * rowBytes, bits.constScanLine(y), size_t(rowBytes));
    // qCompress puts the length in front of a zlib stream, which is FlateDecode's.
    const QByteArray image = qCompress(raw, 1).mid(4);

    const QByteArray width = pdfNumber(paperPoints.width());
    const QByteArray height = pdfNumber(paperPoints.height());
    const QByteArray content = "q " + width + " 0 0 " + height + " 0 0 cm /Dots Do Q\n";

    QByteArray pdf("%PDF-1.4\n%\xe2\xe3\xcf\xd3\n");
    QList<int> offsets;
    const auto object = [&pdf, &offsets](const QByteArray &body) {
        offsets << pdf.size();
        pdf += QByteArray::number(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + width + ' ' + height
           + "] /Resources << /XObject << /Dots 5 0 R >> >> /Contents 4 0 R >>");
    object("<< /Length " + QByteArray::number(content.size()) + " >>\nstream\n" + content
           + "endstream");
    object("<< /Type /XObject /Subtype /Image /Width " + QByteArray::number(bits.width())
           + " /Height " + QByteArray::number(bits.height())
           + " /ColorSpace /DeviceGray /BitsPerComponent 1 /Decode [1 0] /Interpolate false"
             " /Filter /FlateDecode /Length "
           + QByteArray::number(image.size()) + " >>\nstream\n" + image + "\nendstream");
    object("<< /Title " + pdfText(title) + " /Producer (ticket-agent) >>");
    const int xref = pdf.size();
    pdf += "xref\n0 " + QByteArray::number(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const int offset : offsets)
        pdf += QByteArray::number(offset).rightJustified(10, '0') + " 00000 n \n";
    pdf += "trailer\n<< /Size " + QByteArray::number(offsets.size() + 1)
        + " /Root 1 0 R /Info 6 0 R >>\nstartxref\n" + QByteArray::number(xref) + "\n%%EOF\n";
    return pdf;
}

QByteArray renderTicketBitmapPdf(QTextDocument &document, const QSizeF &paperMillimetres,
                                 int dotsPerInch, const QString &title, QString *error)
{
    const QImage dots = renderTicketBitmap(document, paperMillimetres, dotsPerInch);
    if (dots.isNull()) {
        const QSize size = bitmapDots(paperMillimetres, dotsPerInch);
        *error = QStringLiteral("no bitmap of %1 x %2 dots at %3 dpi can be made (at most %4 "
                                "dots): not printed")
                     .arg(size.width())
                     .arg(size.height())
                     .arg(dotsPerInch)
                     .arg(MaxBitmapDots);
        return QByteArray();
    }
    return bitmapPdf(dots, paperMillimetres, title);
}
