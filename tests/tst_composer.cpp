/*
 * Checks how a JSON ticket request and an HTML template become the page to print, or a named
 * failure. Many tests call Print::setPage(), which returns false on success and true on failure,
 * then compare print.page and the logged messages. Others call composeTicket(), which hands back a
 * TicketJob with the result and its problems. Before every row, init() writes a short template
 * into a temporary directory the tests share, and writeTemplate() replaces that same file when a
 * test needs other content.
 */
#include "ticket/print.h"
#include "ticket/ticketjob.h"

#include "settings/settings.h"
#include "ticket/requestjson.h"
#include "ticket/ticketjob.h"

#include "tests/harness/messagerecorder.h"
#include "tests/harness/support.h"
#include "tests/harness/ticketrequest.h"

#include <QDate>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QLocalServer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>

#include <sys/stat.h>

namespace {

// Title and number as JSON text.
QByteArray request(const QByteArray &title, const QByteArray &clientId)
{
    // Both arguments go in as raw JSON, so a text value must bring its own quotes: "\"A-17\"" is a
    // string and "17" a number. This lets the rows send null, arrays or objects where a number
    // belongs.
    return TestSupport::ticketRequestJson(title, clientId);
}

const QByteArray cashier17 = TestSupport::cashier17();

} // namespace

// Each _data() function fills the rows for the test named like it. Tests pass no results to one
// another, so one can be run alone by name, which oneClockReading() relies on when it starts
// itself in a child process.
class TestComposer : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void ticketNumber_data();
    void ticketNumber();
    void payloadShape_data();
    void payloadShape();
    void placeholderInTitle_data();
    void placeholderInTitle();
    void cutAtWholeCharacters_data();
    void cutAtWholeCharacters();
    void markupIsPrintedAsText_data();
    void markupIsPrintedAsText();
    void templateText_data();
    void templateText();
    void dateAndTime();
    void oneClockReading();
    void logsTheRequest();
    void builtInTemplate_data();
    void builtInTemplate();
    void templateNotOpened_data();
    void templateNotOpened();
    void templateNotUsable_data();
    void templateNotUsable();
    void imageLeftOut();
    void templateReadAnewForEveryRequest();
    void jobNamesEachProblem_data();
    void jobNamesEachProblem();
    void jobOfAGoodRequest();

private:
    // Returns the path of the written file, the same one at every call, or a null string if the
    // file cannot be opened.
    QString writeTemplate(const QByteArray &content);

    // Lives as long as the test object, so files stay from one row to the next and tests that
    // create special files give them names of their own.
    QTemporaryDir _dir;
    QString _templatePath;
};

void TestComposer::init()
{
    QVERIFY(_dir.isValid());
    // The brackets and the bar show where each value begins and ends, so an empty service name or
    // number is still visible, as in "[|17]".
    _templatePath = writeTemplate("[_SERVICE_|_NUMBER_]");
}

QString TestComposer::writeTemplate(const QByteArray &content)
{
    const QString path = _dir.filePath(QStringLiteral("ticket.html"));
    QFile file(path);
    // A null path would make setPage() fall back to the built-in template, so a failed write shows
    // up as a wrong page in the caller. Truncating matters because a shorter template may follow a
    // longer one.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return QString();
    file.write(content);
    // The QFile closes as it goes out of scope, which flushes the content before the caller reads
    // the path.
    return path;
}

