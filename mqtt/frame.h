#ifndef MQTT_FRAME_H
#define MQTT_FRAME_H

#include <QByteArray>
#include <QString>

QT_BEGIN_NAMESPACE
class QDataStream;
QT_END_NAMESPACE

namespace Mqtt {

// One MQTT control packet: the fixed-header byte and the variable part (every
// byte after the remaining length). Readers take fields off the front of the
// variable part, writers append to its end. Readers never read past the end:
// a missing byte reads as 0 and a short string yields the bytes that are there,
// and each reader sets *ok (when given) to whether its field was all there.
class Frame
{
public:
    explicit Frame(quint8 header);
    Frame(quint8 header, const QByteArray &data);
    Frame(const Frame &other) = default;
    Frame &operator=(const Frame &other) = default;
    virtual ~Frame();

    quint8 header() const { return _header; }
    QByteArray data() const;
    // Bytes of the variable part not yet taken by the readers.
    int size() const { return _data.size() - _pos; }

    quint8 readByte(bool *ok = nullptr);
    quint16 readUint16(bool *ok = nullptr);
    QString readString(bool *ok = nullptr);

    void writeByte(quint8 value);
    void writeUint16(quint16 value);
    void writeString(const QString &text);
    void writeBinary(const QByteArray &bytes);
    void writeRaw(const QByteArray &bytes);

    // Writes header, remaining length and variable part; problems are logged.
    void writeTo(QDataStream &stream) const;

    static constexpr int MaxFieldSize = 65535;
    static constexpr int MaxRemainingLength = 268435455;

private:
    quint8 _header;
    QByteArray _data;
    // Readers advance this offset instead of removing bytes, so reading a
    // large frame never moves or copies its payload.
    int _pos = 0;
};

} // namespace Mqtt

#endif // MQTT_FRAME_H
