#ifndef TICKET_TICKETPAPER_H
#define TICKET_TICKETPAPER_H

#include <QSizeF>
#include <QString>
#include <QStringList>

class QPrinter;
class Utils;

// The paper a ticket is laid out on: the values of the settings as the
// printer took them, and those the settings could not give.
struct TicketPaper
{
    int units = 0; // QPrinter::Unit code of width, height and margin
    int width = 0;
    int height = 0;
    int orientation = 0; // QPrinter::Orientation code
    int margin = 0;
    int resolution = 0; // dots per inch of the bitmap it is sent as; 0: a vector PDF
    QSizeF points; // as the printer took it; follows the orientation
    QSizeF millimetres;
    // Each paper value that was not usable, with the default used instead and
    // why ("setting not usable: paper/Width ..."); empty when all are as set.
    QStringList replaced;
};

// The paper of settings on printer, applied with applyTicketPaper.
TicketPaper ticketPaper(const QPrinter &printer, const Utils &settings);
// The same without a print queue: the paper every ticket of settings gets.
TicketPaper ticketPaper(const Utils &settings);

// The paper as a technician reads it: "80.0 x 130.0 mm (226.77 x 368.50 pt),
// portrait, margin 22 pt", and ", 1-bit bitmap at 203 dpi" when it is sent
// as one.
QString paperDescription(const TicketPaper &paper);

#endif // TICKET_TICKETPAPER_H