void TestComposer::ticketNumber_data()
{
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<QString>("number");
    QTest::addColumn<QString>("error");

    // The value in the message is written anew from the parsed number, not copied from the
    // payload: 1e20 is reported as 1e+20.
    const QString notWhole = QStringLiteral("\"client_id\" %1 is not a whole number from "
                                            "-2147483648 to 2147483647: the ticket shows 0");
    const QString noNumber
        = QStringLiteral("\"client_id\" %1 is neither a number nor a text: the ticket shows no "
                         "number");
    QTest::newRow("whole number") << QByteArray("17") << "17"
                                  << "";
    QTest::newRow("negative number") << QByteArray("-3") << "-3"
                                     << "";
    QTest::newRow("zero") << QByteArray("0") << "0"
                          << "";
    QTest::newRow("17.0 is whole") << QByteArray("17.0") << "17"
                                   << "";
    QTest::newRow("string kept unchanged") << QByteArray("\"A-17\"") << "A-17"
                                           << "";
    QTest::newRow("empty string") << QByteArray("\"\"") << ""
                                  << "";
    QTest::newRow("fraction gives 0") << QByteArray("17.5") << "0" << notWhole.arg("17.5");
    // One above the largest 32-bit signed integer, 2147483647. The lower limit, -2147483648, is
    // tested below as a value that still fits.
    QTest::newRow("2^31 is out of range, gives 0")
        << QByteArray("2147483648") << "0" << notWhole.arg("2147483648");
    QTest::newRow("1e20 gives 0") << QByteArray("1e20") << "0" << notWhole.arg("1e+20");
    QTest::newRow("-2^31 is in range") << QByteArray("-2147483648") << "-2147483648"
                                       << "";
    // A value of the wrong type leaves the number empty, while a number that does not fit becomes
    // 0. The message quotes the value as compact JSON.
    QTest::newRow("true gives empty") << QByteArray("true") << "" << noNumber.arg("true");
    QTest::newRow("null gives empty") << QByteArray("null") << "" << noNumber.arg("null");
    QTest::newRow("array gives empty") << QByteArray("[17]") << "" << noNumber.arg("[17]");
    QTest::newRow("object gives empty")
        << QByteArray(R"({"n":17})") << "" << noNumber.arg(R"({"n":17})");
}

// The number's rule stands; a value it turns into 0 or nothing is named.
void TestComposer::ticketNumber()
{
    QFETCH(QByteArray, clientId);
    QFETCH(QString, number);
    QFETCH(QString, error);

    Print print;
    TestSupport::MessageRecorder log;
    // The request counts as a success even when its number is unusable: the ticket is still made
    // and the problem only logged.
    QCOMPARE(print.setPage(request("\"Cashier\"", clientId), _templatePath), false);
    QCOMPARE(print.page, QStringLiteral("[Cashier|%1]").arg(number));
    // A row with an empty error demands that no ERR message comes at all, so a good number must
    // not be reported.
    QCOMPARE(log.texts(QStringLiteral("ERR")),
             error.isEmpty() ? QStringList() : QStringList{error});
}

void TestComposer::payloadShape_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("page");

    // A missing client_id gives an empty number, not the 0 of a number out of range.
    QTest::newRow("client_id absent")
        << QByteArray(R"({"data":{"title":"Cashier","property":{}}})") << "[Cashier|]";
    QTest::newRow("property absent")
        << QByteArray(R"({"data":{"title":"Cashier"}})") << "[Cashier|]";
    QTest::newRow("title not a string")
        << QByteArray(R"({"data":{"title":5,"property":{"client_id":17}}})") << "[|17]";
    QTest::newRow("data not an object") << QByteArray(R"({"data":"Cashier"})") << "[|]";
    QTest::newRow("other members ignored") << QByteArray(
        R"({"x":1,"data":{"y":[1],"title":"Cashier","property":{"z":{},"client_id":17}}})")
                                           << "[Cashier|17]";
    // Payloads that are no JSON object still give a page with both values empty, and setPage()
    // still reports success.
    QTest::newRow("plain text, not JSON") << QByteArray("Cashier 17") << "[|]";
    QTest::newRow("empty payload") << QByteArray() << "[|]";
    // The request inside the array is a good one, but it is not looked for there.
    QTest::newRow("top-level array") << QByteArray("[" + cashier17 + "]") << "[|]";
    // Only the last byte is missing, yet nothing of the title or number is used: JSON that does
    // not parse to its end counts as empty.
    QTest::newRow("truncated JSON") << cashier17.left(cashier17.size() - 1) << "[|]";
    QTest::newRow("UTF-8 service name") << request("\"Касса\"", "17") << "[Касса|17]";
}

void TestComposer::payloadShape()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, page);

    Print print;
    QCOMPARE(print.setPage(payload, _templatePath), false);
    QCOMPARE(print.page, page);
}

