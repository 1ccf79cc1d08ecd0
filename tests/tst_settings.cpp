#include "settings/settings.h"
#include "tests/support/defaultsettings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Every message raised during one load, in order.
QStringList recorded;

void record(QtMsgType type, const QMessageLogContext &context, const QString &message)
{
    const QString prefix = (type == QtDebugMsg && qstrcmp(context.category, "default") == 0)
        ? QString()
        : QStringLiteral("[unexpected type or category] ");
    recorded.append(prefix + message);
}

QStringList load(Utils &utils)
{
    recorded.clear();
    const QtMessageHandler previous = qInstallMessageHandler(record);
    utils.loadSettings();
    qInstallMessageHandler(previous);
    return recorded;
}

// The settings file as a technician might have written it, key by key; a
// null value leaves the key out.
struct SettingsText
{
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

    SettingsText &set(const QString &key, const QString &value)
    {
        for (auto &entry : entries) {
            if (entry.first == key) {
                entry.second = value;
                return *this;
            }
        }
        entries.append({key, value});
        return *this;
    }

    QByteArray render() const
    {
        QByteArray text;
        QString group;
        for (const auto &entry : entries) {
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
            text += entry.first.section(QLatin1Char('/'), 1).toUtf8() + '=' + entry.second.toUtf8()
                + '\n';
        }
        return text;
    }
};

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &content)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(content) == content.size();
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

const QRegularExpression &stationIdentifier()
{
    static const QRegularExpression form(QStringLiteral("^print_[89ab][0-9a-f]{15}$"));
    return form;
}

qint32 paperField(const Utils &utils, const QString &key)
{
    if (key == QLatin1String("paper/Units"))
        return utils.paperUnits;
    if (key == QLatin1String("paper/Width"))
        return utils.paperWidth;
    if (key == QLatin1String("paper/Height"))
        return utils.paperHeight;
    if (key == QLatin1String("paper/Orientation"))
        return utils.paperOrientation;
    return utils.paperMargin;
}

} // namespace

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
    void stationIdentifiersDiffer();
    void editTakesEffectAtNextLoad();
    void unwritablePath();
    void readOnlyFile();

private:
    QString pathMessage() const;

    QScopedPointer<QTemporaryDir> dir;
    QString previousDirectory;
};

void TestSettings::init()
{
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    previousDirectory = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir->path()));
}

void TestSettings::cleanup()
{
    QDir::setCurrent(previousDirectory);
    dir.reset();
}

QString TestSettings::pathMessage() const
{
    return QLatin1Char('"') + QDir::current().absoluteFilePath(QStringLiteral("settings.conf"))
        + QLatin1Char('"');
}

void TestSettings::firstStart()
{
    Utils utils;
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

    const QString difference = TestSupport::firstStartSettingsDifference(
        fileContent(), utils.serialNumber, QStringLiteral(TICKET_AGENT_DEFAULT_PASSWORD));
    QVERIFY2(difference.isEmpty(), qPrintable(difference));
}

void TestSettings::completeFileIsLeftAlone()
{
    const QByteArray content = SettingsText().render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    // Far in the past, so that any rewrite, even of the same bytes, shows.
    const QDateTime old(QDate(2020, 1, 1), QTime(12, 0));
    {
        QFile file(QStringLiteral("settings.conf"));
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
    Utils first;
    load(first);
    const QByteArray written = readFile(QStringLiteral("settings.conf"));

    // The next start is a new process: the same bytes under a path never read before.
    QTemporaryDir next;
    QVERIFY(QDir::setCurrent(next.path()));
    QVERIFY(writeFile(QStringLiteral("settings.conf"), written));
    Utils second;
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
    for (const QStringList &key : keys) {
        QTest::addRow("%s present but empty", qPrintable(key.at(0)))
            << key.at(0) << QString("") << key.at(1) << key.at(2);
        QTest::addRow("%s missing", qPrintable(key.at(0)))
            << key.at(0) << QString() << key.at(1) << key.at(2);
    }
}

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
    const QString field = key == QLatin1String("mqtt/username") ? utils.username
        : key == QLatin1String("mqtt/password")                 ? utils.password
        : key == QLatin1String("mqtt/host")                     ? utils.host
        : key == QLatin1String("mqtt/subDadaTopic")             ? utils.subTopicPrefix
        : key == QLatin1String("mqtt/aliveTopic")               ? utils.aliveTopicPrefix
        : key == QLatin1String("paper/templatePath")            ? utils.templatePath
                                                                : utils.serialNumber;
    QCOMPARE(field, written);
    // One identifier in one [%General] section, however the key was found.
    QCOMPARE(readFile(QStringLiteral("settings.conf")).count("\nserialNumber="), 1);
}

