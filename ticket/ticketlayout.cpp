#include "ticket/ticketlayout.h"

#include "settings/settings.h"

#include <QPrinter>
#include <QTextDocument>

void applyTicketPaper(QPrinter &printer, const Utils &settings)
{
    const auto unit = static_cast<QPrinter::Unit>(settings.paperUnits);
    // The QPrinter::Unit overloads take every unit code of the settings as it
    // stands, DevicePixel included, which the QPageLayout ones cannot.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    printer.setPaperSize(QSizeF(settings.paperWidth, settings.paperHeight), unit);
    printer.setFullPage(true);
    printer.setPageMargins(0, 0, 0, 0, unit);
    printer.setOrientation(static_cast<QPrinter::Orientation>(settings.paperOrientation));
    QT_WARNING_POP
}

QSizeF ticketPaperSize(const QPrinter &printer, QPrinter::Unit unit)
{
    // The QPrinter::Unit overload, for the same reason as above.
    QT_WARNING_PUSH
    QT_WARNING_DISABLE_DEPRECATED
    const QSizeF size = printer.paperSize(unit);
    QT_WARNING_POP
    return size;
}

void layoutTicket(QTextDocument &document, const QString &html, const QSizeF &pageSizePoints,
                  const Utils &settings)
{
    document.setHtml(html);
    paginateTicket(document, pageSizePoints, settings);
}

void paginateTicket(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings)
{
    // A page size makes the document paginated: QTextDocument::print then
    // prints it as laid out, without adding its own margin and page numbers.
    document.setPageSize(pageSizePoints);
    document.setDocumentMargin(settings.paperMargin);
}
