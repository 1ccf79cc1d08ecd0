/*
 * Gathers the paper settings and the page size, in points and millimetres, into one struct and
 * words it as a line of text. The public overloads differ in where the size comes from, a QPrinter
 * or a layout built from the settings; both pass it to the private one. The description reads the
 * struct alone.
 */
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
    // Any other int still gets a readable text: 7 gives "orientation code 7".
    return QStringLiteral("orientation code %1").arg(orientation);
}

} // namespace

QString paperDescription(const TicketPaper &paper)
{
    const QString form = paper.resolution > 0
        ? QStringLiteral(", 1-bit bitmap at %1 dpi").arg(paper.resolution)
        : QString();
    // Each arg() fills the lowest marker left, so the calls must keep the order of %1 to %7.
    return QStringLiteral("%1 x %2 mm (%3 x %4 pt), %5, margin %6 pt%7")
        .arg(paper.millimetres.width(), 0, 'f', 1)
        .arg(paper.millimetres.height(), 0, 'f', 1)
        .arg(paper.points.width(), 0, 'f', 2)
        .arg(paper.points.height(), 0, 'f', 2)
        .arg(orientationName(paper.orientation))
        .arg(paper.margin)
        .arg(form);
}

namespace {

TicketPaper ticketPaper(const Utils &settings, const QSizeF &points, const QSizeF &millimetres)
{
    TicketPaper paper;
    paper.units = settings.paperUnits;
    paper.width = settings.paperWidth;
    paper.height = settings.paperHeight;
    paper.orientation = settings.paperOrientation;
    paper.margin = settings.paperMargin;
    paper.resolution = settings.paperResolution;
    paper.points = points;
    paper.millimetres = millimetres;
    for (const QString &text : settings.defaultsUsed) {
        // Matches from the start and by case: if the wording of these messages changes, replaced
        // stays empty without an error.
        if (text.startsWith(QLatin1String("setting not usable: paper/")))
            paper.replaced << text;
    }
    return paper;
}

} // namespace

TicketPaper ticketPaper(const QPrinter &printer, const Utils &settings)
{
    return ticketPaper(settings, ticketPaperSize(printer, QPrinter::Point),
                       ticketPaperSize(printer, QPrinter::Millimeter));
}

TicketPaper ticketPaper(const Utils &settings)
{
    // No QPrinter: its constructor would ask the print system for its default.
    const QPageLayout layout = ticketPageLayout(settings);
    TicketPaper paper = ticketPaper(settings, ticketPaperSize(layout, QPageLayout::Point),
                                    ticketPaperSize(layout, QPageLayout::Millimeter));
    return paper;
}
