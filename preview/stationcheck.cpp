/*
 * Goes through a station's directory step by step and prints a verdict for each thing it finds.
 * runCheck enters the directory, adopts the service's PRINTER and reads the settings, then hands
 * them to the functions that judge template, paper and broker; the printer and the agent's lock
 * are judged from the process's surroundings. All verdicts go through one Report, whose failure
 * count decides the return value. The order matters: relative paths depend on the directory
 * change, the queue is resolved after PRINTER is adopted, and the later steps use the settings
 * object filled earlier.
 */
#include "preview/stationcheck.h"

#include "agent/clienterrortext.h"
#include "agent/topics.h"
#include "preview/brokerprobe.h"
#include "preview/printerstate.h"
#include "preview/serviceenvironment.h"
#include "process/directorylock.h"
#include "settings/settings.h"
#include "settings/settingsfile.h"
#include "settings/settingsreview.h"
#include "settings/settingstable.h"
#include "ticket/paperverdict.h"
#include "ticket/printqueue.h"
#include "ticket/sampleticket.h"
#include "ticket/ticketimages.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketpaper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHostAddress>
#include <QTextStream>

namespace {

// The broker gets this long to answer CONNECT.
const int brokerTimeoutMs = 5000;

// The values index the label array in Report::line, so a change of order here needs the same
// change there.
enum class Level { Ok, Warn, Fail };

// Writes findings as they come and counts the bad ones. It keeps a reference to the stream, which
// must outlive it.
class Report
{
public:
    explicit Report(QTextStream &out)
        : _out(out)
    {
    }

    void line(Level level, const QString &subject, const QString &text)
    {
        // Padded to four characters so that subjects start in the same column: "OK  " is as wide
        // as "WARN".
        static const char *const labels[] = {"OK  ", "WARN", "FAIL"};
        // Qt::endl flushes, so the findings so far are out before a slow step such as the broker
        // probe begins.
        _out << labels[int(level)] << ' ' << subject << ": " << text << Qt::endl;
        if (level == Level::Fail)
            ++_failures;
        else if (level == Level::Warn)
            ++_warnings;
    }

