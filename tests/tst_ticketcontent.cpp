// What goes into a ticket's document: the request's values put into the
// template (one pass, whole characters, escaped), the images and style
// sheets it names (read and decoded only within their caps), and the caps
// on the work of laying the ticket out.

#include "resources/ticketfont.h"
#include "ticket/composer.h"
#include "ticket/imagecache.h"
#include "ticket/ticketdocument.h"
#include "ticket/tickettext.h"

#include "tests/harness/support.h"

#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextFragment>
#include <QTextImageFormat>

#include <sys/stat.h>

namespace {

// In the order service name, number, date, time. The expected texts of fillOnePass_data() contain
// these values, so the two change together.
const TicketFields Fields{QStringLiteral("Cashier"), QStringLiteral("17"),
                          QStringLiteral("18.12.2026"), QStringLiteral("09:30:00")};

bool writeBytes(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
}

// A BMP: of the same size in bytes whatever its colour.
QByteArray bmpBytes(QColor colour, int height = 8)
{
    // Without compression the size follows from the dimensions alone: red and blue at 8 x 8 give
    // equally long files, and a height of 9 gives a longer one. readAgainOnlyWhenChanged() depends
    // on both.
    QImage image(8, height, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "BMP");
    return bytes;
}

// One flat colour compresses to very little, so even 4096 x 4000 pixels stay far below the cap on
// a file's bytes, and a test can reach the caps on pixels instead.
QByteArray pngBytes(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::black);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

// Each arg() call replaces both places of its marker, so the rectangle covers the whole picture. A
// file of some hundred bytes can thus declare any size, 20000 x 20000 included.
QByteArray svgBytes(int width, int height)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\">"
                          "<rect width=\"%1\" height=\"%2\" fill=\"#000\"/></svg>")
        .arg(width)
        .arg(height)
        .toUtf8();
}

// With n = 2 the result is open, open, inner, close, close.
QByteArray nested(const QByteArray &open, const QByteArray &inner, const QByteArray &close, int n)
{
    return open.repeated(n) + inner + close.repeated(n);
}

} // namespace

// The tests call the ticket code directly, without an agent or a broker. They share one temporary
// directory that is not emptied between rows, so each row that makes a file needs a name no other
// row uses.
class TestTicketContent : public QObject
{
    Q_OBJECT

private slots:
    void init();

    void fillOnePass_data();
    void fillOnePass();
    void fillRefusesWhatIsTooLong();
    void cutAtWholeCharacters_data();
    void cutAtWholeCharacters();
    void quoteStaysInItsAttribute_data();
    void quoteStaysInItsAttribute();
    void imageWithinCaps_data();
    void imageWithinCaps();
    void styleSheetWithinCaps();
    void imagesOfOneTicket();
    void layoutWithinCaps_data();
    void layoutWithinCaps();
    void readAgainOnlyWhenChanged_data();
    void readAgainOnlyWhenChanged();
    void fontIsTheTicketsUnlessTheTemplateNamesOne_data();
    void fontIsTheTicketsUnlessTheTemplateNamesOne();

private:
    QTemporaryDir _dir;
};

// Qt Test runs this before each test function and each data row. Without the directory, the file
// tests would fail later with misleading reasons.
void TestTicketContent::init()
{
    QVERIFY(_dir.isValid());
}

void TestTicketContent::fillOnePass_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("service");
    QTest::addColumn<QString>("filled");

    QTest::newRow("all four") << "_SERVICE_|_NUMBER_|_DATE_|_TIME_"
                              << "Cashier"
                              << "Cashier|17|18.12.2026|09:30:00";
    // Each placeholder needs both of its own underscores: the two in the middle close the first
    // and open the second.
    QTest::newRow("twice, side by side") << "_NUMBER__NUMBER_"
                                         << "Cashier"
                                         << "1717";
    QTest::newRow("a placeholder in the value stays") << "[_SERVICE_] _NUMBER_"
                                                      << "_NUMBER_ and _TIME_"
                                                      << "[_NUMBER_ and _TIME_] 17";
    // Putting "B" in place of _SERVICE_ joins "_NUM", "B" and "ER_" into "_NUMBER_". It must stay
    // as it is, because text already put out is not searched again; a chain of replace() calls
    // would turn it into 17.
    QTest::newRow("a value that completes a placeholder around it") << "_NUM_SERVICE_ER_"
                                                                    << "B"
                                                                    << "_NUMBER_";
    // The first underscore starts no placeholder, as "__NUMBER" does not match one, so it is
    // copied and the search goes on at the next character.
    QTest::newRow("underscores around") << "__NUMBER__"
                                        << "Cashier"
                                        << "_17_";
    QTest::newRow("cut short at the end") << "_NUMBER"
                                          << "Cashier"
                                          << "_NUMBER";
    QTest::newRow("lower case stays") << "_number_"
                                      << "Cashier"
                                      << "_number_";
    QTest::newRow("empty") << ""
                           << "Cashier"
                           << "";
}

