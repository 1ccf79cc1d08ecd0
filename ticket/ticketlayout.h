#ifndef TICKET_TICKETLAYOUT_H
#define TICKET_TICKETLAYOUT_H

#include <QElapsedTimer>
#include <QList>
#include <QPageLayout>
#include <QPrinter>
#include <QSizeF>
#include <QString>

#include <atomic>

class QTextDocument;
class Utils;

// Custom paper of the settings on the printer: size in paperUnits, full page,
// zero margins, orientation.
void applyTicketPaper(QPrinter &printer, const Utils &settings);

// The paper the printer was given, in unit; it follows the orientation.
QSizeF ticketPaperSize(const QPrinter &printer, QPrinter::Unit unit);

// The resolution tickets are rendered at, that of a high-resolution QPrinter.
constexpr int TicketResolution = 1200;

// The same paper without a QPrinter (whose constructor asks the print system
// for its default queue): the settings' size in their unit (device pixels at
// TicketResolution), orientation, no margins.
QPageLayout ticketPageLayout(const Utils &settings);
// Its size in unit, following the orientation, as ticketPaperSize gives it.
QSizeF ticketPaperSize(const QPageLayout &layout, QPageLayout::Unit unit);

// The document laid out on pages of exactly pageSizePoints, with the settings'
// document margin.
void paginateTicket(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings);

// The document paginated as above, fitted to one page without breaking a
// word: a line whose word (the ticket number, as a rule) is wider than the
// paper gets smaller text, the rest of the ticket stays at full size; a
// ticket still too tall is laid out on a page (and margin) enlarged by
// 1/scale, computed from its measured height, so that QTextDocument::print,
// which maps the document's page onto the paper, prints it scaled down onto
// one page. Returns the scale: 1 when the ticket fits at full size.
qreal fitTicketToPage(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings);

// The height of the lowest line of text of the laid-out document, in its
// layout units (points of the page it is laid out on); 0 when it has no text.
qreal smallestTextLine(const QTextDocument &document);

// The longest the layout of one ticket may take, its fitting search
// included; a ticket that takes longer is not printed. Each layout pass of a
// ticket within the size caps takes well under a second.
constexpr int TicketLayoutTimeoutMs = 10000;

// A line whose text was made smaller so that its word fits the paper's width.
struct LineShrink
{
    int line = 0; // the paragraph, counted from 1
    QString text; // its text, cut for the log
    qreal factor = 1; // of its former size
    QString size; // the size it has now: "7 px", "9.5 pt"
};

// What fitting one ticket to its page did.
struct TicketFit
{
    qreal scale = 1; // of the whole ticket: 1 when it fits at full size
    QList<LineShrink> shrinks;
    bool timedOut = false; // stopped at TicketLayoutTimeoutMs (or at stop)
    int passes = 0; // fitting passes made over the whole ticket
};

// fitTicketToPage, within TicketLayoutTimeoutMs counted on clock (started
// when the layout of the ticket began) and ending early at stop.
TicketFit fitTicket(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings,
                    const QElapsedTimer &clock, const std::atomic_bool *stop = nullptr);

// Whether the document as laid out is one page: the check before printing.
bool fitsOnePageAsLaidOut(const QTextDocument &document);

// The ticket's HTML in the document, fitted to one page as above; returns the scale.
qreal layoutTicket(QTextDocument &document, const QString &html, const QSizeF &pageSizePoints,
                   const Utils &settings);

#endif // TICKET_TICKETLAYOUT_H
