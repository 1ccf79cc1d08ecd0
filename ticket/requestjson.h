#ifndef TICKET_REQUESTJSON_H
#define TICKET_REQUESTJSON_H

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

// A ticket request is a few hundred bytes; anything above this is refused
// before it is parsed.
constexpr int MaxRequestBytes = 64 * 1024;

// Qt's JSON parser refuses documents nested deeper than this.
constexpr int MaxJsonNesting = 1024;

// A number Qt's parser cannot read (beyond the range of a double, like 400
// digits or 1e400), which would make it refuse the whole document.
struct UnreadableNumber
{
    QStringList path; // the member names down to it; "[]" for an array's element
    QByteArray text; // as the request wrote it
};

// The top-level object of a ticket request, as QJsonDocument::fromJson reads
// it; empty for anything that is not a JSON object. When problem is given it
// receives why the payload is no JSON object (empty when it is one). A
// number that cannot be read is the number's problem alone: it reads as 0,
// and is listed in unreadable when that is given.
QJsonObject parseRequest(const QByteArray &payload, QString *problem = nullptr,
                         QList<UnreadableNumber> *unreadable = nullptr);

// The document with every unreadable number written as 0, and those numbers.
QByteArray withUnreadableNumbersAsZero(const QByteArray &json, QList<UnreadableNumber> *numbers);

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