void TestComposer::placeholderInTitle_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QString>("page");

    // Replacing one placeholder after another over the whole text would turn this into "[No
    // 17|17]". The expected page holds only if inserted values are not searched again.
    QTest::newRow("_NUMBER_ in the title stays")
        << QByteArray("\"No _NUMBER_\"") << "[No _NUMBER_|17]";
    QTest::newRow("_DATE_ in the title stays") << QByteArray("\"_DATE_\"") << "[_DATE_|17]";
    QTest::newRow("_TIME_ in the title stays") << QByteArray("\"_TIME_\"") << "[_TIME_|17]";
    QTest::newRow("_SERVICE_ in the title stays")
        << QByteArray("\"_SERVICE_\"") << "[_SERVICE_|17]";
    QTest::newRow("two in the title stay")
        << QByteArray("\"_NUMBER_ and _TIME_\"") << "[_NUMBER_ and _TIME_|17]";
}

// What a request brings is printed as sent, never expanded.
void TestComposer::placeholderInTitle()
{
    QFETCH(QByteArray, title);
    QFETCH(QString, page);

    Print print;
    QCOMPARE(print.setPage(request(title, "17"), _templatePath), false);
    QCOMPARE(print.page, page);
}

void TestComposer::cutAtWholeCharacters_data()
{
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("error");

    const QString smile = QStringLiteral("\U0001F600");
    const QString w199(199, QLatin1Char('W'));
    QTest::newRow("200 letters stay")
        << QString(200, QLatin1Char('W')) << QString(200, QLatin1Char('W')) << "";
    // These are 400 UTF-16 units in the QString, so the limit of 200 counts whole code points and
    // not units.
    QTest::newRow("200 emoji stay") << smile.repeated(200) << smile.repeated(200) << "";
    // 199 letters and two emoji make 201 characters. The first emoji is kept whole as the 200th; a
    // cut at 200 UTF-16 units would leave half of its surrogate pair.
    QTest::newRow("the 200th character is an emoji")
        << w199 + smile + smile << w199 + smile << "service name cut to 200 of its 201 characters";
    // The letter e is the 200th character and its combining accent the 201st. Cutting between them
    // would print a bare e, so both go and 199 remain.
    QTest::newRow("an accent is not cut from its letter") << w199
            + QStringLiteral("e\u0301") << w199 << "service name cut to 199 of its 201 characters";
}

void TestComposer::cutAtWholeCharacters()
{
    QFETCH(QString, title);
    QFETCH(QString, shown);
    QFETCH(QString, error);

    Print print;
    TestSupport::MessageRecorder log;
    QCOMPARE(print.setPage(TestSupport::ticketRequest(title, 17), _templatePath), false);
    QCOMPARE(print.page, QStringLiteral("[%1|17]").arg(shown));
    QCOMPARE(log.texts(QStringLiteral("ERR")),
             error.isEmpty() ? QStringList() : QStringList{error});
}

void TestComposer::markupIsPrintedAsText_data()
{
    QTest::addColumn<QByteArray>("title");
    QTest::addColumn<QByteArray>("clientId");
    QTest::addColumn<QString>("printed");

    QTest::newRow("image in the title")
        << QByteArray(R"("<img src=\"//host/share/x.png\">")") << QByteArray("17")
        << R"([<img src="//host/share/x.png">|17])";
    // The entity must read back as the five characters it was sent as, so its ampersand has to be
    // escaped too, not only the angle brackets.
    QTest::newRow("bold and entity in the title")
        << QByteArray(R"("<b>A</b> &amp; B")") << QByteArray("17") << "[<b>A</b> &amp; B|17]";
    QTest::newRow("image in the ticket number")
        << QByteArray("\"Cashier\"") << QByteArray(R"("<img src='/etc/x.png'>")")
        << "[Cashier|<img src='/etc/x.png'>]";
}

void TestComposer::markupIsPrintedAsText()
{
    QFETCH(QByteArray, title);
    QFETCH(QByteArray, clientId);
    QFETCH(QString, printed);

    Print print;
    QCOMPARE(print.setPage(request(title, clientId), _templatePath), false);

    QTextDocument document;
    // Parsing the page as HTML undoes the escaping, so the plain text equals what was sent only if
    // no part of it was taken as markup.
    document.setHtml(print.page);
    QCOMPARE(document.toPlainText(), printed);
    // The template from init() has no tags of its own, so a < in the page could only come from the
    // request.
    QVERIFY2(!print.page.contains(QLatin1Char('<')), qPrintable(print.page));
}

