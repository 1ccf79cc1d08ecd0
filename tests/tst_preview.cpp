// ticket-preview, run as a technician runs it: the real program in a station
// directory of its own, its PDF read back with pdfinfo/pdftotext.

#include "tests/harness/agentprocess.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/mosquittobroker.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

// A point is 1/72 inch and an inch is 25.4 mm, so 130 mm gives 368.50 pt. The program reports that
// side as 369.00 pt, and the half point of difference is what the tolerance below absorbs.
const qreal pointsPerMillimetre = 72.0 / 25.4;
// Qt keeps custom paper in whole points, so 80 mm comes out as 227 pt.
const qreal pageSizeTolerancePoints = 1.0;

// What one run of the program left behind, as run() returns it. The tests judge the program by
// these three values and by the files in the station directory.
struct PreviewRun
{
    // Stays -1 when the program did not start, crashed or timed out. The tests expect codes from 0
    // to 4, so such a run cannot pass for a finished one.
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

// Each test prepares a station directory with writeFile() and setSetting(), starts the program
// there through run(), then checks the exit code, the text on both streams and the files or print
// jobs that resulted. The settings must be complete before run(), because the program is a
// separate process that sees only what is on disk and in its environment. The tests named with a
// _data twin run once per row of it, and init() gives each row a new directory, so no row sees
// another's files.
class TestPreview : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this before each test function and, for the data-driven ones, before each row.
    void init();

    void composesTicketOnConfiguredPaper_data();
    void composesTicketOnConfiguredPaper();
    void landscapeTurnsThePage();
    void pngHasPaperSizeAtResolution_data();
    void pngHasPaperSizeAtResolution();
    void pngOfLargePaperIsCapped();
    void failuresExplainAndExit_data();
    void failuresExplainAndExit();
    void helpDocumentsEveryOption();

    void checkNamesEachFault_data();
    void checkNamesEachFault();
    void checkWritesNothing();
    void testPrintPrintsOneTicketThroughTheAgentsPath();
    void bitmapPrintIsThePreviewDotForDot();
    void testPrintFailsWithItsReasonLast_data();
    void testPrintFailsWithItsReasonLast();
    void versionNamesAgentAndQt();

private:
    // PRINTER of the run: unset when empty.
    PreviewRun run(const QStringList &arguments, const QString &printer = QString());
    // The port and the password are parameters because they are what the broker tests vary; user
    // and station name are fixed. Tests that start no broker pass port 1.
    void writeStationSettings(quint16 port, const QString &password);
    QString path(const QString &name) const;
    void writeFile(const QString &name, const QByteArray &content);
    void setSetting(const QString &key, const QVariant &value);
    // Width and height are those of the finished page, so a landscape caller passes them already
    // swapped.
    void verifyPdfPage(const QString &pdf, qreal widthMm, qreal heightMm, int pages);

    // The directory is deleted with its content when the pointer is replaced or the test object
    // goes.
    std::unique_ptr<QTemporaryDir> _station;
    // Variables of the next run's environment besides PRINTER.
    QList<QPair<QString, QString>> _environment;
};

void TestPreview::init()
{
    // A skip in init() keeps the test function from running, so without these tools the whole
    // class is skipped, including the tests that read no PDF.
    if (TestSupport::findProgram(QStringLiteral("pdfinfo")).isEmpty()
        || TestSupport::findProgram(QStringLiteral("pdftotext")).isEmpty())
        QSKIP("pdfinfo/pdftotext (poppler-utils) not installed");
    // Replacing the pointer destroys the previous QTemporaryDir, which removes that directory from
    // disk.
    _station = std::make_unique<QTemporaryDir>();
    QVERIFY(_station->isValid());
    // One object serves all tests, so an entry left here would reach the next run: the CUPS_SERVER
    // of the "no default printer" row would also hide the queue from the row after it.
    _environment.clear();
}

// Starts the program, waits for it to end and collects what it wrote. A run that does not end
// normally comes back with exitCode -1 and an explanation in err, so callers need no separate
// check for it.
PreviewRun TestPreview::run(const QStringList &arguments, const QString &printer)
{
    QProcess process;
    // Relative names in the arguments and in the settings, such as ticket.pdf or ./index.html,
    // resolve against the station directory because of this.
    process.setWorkingDirectory(_station->path());
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // CUPS also takes a default destination from LPDEST, and prefers it to PRINTER. One inherited
    // from the tester's shell would decide the printer instead of the test.
    env.remove(QStringLiteral("LPDEST"));
    if (printer.isEmpty())
        env.remove(QStringLiteral("PRINTER"));
    else
        env.insert(QStringLiteral("PRINTER"), printer);
    // Inserted after PRINTER was settled, so an entry with the same name as an earlier variable
    // replaces it.
    for (const auto &variable : _environment)
        env.insert(variable.first, variable.second);
    process.setProcessEnvironment(env);
    // The build must define TICKET_PREVIEW_BINARY as a string literal. The arguments go to the
    // program as a list without a shell, so a name with spaces stays one argument and an empty
    // string arrives as an empty argument.
    process.start(QStringLiteral(TICKET_PREVIEW_BINARY), arguments);
    PreviewRun result;
    // waitForFinished() is also false when the program could not be started. A crash counts as
    // finished, which is why the exit status is asked as well.
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        // The second wait lets the killed process end before the QProcess goes out of scope.
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("ticket-preview did not finish: ") + process.errorString();
        return result;
    }
    result.exitCode = process.exitCode();
    // Read only after the process has ended, so this is the complete output. The tests compare it
    // as Unicode text, hence the decoding from UTF-8.
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

// Only joins names and does not look at the disk, so it also serves for files that are expected
// not to exist.
QString TestPreview::path(const QString &name) const
{
    return QDir(_station->path()).filePath(name);
}

// The checks return from this helper only: after a failure the calling test is marked as failed
// but carries on. The directory part of the name must exist already, as opening a file does not
// create it.
void TestPreview::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file is flushed and closed when the helper returns, so a run started afterwards reads
    // all of it.
    QCOMPARE(file.write(content), qint64(content.size()));
}

// The part of the key before the slash becomes the section: paper/Width is Width under [paper].
// The QSettings object is local so that its destructor writes the file before the program is
// started.
void TestPreview::setSetting(const QString &key, const QVariant &value)
{
    QSettings settings(path(QStringLiteral("settings.conf")), QSettings::IniFormat);
    settings.setValue(key, value);
}

