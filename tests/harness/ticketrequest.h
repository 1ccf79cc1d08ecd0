#ifndef TESTS_HARNESS_TICKETREQUEST_H
#define TESTS_HARNESS_TICKETREQUEST_H

#include <QByteArray>
#include <QJsonValue>
#include <QString>

namespace TestSupport {

// A print request as the queue system sends it, compact, title first:
// {"data":{"title":<title>,"property":{"client_id":<number>}}}. Both values
// are given as JSON text, so that a test can put any value (or none that
// parses) in either place.
QByteArray ticketRequestJson(const QByteArray &title, const QByteArray &number);

// The same with a string title and any JSON value as the number.
QByteArray ticketRequest(const QString &title, const QJsonValue &number);

// The request of most tests: "Cashier", ticket 17.
QByteArray cashier17();

} // namespace TestSupport

#endif // TESTS_HARNESS_TICKETREQUEST_H
