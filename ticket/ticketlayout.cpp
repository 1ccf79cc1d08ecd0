#include "ticket/ticketlayout.h"

#include "settings/settings.h"

#include <QPrinter>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>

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

QPageLayout ticketPageLayout(const Utils &settings)
{
    QSizeF size(settings.paperWidth, settings.paperHeight);
    // The unit codes of the settings are QPrinter::Unit's; QPageSize has the
    // same codes but for device pixels, which are points at the resolution.
    QPageSize::Unit unit = static_cast<QPageSize::Unit>(settings.paperUnits);
    if (settings.paperUnits == QPrinter::DevicePixel) {
        size *= 72.0 / TicketResolution;
        unit = QPageSize::Point;
    }
    const auto orientation = settings.paperOrientation == QPageLayout::Landscape
        ? QPageLayout::Landscape
        : QPageLayout::Portrait;
    return QPageLayout(QPageSize(size, unit), orientation, QMarginsF(), QPageLayout::Point);
}

QSizeF ticketPaperSize(const QPageLayout &layout, QPageLayout::Unit unit)
{
    return layout.fullRect(unit).size();
}

namespace {

// No line ends inside a run of visible characters: Qt breaks a word that is
// wider than the line anywhere, and at a hyphen ("A-" above "17").
bool breaksNoWord(const QTextDocument &document)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QString text = block.text();
        const QTextLayout *layout = block.layout();
        for (int i = 0; layout && i + 1 < layout->lineCount(); ++i) {
            const int end = layout->lineAt(i).textStart() + layout->lineAt(i).textLength();
            if (end > 0 && end < text.size() && !text.at(end - 1).isSpace()
                && !text.at(end).isSpace())
                return false;
        }
    }
    return true;
}

bool fitsOnePage(const QTextDocument &document)
{
    return document.pageCount() <= 1 && breaksNoWord(document);
}

void layOutScaled(QTextDocument &document, const QSizeF &pageSizePoints, qreal margin, qreal scale)
{
    document.setPageSize(pageSizePoints / scale);
    document.setDocumentMargin(margin / scale);
}

} // namespace

qreal fitTicketToPage(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings)
{
    paginateTicket(document, pageSizePoints, settings);
    if (fitsOnePage(document) || pageSizePoints.isEmpty())
        return 1;

    // The largest scale that fits, to 1/1024; the margin on paper stays as set.
    const qreal margin = settings.paperMargin;
    qreal fits = 1.0 / 64;
    qreal tooLarge = 1;
    while (tooLarge - fits > 1.0 / 1024) {
        const qreal scale = (fits + tooLarge) / 2;
        layOutScaled(document, pageSizePoints, margin, scale);
        (fitsOnePage(document) ? fits : tooLarge) = scale;
    }
    layOutScaled(document, pageSizePoints, margin, fits);
    return fits;
}

qreal layoutTicket(QTextDocument &document, const QString &html, const QSizeF &pageSizePoints,
                   const Utils &settings)
{
    document.setHtml(html);
    return fitTicketToPage(document, pageSizePoints, settings);
}

void paginateTicket(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings)
{
    // A page size makes the document paginated: QTextDocument::print then
    // prints it as laid out, without adding its own margin and page numbers.
    document.setPageSize(pageSizePoints);
    document.setDocumentMargin(settings.paperMargin);
}
