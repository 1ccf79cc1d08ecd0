/*
 * Shows what a ticket would look like without sending it to a printer: it composes a request with
 * the station's settings, reports template, paper and page count, and writes a PDF, a PNG or both
 * when asked. The request is either a sample or a JSON file that is checked before use. runPreview
 * goes step by step and stops at the first failure with an exit code for that stage; problems that
 * still leave a ticket are only listed on err. Output files pass through writeWholeFile, which
 * reports a disk error instead of leaving a short file unmentioned.
 */
#include "preview/ticketpreview.h"

#include "preview/pageimage.h"
#include "settings/settings.h"
#include "ticket/requestjson.h"
#include "ticket/sampleticket.h"
#include "ticket/ticketbitmap.h"
#include "ticket/ticketdocument.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"
#include "ticket/ticketoutcome.h"
#include "ticket/ticketpaper.h"

#include <QBuffer>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImageWriter>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonParseError>
#include <QTextDocument>
#include <QTextStream>

namespace {

const QString settingsFileName = QStringLiteral("settings.conf");

QString absolute(const QString &path)
{
    // A relative path resolves against the current working directory, so messages show which file
    // was really meant.
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

// The agent composes whatever arrives, but a request file that is no JSON
// object is a typing error that the technician wants to hear about.
bool readRequestFile(const QString &fileName, QByteArray *payload, QString *error)
{
    // A FIFO or a device would block or never end.
    if (QFileInfo::exists(fileName) && !QFileInfo(fileName).isFile()) {
        *error = QStringLiteral("request file %1 is not a regular file").arg(absolute(fileName));
        return false;
    }
    // A file of exactly MaxRequestBytes is accepted. A file that does not exist has size 0 here
    // and passes; the read below then gives the reason.
    if (QFileInfo(fileName).size() > MaxRequestBytes) {
        *error = QStringLiteral("request file %1 is larger than %2 bytes: the agent refuses such "
                                "a request unread")
                     .arg(absolute(fileName))
                     .arg(MaxRequestBytes);
        return false;
    }
    // Read as the ticket's own files are: opened without waiting, checked on
    // what was opened, never more than the agent takes.
    QByteArray content;
    QString reason;
    if (!readTicketFile(fileName, MaxRequestBytes, &content, &reason)) {
        *error = QStringLiteral("cannot read request file %1: %2").arg(absolute(fileName), reason);
        return false;
    }
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(content, &parseError);
    if (parseError.error != QJsonParseError::NoError) {
        *error = QStringLiteral("request file %1 is not valid JSON: %2 at offset %3")
                     .arg(absolute(fileName), parseError.errorString())
                     .arg(parseError.offset);
        return false;
    }
    // Valid JSON is not enough: an array such as [1, 2] parses without an error and is refused
    // here.
    if (!document.isObject()) {
        *error
            = QStringLiteral("request file %1 does not hold a JSON object").arg(absolute(fileName));
        return false;
    }
    *payload = content;
    // The bytes go on exactly as read, not rebuilt from the parsed document, so the ticket is
    // composed from what the file holds. On each failure above, *payload is left alone.
    return true;
}

QString templateDescription(const TicketJob &job, const QString &templatePath)
{
    if (!job.builtInTemplate)
        return absolute(templatePath);
    return QStringLiteral("built-in :/index.html (no file at \"%1\")").arg(templatePath);
}

// All of bytes in fileName, or false with the reason: a full disk or
// /dev/full takes the first bytes and fails only on the flush.
bool writeWholeFile(const QString &fileName, const QByteArray &bytes, QString *error)
{
    QFile file(fileName);
    // Opening empties an existing file, so its old content is gone even when the write fails
    // afterwards.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        *error = QStringLiteral("cannot write %1: %2").arg(absolute(fileName), file.errorString());
        return false;
    }
    const qint64 written = file.write(bytes);
    // Small data may sit in QFile's buffer, where write() reports full success; only the flush
    // shows whether the system took it.
    if (written != bytes.size() || !file.flush()) {
        *error = QStringLiteral("cannot write %1: %2 (%3 bytes to write)")
                     .arg(absolute(fileName), file.errorString())
                     .arg(bytes.size());
        return false;
    }
    file.close();
    // close() returns nothing, so a failure at that point is visible only through error().
    if (file.error() != QFileDevice::NoError) {
        *error = QStringLiteral("cannot write %1: %2").arg(absolute(fileName), file.errorString());
        return false;
    }
    return true;
}

// The page at dotsPerInch; a ticket the station sends as a bitmap as the
// very dots it prints.
bool writePng(QTextDocument &document, const TicketPaper &paper, const QString &fileName,
              const QSize &pixels, int dotsPerInch, QString *error)
{
    // The bitmap branch takes its size from the paper and the printer's resolution; pixels and
    // dotsPerInch apply only to the other branch, though pixels also appears in the error text.
    const QImage image = paper.resolution > 0
        ? renderTicketBitmap(document, paper.millimetres, paper.resolution)
        : renderFirstPage(document, pixels, dotsPerInch);
    if (image.isNull()) {
        *error = QStringLiteral("cannot make a %1 x %2 pixel image for %3")
                     .arg(pixels.width())
                     .arg(pixels.height())
                     .arg(absolute(fileName));
        return false;
    }
    // Encoded in memory first: if the encoder fails, an existing file of that name has not been
    // touched, and disk errors are left to writeWholeFile.
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "png");
    if (!writer.write(image)) {
        *error
            = QStringLiteral("cannot write %1: %2").arg(absolute(fileName), writer.errorString());
        return false;
    }
    return writeWholeFile(fileName, png, error);
}

} // namespace