// Checks the PDF itself rather than what the program says about it. For 80 x 130 mm the expected
// page is 226.77 x 368.50 pt, and 227 x 369 passes with differences of 0.23 and 0.50.
void TestPreview::verifyPdfPage(const QString &pdf, qreal widthMm, qreal heightMm, int pages)
{
    int pageCount = 0;
    // The one call returns the size and fills in the page count. The count is compared first, so a
    // ticket that spills onto a second page is reported as such.
    const QSizeF size = TestSupport::pdfPageSizePoints(pdf, &pageCount);
    QCOMPARE(pageCount, pages);
    QVERIFY2(qAbs(size.width() - widthMm * pointsPerMillimetre) <= pageSizeTolerancePoints,
             qPrintable(QStringLiteral("page width %1 pt").arg(size.width())));
    QVERIFY2(qAbs(size.height() - heightMm * pointsPerMillimetre) <= pageSizeTolerancePoints,
             qPrintable(QStringLiteral("page height %1 pt").arg(size.height())));
}

// An empty requestFile means that no file is written and the sample request is used. The rows
// cover the ways to name a service and number: by default, as words, as options and in a request
// file.
void TestPreview::composesTicketOnConfiguredPaper_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("requestFile");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("requestLine"); // a pattern

    // With no service or number given, the ticket is for "Cashier" and "17". Other tests rely on
    // the same defaults, for example landscapeTurnsThePage().
    QTest::newRow("sample request with the defaults")
        << QStringList() << QByteArray() << "Cashier"
        << "17"
        << "^request: sample, service \"Cashier\", number \"17\"$";
    // Words are taken as service and number only after "preview"; without it the first word is
    // read as a command, as a row of failuresExplainAndExit shows.
    QTest::newRow("service and number after preview")
        << QStringList{QStringLiteral("preview"), QStringLiteral("Passports"),
                       QStringLiteral("305")}
        << QByteArray() << "Passports"
        << "305"
        << "^request: sample, service \"Passports\", number \"305\"$";
    QTest::newRow("service and number as options")
        << QStringList{QStringLiteral("--service"), QStringLiteral("Passports"),
                       QStringLiteral("--number"), QStringLiteral("305")}
        << QByteArray() << "Passports"
        << "305"
        << "^request: sample, service \"Passports\", number \"305\"$";
    // The service comes from data.title and the number from data.property.client_id. That is a
    // JSON number here, and it must print as plain "42". The pattern starts with a slash because
    // the file, given by a relative name, is reported with its full path.
    QTest::newRow("request file as the agent receives it")
        << QStringList{QStringLiteral("--request"), QStringLiteral("request.json")}
        << QByteArray(R"({"data": {"title": "Loans", "property": {"client_id": 42}}})") << "Loans"
        << "42"
        << "^request: /.+/request\\.json$";
}

void TestPreview::composesTicketOnConfiguredPaper()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, requestFile);
    QFETCH(QString, service);
    QFETCH(QString, number);
    QFETCH(QString, requestLine);

    if (!requestFile.isEmpty())
        writeFile(QStringLiteral("request.json"), requestFile);

    // The output option is added here for all rows, so the first row's empty list still asks for
    // ticket.pdf.
    const PreviewRun result
        = run(arguments + QStringList{QStringLiteral("--pdf"), QStringLiteral("ticket.pdf")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    // What it used, on standard output.
    QVERIFY2(
        result.out.contains(QStringLiteral("settings: ") + path(QStringLiteral("settings.conf"))),
        qPrintable(result.out));
    // The patterns begin with ^ and end with $. MultilineOption makes these match at each line of
    // the output instead of only at its two ends.
    QVERIFY2(
        result.out.contains(QRegularExpression(requestLine, QRegularExpression::MultilineOption)),
        qPrintable(result.out));
    // The station has no index.html, so the default templatePath leads to no file and the built-in
    // template is used.
    QVERIFY2(result.out.contains(QStringLiteral("template: built-in :/index.html")),
             qPrintable(result.out));
    // The millimetres are the configured ones, while the points are already whole: 80 mm is 226.77
    // pt and shows as 227.00.
    QVERIFY2(result.out.contains(QStringLiteral(
                 "paper: 80.0 x 130.0 mm (227.00 x 369.00 pt), portrait, margin 22 pt")),
             qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral("pdf: ") + path(QStringLiteral("ticket.pdf"))),
             qPrintable(result.out));

    // The settings are loaded as the agent loads them: defaults written back.
    QSettings written(path(QStringLiteral("settings.conf")), QSettings::IniFormat);
    // The directory was empty before the run, so these values can only come from the program.
    QCOMPARE(written.value(QStringLiteral("paper/Width")).toInt(), 80);
    QCOMPARE(written.value(QStringLiteral("paper/templatePath")).toString(),
             QStringLiteral("./index.html"));

    const QString pdf = path(QStringLiteral("ticket.pdf"));
    verifyPdfPage(pdf, 80, 130, 1);
    // The text is extracted from the PDF, so these checks also need the letters to be stored as
    // readable text and not just as shapes.
    const QString text = TestSupport::pdfText(pdf);
    QVERIFY2(text.contains(service), qPrintable(text));
    // The number on a line of its own, not inside the date or the time.
    const QRegularExpression numberLine(
        QStringLiteral("^\\s*%1\\s*$").arg(QRegularExpression::escape(number)),
        QRegularExpression::MultilineOption);
    QVERIFY2(numberLine.match(text).hasMatch(), qPrintable(text));
    // This line is in neither the request nor the arguments: it is the built-in template's own
    // wording. Being Cyrillic, it also shows that text outside Latin-1 gets through to the PDF.
    QVERIFY2(text.contains(QStringLiteral("Ваш номер очереди")), qPrintable(text));
}

