#include "ticket/requestjson.h"

#include <QJsonDocument>
#include <QTest>

// Requests that would make Qt's JSON parser lose memory are read as empty;
// every other request reads exactly as the parser reads it.
class TestRequestJson : public QObject
{
    Q_OBJECT

private slots:
    void repeatedMembers_data();
    void repeatedMembers();
    void nesting_data();
    void nesting();
    void unreadableNumbers_data();
    void unreadableNumbers();
};

void TestRequestJson::repeatedMembers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("repeats");

    QTest::newRow("a plain request")
        << QByteArray(R"({"data":{"title":"Cashier","property":{"client_id":17}}})") << false;
    QTest::newRow("repeated number keeps the last") << QByteArray(R"({"a":1,"a":2})") << false;
    QTest::newRow("repeated string keeps the last") << QByteArray(R"({"a":"s","a":"t"})") << false;
    QTest::newRow("object given after a number") << QByteArray(R"({"a":1,"a":{"x":2}})") << false;
    QTest::newRow("repeated object member")
        << QByteArray(R"({"data":{"title":"x"},"data":{"title":"y"}})") << true;
    QTest::newRow("repeated array member") << QByteArray(R"({"a":[1],"a":[2]})") << true;
    QTest::newRow("object then number") << QByteArray(R"({"a":{},"a":2})") << true;
    QTest::newRow("repeated inside a nested object")
        << QByteArray(R"({"data":{"property":{"client_id":1},"property":{}}})") << true;
    QTest::newRow("same name on two levels")
        << QByteArray(R"({"a":{"a":{}},"b":{"a":[]}})") << false;
    QTest::newRow("same name in sibling objects") << QByteArray(R"([{"a":{}},{"a":{}}])") << false;
    QTest::newRow("escaped name equals the plain one")
        << QByteArray(R"({"a":{},"\u0061":1})") << true;
    QTest::newRow("brace inside a string") << QByteArray(R"({"a":"{","a":1})") << false;
    QTest::newRow("escaped quote inside a string") << QByteArray(R"({"a":"x\"{[","a":2})") << false;
    QTest::newRow("spaced out") << QByteArray("{ \"a\" :\n [ 1 ] ,\r\n\t\"a\" : 2 }") << true;
    QTest::newRow("empty name repeated") << QByteArray(R"({"":{},"":1})") << true;
    QTest::newRow("not JSON") << QByteArray("plain text") << false;
    QTest::newRow("cut off in a string") << QByteArray(R"({"a":{},"a)") << false;
}

void TestRequestJson::repeatedMembers()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, repeats);

    QCOMPARE(repeatsContainerMember(json), repeats);
    if (repeats)
        QVERIFY(parseRequest(json).isEmpty());
    else
        QCOMPARE(parseRequest(json), QJsonDocument::fromJson(json).object());
}

void TestRequestJson::nesting_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<bool>("tooDeep");

    const auto objects = [](int levels) {
        return QByteArray("{\"a\":").repeated(levels - 1) + "{}" + QByteArray(levels - 1, '}');
    };
    QTest::newRow("1024 levels, as deep as Qt parses") << objects(1024) << false;
    QTest::newRow("1025 levels") << objects(1025) << true;
    QTest::newRow("1025 arrays, open only") << QByteArray(1025, '[') << true;
    QTest::newRow("10 MB of [") << QByteArray(10 * 1024 * 1024, '[') << true;
    QTest::newRow("a repeated member past the limit")
        << QByteArray(1025, '[') + R"({"a":{},"a":1})" + QByteArray(1025, ']') << true;
}

// Past Qt's nesting limit the scan stops at once: no request, whatever follows.
void TestRequestJson::nesting()
{
    QFETCH(QByteArray, json);
    QFETCH(bool, tooDeep);

    QCOMPARE(scanRequest(json) == RequestScan::TooDeep, tooDeep);
    QString problem;
    const QJsonObject request = parseRequest(json, &problem);
    if (tooDeep) {
        QVERIFY(!repeatsContainerMember(json));
        QVERIFY(request.isEmpty());
        QCOMPARE(problem, QStringLiteral("nested deeper than 1024 levels"));
        QVERIFY(QJsonDocument::fromJson(json).isNull());
    } else {
        QVERIFY(!request.isEmpty());
        QCOMPARE(request, QJsonDocument::fromJson(json).object());
        QCOMPARE(problem, QString());
    }
}

void TestRequestJson::unreadableNumbers_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("path"); // of the one unreadable number, joined by "/"
    QTest::addColumn<QByteArray>("text");

    const QByteArray digits = QByteArray("9").repeated(400);
    QTest::newRow("400 digits as client_id")
        << QByteArray(R"({"data":{"title":"Cashier","property":{"client_id":)" + digits + "}}}")
        << "data/property/client_id" << digits;
    QTest::newRow("1e400 after a string with a digit and an escaped quote")
        << QByteArray(R"({"data":{"title":"A \"1\" 2","x":[1,-1E+400]}})") << "data/x/[]"
        << QByteArray("-1E+400");
    QTest::newRow("1e-400") << QByteArray(R"({"a":1e-400})") << "a" << QByteArray("1e-400");
    QTest::newRow("only readable ones")
        << QByteArray(R"({"a":[1.5e308,-0,17]})") << "" << QByteArray();
}

// Only the number is lost: the rest of the request reads as sent.
void TestRequestJson::unreadableNumbers()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, path);
    QFETCH(QByteArray, text);

    QString problem;
    QList<UnreadableNumber> unreadable;
    const QJsonObject request = parseRequest(json, &problem, &unreadable);
    QCOMPARE(problem, QString());
    QVERIFY(!request.isEmpty());
    if (path.isEmpty()) {
        QCOMPARE(unreadable.size(), 0);
        QCOMPARE(request, QJsonDocument::fromJson(json).object());
        return;
    }
    QVERIFY(QJsonDocument::fromJson(json).isNull());
    QCOMPARE(unreadable.size(), 1);
    QCOMPARE(unreadable.first().path.join(QLatin1Char('/')), path);
    QCOMPARE(unreadable.first().text, text);
    QByteArray zeroed = json;
    zeroed.replace(text, "0");
    QCOMPARE(request, QJsonDocument::fromJson(zeroed).object());
}

QTEST_GUILESS_MAIN(TestRequestJson)
#include "tst_requestjson.moc"