void TestComposer::templateText_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("page");

    // Line ends are turned into LF while reading, so a template saved with CR LF gives the same
    // page as one saved with LF.
    QTest::newRow("no placeholders, CR LF read as LF")
        << QByteArray("<p>Hello</p>\r\n<p>World</p>\r\n") << "<p>Hello</p>\n<p>World</p>\n";
    QTest::newRow("placeholder twice") << QByteArray("_NUMBER_ and _NUMBER_") << "17 and 17";
    QTest::newRow("lower-case placeholders stay")
        << QByteArray("_service_ _number_ _date_ _time_") << "_service_ _number_ _date_ _time_";
    // The first three bytes are the byte-order mark. They must not reach the page, where they
    // would stand before the first letter.
    QTest::newRow("UTF-8 with byte-order mark")
        << QByteArray("\xEF\xBB\xBF\xD0\x9D\xD0\xBE\xD0\xBC\xD0\xB5\xD1\x80 _NUMBER_")
        << "Номер 17";
    QTest::newRow("template markup kept") << QByteArray("<img src=\"./data/icon.svg\">_SERVICE_")
                                          << "<img src=\"./data/icon.svg\">Cashier";
    // An existing empty file is a valid template and gives an empty page; the built-in one does
    // not take its place.
    QTest::newRow("empty template") << QByteArray() << "";
}

void TestComposer::templateText()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, page);

    Print print;
    QCOMPARE(print.setPage(cashier17, writeTemplate(content)), false);
    QCOMPARE(print.page, page);
}

void TestComposer::dateAndTime()
{
    Print print;
    // The two readings enclose the one made in setPage(). The ticket drops the milliseconds, so a
    // reading at 12:00:05.700 is printed as 12:00:05, earlier than the moment before the call.
    const QDateTime before = QDateTime::currentDateTime();
    QCOMPARE(print.setPage(cashier17, writeTemplate("_DATE_|_TIME_")), false);
    const QDateTime after = QDateTime::currentDateTime();

    const QStringList parts = print.page.split(QLatin1Char('|'));
    QCOMPARE(parts.size(), 2);
    const QDateTime printed(QDate::fromString(parts.at(0), QStringLiteral("dd.MM.yyyy")),
                            QTime::fromString(parts.at(1), QStringLiteral("hh:mm:ss")));
    QVERIFY2(printed.isValid(), qPrintable(print.page));
    // Whole seconds on the ticket; a second either side allows for midnight.
    QVERIFY(printed >= before.addSecs(-1) && printed <= after.addSecs(1));
}

// At midnight two readings could give the old date with the new time. Run in
// a child process whose wall clock steps one second per reading, starting at
// 23:59:59: one reading for both gives a moment at or after that second.
void TestComposer::oneClockReading()
{
#ifndef STEPPING_CLOCK_LIBRARY
    QSKIP("the stepping clock is built on Linux only");
#else
    const QDateTime lastSecond(QDate(2030, 6, 30), QTime(23, 59, 59));
    // The same function runs in both processes, and this variable tells them apart. The parent,
    // where it is not set, starts the child, checks its result and returns.
    if (qEnvironmentVariableIsEmpty("STEPPING_CLOCK_START")) {
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // The dynamic linker reads LD_PRELOAD only when a process starts, so the clock cannot be
        // put into the process already running.
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(STEPPING_CLOCK_LIBRARY));
        // Being set at all is what sends the child past this branch. It puts in the real starting
        // second itself, just before calling setPage().
        env.insert(QStringLiteral("STEPPING_CLOCK_START"), QStringLiteral("0"));
        // A sanitizer runtime need not come first for this test.
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS"))
                       + QStringLiteral(":verify_asan_link_order=0"));
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("oneClockReading")});
        QVERIFY(child.waitForFinished(60000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 output.constData());
        // A skipped test also ends with exit code 0, so the child's output must show that this one
        // really passed.
        QVERIFY2(output.contains("PASS   : TestComposer::oneClockReading()"), output.constData());
        return;
    }

    // Written before the clock is set, so that no work on the file comes between the chosen second
    // and setPage().
    const QString path = writeTemplate("_DATE_|_TIME_");
    Print print;
    qputenv("STEPPING_CLOCK_START", QByteArray::number(lastSecond.toSecsSinceEpoch()));
    QCOMPARE(print.setPage(cashier17, path), false);
    const QDateTime after = QDateTime::currentDateTime();
    // Guards against a test that proves nothing: with an ordinary clock, both values would nearly
    // always come from the same second.
    QVERIFY2(after >= lastSecond.addSecs(1), "the clock does not step: not preloaded");

    const QStringList parts = print.page.split(QLatin1Char('|'));
    QCOMPARE(parts.size(), 2);
    const QDateTime printed(QDate::fromString(parts.at(0), QStringLiteral("dd.MM.yyyy")),
                            QTime::fromString(parts.at(1), QStringLiteral("hh:mm:ss")));
    // With two readings, the date 30.06.2030 from the first and the time 00:00:00 from the second
    // would give a moment almost a day before lastSecond. Time first and date second would give
    // 23:59:59 on 1 July, past the later reading. Either mix falls outside this range.
    QVERIFY2(printed >= lastSecond && printed < after, qPrintable(print.page));
