#ifndef TICKET_TICKETTEXT_H
#define TICKET_TICKETTEXT_H

#include <QString>

// The values a request and the clock put into a ticket's template.
struct TicketFields
{
    QString serviceName; // "_SERVICE_", as HTML text
    QString ticketNumber; // "_NUMBER_", as HTML text
    QString date; // "_DATE_"
    QString time; // "_TIME_"
};

// The template with every placeholder replaced, in one pass from left to
// right: what a value brings is never scanned again, so a service name
// "_NUMBER_" prints as written. False, with nothing in filled, when the
// result would be longer than maxLength; it is never built then.
bool fillPlaceholders(const QString &templateText, const TicketFields &fields, int maxLength,
                      QString *filled);

// A value from a request as text of the ticket's HTML: < > & " and ' all
// escaped, so that it can stand in an element or any quoted attribute.
QString ticketHtmlText(const QString &value);

// Characters as a reader counts them: a pair of UTF-16 surrogates is one.
int characterCount(const QString &value);

// value cut to at most maxCharacters characters, at the end of a whole
// character as it is drawn (a letter with its accents, a pair of
// surrogates), so that no half of one prints as a box.
QString cutToCharacters(const QString &value, int maxCharacters);

#endif // TICKET_TICKETTEXT_H
