#include "ticket/ticketlayout.h"

#include "settings/settings.h"

#include <QPrinter>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QTextLayout>

#include <algorithm>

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

// Lines where a run of visible characters is cut: Qt breaks a word that is
// wider than the line anywhere, and at a hyphen ("A-" above "17").
bool breaksWord(const QTextBlock &block)
{
    const QString text = block.text();
    const QTextLayout *layout = block.layout();
    for (int i = 0; layout && i + 1 < layout->lineCount(); ++i) {
        const int end = layout->lineAt(i).textStart() + layout->lineAt(i).textLength();
        if (end > 0 && end < text.size() && !text.at(end - 1).isSpace() && !text.at(end).isSpace())
            return true;
    }
    return false;
}

bool breaksNoWord(const QTextDocument &document)
{
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        if (breaksWord(block))
            return false;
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

// The width the block's longest cut word needs on one line: the widths of
// the pieces it was cut into, added up. 0 when no word is cut.
qreal cutWordWidth(const QTextBlock &block)
{
    const QString text = block.text();
    const QTextLayout *layout = block.layout();
    qreal widest = 0;
    qreal word = 0;
    for (int i = 0; layout && i < layout->lineCount(); ++i) {
        const QTextLine line = layout->lineAt(i);
        const int end = line.textStart() + line.textLength();
        word += line.naturalTextWidth();
        const bool cut = end > 0 && end < text.size() && !text.at(end - 1).isSpace()
            && !text.at(end).isSpace();
        if (!cut) {
            if (i > 0 && word > line.naturalTextWidth())
                widest = qMax(widest, word);
            word = 0;
        }
    }
    return widest;
}

// Every character of the block at factor times its size; returns the size
// of its first fragment afterwards, as "7 px" or "9.5 pt".
QString scaleBlockText(QTextDocument &document, const QTextBlock &block, qreal factor)
{
    QString size;
    const QFont base = document.defaultFont();
    QTextCursor cursor(&document);
    for (auto it = block.begin(); !it.atEnd(); ++it) {
        const QTextFragment fragment = it.fragment();
        if (!fragment.isValid())
            continue;
        const QTextCharFormat format = fragment.charFormat();
        QTextCharFormat sized;
        if (format.hasProperty(QTextFormat::FontPixelSize))
            sized.setProperty(
                QTextFormat::FontPixelSize,
                qMax(1, qRound(format.intProperty(QTextFormat::FontPixelSize) * factor)));
        else if (format.hasProperty(QTextFormat::FontPointSize))
            sized.setFontPointSize(format.fontPointSize() * factor);
        else if (base.pixelSize() > 0)
            sized.setProperty(QTextFormat::FontPixelSize,
                              qMax(1, qRound(base.pixelSize() * factor)));
        else
            sized.setFontPointSize(base.pointSizeF() * factor);
        cursor.setPosition(fragment.position());
        cursor.setPosition(fragment.position() + fragment.length(), QTextCursor::KeepAnchor);
        cursor.mergeCharFormat(sized);
        if (size.isEmpty())
            size = sized.hasProperty(QTextFormat::FontPixelSize)
                ? QStringLiteral("%1 px").arg(sized.intProperty(QTextFormat::FontPixelSize))
                : QStringLiteral("%1 pt").arg(sized.fontPointSize(), 0, 'f', 1);
    }
    return size;
}

// The time of one ticket's layout is up, or the agent stops.
struct LayoutBound
{
    const QElapsedTimer &clock;
    const std::atomic_bool *stop;
    bool over() const { return clock.elapsed() >= TicketLayoutTimeoutMs || (stop && stop->load()); }
};

QString blockExcerpt(const QTextBlock &block)
{
    const QString text = block.text().simplified();
    return text.size() <= 40 ? text : text.left(39) + QChar(0x2026);
}

// A line whose one word (the ticket number, as a rule) is wider than the
// paper gets smaller text, so that the word fits whole: from the measured
// width, then at most two corrections for rounding of font sizes.
// Each block shrunk is noted in fit, once, with its size at the end.
bool shrinkCutWords(QTextDocument &document, TicketFit *fit, const LayoutBound &bound)
{
    // The blocks' lines exist once the document is laid out.
    document.pageCount();
    int line = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        ++line;
        qreal total = 1;
        QString size;
        for (int attempt = 0; attempt < 3 && breaksWord(block); ++attempt) {
            if (bound.over())
                return false;
            const qreal needed = cutWordWidth(block);
            const QTextLayout *layout = block.layout();
            const qreal available = layout && layout->lineCount() ? layout->lineAt(0).width() : 0;
            const qreal factor = needed > 0 && available > 0 ? available / needed * 0.97 : 0.9;
            size = scaleBlockText(document, block, qMin(factor, 0.97));
            total *= qMin(factor, 0.97);
            // Lay the document out again before the block is measured anew.
            document.pageCount();
        }
        if (total < 1) {
            auto known = std::find_if(fit->shrinks.begin(), fit->shrinks.end(),
                                      [line](const LineShrink &s) { return s.line == line; });
            if (known == fit->shrinks.end())
                known = fit->shrinks.insert(fit->shrinks.end(),
                                            LineShrink{line, blockExcerpt(block), 1, QString()});
            known->factor *= total;
            known->size = size;
        }
    }
    return true;
}

