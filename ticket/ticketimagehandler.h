#ifndef TICKET_TICKETIMAGEHANDLER_H
#define TICKET_TICKETIMAGEHANDLER_H

#include <QObject>
#include <QTextObjectInterface>

// Lays out and draws a ticket's images in place of QTextDocument's own
// handler: sized as that one sizes them, but an SVG is drawn as vectors on
// whatever it is drawn on (the PDF, a bitmap at the printer's resolution),
// never as pixels of its own size stretched onto the paper; a raster image
// with its own pixels. Needs no QPixmap, so it works off the GUI thread.
class TicketImageHandler : public QObject, public QTextObjectInterface
{
    Q_OBJECT
    Q_INTERFACES(QTextObjectInterface)
public:
    explicit TicketImageHandler(QObject *parent = nullptr);

    QSizeF intrinsicSize(QTextDocument *document, int position, const QTextFormat &format) override;
    void drawObject(QPainter *painter, const QRectF &rect, QTextDocument *document, int position,
                    const QTextFormat &format) override;

private:
    Q_DISABLE_COPY(TicketImageHandler)
};

#endif // TICKET_TICKETIMAGEHANDLER_H
