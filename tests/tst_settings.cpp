/*
 * Tests how settings.conf is loaded, reloaded and checked, always through a real file in a
 * temporary current directory. A typical test renders a SettingsText, writes it, runs load() or
 * reload() on a Utils and compares three things: the logged lines, the fields, and what the file
 * holds afterwards. The rules under test are that a load fills in missing required keys and writes
 * them back, that a present but unusable value is reported and left in the file, and that a reload
 * keeps the values in use and writes nothing. The file name is relative, so the tests depend on
 * init() having changed the directory before they run.
 */
#include "settings/settings.h"
#include "settings/settingsfile.h"
#include "settings/settingsreview.h"
#include "settings/settingstable.h"
#include "tests/harness/defaultsettings.h"
#include "tests/harness/messagerecorder.h"
#include "tests/harness/support.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every message raised during one load, in order.
// Default-category lines as they are, ERR lines after "ERR: ".
QStringList lines(const TestSupport::MessageRecorder &recorder)
{
    QStringList recorded;
    for (const auto &message : recorder.messages()) {
        // The prefix starts out as the unexpected case, so a message of another type or category
        // stays in the list and makes the comparison fail instead of going unnoticed.
        QString prefix = QStringLiteral("[unexpected type or category] ");
        if (message.type == QtDebugMsg && message.category == QLatin1String("default"))
            prefix.clear();
        else if (message.type == QtDebugMsg && message.category == QLatin1String("ERR"))
            prefix = QStringLiteral("ERR: ");
        else if (message.type == QtWarningMsg && message.category == QLatin1String("default"))
            prefix = QStringLiteral("WRN: ");
        recorded.append(prefix + message.text);
    }
    return recorded;
}

// The recorder is set up before the load, so the first message is caught too, and it is read while
// it still exists. Tests that just need a filled Utils ignore the result.
QStringList load(Utils &utils)
{
    TestSupport::MessageRecorder recorder;
    utils.loadSettings();
    return lines(recorder);
}

// The counterpart of load() for a Utils that may already hold values: reloadSettings() is expected
// to keep those where the file has a fault, while loadSettings() falls back to the defaults.
QStringList reload(Utils &utils)
{
    TestSupport::MessageRecorder recorder;
    utils.reloadSettings();
    return lines(recorder);
}

// The settings file as a technician might have written it, key by key; a
// null value leaves the key out.
struct SettingsText
{
    // A complete file: loading it adds nothing. Apart from paper/Units, which is 0 in both, the
    // settings differ from the defaults, so a default that slips in shows up in a comparison. The
    // optional mqtt/keepAlive and paper/Resolution are left out. Keys of one group stand together
    // because render() starts a section whenever the group changes.
    QList<QPair<QString, QString>> entries = {
        {"general/serialNumber", "print_0123456789abcdef"},
        {"mqtt/username", "operator"},
        {"mqtt/password", "site-secret"},
        {"mqtt/host", "192.168.10.5"},
        {"mqtt/port", "1884"},
        {"mqtt/qos", "0"},
        {"mqtt/subDadaTopic", "queue/print/sub/"},
        {"mqtt/aliveTopic", "queue/print/alive/"},
        {"paper/templatePath", "./ticket.html"},
        {"paper/available_Units",
         "\"Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel 6\""},
        {"paper/Units", "0"},
        {"paper/Width", "58"},
        {"paper/Height", "120"},
        {"paper/available_Orientation", "\"Portrait 0, Landscape 1\""},
        {"paper/Orientation", "1"},
        {"paper/Margin", "10"},
    };

    // Replaces the value in place, or appends a key that is not in the list yet, and returns the
    // object so that calls can be chained. A null QString drops the key from the file, while ""
    // writes "key=" with nothing behind it; many tests rest on this difference.
    SettingsText &set(const QString &key, const QString &value)
    {
        for (auto &entry : entries) {
            if (entry.first == key) {
                entry.second = value;
                return *this;
            }
        }
        // An appended key can open its group a second time: mqtt/keepAlive set to 30 comes after
        // the paper keys and is rendered as a further "[mqtt]" section with "keepAlive=30". The
        // loader has to merge both sections.
        entries.append({key, value});
        return *this;
    }

    QByteArray render() const
    {
        QByteArray text;
        QString group;
        for (const auto &entry : entries) {
            // isNull() and not isEmpty(), or keys that are present but empty would be left out as
            // well.
            if (entry.second.isNull())
                continue;
            const QString entryGroup = entry.first.section(QLatin1Char('/'), 0, 0);
            if (entryGroup != group) {
                group = entryGroup;
                // The INI format keeps [General] for keys outside any group.
                const QByteArray section
                    = group == QLatin1String("general") ? "%General" : group.toUtf8();
                text += "\n[" + section + "]\n";
            }
            // The value is written as plain UTF-8 with no quoting or escaping, so whatever a test
            // puts in is exactly what the parser meets. This is also why the available_ lists
            // carry their own quotes.
            text += entry.first.section(QLatin1Char('/'), 1).toUtf8() + '=' + entry.second.toUtf8()
                + '\n';
        }
        return text;
    }
};

QByteArray readFile(const QString &path)
{
    return TestSupport::fileBytes(path);
}

bool writeFile(const QString &path, const QByteArray &content)
{
    return TestSupport::writeFileBytes(path, content);
}

// The file as a new process reads it.
QVariantMap fileContent()
{
    return TestSupport::settingsFileContent(QStringLiteral("settings.conf"));
}

QVariant fileValue(const QString &key)
{
    return fileContent().value(key);
}

// "print_" and 16 hexadecimal digits make 22 characters, the length firstStart() checks. The first
// digit is 8, 9, a or b, which means its two highest bits are 10. The identifier is random, so
// tests can check its form but not its value.
const QRegularExpression &stationIdentifier()
{
    static const QRegularExpression form(QStringLiteral("^print_[89ab][0-9a-f]{15}$"));
    return form;
}

// A key missing from the table ends the program through qFatal(), which does not return, so a
// misspelt key in a test can't pass unnoticed. The reference points into the table, so entries()
// has to hand out a container that outlives the call.
const SettingsTable::Entry &entry(const QString &key)
{
    for (const SettingsTable::Entry &entry : SettingsTable::entries()) {
        if (key == QLatin1String(entry.key))
            return entry;
    }
    qFatal("no settings entry %s", qPrintable(key));
}

// The field a key fills, as text.
QString field(const Utils &utils, const QString &key)
{
    const SettingsTable::Entry &row = entry(key);
    // A table row tells the type of its field by which member pointer is set. Text is tried first,
    // then the unsigned number; a row with neither is taken to have the signed one.
    if (row.text)
        return utils.*row.text;
    if (row.unsignedNumber)
        return QString::number(utils.*row.unsignedNumber);
    return QString::number(utils.*row.signedNumber);
}

