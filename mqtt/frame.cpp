/*
 * Builds and takes apart the bytes of one control packet and serializes the whole. Readers move an
 * offset forward while writers append at the end, so data(), size() and writeTo() all cover just
 * the part not yet read. Integers go high byte first, and strings and binary fields carry a 16-bit
 * length ahead of their bytes.
 */
#include "mqtt/frame.h"

#include <QDataStream>
#include <QtGlobal>

namespace Mqtt {

namespace {

// MQTT 3.1.1 2.2.3: at most four octets of remaining length.
constexpr int MaxLengthOctets = 4;

} // namespace

Frame::Frame(quint8 header)
    : _header(header)
{
}

Frame::Frame(quint8 header, const QByteArray &data)
    : _header(header)
    , _data(data)
{
}

Frame::~Frame() = default;

QByteArray Frame::data() const
{
    return _pos == 0 ? _data : _data.mid(_pos);
}

namespace {

void report(bool *ok, bool value)
{
    if (ok)
        *ok = value;
}

} // namespace

quint8 Frame::readByte(bool *ok)
{
    // Judged before the read, because size() shrinks as soon as _pos moves.
    report(ok, size() > 0);
    if (size() <= 0)
        return 0;
    return quint8(_data.at(_pos++));
}

quint16 Frame::readUint16(bool *ok)
{
    report(ok, size() >= 2);
    // Separate statements fix the order of the two reads. With a single byte 0x12 left, the result
    // is 0x1200 and ok is false.
    const quint8 high = readByte();
    const quint8 low = readByte();
    return quint16((high << 8) | low);
}

QString Frame::readString(bool *ok)
{
    bool prefix = false;
    const int claimed = readUint16(&prefix);
    // A prefix claiming 10 bytes with 4 left reports false, yields those 4 and leaves the frame
    // empty.
    report(ok, prefix && claimed <= size());
    const int length = qMin(claimed, size());
    const QString text = QString::fromUtf8(_data.constData() + _pos, length);
    _pos += length;
    return text;
}

void Frame::writeByte(quint8 value)
{
    _data.append(char(value));
}

void Frame::writeUint16(quint16 value)
{
    _data.append(char(value >> 8));
    _data.append(char(value & 0xFF));
}

void Frame::writeString(const QString &text)
{
    QByteArray bytes = text.toUtf8();
    if (bytes.size() > MaxFieldSize) {
        qCritical("mqtt: String size bigger than %u bytes, truncate it!", unsigned(MaxFieldSize));
        bytes.truncate(MaxFieldSize);
    }
    writeUint16(quint16(bytes.size()));
    _data.append(bytes);
}

void Frame::writeBinary(const QByteArray &bytes)
{
    if (bytes.size() <= MaxFieldSize) {
        writeUint16(quint16(bytes.size()));
        _data.append(bytes);
        return;
    }
    qCritical("mqtt: Binary data size bigger than %u bytes, truncate it!", unsigned(MaxFieldSize));
    writeUint16(quint16(MaxFieldSize));
    _data.append(bytes.constData(), MaxFieldSize);
}

void Frame::writeRaw(const QByteArray &bytes)
{
    _data.append(bytes);
}

void Frame::writeTo(QDataStream &stream) const
{
    // One spare octet shows a length beyond the four the protocol allows.
    char length[MaxLengthOctets + 1];
    int octets = 0;
    quint32 rest = quint32(size());
    do {
        // Seven bits go into each octet, lowest first, and the top bit says that another follows:
        // 321 is 65 + 2 * 128 and becomes 0xC1 0x02.
        char digit = char(rest % 128);
        rest /= 128;
        if (rest > 0)
            digit = char(digit | 0x80);
        length[octets++] = digit;
    } while (rest > 0 && octets <= MaxLengthOctets);

    // Checked before the header goes out, so an oversized packet leaves nothing in the stream.
    if (octets > MaxLengthOctets) {
        qCritical("mqtt: Control packet bigger than 256 MB, dropped!");
        return;
    }

    stream << _header;
    if (size() == 0) {
        stream << quint8(0);
        return;
    }
    if (stream.writeRawData(length, octets) != octets) {
        qCritical("mqtt: Control packet write error!");
        return;
    }
    if (stream.writeRawData(_data.constData() + _pos, size()) != size())
        qCritical("mqtt: Control packet write error!");
}

} // namespace Mqtt
