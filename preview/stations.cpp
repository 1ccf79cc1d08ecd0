#include "preview/stations.h"

#include "agent/clienterrortext.h"
#include "agent/heartbeat.h"
#include "app/stopsignals.h"
#include "mqtt/client.h"
#include "preview/stationtally.h"
#include "settings/settings.h"
#include "settings/settingstable.h"

#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFileInfo>
#include <QHostAddress>
#include <QRegularExpression>
#include <QTextStream>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>
#ifdef Q_OS_WIN
#include <io.h>
#else
#include <unistd.h>
#endif

namespace {

// A little over one heartbeat interval: every live station is heard once.
const int defaultSeconds = heartbeatIntervalMs / 1000 + 10;
const int maximumSeconds = 24 * 60 * 60;
// The broker gets this long for CONNACK, and again for SUBACK.
const int brokerTimeoutMs = 10000;
const int disconnectWaitMs = 2000;
const quint16 keepAliveSeconds = 60;
// Longer identifiers are cut in the report.
const int maximumShownLength = 80;

struct StationsOptions
{
    QString directory = QStringLiteral(".");
    int seconds = defaultSeconds;
};

// What the listening came to: an empty failure when it ran its time.
struct Listening
{
    bool listened = false; // the subscription was acknowledged
    qint64 listenedMs = 0;
    QString stoppedBy; // the signal that ended the listening early
    QString failure;
};

QString quoted(const QString &text)
{
    return QLatin1Char('"') + text + QLatin1Char('"');
}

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
    QStringList withCommand = arguments;
    if (!withCommand.isEmpty())
        withCommand[0] += QStringLiteral(" stations");