// Width and Height stay at their defaults of 80 and 130. Orientation alone must swap the sides, in
// the report as well as on the page.
void TestPreview::landscapeTurnsThePage()
{
    setSetting(QStringLiteral("paper/Orientation"), 1);
    // The default templatePath is ./index.html, so a file of that name replaces the built-in
    // template without any setting. Both placeholders stand in one paragraph, which is why the
    // text below is looked for as "Cashier 17".
    writeFile(QStringLiteral("index.html"), "<p>_SERVICE_ _NUMBER_</p>");

    const PreviewRun result = run({QStringLiteral("--pdf"), QStringLiteral("ticket.pdf")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY2(result.out.contains(QStringLiteral("template: ") + path(QStringLiteral("index.html"))),
             qPrintable(result.out));
    QVERIFY2(result.out.contains(
                 QStringLiteral("paper: 130.0 x 80.0 mm (369.00 x 227.00 pt), landscape")),
             qPrintable(result.out));

    const QString pdf = path(QStringLiteral("ticket.pdf"));
    verifyPdfPage(pdf, 130, 80, 1);
    QVERIFY(TestSupport::pdfText(pdf).contains(QStringLiteral("Cashier 17")));
}

void TestPreview::pngHasPaperSizeAtResolution_data()
{
    QTest::addColumn<int>("resolution");
    QTest::addColumn<QSize>("pixels");

    // round(80 / 25.4 * dpi) x round(130 / 25.4 * dpi)
    QTest::newRow("203 dpi thermal printer, rounded down and up") << 203 << QSize(639, 1039);
    // The size is worked out from millimetres and not from the page's whole points, which would
    // give other results: at 203 dpi, 80 mm is 639.37 and becomes 639, whereas 227 pt would be
    // 640.01 and become 640.
    QTest::newRow("254 dpi, exactly ten pixels a millimetre") << 254 << QSize(800, 1300);
    QTest::newRow("300 dpi, rounded up and down") << 300 << QSize(945, 1535);
    QTest::newRow("96 dpi screen") << 96 << QSize(302, 491);
}

// The size is checked twice, in the report and in the decoded file, so the two cannot drift apart.
void TestPreview::pngHasPaperSizeAtResolution()
{
    QFETCH(int, resolution);
    QFETCH(QSize, pixels);

    const PreviewRun result = run({QStringLiteral("--png"), QStringLiteral("ticket.png"),
                                   QStringLiteral("--resolution"), QString::number(resolution)});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    QVERIFY2(result.out.contains(QStringLiteral("png: %1 (%2 x %3 px at %4 dpi)")
                                     .arg(path(QStringLiteral("ticket.png")))
                                     .arg(pixels.width())
                                     .arg(pixels.height())
                                     .arg(resolution)),
             qPrintable(result.out));
    // Asked for a PNG only, it writes no PDF.
    QVERIFY(!QFile::exists(path(QStringLiteral("ticket-preview.pdf"))));

    QImage image;
    // Naming the format makes the load fail for a file that is not a PNG, whatever its extension
    // says.
    QVERIFY(image.load(path(QStringLiteral("ticket.png")), "png"));
    QCOMPARE(image.size(), pixels);
    // PNG stores its resolution in dots per metre. For 203 dpi that is 203 / 0.0254 = 7992.13,
    // kept as 7992.
    QCOMPARE(image.dotsPerMeterX(), qRound(resolution / 0.0254));

    // The ticket is drawn: the large ticket number leaves many dark pixels.
    int dark = 0;
    // Smoothed edges give grey pixels, so a pixel counts as dark only below the middle of the
    // scale.
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128)
                ++dark;
        }
    }
    // The limit is one pixel in a hundred: 6639 of the 663921 pixels at 203 dpi. A blank page or
    // one with a few stray dots stays below it.
    QVERIFY2(dark > image.width() * image.height() / 100, qPrintable(QString::number(dark)));
}

// 1000 x 1000 mm at 1200 dpi would be 47244 x 47244 px, 8.9 GB in memory:
// the image is made at the highest resolution within the cap, and said so.
void TestPreview::pngOfLargePaperIsCapped()
{
    // On square paper the cap of 64000000 pixels is 8000 a side. At 203 dpi, 1000 mm is 7992
    // pixels and fits; at 204 dpi it would be about 8031 and would not, so 203 is the highest
    // whole resolution allowed.
    setSetting(QStringLiteral("paper/Width"), 1000);
    setSetting(QStringLiteral("paper/Height"), 1000);
    const PreviewRun result = run({QStringLiteral("--png"), QStringLiteral("ticket.png"),
                                   QStringLiteral("--resolution"), QStringLiteral("1200")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));
    // Lowering the resolution is not a failure: the exit code stays 0, and the notice goes to
    // standard error while the usual png line goes to standard output.
    QVERIFY2(result.err.contains(QStringLiteral("png: 47244 x 47244 px at 1200 dpi would be more "
                                                "than 64000000 pixels: made at 203 dpi instead\n")),
             qPrintable(result.err));
    QVERIFY2(result.out.contains(QStringLiteral("png: %1 (7992 x 7992 px at 203 dpi)")
                                     .arg(path(QStringLiteral("ticket.png")))),
             qPrintable(result.out));
    // QImageReader can give the size from the PNG header, so the test need not decode some 64
    // million pixels.
    QImageReader image(path(QStringLiteral("ticket.png")), "png");
    QCOMPARE(image.size(), QSize(7992, 7992));
}

