// The job that submitCupsJob hands to CUPS against the one Qt's own CUPS
// print engine makes of the same ticket: CUPS must record the same job
// (media, copies, sides, orientation, title) and keep the same document
// (page size, page count). And every call has a deadline: a print server
// that never answers, or none at all, gives a reply in time with its reason.

#include "settings/settings.h"
#include "tests/harness/cupsqueue.h"
#include "tests/harness/defaultpaper.h"
#include "tests/harness/support.h"
#include "ticket/cupsjob.h"
#include "ticket/ticketlayout.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMap>
#include <QPdfWriter>
#include <QPrinter>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <QThread>

#include <cups/cups.h>

namespace {

const QString ticketHtml = QStringLiteral("<p style=\"font-size:40px\">A-17</p><p>Cashier</p>");

// What CUPS records of a job, by attribute name; the attributes that differ
// between any two jobs (id, times, state, sizes) left out.
QMap<QString, QString> jobAttributes(int jobId)
{
    static const QStringList perJob = {
        QStringLiteral("job-id"),
        QStringLiteral("job-uri"),
        QStringLiteral("job-uuid"),
        QStringLiteral("job-k-octets"),
        QStringLiteral("job-printer-up-time"),
        QStringLiteral("job-state"),
        QStringLiteral("job-state-reasons"),
        QStringLiteral("job-printer-state-message"),
        QStringLiteral("job-printer-state-reasons"),
        QStringLiteral("job-impressions-completed"),
        QStringLiteral("job-media-sheets-completed"),
        QStringLiteral("job-processing-time"),
        QStringLiteral("number-of-intervening-jobs"),
        QStringLiteral("time-at-creation"),
        QStringLiteral("time-at-processing"),
        QStringLiteral("time-at-completed"),
        QStringLiteral("date-time-at-creation"),
        QStringLiteral("date-time-at-processing"),
        QStringLiteral("date-time-at-completed"),
        QStringLiteral("job-hold-until"),
        QStringLiteral("job-pages"),
        QStringLiteral("job-impressions"),
        QStringLiteral("job-media-progress"),
        QStringLiteral("job-more-info"),
        // Qt's engine names the document after its temporary file; ours
        // after the job.
        QStringLiteral("document-name-supplied"),
    };
    QMap<QString, QString> attributes = TestSupport::cupsJobAttributes(jobId);
    for (const QString &name : perJob)
        attributes.remove(name);
    return attributes;
}

QStringList differences(const QMap<QString, QString> &qt, const QMap<QString, QString> &ours)
{
    QStringList lines;
    QStringList names = qt.keys() + ours.keys();
    names.removeDuplicates();
    for (const QString &name : qAsConst(names)) {
        if (qt.value(name, QStringLiteral("(none)")) != ours.value(name, QStringLiteral("(none)")))
            lines.append(QStringLiteral("%1: Qt %2, ours %3")
                             .arg(name, qt.value(name, QStringLiteral("(none)")),
                                  ours.value(name, QStringLiteral("(none)"))));
    }
    return lines;
}

bool runCupsTool(const QString &tool, const QString &queue)
{
    const QString program = TestSupport::findProgram(tool);
    return !program.isEmpty() && QProcess::execute(program, {queue}) == 0;
}

// The newest job id of the queue after one print, 0 when it has no new one.
int newJob(const TestSupport::CupsPdfQueue &queue, const QList<int> &before)
{
    for (int id : queue.jobIds()) {
        if (!before.contains(id))
            return id;
    }
    return 0;
}

} // namespace

class TestCupsJob : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();

    void sameJobAsQt_data();
    void sameJobAsQt();
    void refusedJob();
    void silentServer_data();
    void silentServer();
    void serverBreaksOff_data();
    void serverBreaksOff();

private:
    TestSupport::CupsPdfQueue _queue{QStringLiteral("ta-cupsjob")};
};

void TestCupsJob::initTestCase()
{
    QVERIFY2(_queue.create(), qPrintable(_queue.errorString()));
    qputenv("PRINTER", _queue.name().toUtf8());
}

void TestCupsJob::sameJobAsQt_data()
{
    TestSupport::addPaperRows();
}

