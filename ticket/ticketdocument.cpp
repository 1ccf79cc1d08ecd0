/*
 * Bounds what one ticket can make QTextDocument read, decode and lay out. setTicketHtml measures
 * the HTML, parses it, then walks the parsed blocks and empties the document if they would cost
 * too much. Image and style sheet names arrive at loadResource, which answers repeats from _loaded
 * and passes new names to load; that resolves the name, tries ImageCache for an image, and
 * otherwise reads and decodes. _images and _imagePixels are never reset, so their limits span all
 * HTML set on one object. A resource that is refused goes into _resources with its reason, and the
 * rest of the ticket is still shown.
 */
#include "ticket/ticketdocument.h"

#include "resources/ticketfont.h"
#include "settings/regularfile.h"
#include "ticket/imagecache.h"
#include "ticket/ticketimagehandler.h"

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextFragment>
#include <QTextFrame>
#include <QTextImageFormat>
#include <QTextTable>

namespace {

// A style sheet is text of the size of a template at most.
constexpr qint64 MaxStyleSheetBytes = 1024 * 1024;

QString largerThan(qint64 maxBytes)
{
    return QStringLiteral("larger than %1 bytes").arg(maxBytes);
}

// The payload of a data: URL; its media type's subtype ("svg+xml" gives
// "svg") as the image format.
bool decodeDataUrl(const QUrl &url, QByteArray *bytes, QByteArray *format, QString *reason)
{
    // The path stays percent-encoded until it is split, so that a %2C in the header is not taken
    // for the comma that starts the data.
    const QByteArray text = url.path(QUrl::FullyEncoded).toLatin1();
    const int comma = text.indexOf(',');
    if (comma < 0) {
        *reason = QStringLiteral("a data: URL without a comma");
        return false;
    }
    const QByteArray header = text.left(comma);
    const QByteArray data = QByteArray::fromPercentEncoding(text.mid(comma + 1));
    *bytes = header.endsWith(";base64") ? QByteArray::fromBase64(data) : data;
    const int slash = header.indexOf('/');
    if (slash >= 0) {
        *format = header.mid(slash + 1).toLower();
        // The order does not matter, as each cut only shortens: "svg+xml;base64" becomes "svg+xml"
        // at the semicolon and "svg" at the plus sign.
        for (const char end : {';', '+'}) {
            if (format->indexOf(end) >= 0)
                format->truncate(format->indexOf(end));
        }
    }
    if (bytes->size() > MaxImageBytes) {
        *reason = largerThan(MaxImageBytes);
        return false;
    }
    return true;
}

// The file a resource name refers to, as QTextDocument would look for it: a
// resource, a local file (relative to the working directory), a drive path;
// empty for anything else (http:, data:).
QString resourcePath(const QUrl &url)
{
    const QString scheme = url.scheme();
    if (scheme == QLatin1String("qrc"))
        return QLatin1Char(':') + url.path();
    if (url.isLocalFile())
        return url.toLocalFile();
    if (scheme.isEmpty())
        return url.path();
    // QUrl takes the drive letter for a scheme and lower-cases it, so "C:/logo.png" has scheme "c"
    // and path "/logo.png" and comes back as "c:/logo.png".
    if (scheme.size() == 1) // "C:/logo.png"
        return scheme + QLatin1Char(':') + url.path();
    return QString();
}

// One transparent pixel rather than a null QImage, so the document has a valid picture to place
// where one was refused.
QImage emptyImage()
{
    QImage image(1, 1, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    return image;
}

// Climbs from the block's innermost frame to the root and counts the tables on the way; plain
// frames add nothing, and text outside tables gives 0.
int tableNesting(const QTextBlock &block)
{
    int depth = 0;
    for (QTextFrame *frame = QTextCursor(block).currentFrame(); frame;
         frame = frame->parentFrame()) {
        if (qobject_cast<QTextTable *>(frame))
            ++depth;
    }
    return depth;
}

// The longest run of characters without a space that allows a line break: "ab cde" gives 3, but 6
// with a no-break space. Hyphens do not end a run.
int longestWord(const QString &text)
{
    int longest = 0;
    int run = 0;
    for (const QChar c : text) {
        // A no-break space joins what it stands between; a pair of
        // surrogates is one character.
        if (c.isLowSurrogate())
            continue;
        run = c.isSpace() && c != QChar::Nbsp ? 0 : run + 1;
        longest = qMax(longest, run);
    }
    return longest;
}

// Recurses through the frame tree, so a table inside another table's cell counts as well.
int countTables(const QTextFrame *frame)
{
    int count = qobject_cast<const QTextTable *>(frame) ? 1 : 0;
    for (const QTextFrame *child : frame->childFrames())
        count += countTables(child);
    return count;
}

// Works on the parsed document, where the real nesting is known. The cheap table count comes
// first, and a word that is too long ends the walk at once; depth and work are judged after the
// last block, so their messages give the final figures.
bool checkLayoutWork(const QTextDocument &document, QString *reason)
{
    const int tables = countTables(document.rootFrame());
    if (tables > MaxTicketTables) {
        *reason
            = QStringLiteral("it holds %1 tables, more than %2").arg(tables).arg(MaxTicketTables);
        return false;
    }
    qint64 work = 0;
    int deepest = 0;
    for (QTextBlock block = document.begin(); block.isValid(); block = block.next()) {
        const int depth = tableNesting(block);
        deepest = qMax(deepest, depth);
        const int word = longestWord(block.text());
        if (word > MaxWordLength) {
            *reason = QStringLiteral("a word of %1 characters, more than %2")
                          .arg(word)
                          .arg(MaxWordLength);
            return false;
        }
        // A block of length 10 inside two tables costs (10 + 16) << 2 = 104 steps. Deeper blocks
        // are left out because a large shift would overflow, and the total does not matter then:
        // deepest already refuses the document.
        if (depth <= MaxTableNesting)
            work += qint64(block.length() + 16) << depth;
    }
    if (deepest > MaxTableNesting) {
        *reason = QStringLiteral("its tables nest %1 deep, more than %2")
                      .arg(deepest)
                      .arg(MaxTableNesting);
        return false;
    }
    if (work > MaxLayoutWork) {
        *reason = QStringLiteral("too much text and tables to lay out (%1 steps, at most %2)")
                      .arg(work)
                      .arg(MaxLayoutWork);
        return false;
    }
    return true;
}

// The first file an SVG's <image> elements name, other than an image of its
// own (a data: URL); empty when there is none.
QString svgImageOfAnotherFile(const QByteArray &bytes)
{
    // A cheap byte search that spares most images the UTF-8 conversion and the regular expression.
    if (!bytes.contains("image"))
        return QString();
    // The optional prefix admits "svg:image", and the word boundary before href lets "xlink:href"
    // match as well as plain "href".
    static const QRegularExpression image(
        QStringLiteral("<(?:[\\w.-]+:)?image\\b[^>]*?\\bhref\\s*=\\s*(?:\"([^\"]*)\"|'([^']*)')"));
    QRegularExpressionMatchIterator it = image.globalMatch(QString::fromUtf8(bytes));
    while (it.hasNext()) {
        const QRegularExpressionMatch match = it.next();
        // Only one of the two groups takes part in a match, depending on the quotes used; the
        // other has the start -1. Testing the start rather than the text tells an empty value from
        // an unused group.
        const QString href
            = (match.capturedStart(1) >= 0 ? match.captured(1) : match.captured(2)).trimmed();
        if (!href.startsWith(QLatin1String("data:"), Qt::CaseInsensitive))
            return href;
    }
    return QString();
}

} // namespace

bool readTicketFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *reason)
{
    // A resource is no file of the file system, and the program's own.
    if (path.startsWith(QLatin1Char(':'))) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) {
            *reason = file.errorString();
            return false;
        }
        *bytes = file.read(maxBytes + 1);
        // One byte more than maxBytes was asked for: a file of exactly maxBytes passes, and a
        // larger one is noticed without being read to its end.
        if (bytes->size() > maxBytes) {
            bytes->clear();
            *reason = largerThan(maxBytes);
            return false;
        }
        return true;
    }
    // The one capped reader of regular files the settings use too.
    const RegularFileRead read = readRegularFile(path, maxBytes);
    *bytes = read.bytes;
    if (!read.ok())
        *reason = regularFileFailure(read, QStringLiteral("not a regular file"),
                                     largerThan(maxBytes), QStringLiteral("%1"));
    return read.ok();
}