// Keeps the number as a number for comparison with a qint32 column. It uses signedNumber without
// looking, so the key must belong to a row that has one, such as the numeric paper keys.
qint32 paperField(const Utils &utils, const QString &key)
{
    return utils.*entry(key).signedNumber;
}

} // namespace

// A function ending in _data supplies the rows for the test of the same name. Qt Test calls init()
// and cleanup() around each row, not just around each function, so no row sees the file of
// another.
class TestSettings : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void firstStart();
    void completeFileIsLeftAlone();
    void secondLoadOfWrittenDefaults();
    void emptyText_data();
    void emptyText();
    void unsignedValue_data();
    void unsignedValue();
    void paper_data();
    void paper();
    void paperNotUsable_data();
    void paperNotUsable();
    void textAsWritten_data();
    void textAsWritten();
    void identifierUnderGeneral_data();
    void identifierUnderGeneral();
    void utf8WrittenBack();
    void checkReadsOnly();
    void checkFindings_data();
    void checkFindings();
    void stationIdentifiersDiffer();
    void editTakesEffectAtNextLoad();
    void unwritablePath();
    void readOnlyFile();
    void reloadKeepsValuesInUse();
    void reloadOfEmptyFile();
    void reloadWithoutFile();
    void valueAsTyped_data();
    void valueAsTyped();
    void notUtf8ReadAsLatin1();
    void nearestKey_data();
    void nearestKey();
    void reviewIsBounded();

private:
    QString pathMessage() const;

    // Owns the directory of the current row. Resetting it deletes the directory with its content.
    QScopedPointer<QTemporaryDir> dir;
    // Where the process stood before init(); cleanup() goes back there.
    QString previousDirectory;
};

// The old directory has to be noted before the change, or cleanup() would have nowhere to return
// to.
void TestSettings::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    previousDirectory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

// Leaves the directory before deleting it, because some platforms refuse to remove the current
// directory of a process.
void TestSettings::cleanup()
{
    QDir::setCurrent(previousDirectory);
    dir.reset();
}

// The line expected first from each load and reload: the absolute path in quotes, as qDebug prints
// a QString. It is built from the current directory and not from dir, so it stays right when
// secondLoadOfWrittenDefaults() moves to another directory.
QString TestSettings::pathMessage() const
{
    return QLatin1Char('"') + QDir::current().absoluteFilePath(QStringLiteral("settings.conf"))
        + QLatin1Char('"');
}

void TestSettings::firstStart()
{
    Utils utils;
    // Both lists are joined to one string so that a failure prints the whole logs side by side; a
    // comparison of lists reports just the first difference.
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()} + TestSupport::firstStartAnnouncements())
                 .join(QLatin1Char('\n')));

    QCOMPARE(utils.username, QStringLiteral("broadcaster"));
    QCOMPARE(utils.password, QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD));
    QCOMPARE(utils.host, QStringLiteral("0.0.0.0"));
    QCOMPARE(utils.port, 1883u);
    QCOMPARE(utils.qos, 1u);
    QCOMPARE(utils.subTopicPrefix, QStringLiteral("velmira/test/print/sub/"));
    QCOMPARE(utils.aliveTopicPrefix, QStringLiteral("velmira/test/print/alive/"));
    QVERIFY2(stationIdentifier().match(utils.serialNumber).hasMatch(),
             qPrintable(utils.serialNumber));
    QCOMPARE(utils.serialNumber.size(), 22);
    QCOMPARE(utils.templatePath, QStringLiteral("./index.html"));
    QCOMPARE(utils.paperUnits, 0);
    QCOMPARE(utils.paperWidth, 80);
    QCOMPARE(utils.paperHeight, 130);
    QCOMPARE(utils.paperOrientation, 0);
    QCOMPARE(utils.paperMargin, 22);

    // The identifier is passed in because it is random: the file must hold the very one this load
    // put into the field. An empty result means there is no difference.
    const QString difference = TestSupport::firstStartSettingsDifference(
        fileContent(), utils.serialNumber, QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

// Covers the rule that a file with nothing missing is not written at all, not even with the same
// content. The byte comparison alone would miss such a rewrite, so the modification time is
// compared as well.
void TestSettings::completeFileIsLeftAlone()
{
    const QByteArray content = SettingsText().render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    // Far in the past, so that any rewrite, even of the same bytes, shows.
    const QDateTime old(QDate(2020, 1, 1), QTime(12, 0));
    {
        QFile file(QStringLiteral("settings.conf"));
        // setFileTime() needs an open file, and ReadWrite opens it without truncating. The block
        // closes the file before the load, so no handle is still open on it.
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    }

    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()}).join(QLatin1Char('\n')));

    QCOMPARE(utils.username, QStringLiteral("operator"));
    QCOMPARE(utils.password, QStringLiteral("site-secret"));
    QCOMPARE(utils.host, QStringLiteral("192.168.10.5"));
    QCOMPARE(utils.port, 1884u);
    QCOMPARE(utils.qos, 0u);
    QCOMPARE(utils.subTopicPrefix, QStringLiteral("queue/print/sub/"));
    QCOMPARE(utils.aliveTopicPrefix, QStringLiteral("queue/print/alive/"));
    QCOMPARE(utils.serialNumber, QStringLiteral("print_0123456789abcdef"));
    QCOMPARE(utils.templatePath, QStringLiteral("./ticket.html"));
    QCOMPARE(utils.paperUnits, 0);
    QCOMPARE(utils.paperWidth, 58);
    QCOMPARE(utils.paperHeight, 120);
    QCOMPARE(utils.paperOrientation, 1);
    QCOMPARE(utils.paperMargin, 10);

    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
    QCOMPARE(QFileInfo(QStringLiteral("settings.conf")).lastModified(), old);
}

void TestSettings::secondLoadOfWrittenDefaults()
{
    // This load creates the file with its defaults and its random identifier.
    Utils first;
    load(first);
    const QByteArray written = readFile(QStringLiteral("settings.conf"));

    // The next start is a new process: the same bytes under a path never read before.
    QTemporaryDir next;
    QVERIFY(QDir::setCurrent(next.path()));
    QVERIFY(writeFile(QStringLiteral("settings.conf"), written));
    Utils second;
    // The path line alone: what the first start wrote counts as complete, so nothing is announced,
    // replaced or generated again. The identifier in particular has to survive a restart.
    QCOMPARE(load(second).join(QLatin1Char('\n')), pathMessage());
    QCOMPARE(second.serialNumber, first.serialNumber);
    QCOMPARE(second.password, first.password);
    QCOMPARE(second.qos, 1u);
    QCOMPARE(readFile(QStringLiteral("settings.conf")), written);
}

