#include "preview/ticketpreview.h"

#include "preview/pageimage.h"
#include "preview/sampleticket.h"
#include "settings/settings.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QPrinter>
#include <QTextDocument>
#include <QTextStream>

namespace {

const QString settingsFileName = QStringLiteral("settings.conf");

QString absolute(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// The agent composes whatever arrives, but a request file that is no JSON
// object is a typing error that the technician wants to hear about.
bool readRequestFile(const QString &fileName, QByteArray *payload, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::ReadOnly)) {
        *error = QStringLiteral("cannot read request file %1: %2")
                     .arg(absolute(fileName), file.errorString());
        return false;
    }
    const QByteArray content = file.readAll();
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("request file %1 is not valid JSON: %2 at offset %3")
                     .arg(absolute(fileName), parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    if (!document.isObject()) {
        *error
            = QStringLiteral("request file %1 does not hold a JSON object").arg(absolute(fileName));
        return false;
    }
    *payload = content;
    return true;
}

QString templateDescription(const TicketJob &job, const QString &templatePath)
{
    if (!job.builtInTemplate)
        return absolute(templatePath);
    return QStringLiteral("built-in :/index.html (no file at \"%1\")").arg(templatePath);
}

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

QString paperDescription(const QSizeF &millimetres, const QSizeF &points, const Utils &settings)
{
    return QStringLiteral("%1 x %2 mm (%3 x %4 pt), %5, margin %6 pt")
        .arg(millimetres.width(), 0, 'f', 1)
        .arg(millimetres.height(), 0, 'f', 1)
        .arg(points.width(), 0, 'f', 2)
        .arg(points.height(), 0, 'f', 2)
        .arg(orientationName(settings.paperOrientation))
        .arg(settings.paperMargin);
}

// Opening the file first names the reason (no such directory, permission
// denied) that the PDF engine would only report as a warning.
bool checkWritable(const QString &fileName, QString *error)
{
    QFile file(fileName);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QStringLiteral("cannot write %1: %2").arg(absolute(fileName), file.errorString());
        return false;
    }
    return true;
}

bool writePdf(QTextDocument &document, QPrinter &printer, const QString &fileName, QString *error)
{
    if (!checkWritable(fileName, error))
        return false;
    document.print(&printer);
    if (printer.printerState() == QPrinter::Error) {
        *error = QStringLiteral("cannot write %1").arg(absolute(fileName));
        return false;
    }
    return true;
}

bool writePng(QTextDocument &document, const QString &fileName, const QSize &pixels,
              int dotsPerInch, QString *error)
{
    const QImage image = renderFirstPage(document, pixels, dotsPerInch);
    if (image.isNull()) {
        *error = QStringLiteral("cannot make a %1 x %2 pixel image for %3")
                     .arg(pixels.width())
                     .arg(pixels.height())
                     .arg(absolute(fileName));
        return false;
    }
    QImageWriter writer(fileName, "png");
    if (!writer.write(image)) {
        *error
            = QStringLiteral("cannot write %1: %2").arg(absolute(fileName), writer.errorString());
        return false;
    }
    return true;
}

} // namespace

int runPreview(const PreviewOptions &options, QTextStream &out, QTextStream &err)
{
    QString error;
    const auto fail = [&err, &error](PreviewExit code) {
        err << "ticket-preview: " << error << Qt::endl;
        return code;
    };

    Utils settings;
    settings.loadSettings();
    out << "settings: " << absolute(settingsFileName) << Qt::endl;

    QByteArray payload;
    if (options.requestFile.isEmpty()) {
        payload = sampleTicketRequest(options.serviceName, options.ticketNumber);
        out << "request: sample, service \"" << options.serviceName << "\", number \""
            << options.ticketNumber << "\"" << Qt::endl;
    } else {
        if (!readRequestFile(options.requestFile, &payload, &error))
            return fail(ExitRequest);
        out << "request: " << absolute(options.requestFile) << Qt::endl;
    }

    const TicketJob job = composeTicket(payload, settings);
    if (job.tooLarge) {
        error = QStringLiteral("request %1 refused as the agent refuses it: %2")
                    .arg(absolute(options.requestFile), tooLargeText(job));
        return fail(ExitRequest);
    }
    out << "template: " << templateDescription(job, settings.templatePath) << Qt::endl;
    if (!job.composed) {
        error = QStringLiteral("cannot read template %1: %2")
                    .arg(absolute(job.templatePath), job.templateFailure);
        return fail(ExitTemplate);
    }

    // Qt's PDF output with the printer's own paper set-up, so the page is the
    // one the ticket printer gets.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    if (!options.pdfFile.isEmpty())
        printer.setOutputFileName(options.pdfFile);
    applyTicketPaper(printer, settings);
    const QSizeF paperMillimetres = ticketPaperSize(printer, QPrinter::Millimeter);
    const QSizeF pagePoints = ticketPaperSize(printer, QPrinter::Point);
    out << "paper: " << paperDescription(paperMillimetres, pagePoints, settings) << Qt::endl;

    QTextDocument document;
    layoutTicket(document, job.html, pagePoints, settings);
    out << "pages: " << document.pageCount() << Qt::endl;

    if (!options.pdfFile.isEmpty()) {
        if (!writePdf(document, printer, options.pdfFile, &error))
            return fail(ExitOutput);
        out << "pdf: " << absolute(options.pdfFile) << Qt::endl;
    }
    if (!options.pngFile.isEmpty()) {
        const QSize pixels = paperPixelSize(paperMillimetres, options.resolution);
        if (!writePng(document, options.pngFile, pixels, options.resolution, &error))
            return fail(ExitOutput);
        out << "png: " << absolute(options.pngFile) << " (" << pixels.width() << " x "
            << pixels.height() << " px at " << options.resolution << " dpi)" << Qt::endl;
    }
    return ExitOk;
}
