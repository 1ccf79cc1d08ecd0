/*
 * Pins down what TicketAgent shows to Qt's meta-object system: its name and base class, its slots
 * in a fixed order, and no signals, properties or enumerators of its own. The checks read the
 * static meta-object alone, so they need no agent object and no broker, and their order does not
 * matter. Renaming a slot or changing its argument fails here even where the code still compiles.
 */
#include "agent/ticketagent.h"
#include "tests/harness/metamethods.h"

#include <QMetaType>
#include <QTest>

// What TicketAgent adds to Mqtt::Client, as the meta-object system sees it:
// slots are invoked by name and their argument types must be known.
class TestAgentMeta : public QObject
{
    Q_OBJECT

private slots:
    void classAndBase();
    void fiveSlotsInOrder();
    void noSignalsOrPropertiesOfItsOwn();
    void receivedSlotArgumentIsKnown();
};

void TestAgentMeta::classAndBase()
{
    const QMetaObject &meta = TicketAgent::staticMetaObject;
    QCOMPARE(meta.className(), "TicketAgent");
    QVERIFY(meta.superClass());
    QCOMPARE(meta.superClass()->className(), "Mqtt::Client");
    // The count includes inherited entries, so equal counts mean that TicketAgent adds none.
    QCOMPARE(meta.classInfoCount(), meta.superClass()->classInfoCount());
}

void TestAgentMeta::fiveSlotsInOrder()
{
    const QStringList expected = {
        QStringLiteral("slot public onConnected()"),
        QStringLiteral("slot public onSubscribed(QString)"),
        QStringLiteral("slot public onReceived(Mqtt::Message)"),
        QStringLiteral("slot public onDisconnected()"),
        QStringLiteral("slot public onTimeout()"),
    };
    QCOMPARE(TestSupport::ownMethods(&TicketAgent::staticMetaObject), expected);
}

void TestAgentMeta::noSignalsOrPropertiesOfItsOwn()
{
    const QMetaObject &meta = TicketAgent::staticMetaObject;
    // The offset is the number of inherited properties; when it equals the total, the class has
    // none itself.
    QCOMPARE(meta.propertyOffset(), meta.propertyCount());
    QCOMPARE(meta.enumeratorOffset(), meta.enumeratorCount());
    for (const QString &method : TestSupport::ownMethods(&meta))
        QVERIFY2(!method.startsWith(QLatin1String("signal")), qPrintable(method));
}

void TestAgentMeta::receivedSlotArgumentIsKnown()
{
    const QMetaObject &meta = TicketAgent::staticMetaObject;
    // The signature must be spelled in Qt's normalized form, or the lookup gives -1.
    const int index = meta.indexOfSlot("onReceived(Mqtt::Message)");
    QVERIFY(index >= 0);
    const int type = meta.method(index).parameterType(0);
    // A queued call copies its arguments by type id, so an unknown type could not be delivered.
    QVERIFY(type != QMetaType::UnknownType);
    QCOMPARE(QMetaType::typeName(type), "Mqtt::Message");
    QCOMPARE(type, qMetaTypeId<Mqtt::Message>());
}

QTEST_GUILESS_MAIN(TestAgentMeta)
#include "tst_agent_meta.moc"