#endif
}

void TestComposer::logsTheRequest()
{
    Print print;
    // ignoreMessage() also fails the test if the message never comes, so these calls demand the
    // four debug messages as well as hiding them.
    QTest::ignoreMessage(QtDebugMsg, "setPage()");
    QTest::ignoreMessage(
        QtDebugMsg, QRegularExpression(R"(^jsonObject QJsonObject\(.*"title":"Cashier".*\)$)"));
    QTest::ignoreMessage(QtDebugMsg, "serviceName \"Cashier\"");
    QTest::ignoreMessage(QtDebugMsg, "clientId \"17\"");
    QCOMPARE(print.setPage(cashier17, _templatePath), false);
}

// Only a path that is empty or names no existing file leads to the built-in template. One that
// exists but cannot be read is refused, as templateNotOpened() checks.
void TestComposer::builtInTemplate_data()
{
    QTest::addColumn<QString>("path");

    QTest::newRow("empty path") << QString();
    QTest::newRow("missing file") << _dir.filePath(QStringLiteral("missing.html"));
    QTest::newRow("relative missing file") << QStringLiteral("no-such-dir/index.html");
}

void TestComposer::builtInTemplate()
{
    QFETCH(QString, path);

    Print print;
    QTest::ignoreMessage(QtDebugMsg, "set default template file :/index.html");
    QCOMPARE(print.setPage(cashier17, path), false);

    for (const char *placeholder : {"_SERVICE_", "_NUMBER_", "_DATE_", "_TIME_"})
        QVERIFY2(!print.page.contains(QLatin1String(placeholder)), placeholder);
    // The first line must end in a bare LF, and no CR may follow anywhere, so the built-in
    // template gets the same line ends as one read from a file.
    QVERIFY(print.page.startsWith(QLatin1String("<!DOCTYPE HTML>\n")));
    QVERIFY(!print.page.contains(QLatin1Char('\r')));
    QVERIFY(print.page.contains(QLatin1String(">Cashier</p>")));
    QVERIFY(print.page.contains(QLatin1String(">17</p>")));
    QVERIFY(print.page.contains(QStringLiteral("Ваш номер очереди")));
    QVERIFY(print.page.contains(QStringLiteral("Дата и время регистрации")));
    // Date and time must stand in one paragraph with two spaces between them. Only their form is
    // checked, as the moment itself is not known here.
    QVERIFY(
        QRegularExpression(QStringLiteral(">\\d\\d\\.\\d\\d\\.\\d{4}  \\d\\d:\\d\\d:\\d\\d</p>"))
            .match(print.page)
            .hasMatch());
}

void TestComposer::templateNotOpened_data()
{
    QTest::addColumn<QString>("kind");

    QTest::newRow("directory") << "directory";
    QTest::newRow("socket file") << "socket";
    QTest::newRow("file without read permission") << "unreadable";
    QTest::newRow("FIFO, whose open would block") << "fifo";
    QTest::newRow("device without end") << "device";
    QTest::newRow("file over 1 MiB") << "large";
}

