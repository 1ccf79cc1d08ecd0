/*
 * Keeps the fields of a message in one reference-counted record, so that copying a Message copies
 * just a pointer. The record's fields are const and filled in by its constructor, which is why
 * sharing them needs no copy on write.
 */
#include "mqtt/message.h"

#include <QSharedData>

namespace Mqtt {

class MessageData : public QSharedData
{
public:
    // The mask fits qos into its two-bit field: 5 is stored as 1.
    MessageData(quint16 id, const QString &topic, const QByteArray &payload, quint8 qos,
                bool retain, bool dup)
        : id(id)
        , qos(qos & 0x03)
        , retain(retain)
        , dup(dup)
        , topic(topic)
        , payload(payload)
    {
    }

    const quint16 id;
    const quint8 qos : 2;
    const bool retain : 1;
    const bool dup : 1;
    const QString topic;
    const QByteArray payload;
};

// Even an empty message gets a record, so the accessors can dereference d unchecked.
Message::Message()
    : d(new MessageData(0, QString(), QByteArray(), 0, false, false))
{
}

Message::Message(quint16 id, const QString &topic, const QByteArray &payload, quint8 qos,
                 bool retain, bool dup)
    : d(new MessageData(id, topic, payload, qos, retain, dup))
{
}

Message::Message(const Message &other) = default;
Message &Message::operator=(const Message &other) = default;
Message::~Message() = default;

// Every accessor goes through a const pointer, so a shared record never detaches.
quint16 Message::id() const
{
    return d->id;
}
quint8 Message::qos() const
{
    return d->qos;
}
bool Message::retain() const
{
    return d->retain;
}
bool Message::dup() const
{
    return d->dup;
}
QString Message::topic() const
{
    return d->topic;
}
QByteArray Message::payload() const
{
    return d->payload;
}

} // namespace Mqtt