    QString error;
    bool ok = parser.parse(withCommand);
    if (!ok)
        error = parser.errorText();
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
        options->directory = parser.positionalArguments().value(0, options->directory);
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

// The station's settings as the agent takes them, from the file as it is:
// nothing is written back.
void readStationSettings(const QString &path, Utils &settings)
{
    const QList<SettingFinding> findings = checkSettingsFile(path);
    const QVector<SettingsTable::Entry> &entries = SettingsTable::entries();
    for (int i = 0; i < entries.size() && i < findings.size(); ++i) {
        const SettingsTable::Entry &entry = entries.at(i);
        const SettingsTable::Action action = entry.rule(findings.at(i).text).action;
        const bool asWritten
            = action == SettingsTable::Action::Keep || action == SettingsTable::Action::KeepReport;
        SettingsTable::assign(settings, entry,
                              asWritten ? findings.at(i).text
                                        : QString::fromUtf8(entry.defaultText));
    }
}

// A text from the network as one line of the report shows it: control
// characters escaped, cut at maximumShownLength.
QString shown(const QString &text)
{
    if (text.isEmpty())
        return QStringLiteral("(empty)");
    QString result;
    for (const QChar c : text) {
        if (c.isPrint())
            result += c;
        else
            result += QStringLiteral("\\x{%1}").arg(c.unicode(), 0, 16);
        if (result.size() >= maximumShownLength)
            return result.left(maximumShownLength) + QStringLiteral("...");
    }
    return result;
}

QString clockText(const StationSeen &station)
{
    if (!station.clockKnown)
        return QStringLiteral("?");
    const qint64 seconds = qAbs(station.clockOffsetSeconds);
    const QChar sign = station.clockOffsetSeconds < 0 ? QLatin1Char('-') : QLatin1Char('+');
    if (seconds < 60)
        return QStringLiteral("%1%2 s").arg(sign).arg(seconds);
    if (seconds < 3600)
        return QStringLiteral("%1%2 min %3 s").arg(sign).arg(seconds / 60).arg(seconds % 60);
    return QStringLiteral("%1%2 h %3 min").arg(sign).arg(seconds / 3600).arg(seconds / 60 % 60);
}

QString notesText(const StationSeen &station)
{
    QStringList notes;
    if (station.shared())
        notes << QStringLiteral("SHARED: heartbeats %1 s apart, one agent sends one every %2 s: "
                                "more than one agent uses this identifier (or its agent "
                                "restarted)")
                     .arg(station.shortestGapMs / 1000.0, 0, 'f', 1)
                     .arg(heartbeatIntervalMs / 1000);
    if (station.irregular())
        notes << QStringLiteral(
                     "IRREGULAR: heartbeats %1 s apart, one agent sends one every %2 s: a "
                     "second agent uses this identifier, or this one reconnected "
                     "(listen longer to tell: a second agent repeats it every %2 s)")
                     .arg(station.shortestGapMs / 1000.0, 0, 'f', 1)
                     .arg(heartbeatIntervalMs / 1000);
    if (!station.clockKnown)
        notes << QStringLiteral("the last payload is not a heartbeat time (hh:mm:ss, dd.MM.yy)");
    return notes.join(QStringLiteral("; "));
}

void printReport(const StationTally &tally, const QString &filter, const QString &username,
                 const Listening &listening, QTextStream &out)
{
    const qint64 seconds = (listening.listenedMs + 500) / 1000;
    const QString ended = listening.stoppedBy.isEmpty()
        ? QString()
        : QStringLiteral(" (ended by %1)").arg(listening.stoppedBy);
    const QList<StationSeen> stations = tally.stations();
    if (stations.isEmpty()) {
        // The broker acknowledges a subscription it will deliver nothing to.
        out << "stations: no heartbeat on " << filter << " in " << seconds << " s" << ended
            << "; no agent is connected, or the broker does not let user " << quoted(username)
            << " read these topics" << Qt::endl;
        return;
    }
    const QStringList header = {QStringLiteral("STATION"), QStringLiteral("LAST HEARTBEAT"),
                                QStringLiteral("CLOCK"), QStringLiteral("HEARTBEATS")};
    QList<QStringList> rows;
    for (const StationSeen &station : stations)
        rows.append({shown(station.identifier),
                     station.lastArrival.toString(QStringLiteral("hh:mm:ss")), clockText(station),
                     QString::number(station.heartbeats), notesText(station)});
    QVector<int> widths;
    for (const QString &title : header)
        widths.append(title.size());
    for (const QStringList &row : rows)
        for (int column = 0; column < widths.size(); ++column)
            widths[column] = qMax(widths.at(column), row.at(column).size());
    const auto line = [&](const QStringList &cells) {
        QString text;
        for (int column = 0; column < cells.size(); ++column) {
            if (column > 0)
                text += QStringLiteral("  ");
            text += column < widths.size() ? cells.at(column).leftJustified(widths.at(column))
                                           : cells.at(column);
        }
        out << text.trimmed() << Qt::endl;
    };
    line(header);
    QStringList shared;
    QStringList irregular;
    for (int i = 0; i < rows.size(); ++i) {
        line(rows.at(i));
        if (stations.at(i).shared())
            shared << rows.at(i).first();
        if (stations.at(i).irregular())
            irregular << rows.at(i).first();
    }
    if (tally.heartbeatsNotKept() > 0)
        out << "stations: " << tally.heartbeatsNotKept() << " heartbeats of stations past the "
            << StationTally::maximumStations << " listed were not kept" << Qt::endl;
    out << "stations: " << stations.size() << (stations.size() == 1 ? " station, " : " stations, ")
        << tally.heartbeats() << (tally.heartbeats() == 1 ? " heartbeat" : " heartbeats") << " in "
        << seconds << " s" << ended << "; ";
    if (shared.isEmpty())
        out << "no identifier used by more than one agent";
    else
        out << shared.size()
            << (shared.size() == 1 ? " identifier used by more than one agent: "
                                   : " identifiers used by more than one agent: ")
            << shared.join(QStringLiteral(", "));
    if (!irregular.isEmpty())
        out << "; irregular heartbeats: " << irregular.join(QStringLiteral(", "));
    out << Qt::endl;
}

// "1 station", "2 stations".
QString counted(int count, const char *noun)
{
    return QStringLiteral("%1 %2%3").arg(count).arg(QLatin1String(noun),
                                                    count == 1 ? QString() : QStringLiteral("s"));
}

// The countdown on a terminal: one line, written over each second.
class Countdown
{
public:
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
                                 .arg(counted(tally.stationCount(), "station"))
                                 .arg(counted(tally.heartbeats(), "heartbeat"));
        _err << '\r' << text.leftJustified(_width) << Qt::flush;
        _width = text.size();
    }