void TestCupsJob::sameJobAsQt()
{
    QFETCH(int, units);
    QFETCH(int, width);
    QFETCH(int, height);
    QFETCH(int, orientation);
    Utils settings;
    TestSupport::setPaper(settings, units, width, height, orientation);
    const QString title = QStringLiteral("ticket A-17");

    // Qt's own path, as the printer used it: the native output to the queue.
    QList<int> before = _queue.jobIds();
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::NativeFormat);
    printer.setCopyCount(1);
    printer.setPrintRange(QPrinter::CurrentPage);
    applyTicketPaper(printer, settings);
    printer.setPrinterName(_queue.name());
    printer.setDocName(title);
    {
        QTextDocument document;
        layoutTicket(document, ticketHtml, ticketPaperSize(printer, QPrinter::Point), settings);
        document.print(&printer);
    }
    const int qtJob = newJob(_queue, before);
    QVERIFY2(qtJob > 0, "Qt's job is not in the queue");

    // Ours: the same ticket rendered to PDF and handed over through libcups.
    QByteArray pdf;
    {
        QBuffer buffer(&pdf);
        buffer.open(QIODevice::WriteOnly);
        QPdfWriter writer(&buffer);
        writer.setResolution(printer.resolution());
        writer.setPageLayout(printer.pageLayout());
        QTextDocument document;
        layoutTicket(document, ticketHtml, ticketPaperSize(printer, QPrinter::Point), settings);
        document.print(&writer);
    }
    CupsJob job;
    job.queue = _queue.name();
    job.title = title;
    job.media = printer.pageLayout().pageSize().key().toUtf8();
    job.landscape = orientation == 1;
    job.pdf = pdf;
    const CupsReply reply = submitCupsJob(job);
    QVERIFY2(reply.status == CupsReply::Done, qPrintable(cupsFailureText(reply)));
    QVERIFY(reply.jobId > qtJob);
    QVERIFY(_queue.jobIds().contains(reply.jobId));

    QVERIFY(!_queue.waitForPdf(qtJob).isEmpty());
    QVERIFY(!_queue.waitForPdf(reply.jobId).isEmpty());
    const QMap<QString, QString> qtAttributes = jobAttributes(qtJob);
    QVERIFY(qtAttributes.contains(QStringLiteral("media")));
    // One copy said out loud, where Qt leaves the queue's copies-default to apply.
    QMap<QString, QString> ours = jobAttributes(reply.jobId);
    QCOMPARE(ours.value(QStringLiteral("copies")), QStringLiteral("1"));
    if (!qtAttributes.contains(QStringLiteral("copies")))
        ours.remove(QStringLiteral("copies"));
    const QStringList differ = differences(qtAttributes, ours);
    QVERIFY2(differ.isEmpty(), qPrintable(differ.join(QLatin1Char('\n'))));

    int qtPages = 0;
    int ourPages = 0;
    const QSizeF qtPage = TestSupport::pdfPageSizePoints(_queue.jobDocument(qtJob), &qtPages);
    const QSizeF ourPage
        = TestSupport::pdfPageSizePoints(_queue.jobDocument(reply.jobId), &ourPages);
    QVERIFY(!qtPage.isEmpty());
    QVERIFY2(qAbs(qtPage.width() - ourPage.width()) < 0.5
                 && qAbs(qtPage.height() - ourPage.height()) < 0.5,
             qPrintable(QStringLiteral("Qt %1 x %2 pt, ours %3 x %4 pt")
                            .arg(qtPage.width())
                            .arg(qtPage.height())
                            .arg(ourPage.width())
                            .arg(ourPage.height())));
    QCOMPARE(ourPages, qtPages);
}

// A queue that takes no jobs: the refusal in CUPS' words, no job left behind.
void TestCupsJob::refusedJob()
{
    QVERIFY(runCupsTool(QStringLiteral("cupsreject"), _queue.name()));
    const QList<int> before = _queue.jobIds();
    CupsJob job;
    job.queue = _queue.name();
    job.title = QStringLiteral("ticket 1");
    job.media = "Custom.80x130mm";
    job.pdf = "%PDF-1.4\n";
    const CupsReply reply = submitCupsJob(job);
    QVERIFY(runCupsTool(QStringLiteral("cupsaccept"), _queue.name()));
    QCOMPARE(reply.status, CupsReply::Refused);
    QCOMPARE(reply.jobId, 0);
    QVERIFY2(cupsFailureText(reply).startsWith(QLatin1String("print job not accepted: ")),
             qPrintable(cupsFailureText(reply)));
    QCOMPARE(_queue.jobIds(), before);
}

void TestCupsJob::silentServer_data()
{
    QTest::addColumn<bool>("submit");
    QTest::newRow("queue look-up") << false;
    QTest::newRow("job submission") << true;
}

