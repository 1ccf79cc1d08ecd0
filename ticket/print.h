#ifndef TICKET_PRINT_H
#define TICKET_PRINT_H

// The whole class, not a declaration: only then can the meta-object register
// "Utils*", the argument type of the slot.
#include "settings/settings.h"

#include <QByteArray>
#include <QObject>
#include <QString>

struct TicketJob;

// Composes a ticket from a request and a template (setPage) and prints it on
// the default printer (print), on one page.
class Print : public QObject
{
    Q_OBJECT
public:
    explicit Print(QObject *parent = nullptr);

    // Returns true when the ticket could not be composed (template not opened).
    bool setPage(const QByteArray &payload, const QString &templatePath);
    // The same for a ticket composed already (composeTicket): logs its
    // request, template and problems as setPage does and keeps it to print.
    bool setJob(const TicketJob &job);

    QString page;
    Utils *utils = nullptr;

public slots:
    // Prints the kept ticket on the station's queue (printTicket) and logs
    // the queue, the fit and the print system's answer.
    void print(Utils *settings);

private:
    // The print job's name, "ticket 17": tells the jobs apart in the queue.
    QString jobTitle = QStringLiteral("ticket");

    Q_DISABLE_COPY(Print)
};

#endif // TICKET_PRINT_H