void TestSettings::emptyText_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("announcement");
    QTest::addColumn<QString>("expected");

    // A null expected value: the station identifier, checked for its form since it is random.
    const QList<QStringList> keys = {
        {"mqtt/username", "set mqtt username", "broadcaster"},
        {"mqtt/password", "set mqtt password", TICKET_AGENT_DEFAULT_PASSWORD},
        {"mqtt/host", "set mqtt host", "0.0.0.0"},
        {"mqtt/subDadaTopic", "set mqtt subDadaTopic", "velmira/test/print/sub/"},
        {"mqtt/aliveTopic", "set mqtt aliveTopic", "velmira/test/print/alive/"},
        {"general/serialNumber", "set serialNumber", QString()},
        {"paper/templatePath", "set templatePath", "./index.html"},
    };
    // Two rows for each key, told apart by the raw value: QString("") is empty but not null and
    // gives "username=", while QString() is null and leaves the line out. The outcome is the same
    // for both.
    for (const QStringList &key : keys) {
        QTest::addRow("%s present but empty", qPrintable(key.at(0)))
            << key.at(0) << QString("") << key.at(1) << key.at(2);
        QTest::addRow("%s missing", qPrintable(key.at(0)))
            << key.at(0) << QString() << key.at(1) << key.at(2);
    }
}

// For these text keys missing and empty are the same thing: the default is announced, used and
// written to the file.
void TestSettings::emptyText()
{
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(QString, announcement);
    QFETCH(QString, expected);

    QVERIFY(writeFile(QStringLiteral("settings.conf"), SettingsText().set(key, raw).render()));
    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             ((QStringList{pathMessage(), announcement})).join(QLatin1Char('\n')));
    const QString written = fileValue(key).toString();
    if (expected.isNull())
        QVERIFY2(stationIdentifier().match(written).hasMatch(), qPrintable(written));
    else
        QCOMPARE(written, expected);
    // The field must equal what the file holds now. For the identifier this is the real check,
    // since one random value in memory and another on disk would both have the right form.
    QCOMPARE(field(utils, key), written);
    // One identifier in one [%General] section, however the key was found.
    QCOMPARE(readFile(QStringLiteral("settings.conf")).count("\nserialNumber="), 1);
}

// Three outcomes are covered. A missing or empty required key is filled in the file (replaced is
// true); an unusable value is reported with a reason while the file stays as it is; a usable value
// is taken silently. No row sets both replaced and a reason.
void TestSettings::unsignedValue_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<quint32>("expected");
    QTest::addColumn<bool>("replaced");
    // Why the value is not usable; the default then holds for this run and
    // the file keeps what was written.
    QTest::addColumn<QString>("reason");

    const QString port = QStringLiteral("mqtt/port");
    const QString notPort = QStringLiteral("not a port number from 1 to 65535");
    QTest::newRow("port missing") << port << QString() << 1883u << true << QString();
    // Qt Test turns the literal "" into an empty QString that is not null, so this row writes
    // "port=", unlike the row before it, which leaves the key out.
    QTest::newRow("port empty") << port << "" << 1883u << true << QString();
    QTest::newRow("port zero") << port << "0" << 1883u << false << notPort;
    QTest::newRow("port a word") << port << "broker" << 1883u << false << notPort;
    QTest::newRow("port negative") << port << "-1884" << 1883u << false << notPort;
    // Cut to 16 bits, 70000 would become 70000 - 65536 = 4464, a valid port that nobody asked for.
    // The range therefore has to be checked on the full number.
    QTest::newRow("port 70000 would wrap to 4464") << port << "70000" << 1883u << false << notPort;
    QTest::newRow("port 65536 would wrap to 0") << port << "65536" << 1883u << false << notPort;
    QTest::newRow("port 1884 stays") << port << "1884" << 1884u << false << QString();
    QTest::newRow("lowest port stays") << port << "1" << 1u << false << QString();
    QTest::newRow("highest port stays") << port << "65535" << 65535u << false << QString();

    const QString qos = QStringLiteral("mqtt/qos");
    const QString notLevel = QStringLiteral("not a QoS level 0, 1 or 2");
    QTest::newRow("qos missing") << qos << QString() << 1u << true << QString();
    QTest::newRow("qos empty") << qos << "" << 1u << true << QString();
    QTest::newRow("qos a word") << qos << "high" << 1u << false << notLevel;
    QTest::newRow("qos negative") << qos << "-1" << 1u << false << notLevel;
    QTest::newRow("qos 3 is no level") << qos << "3" << 1u << false << notLevel;
    QTest::newRow("qos 0 stays") << qos << "0" << 0u << false << QString();
    QTest::newRow("qos 1 stays") << qos << "1" << 1u << false << QString();
    QTest::newRow("qos 2 stays") << qos << "2" << 2u << false << QString();

    // Optional: missing, it is 60 and the file is complete as it is.
    const QString keepAlive = QStringLiteral("mqtt/keepAlive");
    const QString notKeepAlive = QStringLiteral("not a keep-alive from 10 to 3600 seconds");
    QTest::newRow("keepAlive missing") << keepAlive << QString() << 60u << false << QString();
    // For an optional key empty is not the same as missing: the empty value is reported and stays
    // in the file, whereas an empty mqtt/port is filled with its default.
    QTest::newRow("keepAlive empty") << keepAlive << "" << 60u << false << "empty";
    QTest::newRow("keepAlive a word") << keepAlive << "long" << 60u << false << notKeepAlive;
    QTest::newRow("keepAlive 0 would turn it off")
        << keepAlive << "0" << 60u << false << notKeepAlive;
    QTest::newRow("keepAlive 9") << keepAlive << "9" << 60u << false << notKeepAlive;
    QTest::newRow("keepAlive 3601") << keepAlive << "3601" << 60u << false << notKeepAlive;
    QTest::newRow("keepAlive 10 stays") << keepAlive << "10" << 10u << false << QString();
    QTest::newRow("keepAlive 30 stays") << keepAlive << "30" << 30u << false << QString();
    QTest::newRow("keepAlive 3600 stays") << keepAlive << "3600" << 3600u << false << QString();
}