    int finish()
    {
        // Warnings are counted but do not change the result: no failures and three warnings print
        // "check: 0 failures, 3 warnings" and return 0.
        _out << "check: " << _failures << (_failures == 1 ? " failure, " : " failures, ")
             << _warnings << (_warnings == 1 ? " warning" : " warnings") << Qt::endl;
        return _failures == 0 ? 0 : 1;
    }

private:
    QTextStream &_out;
    int _failures = 0;
    int _warnings = 0;
};

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

// Resolves against the current directory, so the same relative path gives another result before
// runCheck has entered the station's directory.
QString absolute(const QString &path)
{
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

} // namespace

namespace {

// Gives one line per finding, and the order of the tests decides which. Absence is looked at
// before usability, so a missing value is told as missing and not as a bad value. An optional
// value that is present but empty passes the first two tests and is judged by its usable flag.
void reportSettings(Report &report, const QList<SettingFinding> &findings)
{
    for (const SettingFinding &finding : findings) {
        const bool secret = finding.secret;
        // A secret is shown by its length alone, for instance "set (8 characters)"; the other
        // branches print shown, so they need no check of their own.
        const QString shown = secret
            ? QStringLiteral("set (%1 characters)").arg(finding.text.size())
            : quoted(finding.text);
        if (finding.optional && !finding.present) {
            report.line(Level::Ok, finding.key,
                        QStringLiteral("not set; the agent uses %1").arg(finding.defaultText));
        } else if (!finding.optional && (!finding.present || finding.text.isEmpty())) {
            // A null default means there is no fixed text to write, which is worded as a new
            // identifier. An empty default is not null and would be shown as "". A secret's
            // default is named, not printed.
            const QString fill = !finding.defaultText.isNull()
                ? (secret ? QStringLiteral("the build's default password")
                          : quoted(finding.defaultText))
                : QStringLiteral("a new station identifier");
            report.line(
                Level::Warn, finding.key,
                QStringLiteral("%1; the agent writes %2")
                    .arg(finding.present ? QStringLiteral("empty") : QStringLiteral("missing"),
                         fill));
        } else if (!finding.usable) {
            const SettingsTable::Action action = finding.action;
            QString consequence;
            // When none of these cases applies, consequence stays empty and the line ends after
            // the reason. The host remark is left out for UnsetHostText, since there is no host
            // name to look up.
            if (action == SettingsTable::Action::UseDefault)
                consequence = (finding.paper ? QStringLiteral("; tickets print with %1 instead")
                                             : QStringLiteral("; the agent runs on %1 instead"))
                                  .arg(finding.defaultText);
            else if (action == SettingsTable::Action::Replace)
                consequence = QStringLiteral("; the agent writes %1 over it")
                                  .arg(quoted(finding.defaultText));
            else if (finding.key == QLatin1String("mqtt/host")
                     && finding.reason != SettingsTable::UnsetHostText)
                consequence
                    = QStringLiteral("; host names are not looked up, so the agent cannot connect");
            // The three texts go into one arg call, which replaces in a single pass. With chained
            // calls, a settings value containing "%2" would be taken for a placeholder.
            report.line(Level::Fail, finding.key,
                        QStringLiteral("%1: %2%3").arg(shown, finding.reason, consequence));
        } else {
            report.line(Level::Ok, finding.key, shown);
        }
    }
}

// Sorts an image into one of four outcomes and leaves at the first that fits: left out with a
// problem, no file behind it, file missing, or found. None of them is a failure, because tickets
// still print without the image.
void reportImage(Report &report, const TicketImage &image)
{
    const QString subject
        = image.styleSheet ? QStringLiteral("style sheet") : QStringLiteral("logo");
    // A data: URL carries the whole image in its text, so only the first 200 characters are shown.
    // An empty path is what marks that kind of source here.
    if (!image.problem.isEmpty())
        return report.line(Level::Warn, subject,
                           QStringLiteral("%1 left out (%2): %3; tickets print without it")
                               .arg(quoted(image.source.left(200)),
                                    image.path.isEmpty() ? QStringLiteral("data: URL")
                                                         : QDir::toNativeSeparators(image.path),
                                    image.problem));
    if (image.path.isEmpty())
        return report.line(Level::Warn, subject,
                           QStringLiteral("%1 is not a file: tickets show an empty box there")
                               .arg(quoted(image.source)));
    if (!image.found)
        return report.line(
            Level::Warn, subject,
            QStringLiteral("%1 missing (%2): tickets show an empty box where the logo goes")
                .arg(quoted(image.source), QDir::toNativeSeparators(image.path)));
    report.line(Level::Ok, subject,
                QStringLiteral("%1 (%2), %3 bytes")
                    .arg(quoted(image.source), QDir::toNativeSeparators(image.path))
                    .arg(image.size));
}

// The template and its images as the agent takes them: the sample ticket
// composed through the agent's own path.
void reportTemplate(Report &report, const TicketJob &job, const QString &templatePath)
{
    const QString subject = QStringLiteral("template");
    // missingTemplatePath is tested before builtInTemplate, so falling back because a file is
    // missing gives a warning, while the built-in template otherwise counts as OK. Of the two
    // cases where nothing was composed, templateUnusable is preferred when it has a text; if not,
    // templateFailure gives the cause.
    if (!job.missingTemplatePath.isEmpty())
        report.line(
            Level::Warn, subject,
            QStringLiteral("no file at %1 (paper/templatePath %2): tickets print with the "
                           "built-in :/index.html instead")
                .arg(QDir::toNativeSeparators(job.missingTemplatePath), quoted(templatePath)));
    else if (job.builtInTemplate)
        report.line(Level::Ok, subject,
                    QStringLiteral("built-in :/index.html (no file at %1; its captions are "
                                   "Russian)")
                        .arg(quoted(templatePath)));
    else if (!job.composed && !job.templateUnusable.isEmpty())
        return report.line(Level::Fail, subject,
                           QStringLiteral("%1 not usable: %2; tickets are not printed")
                               .arg(absolute(job.templatePath), job.templateUnusable));
    else if (!job.composed)
        return report.line(Level::Fail, subject,
                           QStringLiteral("%1 not read: %2; tickets are not printed")
                               .arg(absolute(job.templatePath), job.templateFailure));
    else
        report.line(Level::Ok, subject,
                    QStringLiteral("%1, regular file, readable, %2 bytes")
                        .arg(absolute(job.templatePath))
                        .arg(job.templateBytes));
    // Reached for the built-in template as well. The two failure branches have returned, so no
    // image lines follow a template that cannot be used.
    if (job.images.isEmpty())
        report.line(Level::Ok, QStringLiteral("logo"),
                    QStringLiteral("the template shows no image"));
    for (const TicketImage &image : job.images)
        reportImage(report, image);
}

// The paper as the agent lays every ticket out on it: the sample ticket
// laid out there, as the agent judges it at start.
void reportPaper(Report &report, const PaperVerdict &verdict)
{
    const TicketPaper &paper = verdict.paper;
    // Tested first, because a paper that cannot hold the ticket makes a list of replaced settings
    // beside the point.
    if (!verdict.holdsTicket())
        return report.line(Level::Fail, QStringLiteral("paper"), verdict.problem);
    if (paper.replaced.isEmpty())
        return report.line(Level::Ok, QStringLiteral("paper"), paperDescription(paper));
    // Replaced settings are a failure even though the ticket fits: it is laid out on other paper
    // than the settings ask for.
    report.line(Level::Fail, QStringLiteral("paper"),
                QStringLiteral("%1, with defaults in place of the settings (%2)")
                    .arg(paperDescription(paper), paper.replaced.join(QLatin1String("; "))));
}

// Works in two stages: resolve which queue is meant, then ask for that queue's state. A queue that
// is unresolved, absent or refusing jobs is a failure; a stopped one is a warning, since its jobs
// wait and are not lost.
void reportPrinter(Report &report)
{
    const QString subject = QStringLiteral("printer");
    // The queue as the agent works it out.
    const PrintQueueChoice choice = resolvePrintQueue();
    const QString queue = choice.queue;
    if (!choice.found()) {
        // Any unsuccessful status other than NotFound is worded as a lookup that could not be
        // made, which leaves open whether the queue exists.
        const bool unreachable = choice.status != PrintQueueChoice::NotFound;
        const QString what = choice.source == PrintQueueChoice::ServerDefault ? noQueueText()
            : unreachable ? QStringLiteral("%1 names %2, which cannot be looked up")
                                .arg(choice.sourceText(), quoted(queue))
                          : QStringLiteral("%1 names %2, which does not exist")
                                .arg(choice.sourceText(), quoted(queue));
        // The copy with its status forced to NotFound yields the remedy for a missing queue. If
        // the lookup itself failed, the remedy for the real status is added after it, so the line
        // covers both possibilities.
        PrintQueueChoice notFound = choice;
        notFound.status = PrintQueueChoice::NotFound;
        QString remedy = noQueueRemedy(notFound);
        if (unreachable)
            remedy += QStringLiteral("; ") + noQueueRemedy(choice);
        return report.line(Level::Fail, subject,
                           QStringLiteral("%1: tickets are not printed; %2").arg(what, remedy));
    }
    const PrinterState state = printerState(queue);
    // printerState makes its own lookup through Qt, so its answer is tested again although the
    // choice counted as found. Without this test, the default false in accepting would be reported
    // as a queue refusing jobs.
    if (!state.exists)
        return report.line(Level::Fail, subject,
                           QStringLiteral("%1 does not exist: tickets are not printed").arg(queue));
    const QString source = choice.source == PrintQueueChoice::ServerDefault
        ? QStringLiteral("the default")
        : choice.source == PrintQueueChoice::Lpdest || choice.source == PrintQueueChoice::Printer
        ? QStringLiteral("chosen by %1").arg(choice.sourceText())
        : choice.sourceText();
    const QString isDefault = state.isSystemDefault ? QStringLiteral("the system default")
                                                    : QStringLiteral("not the system default");
    // The leading space and brackets are part of the text, so it can be appended to a line
    // unconditionally: "paused" becomes " (paused)" and no reasons add nothing.
    const QString reasons
        = state.reasons.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(state.reasons);
    // Comes before the test for stopped, so a queue that is both is reported by the worse outcome,
    // refusal.
    if (!state.accepting)
        return report.line(Level::Fail, subject,
                           QStringLiteral("%1 (%2) is not accepting jobs%3: tickets are refused")
                               .arg(queue, source, reasons));
    if (state.state == QLatin1String("stopped"))
        return report.line(Level::Warn, subject,
                           QStringLiteral("%1 (%2) is stopped%3: tickets wait in the queue")
                               .arg(queue, source, reasons));
    report.line(Level::Ok, subject,
                QStringLiteral("%1 (%2), accepting jobs, %3, %4%5")
                    .arg(queue, source, state.state, isDefault, reasons));
}

void reportBroker(Report &report, const Utils &settings)
{
    const QString subject = QStringLiteral("broker");
    // QHostAddress only parses numeric addresses. A host name leaves it null and is shown as "no
    // address", while the probe below still gets the text from the settings.
    const QHostAddress address(settings.host);
    const quint16 port = static_cast<quint16>(settings.port);
    const QString where
        = QStringLiteral("%1 port %2")
              .arg(address.isNull() ? QStringLiteral("no address") : address.toString())
              .arg(port);
    const BrokerProbe probe = probeBroker(settings.host, port, settings.username,
                                          settings.password.toUtf8(), brokerTimeoutMs);
    if (probe.accepted)
        return report.line(Level::Ok, subject,
                           QStringLiteral("%1 accepted user %2 (CONNACK 0)")
                               .arg(where, quoted(settings.username)));
    // Silence is handled before probe.error is looked at, so the texts below describe only an
    // attempt that got some answer. The timeout of 5000 ms is shown as 5 s.
    if (!probe.answered)
        return report.line(
            Level::Fail, subject,
            QStringLiteral("%1 did not answer within %2 s").arg(where).arg(brokerTimeoutMs / 1000));
    // A refusal by CONNACK means the broker was reached and turned this login down, so the line
    // names the user and adds a remedy if there is one. Other errors fall through to the plain
    // connection text.
    if (isConnackRefusal(probe.error)) {
        const QString remedy = clientErrorRemedy(probe.error);
        return report.line(Level::Fail, subject,
                           QStringLiteral("%1 refused the connection: %2 (user %3)%4")
                               .arg(where, clientErrorText(probe.error), quoted(settings.username),
                                    remedy.isEmpty() ? QString() : QStringLiteral("; ") + remedy));
    }
    report.line(Level::Fail, subject,
                QStringLiteral("%1: %2").arg(where, connectFailureText(probe.error)));
}

void reportAgent(Report &report)
{
    const QString subject = QStringLiteral("agent");
    // The current directory stands for the station here, so this must run before runCheck changes
    // back.
    const QString directory = QDir::toNativeSeparators(QDir::currentPath());
    const DirectoryLockHolder holder = directoryLockHolder(agentLockFileName());
    if (!holder.problem.isEmpty())
        return report.line(Level::Warn, subject,
                           QStringLiteral("lock file %1 cannot be used (%2): a second agent in %3 "
                                          "would not be stopped")
                               .arg(absolute(agentLockFileName()), holder.problem, directory));
    // A running agent and no running agent are both OK; the line only informs. Only a lock file
    // that cannot be used draws a warning.
    if (!holder.held)
        return report.line(Level::Ok, subject, QStringLiteral("none runs in %1").arg(directory));
    report.line(Level::Ok, subject,
                QStringLiteral("one runs in %1 (pid %2)").arg(directory).arg(holder.pid));
}

} // namespace

int runCheck(const QString &directory, QTextStream &out)
{
    Report report(out);
    // Kept so that the caller's working directory can be restored at the end. PRINTER is not put
    // back: once adopted, the service's value stays for the rest of the process.
    const QString previous = QDir::currentPath();
    // Relative paths (the template, its images) mean what they mean to the agent.
    if (!QDir::setCurrent(directory)) {
        // The change failed, so absolute still resolves against the caller's directory, as the
        // argument was meant.
        report.line(Level::Fail, QStringLiteral("working directory"),
                    QStringLiteral("%1 cannot be entered").arg(absolute(directory)));
        // The steps below would judge the wrong directory, so the check ends with this one failure
        // and returns 1. There is nothing to restore.
        return report.finish();
    }

    // The queue the service prints on, where sudo dropped its PRINTER.
    const QString service = adoptServicePrinter(serviceEnvironment(QDir::currentPath()));
    if (!service.isEmpty())
        report.line(Level::Ok, QStringLiteral("service"), service);

    const QString settingsPath = QDir::current().filePath(QStringLiteral("settings.conf"));
    const SettingsFileRead settingsFile = readSettingsFile(settingsPath);
    // None of these outcomes ends the check: the steps below still run, so one call can show
    // several faults. A file that can be read but not written is only a warning.
    if (settingsFile.state == SettingsFileRead::State::Absent)
        report.line(Level::Fail, QStringLiteral("settings"),
                    QStringLiteral("no file at %1; the agent would write one with its defaults")
                        .arg(absolute(settingsPath)));
    else if (settingsFile.state == SettingsFileRead::State::Unusable)
        report.line(Level::Fail, QStringLiteral("settings"),
                    QStringLiteral("%1 %2: the agent runs on its defaults and never writes it")
                        .arg(absolute(settingsPath), settingsFile.reason));
    else if (!settingsFile.writable)
        report.line(Level::Warn, QStringLiteral("settings"),
                    QStringLiteral("%1 %2: the agent never writes it, so missing values are not "
                                   "filled in")
                        .arg(absolute(settingsPath), settingsFile.reason));
    else
        report.line(Level::Ok, QStringLiteral("settings"), absolute(settingsPath));

    // Passed to checkSettingsFile and then used by the steps below, so that call has to come
    // before them.
    Utils settings;
    reportSettings(report, checkSettingsFile(settingsPath, settings));

    for (const SettingNote &note : reviewSettingsFile(settingsPath))
        report.line(Level::Warn, note.subject, note.text);

    // A missing identifier is made at the first start; its prefixes still count.
    const bool noIdentifier = settings.serialNumber.isEmpty();
    if (noIdentifier)
        settings.serialNumber = QStringLiteral("print_0");
    // Runs with "print_0" when the identifier is empty, so that a fault in the rest of the topics
    // is still found. The identifier is cleared right after, so the code below sees it as missing
    // again.
    const QList<TopicProblem> topicFaults = topicProblems(settings);
    if (noIdentifier)
        settings.serialNumber.clear();
    for (const TopicProblem &problem : topicFaults)
        report.line(Level::Fail, problem.key,
                    problem.text + QStringLiteral(": the broker refuses the station's topics"));
    // With an identifier and topic faults neither branch runs: the faults are already reported,
    // and topics the broker refuses are not listed as OK.
    if (settings.serialNumber.isEmpty()) {
        report.line(Level::Warn, QStringLiteral("topics"),
                    QStringLiteral("no station identifier yet: the agent makes one at its first "
                                   "start"));
    } else if (topicFaults.isEmpty()) {
        report.line(Level::Ok, QStringLiteral("request topic"), requestTopic(settings));
        report.line(Level::Ok, QStringLiteral("heartbeat topic"), heartbeatTopic(settings));
    }
    reportTemplate(
        report,
        composeTicket(sampleTicketRequest(QStringLiteral("Check"), QStringLiteral("0")), settings),
        settings.templatePath);
    reportPaper(report, judgeTicketPaper(settings));
    reportPrinter(report);
    reportBroker(report, settings);
    reportAgent(report);

    // Done after the last step that works in the station's directory, the agent's lock.
    QDir::setCurrent(previous);
    return report.finish();
}
