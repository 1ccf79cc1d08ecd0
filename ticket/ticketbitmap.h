#ifndef TICKET_TICKETBITMAP_H
#define TICKET_TICKETBITMAP_H

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QSizeF>
#include <QString>

class QTextDocument;

// The form a ticket is sent in when paper/Resolution is set: the printer's
// own dots, so the driver scales nothing (MaxBitmapDots is in settings.h).

// Dots of paper of paperMillimetres at dotsPerInch, each side rounded to the
// nearest whole dot (80 mm at 203 dpi gives 639).
QSize bitmapDots(const QSizeF &paperMillimetres, int dotsPerInch);

// The first page of the laid-out (paginated) document as the printer's dots:
// black or white, the page mapped onto the whole paper as QTextDocument::print
// maps it; text, lines and SVG images drawn at the printer's resolution.
// Format_Mono, index 0 white and 1 black. A null image when the paper at
// dotsPerInch has no dots or more than MaxBitmapDots.
QImage renderTicketBitmap(QTextDocument &document, const QSizeF &paperMillimetres, int dotsPerInch);

// A PDF of one page of exactly paperMillimetres that holds nothing but dots,
// stretched over the whole page.
QByteArray bitmapPdf(const QImage &dots, const QSizeF &paperMillimetres, const QString &title);

// The laid-out ticket as such a PDF: renderTicketBitmap, then bitmapPdf.
// Empty, with the reason, when no bitmap can be made.
QByteArray renderTicketBitmapPdf(QTextDocument &document, const QSizeF &paperMillimetres,
                                 int dotsPerInch, const QString &title, QString *error);

#endif // TICKET_TICKETBITMAP_H
