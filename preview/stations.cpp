/*
 * Listens for a limited time to the heartbeats on a station's broker and reports whether more than
 * one agent uses an identifier. runStations turns the command line and the settings.conf of the
 * chosen directory into a login, a topic filter and a prefix, then hands them to a listener
 * together with a StationTally. That tally is the state shared by the listener, the countdown and
 * the final report. The working directory and Qt's message handler belong to the whole process, so
 * both are changed only around the settings load. Results go to out, complaints and the countdown
 * to err.
 */
#include "preview/stations.h"

#include "agent/heartbeat.h"
#include "agent/topics.h"
#include "preview/heartbeatlistener.h"
#include "preview/stationreport.h"
#include "preview/stationtally.h"
#include "settings/settings.h"
#include "settings/settingstable.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>

#include <cstdio>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// A little over one heartbeat interval: every live station is heard once.
const int defaultSeconds = heartbeatIntervalMs / 1000 + 10;
// One day; parseOptions refuses a larger --seconds, so 86400 passes and 86401 does not.
const int maximumSeconds = 24 * 60 * 60;

struct StationsOptions
{
    QString directory = QStringLiteral(".");
    int seconds = defaultSeconds;
};

// Both calls want a file descriptor, not a FILE pointer, and answer nonzero for a terminal. With
// standard error sent to a file the countdown stays off, which keeps its carriage returns out of
// that file.
bool isTerminal(FILE *stream)
{
#ifdef Q_OS_WIN
    return _isatty(_fileno(stream));
#else
    return isatty(fileno(stream));
#endif
}

// Parses the command line; false with *exitCode set when the run ends here
// (help shown, or an error on err).
bool parseOptions(const QStringList &arguments, StationsOptions *options, QTextStream &out,
                  QTextStream &err, int *exitCode)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Lists the stations whose heartbeats reach the broker of the station in "
                       "[directory], writing nothing: each station's identifier, the time of its "
                       "last heartbeat, its clock against this machine's and how many "
                       "heartbeats came. Heartbeats on one station's topic closer together than "
                       "%1 s mark its identifier SHARED: more than one agent uses it.\n"
                       "Exit codes: %2 no identifier shared, %3 one is, %4 bad command line or "
                       "settings, %5 broker not reached, login or subscription refused, or "
                       "connection lost.")
            .arg(sharedIdentifierGapMs / 1000)
            .arg(StationsNoneShared)
            .arg(StationsShared)
            .arg(StationsUsage)
            .arg(StationsBroker));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Displays this help."));
    const QCommandLineOption secondsOption(
        QStringLiteral("seconds"),
        QStringLiteral("Listen for <N> seconds, 1 to %1 (default %2).")
            .arg(maximumSeconds)
            .arg(defaultSeconds),
        QStringLiteral("N"), QString::number(defaultSeconds));
    parser.addOption(helpOption);
    parser.addOption(secondsOption);
    parser.addPositionalArgument(
        QStringLiteral("directory"),
        QStringLiteral("A station's working directory, whose settings.conf names the broker "
                       "(default: the current directory)."),
        QStringLiteral("[directory]"));
    // The parser takes the first element for the program name and reads neither an option nor a
    // directory from it, so the added word cannot be mistaken for the positional argument. An
    // empty list has no element to extend, hence the test.
    QStringList withCommand = arguments;
    if (!withCommand.isEmpty())
        withCommand[0] += QStringLiteral(" stations");

    // parse() only reports failure, where process() would print and end the program itself. That
    // leaves the output streams and the exit code to this function. From here on, ok and error
    // carry the first problem down to the one place that prints it.
    QString error;
    bool ok = parser.parse(withCommand);
    if (!ok)
        error = parser.errorText();
    // Help is answered only when the whole line parsed: an unknown option beside --help is still
    // an error. It comes before the checks on the directory and --seconds, so those cannot get in
    // the way of the help text.
    if (ok && parser.isSet(helpOption)) {
        // The usage line names the command, not only the program.
        QString help = parser.helpText();
        help.replace(QRegularExpression(QStringLiteral("^Usage: \\S+")),
                     QStringLiteral("Usage: ticket-preview stations"));
        out << help;
        out.flush();
        *exitCode = StationsNoneShared;
        return false;
    }
    if (ok && parser.positionalArguments().size() > 1) {
        ok = false;
        error = QStringLiteral("one directory at most, not %1")
                    .arg(parser.positionalArguments().join(QLatin1Char(' ')));
    }
    if (ok) {
        // Without a positional argument, value() hands back the "." already in options, so the
        // default stands.
        options->directory = parser.positionalArguments().value(0, options->directory);
        // toInt() overwrites ok and yields 0 for text such as "abc" or "1.5", so a bad number and
        // one out of range end in the same message. The value is stored even when refused; callers
        // must not use options after a false return.
        const int seconds = parser.value(secondsOption).toInt(&ok);
        if (!ok || seconds < 1 || seconds > maximumSeconds) {
            ok = false;
            error = QStringLiteral("--seconds %1: not a whole number of seconds from 1 to %2")
                        .arg(parser.value(secondsOption))
                        .arg(maximumSeconds);
        }
        options->seconds = seconds;
    }
    if (!ok) {
        err << "ticket-preview stations: " << error << Qt::endl
            << "Try 'ticket-preview stations --help' for more information." << Qt::endl;
        *exitCode = StationsUsage;
    }
    return ok;
}

void ignoreMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

// A line for each key the tool logs in with that is missing or not usable,
// and what is used instead. The host has its own line: without a numeric
// address there is nothing to listen to.
void reportBrokerSettings(const QList<SettingFinding> &findings, const Utils &settings,
                          const QString &settingsPath, QTextStream &err)
{
    // Findings on keys outside this list are skipped without a word, since they do not affect the
    // login or the topic.
    const QStringList loginKeys
        = {QStringLiteral("mqtt/port"), QStringLiteral("mqtt/username"),
           QStringLiteral("mqtt/password"), QStringLiteral("mqtt/aliveTopic")};
    for (const SettingFinding &finding : findings) {
        // Two cases remain after this test: a key that is missing, and one that is present with an
        // unusable value. The message below words them differently.
        if (!loginKeys.contains(finding.key) || (finding.present && finding.usable))
            continue;
        // A secret's text must not reach the terminal or a log: a value that was set shows as
        // "(set)", and the fallback is described instead of quoted.
        const bool secret = finding.secret;
        const QString used
            = secret ? QStringLiteral("the build's default password") : quotedText(finding.taken);
        err << "stations: " << finding.key << ' '
            << (finding.present ? (secret ? QStringLiteral("(set)") : quotedText(finding.text))
                        + QStringLiteral(": ") + finding.reason
                                : QStringLiteral("missing"))
            << " in " << settingsPath << "; " << used << " used" << Qt::endl;
    }
}

// The countdown on a terminal: one line, written over each second.
class Countdown
{
public:
    // Keeps a reference to the stream, which must outlive this object.
    Countdown(QTextStream &err, bool shown)
        : _err(err)
        , _shown(shown)
    {
    }

    void show(qint64 secondsLeft, const StationTally &tally)
    {
        if (!_shown)
            return;
        const QString text = QStringLiteral("stations: %1 s left, %2, %3 (Ctrl+C: the list now)")
                                 .arg(secondsLeft)
                                 .arg(countedText(tally.stationCount(), "station"))
                                 .arg(countedText(tally.heartbeats(), "heartbeat"));
        // The carriage return goes back to the start of the line, and the padding blanks out what
        // a longer earlier text left there: going from "10 s left" to "9 s left" is one character
        // shorter, so one space is added. leftJustified() does not cut a text that is longer than
        // the width.
        _err << '\r' << text.leftJustified(_width) << Qt::flush;
        _width = text.size();
    }

    void clear()
    {
        // Nothing has been drawn, or it has been wiped already: repeated calls write nothing.
        if (!_shown || _width == 0)
            return;
        _err << '\r' << QString(_width, QLatin1Char(' ')) << '\r' << Qt::flush;
        _width = 0;
    }

private:
    QTextStream &_err;
    bool _shown;
    // Length of the text now on the line, without padding; 0 when the line is blank.
    int _width = 0;
};

} // namespace

