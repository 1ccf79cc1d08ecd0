// settings.conf holds the broker password: the load creates it readable by
// its owner only, whatever the umask, and leaves an existing file's mode alone.

#include "settings/settings.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopedPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>

namespace {

const QFileDevice::Permissions Others = QFileDevice::ReadGroup | QFileDevice::WriteGroup
    | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
    | QFileDevice::ExeOther;

void quiet(QtMsgType, const QMessageLogContext &, const QString &) { }

// Asked anew each time: a QFile keeps what it once read.
QFileDevice::Permissions modeOf(const QString &fileName)
{
    return QFileInfo(fileName).permissions();
}

} // namespace

class TestSettingsPermissions : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void newFileIsOwnerOnly();
    void existingFileKeepsItsMode();

private:
    QScopedPointer<QTemporaryDir> dir;
    QString previousDirectory;
    mode_t previousUmask = 0;
    QtMessageHandler previousHandler = nullptr;
};

void TestSettingsPermissions::init()
{
    previousDirectory = QDir::currentPath();
    dir.reset(new QTemporaryDir);
    QVERIFY(dir->isValid());
    QVERIFY(QDir::setCurrent(dir->path()));
    // The usual umask, which leaves new files readable by everyone.
    previousUmask = ::umask(022);
    previousHandler = qInstallMessageHandler(quiet);
}

void TestSettingsPermissions::cleanup()
{
    qInstallMessageHandler(previousHandler);
    ::umask(previousUmask);
    QDir::setCurrent(previousDirectory);
    dir.reset();
}

void TestSettingsPermissions::newFileIsOwnerOnly()
{
    Utils utils;
    utils.loadSettings();

    QFile file(QStringLiteral("settings.conf"));
    QVERIFY(file.exists());
    const QFileDevice::Permissions mode = modeOf(file.fileName());
    QCOMPARE(mode & Others, QFileDevice::Permissions());
    QVERIFY(mode & QFileDevice::ReadOwner);
    QVERIFY(mode & QFileDevice::WriteOwner);
    // The defaults really went in, through the owner-only file.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("password="));
}

void TestSettingsPermissions::existingFileKeepsItsMode()
{
    QFile file(QStringLiteral("settings.conf"));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[mqtt]\nhost=127.0.0.1\n");
    file.close();
    const QFileDevice::Permissions chosen
        = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
    QVERIFY(file.setPermissions(chosen));

    Utils utils;
    utils.loadSettings(); // writes the missing defaults

    QCOMPARE(modeOf(file.fileName()) & (chosen | Others), chosen);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains("username="));
}

QTEST_GUILESS_MAIN(TestSettingsPermissions)
#include "tst_settings_permissions.moc"
