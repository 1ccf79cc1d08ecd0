/*
 * Compares the files compiled into the program's Qt resource system with their sources on disk,
 * then checks that they can be used as they come out. storedAsBuilt goes through a table of
 * resource paths and compares bytes and storage; the later tests read the same paths again and
 * check text, structure, icon fields and fonts. Both sides are read through readRaw, which changes
 * no line endings, so CRLF and the byte order mark take part in the comparison.
 */
#include "resources/ticketfont.h"

#include <QFile>
#include <QFontDatabase>
#include <QFontInfo>
#include <QImage>
#include <QRawFont>
#include <QResource>
#include <QTest>
#include <QTextStream>
#include <QtEndian>

namespace {

// The file is opened without QIODevice::Text, so "\r\n" is kept. A file that can't be opened gives
// the same empty array as an empty file, so a caller comparing two results has to rule out
// emptiness first.
QByteArray readRaw(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// TICKET_AGENT_SOURCE_DIR has to be a string literal, since it is joined to "/resources/" at
// compile time. The tests therefore need the source tree at run time.
QString sourcePath(const char *name)
{
    return QStringLiteral(TICKET_AGENT_SOURCE_DIR "/resources/") + QLatin1String(name);
}

} // namespace

class TestResources : public QObject
{
    Q_OBJECT

private slots:
    void storedAsBuilt_data();
    void storedAsBuilt();
    void templateReadAsText();
    void templateStructure();
    void stylesheet();
    void icon();
    void ticketFont();
};

void TestResources::storedAsBuilt_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("source");
    QTest::addColumn<bool>("compressed");

    QTest::newRow("template") << ":/index.html" << sourcePath("index.html") << false;
    QTest::newRow("stylesheet") << ":/style.css" << sourcePath("style.css") << false;
    QTest::newRow("icon") << ":/labelicon.ico" << sourcePath("labelicon.ico") << true;
    QTest::newRow("ticket font") << ":/fonts/DejaVuSans.ttf" << sourcePath("fonts/DejaVuSans.ttf")
                                 << true;
    QTest::newRow("ticket font, bold")
        << ":/fonts/DejaVuSans-Bold.ttf" << sourcePath("fonts/DejaVuSans-Bold.ttf") << true;
}

void TestResources::storedAsBuilt()
{
    QFETCH(QString, path);
    QFETCH(QString, source);
    QFETCH(bool, compressed);

    QVERIFY(QFile::exists(path));
    const QResource resource(path);
    QVERIFY(resource.isValid());
    // Two comparisons, because for an uncompressed row the first would also accept a third
    // algorithm such as Zstandard; the second then fails.
    QCOMPARE(resource.compressionAlgorithm() == QResource::ZlibCompression, compressed);
    QCOMPARE(resource.compressionAlgorithm() == QResource::NoCompression, !compressed);
    const QByteArray original = readRaw(source);
    // A wrong source path reads as empty and would match an empty resource, so this must come
    // before the comparison.
    QVERIFY(!original.isEmpty());
    QCOMPARE(readRaw(path), original);
}

void TestResources::templateReadAsText()
{
    const QByteArray raw = readRaw(QStringLiteral(":/index.html"));
    QVERIFY(raw.startsWith("\xEF\xBB\xBF<!DOCTYPE HTML>\r\n"));
    // Equal counts mean that no line feed stands without a carriage return before it.
    QCOMPARE(raw.count('\n'), raw.count("\r\n"));
    QVERIFY(raw.endsWith("</html>\r\n"));

    QFile file(QStringLiteral(":/index.html"));
    // Text mode turns "\r\n" into "\n", and the UTF-8 decoder takes away the byte order mark. The
    // equal line count at the end shows that no line was lost on the way.
    QVERIFY(file.open(QIODevice::ReadOnly | QIODevice::Text));
    QTextStream stream(&file);
    stream.setCodec("UTF-8");
    const QString text = stream.readAll();
    QVERIFY(text.startsWith(QLatin1String("<!DOCTYPE HTML>\n")));
    QVERIFY(!text.contains(QLatin1Char('\r')));
    QVERIFY(!text.contains(QChar(0xFEFF)));
    QCOMPARE(text.count(QLatin1Char('\n')), raw.count('\n'));
}

