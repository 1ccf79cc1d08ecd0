/*
 * Prints tickets on a real CUPS queue that turns jobs into PDFs, and measures the result: page
 * size, page count, text, images and logged errors. initTestCase() makes the queue and names it as
 * the default, and the printing tests then share it, telling their own job from earlier ones by
 * its id. They go in either through Print, whose failures are read from the log, or through
 * printTicket(), which returns a TicketOutcome. The tests of layout and paper size use a QPrinter
 * with PDF output and submit nothing.
 */
#include "settings/settings.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultpaper.h"
#include "tests/harness/messagerecorder.h"
#include "tests/harness/ticketrequest.h"
#include "ticket/print.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"
#include "ticket/ticketoutcome.h"

#include "tests/harness/support.h"

#include <QDir>
#include <QImage>
#include <QLoggingCategory>
#include <QProcess>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

namespace {

const QByteArray cashier17 = TestSupport::cashier17();
// A point is 1/72 inch and an inch 25.4 mm, so 80 x 130 mm is about 226.8 x 368.5 pt.
const double mmToPoints = 72.0 / 25.4;

void setTicketPaper(Utils &settings, int orientation)
{
    // The defaults go in first, so that the caller's orientation stands whatever they set.
    TestSupport::setDefaultPaper(settings);
    settings.paperOrientation = orientation;
}

bool closeTo(const QSizeF &actual, const QSizeF &expected)
{
    // One point of slack covers sizes rounded to whole points, such as 227 for 226.8. The warning
    // gives the numbers, which a failed QVERIFY on a bool would not show.
    const bool close = qAbs(actual.width() - expected.width()) <= 1.0
        && qAbs(actual.height() - expected.height()) <= 1.0;
    if (!close)
        qWarning("page %g x %g pt, expected %g x %g pt", actual.width(), actual.height(),
                 expected.width(), expected.height());
    return close;
}

// The job that one print() added to the queue.
int newJob(const QList<int> &before, const QList<int> &after)
{
    // Expects a single print between the two lists: {4, 5} before and {4, 5, 6} after give 6. With
    // several new ids the first one found is returned, with none -1.
    for (int id : after) {
        if (!before.contains(id))
            return id;
    }
    return -1;
}

bool runCupsTool(const QString &tool, const QString &queue)
{
    // execute() waits for the tool to end, so the queue has changed state once this returns true.
    // A tool that is not installed gives false, which fails the calling test.
    const QString program = TestSupport::findProgram(tool);
    return !program.isEmpty() && QProcess::execute(program, {queue}) == 0;
}

} // namespace

class TestPrinter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void ticketOnCustomPaper_data();
    void ticketOnCustomPaper();
    void refusedJobIsReported();
    void fitToOnePage_data();
    void fitToOnePage();
    void outcomeTellsWhatHappened_data();
    void outcomeTellsWhatHappened();
    void neverSeveralPages_data();
    void neverSeveralPages();
    void paperWithoutQPrinter_data();
    void paperWithoutQPrinter();
    void logoIsDrawnSharp();

private:
    // One queue for the whole run, so it may still hold jobs of earlier tests. Tests compare with
    // the ids they took beforehand and do not expect an empty queue.
    TestSupport::CupsPdfQueue _queue{QStringLiteral("ta-printer")};
};

// Qt Test runs this first and, if it fails, runs none of the test functions, so no ticket goes to
// some other printer.
void TestPrinter::initTestCase()
{
    QVERIFY2(_queue.create(), qPrintable(_queue.errorString()));
    // Qt's CUPS support takes the default printer from libcups, which honours
    // PRINTER; the machine's own default stays untouched.
    qputenv("PRINTER", _queue.name().toUtf8());
}

void TestPrinter::ticketOnCustomPaper_data()
{
    QTest::addColumn<int>("orientation");
    QTest::addColumn<QSizeF>("documentMm");
    QTest::addColumn<int>("documentPages");

    // The paper is the 80 x 130 mm medium either way; landscape turns the
    // ticket on it, and the built-in ticket, too tall for it, is scaled down
    // onto one page.
    QTest::newRow("portrait: one page of 80 x 130 mm") << 0 << QSizeF(80, 130) << 1;
    QTest::newRow("landscape: one page of 130 x 80 mm") << 1 << QSizeF(130, 80) << 1;
}