void TestSettings::unsignedValue()
{
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(quint32, expected);
    QFETCH(bool, replaced);
    QFETCH(QString, reason);

    const QByteArray content = SettingsText().set(key, raw).render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    Utils utils;
    QStringList announced{pathMessage()};
    // The announcement is the key with a space for the slash: mqtt/port gives "set mqtt port".
    if (replaced)
        announced.append(QStringLiteral("set ")
                         + QString(key).replace(QLatin1Char('/'), QLatin1Char(' ')));
    // A port of 70000 gives: ERR: setting not usable: mqtt/port "70000": not a port number from 1
    // to 65535; 1883 used. The three texts go in with one arg() call, so a percent sign in one of
    // them can't be taken for a place marker; the number then fills %4.
    if (!reason.isEmpty())
        announced.append(QStringLiteral("ERR: setting not usable: %1 \"%2\": %3; %4 used")
                             .arg(key, raw, reason)
                             .arg(expected));
    QCOMPARE(load(utils).join(QLatin1Char('\n')), announced.join(QLatin1Char('\n')));
    QCOMPARE(field(utils, key), QString::number(expected));
    // A filled key is read back from the file. Otherwise the bytes must be unchanged, which also
    // covers the unusable values.
    if (replaced)
        QCOMPARE(fileValue(key).toString(), QString::number(expected));
    else
        QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

// Rows whose value is usable or counts as missing. For the required paper numbers -1 counts as
// missing, so the default replaces it in the file; 0 is a real value for the margin and the codes.
void TestSettings::paper_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("listKey");
    QTest::addColumn<qint32>("expected");
    QTest::addColumn<QString>("written");
    QTest::addColumn<QString>("listText");

    const QString units
        = QStringLiteral("Millimeter 0, Point 1, Inch 2, Pica 3, Didot 4, Cicero 5, DevicePixel 6");
    const QString orientations = QStringLiteral("Portrait 0, Landscape 1");
    // A null raw value leaves the key out; listKey names a list dropped from the
    // file beforehand, listText what it must read afterwards (null: still missing).
    QTest::newRow("width -1 counts as missing") << "paper/Width"
                                                << "-1" << QString() << 80 << "80" << QString();
    QTest::newRow("width missing")
        << "paper/Width" << QString() << QString() << 80 << "80" << QString();
    QTest::newRow("margin 0 stays") << "paper/Margin"
                                    << "0" << QString() << 0 << "0" << QString();
    QTest::newRow("last unit code stays") << "paper/Units"
                                          << "6" << QString() << 6 << "6" << QString();
    QTest::newRow("height missing")
        << "paper/Height" << QString() << QString() << 130 << "130" << QString();
    QTest::newRow("margin -1") << "paper/Margin"
                               << "-1" << QString() << 22 << "22" << QString();
    // The list of codes is written along with its setting and just then: with paper/Units in the
    // file, a missing list stays missing, as the next row shows.
    QTest::newRow("units missing writes its list first")
        << "paper/Units" << QString() << "paper/available_Units" << 0 << "0" << units;
    QTest::newRow("units present, missing list is not added")
        << "paper/Units"
        << "1"
        << "paper/available_Units" << 1 << "1" << QString();
    QTest::newRow("orientation -1 writes its list")
        << "paper/Orientation"
        << "-1"
        << "paper/available_Orientation" << 0 << "0" << orientations;
    QTest::newRow("orientation present, missing list is not added")
        << "paper/Orientation"
        << "1"
        << "paper/available_Orientation" << 1 << "1" << QString();
    // Optional: a file without it is complete and is not rewritten.
    QTest::newRow("resolution missing: a vector PDF, nothing written")
        << "paper/Resolution" << QString() << QString() << 0 << QString() << QString();
    QTest::newRow("resolution 0: a vector PDF") << "paper/Resolution"
                                                << "0" << QString() << 0 << "0" << QString();
    QTest::newRow("resolution 203 stays") << "paper/Resolution"
                                          << "203" << QString() << 203 << "203" << QString();
    QTest::newRow("resolution 1200 stays") << "paper/Resolution"
                                           << "1200" << QString() << 1200 << "1200" << QString();
}

// Paper defaults are written without an announcement, unlike the mqtt keys, so the expected log is
// the path line whether or not something was filled in.
void TestSettings::paper()
{
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(QString, listKey);
    QFETCH(qint32, expected);
    QFETCH(QString, written);
    QFETCH(QString, listText);

    SettingsText text;
    text.set(key, raw);
    if (!listKey.isNull())
        text.set(listKey, QString());
    // Device pixels are dots at 1200 per inch: lengths of a ticket's size.
    if (key == QLatin1String("paper/Units") && raw == QLatin1String("6"))
        text.set("paper/Width", "2740").set("paper/Height", "5670");
    QVERIFY(writeFile(QStringLiteral("settings.conf"), text.render()));

    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()}).join(QLatin1Char('\n')));
    QCOMPARE(paperField(utils, key), expected);
    // A key that is not in the file gives a null string, which equals the null expected value of
    // the row with the missing resolution.
    QCOMPARE(fileValue(key).toString(), written);
    if (!listKey.isNull()) {
        // Presence is compared separately, because a null and an empty QString are equal: a list
        // written with no text would pass the next line alone.
        QCOMPARE(fileValue(listKey).isValid(), !listText.isNull());
        QCOMPARE(fileValue(listKey).toString(), listText);
    }
}

// Values that are present but can't be used. They are reported and not replaced in the file, and
// the default holds for this load.
void TestSettings::paperNotUsable_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<qint32>("used");

    const QString whole = QStringLiteral("not a whole number");
    QTest::newRow("width with a fraction") << "paper/Width"
                                           << "57.5" << whole << 80;
    // An empty number is a fault and not a missing key, so it stays in the file. Empty text and an
    // empty mqtt/port are filled in instead.
    QTest::newRow("width empty") << "paper/Width"
                                 << "" << whole << 80;
    QTest::newRow("width a word") << "paper/Width"
                                  << "wide" << whole << 80;
    QTest::newRow("width with a comma") << "paper/Width"
                                        << "57,5" << whole << 80;
    QTest::newRow("width 0") << "paper/Width"
                             << "0"
                             << "not greater than 0" << 80;
    // Of the negative numbers -1 alone stands for a missing width; -5 is a value out of range and
    // gets reported.
    QTest::newRow("negative width") << "paper/Width"
                                    << "-5"
                                    << "not greater than 0" << 80;
    QTest::newRow("negative height") << "paper/Height"
                                     << "-130"
                                     << "not greater than 0" << 130;
    QTest::newRow("unit code 9") << "paper/Units"
                                 << "9"
                                 << "not a unit code from 0 to 6" << 0;
    QTest::newRow("negative unit code") << "paper/Units"
                                        << "-2"
                                        << "not a unit code from 0 to 6" << 0;
    QTest::newRow("orientation 2") << "paper/Orientation"
                                   << "2"
                                   << "not an orientation code 0 or 1" << 0;
    QTest::newRow("negative margin") << "paper/Margin"
                                     << "-3"
                                     << "negative" << 22;
    QTest::newRow("margin with a fraction") << "paper/Margin"
                                            << "2.5" << whole << 22;
    // What a ticket printer can take: 10 mm to 1 m a side; the file's unit is mm.
    const QString mmRange = QStringLiteral("not from 10 to 1000 millimetres (10 mm to 1 m)");
    QTest::newRow("width 9 mm") << "paper/Width"
                                << "9" << mmRange << 80;
    QTest::newRow("width 2 m") << "paper/Width"
                               << "2000" << mmRange << 80;
    // The largest qint32, so it still reads as a whole number and is turned down by the range and
    // not by the conversion.
    QTest::newRow("height of a whole roll") << "paper/Height"
                                            << "2147483647" << mmRange << 130;
    // Half of 58 mm is 82.2 points.
    QTest::newRow("margin over half the width")
        << "paper/Margin"
        << "83"
        << "not under half the paper width (82.2 points)" << 22;
    // Unusable resolutions print the vector PDF.
    const QString dpi = QStringLiteral("not 0 (a vector PDF) or a whole number of dots per inch "
                                       "from 150 to 1200");
    QTest::newRow("resolution 100") << "paper/Resolution"
                                    << "100" << dpi << 0;
    QTest::newRow("resolution 1201") << "paper/Resolution"
                                     << "1201" << dpi << 0;
    QTest::newRow("resolution -1") << "paper/Resolution"
                                   << "-1" << dpi << 0;
    QTest::newRow("resolution empty") << "paper/Resolution"
                                      << "" << dpi << 0;
    QTest::newRow("resolution a word") << "paper/Resolution"
                                       << "fine" << dpi << 0;
}