// In these rows exit code 1 is an unreadable template, 2 a command line that cannot be run, 3 an
// unusable request file and 4 an output that cannot be written. The setUp text is an instruction
// to failuresExplainAndExit(): one of two fixed names, or "request " followed by the content for
// request.json. The message may stand anywhere in standard error.
void TestPreview::failuresExplainAndExit_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString pdf = QStringLiteral("--pdf");
    QTest::newRow("template path names a directory")
        << QStringList{pdf, QStringLiteral("ticket.pdf")} << "template is a directory" << 1
        << "ticket-preview: cannot read template ";
    QTest::newRow("request file missing")
        << QStringList{QStringLiteral("--request"), QStringLiteral("missing.json"), pdf,
                       QStringLiteral("ticket.pdf")}
        << "" << 3 << "ticket-preview: cannot read request file ";
    QTest::newRow("request file not JSON")
        << QStringList{QStringLiteral("--request"), QStringLiteral("request.json"), pdf,
                       QStringLiteral("ticket.pdf")}
        << "request {\"data\":" << 3 << "is not valid JSON: ";
    QTest::newRow("request file holds an array")
        << QStringList{QStringLiteral("--request"), QStringLiteral("request.json"), pdf,
                       QStringLiteral("ticket.pdf")}
        << "request [1, 2]" << 3 << "does not hold a JSON object";
    QTest::newRow("pdf in a missing directory")
        << QStringList{pdf, QStringLiteral("missing/ticket.pdf")} << "" << 4
        << "ticket-preview: cannot write ";
    QTest::newRow("pdf path is a directory")
        << QStringList{pdf, QStringLiteral(".")} << "" << 4 << "ticket-preview: cannot write ";
    QTest::newRow("png in a missing directory")
        << QStringList{QStringLiteral("--png"), QStringLiteral("missing/ticket.png")} << "" << 4
        << "ticket-preview: cannot write ";
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--copies"), QStringLiteral("2")}
                                    << "" << 2 << "Unknown option 'copies'";
    QTest::newRow("resolution not a number")
        << QStringList{QStringLiteral("--png"), QStringLiteral("t.png"),
                       QStringLiteral("--resolution"), QStringLiteral("high")}
        << "" << 2 << "--resolution must be a whole number from 1 to 1200";
    // The first value past the upper end. The end itself, 1200, is accepted, as
    // pngOfLargePaperIsCapped() shows.
    QTest::newRow("resolution above the range")
        << QStringList{QStringLiteral("--png"), QStringLiteral("t.png"),
                       QStringLiteral("--resolution"), QStringLiteral("1201")}
        << "" << 2 << "--resolution must be a whole number from 1 to 1200";
    QTest::newRow("resolution zero")
        << QStringList{QStringLiteral("--png"), QStringLiteral("t.png"),
                       QStringLiteral("--resolution"), QStringLiteral("0")}
        << "" << 2 << "--resolution must be a whole number from 1 to 1200";
    // The null QString reaches the program as an empty argument, so --pdf does have a value here,
    // only one that names no file.
    QTest::newRow("empty output file name")
        << QStringList{pdf, QString()} << "" << 2 << "--pdf needs a file name";
    // No request.json is written for this row. Code 2 instead of 3 therefore shows that the clash
    // is found before the file is opened.
    QTest::newRow("request file and sample arguments together")
        << QStringList{QStringLiteral("preview"), QStringLiteral("--request"),
                       QStringLiteral("request.json"), QStringLiteral("Cashier")}
        << "" << 2 << "give either --request or a service name and number";
    QTest::newRow("more than service and number")
        << QStringList{QStringLiteral("preview"), QStringLiteral("Cashier"), QStringLiteral("17"),
                       QStringLiteral("extra")}
        << "" << 2 << "too many arguments";
    QTest::newRow("service as word and as option")
        << QStringList{QStringLiteral("preview"), QStringLiteral("Cashier"),
                       QStringLiteral("--service"), QStringLiteral("Loans")}
        << "" << 2 << "either as words or as --service and --number";
    // The expected text runs over the line break: the usage must follow directly after the error.
    QTest::newRow("mistyped command")
        << QStringList{QStringLiteral("chek"), QStringLiteral(".")} << "" << 2
        << "ticket-preview: unknown command \"chek\"\nUsage:\n";
    QTest::newRow("service name without preview")
        << QStringList{QStringLiteral("Passports"), QStringLiteral("305")} << "" << 2
        << "ticket-preview: unknown command \"Passports\"\nUsage:\n";
    QTest::newRow("word after the options without preview")
        << QStringList{pdf, QStringLiteral("ticket.pdf"), QStringLiteral("Passports")} << "" << 2
        << "ticket-preview: unknown command \"Passports\"";
    QTest::newRow("check with two directories")
        << QStringList{QStringLiteral("check"), QStringLiteral("."), QStringLiteral(".")} << "" << 2
        << "ticket-preview: check takes one directory";
    // The name alone is 70 * 1024 = 71680 bytes, above the limit of 65536. The content is
    // otherwise a proper request, so its size is the only reason to refuse it.
    QTest::newRow("request file larger than the agent takes")
        << QStringList{QStringLiteral("--request"), QStringLiteral("request.json"), pdf,
                       QStringLiteral("ticket.pdf")}
        << "large request" << 3 << "is larger than 65536 bytes: the agent refuses such a request";
#ifdef Q_OS_LINUX
    // /dev/full can be opened but refuses written data with "no space left". That covers an error
    // at writing, where the rows above fail before any data is written. The device exists on Linux
    // only.
    QTest::newRow("pdf onto a full device")
        << QStringList{pdf, QStringLiteral("/dev/full")} << "" << 4
        << "ticket-preview: cannot write /dev/full: No space left on device";
    QTest::newRow("png onto a full device")
        << QStringList{QStringLiteral("--png"), QStringLiteral("/dev/full")} << "" << 4
        << "ticket-preview: cannot write /dev/full: No space left on device";
#endif
}

// Turns the row's setUp into files or settings, runs the program and checks that it wrote neither
// a ticket nor a line claiming one. The rows with exit code 2 must leave setUp empty, because the
// last check requires an empty station directory and would find anything prepared here.
void TestPreview::failuresExplainAndExit()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setUp);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    if (setUp == QLatin1String("template is a directory")) {
        QVERIFY(QDir(_station->path()).mkdir(QStringLiteral("templates")));
        setSetting(QStringLiteral("paper/templatePath"), QStringLiteral("./templates"));
    } else if (setUp.startsWith(QLatin1String("request "))) {
        // Skips the 8 characters of "request ", so "request [1, 2]" puts [1, 2] into the file.
        writeFile(QStringLiteral("request.json"), setUp.mid(8).toUtf8());
    } else if (setUp == QLatin1String("large request")) {
        // Valid JSON, 70 KB: a long service name.
        writeFile(QStringLiteral("request.json"),
                  "{\"data\": {\"title\": \"" + QByteArray(70 * 1024, 'x')
                      + "\", \"property\": {\"client_id\": 1}}}");
    }

    const PreviewRun result = run(arguments);
    // Compared before the exit code, so that a wrong error shows the program's own text in the
    // test log and not merely two numbers.
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(!result.out.contains(QStringLiteral("pdf: "))
                 && !result.out.contains(QStringLiteral("png: ")),
             qPrintable(result.out));
    // The run must not fall back to this file name when the requested output fails.
    QVERIFY(!QFile::exists(path(QStringLiteral("ticket-preview.pdf"))));
    // A command line that cannot be run writes nothing at all, settings.conf included.
    if (exitCode == 2)
        QCOMPARE(QDir(_station->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
                 QStringList());
}