void TestTicketContent::fillOnePass()
{
    QFETCH(QString, text);
    QFETCH(QString, service);
    QFETCH(QString, filled);

    TicketFields fields = Fields;
    fields.serviceName = service;
    // Filled beforehand to show that the result is replaced, not appended to; the "empty" row
    // shows that even an empty text clears it.
    QString result = QStringLiteral("old");
    QVERIFY(fillPlaceholders(text, fields, 1000, &result));
    QCOMPARE(result, filled);
}

// The length is known before anything is built: exactly the limit fits.
void TestTicketContent::fillRefusesWhatIsTooLong()
{
    TicketFields fields = Fields;
    fields.serviceName = QString(200, QLatin1Char('W'));
    // The template has 9 x 1000 + 1 = 9001 characters, and filled it has 200 x 1000 + 1 = 200001.
    // The limit applies to the filled length.
    const QString text = QStringLiteral("_SERVICE_").repeated(1000) + QStringLiteral("!");
    QString result;
    // One character short of what is needed: the call fails and puts no partial text into the
    // result.
    QVERIFY(!fillPlaceholders(text, fields, 200 * 1000, &result));
    QVERIFY(result.isEmpty());
    QVERIFY(fillPlaceholders(text, fields, 200 * 1000 + 1, &result));
    QCOMPARE(result.size(), 200 * 1000 + 1);
}

// Two rules work together. Length and limit count code points, neither UTF-16 units nor visible
// characters; the cut then moves back if it would split what a reader sees as one character. The
// last column is the length of the whole value, not of what is left after the cut.
void TestTicketContent::cutAtWholeCharacters_data()
{
    QTest::addColumn<QString>("value");
    QTest::addColumn<int>("limit");
    QTest::addColumn<QString>("cut");
    QTest::addColumn<int>("characters");

    // One code point in two UTF-16 units. The flag below is two code points, each again a pair of
    // surrogates, so four units in all.
    const QString smile = QStringLiteral("\U0001F600");
    const QString flag = QStringLiteral("\U0001F1FA\U0001F1E6");
    QTest::newRow("short enough") << "Cashier" << 7 << "Cashier" << 7;
    QTest::newRow("letters") << "Cashier" << 4 << "Cash" << 7;
    // Seven UTF-16 units but five characters. The limit of 4 keeps "WWW" and one emoji, which is
    // five units.
    QTest::newRow("a pair of surrogates is one character")
        << QString(3, QLatin1Char('W')) + smile + smile << 4 << QString(3, QLatin1Char('W')) + smile
        << 5;
    QTest::newRow("emoji only") << smile.repeated(5) << 5 << smile.repeated(5) << 5;
    // The accent is a code point of its own, so the count is 6. A cut at 4 would fall between "e"
    // and its accent, so the letter goes too and three characters remain.
    QTest::newRow("an accent stays with its letter")
        << QStringLiteral("Cafe\u0301!") << 4 << "Caf" << 6;
    // Five code points: "A" and two for each flag. A limit of 2 would end in the middle of the
    // first flag, so the cut moves back to "A".
    QTest::newRow("a flag is not halved") << "A" + flag + flag << 2 << "A" << 5;
    // A high surrogate followed by "A" forms no pair. It still counts as one, so that broken input
    // neither stops the count nor swallows its neighbour.
    QTest::newRow("a lone surrogate counts as one")
        << QString(QChar(0xD83D)) + "AB" << 2 << QString(QChar(0xD83D)) + "A" << 3;
    QTest::newRow("nothing") << "" << 0 << "" << 0;
}

