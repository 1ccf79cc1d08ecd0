#include "cupsqueue.h"
#include "print.h"
#include "utils.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QTest>

// A machine without any printer: print() returns and still logs. libcups of
// this process talks to a server that does not exist, so it sees no queue.
class TestNoPrinter : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void printReturnsAndLogs();
};

void TestNoPrinter::initTestCase()
{
    qputenv("CUPS_SERVER", TestSupport::unreachableCupsServer());
    qputenv("PRINTER", QByteArray("ta-missing-") + QByteArray::number(QCoreApplication::applicationPid()));
}

void TestNoPrinter::printReturnsAndLogs()
{
    Utils settings;
    settings.paperUnits = 0;
    settings.paperWidth = 80;
    settings.paperHeight = 130;
    settings.paperOrientation = 0;
    settings.paperMargin = 22;
    Print print;
    print.page = QStringLiteral("<p>17</p>");

    // Qt's own complaint about the printer that is not there.
    QTest::ignoreMessage(QtWarningMsg, "QPainter::begin(): Returned false");
    QTest::ignoreMessage(QtDebugMsg, QRegularExpression(QStringLiteral("^pafe printed:  QSizeF\\(.+\\) px$")));
    print.print(&settings);
    QCOMPARE(print.utils, &settings);
    QCOMPARE(print.page, QStringLiteral("<p>17</p>"));
}

QTEST_MAIN(TestNoPrinter)
#include "tst_noprinter.moc"