void TestPrinter::ticketOnCustomPaper()
{
    QFETCH(int, orientation);
    QFETCH(QSizeF, documentMm);
    QFETCH(int, documentPages);

    Utils settings;
    setTicketPaper(settings, orientation);
    Print print;
    // ignoreMessage() also demands the message: the test fails if it never comes. It has to be set
    // before the call that logs it.
    QTest::ignoreMessage(QtDebugMsg, "set default template file :/index.html");
    QCOMPARE(print.setPage(cashier17, QString()), false);

    // Taken before print(), so that newJob() can tell this test's job from those already there.
    const QList<int> before = _queue.jobIds();
    // The pattern leaves the size open and spells the message exactly as it is logged; correcting
    // a word on one side alone fails the test.
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^pafe printed:  QSizeF\\(.+\\) px$")));
    {
        // Every message still reaches the test framework's own handler.
        TestSupport::MessageRecorder errors(TestSupport::MessageRecorder::Forward);
        print.print(&settings);
        QCOMPARE(errors.texts(QStringLiteral("ERR")), QStringList());
    }
    // print() keeps the caller's pointer, so the settings must live as long as print uses them;
    // here they are declared first and destroyed last.
    QCOMPARE(print.utils, &settings);

    const int job = newJob(before, _queue.jobIds());
    QVERIFY2(job > 0, "print() added no job to the queue");
    // The job is only submitted when print() returns; CUPS makes the PDF afterwards, hence the
    // wait.
    const QString printed = _queue.waitForPdf(job);
    QVERIFY2(!printed.isEmpty(), qPrintable(QStringLiteral("no PDF for job %1").arg(job)));
    const QString document = _queue.jobDocument(job);
    QVERIFY2(!document.isEmpty(),
             qPrintable(QStringLiteral("no spooled document for job %1").arg(job)));

    // Two documents are measured. The queue's PDF is the medium, 80 x 130 mm in both rows; the
    // spooled document has the row's orientation, so landscape is about 368.5 x 226.8 pt there.
    int printedPages = 0;
    QVERIFY(closeTo(TestSupport::pdfPageSizePoints(printed, &printedPages),
                    QSizeF(80, 130) * mmToPoints));
    int pages = 0;
    QVERIFY(closeTo(TestSupport::pdfPageSizePoints(document, &pages), documentMm * mmToPoints));
    QCOMPARE(printedPages, pages);
    QCOMPARE(pages, documentPages);

    const QString text = TestSupport::pdfText(document);
    QVERIFY2(text.contains(QLatin1String("Cashier")), qPrintable(text));
    // The number has to stand alone between spaces or line ends; a plain search for 17 would also
    // be met by a time such as 14:17.
    QVERIFY2(QRegularExpression(QStringLiteral("(^|\\s)17(\\s|$)")).match(text).hasMatch(),
             qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Ваш номер очереди")), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Дата и время регистрации")), qPrintable(text));
}

// A queue that refuses jobs takes nothing; the ticket must not pass for printed.
void TestPrinter::refusedJobIsReported()
{
    Utils settings;
    setTicketPaper(settings, 0);
    Print print;
    // Set directly instead of through setPage(), so no template is involved and no template
    // message has to be expected.
    print.page = QStringLiteral("<p>17</p>");

    QVERIFY(runCupsTool(QStringLiteral("cupsreject"), _queue.name()));
    const QList<int> before = _queue.jobIds();
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^pafe printed:  QSizeF\\(.+\\) px$")));
    QStringList errors;
    {
        TestSupport::MessageRecorder capture(TestSupport::MessageRecorder::Forward);
        print.print(&settings);
        errors = capture.texts(QStringLiteral("ERR"));
    }
    // Accepting again comes before the checks on the result: a failed check returns at once and
    // would leave the shared queue refusing the jobs of later tests.
    QVERIFY(runCupsTool(QStringLiteral("cupsaccept"), _queue.name()));

    QCOMPARE(_queue.jobIds(), before);
    QCOMPARE(errors.size(), 1);
    QVERIFY2(errors.first().startsWith(QLatin1String("print job not accepted: ")),
             qPrintable(errors.first()));
}