// A template that exists but cannot be read must make setPage() fail and leave the last page as it
// was. Each row makes one kind of such a path first.
void TestComposer::templateNotOpened()
{
    QFETCH(QString, kind);

    QString path = _dir.filePath(QStringLiteral("template-") + kind);
    // Declared here and not in its branch, because a QLocalServer removes its socket file when it
    // closes, and the file must still exist when setPage() runs.
    QLocalServer socket;
    // For root as well: the read below is checked against the file's mode.
    const TestSupport::FilePermissionsBindRoot permissions;
    QVERIFY(permissions.active());
    if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(path));
    } else if (kind == QLatin1String("socket")) {
        // open() of a socket file fails even for root.
        socket.setSocketOptions(QLocalServer::WorldAccessOption);
        QVERIFY2(socket.listen(path), qPrintable(socket.errorString()));
    } else if (kind == QLatin1String("fifo")) {
        // Nothing writes to this FIFO, so a plain blocking open for reading would wait without end
        // and hang the test.
        QCOMPARE(mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    } else if (kind == QLatin1String("device")) {
        // An existing device replaces the path in the directory. Its size says nothing of how much
        // can be read, and reading until the end would not finish.
        path = QStringLiteral("/dev/zero");
    } else if (kind == QLatin1String("large")) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The placeholder's 8 bytes come on top of the full 1048576, so the file is just over the
        // limit.
        file.write("_NUMBER_" + QByteArray(1024 * 1024, ' '));
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("_NUMBER_");
        file.close();
        // The owner keeps write permission only. It is taken away after the content is written, so
        // the file is good in all but its mode.
        QVERIFY(file.setPermissions(QFileDevice::WriteOwner));
    }
    // If the path did not exist, setPage() would use the built-in template and the row would test
    // another case.
    QVERIFY(QFile::exists(path));

    Print print;
    // A good request comes first, so that there is a page to keep. The next one differs in both
    // title and number, so any trace of it would show.
    QCOMPARE(print.setPage(cashier17, _templatePath), false);
    const QString previous = print.page;

    bool failed = false;
    {
        TestSupport::MessageRecorder log;
        failed = print.setPage(request("\"Other\"", "18"), path);
        QVERIFY2(log.lines().contains(QStringLiteral("ERR: file not open")),
                 qPrintable(log.lines().join(QLatin1Char('\n'))));
        // One more line names the file and the reason.
        const QString reasonLine = QStringLiteral("ERR: template not read: \"%1\": ")
                                       .arg(QFileInfo(path).absoluteFilePath());
        // The reason after the path depends on the kind and is not compared; just one line may
        // name this file.
        QCOMPARE(log.lines().filter(reasonLine).size(), 1);
        QVERIFY(!log.lines().contains(
            QStringLiteral("default: set default template file :/index.html")));
    }
    QCOMPARE(failed, true);
    QCOMPARE(print.page, previous);
}

void TestComposer::templateNotUsable_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("reason");

    const QByteArray table = "<table><tr><td>";
    const QByteArray tableEnd = "</td></tr></table>";
    // This breaks both limits, the number of tables and their depth, but only the number is
    // reported.
    QTest::newRow("3000 nested tables")
        << table.repeated(3000) + "_NUMBER_" + tableEnd.repeated(3000) << "Cashier"
        << "it holds 3000 tables, more than 256";
    // Nine tables are far below 256, so the depth alone decides, one level over the limit.
    QTest::newRow("tables 9 deep")
        << table.repeated(9) + "_NUMBER_" + tableEnd.repeated(9) << "Cashier"
        << "its tables nest 9 deep, more than 8";
    // 116,508 placeholders of 9 characters, each filled with 200: never built.
    QTest::newRow("1 MiB of _SERVICE_, a title of 200")
        << QByteArray("_SERVICE_").repeated(1024 * 1024 / 9) << QString(200, QLatin1Char('W'))
        << "the ticket would hold more than 1048576 characters";
    // The template is only 47,700 bytes, but 5300 times 200 characters make 1,060,000, just over
    // 1,048,576. The length of the filled ticket counts, not that of the file.
    QTest::newRow("a title that makes the ticket too long")
        << QByteArray("_SERVICE_").repeated(5300) << QString(200, QLatin1Char('W'))
        << "the ticket would hold more than 1048576 characters";
}

