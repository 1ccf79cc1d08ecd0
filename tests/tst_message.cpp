/*
 * Checks the MQTT message value: its defaults, how the constructor stores each field, and that
 * copies share the payload buffer yet stay independent of each other. Sharing is proved by
 * comparing buffer addresses, not just contents. The last test takes a message through QVariant by
 * way of Qt's type registry.
 */
#include "mqtt/message.h"

#include <QVariant>
#include <QtTest>

using Mqtt::Message;

class TestMessage : public QObject
{
    Q_OBJECT

private slots:
    void defaults();
    void fields_data();
    void fields();
    void copiesOutliveTheOriginal();
    void assignment();
    void metaType();
};

void TestMessage::defaults()
{
    const Message message;
    QCOMPARE(message.id(), quint16(0));
    QCOMPARE(message.qos(), quint8(0));
    QCOMPARE(message.retain(), false);
    QCOMPARE(message.dup(), false);
    QVERIFY(message.topic().isEmpty());
    QVERIFY(message.payload().isEmpty());
}

void TestMessage::fields_data()
{
    QTest::addColumn<int>("qos");
    QTest::addColumn<bool>("retain");
    QTest::addColumn<bool>("dup");
    QTest::addColumn<int>("storedQos");

    QTest::newRow("qos 0, no flags") << 0 << false << false << 0;
    QTest::newRow("qos 2, retained") << 2 << true << false << 2;
    QTest::newRow("qos 3 stored as given, dup") << 3 << false << true << 3;
    // Only two bits are kept for the QoS: 5 is binary 101, so 01 remains, which is 1. The row for
    // 3 shows that the value is masked and not limited to 2.
    QTest::newRow("qos 5 keeps its low two bits") << 5 << true << true << 1;
}

void TestMessage::fields()
{
    QFETCH(int, qos);
    QFETCH(bool, retain);
    QFETCH(bool, dup);
    QFETCH(int, storedQos);

    const Message message(0xBEEF, QStringLiteral("queue/7/model"), "{\"n\":1}", quint8(qos), retain,
                          dup);
    QCOMPARE(message.id(), quint16(0xBEEF));
    QCOMPARE(message.topic(), QStringLiteral("queue/7/model"));
    QCOMPARE(message.payload(), QByteArray("{\"n\":1}"));
    QCOMPARE(int(message.qos()), storedQos);
    QCOMPARE(message.retain(), retain);
    QCOMPARE(message.dup(), dup);
}

void TestMessage::copiesOutliveTheOriginal()
{
    auto *first = new Message(3, QStringLiteral("t"), QByteArray(1000, 'p'), 1);
    const Message copy(*first);
    // The same address means the payload was shared, not duplicated. Deleting the original
    // afterwards must leave the shared data alive for the copy.
    QCOMPARE(copy.payload().constData(), first->payload().constData());
    delete first;

    QCOMPARE(copy.id(), quint16(3));
    QCOMPARE(copy.topic(), QStringLiteral("t"));
    QCOMPARE(copy.payload(), QByteArray(1000, 'p'));
    QCOMPARE(copy.qos(), quint8(1));
}

void TestMessage::assignment()
{
    Message message(9, QStringLiteral("a"), "x", 2, true);
    // Holding the array keeps its buffer alive, so an equal address later really means the same
    // buffer and not a new one at a reused address.
    const QByteArray payloadBefore = message.payload();
    const Message &same = message;
    message = same;
    QCOMPARE(message.id(), quint16(9));
    QCOMPARE(message.payload().constData(), payloadBefore.constData());

    Message other(message);
    other = message;
    QCOMPARE(other.payload().constData(), payloadBefore.constData());

    // Giving one of two sharing messages a new value must leave the other as it was.
    other = Message(10, QStringLiteral("b"), "y");
    QCOMPARE(other.id(), quint16(10));
    QCOMPARE(other.topic(), QStringLiteral("b"));
    QCOMPARE(message.id(), quint16(9));
    QCOMPARE(message.topic(), QStringLiteral("a"));
}

void TestMessage::metaType()
{
    // This call also registers the type, so it has to come before the lookup by name below.
    const int id = qMetaTypeId<Message>();
    QCOMPARE(QMetaType::typeName(id), "Mqtt::Message");
    QCOMPARE(QMetaType::type("Mqtt::Message"), id);

    const QVariant variant = QVariant::fromValue(Message(4, QStringLiteral("t"), "p", 1));
    QCOMPARE(variant.userType(), id);
    QCOMPARE(variant.value<Message>().id(), quint16(4));
    QCOMPARE(variant.value<Message>().payload(), QByteArray("p"));
}

QTEST_GUILESS_MAIN(TestMessage)
#include "tst_message.moc"
