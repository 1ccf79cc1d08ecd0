#include "settings/settings.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultpaper.h"
#include "tests/harness/metamethods.h"
#include "ticket/print.h"

#include <QCoreApplication>
#include <QMetaType>
#include <QRegularExpression>
#include <QTest>

namespace {

QByteArray missingQueue()
{
    return QByteArray("ta-missing-") + QByteArray::number(QCoreApplication::applicationPid());
}

// What one print() logs here: that there is no printer to send the job to,
// and what to do about it (or that the print server is down), then the
// agent's line; no job is attempted.
void expectPrintLog(const QString &remedy)
{
    if (remedy.startsWith(QLatin1String("print server "))) {
        QTest::ignoreMessage(
            QtDebugMsg, QRegularExpression(QLatin1Char('^') + QRegularExpression::escape(remedy)));
    } else {
        QTest::ignoreMessage(QtDebugMsg, "no default printer");
        QTest::ignoreMessage(QtDebugMsg, qPrintable(remedy));
    }
    QTest::ignoreMessage(QtDebugMsg,
                         QRegularExpression(QStringLiteral("^pafe printed:  QSizeF\\(.+\\) px$")));
}

} // namespace

// A machine without any printer: print() returns and still logs. PRINTER
// names a queue that does not exist (or none, with no system default); or
// libcups of this process talks to a server that does not exist.
class TestNoPrinter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanup();
    void printReturnsAndLogs_data();
    void printReturnsAndLogs();
    void ownMetaObject_data();
    void ownMetaObject();
    void printInvokedThroughMetaObject();
};

void TestNoPrinter::initTestCase()
{
    qputenv("PRINTER", missingQueue());
}

void TestNoPrinter::cleanup()
{
    qputenv("PRINTER", missingQueue());
    TestSupport::useCupsServer(QByteArray());
}

void TestNoPrinter::printReturnsAndLogs_data()
{
    QTest::addColumn<QByteArray>("printer");
    QTest::addColumn<QByteArray>("server");
    QTest::addColumn<QString>("remedy");

    QTest::newRow("PRINTER names no queue")
        << missingQueue() << QByteArray()
        << QStringLiteral("no print queue for tickets: PRINTER names \"%1\", which is no queue "
                          "of the print system; set PRINTER=QUEUE for the service to the ticket "
                          "printer's queue, or unset it and make the ticket printer the system "
                          "default (lpadmin -d QUEUE)")
               .arg(QString::fromLatin1(missingQueue()));
    QTest::newRow("no PRINTER, no system default")
        << QByteArray() << QByteArray()
        << QStringLiteral("no print queue for tickets: make the ticket printer the "
                          "system default (lpadmin -d QUEUE) or set PRINTER=QUEUE "
                          "for the service");
    // Not "no default printer": the technician is to look at the server.
    QTest::newRow("print server down")
        << missingQueue() << TestSupport::unreachableCupsServer()
        << QStringLiteral("print server %1 is down: ")
               .arg(QString::fromLatin1(TestSupport::unreachableCupsServer()));
}

void TestNoPrinter::printReturnsAndLogs()
{
    QFETCH(QByteArray, printer);
    QFETCH(QByteArray, server);
    QFETCH(QString, remedy);
    TestSupport::useCupsServer(server);
    if (printer.isEmpty())
        qunsetenv("PRINTER");
    else
        qputenv("PRINTER", printer);

    Utils settings;
    TestSupport::setDefaultPaper(settings);
    Print print;
    print.page = QStringLiteral("<p>17</p>");

    expectPrintLog(remedy);
    print.print(&settings);
    QCOMPARE(print.utils, &settings);
    QCOMPARE(print.page, QStringLiteral("<p>17</p>"));
}

void TestNoPrinter::ownMetaObject_data()
{
    QTest::addColumn<const QMetaObject *>("metaObject");
    QTest::addColumn<QString>("className");
    QTest::addColumn<QStringList>("methods");

    QTest::newRow("Print") << &Print::staticMetaObject << "Print"
                           << QStringList{QStringLiteral("slot public print(Utils*)")};
    QTest::newRow("Utils") << &Utils::staticMetaObject << "Utils" << QStringList();
}

// Class name, methods and their kinds as the meta-object lists them; neither
// class has properties or enumerations of its own.
void TestNoPrinter::ownMetaObject()
{
    QFETCH(const QMetaObject *, metaObject);
    QFETCH(QString, className);
    QFETCH(QStringList, methods);

    QCOMPARE(QString::fromLatin1(metaObject->className()), className);
    QCOMPARE(metaObject->superClass(), &QObject::staticMetaObject);
    QCOMPARE(TestSupport::ownMethods(metaObject), methods);
    QCOMPARE(metaObject->propertyCount(), metaObject->propertyOffset());
    QCOMPARE(metaObject->enumeratorCount(), metaObject->enumeratorOffset());
    QCOMPARE(metaObject->classInfoCount(), metaObject->classInfoOffset());
}

// A queued call needs the argument type by name: the meta-object registers
// "Utils*" itself on that first request.
void TestNoPrinter::printInvokedThroughMetaObject()
{
    Utils settings;
    TestSupport::setDefaultPaper(settings);
    Print print;
    print.page = QStringLiteral("<p>17</p>");

    QVERIFY(QMetaObject::invokeMethod(&print, "print", Qt::QueuedConnection,
                                      Q_ARG(Utils *, &settings)));
    const int type = QMetaType::type("Utils*");
    QVERIFY(type != QMetaType::UnknownType);
    QCOMPARE(QMetaType::metaObjectForType(type), &Utils::staticMetaObject);
    QVERIFY(QMetaType::typeFlags(type) & QMetaType::PointerToQObject);
    QCOMPARE(print.utils, nullptr);

    expectPrintLog(QStringLiteral("no print queue for tickets: PRINTER names \"%1\", which is no "
                                  "queue of the print system; set PRINTER=QUEUE for the service "
                                  "to the ticket printer's queue, or unset it and make the ticket "
                                  "printer the system default (lpadmin -d QUEUE)")
                       .arg(QString::fromLatin1(missingQueue())));
    QCoreApplication::sendPostedEvents(&print, QEvent::MetaCall);
    QCOMPARE(print.utils, &settings);
}

QTEST_MAIN(TestNoPrinter)
#include "tst_noprinter.moc"