// A server that takes the connection and never says a word: each call ends
// by its deadline with NoAnswer and a text naming the server; with no server
// at all, Down, at once.
void TestCupsJob::silentServer()
{
    QFETCH(bool, submit);
    QTemporaryDir directory(TestSupport::temporaryDirTemplate(QStringLiteral("cupsjob")));
    QVERIFY(directory.isValid());
    QLocalServer silent;
    const QString path = directory.filePath(QStringLiteral("silent.sock"));
    QVERIFY2(silent.listen(path), qPrintable(silent.errorString()));
    QList<QLocalSocket *> held;
    connect(&silent, &QLocalServer::newConnection, this,
            [&] { held.append(silent.nextPendingConnection()); });

    const QByteArray saved = qgetenv("CUPS_SERVER");
    TestSupport::useCupsServer(path.toLocal8Bit());
    // The call blocks this thread, so the server never accepts: the
    // connection waits in its backlog, taken but never answered.
    QElapsedTimer clock;
    clock.start();
    CupsJob job;
    job.queue = _queue.name();
    job.title = QStringLiteral("ticket 1");
    job.media = "Custom.80x130mm";
    job.pdf = "%PDF-1.4\n";
    const CupsReply reply = submit ? submitCupsJob(job) : findCupsQueue(_queue.name());
    const qint64 took = clock.elapsed();
    QCOMPARE(reply.status, CupsReply::NoAnswer);
    // A submission waits for the creation's answer, then for the look-up of
    // the job it may have made, within its whole deadline.
    const int least = submit ? CupsAnswerTimeoutMs : CupsLookupTimeoutMs;
    const int limit = submit ? CupsSubmitTimeoutMs : CupsLookupTimeoutMs;
    QVERIFY2(took >= least - 500 && took < limit + 2000, qPrintable(QString::number(took)));
    QCOMPARE(reply.unconfirmed, submit);
    const QString text = cupsFailureText(reply);
    QVERIFY2(text.contains(path) && text.contains(QLatin1String("did not answer")),
             qPrintable(text));

    silent.close();
    const CupsReply down = submit ? submitCupsJob(job) : findCupsQueue(_queue.name());
    TestSupport::useCupsServer(saved);
    QCOMPARE(down.status, CupsReply::Down);
    QVERIFY2(
        cupsFailureText(down).startsWith(QStringLiteral("print server %1 is down: ").arg(path)),
        qPrintable(cupsFailureText(down)));
    qDeleteAll(held);
}

void TestCupsJob::serverBreaksOff_data()
{
    silentServer_data();
}

// A server that takes the connection and closes it at the first byte, as a
// scheduler that goes down does: Down, never a refusal of the job.
void TestCupsJob::serverBreaksOff()
{
    QFETCH(bool, submit);
    QTemporaryDir directory(TestSupport::temporaryDirTemplate(QStringLiteral("cupsjob")));
    QVERIFY(directory.isValid());
    const QString path = directory.filePath(QStringLiteral("closing.sock"));
    // The server runs in a thread of its own: the call blocks this one.
    QThread thread;
    QLocalServer *closing = new QLocalServer;
    QVERIFY2(closing->listen(path), qPrintable(closing->errorString()));
    closing->moveToThread(&thread);
    connect(closing, &QLocalServer::newConnection, closing, [closing] {
        while (QLocalSocket *client = closing->nextPendingConnection()) {
            connect(client, &QLocalSocket::readyRead, client, [client] {
                client->abort();
                client->deleteLater();
            });
        }
    });
    connect(&thread, &QThread::finished, closing, &QObject::deleteLater);
    thread.start();

    const QByteArray saved = qgetenv("CUPS_SERVER");
    TestSupport::useCupsServer(path.toLocal8Bit());
    CupsJob job;
    job.queue = _queue.name();
    job.title = QStringLiteral("ticket 1");
    job.media = "Custom.80x130mm";
    job.pdf = "%PDF-1.4\n";
    const CupsReply reply = submit ? submitCupsJob(job) : findCupsQueue(_queue.name());
    TestSupport::useCupsServer(saved);
    thread.quit();
    thread.wait();
    QCOMPARE(reply.status, CupsReply::Down);
    QVERIFY2(
        cupsFailureText(reply).startsWith(QStringLiteral("print server %1 is down: ").arg(path)),
        qPrintable(cupsFailureText(reply)));
}

QTEST_MAIN(TestCupsJob)
#include "tst_cupsjob.moc"