void TestTicketContent::cutAtWholeCharacters()
{
    QFETCH(QString, value);
    QFETCH(int, limit);
    QFETCH(QString, cut);
    QFETCH(int, characters);

    QCOMPARE(characterCount(value), characters);
    QCOMPARE(cutToCharacters(value, limit), cut);
}

// The value used by the test holds both kinds of quote, so it could end either attribute if it
// went in unescaped.
void TestTicketContent::quoteStaysInItsAttribute_data()
{
    QTest::addColumn<QString>("html");

    QTest::newRow("single quotes") << "<img src='logo.png' alt='_SERVICE_'>";
    QTest::newRow("double quotes") << "<img src=\"logo.png\" alt=\"_SERVICE_\">";
}

// A value that tries to end its attribute changes nothing of the element.
void TestTicketContent::quoteStaysInItsAttribute()
{
    QFETCH(QString, html);

    TicketFields fields = Fields;
    // fillPlaceholders() puts values in as they are, so the escaping has to come before it.
    // Unescaped, the single-quoted row would become alt='x' width='3000..., and the element would
    // gain a width.
    fields.serviceName = ticketHtmlText(QStringLiteral("x' width='3000\" width=\"3000"));
    QString filled;
    QVERIFY(fillPlaceholders(html, fields, 1000, &filled));
    QTextDocument document;
    document.setHtml(filled);
    // An image sits in a QTextDocument as one special character with an image format, so the first
    // fragment of the first block is the image itself.
    const QTextBlock block = document.begin();
    QVERIFY(block.isValid() && !block.begin().atEnd());
    const QTextCharFormat format = block.begin().fragment().charFormat();
    QVERIFY(format.isImageFormat());
    QCOMPARE(format.toImageFormat().name(), QStringLiteral("logo.png"));
    // The property exists only when the element had a width attribute, so its absence shows that
    // the value stayed inside alt.
    QVERIFY2(!format.toImageFormat().hasProperty(QTextFormat::ImageWidth), qPrintable(filled));
    // Checked directly as well: the five characters with a meaning in HTML are replaced, the
    // ampersand among them.
    QCOMPARE(ticketHtmlText(QStringLiteral("<a href='x'>&\"")),
             QStringLiteral("&lt;a href=&#39;x&#39;&gt;&amp;&quot;"));
}

void TestTicketContent::imageWithinCaps_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("problem");
    QTest::addColumn<QSize>("size");

    QTest::newRow("PNG of 189 x 37") << "png"
                                     << "" << QSize(189, 37);
    QTest::newRow("SVG of 189 x 37") << "svg"
                                     << "" << QSize(189, 37);
    // The file's content decides how it is decoded, not its suffix.
    QTest::newRow("PNG in a file named .svg") << "png as svg"
                                              << "" << QSize(189, 37);
    QTest::newRow("PNG as a data: URL") << "data png"
                                        << "" << QSize(189, 37);
    QTest::newRow("SVG of 20000 x 20000 px")
        << "huge svg"
        << "20000 x 20000 pixels, more than 8192 on a side or 16777216 in all" << QSize();
    QTest::newRow("SVG of 20000 x 20000 px as a data: URL")
        << "data huge svg"
        << "20000 x 20000 pixels, more than 8192 on a side or 16777216 in all" << QSize();
    // Only 9000 pixels in all, far below 16777216: this row reaches the cap on a side alone.
    QTest::newRow("PNG of 9000 x 1 px") << "wide png"
                                        << "9000 x 1 pixels, more than 8192 on a side or "
                                           "16777216 in all"
                                        << QSize();
    QTest::newRow("FIFO") << "fifo"
                          << "not a regular file" << QSize();
    QTest::newRow("link to a FIFO") << "link to fifo"
                                    << "not a regular file" << QSize();
    QTest::newRow("directory") << "directory"
                               << "not a regular file" << QSize();
    // 1073741824 bytes against a cap of 4194304. The size is enough to refuse it, without reading
    // any of the content.
    QTest::newRow("1 GiB sparse file") << "sparse"
                                       << "larger than 4194304 bytes" << QSize();
    QTest::newRow("link to a 1 GiB sparse file") << "link to sparse"
                                                 << "larger than 4194304 bytes" << QSize();
    // The marker stands for the temporary directory and is filled in by imageWithinCaps() before
    // it compares.
    QTest::newRow("SVG that shows a FIFO") << "svg of fifo"
                                           << "an SVG that shows another file (\"%1/fifo\"), which "
                                              "is not read"
                                           << QSize();
    // The counterpart of the row above: a picture embedded as a data: URL needs no other file, so
    // it is allowed.
    QTest::newRow("SVG that shows a PNG of its own") << "svg of data png"
                                                     << "" << QSize(189, 37);
    QTest::newRow("compressed SVG") << "svgz"
                                    << "a compressed file (SVGZ), which is not unpacked" << QSize();
    QTest::newRow("SVG without a size") << "sizeless svg"
                                        << "it declares no size (0 x 0 pixels)" << QSize();
    QTest::newRow("no image at all") << "text"
                                     << "not an image: Unsupported image format" << QSize();
    QTest::newRow("missing") << "missing"
                             << "not found" << QSize();
}

