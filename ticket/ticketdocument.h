#ifndef TICKET_TICKETDOCUMENT_H
#define TICKET_TICKETDOCUMENT_H

#include <QByteArray>
#include <QHash>
#include <QImage>
#include <QList>
#include <QString>
#include <QTextDocument>
#include <QUrl>
#include <QVariant>

class TicketImageHandler;

// An image file larger than this is not read: a ticket's logo is a few KiB.
constexpr qint64 MaxImageBytes = 4 * 1024 * 1024;
// Larger images are not decoded: 8192 px is 70 cm at 300 dpi, and 16 Mi
// pixels take 64 MiB once decoded.
constexpr int MaxImageSide = 8192;
constexpr qint64 MaxImagePixels = 4096 * 4096;
// All images of one ticket together.
constexpr qint64 MaxTicketImagePixels = 2 * MaxImagePixels;
constexpr int MaxTicketImages = 64;

// Reads the file at path as the bytes of an image or style sheet: only a
// regular file (a FIFO, a device or a directory would block or never end),
// of at most maxBytes. False, with the reason, when it cannot be read.
bool readTicketFile(const QString &path, qint64 maxBytes, QByteArray *bytes, QString *reason);

// Decodes bytes as an image, once its declared pixel size is known to be
// within MaxImageSide and MaxImagePixels. format names the kind ("svg",
// "png") when it is known from a file name or a media type; the content
// decides otherwise. False, with the reason, when the image is not decoded.
// decodedFormat, when given, receives the format the content was read as.
bool decodeTicketImage(const QByteArray &bytes, const QByteArray &format, QImage *image,
                       QString *reason, QByteArray *decodedFormat = nullptr);

// What a ticket's document did with one image or style sheet it names.
struct TicketResource
{
    QString source; // as the HTML names it
    QString path; // the file it is read from; empty for no file (data:, http:)
    bool found = false; // there is something at path
    QString problem; // why it is left out; empty when it is shown
    bool styleSheet = false; // a style sheet, not an image
};

// A text document that reads the images and style sheets of a ticket
// itself, with the checks above, in place of QTextDocument's own reading
// (which reads any file whole, a FIFO or /dev/zero too). What it cannot show
// is left out: an empty (transparent) image in its place. An image read
// and decoded for an earlier ticket is taken again while its file is
// unchanged (ImageCache); an SVG is drawn as vectors (TicketImageHandler).
class TicketDocument : public QTextDocument
{
    Q_OBJECT
public:
    explicit TicketDocument(QObject *parent = nullptr);
    ~TicketDocument() override;

    // Each image and style sheet asked for so far, once, in order.
    QList<TicketResource> resources() const { return _resources; }
    // Asks for every image the document shows, as laying it out would.
    void loadImages();
    // The source of the SVG image shown under name; empty for any other.
    QByteArray svgSource(const QUrl &name) const { return _svg.value(name); }

protected:
    QVariant loadResource(int type, const QUrl &name) override;

private:
    QVariant load(int type, const QUrl &name, TicketResource *resource);

    QHash<QUrl, QVariant> _loaded; // kept across setHtml, which forgets resources
    QHash<QUrl, QByteArray> _svg;
    TicketImageHandler *_imageHandler = nullptr;
    QList<TicketResource> _resources;
    qint64 _imagePixels = 0;
    int _images = 0;

    Q_DISABLE_COPY(TicketDocument)
};

// The composed HTML is at most this long: as long as a template may be.
constexpr int MaxTicketCharacters = 1024 * 1024;
// Laying out tables takes time that doubles with every level of nesting, and
// an unbroken run of text time that grows with the square of its length.
constexpr int MaxTicketTables = 256;
constexpr int MaxTableNesting = 8;
constexpr int MaxWordLength = 256;
// Characters of text (plus 16 for each paragraph), each counted twice for
// every table around it: at most about 0.15 s for one layout here.
constexpr qint64 MaxLayoutWork = 128 * 1024;

// The reason a ticket longer than MaxTicketCharacters is refused.
QString tooManyCharactersText();

// Parses html into document, when it is small and simple enough to lay out
// in bounded time and memory. False, with the reason, when it is not; the
// document is left empty then.
bool setTicketHtml(TicketDocument &document, const QString &html, QString *reason);

#endif // TICKET_TICKETDOCUMENT_H
