#ifndef TICKET_REQUESTJSON_H
#define TICKET_REQUESTJSON_H

#include <QByteArray>
#include <QJsonObject>
#include <QString>

// A ticket request is a few hundred bytes; anything above this is refused
// before it is parsed.
constexpr int MaxRequestBytes = 64 * 1024;

// Qt's JSON parser refuses documents nested deeper than this.
constexpr int MaxJsonNesting = 1024;

// The top-level object of a ticket request, as QJsonDocument::fromJson reads
// it; empty for anything that is not a JSON object. When problem is given it
// receives why the payload is no JSON object (empty when it is one).
QJsonObject parseRequest(const QByteArray &payload, QString *problem = nullptr);

enum class RequestScan {
    Plain,
    RepeatsContainerMember, // Qt 5.15's parser would never free the earlier value
    TooDeep, // nested deeper than MaxJsonNesting: no ticket request
};

// One pass over the bytes; stops at once past MaxJsonNesting, so time and
// memory stay bounded by the payload's size.
RequestScan scanRequest(const QByteArray &json);

// True when some object repeats a member name whose earlier value is an
// object or an array.
bool repeatsContainerMember(const QByteArray &json);

#endif // TICKET_REQUESTJSON_H
