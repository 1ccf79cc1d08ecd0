/*
 * Checks how Mqtt::Frame puts MQTT control packets on a stream and takes their fields apart again.
 * The writing tests fill a frame and look either at data() or at what writeTo sent to a device: a
 * CountingDevice where packets are huge or writes must fail, a QBuffer where all the bytes matter.
 * The reading tests take fields off the front of a frame and compare the values, the ok flags and
 * what is left. The huge packets are views of one static block, so that block has to outlive the
 * frames that use it.
 */
#include "mqtt/frame.h"

#include <QBuffer>
#include <QDataStream>
#include <QtTest>

using Mqtt::Frame;

namespace {

// Keeps the first bytes written and counts the rest, so that packets of
// hundreds of megabytes can be checked without a second copy of them.
class CountingDevice : public QIODevice
{
public:
    // A negative limit takes everything. Zero or more is the number of bytes accepted in all,
    // after which writes come back short.
    explicit CountingDevice(qint64 limit = -1)
        : _limit(limit)
    {
        // QIODevice refuses writes until it is open, so the device opens itself and can go
        // straight to a QDataStream.
        open(QIODevice::WriteOnly);
    }

    // Never longer than 16 bytes, which is enough for the header, up to four length octets and
    // some of the content.
    QByteArray head;
    // Bytes accepted, not bytes offered: what the limit refused is not in it.
    qint64 total = 0;

protected:
    qint64 readData(char *, qint64) override { return -1; }
    // Reports a full disk or a broken connection by a short count. With a limit of 5 and 3 bytes
    // already taken, a write of 200 keeps 2 and returns 2; the next one returns 0.
    qint64 writeData(const char *data, qint64 size) override
    {
        if (_limit >= 0)
            size = qMin(size, _limit - total);
        // The cast to int cannot overflow, because the smaller value is at most 16 even when size
        // is hundreds of megabytes.
        if (head.size() < 16)
            head.append(data, int(qMin<qint64>(size, 16 - head.size())));
        total += size;
        return size;
    }

private:
    qint64 _limit;
};

// The packet as it goes over the wire, header and length included, where data() gives the variable
// part alone. QBuffer writes directly into bytes, so nothing has to be flushed before the return.
QByteArray written(const Frame &frame)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QDataStream stream(&buffer);
    frame.writeTo(stream);
    return bytes;
}