// The pieces are looked for one by one, so the wording around them may change. An option added to
// the program is covered only once it is added to this list.
void TestPreview::helpDocumentsEveryOption()
{
    const PreviewRun result = run({QStringLiteral("--help")});
    QCOMPARE(result.exitCode, 0);
    for (const char *option :
         {"--request <file>", "--pdf <file>", "--png <file>", "--resolution <dpi>",
          "--service <name>", "--number <number>", "preview [options] [service] [number]",
          "Exit codes:", "check [directory]", "test-print [directory]", "version"})
        QVERIFY2(result.out.contains(QLatin1String(option)), option);
    // Help changes nothing in the station's directory.
    QVERIFY(!QFile::exists(path(QStringLiteral("settings.conf"))));
}

namespace {

// The name is repeated literally in the expected broker lines of checkNamesEachFault_data(), so
// both have to change together.
const QString CheckUser = QStringLiteral("station-check");
// The "ready station" row expects "set (12 characters)", so a password of another length needs
// that row changed too.
const QString CheckPassword = QStringLiteral("s3cret-check");
// Appears inside the request and heartbeat topics that the "ready station" row expects.
const QString CheckStation = QStringLiteral("print_check");

} // namespace

// Every key, so that the check has nothing to warn about in the settings.
void TestPreview::writeStationSettings(quint16 port, const QString &password)
{
    // Replaces values set earlier under the same keys, so a test that wants one setting different
    // changes it after this call.
    for (const auto &setting :
         TestSupport::completeAgentSettings(port, CheckUser, password, CheckStation))
        setSetting(setting.first, setting.second);
}

// Each row makes one thing wrong and lists the report lines that must result; lines not listed are
// not checked. Queue name, directory and port are known only at run time, so %queue, %dir and %1
// stand for them until checkNamesEachFault() fills them in. Failures give exit code 1, while
// warnings alone leave it at 0.
void TestPreview::checkNamesEachFault_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QStringList>("lines"); // each the start of a line of the report

    // The %1 in this text survives being inserted: arg(broker) replaces the row's own %1 with the
    // whole text, and QString does not look at the inserted part again. The port's %1 is therefore
    // still there for the test to fill.
    const QString broker = QStringLiteral("127.0.0.1 port %1"); // %1: the broker's port
    // The only row that names no fault. Its closing count of no failures and no warnings holds
    // just as long as the prepared station is complete, logo file included.
    QTest::newRow("ready station")
        << "" << 0
        << QStringList{
               QStringLiteral("OK   settings: "),
               QStringLiteral("OK   mqtt/password: set (12 characters)"),
               QStringLiteral("OK   request topic: velmira/test/print/sub/print_check/model"),
               QStringLiteral("OK   heartbeat topic: velmira/test/print/alive/print_check"),
               QStringLiteral("OK   template: built-in :/index.html"),
               QStringLiteral("OK   logo: \"./data/icon.svg\" ("),
               QStringLiteral("OK   paper: 80.0 x 130.0 mm (227.00 x 369.00 pt), portrait, margin "
                              "22 pt"),
               QStringLiteral("OK   printer: %queue (chosen by PRINTER), accepting jobs"),
               QStringLiteral("OK   broker: %1 accepted user \"station-check\" (CONNACK 0)")
                   .arg(broker),
               QStringLiteral("check: 0 failures, 0 warnings")};
    // The exact count shows that the unreachable broker does not bring other complaints along with
    // it.
    QTest::newRow("broker down")
        << "broker down" << 1
        << QStringList{QStringLiteral("FAIL broker: %1: connection refused").arg(broker),
                       QStringLiteral("check: 1 failure, 0 warnings")};
    QTest::newRow("wrong password")
        << "wrong password" << 1
        << QStringList{QStringLiteral("FAIL broker: %1 refused the connection: not authorised "
                                      "(user \"station-check\")")
                           .arg(broker)};
    // One wrong setting gives two failures: the host is refused as an address, and with no address
    // there is nothing to connect to.
    QTest::newRow("host name")
        << "host name" << 1
        << QStringList{QStringLiteral("FAIL mqtt/host: \"localhost\": not a numeric IPv4 or IPv6 "
                                      "address; host names are not looked up"),
                       QStringLiteral("FAIL broker: no address port %1: ")};
    QTest::newRow("missing printer")
        << "missing printer" << 1
        << QStringList{QStringLiteral(
               "FAIL printer: PRINTER names \"ta-no-such-queue\", which does not exist: tickets "
               "are not printed; no print queue for tickets: PRINTER names \"ta-no-such-queue\", "
               "which is no queue of the print system; set PRINTER=QUEUE for the service to the "
               "ticket printer's queue, or unset it and make the ticket printer the system "
               "default (lpadmin -d QUEUE)")};
    QTest::newRow("no default printer")
        << "no default printer" << 1
        << QStringList{QStringLiteral(
               "FAIL printer: no default printer: tickets are not printed; no print queue for "
               "tickets: make the ticket printer the system default (lpadmin -d QUEUE) or set "
               "PRINTER=QUEUE for the service")};
    QTest::newRow("queue not accepting")
        << "queue not accepting" << 1
        << QStringList{QStringLiteral("FAIL printer: %queue (chosen by PRINTER) is not accepting "
                                      "jobs")};
    // The bad value is reported twice, once at its key and once at the paper line, which shows the
    // size that tickets really get: 80 replaces "wide" and the height stays 130.
    QTest::newRow("unusable paper value")
        << "unusable paper value" << 1
        << QStringList{QStringLiteral("FAIL paper/Width: \"wide\": not a whole number; tickets "
                                      "print with 80 instead"),
                       QStringLiteral("FAIL paper: 80.0 x 130.0 mm (227.00 x 369.00 pt), portrait, "
                                      "margin 22 pt, with defaults in place of the settings "
                                      "(setting not usable: paper/Width \"wide\": not a whole "
                                      "number; 80 used)")};
    QTest::newRow("template over 1 MiB")
        << "large template" << 1
        << QStringList{QStringLiteral("FAIL template: %dir/index.html not read: larger than "
                                      "1048576 bytes; tickets are not printed")};
    // A ticket can be printed without its logo, so this is a warning and the exit code is 0.
    QTest::newRow("missing logo") << "missing logo" << 0
                                  << QStringList{
                                         QStringLiteral("WARN logo: \"./data/icon.svg\" missing ("),
                                         QStringLiteral("check: 0 failures, 1 warning")};
    QTest::newRow("missing key") << "missing key" << 0
                                 << QStringList{QStringLiteral(
                                        "WARN mqtt/qos: missing; the agent writes \"1\"")};
    // The logo line follows the template in use: it names the image of the station's own
    // index.html and no longer ./data/icon.svg.
    QTest::newRow("own template without its image")
        << "own template" << 0
        << QStringList{QStringLiteral("OK   template: "),
                       QStringLiteral("WARN logo: \"images/brand.png\" missing (")};
}

