// ticket-preview, run as a technician runs it: the real program in a station
// directory of its own, its PDF read back with pdfinfo/pdftotext.

#include "tests/support/cupsqueue.h"
#include "tests/support/support.h"

#include <QDir>
#include <QFile>
#include <QImage>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QtTest>

namespace {

const qreal pointsPerMillimetre = 72.0 / 25.4;
// Qt keeps custom paper in whole points, so 80 mm comes out as 227 pt.
const qreal pageSizeTolerancePoints = 1.0;

struct PreviewRun
{
    int exitCode = -1;
    QString out;
    QString err;
};

} // namespace

class TestPreview : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void composesTicketOnConfiguredPaper_data();
    void composesTicketOnConfiguredPaper();
    void landscapeTurnsThePage();
    void pngHasPaperSizeAtResolution_data();
    void pngHasPaperSizeAtResolution();
    void failuresExplainAndExit_data();
    void failuresExplainAndExit();
    void helpDocumentsEveryOption();

private:
    PreviewRun run(const QStringList &arguments);
    QString path(const QString &name) const;
    void writeFile(const QString &name, const QByteArray &content);
    void setSetting(const QString &key, const QVariant &value);
    void verifyPdfPage(const QString &pdf, qreal widthMm, qreal heightMm, int pages);

    std::unique_ptr<QTemporaryDir> m_station;
};

void TestPreview::init()
{
    if (TestSupport::findProgram(QStringLiteral("pdfinfo")).isEmpty()
        || TestSupport::findProgram(QStringLiteral("pdftotext")).isEmpty())
        QSKIP("pdfinfo/pdftotext (poppler-utils) not installed");
    m_station = std::make_unique<QTemporaryDir>();
    QVERIFY(m_station->isValid());
}

PreviewRun TestPreview::run(const QStringList &arguments)
{
    QProcess process;
    process.setWorkingDirectory(m_station->path());
    process.start(QStringLiteral(TICKET_PREVIEW_BINARY), arguments);
    PreviewRun result;
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit) {
        process.kill();
        process.waitForFinished();
        result.err = QStringLiteral("ticket-preview did not finish: ") + process.errorString();
        return result;
    }
    result.exitCode = process.exitCode();
    result.out = QString::fromUtf8(process.readAllStandardOutput());
    result.err = QString::fromUtf8(process.readAllStandardError());
    return result;
}

QString TestPreview::path(const QString &name) const
{
    return QDir(m_station->path()).filePath(name);
}

void TestPreview::writeFile(const QString &name, const QByteArray &content)
{
    QFile file(path(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(content), qint64(content.size()));
}

void TestPreview::setSetting(const QString &key, const QVariant &value)
{
    QSettings settings(path(QStringLiteral("settings.conf")), QSettings::IniFormat);
    settings.setValue(key, value);
}

void TestPreview::verifyPdfPage(const QString &pdf, qreal widthMm, qreal heightMm, int pages)
{
    int pageCount = 0;
    const QSizeF size = TestSupport::pdfPageSizePoints(pdf, &pageCount);
    QCOMPARE(pageCount, pages);
    QVERIFY2(qAbs(size.width() - widthMm * pointsPerMillimetre) <= pageSizeTolerancePoints,
             qPrintable(QStringLiteral("page width %1 pt").arg(size.width())));
    QVERIFY2(qAbs(size.height() - heightMm * pointsPerMillimetre) <= pageSizeTolerancePoints,
             qPrintable(QStringLiteral("page height %1 pt").arg(size.height())));
}

void TestPreview::composesTicketOnConfiguredPaper_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("requestFile");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("requestLine"); // a pattern

    QTest::newRow("sample request with the defaults")
        << QStringList() << QByteArray() << "Cashier"
        << "17"
        << "^request: sample, service \"Cashier\", number \"17\"$";
    QTest::newRow("service and number as arguments")
        << QStringList{QStringLiteral("Passports"), QStringLiteral("305")} << QByteArray()
        << "Passports"
        << "305"
        << "^request: sample, service \"Passports\", number \"305\"$";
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

    const PreviewRun result
        = run(arguments + QStringList{QStringLiteral("--pdf"), QStringLiteral("ticket.pdf")});
    QVERIFY2(result.exitCode == 0, qPrintable(result.err));

    // What it used, on standard output.
    QVERIFY2(
        result.out.contains(QStringLiteral("settings: ") + path(QStringLiteral("settings.conf"))),
        qPrintable(result.out));
    QVERIFY2(
        result.out.contains(QRegularExpression(requestLine, QRegularExpression::MultilineOption)),
        qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral("template: built-in :/index.html")),
             qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral(
                 "paper: 80.0 x 130.0 mm (227.00 x 369.00 pt), portrait, margin 22 pt")),
             qPrintable(result.out));
    QVERIFY2(result.out.contains(QStringLiteral("pdf: ") + path(QStringLiteral("ticket.pdf"))),
             qPrintable(result.out));

    // The settings are loaded as the agent loads them: defaults written back.
    QSettings written(path(QStringLiteral("settings.conf")), QSettings::IniFormat);
    QCOMPARE(written.value(QStringLiteral("paper/Width")).toInt(), 80);
    QCOMPARE(written.value(QStringLiteral("paper/templatePath")).toString(),
             QStringLiteral("./index.html"));

    const QString pdf = path(QStringLiteral("ticket.pdf"));
    verifyPdfPage(pdf, 80, 130, 1);
    const QString text = TestSupport::pdfText(pdf);
    QVERIFY2(text.contains(service), qPrintable(text));
    // The number on a line of its own, not inside the date or the time.
    const QRegularExpression numberLine(
        QStringLiteral("^\\s*%1\\s*$").arg(QRegularExpression::escape(number)),
        QRegularExpression::MultilineOption);
    QVERIFY2(numberLine.match(text).hasMatch(), qPrintable(text));
    QVERIFY2(text.contains(QStringLiteral("Ваш номер очереди")), qPrintable(text));
}

