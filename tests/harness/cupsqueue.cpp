/*
 * Sets up print queues on a running CUPS scheduler for tests and reads back what was printed. Most
 * of the work is done by command line tools that runProgram() starts and waits for; libcups itself
 * is used for job attributes and for switching servers. A queue object picks its unique name when
 * constructed, but the queue exists in CUPS only after create() and goes with the object. Job ids
 * tie things together: lpstat lists them, and the PDF of a job is found by the id in its file
 * name. The free functions take PDFs apart with the Poppler tools.
 */
#include "tests/harness/cupsqueue.h"

#include "tests/harness/support.h"

#include <QAtomicInt>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QTest>

#include <algorithm>

#ifdef TICKET_AGENT_HAVE_CUPS
#include <cups/cups.h>
#endif

namespace TestSupport {

namespace {

const QString pdfModel = QStringLiteral("lsb/usr/cups-pdf/CUPS-PDF_opt.ppd");
// The same description as a file, for queues with page sizes of their own.
const QString pdfPpdFile = QStringLiteral("/usr/share/ppd/cups-pdf/CUPS-PDF_opt.ppd");
const int pollMs = 100;
// cups-pdf writes the file before CUPS marks the job complete; a complete job
// still without a file after this long failed in the backend.
const int missingFileGraceMs = 3000;

// When ok is false, error holds a reason. When ok is true, it may still hold what the program
// wrote to stderr, so ok is what decides.
struct ProgramResult
{
    bool ok = false;
    QString output;
    QString error;
};

ProgramResult runProgram(const QString &name, const QStringList &arguments, int timeoutMs = 30000)
{
    ProgramResult result;
    const QString program = findProgram(name);
    if (program.isEmpty()) {
        result.error = name + QStringLiteral(" not found");
        return result;
    }
    QProcess process;
    process.start(program, arguments);
    // Also false when the program could not be started, not just when time ran out.
    if (!process.waitForFinished(timeoutMs)) {
        process.kill();
        // Waits for the killed process to end, so that QProcess is not destroyed while it still
        // runs.
        process.waitForFinished();
        result.error = name + QStringLiteral(" did not finish: ") + process.errorString();
        return result;
    }
    result.output = QString::fromUtf8(process.readAllStandardOutput());
    result.error = QString::fromUtf8(process.readAllStandardError()).trimmed();
    // Both checks are needed: after a crash the exit code says nothing.
    result.ok = process.exitStatus() == QProcess::NormalExit && process.exitCode() == 0;
    if (!result.ok && result.error.isEmpty())
        result.error = name + QStringLiteral(" failed with exit code ")
            + QString::number(process.exitCode());
    return result;
}

// Several queues per process and several processes at once: pid, counter and
// a random part keep names (and their job histories) apart, also across runs.
// The pid tells a later run whether the queue's owner is gone.
QString uniqueQueueName(const QString &prefix)
{
    // Comes before the new name is made, so each new queue object starts with a sweep.
    sweepLeftovers();
    static QAtomicInt counter;
    // For example ta-test-4711-0-0a3f: prefix, pid 4711, first queue of this process, and a random
    // number below 0x10000 padded to four hex digits.
    return QStringLiteral("%1-%2-%3-%4")
        .arg(prefix)
        .arg(QCoreApplication::applicationPid())
        .arg(counter.fetchAndAddRelaxed(1))
        .arg(QRandomGenerator::global()->bounded(0x10000), 4, 16, QLatin1Char('0'));
}

bool schedulerRunning(QString *error)
{
    const ProgramResult status = runProgram(QStringLiteral("lpstat"), {QStringLiteral("-r")});
    // The text decides, not the exit code. "scheduler is not running" does not contain "is
    // running", so it falls through to the error.
    if (status.output.contains(QLatin1String("is running")))
        return true;
    *error
        = QStringLiteral("CUPS scheduler not running: ") + status.output.trimmed() + status.error;
    return false;
}

// model: lpadmin's arguments for the queue's description ("-m" a model,
// "-P" a PPD file); none for a raw queue.
bool addQueue(const QString &name, const QString &deviceUri, const QStringList &model,
              QString *error)
{
    // Asked first, so that a missing scheduler is reported as such and not as a failure of
    // lpadmin.
    if (!schedulerRunning(error))
        return false;
    // abort-job: a failing job must not stop the queue for the jobs after it.
    const ProgramResult added = runProgram(
        QStringLiteral("lpadmin"),
        QStringList{QStringLiteral("-p"), name, QStringLiteral("-E"), QStringLiteral("-v"),
                    deviceUri}
            + model
            + QStringList{QStringLiteral("-o"), QStringLiteral("printer-error-policy=abort-job")});
    if (!added.ok) {
        *error = QStringLiteral("lpadmin could not add %1: %2").arg(name, added.error);
        return false;
    }
    return true;
}

// Job ids from lpstat lines "QUEUE-ID user size date", ascending.
QList<int> queueJobs(const QString &name, const QString &which)
{
    // which is a value of lpstat -W: all, completed or not-completed. When lpstat fails the output
    // holds no job lines, so the list is empty, just as for a queue without jobs.
    const ProgramResult listed = runProgram(
        QStringLiteral("lpstat"), {QStringLiteral("-W"), which, QStringLiteral("-o"), name});
    // The line start and the space after the digits keep out queues whose names only begin alike:
    // for a queue "ta", "ta-12 user" gives 12, while "ta-12-5 user" does not match.
    const QRegularExpression line(
        QStringLiteral("^%1-(\\d+)\\s").arg(QRegularExpression::escape(name)),
        QRegularExpression::MultilineOption);
    QList<int> ids;
    auto matches = line.globalMatch(listed.output);
    while (matches.hasNext())
        ids.append(matches.next().captured(1).toInt());
    // CUPS hands out rising ids, so this order is the order of submission, which waitForPdfs()
    // builds on.
    std::sort(ids.begin(), ids.end());
    return ids;
}

// cups-pdf labels every file with its job ("-job_N" suffix, or "job_N-" prefix).
QString findJobFile(const QString &directory, int jobId)
{
    // The id must be followed by a dash or a dot, so job 12 matches job_12-ticket.pdf and
    // ticket-job_12.pdf but not ticket-job_123.pdf. The second alternative is for names that end
    // right after the id.
    const QRegularExpression label(
        QStringLiteral("(^|[-_])job_%1([-.]).*\\.pdf$|(^|[-_])job_%1\\.pdf$").arg(jobId));
    const QFileInfoList files
        = QDir(directory).entryInfoList({QStringLiteral("*.pdf")}, QDir::Files);
    for (const QFileInfo &file : files) {
        if (label.match(file.fileName()).hasMatch())
            return file.absoluteFilePath();
    }
    return QString();
}

} // namespace

CupsPdfQueue::CupsPdfQueue(const QString &namePrefix)
    : _name(uniqueQueueName(namePrefix))
    , _configPath(cupsPdfConfigPath(_name))
{
}

CupsPdfQueue::~CupsPdfQueue()
{
    if (_created)
        removeQueue(_name);
    // Also needed when create() wrote the file but lpadmin then failed: _created is false in that
    // case and removeQueue() is not called. The output directory goes last, with the members.
    QFile::remove(_configPath);
}

bool CupsPdfQueue::create()
{
    // QTemporaryDir replaces the XXXXXX with random characters. Calling create() again deletes the
    // directory of the call before, with the PDFs in it.
    _outputDir.reset(
        new QTemporaryDir(QDir::tempPath() + QLatin1Char('/') + _name + QStringLiteral("-XXXXXX")));
    if (!_outputDir->isValid()) {
        _error = QStringLiteral("no output directory: ") + _outputDir->errorString();
        return false;
    }

    // cups-pdf reads cups-pdf-NAME.conf for the device URI cups-pdf:/NAME.
    QFile config(_configPath);
    if (!config.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        _error = QStringLiteral("cannot write %1: %2").arg(_configPath, config.errorString());
        return false;
    }
    // The mask 0022 takes only the write permission from group and others, so it leaves the PDFs
    // readable for the test even if the backend writes them as another user.
    config.write(QStringLiteral("Out %1\nUserUMask 0022\n").arg(_outputDir->path()).toUtf8());
    config.close();

    QString ppd;
    if (!_pageSizes.isEmpty()) {
        // Only a stopover on the way to lpadmin; the .ppd suffix keeps it out of the search for
        // PDFs.
        ppd = _outputDir->filePath(QStringLiteral("queue.ppd"));
        if (!writePpd(ppd))
            return false;
    }
    const QStringList model = ppd.isEmpty() ? QStringList{QStringLiteral("-m"), pdfModel}
                                            : QStringList{QStringLiteral("-P"), ppd};
    // The configuration must be in place by now, since the queue can take jobs as soon as lpadmin
    // returns.
    _created = addQueue(_name, QStringLiteral("cups-pdf:/") + _name, model, &_error);
    // lpadmin has handed the description to the scheduler, which keeps its own copy.
    if (!ppd.isEmpty())
        QFile::remove(ppd);
    return _created;
}

void CupsPdfQueue::addPageSize(const QString &name, const QSizeF &points)
{
    _pageSizes.append({name, points});
}

// cups-pdf's description with the added sizes in front of each list of its
// own: choice, region, imageable area and paper dimension.
bool CupsPdfQueue::writePpd(const QString &path)
{
    QFile source(pdfPpdFile);
    if (!source.open(QIODevice::ReadOnly)) {
        _error = QStringLiteral("cannot read %1: %2").arg(pdfPpdFile, source.errorString());
        return false;
    }
    const QStringList keywords{QStringLiteral("*PageSize "), QStringLiteral("*PageRegion "),
                               QStringLiteral("*ImageableArea "),
                               QStringLiteral("*PaperDimension ")};
    // Keywords whose sizes are already written. The added sizes go in once, before the first line
    // of each list, and not before every line of it.
    QStringList seen;
    QByteArray ppd;
    for (const QByteArray &line : source.readAll().split('\n')) {
        for (const QString &keyword : keywords) {
            if (!line.startsWith(keyword.toLatin1()) || seen.contains(keyword))
                continue;
            seen.append(keyword);
            for (const auto &size : qAsConst(_pageSizes)) {
                // Points with two decimals: a paper of 80 by 200 mm, given as 226.77 by 566.93
                // points, becomes "226.77 566.93".
                const QString dimensions = QStringLiteral("%1 %2")
                                               .arg(size.second.width(), 0, 'f', 2)
                                               .arg(size.second.height(), 0, 'f', 2);
                // The imageable area runs from 0 0 to the full width and height, so the added
                // sizes have no margins. PageSize and PageRegion share the last form, the
                // PostScript that selects the page.
                const QString value = keyword.startsWith(QLatin1String("*ImageableArea"))
                    ? QStringLiteral("\"0 0 %1\"").arg(dimensions)
                    : keyword.startsWith(QLatin1String("*PaperDimension"))
                    ? QStringLiteral("\"%1\"").arg(dimensions)
                    : QStringLiteral("\"<</PageSize[%1]/ImagingBBox null>>setpagedevice\"")
                          .arg(dimensions);
                // The name serves as both the option's keyword and its visible text, as in:
                // *PaperDimension T80/T80: "226.77 566.93".
                ppd += (keyword + size.first + QLatin1Char('/') + size.first + QStringLiteral(": ")
                        + value)
                           .toLatin1()
                    + '\n';
            }
        }
        ppd += line + '\n';
    }
    QFile out(path);
    // A description that lacks one of the four lists is refused, as the new size would be
    // described only in part. out is closed when the method returns, so the text is written before
    // lpadmin reads it.
    if (seen.size() != keywords.size() || !out.open(QIODevice::WriteOnly)
        || out.write(ppd) != ppd.size()) {
        _error = QStringLiteral("cannot write the queue's description %1").arg(path);
        return false;
    }
    return true;
}

QString CupsPdfQueue::name() const
{
    return _name;
}

QString CupsPdfQueue::outputDirectory() const
{
    // Empty until create() has made the directory.
    return _outputDir ? _outputDir->path() : QString();
}

QList<int> CupsPdfQueue::jobIds() const
{
    return queueJobs(_name, QStringLiteral("all"));
}

QString CupsPdfQueue::pdfOfJob(int jobId) const
{
    const QString own = findJobFile(outputDirectory(), jobId);
    if (!own.isEmpty())
        return own;
    // Where the queue's own configuration is not read (e.g. an AppArmor
    // profile that allows only cups-pdf.conf), the file lands in the default
    // places; the job id in its name still makes it this job's.
    const QStringList fallbacks = {QDir::homePath() + QStringLiteral("/PDF"),
                                   QStringLiteral("/var/spool/cups-pdf/ANONYMOUS")};
    for (const QString &directory : fallbacks) {
        const QString found = findJobFile(directory, jobId);
        if (found.isEmpty())
            continue;
        // Moved into the queue's own directory, the file is found at once by the next call and is
        // deleted with the directory.
        const QString moved = outputDirectory() + QLatin1Char('/') + QFileInfo(found).fileName();
        // The copy is for a rename that fails. If the file cannot be taken from its old place at
        // all, the path where it was found is returned instead.
        if (QFile::rename(found, moved) || (QFile::copy(found, moved) && QFile::remove(found)))
            return moved;
        return found;
    }
    return QString();
}

QString CupsPdfQueue::waitForPdf(int jobId, int timeoutMs) const
{
    QElapsedTimer elapsed;
    elapsed.start();
    // Time at which the job was first seen complete, -1 until then; after that lpstat is not asked
    // again.
    qint64 completedAt = -1;
    while (elapsed.elapsed() < timeoutMs) {
        if (completedAt < 0 && queueJobs(_name, QStringLiteral("completed")).contains(jobId))
            completedAt = elapsed.elapsed();
        if (completedAt >= 0) {
            const QString path = pdfOfJob(jobId);
            // An empty file counts as not there yet, and the wait goes on.
            if (!path.isEmpty() && QFileInfo(path).size() > 0)
                return path;
            // A job seen complete at 2000 ms and still without a file just after 5000 ms ends the
            // wait there, rather than at the default 30000 ms.
            if (elapsed.elapsed() - completedAt > missingFileGraceMs)
                return QString();
        }
        // qWait() keeps processing events, so Qt code in this process, such as a client that is
        // printing, goes on working between the polls.
        QTest::qWait(pollMs);
    }
    return QString();
}

QStringList CupsPdfQueue::waitForPdfs(int count, int timeoutMs) const
{
    QElapsedTimer elapsed;
    elapsed.start();
    QList<int> ids = jobIds();
    // Waits for the jobs to appear in the queue at all; whether they are complete is left to
    // waitForPdf().
    while (ids.size() < count && elapsed.elapsed() < timeoutMs) {
        QTest::qWait(pollMs);
        ids = jobIds();
    }
    QStringList paths;
    for (int i = 0; i < count && i < ids.size(); ++i) {
        // All jobs share one timeout: if 45000 of 60000 ms are gone, the next job gets 15000. With
        // 0 left waitForPdf() returns empty without looking.
        const int left = int(qMax<qint64>(0, timeoutMs - elapsed.elapsed()));
        const QString path = waitForPdf(ids.at(i), left);
        // Stops at the first gap, so that the path at index i belongs to the job at index i. The
        // caller sees the failure by a list shorter than count.
        if (path.isEmpty())
            break;
        paths.append(path);
    }
    return paths;
}

QString CupsPdfQueue::jobDocument(int jobId) const
{
    QString requestRoot = QStringLiteral("/var/spool/cups");
    QFile config(QStringLiteral("/etc/cups/cups-files.conf"));
    if (config.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Matches only at the start of a line, so a commented "#RequestRoot" is passed over and
        // the default above stays.
        const auto root = QRegularExpression(QStringLiteral("^RequestRoot\\s+(\\S+)"),
                                             QRegularExpression::MultilineOption)
                              .match(QString::fromUtf8(config.readAll()));
        if (root.hasMatch())
            requestRoot = root.captured(1);
    }
    // CUPS spools the first document of job 42 as d00042-001: the id padded to five digits, then
    // the document's number.
    const QString path
        = QStringLiteral("%1/d%2-001").arg(requestRoot).arg(jobId, 5, 10, QLatin1Char('0'));
    // Also empty when this process may not look into the spool directory.
    return QFile::exists(path) ? path : QString();
}

QString CupsPdfQueue::errorString() const
{
    return _error;
}

CupsNullQueue::CupsNullQueue(const QString &namePrefix, Model model)
    : _name(uniqueQueueName(namePrefix))
    , _model(model)
{
}

CupsNullQueue::~CupsNullQueue()
{
    if (_created)
        removeQueue(_name);
}

bool CupsNullQueue::create()
{
    // The cups-pdf model keeps the paper handling of the PDF queue; the file
    // device throws the output away (FileDevice Yes in cups-files.conf).
    const QStringList model
        = _model == WithPpd ? QStringList{QStringLiteral("-m"), pdfModel} : QStringList();
    // A raw queue passes an empty list, so lpadmin gets neither -m nor -P. After remove() the
    // queue comes back under the same name, as _name does not change.
    _created = addQueue(_name, QStringLiteral("file:///dev/null"), model, &_error);
    return _created;
}

QString CupsNullQueue::name() const
{
    return _name;
}

int CupsNullQueue::completedJobCount() const
{
    // Also 0 when lpstat fails, so a count of 0 alone does not prove that the scheduler answered.
    return queueJobs(_name, QStringLiteral("completed")).size();
}

int CupsNullQueue::pendingJobCount() const
{
    // Jobs that are held or just being printed count as not completed too.
    return queueJobs(_name, QStringLiteral("not-completed")).size();
}

QString CupsNullQueue::errorString() const
{
    return _error;
}

bool CupsNullQueue::setEnabled(bool enabled)
{
    const ProgramResult result = runProgram(
        enabled ? QStringLiteral("cupsenable") : QStringLiteral("cupsdisable"), {_name});
    // Success leaves an older message in place, so errorString() tells something about this call
    // only after it returned false. The same goes for setAccepting() and setOption().
    if (!result.ok)
        _error = result.error;
    return result.ok;
}

bool CupsNullQueue::setAccepting(bool accepting)
{
    const ProgramResult result = runProgram(
        accepting ? QStringLiteral("cupsaccept") : QStringLiteral("cupsreject"), {_name});
    if (!result.ok)
        _error = result.error;
    return result.ok;
}

bool CupsNullQueue::setOption(const QString &option)
{
    const ProgramResult result = runProgram(
        QStringLiteral("lpadmin"), {QStringLiteral("-p"), _name, QStringLiteral("-o"), option});
    if (!result.ok)
        _error = result.error;
    return result.ok;
}

void CupsNullQueue::purgeJobs()
{
    // The result is dropped, so a failed purge goes unnoticed here.
    runProgram(QStringLiteral("cancel"), {QStringLiteral("-a"), QStringLiteral("-x"), _name});
}

void CupsNullQueue::remove()
{
    if (_created)
        removeQueue(_name);
    // Keeps the destructor from deleting the queue a second time; create() sets it again.
    _created = false;
}

QString cupsPdfConfigPath(const QString &queue)
{
    return QStringLiteral("/etc/cups/cups-pdf-%1.conf").arg(queue);
}

void removeQueue(const QString &name)
{
    // Failure is ignored, as for a queue that no longer exists; the configuration file is deleted
    // either way. A null queue has no such file, and the removal then does nothing.
    runProgram(QStringLiteral("lpadmin"), {QStringLiteral("-x"), name});
    QFile::remove(cupsPdfConfigPath(name));
}

QByteArray unreachableCupsServer()
{
    // libcups takes a server name that starts with a slash as the path of a local socket, not as a
    // host.
    return QByteArrayLiteral("/nonexistent/ta-no-cups.sock");
}

void useCupsServer(const QByteArray &server)
{
    // Programs started later by runProgram() inherit this variable, so lpstat, lpadmin and the
    // others turn to the new server as well.
    if (server.isEmpty())
        qunsetenv("CUPS_SERVER");
    else
        qputenv("CUPS_SERVER", server);
#ifdef TICKET_AGENT_HAVE_CUPS
    // Drops the name libcups has stored, so that it reads CUPS_SERVER anew. This must follow the
    // change of the variable.
    cupsSetServer(nullptr);
#endif
}

QString pdfText(const QString &pdfPath)
{
    // The final dash sends the text to stdout, where runProgram() collects it. A failed run
    // usually yields an empty string, which looks the same as a PDF without text.
    return runProgram(QStringLiteral("pdftotext"),
                      {QStringLiteral("-layout"), QStringLiteral("-enc"), QStringLiteral("UTF-8"),
                       pdfPath, QStringLiteral("-")})
        .output;
}

QSizeF pdfPageSizePoints(const QString &pdfPath, int *pageCount)
{
    const QString info = runProgram(QStringLiteral("pdfinfo"), {pdfPath}).output;
    // Filled in before the size is looked at, so the caller gets a count, 0 when there is none,
    // even if the size is missing.
    if (pageCount) {
        const auto pages = QRegularExpression(QStringLiteral("^Pages:\\s+(\\d+)"),
                                              QRegularExpression::MultilineOption)
                               .match(info);
        *pageCount = pages.hasMatch() ? pages.captured(1).toInt() : 0;
    }
    const auto size = QRegularExpression(QStringLiteral("^Page size:\\s+([\\d.]+) x ([\\d.]+) pts"),
                                         QRegularExpression::MultilineOption)
                          .match(info);
    // The default QSizeF is invalid, which tells a failed reading from a real size.
    if (!size.hasMatch())
        return QSizeF();
    QSizeF points(size.captured(1).toDouble(), size.captured(2).toDouble());
    // A page turned by /Rotate shows with its sides swapped.
    const auto rotation = QRegularExpression(QStringLiteral("^Page rot:\\s+(\\d+)"),
                                             QRegularExpression::MultilineOption)
                              .match(info);
    // True for 90 and 270, not for 0 and 180: a page of 226.77 by 566.93 points turned by 90 is
    // returned as 566.93 by 226.77.
    if (rotation.hasMatch() && rotation.captured(1).toInt() % 180 == 90)
        points.transpose();
    return points;
}

#ifdef TICKET_AGENT_HAVE_CUPS

QMap<QString, QString> cupsJobAttributes(int jobId)
{
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof(uri), "ipp", nullptr, "localhost", 0,
                     "/jobs/%d", jobId);
    ipp_t *request = ippNewRequest(IPP_OP_GET_JOB_ATTRIBUTES);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "job-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr,
                 cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", nullptr,
                 "all");
    QMap<QString, QString> attributes;
    // cupsDoRequest() frees the request, so only the response is deleted below. On failure the
    // response is null, which the ipp calls accept, and the map stays empty. The default
    // connection follows useCupsServer().
    ipp_t *response = cupsDoRequest(CUPS_HTTP_DEFAULT, request, "/");
    for (ipp_attribute_t *attribute = ippFirstAttribute(response); attribute;
         attribute = ippNextAttribute(response)) {
        // Leaves out the operation attributes that open the response, and the nameless separators
        // between groups.
        if (ippGetGroupTag(attribute) != IPP_TAG_JOB || !ippGetName(attribute))
            continue;
        char value[1024];
        // Values that do not fit the buffer are cut to 1023 bytes.
        ippAttributeString(attribute, value, sizeof(value));
        attributes.insert(QString::fromUtf8(ippGetName(attribute)), QString::fromUtf8(value));
    }
    ippDelete(response);
    return attributes;
}