int runStations(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    StationsOptions options;
    int exitCode = StationsUsage;
    if (!parseOptions(arguments, &options, out, err, &exitCode))
        return exitCode;

    // Made absolute while the starting directory is still current. A relative directory would
    // otherwise resolve against itself after setCurrent() below, and the path is used again after
    // the load, in the file check and in messages.
    const QString settingsPath = QDir::toNativeSeparators(
        QFileInfo(QDir(options.directory).filePath(QStringLiteral("settings.conf")))
            .absoluteFilePath());
    const QFileInfo settingsInfo(settingsPath);
    if (!settingsInfo.isFile() || !settingsInfo.isReadable()) {
        err << "stations: " << settingsPath
            << (settingsInfo.exists() ? " is not a readable file"
                                      : " does not exist: give the working directory of a "
                                        "station, whose settings name the broker")
            << Qt::endl;
        return StationsUsage;
    }
    // The agent's own non-writing load, which reads settings.conf from the
    // working directory; its words on unusable values go to standard error.
    const QString previous = QDir::currentPath();
    if (!QDir::setCurrent(options.directory)) {
        err << "stations: " << QFileInfo(settingsPath).absolutePath() << " cannot be entered"
            << Qt::endl;
        return StationsUsage;
    }
    // Only the keys the tool logs in with matter here: the load's own words
    // on the others (paper, template) would bury them.
    Utils settings;
    // The handler is process-wide. The previous one goes back straight after the load, so that
    // messages from the listener and the network code are not swallowed too.
    const QtMessageHandler handler = qInstallMessageHandler(ignoreMessage);
    settings.reloadSettings();
    qInstallMessageHandler(handler);
    QDir::setCurrent(previous);
    // The findings come from a separate check of the file by its absolute path, so this works
    // although the working directory is already back to what it was.
    reportBrokerSettings(checkSettingsFile(settingsPath), settings, settingsPath, err);

    const QString prefix = settings.aliveTopicPrefix;
    for (const TopicProblem &problem : topicProblems(settings)) {
        if (problem.key != QLatin1String("mqtt/aliveTopic"))
            continue; // this station's own topics are not listened to
        // A faulty heartbeat topic ends the run before any connection is tried, as a settings
        // error rather than a broker error.
        err << "stations: " << problem.key << ' ' << problem.text << " (in " << settingsPath << ')'
            << Qt::endl;
        return StationsUsage;
    }
    // Everything below the prefix's own levels, since a station identifier
    // may hold "/" itself; a prefix that does not end in "/" runs into the
    // identifier's level, which is then matched whole and the topics
    // filtered by the prefix.
    const QString filter = prefix.left(prefix.lastIndexOf(QLatin1Char('/')) + 1) + QLatin1Char('#');

    const quint16 port = static_cast<quint16>(settings.port);
    const QString broker = QStringLiteral("broker %1 port %2").arg(settings.host).arg(port);
    // A bad host counts as a broker not reached, exit code 3, although no connection was tried.
    // The check comes after the topic check, so with both wrong the topic is reported.
    if (QHostAddress(settings.host).isNull()) {
        err << "stations: " << broker << " (mqtt/host in " << settingsPath
            << "): not a numeric IPv4 or IPv6 address; host names are not looked up" << Qt::endl;
        return StationsBroker;
    }

    HeartbeatListener::Broker login;
    login.host = settings.host;
    login.port = port;
    login.username = settings.username;
    login.password = settings.password.toUtf8();
    StationTally tally;
    // The tally is declared before the listener and so is destroyed after it; keep that order. The
    // prefix goes along with the filter because the filter can be wider: prefix "site/alive-"
    // gives filter "site/#", which also matches "site/other".
    HeartbeatListener listener(login, filter, prefix, tally);
    // The test is made on stderr itself, so err is expected to write there.
    Countdown countdown(err, isTerminal(stderr));
    // Both lambdas capture locals by reference, so the listener must not outlive this function.
    QObject::connect(&listener, &HeartbeatListener::listening, [&] {
        out << "stations: listening to " << filter << " on " << settings.host << " port " << port
            << " for " << options.seconds << " s" << Qt::endl;
        countdown.show(listener.secondsLeft(), tally);
    });
    QObject::connect(&listener, &HeartbeatListener::secondPassed,
                     [&] { countdown.show(listener.secondsLeft(), tally); });
    const HeartbeatListener::Outcome listening = listener.listen(options.seconds);
    // Wiped before the report, or the first line of the list would share the terminal line with
    // the countdown.
    countdown.clear();

    // The two tests are independent: an outcome can carry both a listening period and a failure.
    // Then the list of what was heard is printed first, and the failure still decides the exit
    // code, even when a shared identifier was found.
    if (listening.listened)
        printStationReport(tally, filter, settings.username, listening, out);
    if (!listening.failure.isEmpty()) {
        err << "stations: " << broker << ' ' << listening.failure << Qt::endl;
        return StationsBroker;
    }
    return tally.sharedCount() > 0 ? StationsShared : StationsNoneShared;
}