// The refusals run from cheap to costly: the raw bytes first, then the size the header declares,
// and only then the pixels. Moving the read ahead of the size checks would allocate the memory
// they are there to limit.
bool decodeTicketImage(const QByteArray &bytes, const QByteArray &format, QImage *image,
                       QString *reason, QByteArray *decodedFormat)
{
    // Qt's SVG reader unpacks a compressed SVG whole, whatever it grows to,
    // and reads the files its <image> elements name unchecked (a FIFO too).
    if (bytes.startsWith("\x1f\x8b")) {
        *reason = QStringLiteral("a compressed file (SVGZ), which is not unpacked");
        return false;
    }
    const QString otherFile = svgImageOfAnotherFile(bytes);
    if (!otherFile.isEmpty()) {
        *reason = QStringLiteral("an SVG that shows another file (\"%1\"), which is not read")
                      .arg(otherFile.left(200));
        return false;
    }
    QBuffer buffer;
    buffer.setData(bytes);
    buffer.open(QIODevice::ReadOnly);
    QImageReader reader(&buffer, format);
    // The name may be wrong about what the file holds.
    reader.setDecideFormatFromContent(true);
    // Taken from the header without decoding the image; invalid when the reader cannot tell.
    const QSize size = reader.size();
    if (!size.isValid()) {
        *reason = reader.canRead() ? QStringLiteral("its pixel size cannot be read")
                                   : QStringLiteral("not an image: %1").arg(reader.errorString());
        return false;
    }
    // An SVG without width, height or view box.
    if (size.isEmpty()) {
        *reason = QStringLiteral("it declares no size (%1 x %2 pixels)")
                      .arg(size.width())
                      .arg(size.height());
        return false;
    }
    // 8192 x 2048 is exactly 16,777,216 pixels and passes; 8192 x 2049 is within both sides but
    // over the total.
    if (size.width() > MaxImageSide || size.height() > MaxImageSide
        || qint64(size.width()) * size.height() > MaxImagePixels) {
        *reason = QStringLiteral("%1 x %2 pixels, more than %3 on a side or %4 in all")
                      .arg(size.width())
                      .arg(size.height())
                      .arg(MaxImageSide)
                      .arg(MaxImagePixels);
        return false;
    }
    *image = reader.read();
    if (image->isNull()) {
        *reason = QStringLiteral("not decoded: %1").arg(reader.errorString());
        return false;
    }
    if (decodedFormat)
        *decodedFormat = reader.format();
    return true;
}