void TestPrinter::fitToOnePage_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<int>("orientation");
    QTest::addColumn<bool>("fits");

    const QString ticket = QStringLiteral("<p style=\"font-size:80px\">%1</p><p>18.12.2026</p>");
    QTest::newRow("short number") << ticket.arg(QStringLiteral("17")) << 0 << true;
    QTest::newRow("words wrap at spaces")
        << QStringLiteral("<p>%1</p>").arg(QStringLiteral("word ").repeated(60)) << 0 << true;
    // A number too wide for its line is set smaller on its own; the slip
    // keeps its full size.
    QTest::newRow("number too wide for its line")
        << ticket.arg(QStringLiteral("123456")) << 0 << true;
    QTest::newRow("number cut at its hyphen") << ticket.arg(QStringLiteral("A-105")) << 0 << true;
    QTest::newRow("too tall") << QStringLiteral("<p>line</p>").repeated(60) << 0 << false;
    // With margins of 22 pt, the 368.5 pt height of portrait leaves about 324 pt for text and the
    // 226.8 pt of landscape about 183 pt. Eight lines lie between the two.
    const QString lines = QStringLiteral("<p>line</p>").repeated(8);
    QTest::newRow("8 lines fit portrait") << lines << 0 << true;
    QTest::newRow("8 lines are too tall for landscape") << lines << 1 << false;
}

// A ticket that fits is laid out exactly as before; one that does not is
// laid out larger, in proportion, on one page without a broken word.
void TestPrinter::fitToOnePage()
{
    QFETCH(QString, html);
    QFETCH(int, orientation);
    QFETCH(bool, fits);

    Utils settings;
    setTicketPaper(settings, orientation);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    applyTicketPaper(printer, settings);
    const QSizeF paper = ticketPaperSize(printer, QPrinter::Point);

    QTextDocument document;
    // The result is the factor from the laid-out page to the paper. 1 means laid out at paper
    // size; less means a larger page that is shrunk when drawn.
    const qreal scale = layoutTicket(document, html, paper, settings);
    QCOMPARE(document.pageCount(), 1);
    QVERIFY(fitsOnePageAsLaidOut(document));
    if (fits) {
        QCOMPARE(scale, 1.0);
        QCOMPARE(document.pageSize(), paper);
        QCOMPARE(document.documentMargin(), 22.0);
        return;
    }
    // The lower bound catches a layout that fits only by shrinking to nothing. At a scale of 0.5
    // the checks below want a page of about 453.5 x 737 pt with a margin of 44 pt, which comes out
    // on paper as 226.8 x 368.5 pt and 22 pt.
    QVERIFY2(scale < 1 && scale > 0.05, qPrintable(QString::number(scale)));
    QVERIFY(qAbs(document.pageSize().width() * scale - paper.width()) < 0.01);
    QVERIFY(qAbs(document.pageSize().height() * scale - paper.height()) < 0.01);
    QVERIFY(qAbs(document.documentMargin() * scale - 22) < 0.01);
}

void TestPrinter::outcomeTellsWhatHappened_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<bool>("printed");

    QTest::newRow("printed on the queue") << "" << true;
    QTest::newRow("queue refuses") << "refusing" << false;
    QTest::newRow("a default stood in for the width") << "width default" << true;
    QTest::newRow("not composed: nothing submitted") << "not composed" << false;
}

// printTicket says which queue, which job, what refusal and which paper,
// and logs nothing itself.
void TestPrinter::outcomeTellsWhatHappened()
{
    // The fault string picks the one thing that differs from a good print, and the expectations
    // below are worked out from it. A new row with a new fault needs its own branches here.
    QFETCH(QString, fault);
    QFETCH(bool, printed);

    Utils settings;
    setTicketPaper(settings, 0);
    TicketJob job;
    job.composed = fault != QLatin1String("not composed");
    job.html = QStringLiteral("<p>17</p>");
    job.title = QStringLiteral("ticket 17");
    const QString replaced
        = QStringLiteral("setting not usable: paper/Width \"57.5\": not a whole number; 80 used");
    // Two replaced settings go in and the outcome may carry only the paper's: the mqtt line has no
    // bearing on the ticket and must be left out of paper.replaced.
    if (fault == QLatin1String("width default"))
        settings.defaultsUsed << replaced
                              << QStringLiteral("setting not usable: mqtt/other \"x\": y; 1 used");
    if (fault == QLatin1String("refusing"))
        QVERIFY(runCupsTool(QStringLiteral("cupsreject"), _queue.name()));

    const QList<int> before = _queue.jobIds();
    TicketOutcome outcome;
    QStringList lines;
    {
        TestSupport::MessageRecorder capture;
        outcome = printTicket(job, settings);
        lines = capture.lines();
    }
    // As in refusedJobIsReported(), the queue is opened again before any check can end the test.
    if (fault == QLatin1String("refusing"))
        QVERIFY(runCupsTool(QStringLiteral("cupsaccept"), _queue.name()));

    QCOMPARE(lines, QStringList());
    QCOMPARE(outcome.printed(), printed);
    // submitted tells that the ticket was offered to the queue, not that it was taken: a refusing
    // queue gives submitted true, printed() false and a refusal text.
    QCOMPARE(outcome.submitted, job.composed);
    QCOMPARE(outcome.queue, job.composed ? _queue.name() : QString());
    QCOMPARE(outcome.refusal.isEmpty(), fault != QLatin1String("refusing"));
    // 0 stands for no job. If a print is claimed but the queue gained nothing, newJob() gives -1
    // and the comparison fails.
    QCOMPARE(outcome.jobId, printed ? newJob(before, _queue.jobIds()) : 0);
    if (printed)
        QCOMPARE(outcome.jobName(), QStringLiteral("%1-%2").arg(_queue.name()).arg(outcome.jobId));
    // The paper is reported in all rows, also when nothing was composed or submitted.
    QCOMPARE(outcome.paper.width, 80);
    QVERIFY(closeTo(outcome.paper.points, QSizeF(80, 130) * mmToPoints));
    QCOMPARE(outcome.paper.replaced,
             fault == QLatin1String("width default") ? QStringList{replaced} : QStringList());
}