// Reported with key and value, the default used for this load, the file kept.
void TestSettings::paperNotUsable()
{
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(QString, reason);
    QFETCH(qint32, used);

    const QByteArray content = SettingsText().set(key, raw).render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage(),
                          QStringLiteral("ERR: setting not usable: %1 \"%2\": %3; %4 used")
                              .arg(key, raw, reason)
                              .arg(used)})
                 .join(QLatin1Char('\n')));
    QCOMPARE(paperField(utils, key), used);
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

void TestSettings::textAsWritten_data()
{
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("raw");
    QTest::addColumn<QString>("expected");

    // QSettings reads an unquoted comma as a separator and returns a list, so a plain conversion
    // to a string would lose this password.
    QTest::newRow("unquoted comma in a password")
        << QByteArray("mqtt/password") << QByteArray("a,b") << "a,b";
    QTest::newRow("three parts") << QByteArray("mqtt/username") << QByteArray("op,north,2")
                                 << "op,north,2";
    QTest::newRow("quoted comma") << QByteArray("mqtt/password") << QByteArray("\"a,b\"") << "a,b";
    QTest::newRow("comma in a topic")
        << QByteArray("mqtt/subDadaTopic") << QByteArray("hall,1/") << "hall,1/";
    QTest::newRow("utf-8 template path")
        << QByteArray("paper/templatePath")
        << QByteArray("./\xd0\x91\xd0\xb8\xd0\xbb\xd0\xb5\xd1\x82\xd1\x8b/t.html")
        << QString::fromUtf8("./\xd0\x91\xd0\xb8\xd0\xbb\xd0\xb5\xd1\x82\xd1\x8b/t.html");
    // QSettings may write letters outside ASCII as hexadecimal escapes. \x411 is U+0411, the same
    // letter as the UTF-8 bytes D0 91 in the row above, so both spellings must give one path.
    QTest::newRow("escaped template path reads the same")
        << QByteArray("paper/templatePath")
        << QByteArray("./\\x411\\x438\\x43b\\x435\\x442\\x44b/t.html")
        << QString::fromUtf8("./\xd0\x91\xd0\xb8\xd0\xbb\xd0\xb5\xd1\x82\xd1\x8b/t.html");
    QTest::newRow("utf-8 password") << QByteArray("mqtt/password") << QByteArray("p\xc3\xa4ss")
                                    << QString::fromUtf8("p\xc3\xa4ss");
}

// A value that is present is never replaced, and reads as the technician wrote it.
void TestSettings::textAsWritten()
{
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);

    // The key is first dropped from its usual place and then added at the end in a section of its
    // own, for example "[mqtt]" with "password=a,b". It thus stands in the file once, and its
    // bytes get there without passing through a QString.
    const QByteArray content = SettingsText().set(QString::fromLatin1(key), QString()).render()
        + '[' + key.left(key.indexOf('/')) + "]\n" + key.mid(key.indexOf('/') + 1) + '=' + raw
        + '\n';
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')), pathMessage());
    QCOMPARE(field(utils, QString::fromLatin1(key)), expected);
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

// The three section names don't mean the same to QSettings: [general] and [General] hold the keys
// outside any group, while [%General] is a group called General. The identifier has to be found
// under each of them.
void TestSettings::identifierUnderGeneral_data()
{
    QTest::addColumn<QByteArray>("section");

    QTest::newRow("[general]") << QByteArray("[general]");
    QTest::newRow("[General]") << QByteArray("[General]");
    QTest::newRow("[%General], as Qt writes it") << QByteArray("[%General]");
}

void TestSettings::identifierUnderGeneral()
{
    QFETCH(QByteArray, section);

    // print_handwritten does not have the form of a generated identifier. It must be kept all the
    // same, since an identifier that is present is not judged by its form.
    const QByteArray content = SettingsText().set("general/serialNumber", QString()).render() + '\n'
        + section + "\nserialNumber=print_handwritten\n";
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')), pathMessage());
    QCOMPARE(utils.serialNumber, QStringLiteral("print_handwritten"));
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

// A value written back next to a UTF-8 one keeps the file readable as UTF-8.
void TestSettings::utf8WrittenBack()
{
    const QString path
        = QString::fromUtf8("./\xd0\x91\xd0\xb8\xd0\xbb\xd0\xb5\xd1\x82\xd1\x8b/t.html");
    // The username is left out on purpose: without a missing key the load would not write the
    // file, and nothing would be tested.
    QVERIFY(writeFile(
        QStringLiteral("settings.conf"),
        SettingsText().set("paper/templatePath", path).set("mqtt/username", QString()).render()));
    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage(), "set mqtt username"}).join(QLatin1Char('\n')));
    QCOMPARE(utils.templatePath, path);
    // The path must be in the file as plain UTF-8. Hexadecimal escapes would read back the same
    // but could no longer be read by a person.
    QVERIFY(
        readFile(QStringLiteral("settings.conf")).contains("templatePath=" + path.toUtf8() + '\n'));
    Utils again;
    QCOMPARE(load(again).join(QLatin1Char('\n')), pathMessage());
    QCOMPARE(again.templatePath, path);
}