    void clear()
    {
        if (!_shown || _width == 0)
            return;
        _err << '\r' << QString(_width, QLatin1Char(' ')) << '\r' << Qt::flush;
        _width = 0;
    }

private:
    QTextStream &_err;
    bool _shown;
    int _width = 0;
};

// Connects as the agent does, subscribes to filter and hands every heartbeat
// under prefix to tally until seconds have passed.
Listening listen(Mqtt::Client &client, const QString &filter, const QString &prefix, int seconds,
                 StationTally &tally, const std::function<void()> &listening, Countdown &countdown)
{
    enum class Phase { Connecting, Subscribing, Listening, Done };
    Phase phase = Phase::Connecting;
    Listening result;
    QEventLoop loop;
    QTimer deadline;
    deadline.setSingleShot(true);
    deadline.setTimerType(Qt::PreciseTimer);
    QTimer tick;
    QElapsedTimer clock;
    // While it listens, Ctrl+C (or SIGTERM) ends the listening with the list
    // so far; before, it ends the tool as usual.
    std::unique_ptr<StopSignals> stop;
    const auto fail = [&](const QString &why) {
        if (phase == Phase::Done)
            return;
        result.failure = why;
        phase = Phase::Done;
        loop.quit();
    };
    const auto showCountdown = [&] {
        const qint64 leftMs = qint64(seconds) * 1000 - clock.elapsed();
        countdown.show(qMax<qint64>(0, (leftMs + 999) / 1000), tally);
    };

    QObject::connect(&client, &Mqtt::Client::connected, &loop, [&] {
        if (phase != Phase::Connecting)
            return;
        phase = Phase::Subscribing;
        deadline.start(brokerTimeoutMs);
        client.subscribe(filter, 0);
    });
    QObject::connect(&client, &Mqtt::Client::subscribed, &loop,
                     [&](const QString &topic, quint8 code) {
                         if (phase != Phase::Subscribing || topic != filter)
                             return;
                         if (code & 0x80)
                             return fail(QStringLiteral("refused the subscription to %1 (SUBACK "
                                                        "0x%2)")
                                             .arg(filter)
                                             .arg(code, 2, 16, QLatin1Char('0')));
                         phase = Phase::Listening;
                         result.listened = true;
                         stop = std::make_unique<StopSignals>();
                         QObject::connect(stop.get(), &StopSignals::stopRequested, &loop, [&] {
                             if (phase != Phase::Listening)
                                 return;
                             result.stoppedBy = stop->received();
                             phase = Phase::Done;
                             loop.quit();
                         });
                         listening();
                         clock.start();
                         deadline.start(seconds * 1000);
                         tick.start(1000);
                         showCountdown();
                     });
    // The first error tells why: a refused CONNACK comes before the broker
    // closes the link.
    QObject::connect(&client, &Mqtt::Client::error, &loop, [&](Mqtt::ClientError error) {
        if (phase == Phase::Connecting)
            fail(isConnackRefusal(error)
                     ? QStringLiteral("refused the login: %1 (user %2)")
                           .arg(clientErrorText(error), quoted(client.username()))
                     : QStringLiteral("cannot be reached: %1").arg(clientErrorText(error)));
        else
            fail(QStringLiteral("lost the connection: %1").arg(clientErrorText(error)));
    });
    QObject::connect(&client, &Mqtt::Client::disconnected, &loop,
                     [&] { fail(QStringLiteral("closed the connection")); });
    QObject::connect(&client, &Mqtt::Client::received, &loop, [&](const Mqtt::Message &message) {
        // A retained message is an old one, not a station alive now.
        if (phase == Phase::Done || message.retain() || !message.topic().startsWith(prefix))
            return;
        tally.add(message.topic().mid(prefix.size()), message.payload(),
                  QDateTime::currentDateTime(), clock.isValid() ? clock.elapsed() : 0);
    });
    QObject::connect(&deadline, &QTimer::timeout, &loop, [&] {
        if (phase == Phase::Connecting)
            return fail(QStringLiteral("did not answer within %1 s").arg(brokerTimeoutMs / 1000));
        if (phase == Phase::Subscribing)
            return fail(QStringLiteral("did not acknowledge the subscription to %1 within %2 s")
                            .arg(filter)
                            .arg(brokerTimeoutMs / 1000));
        phase = Phase::Done;
        loop.quit();
    });
    QObject::connect(&tick, &QTimer::timeout, &loop, showCountdown);

    deadline.start(brokerTimeoutMs);
    client.connectToHost();
    loop.exec();
    stop.reset();
    countdown.clear();
    result.listenedMs = clock.isValid() ? clock.elapsed() : 0;
    return result;
}