// One block big enough for the largest packet; rows take views of it.
const QByteArray &bigBlock()
{
    // One byte over the limit, so that the oversized test can take a view as well. It is built on
    // first use and lives until the process ends.
    static const QByteArray block(Frame::MaxRemainingLength + 1, 'x');
    return block;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot with a _data partner
// once for each row of that table.
class TestFrame : public QObject
{
    Q_OBJECT

private slots:
    void remainingLength_data();
    void remainingLength();
    void oversizedPacketWritesNothing();
    void writeErrors_data();
    void writeErrors();
    void writeString_data();
    void writeString();
    void writeBinary_data();
    void writeBinary();
    void integers();
    void readers_data();
    void readers();
    void copiesShareBytesButNotReadPosition();
};

// The length is sent seven bits at a time, lowest group first, with the top bit set on each octet
// that another one follows. The rows stand on both sides of each step in size.
void TestFrame::remainingLength_data()
{
    QTest::addColumn<int>("length");
    QTest::addColumn<QByteArray>("encoded");

    QTest::newRow("0, empty variable part") << 0 << QByteArray::fromHex("00");
    QTest::newRow("127, largest single octet") << 127 << QByteArray::fromHex("7f");
    QTest::newRow("128, smallest two octets") << 128 << QByteArray::fromHex("8001");
    // 321 is 2 * 128 + 65: the low group 65 with the top bit set gives c1, then 2 gives 02.
    QTest::newRow("321") << 321 << QByteArray::fromHex("c102");
    QTest::newRow("16383, largest two octets") << 16383 << QByteArray::fromHex("ff7f");
    QTest::newRow("16384, smallest three octets") << 16384 << QByteArray::fromHex("808001");
    QTest::newRow("2097151, largest three octets") << 2097151 << QByteArray::fromHex("ffff7f");
    QTest::newRow("2097152, smallest four octets") << 2097152 << QByteArray::fromHex("80808001");
    QTest::newRow("268435455, largest packet") << 268435455 << QByteArray::fromHex("ffffff7f");
}

void TestFrame::remainingLength()
{
    QFETCH(int, length);
    QFETCH(QByteArray, encoded);

    // fromRawData copies nothing, so even the largest row costs no second block of 256 MB.
    const Frame frame(0xC0, QByteArray::fromRawData(bigBlock().constData(), length));
    CountingDevice device;
    QDataStream stream(&device);
    frame.writeTo(stream);

    // One header octet, the length octets and the content: 1 + 2 + 321 = 324 for the row 321.
    const qint64 total = 1 + encoded.size() + length;
    const QByteArray packetStart = QByteArray(1, char(0xC0)) + encoded + QByteArray(16, 'x');
    // Short packets end before 16 bytes, so the expected start is cut too: length 0 leaves just c0
    // 00.
    QCOMPARE(device.head, packetStart.left(int(qMin<qint64>(16, total))));
    QCOMPARE(device.total, total);
}

// Not even the header may go out: a receiver that got a part of the packet would take the
// following bytes for the rest of it.
void TestFrame::oversizedPacketWritesNothing()
{
    const Frame frame(
        0x30, QByteArray::fromRawData(bigBlock().constData(), Frame::MaxRemainingLength + 1));
    CountingDevice device;
    QDataStream stream(&device);

    // Must come before the call that logs. The test also fails if the announced message never
    // appears.
    QTest::ignoreMessage(QtCriticalMsg, "mqtt: Control packet bigger than 256 MB, dropped!");
    frame.writeTo(stream);

    QCOMPARE(device.total, qint64(0));
}

// The packet is 1 header octet, 2 length octets (c8 01) and 200 bytes. A limit of 1 stops it after
// the header, a limit of 5 after two bytes of content.
void TestFrame::writeErrors_data()
{
    QTest::addColumn<qint64>("deviceLimit");
    QTest::addColumn<qint64>("expectedTotal");

    QTest::newRow("length octets refused") << qint64(1) << qint64(1);
    QTest::newRow("variable part cut short") << qint64(5) << qint64(5);
}

void TestFrame::writeErrors()
{
    QFETCH(qint64, deviceLimit);
    QFETCH(qint64, expectedTotal);

    Frame frame(0x30);
    frame.writeRaw(QByteArray(200, 'p'));
    CountingDevice device(deviceLimit);
    QDataStream stream(&device);

    QTest::ignoreMessage(QtCriticalMsg, "mqtt: Control packet write error!");
    frame.writeTo(stream);

    QCOMPARE(device.total, expectedTotal);
}

void TestFrame::writeString_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("expected");
    QTest::addColumn<bool>("truncated");

    QTest::newRow("empty string") << QString() << QByteArray::fromHex("0000") << false;
    QTest::newRow("counts UTF-8 bytes, not characters")
        << QStringLiteral("\u00e9\u00e8\u00ea") << QByteArray::fromHex("0006c3a9c3a8c3aa") << false;
    QTest::newRow("exactly 65535 bytes")
        << QString(65535, QLatin1Char('a')) << QByteArray::fromHex("ffff") + QByteArray(65535, 'a')
        << false;
    QTest::newRow("70000 bytes cut to 65535")
        << QString(70000, QLatin1Char('b')) << QByteArray::fromHex("ffff") + QByteArray(65535, 'b')
        << true;
    // 'a' then two-byte characters: the cut at 65535 bytes splits the last one.
    const QString split = QLatin1Char('a') + QString(32767, QChar(0x00e9)) + QChar(0x00e9);
    QTest::newRow("cut splits a two-byte character")
        << split << QByteArray::fromHex("ffff") + split.toUtf8().left(65535) << true;
}

