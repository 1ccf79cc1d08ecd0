#ifndef TICKET_COMPOSER_H
#define TICKET_COMPOSER_H

#include <QString>

// The template a ticket is composed from: the file at templatePath, or the
// built-in ":/index.html" when no file exists there.
QString ticketTemplatePath(const QString &templatePath);

#endif // TICKET_COMPOSER_H