// A clean goodbye, so that the broker logs no lost client.
void disconnect(Mqtt::Client &client)
{
    if (client.connectionState() != Mqtt::STATE_CONNECTED)
        return;
    QEventLoop closing;
    QObject::connect(&client, &Mqtt::Client::disconnected, &closing, &QEventLoop::quit);
    QTimer::singleShot(disconnectWaitMs, &closing, &QEventLoop::quit);
    client.disconnectFromHost();
    closing.exec();
}

} // namespace

int runStations(const QStringList &arguments, QTextStream &out, QTextStream &err)
{
    StationsOptions options;
    int exitCode = StationsUsage;
    if (!parseOptions(arguments, &options, out, err, &exitCode))
        return exitCode;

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
    Utils settings;
    readStationSettings(settingsPath, settings);

    const QString prefix = settings.aliveTopicPrefix;
    for (const QChar wildcard : {QChar(QLatin1Char('+')), QChar(QLatin1Char('#')), QChar()}) {
        if (prefix.contains(wildcard)) {
            err << "stations: mqtt/aliveTopic " << quoted(shown(prefix)) << " in " << settingsPath
                << " holds "
                << (wildcard.isNull() ? QStringLiteral("a NUL character")
                                      : quoted(QString(wildcard)))
                << ", which no topic of a heartbeat may hold" << Qt::endl;
            return StationsUsage;
        }
    }
    // The prefix's own levels and one more; a prefix that does not end in "/"
    // runs into the identifier's level, which is then matched whole and the
    // topics filtered by the prefix.
    const QString filter = prefix.left(prefix.lastIndexOf(QLatin1Char('/')) + 1) + QLatin1Char('+');

    const quint16 port = static_cast<quint16>(settings.port);
    const QString broker = QStringLiteral("broker %1 port %2").arg(settings.host).arg(port);
    if (QHostAddress(settings.host).isNull()) {
        err << "stations: " << broker << " (mqtt/host in " << settingsPath
            << "): not a numeric IPv4 or IPv6 address; host names are not looked up" << Qt::endl;
        return StationsBroker;
    }

    Mqtt::Client client;
    client.clientInit(settings.host, port);
    client.setUsername(settings.username);
    client.setPassword(settings.password.toUtf8());
    client.setKeepAlive(keepAliveSeconds);
    client.setAutoReconnect(false);

    StationTally tally;
    Countdown countdown(err, isTerminal(stderr));
    const Listening listening = listen(
        client, filter, prefix, options.seconds, tally,
        [&] {
            out << "stations: listening to " << filter << " on " << settings.host << " port "
                << port << " for " << options.seconds << " s" << Qt::endl;
        },
        countdown);
    disconnect(client);

    if (listening.listened)
        printReport(tally, filter, settings.username, listening, out);
    if (!listening.failure.isEmpty()) {
        err << "stations: " << broker << ' ' << listening.failure << Qt::endl;
        return StationsBroker;
    }
    return tally.sharedCount() > 0 ? StationsShared : StationsNoneShared;
}
