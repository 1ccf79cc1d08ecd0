#include "ticket/ticketpaper.h"

#include "settings/settings.h"
#include "ticket/ticketlayout.h"

#include <QPrinter>

namespace {

QString orientationName(int orientation)
{
    switch (orientation) {
    case QPrinter::Portrait:
        return QStringLiteral("portrait");
    case QPrinter::Landscape:
        return QStringLiteral("landscape");
    }
    return QStringLiteral("orientation code %1").arg(orientation);
}

} // namespace

QString paperDescription(const TicketPaper &paper)
{
    return QStringLiteral("%1 x %2 mm (%3 x %4 pt), %5, margin %6 pt")
        .arg(paper.millimetres.width(), 0, 'f', 1)
        .arg(paper.millimetres.height(), 0, 'f', 1)
        .arg(paper.points.width(), 0, 'f', 2)
        .arg(paper.points.height(), 0, 'f', 2)
        .arg(orientationName(paper.orientation))
        .arg(paper.margin);
}

TicketPaper ticketPaper(const QPrinter &printer, const Utils &settings)
{
    TicketPaper paper;
    paper.units = settings.paperUnits;
    paper.width = settings.paperWidth;
    paper.height = settings.paperHeight;
    paper.orientation = settings.paperOrientation;
    paper.margin = settings.paperMargin;
    paper.points = ticketPaperSize(printer, QPrinter::Point);
    paper.millimetres = ticketPaperSize(printer, QPrinter::Millimeter);
    for (const QString &text : settings.defaultsUsed) {
        if (text.startsWith(QLatin1String("setting not usable: paper/")))
            paper.replaced << text;
    }
    return paper;
}

TicketPaper ticketPaper(const Utils &settings)
{
    // A PDF printer: no print queue is looked up, and the paper is taken as set.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    applyTicketPaper(printer, settings);
    return ticketPaper(printer, settings);
}