int runPreview(const PreviewOptions &options, QTextStream &out, QTextStream &err)
{
    QString error;
    // Captures error by reference, so each caller sets error first and then returns fail() with
    // the code of its stage.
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
    // Checked before composed, so that an oversized request is reported as a request error and not
    // as an unreadable template.
    if (job.tooLarge) {
        error
            = QStringLiteral("request refused as the agent refuses it: %1").arg(tooLargeText(job));
        return fail(ExitRequest);
    }
    out << "template: " << templateDescription(job, settings.templatePath) << Qt::endl;
    if (!job.composed) {
        error = QStringLiteral("cannot read template %1: %2")
                    .arg(absolute(job.templatePath), job.templateFailure);
        return fail(ExitTemplate);
    }
    // What the agent would log as ERR for this ticket.
    const TicketPaper paper = ticketPaper(settings);
    // These do not stop the run: a setting replaced by a default still gives a ticket, and the
    // preview shows it with that default.
    for (const QString &problem : job.problems() + paper.replaced)
        err << "ERR: " << problem << Qt::endl;
    out << "paper: " << paperDescription(paper) << Qt::endl;

    TicketDocument document;
    // This layout serves the page count and the PNG. The PDF below does not use it; printTicket
    // makes its own from the same job and settings.
    layoutTicket(document, job.html, paper.points, settings);
    out << "pages: " << document.pageCount() << Qt::endl;

    if (!options.pdfFile.isEmpty()) {
        // The PDF laid out as the printer gets it.
        const TicketOutcome outcome = printTicket(job, settings, TicketPrinter::Pdf);
        if (!outcome.outputError.isEmpty()) {
            error = QStringLiteral("cannot make %1: %2")
                        .arg(absolute(options.pdfFile), outcome.outputError);
            return fail(ExitOutput);
        }
        // Written before the PNG is tried, so a PNG failure leaves a finished PDF in place
        // although the run returns ExitOutput.
        if (!writeWholeFile(options.pdfFile, outcome.pdf, &error))
            return fail(ExitOutput);
        out << "pdf: " << absolute(options.pdfFile) << Qt::endl;
    }
    if (!options.pngFile.isEmpty()) {
        // A bitmap ticket is shown at the printer's resolution, dot for dot
        // (within MaxBitmapDots); any other within the preview's own cap.
        const bool dots = paper.resolution > 0;
        const int resolution
            = dots ? paper.resolution : cappedResolution(paper.millimetres, options.resolution);
        // The cap applies only to tickets that are not bitmaps, and lowering the resolution is a
        // notice, not a failure. The size in the message is the one asked for, computed from the
        // uncapped resolution.
        if (!dots && resolution != options.resolution) {
            const QSize asked = paperPixelSize(paper.millimetres, options.resolution);
            err << "png: " << asked.width() << " x " << asked.height() << " px at "
                << options.resolution << " dpi would be more than " << MaxPreviewImagePixels
                << " pixels: made at " << resolution << " dpi instead" << Qt::endl;
        }
        // Computed from the resolution really used, so the size reported on out matches the capped
        // one and not the request.
        const QSize pixels = paperPixelSize(paper.millimetres, resolution);
        if (!writePng(document, paper, options.pngFile, pixels, resolution, &error))
            return fail(ExitOutput);
        out << "png: " << absolute(options.pngFile) << " (" << pixels.width() << " x "
            << pixels.height() << " px at " << resolution << " dpi"
            << (dots ? ", the dots the printer gets" : "") << ")" << Qt::endl;
    }
    return ExitOk;
}