// Read, but too large to lay out: refused as a template that cannot be read is.
void TestComposer::templateNotUsable()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, title);
    QFETCH(QString, reason);

    Print print;
    QCOMPARE(print.setPage(cashier17, _templatePath), false);
    const QString previous = print.page;
    const QString path = writeTemplate(content);
    TestSupport::MessageRecorder log;
    QCOMPARE(print.setPage(TestSupport::ticketRequest(title, 18), path), true);
    QCOMPARE(print.page, previous);
    QStringList errors = log.texts(QStringLiteral("ERR"));
    errors.removeAll(QStringLiteral("service name cut to 200 of its 200 characters"));
    // The exact reason comes first, then the general message that setPage() also logs for a
    // template it cannot open.
    QCOMPARE(errors,
             (QStringList{QStringLiteral("template not usable: \"%1\": %2")
                              .arg(QFileInfo(path).absoluteFilePath(), reason),
                          QStringLiteral("file not open")}));
}

// An image the ticket cannot hold is named with its reason, and left out.
void TestComposer::imageLeftOut()
{
    const QString logo = _dir.filePath(QStringLiteral("logo.svg"));
    // mkfifo() fails if the path exists, so whatever stands there is removed first.
    QVERIFY(QFile::remove(logo) || !QFile::exists(logo));
    QCOMPARE(mkfifo(QFile::encodeName(logo).constData(), 0600), 0);
    const QString svg = _dir.filePath(QStringLiteral("huge.svg"));
    QFile file(svg);
    QVERIFY(file.open(QIODevice::WriteOnly));
    // The file is tiny, but the size it declares is 400,000,000 pixels, over both limits. The size
    // has to be judged before the image is drawn.
    file.write(R"(<svg xmlns="http://www.w3.org/2000/svg" width="20000" height="20000"/>)");
    file.close();
    const TicketJob job = composeTicket(
        cashier17,
        writeTemplate(QStringLiteral("<img src=\"%1\"><img src=\"%2\"><img src=\"%3\">_NUMBER_")
                          .arg(logo, svg, _dir.filePath(QStringLiteral("missing.png")))
                          .toUtf8()));
    // Problems with images do not stop the ticket: it is composed without them, and the problems
    // are listed in the order of the images in the template.
    QVERIFY(job.composed);
    QCOMPARE(job.imageProblems(),
             (QStringList{
                 QStringLiteral("ticket image \"%1\" left out (%1): not a regular file").arg(logo),
                 QStringLiteral("ticket image \"%1\" left out (%1): 20000 x 20000 pixels, more "
                                "than 8192 on a side or 16777216 in all")
                     .arg(svg),
                 QStringLiteral("ticket image \"%1\" not found (%1): the ticket shows an empty "
                                "box in its place")
                     .arg(_dir.filePath(QStringLiteral("missing.png")))}));
}

void TestComposer::templateReadAnewForEveryRequest()
{
    Print print;
    QCOMPARE(print.setPage(cashier17, writeTemplate("first _NUMBER_")), false);
    QCOMPARE(print.page, QStringLiteral("first 17"));
    // Both templates have the same path, so a composer that kept the content by path would print
    // "first 17" again.
    QCOMPARE(print.setPage(cashier17, writeTemplate("second _NUMBER_")), false);
    QCOMPARE(print.page, QStringLiteral("second 17"));
}

void TestComposer::jobNamesEachProblem_data()
{
    QTest::addColumn<QByteArray>("payload");
    QTest::addColumn<QString>("templateKind"); // "file", "directory"
    QTest::addColumn<bool>("composed");
    QTest::addColumn<QStringList>("problems");

    const QString serviceCut = QStringLiteral("service name cut to 200 of its 250 characters");
    QTest::newRow("plain request") << cashier17 << "file" << true << QStringList();
    // One byte over the limit is enough. The ticket is not composed and this is the only problem,
    // so the spaces are not also reported as a bad request.
    QTest::newRow("too large: refused unparsed")
        << QByteArray(MaxRequestBytes + 1, ' ') << "file" << false
        << QStringList{QStringLiteral("request too large: %1 bytes").arg(MaxRequestBytes + 1)};
    // The title stands outside a "data" object and is not used. The request is named as a problem,
    // but a ticket is composed all the same.
    QTest::newRow("no data object")
        << QByteArray("{\"title\": \"Cashier\"}") << "file" << true
        << QStringList{QStringLiteral("not a ticket request: no \"data\" object")};
    QTest::newRow("service name cut") << request('"' + QByteArray(250, 'S') + '"', "17") << "file"
                                      << true << QStringList{serviceCut};
    // Problems add up in the order they are met: the cut of the name is kept in the list although
    // the template then stops the ticket.
    QTest::newRow("template a directory, after the cut")
        << request('"' + QByteArray(250, 'S') + '"', "17") << "directory" << false
        << QStringList{serviceCut,
                       QStringLiteral("template not read: \"%dir\": not a regular file")};
    // A relative image path is resolved against the current directory. The message gives it both
    // as written in the template and in full.
    QTest::newRow("missing image")
        << cashier17 << "image" << true
        << QStringList{QStringLiteral("ticket image \"nowhere/logo.png\" not found "
                                      "(%cwd/nowhere/logo.png): the ticket shows an empty box in "
                                      "its place")};
}

// composeTicket returns each problem with the text the log gives it, and
// logs nothing itself.
void TestComposer::jobNamesEachProblem()
{
    QFETCH(QByteArray, payload);
    QFETCH(QString, templateKind);
    QFETCH(bool, composed);
    QFETCH(QStringList, problems);

    QString path = _templatePath;
    // The directory itself serves as the template path, since it exists and is not a regular file.
    if (templateKind == QLatin1String("directory"))
        path = _dir.path();
    else if (templateKind == QLatin1String("image"))
        path = writeTemplate("<img src=\"nowhere/logo.png\">_NUMBER_");
    for (QString &problem : problems) {
        // The rows write %dir and %cwd where a path belongs that differs from run to run; both are
        // filled in here before comparing.
        problem.replace(QStringLiteral("%dir"), QFileInfo(_dir.path()).absoluteFilePath());
        problem.replace(QStringLiteral("%cwd"), QDir::currentPath());
    }

    // The recorder starts after the template is written, so it holds only what composeTicket()
    // might log, which must be nothing.
    TestSupport::MessageRecorder recorder;
    const TicketJob job = composeTicket(payload, path);
    QCOMPARE(recorder.lines(), QStringList());
    QCOMPARE(job.composed, composed);
    QCOMPARE(job.problems(), problems);
}

void TestComposer::jobOfAGoodRequest()
{
    const QString logo = _dir.filePath(QStringLiteral("logo.png"));
    // A logo that can be drawn: an empty file would be left out.
    QImage picture(189, 37, QImage::Format_RGB32);
    // A new QImage has undefined pixels, so it is filled before it is saved.
    picture.fill(Qt::black);
    QVERIFY(picture.save(logo, "PNG"));
    Utils settings;
    settings.templatePath = writeTemplate("<img src='" + logo.toUtf8() + "'>[_SERVICE_|_NUMBER_]");
    // This overload takes the template path from the settings instead of as an argument.
    const TicketJob job = composeTicket(request("\"Loans\"", "42"), settings);

    QVERIFY(job.composed);
    QVERIFY(!job.tooLarge);
    QVERIFY(!job.builtInTemplate);
    QCOMPARE(job.templatePath, settings.templatePath);
    // Counts the bytes of the template file as read, not of the filled page.
    QCOMPARE(job.templateBytes, QFileInfo(settings.templatePath).size());
    QCOMPARE(job.serviceName, QStringLiteral("Loans"));
    QCOMPARE(job.ticketNumber, QStringLiteral("42"));
    QCOMPARE(job.html, QStringLiteral("<img src='%1'>[Loans|42]").arg(logo));
    QCOMPARE(job.title, QStringLiteral("ticket 42"));
    QCOMPARE(job.images.size(), 1);
    QCOMPARE(job.images.constFirst().source, logo);
    QVERIFY(job.images.constFirst().found);
    // The list covers the image as well, so the logo must have been read without complaint and not
    // merely found.
    QCOMPARE(job.problems(), QStringList());
}

// The form with a GUI application is needed because QTextDocument works with fonts, which a plain
// QCoreApplication does not provide.
QTEST_MAIN(TestComposer)
#include "tst_composer.moc"