TicketDocument::TicketDocument(QObject *parent)
    : QTextDocument(parent)
    , _imageHandler(new TicketImageHandler(this))
{
    // The ticket's own font, not the system's: the same layout on every PC.
    setDefaultFont(ticketDefaultFont());
    // The handler belongs to the layout object in use now; a layout set later would need it
    // registered again.
    documentLayout()->registerHandler(QTextFormat::ImageObject, _imageHandler);
}

TicketDocument::~TicketDocument() = default;

// Goes through resource(), so names already loaded cost nothing. Calling it before resources()
// makes that list complete for images without laying the document out.
void TicketDocument::loadImages()
{
    for (QTextBlock block = begin(); block.isValid(); block = block.next()) {
        for (auto it = block.begin(); !it.atEnd(); ++it) {
            const QTextCharFormat format = it.fragment().charFormat();
            if (!format.isImageFormat())
                continue;
            // As the renderer names it.
            QString name = format.toImageFormat().name();
            // ":/logo.png" becomes "qrc:/logo.png". With any other spelling, drawing would ask
            // under a second key, and the image would be loaded, listed and counted twice.
            if (name.startsWith(QLatin1String(":/")))
                name.prepend(QLatin1String("qrc"));
            resource(ImageResource, QUrl(name));
        }
    }
}

QVariant TicketDocument::loadResource(int type, const QUrl &name)
{
    // Failures are stored too, so a missing or refused image is neither tried again nor listed
    // twice, and it keeps its placeholder even if the file appears later.
    const auto loaded = _loaded.constFind(name);
    if (loaded != _loaded.constEnd())
        return *loaded;
    TicketResource resource;
    resource.source = name.toString();
    resource.styleSheet = type == StyleSheetResource;
    QVariant value = load(type, name, &resource);
    if (type == ImageResource || type == StyleSheetResource) {
        // Never nothing for an image: QTextDocument would then read the file itself.
        if (type == ImageResource && !resource.problem.isEmpty())
            value = emptyImage();
        _resources.append(resource);
    }
    _loaded.insert(name, value);
    return value;
}

