#include "tests/harness/ticketrequest.h"

#include <QJsonArray>
#include <QJsonDocument>

namespace TestSupport {

namespace {

// A lone JSON value as text: Qt 5 writes only arrays and objects, so the
// value goes into an array and the brackets come off again.
QByteArray jsonText(const QJsonValue &value)
{
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

} // namespace

QByteArray ticketRequestJson(const QByteArray &title, const QByteArray &number)
{
    return "{\"data\":{\"title\":" + title + ",\"property\":{\"client_id\":" + number + "}}}";
}

QByteArray ticketRequest(const QString &title, const QJsonValue &number)
{
    return ticketRequestJson(jsonText(title), jsonText(number));
}

QByteArray cashier17()
{
    return ticketRequest(QStringLiteral("Cashier"), 17);
}

} // namespace TestSupport