void TestPreview::landscapeTurnsThePage()
{
    setSetting(QStringLiteral("paper/Orientation"), 1);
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
    QTest::newRow("254 dpi, exactly ten pixels a millimetre") << 254 << QSize(800, 1300);
    QTest::newRow("300 dpi, rounded up and down") << 300 << QSize(945, 1535);
    QTest::newRow("96 dpi screen") << 96 << QSize(302, 491);
}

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
    QVERIFY(image.load(path(QStringLiteral("ticket.png")), "png"));
    QCOMPARE(image.size(), pixels);
    QCOMPARE(image.dotsPerMeterX(), qRound(resolution / 0.0254));

    // The ticket is drawn: the large ticket number leaves many dark pixels.
    int dark = 0;
    for (int y = 0; y < image.height(); ++y) {
        for (int x = 0; x < image.width(); ++x) {
            if (qGray(image.pixel(x, y)) < 128)
                ++dark;
        }
    }
    QVERIFY2(dark > image.width() * image.height() / 100, qPrintable(QString::number(dark)));
}

void TestPreview::failuresExplainAndExit_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("setUp");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("message");

    const QString pdf = QStringLiteral("--pdf");
    QTest::newRow("template path names a directory")
        << QStringList{pdf, QStringLiteral("ticket.pdf")} << "template is a directory" << 2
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
                                    << "" << 1 << "Unknown option 'copies'";
    QTest::newRow("resolution not a number")
        << QStringList{QStringLiteral("--png"), QStringLiteral("t.png"),
                       QStringLiteral("--resolution"), QStringLiteral("high")}
        << "" << 1 << "--resolution must be a whole number from 1 to 1200";
    QTest::newRow("resolution above the range")
        << QStringList{QStringLiteral("--png"), QStringLiteral("t.png"),
                       QStringLiteral("--resolution"), QStringLiteral("1201")}
        << "" << 1 << "--resolution must be a whole number from 1 to 1200";
    QTest::newRow("resolution zero")
        << QStringList{QStringLiteral("--png"), QStringLiteral("t.png"),
                       QStringLiteral("--resolution"), QStringLiteral("0")}
        << "" << 1 << "--resolution must be a whole number from 1 to 1200";
    QTest::newRow("empty output file name")
        << QStringList{pdf, QString()} << "" << 1 << "--pdf needs a file name";
    QTest::newRow("request file and sample arguments together")
        << QStringList{QStringLiteral("--request"), QStringLiteral("request.json"),
                       QStringLiteral("Cashier")}
        << "" << 1 << "give either --request or a service name and number";
    QTest::newRow("more than service and number")
        << QStringList{QStringLiteral("Cashier"), QStringLiteral("17"), QStringLiteral("extra")}
        << "" << 1 << "too many arguments";
}

void TestPreview::failuresExplainAndExit()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, setUp);
    QFETCH(int, exitCode);
    QFETCH(QString, message);

    if (setUp == QLatin1String("template is a directory")) {
        QVERIFY(QDir(m_station->path()).mkdir(QStringLiteral("templates")));
        setSetting(QStringLiteral("paper/templatePath"), QStringLiteral("./templates"));
    } else if (setUp.startsWith(QLatin1String("request "))) {
        writeFile(QStringLiteral("request.json"), setUp.mid(8).toUtf8());
    }

    const PreviewRun result = run(arguments);
    QVERIFY2(result.err.contains(message), qPrintable(result.err));
    QCOMPARE(result.exitCode, exitCode);
    QVERIFY2(!result.out.contains(QStringLiteral("pdf: "))
                 && !result.out.contains(QStringLiteral("png: ")),
             qPrintable(result.out));
    QVERIFY(!QFile::exists(path(QStringLiteral("ticket-preview.pdf"))));
}

void TestPreview::helpDocumentsEveryOption()
{
    const PreviewRun result = run({QStringLiteral("--help")});
    QCOMPARE(result.exitCode, 0);
    for (const char *option : {"--request <file>", "--pdf <file>", "--png <file>",
                               "--resolution <dpi>", "[service] [number]", "Exit codes:"})
        QVERIFY2(result.out.contains(QLatin1String(option)), option);
    // Help changes nothing in the station's directory.
    QVERIFY(!QFile::exists(path(QStringLiteral("settings.conf"))));
}

QTEST_GUILESS_MAIN(TestPreview)
#include "tst_preview.moc"