// The scale at which the laid-out document's content fits the page's
// height; the width grows with it, so the lines hold more.
qreal heightScale(const QTextDocument &document, const QSizeF &pageSizePoints, qreal margin,
                  qreal scale)
{
    const qreal available = pageSizePoints.height() - 2 * margin;
    // The layout's height, in units of the scaled page, back on the paper.
    const qreal content = (document.size().height() - 2 * margin / scale) * scale;
    if (available <= 0 || content <= 0)
        return scale / 2;
    return qMin(scale, scale * available / content);
}

} // namespace

TicketFit fitTicket(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings,
                    const QElapsedTimer &clock, const std::atomic_bool *stop)
{
    TicketFit fit;
    const LayoutBound bound{clock, stop};
    paginateTicket(document, pageSizePoints, settings);
    if (pageSizePoints.isEmpty())
        return fit;
    fit.passes = 1;
    if (!shrinkCutWords(document, &fit, bound) || bound.over()) {
        fit.timedOut = true;
        return fit;
    }
    if (fitsOnePage(document))
        return fit;

    // Too tall: one scale from the measured height, then corrections while
    // the reflowed text still does not fit (each from its own measure), and
    // halving as the last resort (a margin that leaves no room); bounded in
    // passes and in time.
    const qreal margin = settings.paperMargin;
    for (int attempt = 0; attempt < 12 && !fitsOnePage(document); ++attempt) {
        if (bound.over()) {
            fit.timedOut = true;
            return fit;
        }
        fit.scale = attempt < 4 ? heightScale(document, pageSizePoints, margin, fit.scale) * 0.995
                                : fit.scale / 2;
        layOutScaled(document, pageSizePoints, margin, fit.scale);
        ++fit.passes;
        if (!shrinkCutWords(document, &fit, bound)) {
            fit.timedOut = true;
            return fit;
        }
    }
    return fit;
}

qreal fitTicketToPage(QTextDocument &document, const QSizeF &pageSizePoints, const Utils &settings)
{
    // Without a bound of its own: the caller's ticket is one it laid out.
    QElapsedTimer clock;
    clock.start();
    return fitTicket(document, pageSizePoints, settings, clock).scale;
}

qreal smallestTextLine(const QTextDocument &document)
{
    document.pageCount(); // laid out
    qreal smallest = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const QTextLayout *layout = block.layout();
        if (!layout || block.text().trimmed().isEmpty())
            continue;
        for (int i = 0; i < layout->lineCount(); ++i) {
            const QTextLine line = layout->lineAt(i);
            if (line.textLength() > 0 && (smallest == 0 || line.height() < smallest))
                smallest = line.height();
        }
    }
    return smallest;
}

bool fitsOnePageAsLaidOut(const QTextDocument &document)
{
    return document.pageCount() == 1;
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
