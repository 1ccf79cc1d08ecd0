#ifndef TICKET_SAMPLETICKET_H
#define TICKET_SAMPLETICKET_H

#include <QByteArray>
#include <QString>

// A ticket request as the agent receives it, for a sample ticket:
// {"data":{"title":service,"property":{"client_id":number}}}.
QByteArray sampleTicketRequest(const QString &serviceName, const QString &ticketNumber);

#endif // TICKET_SAMPLETICKET_H