// Each return of an empty QVariant for an image or style sheet comes with resource->problem set;
// loadResource relies on that to put in the placeholder.
QVariant TicketDocument::load(int type, const QUrl &name, TicketResource *resource)
{
    if (type != ImageResource && type != StyleSheetResource)
        return QVariant();
    const bool image = type == ImageResource;
    QByteArray bytes;
    QByteArray format;
    // Where a decoded image is kept for the next ticket, and what tells its
    // source unchanged: a file's stamp, taken before it is read; a data:
    // URL is its own content.
    QString cacheKey;
    FileStamp stamp;
    if (name.scheme() == QLatin1String("data")) {
        resource->found = true;
        if (image) {
            // The hash keeps the key at 69 characters, where the URL itself may run to megabytes.
            cacheKey = QStringLiteral("data:")
                + QString::fromLatin1(
                           QCryptographicHash::hash(name.toEncoded(), QCryptographicHash::Sha256)
                               .toHex());
            // The same marks on each lookup, since different content already gives a different
            // key.
            stamp.exists = stamp.resource = true;
        }
    } else {
        resource->path = resourcePath(name);
        if (resource->path.isEmpty()) {
            resource->problem = QStringLiteral("not a file");
            return QVariant();
        }
        const QFileInfo info(resource->path);
        // An absolute path keeps the cache key independent of the working directory; resource
        // paths starting with ":" are left as they are.
        if (!resource->path.startsWith(QLatin1Char(':')))
            resource->path = info.absoluteFilePath();
        resource->found = info.exists();
        if (!resource->found) {
            resource->problem = QStringLiteral("not found");
            return QVariant();
        }
        // Tested before the file is opened: once 64 images have been counted, the next file is
        // refused.
        if (image && _images >= MaxTicketImages) {
            resource->problem
                = QStringLiteral("more than %1 images on one ticket").arg(MaxTicketImages);
            return QVariant();
        }
        if (image) {
            cacheKey = resource->path;
            stamp = fileStamp(resource->path);
        }
        // Only a hint for the decoder, which goes by the content: "logo.PNG" gives "png".
        format = info.suffix().toLower().toLatin1();
    }

    DecodedImage decoded;
    // A style sheet never counts as cached, so its bytes have been read by the time they are
    // returned as text below.
    const bool cached = image && ImageCache::find(cacheKey, stamp, &decoded);
    if (!cached) {
        if (name.scheme() == QLatin1String("data")) {
            if (!decodeDataUrl(name, &bytes, &format, &resource->problem))
                return QVariant();
        } else if (!readTicketFile(resource->path, image ? MaxImageBytes : MaxStyleSheetBytes,
                                   &bytes, &resource->problem)) {
            return QVariant();
        }
    }
    if (!image)
        return QString::fromUtf8(bytes);

    // Cached images count too, and so do those that then fail to decode; an image that could not
    // be read does not.
    ++_images;
    if (!cached) {
        QByteArray decodedFormat;
        if (!decodeTicketImage(bytes, format, &decoded.image, &resource->problem, &decodedFormat))
            return QVariant();
        // The source is kept beside the pixels so that a later ticket served from the cache can
        // still draw vectors.
        if (decodedFormat == "svg")
            decoded.svg = bytes;
        // Kept before the ticket's pixel total is checked: an image that is too much for this
        // ticket may still fit the next one.
        ImageCache::keep(cacheKey, stamp, decoded);
    }
    const qint64 pixels = qint64(decoded.image.width()) * decoded.image.height();
    // A refused image adds nothing to _imagePixels, so a smaller one after it can still be shown.
    if (_imagePixels + pixels > MaxTicketImagePixels) {
        resource->problem = QStringLiteral("the ticket's images would have more than %1 pixels "
                                           "in all")
                                .arg(MaxTicketImagePixels);
        return QVariant();
    }
    _imagePixels += pixels;
    if (!decoded.svg.isEmpty())
        _svg.insert(name, decoded.svg);
    return decoded.image;
}

QString tooManyCharactersText()
{
    return QStringLiteral("the ticket would hold more than %1 characters").arg(MaxTicketCharacters);
}

bool setTicketHtml(TicketDocument &document, const QString &html, QString *reason)
{
    if (html.size() > MaxTicketCharacters) {
        *reason = tooManyCharactersText();
        return false;
    }
    // Before parsing: the parser itself takes seconds over thousands of tables.
    const int tables = html.count(QLatin1String("<table"), Qt::CaseInsensitive);
    // This counts text, not elements, so a "<table" inside an HTML comment counts too;
    // checkLayoutWork counts the tables that were really built.
    if (tables > MaxTicketTables) {
        *reason
            = QStringLiteral("it holds %1 tables, more than %2").arg(tables).arg(MaxTicketTables);
        return false;
    }
    // Style sheets the HTML links to are asked for through loadResource during this call.
    document.setHtml(html);
    if (!checkLayoutWork(document, reason)) {
        // Only the content goes; resources() still lists what was asked for while parsing.
        document.clear();
        return false;
    }
    return true;
}
