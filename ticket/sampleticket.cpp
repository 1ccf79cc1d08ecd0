/*
 * Builds the request from the innermost object outwards, because each QJsonObject is copied into
 * the one around it, and serialises it without whitespace.
 */
#include "ticket/sampleticket.h"

#include <QJsonDocument>
#include <QJsonObject>

QByteArray sampleTicketRequest(const QString &serviceName, const QString &ticketNumber)
{
    const QJsonObject property{{QStringLiteral("client_id"), ticketNumber}};
    const QJsonObject data{{QStringLiteral("title"), serviceName},
                           {QStringLiteral("property"), property}};
    return QJsonDocument(QJsonObject{{QStringLiteral("data"), data}})
        .toJson(QJsonDocument::Compact);
}