void TestPrinter::neverSeveralPages_data()
{
    QTest::addColumn<int>("units");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("margin");
    QTest::addColumn<bool>("printed");

    // Margins that leave no room: no scale fits, and nothing is printed.
    QTest::newRow("1 x 1 mm, margin 22 pt") << 0 << 1 << 1 << 22 << false;
    QTest::newRow("80 x 130 device pixels, margin 22 pt") << 6 << 80 << 130 << 22 << false;
    // Small but usable: the whole ticket, scaled onto its one page.
    QTest::newRow("30 x 30 mm, margin 2 pt") << 0 << 30 << 30 << 2 << true;
}

// Whatever the paper, a ticket is one page or no job at all, with the reason.
void TestPrinter::neverSeveralPages()
{
    QFETCH(int, units);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, margin);
    QFETCH(bool, printed);
    Utils settings;
    TestSupport::setPaper(settings, units, width, height);
    settings.paperMargin = margin;
    Print print;
    QTest::ignoreMessage(QtDebugMsg, "set default template file :/index.html");
    QCOMPARE(print.setPage(cashier17, QString()), false);

    const QList<int> before = _queue.jobIds();
    QStringList errors;
    {
        TestSupport::MessageRecorder capture(TestSupport::MessageRecorder::Forward);
        print.print(&settings);
        errors = capture.texts(QStringLiteral("ERR"));
    }
    // Margins keep their size on paper at any scale, so shrinking the text cannot help: 1 mm is
    // 2.8 pt, and two margins of 22 pt need 44 pt. The refusal must leave the queue untouched and
    // log exactly one error.
    if (!printed) {
        QCOMPARE(_queue.jobIds(), before);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().startsWith(QLatin1String("ticket does not fit on one page of "))
                     && errors.first().endsWith(QLatin1String(": not printed")),
                 qPrintable(errors.first()));
        return;
    }
    // 30 mm is about 85 pt, which less two margins of 2 pt leaves about 81 pt each way: little,
    // but enough for a scaled ticket.
    QCOMPARE(errors, QStringList());
    const int job = newJob(before, _queue.jobIds());
    QVERIFY2(job > 0, "print() added no job to the queue");
    QVERIFY(!_queue.waitForPdf(job).isEmpty());
    int pages = 0;
    TestSupport::pdfPageSizePoints(_queue.jobDocument(job), &pages);
    QCOMPARE(pages, 1);
}

void TestPrinter::paperWithoutQPrinter_data()
{
    // The shared rows have to provide the columns units, width, height and orientation, which the
    // test fetches by name.
    TestSupport::addPaperRows();
}

// The paper the ticket gets without a QPrinter is the one a QPrinter takes
// from the same settings: size in points and millimetres, and the media
// keyword Qt's CUPS engine sends for it.
void TestPrinter::paperWithoutQPrinter()
{
    QFETCH(int, units);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, orientation);
    Utils settings;
    TestSupport::setPaper(settings, units, width, height, orientation);

    // PDF output needs no print queue, so the comparison does not depend on what a printer
    // supports.
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    applyTicketPaper(printer, settings);
    const QPageLayout layout = ticketPageLayout(settings);
    QCOMPARE(ticketPaperSize(layout, QPageLayout::Point),
             ticketPaperSize(printer, QPrinter::Point));
    QCOMPARE(ticketPaperSize(layout, QPageLayout::Millimeter),
             ticketPaperSize(printer, QPrinter::Millimeter));
    QCOMPARE(layout.pageSize().key(), printer.pageLayout().pageSize().key());
    QCOMPARE(layout.orientation(), printer.pageLayout().orientation());
    // A size in device pixels becomes millimetres or points only through a resolution. The layout
    // made without a printer agrees with QPrinter only while this constant equals the printer's
    // own.
    QCOMPARE(printer.resolution(), TicketResolution);
}