// The technician's check: no settings file made, no log directory, nothing logged.
void TestSettings::checkReadsOnly()
{
    QList<SettingFinding> missing;
    QStringList recorded;
    {
        TestSupport::MessageRecorder recorder;
        missing = checkSettingsFile(QStringLiteral("settings.conf"));
        recorded = lines(recorder);
    }
    QCOMPARE(recorded, QStringList());
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
    // One finding for each entry of the table even when there is no file, so a caller can list the
    // keys that are missing.
    QCOMPARE(missing.size(), SettingsTable::entries().size());
    for (const SettingFinding &finding : missing) {
        QVERIFY(!finding.present);
        QVERIFY(finding.text.isNull());
        // A missing key counts as usable, because a load has a default for it. Callers have to
        // look at present to tell the two apart.
        QVERIFY(finding.usable);
    }

    // Two unusable values, so that the check has something to find while it must still leave the
    // bytes and the modification time alone.
    const QByteArray content
        = SettingsText().set("mqtt/port", "0").set("paper/Width", "57.5").render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    const QDateTime old(QDate(2020, 1, 1), QTime(12, 0));
    {
        QFile file(QStringLiteral("settings.conf"));
        QVERIFY(file.open(QIODevice::ReadWrite));
        QVERIFY(file.setFileTime(old, QFileDevice::FileModificationTime));
    }
    QCOMPARE(checkSettingsFile(QStringLiteral("settings.conf")).size(),
             SettingsTable::entries().size());
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
    QCOMPARE(QFileInfo(QStringLiteral("settings.conf")).lastModified(), old);
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot),
             QStringList{"settings.conf"});
}

// The reason decides the expected verdict: a null one means usable. A null text means the key is
// missing, an empty one that it is there with no value.
void TestSettings::checkFindings_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<QString>("key");
    QTest::addColumn<bool>("present");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("reason");

    const QByteArray complete = SettingsText().render();
    QTest::newRow("complete file: port") << complete << "mqtt/port" << true << "1884" << QString();
    QTest::newRow("port 70000") << SettingsText().set("mqtt/port", "70000").render() << "mqtt/port"
                                << true << "70000"
                                << "not a port number from 1 to 65535";
    QTest::newRow("port a word") << SettingsText().set("mqtt/port", "broker").render()
                                 << "mqtt/port" << true << "broker"
                                 << "not a port number from 1 to 65535";
    QTest::newRow("qos 3") << SettingsText().set("mqtt/qos", "3").render() << "mqtt/qos" << true
                           << "3"
                           << "not a QoS level 0, 1 or 2";
    // The host has to be a numeric address; a name is a fault even if it could be looked up.
    QTest::newRow("host a name") << SettingsText().set("mqtt/host", "broker.local").render()
                                 << "mqtt/host" << true << "broker.local"
                                 << "not a numeric IPv4 or IPv6 address";
    QTest::newRow("host IPv6") << SettingsText().set("mqtt/host", "::1").render() << "mqtt/host"
                               << true << "::1" << QString();
    // The check calls an empty username a fault, although a load would fill in the default: it
    // describes the file as it stands.
    QTest::newRow("username empty")
        << SettingsText().set("mqtt/username", "").render() << "mqtt/username" << true << ""
        << "empty";
    QTest::newRow("password missing") << SettingsText().set("mqtt/password", QString()).render()
                                      << "mqtt/password" << false << QString() << QString();
    QTest::newRow("password with a comma") << SettingsText().set("mqtt/password", "a,b").render()
                                           << "mqtt/password" << true << "a,b" << QString();
    QTest::newRow("width 57.5") << SettingsText().set("paper/Width", "57.5").render()
                                << "paper/Width" << true << "57.5"
                                << "not a whole number";
    QTest::newRow("units 9") << SettingsText().set("paper/Units", "9").render() << "paper/Units"
                             << true << "9"
                             << "not a unit code from 0 to 6";
    QTest::newRow("orientation 1") << complete << "paper/Orientation" << true << "1" << QString();
    // The finding carries the key as it was found. Under [general] that is "serialNumber" with no
    // group, and not the "general/serialNumber" of the table.
    QTest::newRow("identifier under [general]")
        << SettingsText().set("general/serialNumber", QString()).render()
            + "[general]\nserialNumber=print_x\n"
        << "serialNumber" << true << "print_x" << QString();
    // [%General] reads back as the group "General".
    QTest::newRow("identifier as Qt writes it")
        << complete << "General/serialNumber" << true << "print_0123456789abcdef" << QString();
}

void TestSettings::checkFindings()
{
    QFETCH(QByteArray, content);
    QFETCH(QString, key);
    QFETCH(bool, present);
    QFETCH(QString, text);
    QFETCH(QString, reason);

    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    const QList<SettingFinding> findings = checkSettingsFile(QStringLiteral("settings.conf"));
    QCOMPARE(findings.size(), SettingsTable::entries().size());
    const auto found = std::find_if(findings.cbegin(), findings.cend(),
                                    [&key](const SettingFinding &f) { return f.key == key; });
    // Has to come before found is used, since the end iterator must not be dereferenced.
    QVERIFY2(found != findings.cend(), qPrintable(key));
    QCOMPARE(found->present, present);
    QCOMPARE(found->text, text);
    // Null and empty strings compare equal, so this line alone tells a missing key from an empty
    // one.
    QCOMPARE(found->text.isNull(), text.isNull());
    QCOMPARE(found->usable, reason.isEmpty());
    QCOMPARE(found->reason, reason);
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

// Generates 20 identifiers in quick succession within one process; none may repeat.
void TestSettings::stationIdentifiersDiffer()
{
    QStringList seen;
    for (int i = 0; i < 20; ++i) {
        // The load before has stored its identifier, so the file is put back with an empty one
        // each time. Otherwise the second load would just read the first identifier again.
        QVERIFY(writeFile(QStringLiteral("settings.conf"),
                          SettingsText().set("general/serialNumber", "").render()));
        Utils utils;
        load(utils);
        QVERIFY2(stationIdentifier().match(utils.serialNumber).hasMatch(),
                 qPrintable(utils.serialNumber));
        QVERIFY2(!seen.contains(utils.serialNumber), qPrintable(utils.serialNumber));
        seen.append(utils.serialNumber);
    }
}

// The same Utils reads the same path twice, so a value remembered from the first load, in the
// object or in a cache for the file, must not win over the edit.
void TestSettings::editTakesEffectAtNextLoad()
{
    QVERIFY(writeFile(QStringLiteral("settings.conf"), SettingsText().render()));
    Utils utils;
    load(utils);
    QCOMPARE(utils.paperWidth, 58);

    QVERIFY(writeFile(QStringLiteral("settings.conf"),
                      SettingsText().set("paper/Width", "100").render()));
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()}).join(QLatin1Char('\n')));
    QCOMPARE(utils.paperWidth, 100);
    QCOMPARE(utils.host, QStringLiteral("192.168.10.5"));
}