// Builds a station with nothing wrong, then spoils the one thing the row names. The order matters:
// complete settings are written first and the faulty value over them.
void TestPreview::checkNamesEachFault()
{
    QFETCH(QString, fault);
    QFETCH(int, exitCode);
    QFETCH(QStringList, lines);

    TestSupport::MosquittoBroker broker;
    broker.setCredentials(CheckUser, CheckPassword);
    // Supplies the port for the "broker down" row, in which no broker is started. In the other
    // rows the broker's own port replaces it.
    TestSupport::ReservedPort nothingListens;
    quint16 port = nothingListens.port();
    if (fault != QLatin1String("broker down")) {
        QVERIFY(broker.start());
        port = broker.port();
    }
    QVERIFY(port != 0);
    TestSupport::CupsNullQueue queue(QStringLiteral("ta-check"));
    // The queue is made for all rows, including those that print elsewhere, so that the printer
    // gives no second failure in rows about something else.
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));

    // The broker knows CheckPassword in all rows; only the station's copy of it is made wrong.
    writeStationSettings(port,
                         fault == QLatin1String("wrong password") ? QStringLiteral("not-the-one")
                                                                  : CheckPassword);
    // Created here because writeFile() makes no directories. In the "missing logo" row the
    // directory exists and only the file is absent.
    QVERIFY(QDir(_station->path()).mkpath(QStringLiteral("data")));
    if (fault != QLatin1String("missing logo"))
        writeFile(QStringLiteral("data/icon.svg"),
                  "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"189\" height=\"37\"/>");
    // Passed to run() as PRINTER, so the result does not depend on the default printer of the
    // machine that runs the tests.
    QString printer = queue.name();
    if (fault == QLatin1String("host name"))
        setSetting(QStringLiteral("mqtt/host"), QStringLiteral("localhost"));
    else if (fault == QLatin1String("missing printer"))
        printer = QStringLiteral("ta-no-such-queue");
    else if (fault == QLatin1String("no default printer")) {
        // No PRINTER, and a print system without queues: no default.
        printer.clear();
        // The CUPS client library takes its server from this variable. Clearing PRINTER alone
        // would not do, since the machine may have a default printer of its own.
        _environment.append({QStringLiteral("CUPS_SERVER"),
                             QString::fromLatin1(TestSupport::unreachableCupsServer())});
    } else if (fault == QLatin1String("queue not accepting"))
        QVERIFY2(queue.setAccepting(false), qPrintable(queue.errorString()));
    else if (fault == QLatin1String("large template"))
        writeFile(QStringLiteral("index.html"),
                  "<p>_NUMBER_</p>" + QByteArray(2 * 1024 * 1024, ' '));
    else if (fault == QLatin1String("unusable paper value"))
        setSetting(QStringLiteral("paper/Width"), QStringLiteral("wide"));
    else if (fault == QLatin1String("missing key"))
        QSettings(path(QStringLiteral("settings.conf")), QSettings::IniFormat)
            .remove(QStringLiteral("mqtt/qos"));
    else if (fault == QLatin1String("own template"))
        writeFile(QStringLiteral("index.html"),
                  "<html><body><IMG width=10 src='images/brand.png'>_NUMBER_</body></html>");

    const PreviewRun result = run({QStringLiteral("check")}, printer);
    const QStringList report = result.out.split(QLatin1Char('\n'));
    // The loop works on a copy, as the placeholders are replaced in the text itself.
    for (QString line : lines) {
        line.replace(QStringLiteral("%queue"), queue.name());
        // The report gives the directory with symbolic links resolved, which can differ from the
        // path QTemporaryDir returns, for example where the temporary directory is itself a link.
        line.replace(QStringLiteral("%dir"), QFileInfo(_station->path()).canonicalFilePath());
        // Asked first because arg() on a text without a placeholder prints a warning.
        if (line.contains(QLatin1String("%1")))
            line = line.arg(port);
        bool found = false;
        for (const QString &reported : report)
            found = found || reported.startsWith(line);
        // The three texts go into one arg() call, which fills them in at once. In chained calls, a
        // %2 within the program's output would be taken for a placeholder.
        QVERIFY2(found,
                 qPrintable(
                     QStringLiteral("no line \"%1\" in:\n%2%3").arg(line, result.out, result.err)));
    }
    // Comes after the lines, so that a wrong report is shown in full before a bare difference in
    // codes ends the test.
    QCOMPARE(result.exitCode, exitCode);
    // The check's connection ends with DISCONNECT, as the agent's does.
    if (fault.isEmpty())
        QTRY_VERIFY_WITH_TIMEOUT(broker.logText().contains(QStringLiteral(" disconnected.")),
                                 10000);
}