// The image in the document's place, or an empty one and why; it is read
// once however often the document is laid out, and the layout never waits.
void TestTicketContent::imageWithinCaps()
{
    QFETCH(QString, kind);
    QFETCH(QString, problem);
    QFETCH(QSize, size);

    // The hash of the kind gives each row its own file names in the shared directory.
    const QString target = _dir.filePath(QStringLiteral("target-") + QString::number(qHash(kind)));
    const bool link = kind.startsWith(QLatin1String("link to "));
    // Any kind that mentions "svg" gets that suffix, so "png as svg" becomes a PNG under an SVG's
    // name.
    QString path = _dir.filePath(QStringLiteral("logo-%1.%2")
                                     .arg(qHash(kind))
                                     .arg(kind.contains(QLatin1String("svg")) ? "svg" : "png"));
    // Where the content goes. For a link that is the target, and the link at the path itself is
    // made once the target exists.
    const QString made = link ? target : path;
    // What the template's src names: the path, unless a data: row below puts the URL in its place
    // and makes no file.
    QString source = path;
    if (kind == QLatin1String("png") || kind == QLatin1String("png as svg")) {
        QVERIFY(writeBytes(made, pngBytes(189, 37)));
    } else if (kind == QLatin1String("wide png")) {
        QVERIFY(writeBytes(made, pngBytes(9000, 1)));
    } else if (kind == QLatin1String("svg")) {
        QVERIFY(writeBytes(made, svgBytes(189, 37)));
    } else if (kind == QLatin1String("svg of fifo")) {
        // This name must be "fifo", as the row's expected reason ends in it. The branch has to
        // stand before the one for kinds ending in "fifo", which would otherwise make the SVG's
        // own path a FIFO.
        QCOMPARE(mkfifo(QFile::encodeName(_dir.filePath(QStringLiteral("fifo"))).constData(), 0600),
                 0);
        QVERIFY(writeBytes(made,
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"189\" "
                           "height=\"37\"><image width=\"10\" height=\"10\" "
                           "xlink:href=\""
                               + QFile::encodeName(_dir.filePath(QStringLiteral("fifo")))
                               + "\"/></svg>"));
    } else if (kind == QLatin1String("svg of data png")) {
        QVERIFY(writeBytes(made,
                           "<svg xmlns=\"http://www.w3.org/2000/svg\" "
                           "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"189\" "
                           "height=\"37\"><image width=\"10\" height=\"10\" "
                           "xlink:href=\"data:image/png;base64,"
                               + pngBytes(10, 10).toBase64() + "\"/></svg>"));
    } else if (kind == QLatin1String("svgz")) {
        // gzip's header and an empty deflate stream: enough for the check.
        QVERIFY(writeBytes(made, QByteArray::fromHex("1f8b0800000000000003030000000000000000")));
    } else if (kind == QLatin1String("sizeless svg")) {
        QVERIFY(writeBytes(made, "<svg xmlns=\"http://www.w3.org/2000/svg\"/>"));
    } else if (kind == QLatin1String("huge svg")) {
        QVERIFY(writeBytes(made, svgBytes(20000, 20000)));
    } else if (kind == QLatin1String("data png")) {
        source = QStringLiteral("data:image/png;base64,") + pngBytes(189, 37).toBase64();
    } else if (kind == QLatin1String("data huge svg")) {
        source = QStringLiteral("data:image/svg+xml;base64,") + svgBytes(20000, 20000).toBase64();
    } else if (kind.endsWith(QLatin1String("fifo"))) {
        // Takes both "fifo" and "link to fifo". No writer ever opens it, so a reader that did not
        // look at the type first would block here for good.
        QCOMPARE(mkfifo(QFile::encodeName(made).constData(), 0600), 0);
    } else if (kind == QLatin1String("directory")) {
        QVERIFY(QDir().mkpath(made));
    } else if (kind.endsWith(QLatin1String("sparse"))) {
        // Resizing an empty file sets its length without writing data, so on a file system with
        // sparse files it takes hardly any space.
        QFile file(made);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(file.resize(qint64(1) << 30));
    } else if (kind == QLatin1String("text")) {
        QVERIFY(writeBytes(made, "no image"));
    }
    // "missing" has matched no branch above, so nothing lies at its path.
    if (link)
        QVERIFY(QFile::link(target, path));

    TicketDocument document;
    QString reason;
    // True for refused images too: a bad image does not refuse the ticket, its problem is recorded
    // with the resource instead.
    QVERIFY(setTicketHtml(document, QStringLiteral("<p><img src=\"%1\"></p><p>17</p>").arg(source),
                          &reason));
    // Called before the page size is set and the pages are counted, so that the images are in
    // memory when the layout asks for them.
    document.loadImages();
    document.setPageSize(QSizeF(226, 368));
    QCOMPARE(document.pageCount(), 1);
    // The second size makes the document lay itself out again. The single resource checked below
    // shows that the image was not taken in twice.
    document.setPageSize(QSizeF(200, 300));
    QCOMPARE(document.pageCount(), 1);

    QCOMPARE(document.resources().size(), 1);
    const TicketResource resource = document.resources().first();
    QCOMPARE(resource.source, source);
    QCOMPARE(resource.path, source.startsWith(QLatin1String("data:")) ? QString() : path);
    // A path in the reason is one in the test's directory.
    QCOMPARE(resource.problem,
             problem.contains(QLatin1String("%1")) ? problem.arg(_dir.path()) : problem);
    // A file that exists but is refused still counts as found, and so does a data: URL.
    QCOMPARE(resource.found, kind != QLatin1String("missing"));
    const QImage image
        = document.resource(QTextDocument::ImageResource, QUrl(source)).value<QImage>();
    // A refused or missing image leaves one pixel in its place, and the check below requires it to
    // be fully transparent, so nothing is printed there.
    QCOMPARE(image.size(), size.isValid() ? size : QSize(1, 1));
    if (!size.isValid())
        QCOMPARE(image.pixelColor(0, 0).alpha(), 0);
}

