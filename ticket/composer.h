#ifndef TICKET_COMPOSER_H
#define TICKET_COMPOSER_H

#include <QString>

// The template a ticket is composed from: the file at templatePath, or the
// built-in ":/index.html" when no file exists there.
QString ticketTemplatePath(const QString &templatePath);

// Templates larger than this are not read: a ticket is a few KiB of HTML.
constexpr qint64 MaxTemplateBytes = 1024 * 1024;

// Reads the template at path into text: only a regular file of at most
// MaxTemplateBytes (a FIFO, a device or a directory would block or never
// end). False, with the reason, when it cannot be read. bytes, when given,
// receives the size of what was read.
bool readTicketTemplate(const QString &path, QString *text, QString *reason,
                        qint64 *bytes = nullptr);

// The longest service name and ticket number a ticket prints.
constexpr int MaxServiceNameLength = 200;
constexpr int MaxTicketNumberLength = 32;

#endif // TICKET_COMPOSER_H
