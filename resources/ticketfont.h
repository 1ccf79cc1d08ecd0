#ifndef RESOURCES_TICKETFONT_H
#define RESOURCES_TICKETFONT_H

#include <QFont>
#include <QString>
#include <QStringList>

// The ticket's own typeface, built into the programs (DejaVu Sans, regular
// and bold, Latin and Cyrillic), so that a ticket is laid out alike on every
// PC whatever fonts the system has.
QString ticketFontFamily();
// The font files in the resources, ":/fonts/...".
QStringList ticketFontFiles();

// Adds the built-in font files to the application's font database; needs
// the application object. Empty when done, else what failed: the caller
// says it (the ticket then takes the system's sans-serif font).
QString registerTicketFonts();

// The font of a ticket's text where its template names none.
QFont ticketDefaultFont();

#endif // RESOURCES_TICKETFONT_H