// An SVG logo reaches the paper as vectors, a raster image with its own
// pixels: neither as a bitmap of 72 pixels per inch stretched over its box.
void TestPrinter::logoIsDrawnSharp()
{
    QTemporaryDir station;
    QVERIFY(station.isValid());
    const QDir dir(station.path());
    QVERIFY(TestSupport::writeFile(dir.filePath(QStringLiteral("logo.svg")),
                                   "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"189\" "
                                   "height=\"37\"><rect width=\"189\" height=\"37\" "
                                   "fill=\"#000\"/></svg>"));
    QImage photo(400, 80, QImage::Format_RGB32);
    photo.fill(Qt::black);
    QVERIFY(photo.save(dir.filePath(QStringLiteral("photo.png"))));
    const QString templatePath = dir.filePath(QStringLiteral("ticket.html"));
    // The image paths are absolute, so they resolve whatever the working directory is. The logo
    // comes first, which puts it at the top margin where the pixel checks below look for it.
    QVERIFY(TestSupport::writeFile(templatePath,
                                   "<html><body><img src=\""
                                       + dir.filePath(QStringLiteral("logo.svg")).toUtf8()
                                       + "\" width=\"189\" height=\"37\"><p>_NUMBER_</p><img src=\""
                                       + dir.filePath(QStringLiteral("photo.png")).toUtf8()
                                       + "\" width=\"100\" height=\"20\"></body></html>"));

    Utils settings;
    TestSupport::setDefaultPaper(settings);
    settings.templatePath = templatePath;
    const TicketJob job = composeTicket(cashier17, settings);
    QVERIFY2(job.problems().isEmpty(), qPrintable(job.problems().join(QLatin1Char('\n'))));
    const TicketOutcome outcome = printTicket(job, settings);
    QVERIFY2(outcome.printed(), qPrintable(outcome.refusal + outcome.printSystemError));

    const QString printed = _queue.waitForPdf(outcome.jobId);
    QVERIFY2(!printed.isEmpty(), "no PDF from cups-pdf");
    // Both the spooled document and the queue's PDF are checked, because an image could be turned
    // into a coarse bitmap while the job is made or later inside CUPS.
    for (const QString &pdf : {_queue.jobDocument(outcome.jobId), printed}) {
        QStringList listed;
        QList<TestSupport::PdfImage> images;
        for (const TestSupport::PdfImage &image : TestSupport::pdfImages(pdf)) {
            listed << QStringLiteral("%1 %2x%3 at %4 ppi")
                          .arg(image.type)
                          .arg(image.pixels.width())
                          .arg(image.pixels.height())
                          .arg(image.xPpi);
            // Only entries of type image count; others, such as masks, just appear in the failure
            // text. A logo drawn as a bitmap would be a second image and fail the count.
            if (image.type == QLatin1String("image"))
                images << image;
        }
        // The photo alone, with its 400 x 80 pixels on 100 x 20 pt: 288 ppi.
        QVERIFY2(images.size() == 1, qPrintable(pdf + QLatin1String(": ") + listed.join(", ")));
        QCOMPARE(images.first().pixels, QSize(400, 80));
        // 100 pt is 100/72 inch, so 400 pixels across it are 400 * 72 / 100 = 288 per inch.
        QVERIFY2(qAbs(images.first().xPpi - 288) <= 1, qPrintable(listed.join(", ")));
        // The logo is on the page all the same: its box, 189 x 37 pt from the
        // 22 pt margin, is black.
        const QImage page = TestSupport::pdfPageImage(pdf, 72);
        QVERIFY2(!page.isNull(), qPrintable(pdf));
        // At 72 pixels per inch a pixel is a point. (116, 40) is the middle of the logo's box;
        // (116, 65) lies 6 pt below its lower edge at 59 and must be white, so a page that is
        // black all over does not pass.
        QCOMPARE(qGray(page.pixel(22 + 94, 22 + 18)), 0);
        QCOMPARE(qGray(page.pixel(22 + 94, 22 + 37 + 6)), 255);
    }
}

// Unlike a guiless main, this one creates a GUI application, which laying out text with fonts
// requires.
QTEST_MAIN(TestPrinter)
#include "tst_printer.moc"