void TestFrame::writeString()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, expected);
    QFETCH(bool, truncated);

    Frame frame(0x10);
    if (truncated)
        QTest::ignoreMessage(QtCriticalMsg,
                             "mqtt: String size bigger than 65535 bytes, truncate it!");
    frame.writeString(text);

    // data() is the variable part only: the two length octets, high one first, then the UTF-8
    // bytes. The header 0x10 is not in it.
    QCOMPARE(frame.data(), expected);
}

void TestFrame::writeBinary_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("truncated");

    QTest::newRow("empty") << 0 << false;
    QTest::newRow("65535 bytes kept whole") << 65535 << false;
    QTest::newRow("65536 bytes lose the last") << 65536 << true;
}

void TestFrame::writeBinary()
{
    QFETCH(int, size);
    QFETCH(bool, truncated);

    QByteArray bytes(size, 'q');
    // A last byte unlike the others shows which end was cut: 65535 bytes keep the z, 65536 lose
    // it. The empty row has no last byte to set.
    if (size > 0)
        bytes[size - 1] = 'z';
    Frame frame(0x10);
    if (truncated)
        QTest::ignoreMessage(QtCriticalMsg,
                             "mqtt: Binary data size bigger than 65535 bytes, truncate it!");
    frame.writeBinary(bytes);

    const int kept = qMin(size, 65535);
    QByteArray expected;
    // The length counts what was kept, not what was passed in: 65536 bytes give ff ff, like 65535.
    expected.append(char(kept >> 8)).append(char(kept & 0xFF)).append(bytes.left(kept));
    QCOMPARE(frame.data(), expected);
}

void TestFrame::integers()
{
    Frame frame(0x82);
    frame.writeUint16(0x1234);
    frame.writeByte(0xAB);
    frame.writeRaw("rest");
    QCOMPARE(frame.data(), QByteArray::fromHex("1234ab") + "rest");
    // The remaining length is 7: two bytes of integer, one single byte and the four of "rest",
    // which writeRaw adds without a length prefix.
    QCOMPARE(written(frame), QByteArray::fromHex("8207") + QByteArray::fromHex("1234ab") + "rest");

    // Each reader removes its bytes from the front, so size() goes from 7 to 5 and then to 4.
    QCOMPARE(frame.readUint16(), quint16(0x1234));
    QCOMPARE(frame.size(), 5);
    QCOMPARE(frame.readByte(), quint8(0xAB));
    QCOMPARE(frame.data(), QByteArray("rest"));
    // What the readers took is no longer part of the packet.
    QCOMPARE(written(frame), QByteArray::fromHex("8204") + "rest");
}

