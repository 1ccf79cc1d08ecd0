/*
 * Declares the message value type, a handle on a shared record whose layout stays in the source
 * file.
 */
#ifndef MQTT_MESSAGE_H
#define MQTT_MESSAGE_H

#include <QByteArray>
#include <QMetaType>
#include <QSharedDataPointer>
#include <QString>

namespace Mqtt {

// Incomplete here, so the copy operations and destructor below are defined where the record is
// complete.
class MessageData;

// An application message: immutable and implicitly shared.
class Message
{
public:
    Message();
    Message(quint16 id, const QString &topic, const QByteArray &payload, quint8 qos = 0,
            bool retain = false, bool dup = false);
    Message(const Message &other);
    Message &operator=(const Message &other);
    ~Message();

    quint16 id() const;
    quint8 qos() const;
    bool retain() const;
    bool dup() const;
    QString topic() const;
    QByteArray payload() const;

private:
    QSharedDataPointer<MessageData> d;
};

} // namespace Mqtt

// A lone pointer can be relocated bytewise by Qt containers.
Q_DECLARE_TYPEINFO(Mqtt::Message, Q_MOVABLE_TYPE);
Q_DECLARE_METATYPE(Mqtt::Message)

#endif // MQTT_MESSAGE_H
