#ifndef TICKET_REQUESTJSON_H
#define TICKET_REQUESTJSON_H

#include <QByteArray>
#include <QJsonObject>

// The top-level object of a ticket request, as QJsonDocument::fromJson reads
// it; empty for anything that is not a JSON object.
QJsonObject parseRequest(const QByteArray &payload);

// True when some object repeats a member name whose earlier value is an
// object or an array: Qt 5.15's parser never frees that earlier value.
bool repeatsContainerMember(const QByteArray &json);

#endif // TICKET_REQUESTJSON_H