void TestFrame::readers_data()
{
    QTest::addColumn<QByteArray>("input");
    // One letter for each read, in order: b for readByte, i for readUint16, s for readString.
    // values and whole must have an entry for each letter.
    QTest::addColumn<QString>("reads");
    QTest::addColumn<QVariantList>("values");
    QTest::addColumn<QString>("whole"); // per read: 1 when its field was all there
    QTest::addColumn<QByteArray>("left");

    QTest::newRow("string then the byte after it")
        << QByteArray::fromHex("00036162636464") << "s" << QVariantList{QStringLiteral("abc")}
        << "1" << QByteArray::fromHex("6464");
    QTest::newRow("string and integer, then the rest")
        << QByteArray::fromHex("000178") + QByteArray::fromHex("0102") + "payload"
        << "si" << QVariantList{QStringLiteral("x"), 0x0102} << "11" << QByteArray("payload");
    QTest::newRow("string decoded as UTF-8")
        << QByteArray::fromHex("0002c3a9") << "s" << QVariantList{QStringLiteral("\u00e9")} << "1"
        << QByteArray();
    QTest::newRow("empty string") << QByteArray::fromHex("0000") << "s" << QVariantList{QString()}
                                  << "1" << QByteArray();
    // The prefix says 16 bytes and three are there: the reader returns those three, clears the
    // flag and leaves nothing.
    QTest::newRow("string claims more than remains")
        << QByteArray::fromHex("0010616263") << "s" << QVariantList{QStringLiteral("abc")} << "0"
        << QByteArray();
    QTest::newRow("string with half a length prefix")
        << QByteArray::fromHex("00") << "s" << QVariantList{QString()} << "0" << QByteArray();
    QTest::newRow("byte from empty part reads 0")
        << QByteArray() << "b" << QVariantList{0} << "0" << QByteArray();
    // The byte that is there counts as the high one: 0x12 and a missing 0 make 0x1200.
    QTest::newRow("integer from one byte: missing byte reads 0")
        << QByteArray::fromHex("12") << "i" << QVariantList{0x1200} << "0" << QByteArray();
    QTest::newRow("integer, then a byte that is not there")
        << QByteArray::fromHex("0001") << "ib" << QVariantList{1, 0} << "10" << QByteArray();
    QTest::newRow("readers past the end keep reading 0")
        << QByteArray::fromHex("07") << "bbis" << QVariantList{7, 0, 0, QString()} << "1000"
        << QByteArray();
}

void TestFrame::readers()
{
    QFETCH(QByteArray, input);
    QFETCH(QString, reads);
    QFETCH(QVariantList, values);
    QFETCH(QString, whole);
    QFETCH(QByteArray, left);

    Frame frame(0x30, input);
    for (int i = 0; i < reads.size(); ++i) {
        // Set to the opposite first, so that a reader that leaves it shows.
        const bool expected = whole.at(i) == QLatin1Char('1');
        bool ok = !expected;
        switch (reads.at(i).toLatin1()) {
        case 'b':
            QCOMPARE(int(frame.readByte(&ok)), values.at(i).toInt());
            break;
        case 'i':
            QCOMPARE(int(frame.readUint16(&ok)), values.at(i).toInt());
            break;
        case 's':
            QCOMPARE(frame.readString(&ok), values.at(i).toString());
            break;
        }
        QCOMPARE(ok, expected);
    }
    QCOMPARE(frame.data(), left);
    QCOMPARE(frame.size(), left.size());

    // Without the flag the readers read the same.
    Frame unflagged(0x30, input);
    // The first frame has been read empty, so this pass needs one of its own from the same input.
    for (int i = 0; i < reads.size(); ++i) {
        if (reads.at(i) == QLatin1Char('b'))
            QCOMPARE(int(unflagged.readByte()), values.at(i).toInt());
        else if (reads.at(i) == QLatin1Char('i'))
            QCOMPARE(int(unflagged.readUint16()), values.at(i).toInt());
        else
            QCOMPARE(unflagged.readString(), values.at(i).toString());
    }
    QCOMPARE(unflagged.data(), left);
}

void TestFrame::copiesShareBytesButNotReadPosition()
{
    // A string field "a" with its length 0001, then four bytes more.
    const QByteArray bytes = QByteArray::fromHex("000161") + "tail";
    Frame original(0x30, bytes);
    Frame copy(original);
    QCOMPARE(copy.header(), quint8(0x30));
    QCOMPARE(copy.data().constData(), bytes.constData());

    QCOMPARE(copy.readString(), QStringLiteral("a"));
    QCOMPARE(copy.data(), QByteArray("tail"));
    QCOMPARE(original.data(), bytes);
    // The original still stands at its first byte, so the string's length prefix reads as the
    // integer 1.
    QCOMPARE(original.readUint16(), quint16(1));
}

// No GUI is needed. The moc file is included below because the class with Q_OBJECT is declared in
// a source file.
QTEST_GUILESS_MAIN(TestFrame)
#include "tst_frame.moc"
