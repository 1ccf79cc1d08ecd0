#ifndef TESTS_HARNESS_CUPSQUEUE_H
#define TESTS_HARNESS_CUPSQUEUE_H

#include <QImage>
#include <QList>
#include <QMap>
#include <QPair>
#include <QSize>
#include <QSizeF>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <memory>

namespace TestSupport {

// A cups-pdf queue of its own (unique name with this process's pid, see
// sweepLeftovers()), created with lpadmin; its PDFs go to a directory of its
// own; removed in the destructor.
class CupsPdfQueue
{
public:
    explicit CupsPdfQueue(const QString &namePrefix = QStringLiteral("ta-test"));
    ~CupsPdfQueue();

    // A paper size the queue offers besides cups-pdf's own list (before
    // create()): printer drivers that match a job's paper against the list
    // the printer offers (Wine's) then use it rather than a size of their own.
    void addPageSize(const QString &name, const QSizeF &points);
    // False (with a reason in errorString()) when CUPS/cups-pdf is not available.
    bool create();
    // For PRINTER=.
    QString name() const;
    QString outputDirectory() const;
    // Jobs CUPS knows for this queue (completed and not), oldest first.
    QList<int> jobIds() const;
    // Path of the PDF of that job once complete, empty on timeout.
    QString waitForPdf(int jobId, int timeoutMs = 30000) const;
    // PDFs of the first `count` jobs, in job order.
    QStringList waitForPdfs(int count, int timeoutMs = 60000) const;
    // The document of a job as the program handed it to CUPS (the spooled
    // copy, kept after completion by PreserveJobFiles). Its text can be read:
    // the PDF that cups-pdf writes is re-rendered by Ghostscript and carries
    // Qt's CID fonts as Type 3 glyphs, which pdftotext cannot map back.
    QString jobDocument(int jobId) const;
    QString errorString() const;

private:
    QString pdfOfJob(int jobId) const;

    bool writePpd(const QString &path);

    QString _name;
    QString _configPath;
    QList<QPair<QString, QSizeF>> _pageSizes;
    std::unique_ptr<QTemporaryDir> _outputDir;
    bool _created = false;
    QString _error;

    Q_DISABLE_COPY(CupsPdfQueue)
};

// A discarding queue on file:///dev/null for soaks and benchmarks.
class CupsNullQueue
{
public:
    // WithPpd: the cups-pdf model, as a driver-backed ticket printer has
    // (Qt then reads the PPD for every job); Raw: no model at all.
    enum Model { WithPpd, Raw };

    explicit CupsNullQueue(const QString &namePrefix = QStringLiteral("ta-null"),
                           Model model = WithPpd);
    ~CupsNullQueue();

    bool create();
    QString name() const;
    int completedJobCount() const;
    int pendingJobCount() const;
    QString errorString() const;

    // cupsdisable / cupsenable: a stopped queue takes jobs and holds them.
    bool setEnabled(bool enabled);
    // cupsaccept / cupsreject: a rejecting queue refuses new jobs.
    bool setAccepting(bool accepting);
    // One default of the queue (lpadmin -p QUEUE -o option, "copies-default=2").
    bool setOption(const QString &option);
    // Deletes the queue while it may be in use; create() makes it again.
    void remove();
    // Forgets the queue's jobs, completed ones included (cancel -a -x), so a
    // soak's thousands of jobs never push other queues' out of CUPS' history.
    void purgeJobs();

private:
    QString _name;
    Model _model;
    bool _created = false;
    QString _error;

    Q_DISABLE_COPY(CupsNullQueue)
};

// The configuration cups-pdf reads for the device URI cups-pdf:/QUEUE.
QString cupsPdfConfigPath(const QString &queue);
// Deletes a queue (lpadmin -x) and its cups-pdf configuration, if any.
void removeQueue(const QString &name);

// A CUPS_SERVER value that makes a process see no printers at all (libcups
// then talks to a socket that does not exist). A missing PRINTER name is not
// enough: Qt then falls back to the first queue the server lists.
QByteArray unreachableCupsServer();

// Points libcups of this process at server (CUPS_SERVER; empty: its default
// again), also after it has talked to another one: libcups reads CUPS_SERVER
// once and keeps it.
void useCupsServer(const QByteArray &server);

// What CUPS records of a job (Get-Job-Attributes, all), each job attribute
// by name as ippAttributeString writes it; empty when there is no such job.
QMap<QString, QString> cupsJobAttributes(int jobId);

// Text of a PDF as pdftotext -layout gives it.
QString pdfText(const QString &pdfPath);

// Size of the first page in points, from pdfinfo; the page count on request.
QSizeF pdfPageSizePoints(const QString &pdfPath, int *pageCount = nullptr);

// One image a PDF holds, as pdfimages -list gives it.
struct PdfImage
{
    QString type; // "image", "smask", "stencil" ...
    QSize pixels;
    int xPpi = 0; // pixels per inch as the page shows it
    int yPpi = 0;
    int bitsPerComponent = 0;
};
// Every image of the PDF, in its order; empty when it has none (or on failure).
QList<PdfImage> pdfImages(const QString &pdfPath);
// The first page of the PDF at dotsPerInch, as pdftoppm renders it; a null
// image on failure.
QImage pdfPageImage(const QString &pdfPath, int dotsPerInch);
// The first image of the PDF as pdfimages -png extracts it, pixel for pixel;
// a null image when it has none.
QImage firstPdfImage(const QString &pdfPath);

} // namespace TestSupport

#endif // TESTS_HARNESS_CUPSQUEUE_H