void TestResources::templateStructure()
{
    // mid(3) skips the three bytes EF BB BF of the byte order mark.
    const QString text = QString::fromUtf8(readRaw(QStringLiteral(":/index.html")).mid(3))
                             .remove(QLatin1Char('\r'));

    // The parts of the template, in the order they must appear.
    const QStringList parts = {
        "<!DOCTYPE HTML>",
        "<html>",
        "<head>",
        "<meta charset=\"utf-8\">",
        "<style>",
        "p {",
        "margin-top: 0.3em;",
        "margin-bottom: 0.3em;",
        "/* border: 1px solid red; */",
        "/* padding: 10px; */",
        "</style>",
        "</head>",
        "<body>",
        "<!-- <form class=\"form\"> -->",
        "<img class=\"logo\" src=\"./data/icon.svg\" width=\"189\" height=\"37\" "
        "alt=\"qtwebengine\" border=\"1px solid red\">",
        "<div class=\"header\">",
        "<p style=\"font-size:20px; text-align:center; line-height:5px;\">_SERVICE_</p>",
        "<p style=\"font-size:15px; text-align:center; line-height:5px;\">Ваш номер очереди</p>",
        "<p style=\"font-size: 80px; font-weight:700; text-align:center; "
        "line-height:5px;\">_NUMBER_</p>",
        "<p style=\"font-size:10px; text-align:center; line-height:5px;\">Дата и время "
        "регистрации</p>",
        "<p style=\"font-size:10px; text-align:center; line-height:5px;\">_DATE_  _TIME_</p>",
        "<!-- </form> -->",
        "</body>",
        "</html>",
    };
    // The search for a part starts behind the previous one: "<!DOCTYPE HTML>" found at 0 is 15
    // characters long, so "<html>" is looked for from 15. A part that stands too early gives -1,
    // just as a missing one does.
    int from = 0;
    for (const QString &part : parts) {
        const int at = text.indexOf(part, from);
        QVERIFY2(at >= 0, qPrintable(QStringLiteral("missing or out of order: ") + part));
        from = at + part.size();
    }
    // The header div stays open to the end of the body.
    QVERIFY(!text.contains(QLatin1String("</div>")));
    QCOMPARE(text.count(QLatin1String("<p ")), 5);
}

void TestResources::stylesheet()
{
    const QByteArray css = readRaw(QStringLiteral(":/style.css"));
    // The three rules take 30 + 29 + 29 bytes, each line end counting as two.
    QCOMPARE(css.size(), 88);
    QCOMPARE(css,
             QByteArray("h2 {\r\n    font-size: 100;\r\n}\r\n"
                        "h1 {\r\n    font-size: 50;\r\n}\r\n"
                        "h3 {\r\n    font-size: 13;\r\n}\r\n"));
}

void TestResources::icon()
{
    const QByteArray ico = readRaw(QStringLiteral(":/labelicon.ico"));
    // Icon directory, one entry, one 32-bit bitmap with its AND mask.
    QCOMPARE(ico.size(), 6 + 16 + 40 + 64 * 64 * 4 + 64 * 64 / 8);
    // The size check above keeps the fixed offsets below inside the data. qFromLittleEndian reads
    // from a byte pointer whatever the alignment and the byte order of the machine.
    const auto *bytes = reinterpret_cast<const uchar *>(ico.constData());
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 2), quint16(1)); // an icon
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 4), quint16(1)); // one image
    QCOMPARE(int(bytes[6]), 64);
    QCOMPARE(int(bytes[7]), 64);
    QCOMPARE(qFromLittleEndian<quint16>(bytes + 6 + 6), quint16(32));
    // The bitmap follows the 6-byte directory and the 16-byte entry, so it starts at 22 and takes
    // the rest: 16958 - 22 = 16936 bytes.
    QCOMPARE(qFromLittleEndian<quint32>(bytes + 6 + 8), quint32(ico.size() - 22));
    QCOMPARE(qFromLittleEndian<quint32>(bytes + 6 + 12), quint32(22));

    const QImage image(QStringLiteral(":/labelicon.ico"));
    QVERIFY2(!image.isNull(), "the ico image reader could not decode the icon");
    QCOMPARE(image.size(), QSize(64, 64));
    QVERIFY(image.hasAlphaChannel());
    // A transparent corner and an opaque centre show that the alpha values were really decoded.
    QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
    QCOMPARE(qAlpha(image.pixel(32, 32)), 255);
}

// The ticket's font: both built-in faces, with the letters of the built-in
// template's captions and of Latin service names, registered at start and
// the font a ticket's text takes where its template names none.
void TestResources::ticketFont()
{
    // Registration comes first, as the family lookups further down depend on it. An empty string
    // is the result expected on success.
    QCOMPARE(registerTicketFonts(), QString());
    const QStringList files = ticketFontFiles();
    QCOMPARE(files.size(), 2);
    QList<int> weights;
    for (const QString &file : files) {
        // QRawFont is built from the bytes themselves, so it tests the file and not a font of the
        // same name installed on the machine.
        const QRawFont font(readRaw(file), 12);
        QVERIFY2(font.isValid(), qPrintable(file));
        QCOMPARE(font.familyName(), ticketFontFamily());
        for (const QChar c : QStringLiteral("AzÄé ЖжЁё№ Ваш номер очереди 0123456789"))
            QVERIFY2(font.supportsCharacter(c), qPrintable(file + QLatin1Char(' ') + c));
        weights += font.weight();
    }
    // The order counts: ticketFontFiles() must name the normal face before the bold one.
    QCOMPARE(weights, (QList<int>{QFont::Normal, QFont::Bold}));
    QVERIFY(QFontDatabase().families().contains(ticketFontFamily()));

    const QFont font = ticketDefaultFont();
    QCOMPARE(font.family(), ticketFontFamily());
    // QFont::family() repeats the name asked for, while QFontInfo tells which font was matched, so
    // a substitute shows up here.
    QCOMPARE(QFontInfo(font).family(), ticketFontFamily());
    QFont bold = font;
    bold.setWeight(QFont::Bold);
    QVERIFY(QFontInfo(bold).bold());
}

// Fonts and images need a GUI application object, which QTEST_MAIN creates and QTEST_GUILESS_MAIN
// would not.
QTEST_MAIN(TestResources)

#include "tst_resources.moc"