void TestSettings::unwritablePath()
{
    // A directory in place of the file cannot be written, not even by root.
    QVERIFY(QDir().mkdir(QStringLiteral("settings.conf")));
    const QString directoryMessage
        = QStringLiteral("ERR: settings file %1 is a directory: not read and not written; the "
                         "defaults are used")
              .arg(QDir::current().absoluteFilePath(QStringLiteral("settings.conf")));

    // The directory is reported once, right after the path, and then the defaults are announced as
    // on a first start.
    const QStringList expected
        = QStringList{pathMessage(), directoryMessage} + TestSupport::firstStartAnnouncements();
    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));
    QCOMPARE(utils.port, 1883u);
    QCOMPARE(utils.paperHeight, 130);
    QVERIFY(stationIdentifier().match(utils.serialNumber).hasMatch());
    QVERIFY(QFileInfo(QStringLiteral("settings.conf")).isDir());

    // Nothing was kept, so the next load announces everything again.
    const QString firstIdentifier = utils.serialNumber;
    QCOMPARE(load(utils).join(QLatin1Char('\n')), expected.join(QLatin1Char('\n')));
    // Without a file to keep it, the identifier lasts for one load and the next one makes up
    // another.
    QVERIFY(utils.serialNumber != firstIdentifier);
}

void TestSettings::readOnlyFile()
{
    // One text key and one paper key to fill in: just the host is announced, as paper defaults are
    // written without a message.
    const QByteArray content
        = SettingsText().set("mqtt/host", "").set("paper/Width", QString()).render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    QVERIFY(QFile::setPermissions(QStringLiteral("settings.conf"),
                                  QFile::ReadOwner | QFile::ReadGroup));
    QFile probe(QStringLiteral("settings.conf"));
    // Root can write whatever the permissions say, so the test tries it out. Append keeps the
    // content if the file does open.
    if (probe.open(QIODevice::WriteOnly | QIODevice::Append))
        QSKIP("file permissions do not bind this user (root); unwritablePath covers the case");

    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             ((QStringList{pathMessage(), "set mqtt host"})).join(QLatin1Char('\n')));
    // The defaults hold in memory for both keys although the file could not take them, and the
    // usable values are still read from it.
    QCOMPARE(utils.host, QStringLiteral("0.0.0.0"));
    QCOMPARE(utils.paperWidth, 80);
    QCOMPARE(utils.username, QStringLiteral("operator"));
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

// A reload finds the file half-written: the values in use stay, each fault
// is named once, and the file is never written.
void TestSettings::reloadKeepsValuesInUse()
{
    QVERIFY(writeFile(QStringLiteral("settings.conf"), SettingsText().render()));
    Utils utils;
    load(utils);

    // Two kinds of fault at once: a text that is empty and a number whose line is gone. A load
    // would fill both with defaults, which must not happen to a running station.
    const QByteArray half
        = SettingsText().set("paper/templatePath", "").set("paper/Width", QString()).render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), half));
    const QStringList faults
        = {QStringLiteral("ERR: setting not usable: paper/templatePath \"\": empty; the value "
                          "in use is kept, the file is not written"),
           QStringLiteral("ERR: setting not usable: paper/Width \"\": missing; the value in use "
                          "is kept, the file is not written")};
    QCOMPARE(reload(utils), QStringList{pathMessage()} + faults);
    QCOMPARE(utils.templatePath, QStringLiteral("./ticket.html"));
    QCOMPARE(utils.paperWidth, 58);
    QCOMPARE(readFile(QStringLiteral("settings.conf")), half);
    // Said once, not at every ticket.
    QCOMPARE(reload(utils), QStringList{pathMessage()});

    QVERIFY(writeFile(QStringLiteral("settings.conf"),
                      SettingsText().set("paper/Width", "72").render()));
    // A correct file is taken over without a remark, and it also clears the memory of what was
    // reported, so the same faults are named again further down.
    QCOMPARE(reload(utils), QStringList{pathMessage()});
    QCOMPARE(utils.paperWidth, 72);
    // Missing again: named again.
    QVERIFY(writeFile(QStringLiteral("settings.conf"), half));
    QCOMPARE(reload(utils), QStringList{pathMessage()} + faults);
    // The value kept is the last good one, 72, not the 58 of the first load.
    QCOMPARE(utils.paperWidth, 72);
    // Cut in the middle of a number: not the default either.
    QVERIFY(writeFile(QStringLiteral("settings.conf"),
                      SettingsText().set("paper/Width", "7.").render()));
    QCOMPARE(reload(utils),
             (QStringList{pathMessage(),
                          QStringLiteral("ERR: setting not usable: paper/Width \"7.\": not a whole "
                                         "number; the value in use is kept, the file is not "
                                         "written")}));
    QCOMPARE(utils.paperWidth, 72);
}

// Truncated by an editor: one line for the file, every value in use kept.
void TestSettings::reloadOfEmptyFile()
{
    QVERIFY(writeFile(QStringLiteral("settings.conf"), SettingsText().render()));
    Utils utils;
    load(utils);
    QVERIFY(writeFile(QStringLiteral("settings.conf"), QByteArray()));
    const QString line
        = QStringLiteral("ERR: settings file %1 holds no settings: the values in "
                         "use are kept")
              .arg(QDir::current().absoluteFilePath(QStringLiteral("settings.conf")));
    // A single line stands for the whole file here, in place of one fault for each required key,
    // and it too is not repeated at the next reload.
    QCOMPARE(reload(utils), (QStringList{pathMessage(), line}));
    QCOMPARE(reload(utils), QStringList{pathMessage()});
    QCOMPARE(utils.host, QStringLiteral("192.168.10.5"));
    QCOMPARE(utils.paperHeight, 120);
    QCOMPARE(readFile(QStringLiteral("settings.conf")), QByteArray());
}