void TestSettings::unsignedValue_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("raw");
    QTest::addColumn<quint32>("expected");
    QTest::addColumn<bool>("replaced");

    const QString port = QStringLiteral("mqtt/port");
    QTest::newRow("port missing") << port << QString() << 1883u << true;
    QTest::newRow("port empty") << port << "" << 1883u << true;
    QTest::newRow("port zero") << port << "0" << 1883u << true;
    QTest::newRow("port a word") << port << "broker" << 1883u << true;
    QTest::newRow("port negative") << port << "-1884" << 1883u << true;
    QTest::newRow("port 70000 would wrap to 4464") << port << "70000" << 1883u << true;
    QTest::newRow("port 65536 would wrap to 0") << port << "65536" << 1883u << true;
    QTest::newRow("port 1884 stays") << port << "1884" << 1884u << false;
    QTest::newRow("lowest port stays") << port << "1" << 1u << false;
    QTest::newRow("highest port stays") << port << "65535" << 65535u << false;

    const QString qos = QStringLiteral("mqtt/qos");
    QTest::newRow("qos missing") << qos << QString() << 1u << true;
    QTest::newRow("qos empty") << qos << "" << 1u << true;
    QTest::newRow("qos a word") << qos << "high" << 1u << true;
    QTest::newRow("qos negative") << qos << "-1" << 1u << true;
    QTest::newRow("qos 3 is no level") << qos << "3" << 1u << true;
    QTest::newRow("qos 0 stays") << qos << "0" << 0u << false;
    QTest::newRow("qos 1 stays") << qos << "1" << 1u << false;
    QTest::newRow("qos 2 stays") << qos << "2" << 2u << false;
}

void TestSettings::unsignedValue()
{
    QFETCH(QString, key);
    QFETCH(QString, raw);
    QFETCH(quint32, expected);
    QFETCH(bool, replaced);

    QVERIFY(writeFile(QStringLiteral("settings.conf"), SettingsText().set(key, raw).render()));
    Utils utils;
    QStringList announced{pathMessage()};
    if (replaced)
        announced.append(QStringLiteral("set ")
                         + QString(key).replace(QLatin1Char('/'), QLatin1Char(' ')));
    QCOMPARE(load(utils).join(QLatin1Char('\n')), announced.join(QLatin1Char('\n')));
    QCOMPARE(key == QLatin1String("mqtt/port") ? utils.port : utils.qos, expected);
    QCOMPARE(fileValue(key).toString(), replaced ? QString::number(expected) : raw);
}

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
    QTest::newRow("width empty becomes 0, file kept") << "paper/Width"
                                                      << "" << QString() << 0 << "" << QString();
    QTest::newRow("width a word becomes 0, file kept")
        << "paper/Width"
        << "wide" << QString() << 0 << "wide" << QString();
    QTest::newRow("negative width is kept") << "paper/Width"
                                            << "-5" << QString() << -5 << "-5" << QString();
    QTest::newRow("height missing")
        << "paper/Height" << QString() << QString() << 130 << "130" << QString();
    QTest::newRow("margin -1") << "paper/Margin"
                               << "-1" << QString() << 22 << "22" << QString();
    QTest::newRow("units missing writes its list first")
        << "paper/Units" << QString() << "paper/available_Units" << 0 << "0" << units;
    QTest::newRow("units present, missing list is not added")
        << "paper/Units"
        << "2"
        << "paper/available_Units" << 2 << "2" << QString();
    QTest::newRow("orientation -1 writes its list")
        << "paper/Orientation"
        << "-1"
        << "paper/available_Orientation" << 0 << "0" << orientations;
    QTest::newRow("orientation present, missing list is not added")
        << "paper/Orientation"
        << "1"
        << "paper/available_Orientation" << 1 << "1" << QString();
}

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
    QVERIFY(writeFile(QStringLiteral("settings.conf"), text.render()));

    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()}).join(QLatin1Char('\n')));
    QCOMPARE(paperField(utils, key), expected);
    QCOMPARE(fileValue(key).toString(), written);
    if (!listKey.isNull()) {
        QCOMPARE(fileValue(listKey).isValid(), !listText.isNull());
        QCOMPARE(fileValue(listKey).toString(), listText);
    }
}

void TestSettings::stationIdentifiersDiffer()
{
    QStringList seen;
    for (int i = 0; i < 20; ++i) {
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

    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()} + TestSupport::firstStartAnnouncements())
                 .join(QLatin1Char('\n')));
    QCOMPARE(utils.port, 1883u);
    QCOMPARE(utils.paperHeight, 130);
    QVERIFY(stationIdentifier().match(utils.serialNumber).hasMatch());
    QVERIFY(QFileInfo(QStringLiteral("settings.conf")).isDir());

    // Nothing was kept, so the next load announces everything again.
    const QString firstIdentifier = utils.serialNumber;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             (QStringList{pathMessage()} + TestSupport::firstStartAnnouncements())
                 .join(QLatin1Char('\n')));
    QVERIFY(utils.serialNumber != firstIdentifier);
}

void TestSettings::readOnlyFile()
{
    const QByteArray content
        = SettingsText().set("mqtt/host", "").set("paper/Width", QString()).render();
    QVERIFY(writeFile(QStringLiteral("settings.conf"), content));
    QVERIFY(QFile::setPermissions(QStringLiteral("settings.conf"),
                                  QFile::ReadOwner | QFile::ReadGroup));
    QFile probe(QStringLiteral("settings.conf"));
    if (probe.open(QIODevice::WriteOnly | QIODevice::Append))
        QSKIP("file permissions do not bind this user (root); unwritablePath covers the case");

    Utils utils;
    QCOMPARE(load(utils).join(QLatin1Char('\n')),
             ((QStringList{pathMessage(), "set mqtt host"})).join(QLatin1Char('\n')));
    QCOMPARE(utils.host, QStringLiteral("0.0.0.0"));
    QCOMPARE(utils.paperWidth, 80);
    QCOMPARE(utils.username, QStringLiteral("operator"));
    QCOMPARE(readFile(QStringLiteral("settings.conf")), content);
}

QTEST_GUILESS_MAIN(TestSettings)

#include "tst_settings.moc"