#else

// Built without libcups, it gives the same empty map as for an unknown job.
QMap<QString, QString> cupsJobAttributes(int)
{
    return {};
}

#endif

} // namespace TestSupport

namespace TestSupport {

QList<PdfImage> pdfImages(const QString &pdfPath)
{
    QList<PdfImage> images;
    const ProgramResult listed = runProgram(QStringLiteral("pdfimages"), {"-list", pdfPath});
    // page num type width height color comp bpc enc interp object ID x-ppi y-ppi size ratio
    const QStringList lines = listed.output.split(QLatin1Char('\n'));
    // The first two lines are the column titles and a row of dashes.
    for (int i = 2; i < lines.size(); ++i) {
        const QStringList fields = lines.at(i).simplified().split(QLatin1Char(' '));
        // Skips the empty piece after the last newline and guards the indexes up to 13 below.
        // "object ID" fills two fields, 10 and 11, which puts x-ppi at 12 and y-ppi at 13.
        if (fields.size() < 14)
            continue;
        PdfImage image;
        image.type = fields.at(2);
        image.pixels = QSize(fields.at(3).toInt(), fields.at(4).toInt());
        image.bitsPerComponent = fields.at(7).toInt();
        image.xPpi = fields.at(12).toInt();
        image.yPpi = fields.at(13).toInt();
        images << image;
    }
    return images;
}

QImage pdfPageImage(const QString &pdfPath, int dotsPerInch)
{
    QTemporaryDir directory;
    if (!directory.isValid())
        return QImage();
    const QString root = QDir(directory.path()).filePath(QStringLiteral("page"));
    // With -singlefile only one page is rendered and the name gets no page number, so the result
    // is exactly root plus .png.
    if (!runProgram(QStringLiteral("pdftoppm"),
                    {"-r", QString::number(dotsPerInch), "-png", "-singlefile", pdfPath, root})
             .ok)
        return QImage();
    // The image is loaded into memory before the temporary directory is deleted on return.
    return QImage(root + QStringLiteral(".png"));
}

QImage firstPdfImage(const QString &pdfPath)
{
    QTemporaryDir directory;
    if (!directory.isValid())
        return QImage();
    const QString root = QDir(directory.path()).filePath(QStringLiteral("image"));
    // -f 1 -l 1 limits the search to page 1; a PDF with images only on later pages gives a null
    // image.
    if (!runProgram(QStringLiteral("pdfimages"), {"-png", "-f", "1", "-l", "1", pdfPath, root}).ok)
        return QImage();
    // pdfimages numbers its files from image-000.png on, so the first by name is the first image.
    const QStringList files
        = QDir(directory.path()).entryList({QStringLiteral("*.png")}, QDir::Files, QDir::Name);
    return files.isEmpty() ? QImage() : QImage(QDir(directory.path()).filePath(files.first()));
}

} // namespace TestSupport