// The tools' load of a station without a file: defaults, nothing created.
void TestSettings::reloadWithoutFile()
{
    // A new Utils has no values in use that could be kept, so this is the case in which a reload
    // does take the defaults.
    Utils utils;
    const QString line
        = QStringLiteral("ERR: settings file %1 does not exist: not read and not "
                         "written; the defaults are used")
              .arg(QDir::current().absoluteFilePath(QStringLiteral("settings.conf")));
    QCOMPARE(reload(utils), (QStringList{pathMessage(), line}));
    QCOMPARE(utils.port, 1883u);
    QCOMPARE(utils.paperWidth, 80);
    QCOMPARE(utils.templatePath, QStringLiteral("./index.html"));
    QCOMPARE(QDir::current().entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

// The rows settle how the raw bytes after the equals sign are read where QSettings alone would
// split, trim or unescape them differently.
void TestSettings::valueAsTyped_data()
{
    QTest::addColumn<QByteArray>("raw"); // after "password="
    QTest::addColumn<QString>("expected");

    QTest::newRow("spaces around commas") << QByteArray("a, b ,c") << "a, b ,c";
    QTest::newRow("plain comma") << QByteArray("a,b") << "a,b";
    QTest::newRow("comma first and last") << QByteArray(",a,") << ",a,";
    // The quotes go, but the blank and the comma behind them stay: quoted and unquoted parts are
    // joined into one text.
    QTest::newRow("quoted part and comma") << QByteArray("\"x, y\" , z") << "x, y , z";
    QTest::newRow("quoted semicolon") << QByteArray("\"x;y\"") << "x;y";
    // An unquoted semicolon starts a comment, a hash sign does not. valueAsTyped() looks for this
    // row by its name, so the two have to be changed together.
    QTest::newRow("cut at a semicolon") << QByteArray("ab;cd#ef") << "ab";
    QTest::newRow("hash kept") << QByteArray("ab#cd") << "ab#cd";
    QTest::newRow("escapes") << QByteArray("a\\tb\\x41") << "a\tbA";
    QTest::newRow("outer blanks") << QByteArray("  a b  ") << "a b";
    // A Windows path as a technician types it, and as QSettings writes it.
    QTest::newRow("windows path") << QByteArray("C:\\ws2\\tickets\\hall.html")
                                  << "C:\\ws2\\tickets\\hall.html";
    QTest::newRow("windows path escaped")
        << QByteArray("C:\\\\ws2\\\\tickets\\\\hall.html") << "C:\\ws2\\tickets\\hall.html";
    // Two leading backslashes already make a network path and are kept. In the escaped form there
    // are four, and they are reduced to the same two.
    QTest::newRow("unc path") << QByteArray("\\\\srv\\t\\a.html") << "\\\\srv\\t\\a.html";
    QTest::newRow("unc path escaped")
        << QByteArray("\\\\\\\\srv\\\\t\\\\a.html") << "\\\\srv\\t\\a.html";
}

// Exactly as typed, and still so once the start wrote a default beside it.
void TestSettings::valueAsTyped()
{
    QFETCH(QByteArray, raw);
    QFETCH(QString, expected);

    // The raw bytes replace a marker after rendering, so they need not be valid text for a
    // QString. The missing username makes the load write the file, which puts the password through
    // the program's own escaping.
    QByteArray content = SettingsText()
                             .set("mqtt/password", "PLACEHOLDER")
                             .set("mqtt/username", QString())
                             .render();
    content.replace("PLACEHOLDER", raw);
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    // A value cut short is what the start-up's review warns of.
    const bool cut = QTest::currentDataTag() == QLatin1String("cut at a semicolon");
    const QString warning = QStringLiteral("WRN: settings.conf mqtt/password: the value ends at "
                                           "the unquoted \";\" on line ");
    Utils utils;
    QStringList logged = load(utils);
    // Checked before takeLast(), which must not be called on an empty list. The cut row has one
    // line more, the warning.
    QCOMPARE(logged.size(), cut ? 3 : 2);
    if (cut)
        QVERIFY2(logged.takeLast().startsWith(warning), qPrintable(logged.join('\n')));
    // With the warning taken off, the same two lines are expected for all rows.
    QCOMPARE(logged, (QStringList{pathMessage(), "set mqtt username"}));
    QCOMPARE(utils.password, expected);
    // The write-back leaves the comment out: nothing is cut any more.
    Utils again;
    // Reads what the first load wrote. The password has to come back the same, with nothing
    // announced and no warning.
    QCOMPARE(load(again), QStringList{pathMessage()});
    QCOMPARE(again.password, expected);
}

// A file from an editor that saved in a Windows code page.
void TestSettings::notUtf8ReadAsLatin1()
{
    QByteArray content = SettingsText()
                             .set("mqtt/password", "PLACEHOLDER")
                             .set("mqtt/username", QString())
                             .render();
    // The byte E4 followed by "s" is not valid UTF-8, so the file is to be read as Latin-1, where
    // E4 is the letter that UTF-8 writes as C3 A4.
    content.replace("PLACEHOLDER", "p\xe4ss");
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    Utils utils;
    load(utils);
    const QString expected = QString::fromUtf8("p\xc3\xa4ss");
    QCOMPARE(utils.password, expected);
    // EF BF BD is the replacement character a decoder puts in for bytes it can't read. Once
    // written back, it would have destroyed the password for good.
    QVERIFY2(!readFile(QStringLiteral("settings.conf")).contains("\xef\xbf\xbd"),
             readFile(QStringLiteral("settings.conf")).constData());
    // The file has been rewritten by now, so this load shows that the new content gives the same
    // password and the default that was added.
    Utils again;
    QCOMPARE(load(again), QStringList{pathMessage()});
    QCOMPARE(again.password, expected);
    QCOMPARE(again.username, QStringLiteral("broadcaster"));
}

// Covers a wrong letter, wrong case in the group or the name, and two letters swapped. A key with
// nothing similar must give an empty result and not the least distant key.
void TestSettings::nearestKey_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("nearest");

    QTest::newRow("typed wrong") << "mqtt/subDataTopic"
                                 << "mqtt/subDadaTopic";
    QTest::newRow("capitals") << "MQTT/host"
                              << "mqtt/host";
    QTest::newRow("letter case") << "paper/width"
                                 << "paper/Width";
    QTest::newRow("letters swapped") << "mqtt/hsot"
                                     << "mqtt/host";
    QTest::newRow("nothing near") << "colour"
                                  << "";
    QTest::newRow("identifier at the top") << "serialnumber"
                                           << "serialNumber";
}

void TestSettings::nearestKey()
{
    QFETCH(QString, key);
    QFETCH(QString, nearest);
    QCOMPARE(nearestKnownKey(key), nearest);
}

// Thousands of stray lines: a bounded list, and one line that counts the rest.
void TestSettings::reviewIsBounded()
{
    QByteArray content = "[mqtt]\n";
    // Each stray line has an unknown key and a value cut at a semicolon, which makes two findings,
    // 6000 in all.
    for (int i = 0; i < 3000; ++i)
        content += "stray" + QByteArray::number(i) + "=a;b\n";
    const QList<SettingNote> notes = reviewSettings(parseSettings(content));
    // 50 findings and the closing line: 6000 - 50 = 5950 are left to be counted there. The closing
    // line names the file as its subject, since it belongs to no single key.
    QCOMPARE(notes.size(), 51);
    QCOMPARE(notes.constLast().subject, QStringLiteral("settings.conf"));
    QCOMPARE(notes.constLast().text,
             QStringLiteral("5950 more findings not listed; correct the ones above first"));
}

// Nothing here needs fonts or windows, so a core application is enough and the tests run without a
// display.
QTEST_GUILESS_MAIN(TestSettings)

#include "tst_settings.moc"