// A style sheet the template links is read as an image is: a regular file
// within a cap, never a FIFO.
void TestTicketContent::styleSheetWithinCaps()
{
    const QString fifo = _dir.filePath(QStringLiteral("style.css"));
    // The linked sheet is the one that cannot be read, while the imported one is good: the first
    // must neither block nor keep the second from being used.
    QCOMPARE(mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    const QString css = _dir.filePath(QStringLiteral("plain.css"));
    QVERIFY(writeBytes(css, "p { font-size: 30px; }"));

    TicketDocument document;
    QString reason;
    QVERIFY(setTicketHtml(document,
                          QStringLiteral("<html><head><link rel=\"stylesheet\" type=\"text/css\" "
                                         "href=\"%1\"/><style>@import url(%2);</style></head>"
                                         "<body><p>17</p></body></html>")
                              .arg(fifo, css),
                          &reason));
    // No loadImages() here: unlike images, style sheets are read while the HTML is being set, as
    // their rules are needed then.
    const QList<TicketResource> resources = document.resources();
    QCOMPARE(resources.size(), 2);
    QCOMPARE(resources.at(0).path, fifo);
    QVERIFY(resources.at(0).styleSheet);
    QCOMPARE(resources.at(0).problem, QStringLiteral("not a regular file"));
    QCOMPARE(resources.at(1).path, css);
    QCOMPARE(resources.at(1).problem, QString());
    // The size comes from plain.css, so the imported sheet was applied and not merely listed.
    QCOMPARE(document.begin().charFormat().property(QTextFormat::FontPixelSize).toInt(), 30);
}

// A ticket takes 64 images at most, and their pixels together are capped.
void TestTicketContent::imagesOfOneTicket()
{
    QString html;
    // 65 images of four pixels each: enough to go over the cap on the number, and next to nothing
    // for the cap on pixels.
    for (int i = 0; i < 65; ++i) {
        const QString path = _dir.filePath(QStringLiteral("small-%1.png").arg(i));
        QVERIFY(writeBytes(path, pngBytes(2, 2)));
        html += QStringLiteral("<img src=\"%1\">").arg(path);
    }
    // Put in front of the small ones, so they are loaded first. Each has 4096 x 4000 = 16384000
    // pixels, just within the cap for a single image.
    for (int i = 0; i < 3; ++i) {
        const QString path = _dir.filePath(QStringLiteral("large-%1.png").arg(i));
        QVERIFY(writeBytes(path, pngBytes(4096, 4000)));
        html.prepend(QStringLiteral("<img src=\"%1\">").arg(path));
    }
    TicketDocument document;
    QString reason;
    QVERIFY(setTicketHtml(document, html, &reason));
    document.loadImages();
    const QList<TicketResource> resources = document.resources();
    QCOMPARE(resources.size(), 68);
    QStringList problems;
    for (const TicketResource &resource : resources)
        problems << resource.problem;
    // Two large images make 32768000 pixels, within 33554432; a third would make 49152000 and is
    // refused. Its pixels are not added to the sum, or none of the small images after it would
    // fit.
    QStringList expected{QString(), QString(),
                         QStringLiteral("the ticket's images would have more than 33554432 "
                                        "pixels in all")};
    // The refused image does count towards the 64: three large and 61 small ones fill the number,
    // and the last four of the 65 are left over.
    for (int i = 0; i < 61; ++i)
        expected << QString();
    for (int i = 0; i < 4; ++i)
        expected << QStringLiteral("more than 64 images on one ticket");
    QCOMPARE(problems, expected);
}

// Most caps have a row at the limit and one beyond it, so a cap that is off by one shows up. The
// numbers in the reasons are part of what is tested.
void TestTicketContent::layoutWithinCaps_data()
{
    QTest::addColumn<QByteArray>("html");
    QTest::addColumn<QString>("reason");

    const QByteArray table = "<table><tr><td>";
    const QByteArray tableEnd = "</td></tr></table>";
    QTest::newRow("the built-in ticket's size")
        << QByteArray("<p>Cashier</p><p>Your number</p><p>17</p><p>18.12.2026  09:30:00</p>") << "";
    QTest::newRow("tables 8 deep") << nested(table, "17", tableEnd, 8) << "";
    QTest::newRow("tables 9 deep")
        << nested(table, "17", tableEnd, 9) << "its tables nest 9 deep, more than 8";
    // This breaks the cap on depth as well; the reason expected is the number of tables.
    QTest::newRow("3000 nested tables")
        << nested(table, "17", tableEnd, 3000) << "it holds 3000 tables, more than 256";
    QTest::newRow("256 tables side by side") << (table + "17" + tableEnd).repeated(256) << "";
    QTest::newRow("a word of 256 letters") << "<p>" + QByteArray(256, 'W') + "</p>"
                                           << "";
    // 256 characters but 512 UTF-16 units: the length of a word is counted in characters, so emoji
    // get the same limit as letters.
    QTest::newRow("a word of 256 emoji")
        << "<p>" + QString(QStringLiteral("\U0001F600")).repeated(256).toUtf8() + "</p>"
        << "";
    QTest::newRow("a word of 257 letters") << "<p>" + QByteArray(257, 'W') + "</p>"
                                           << "a word of 257 characters, more than 256";
    // One character over 1048576. It is also a single word far beyond 256 letters, but the total
    // is what gets reported.
    QTest::newRow("1 MiB of characters")
        << QByteArray(1024 * 1024 + 1, 'W') << "the ticket would hold more than 1048576 characters";
    QTest::newRow("100,000 characters of words") << QByteArray("word ").repeated(20000) << "";
    // In plain text a step is close to one character: 200000 characters cost 200017 steps. The row
    // above has half as many and fits.
    QTest::newRow("200,000 characters of words")
        << QByteArray("word ").repeated(40000)
        << "too much text and tables to lay out (200017 steps, at most 131072)";
    // Only 1000 characters, yet more steps than the 200000 above: each level of tables multiplies
    // the work on the text inside it. Neither the cap on depth nor the one on characters would
    // catch this.
    QTest::newRow("long text 8 tables deep")
        << nested(table, QByteArray("word ").repeated(200), tableEnd, 8)
        << "too much text and tables to lay out (269022 steps, at most 131072)";
}

// Over the caps a document is refused before it is laid out, and left empty.
void TestTicketContent::layoutWithinCaps()
{
    QFETCH(QByteArray, html);
    QFETCH(QString, reason);

    TicketDocument document;
    QString why;
    const bool set = setTicketHtml(document, QString::fromUtf8(html), &why);
    // Covers success as well: the reason must then stay empty.
    QCOMPARE(why, reason);
    QCOMPARE(set, reason.isEmpty());
    if (!set)
        QVERIFY(document.isEmpty());
}

// How a file changed between two tickets.
enum class Change { None, Size, ModificationTime, Renamed, JustWritten };
// Lets QTest keep the enum in a QVariant, which addColumn() and QFETCH need. It has to stand at
// global scope, after the enum and before its first use in a column.
Q_DECLARE_METATYPE(Change)

void TestTicketContent::readAgainOnlyWhenChanged_data()
{
    QTest::addColumn<Change>("change");
    QTest::addColumn<bool>("image"); // the logo, else the template
    // Gives ten rows: the five changes, once for an image and once for a template.
    for (const bool image : {true, false}) {
        const char *what = image ? "image" : "template";
        // Written long ago and unchanged: taken as it was read for the ticket before.
        QTest::addRow("%s unchanged", what) << Change::None << image;
        QTest::addRow("%s rewritten, another size, the old time kept", what)
            << Change::Size << image;
        QTest::addRow("%s rewritten, same size, another time", what)
            << Change::ModificationTime << image;
        QTest::addRow("%s replaced by a rename, same size and time", what)
            << Change::Renamed << image;
        // Written a moment ago: it may be written again within the same tick
        // of the file system's clock, so it is never taken as unchanged.
        QTest::addRow("%s written just now", what) << Change::JustWritten << image;
    }
}

void TestTicketContent::readAgainOnlyWhenChanged()
{
    QFETCH(Change, change);
    QFETCH(bool, image);

    const QDir dir(_dir.path());
    const QString name = image ? QStringLiteral("logo-%1.bmp") : QStringLiteral("t-%1.html");
    // The row's own name goes into the file name, so nothing remembered for another row's path can
    // affect this one. Spaces are replaced because the path is also used as a URL in the template.
    const QString path = dir.filePath(name.arg(QTest::currentDataTag()).replace(' ', '_'));
    // A day is long enough for the file to count as settled. With the current time, even the
    // unchanged rows would be read again.
    const QDateTime old = QDateTime::currentDateTime().addDays(-1);
    // An invalid time leaves the file with the moment it was written. A QVERIFY that fails in here
    // marks the test as failed but returns from the lambda only.
    const auto put = [&path](const QByteArray &content, const QDateTime &time) {
        QVERIFY(TestSupport::writeFile(path, content));
        if (time.isValid()) {
            // The time is set after the content, since writing would move it on. setFileTime()
            // needs an open file, and ReadWrite opens it without emptying it.
            QFile file(path);
            QVERIFY(file.open(QIODevice::ReadWrite));
            QVERIFY(file.setFileTime(time, QFileDevice::FileModificationTime));
        }
    };
    // The first two are equally long, so their size cannot give the change away. The third is
    // longer by one row of pixels or one letter.
    const QByteArray first = image ? bmpBytes(Qt::red) : QByteArray("<p>AAAA</p>");
    const QByteArray second = image ? bmpBytes(Qt::blue) : QByteArray("<p>BBBB</p>");
    const QByteArray longer = image ? bmpBytes(Qt::blue, 9) : QByteArray("<p>BBBBB</p>");
    put(first, change == Change::JustWritten ? QDateTime() : old);

    // What the next ticket shows of the file: the colour of the logo's
    // middle, or the template's text.
    const auto shown = [&path, image]() -> QString {
        // On failure the reason is returned as if it were the content, so the comparison that
        // follows shows why.
        if (!image) {
            QString text;
            QString reason;
            return readTicketTemplate(path, &text, &reason) ? text : reason;
        }
        TicketDocument document;
        QString reason;
        if (!setTicketHtml(document, QStringLiteral("<img src=\"%1\">").arg(path), &reason))
            return reason;
        document.loadImages();
        const QImage logo
            = qvariant_cast<QImage>(document.resource(QTextDocument::ImageResource, QUrl(path)));
        // Inside the picture at both heights in use, 8 and 9.
        return QColor(logo.pixel(4, 4)).name();
    };
    const QString before = image ? QStringLiteral("#ff0000") : QString::fromUtf8(first);
    const QString after = image ? QStringLiteral("#0000ff") : QString::fromUtf8(second);
    QCOMPARE(shown(), before);
    // Read after the first showing, which had to read the file. From here on the counter tells how
    // the second showing got its image.
    const quint64 hits = ImageCache::hits();

    switch (change) {
    case Change::None:
        break;
    case Change::Size:
        // Only the size differs, as the old time is put back.
        put(longer, old);
        break;
    case Change::ModificationTime:
        // Only the time differs, by one second.
        put(second, old.addSecs(1));
        break;
    case Change::Renamed: {
        // Size and time are both those of the old file, so what remains to tell them apart is that
        // the path now leads to another file.
        const QString made = path + QStringLiteral(".new");
        QVERIFY(TestSupport::writeFile(made, second));
        QFile file(made);
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
        file.close();
        // The system's rename() replaces the existing file in one step, whereas QFile::rename()
        // refuses when the target exists.
        QVERIFY(::rename(QFile::encodeName(made).constData(), QFile::encodeName(path).constData())
                == 0);
        break;
    }
    case Change::JustWritten:
        // Same size, and possibly the same time as the first write if the clock has not moved on:
        // neither can be relied on here.
        put(second, QDateTime());
        break;
    }
    // The longer image is blue like the second one, so it shows the same colour; the longer
    // template has a text of its own.
    const QString expected = change == Change::None
        ? before
        : (change == Change::Size && !image ? QString::fromUtf8(longer) : after);
    QCOMPARE(shown(), expected);
    // Equal content does not prove that the cache was used, so the hits are counted: one for an
    // unchanged file, none for a changed one. The counter belongs to the image cache, so the
    // template rows have no such check.
    if (image)
        QCOMPARE(ImageCache::hits() - hits, quint64(change == Change::None ? 1 : 0));
}

void TestTicketContent::fontIsTheTicketsUnlessTheTemplateNamesOne_data()
{
    QTest::addColumn<QString>("html");
    QTest::addColumn<QString>("family"); // the family the text is set in
    QTest::newRow("no font named")
        << "<p style=\"font-size:20px\">Cashier</p>" << ticketFontFamily();
    QTest::newRow("bold, no font named")
        << "<p style=\"font-size:80px; font-weight:700\">7</p>" << ticketFontFamily();
    QTest::newRow("the template's own font")
        << "<p style=\"font-family:'DejaVu Serif'\">Cashier</p>" << QStringLiteral("DejaVu Serif");
    QTest::newRow("the template's own font, by a style sheet")
        << "<style>p { font-family: 'DejaVu Sans Mono'; }</style><p>Cashier</p>"
        << QStringLiteral("DejaVu Sans Mono");
}

// The ticket's text takes the product's font where the template names none,
// the system's default font never; a font the template names wins.
void TestTicketContent::fontIsTheTicketsUnlessTheTemplateNamesOne()
{
    QFETCH(QString, html);
    QFETCH(QString, family);
    // An empty string means success. The fonts are registered before a document exists, so the
    // family can be found when its text is set.
    QCOMPARE(registerTicketFonts(), QString());
    TicketDocument document;
    QString reason;
    QVERIFY2(setTicketHtml(document, html, &reason), qPrintable(reason));
    // Holds in every row: a font named in the template does not touch the document's default, it
    // overrides it for the text concerned.
    QCOMPARE(document.defaultFont().family(), ticketFontFamily());
    // The last block holds the text in each row; the check below makes sure that it is not an
    // empty one.
    const QTextBlock block = document.lastBlock();
    QVERIFY(!block.text().isEmpty());
    // What the fragment sets, the document's default font for the rest.
    const QFont font = block.begin().fragment().charFormat().font().resolve(document.defaultFont());
    // QFontInfo reports the family really used after font matching, not the one asked for, so a
    // substitute font fails the row. The two DejaVu families must therefore be installed where the
    // test runs.
    QCOMPARE(QFontInfo(font).family(), family);
}

// Fonts and text layout need a GUI application object, so the guiless main would not do here.
QTEST_MAIN(TestTicketContent)
#include "tst_ticketcontent.moc"
