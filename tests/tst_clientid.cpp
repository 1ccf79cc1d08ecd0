// The agent's MQTT client identifier: what a strict MQTT 3.1 broker takes,
// naming the station, new at every start.

#include "agent/clientid.h"

#include <QRegularExpression>
#include <QtTest>

class TestClientId : public QObject
{
    Q_OBJECT

private slots:
    void namesTheStationWithinTheLimit_data();
    void namesTheStationWithinTheLimit();
};

void TestClientId::namesTheStationWithinTheLimit_data()
{
    QTest::addColumn<QString>("station");
    QTest::addColumn<QString>("start"); // what precedes the random part

    // The underscore becomes an x, and the 22 characters are cut to 17 to leave room for the
    // random part.
    QTest::newRow("as made by the agent")
        << QStringLiteral("print_9276048e7d1fec10") << QStringLiteral("printx9276048e7d1");
    QTest::newRow("short") << QStringLiteral("Kasse3") << QStringLiteral("Kasse3");
    QTest::newRow("a slash and a dash")
        << QStringLiteral("hall/desk-2") << QStringLiteral("hallxdeskx2");
    // The dash, the u-umlaut and the emoji give one x each, three in all, though the emoji takes
    // two UTF-16 units in a QString.
    QTest::newRow("letters outside ASCII, one outside the BMP")
        << QStringLiteral("Schalter-\u00fc\U0001F600") << QStringLiteral("Schalterxxx");
    QTest::newRow("empty: the random part alone") << QString() << QString();
}

void TestClientId::namesTheStationWithinTheLimit()
{
    QFETCH(QString, station);
    QFETCH(QString, start);

    // The start goes into the pattern unescaped, which works because the rows' starts hold only
    // ASCII letters and digits.
    const QRegularExpression form(
        QStringLiteral("^%1[0-9a-zA-Z]{%2}$").arg(start).arg(ClientIdRandomLength));
    QStringList ids;
    for (int i = 0; i < 20; ++i) {
        const QString id = stationClientId(station);
        QVERIFY2(form.match(id).hasMatch(), qPrintable(id));
        QVERIFY(id.size() <= MaxClientIdLength);
        ids << id;
    }
    // All 20 must be left: the start is the same for one station, so the random part alone tells
    // them apart.
    ids.removeDuplicates();
    QCOMPARE(ids.size(), 20);
}

QTEST_GUILESS_MAIN(TestClientId)
#include "tst_clientid.moc"