void TestPreview::checkWritesNothing()
{
    // A station whose file lacks most keys: the agent would write them back.
    const QByteArray content = "[mqtt]\nhost=127.0.0.1\nport=1\n";
    // Compared byte for byte at the end, so even a rewrite with the same values in another layout
    // would be noticed.
    writeFile(QStringLiteral("settings.conf"), content);
    const QStringList before
        = QDir(_station->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);

    // Names the directory explicitly, where the other tests let check use the current one.
    const PreviewRun result = run({QStringLiteral("check"), _station->path()});
    QCOMPARE(result.exitCode, 1); // nothing listens on port 1, no printer
    // Shows that the missing keys were noticed and reported, so the unchanged file is not simply
    // one that was not examined.
    QVERIFY2(result.out.contains(QStringLiteral("WARN mqtt/username: missing")),
             qPrintable(result.out));

    QFile file(path(QStringLiteral("settings.conf")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    // The same list of names means that no file was added or removed beside settings.conf.
    QCOMPARE(QDir(_station->path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), before);
}

// Follows one ticket from the program's report to the print system: the job number it prints must
// be that of the new job, whose document must show the test text on the configured paper.
void TestPreview::testPrintPrintsOneTicketThroughTheAgentsPath()
{
    TestSupport::CupsPdfQueue queue(QStringLiteral("ta-testprint"));
    // Where this kind of queue cannot be set up the test is skipped, unlike the null queue of
    // other tests, whose creation must succeed.
    if (!queue.create())
        QSKIP(qPrintable(queue.errorString()));
    // No broker is started for this test, so the expected exit code 0 also means that test-print
    // works without one.
    writeStationSettings(1, CheckPassword);
    // Differs from the default of 80 on purpose: 72 mm is 204.09 pt and 80 mm is 226.77 pt, far
    // enough apart for the width check to tell which was used.
    setSetting(QStringLiteral("paper/Width"), 72);

    // Taken before the run so that jobs already known to the queue are not counted as this one.
    const QList<int> jobsBefore = queue.jobIds();
    const PreviewRun result = run({QStringLiteral("test-print")}, queue.name());
    QCOMPARE(result.exitCode, 0);
    // Both %1 are replaced by the queue name, escaped because it may hold characters with a
    // meaning in a pattern. The group captures the job number that is compared below.
    const QRegularExpression reported(QStringLiteral("^test-print: OK: job %1-(\\d+) on %1$")
                                          .arg(QRegularExpression::escape(queue.name())),
                                      QRegularExpression::MultilineOption);
    const QRegularExpressionMatch match = reported.match(result.out);
    QVERIFY2(match.hasMatch(), qPrintable(result.out + result.err));

    const QList<int> jobs = queue.jobIds();
    QCOMPARE(jobs.size(), jobsBefore.size() + 1);
    QCOMPARE(jobs.last(), match.captured(1).toInt());
    const QString document = queue.jobDocument(jobs.last());
    QVERIFY2(!document.isEmpty(), "no spooled document");
    QVERIFY(TestSupport::pdfText(document).contains(QStringLiteral("Test print")));
    // The configured paper: 72 mm wide.
    QVERIFY(qAbs(TestSupport::pdfPageSizePoints(document).width() - 72 * pointsPerMillimetre)
            <= pageSizeTolerancePoints);
}

// With paper/Resolution the printer gets a PDF of nothing but the ticket's
// dots at that resolution, over exactly the paper, and the PNG preview is
// those very dots.
void TestPreview::bitmapPrintIsThePreviewDotForDot()
{
    TestSupport::CupsPdfQueue queue(QStringLiteral("ta-bitmap"));
    if (!queue.create())
        QSKIP(qPrintable(queue.errorString()));
    writeStationSettings(1, CheckPassword);
    // Changes the form of the print from text and shapes to a picture. The dots are fixed by the
    // program, so they can be compared one by one.
    setSetting(QStringLiteral("paper/Resolution"), 203);
    // No clock on it: the preview and the print are the same ticket.
    writeFile(QStringLiteral("logo.svg"),
              "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"20\">"
              "<circle cx=\"10\" cy=\"10\" r=\"9\"/><path d=\"M30 2 L95 18\" stroke=\"#000\" "
              "stroke-width=\"1.5\"/></svg>");
    writeFile(QStringLiteral("ticket.html"),
              "<img src=\"logo.svg\" width=\"150\" height=\"30\"><p>_SERVICE_</p>"
              "<p style=\"font-size:60px\"><b>_NUMBER_</b></p>");
    setSetting(QStringLiteral("paper/templatePath"), QStringLiteral("ticket.html"));

    // Service and number have to be those of the ticket that test-print makes, "Test print" and 0,
    // or the dots of the two would differ.
    const PreviewRun preview
        = run({QStringLiteral("preview"), QStringLiteral("Test print"), QStringLiteral("0"),
               QStringLiteral("--png"), QStringLiteral("ticket.png")});
    QVERIFY2(preview.exitCode == 0, qPrintable(preview.out + preview.err));
    // The same size as an ordinary PNG of this paper at 203 dpi; the added words tell that these
    // are the printer's own dots.
    QVERIFY2(preview.out.contains(QStringLiteral("(639 x 1039 px at 203 dpi, the dots the "
                                                 "printer gets)")),
             qPrintable(preview.out));
    QVERIFY2(preview.out.contains(QStringLiteral("margin 22 pt, 1-bit bitmap at 203 dpi")),
             qPrintable(preview.out));
    // check names the form.
    const PreviewRun check = run({QStringLiteral("check")}, queue.name());
    QVERIFY2(check.out.contains(QStringLiteral("OK   paper/Resolution: \"203\"")),
             qPrintable(check.out));
    QVERIFY2(check.out.contains(QStringLiteral("margin 22 pt, 1-bit bitmap at 203 dpi")),
             qPrintable(check.out));
    QImage dots;
    QVERIFY(dots.load(path(QStringLiteral("ticket.png")), "png"));
    // One byte for each pixel, whatever format the PNG was loaded in, so that rows can be compared
    // through plain pointers.
    dots = dots.convertToFormat(QImage::Format_Grayscale8);

    const PreviewRun printed = run({QStringLiteral("test-print")}, queue.name());
    QVERIFY2(printed.exitCode == 0, qPrintable(printed.out + printed.err));
    QVERIFY2(printed.out.contains(QStringLiteral("1-bit bitmap at 203 dpi")),
             qPrintable(printed.out));
    const QList<int> jobs = queue.jobIds();
    QVERIFY(!jobs.isEmpty());
    // The document is what was handed to the print system, and output is what the queue made of
    // it. Comparing both shows that printing leaves the dots unchanged too.
    const QString document = queue.jobDocument(jobs.last());
    const QString output = queue.waitForPdf(jobs.last());
    QVERIFY2(!document.isEmpty() && !output.isEmpty(), "no spooled document or no PDF");

    // The document holds one page of 80 x 130 mm, and on it one image, of 1
    // bit, at 203 ppi; so does the PDF the queue printed (Ghostscript's,
    // whose page cups-pdf cuts to whole points).
    verifyPdfPage(document, 80, 130, 1);
    // 639 dots at 203 per inch are 79.95 mm, so the resolution in both directions, together with
    // the pixel count, shows that the image covers the paper at its true size.
    for (const QString &pdf : {document, output}) {
        const QList<TestSupport::PdfImage> images = TestSupport::pdfImages(pdf);
        QCOMPARE(images.size(), 1);
        QCOMPARE(images.first().pixels, QSize(639, 1039));
        QCOMPARE(images.first().bitsPerComponent, 1);
        QCOMPARE(images.first().xPpi, 203);
        QCOMPARE(images.first().yPpi, 203);
    }

    // Dot for dot: the image the print server got, and the one the queue printed.
    const QImage sent
        = TestSupport::firstPdfImage(document).convertToFormat(QImage::Format_Grayscale8);
    const QImage kept
        = TestSupport::firstPdfImage(output).convertToFormat(QImage::Format_Grayscale8);
    for (const QImage &image : {sent, kept}) {
        // Has to come before the loops, which take width and height from dots and would read past
        // the rows of a smaller image.
        QCOMPARE(image.size(), dots.size());
        int differ = 0;
        int black = 0;
        for (int y = 0; y < dots.height(); ++y) {
            const uchar *a = dots.constScanLine(y);
            const uchar *b = image.constScanLine(y);
            for (int x = 0; x < dots.width(); ++x) {
                // The comparison yields true or false and adds 1 or 0. Values are first reduced to
                // dark or light, so this counts dots that changed side, not small differences in
                // shade.
                differ += (a[x] < 128) != (b[x] < 128);
                black += a[x] < 128;
            }
        }
        QCOMPARE(differ, 0);
        // Two blank images would also have no differences. More than 1000 black dots show that
        // there was a ticket to compare.
        QVERIFY2(black > 1000, qPrintable(QString::number(black)));
        // Nothing but black and white.
        for (int y = 0; y < image.height(); ++y) {
            const uchar *b = image.constScanLine(y);
            for (int x = 0; x < image.width(); ++x)
                QVERIFY(b[x] == 0 || b[x] == 255);
        }
    }
}

// The message is the start of the last line, with %queue and %job for the names known only at run
// time. The last two rows do print, hence one job each, yet count as failures because a default
// replaced the configured value.
void TestPreview::testPrintFailsWithItsReasonLast_data()
{
    QTest::addColumn<QString>("fault");
    QTest::addColumn<QString>("message"); // the start of the last line
    QTest::addColumn<int>("jobs"); // that reach the queue

    QTest::newRow("missing printer")
        << "missing printer"
        << "test-print: FAIL: no printer to print on: no print queue for tickets: PRINTER names "
           "\"ta-no-such-queue\""
        << 0;
    QTest::newRow("queue not accepting")
        << "queue not accepting"
        << "test-print: FAIL: %queue did not accept the job: " << 0;
    // Printed, but on the default width rather than the one configured.
    QTest::newRow("paper width not a whole number")
        << "paper/Width=57.5"
        << "test-print: FAIL: job %queue-%job on %queue printed with a default in place of a "
           "setting (setting not usable: paper/Width \"57.5\": not a whole number; 80 used)"
        << 1;
    // The text stops before the reason for refusing 0, so the wording of that reason is left open.
    QTest::newRow("paper height out of range")
        << "paper/Height=0"
        << "test-print: FAIL: job %queue-%job on %queue printed with a default in place of a "
           "setting (setting not usable: paper/Height \"0\""
        << 1;
}

// The result must be readable from the last line alone, so only that line is compared; the job
// counts then tell whether paper would have come out.
void TestPreview::testPrintFailsWithItsReasonLast()
{
    QFETCH(QString, fault);
    QFETCH(QString, message);
    QFETCH(int, jobs);

    TestSupport::CupsNullQueue queue(QStringLiteral("ta-testprint"));
    QVERIFY2(queue.create(), qPrintable(queue.errorString()));
    QString printer = queue.name();
    writeStationSettings(1, CheckPassword);
    // A fault without a branch of its own is read as key=value: "paper/Width=57.5" sets
    // paper/Width to "57.5". A new kind of fault therefore needs a branch before the last else.
    if (fault == QLatin1String("missing printer"))
        printer = QStringLiteral("ta-no-such-queue");
    else if (fault == QLatin1String("queue not accepting"))
        QVERIFY2(queue.setAccepting(false), qPrintable(queue.errorString()));
    else
        setSetting(fault.section(QLatin1Char('='), 0, 0), fault.section(QLatin1Char('='), 1));

    const PreviewRun result = run({QStringLiteral("test-print")}, printer);
    QCOMPARE(result.exitCode, 1);
    // Counted once the queue has finished: a job between the two lists may be seen in both.
    QTRY_COMPARE_WITH_TIMEOUT(queue.completedJobCount(), jobs, 30000);
    // Nothing may be left waiting, so a refused ticket cannot come out later.
    QCOMPARE(queue.pendingJobCount(), 0);
    // Done before the escaping below, so that the queue name is escaped along with the rest.
    message.replace(QStringLiteral("%queue"), queue.name());
    // The job's id as the print system gave it.
    QStringList parts = message.split(QStringLiteral("%job"));
    for (QString &part : parts)
        part = QRegularExpression::escape(part);
    // Anchored at the start only, as the messages are beginnings of the line.
    const QRegularExpression expected(QLatin1Char('^') + parts.join(QStringLiteral("\\d+")));
    // Trimmed first, because the output ends with a line break and the section after it would be
    // empty.
    const QString lastLine = result.out.trimmed().section(QLatin1Char('\n'), -1);
    QVERIFY2(expected.match(lastLine).hasMatch(), qPrintable(result.out + result.err));
}

void TestPreview::versionNamesAgentAndQt()
{
    const PreviewRun result = run({QStringLiteral("version")});
    QCOMPARE(result.exitCode, 0);
    // The version is written out here, so it has to be raised together with the program's.
    QVERIFY2(result.out.startsWith(QStringLiteral("ticket-agent 1.11\n")), qPrintable(result.out));
    // qVersion() is the Qt library this test runs with, so the program must run with the same one
    // for the check to hold.
    QVERIFY2(result.out.contains(QStringLiteral("Qt %1 ").arg(QLatin1String(qVersion()))),
             qPrintable(result.out));
    QVERIFY(!QFile::exists(path(QStringLiteral("settings.conf"))));
}

// Creates a QCoreApplication, so the tests need no display; loading and comparing QImage does not
// require one. The .moc file is included below because the Q_OBJECT class is defined in this
// source file and not in a header.
QTEST_GUILESS_MAIN(TestPreview)
#include "tst_preview.moc"
