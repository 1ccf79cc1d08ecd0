#ifndef TESTS_HARNESS_WINEPREFIX_H
#define TESTS_HARNESS_WINEPREFIX_H

#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace TestSupport {

// A Wine prefix of its own in a temporary directory, for running Windows
// programs with wine64. Its Wine processes are ended (wineserver -k) and the
// directory removed in the destructor; should the test process die first, a
// watcher started with the prefix does the same once it is gone.
class WinePrefix
{
public:
    WinePrefix();
    ~WinePrefix();

    // wine64's loader, on PATH or where Debian's wine64 package puts it;
    // empty when missing.
    static QString findWine();

    // Makes the prefix (wineboot --init) and waits until Wine has settled.
    // False, with a reason in errorString(), when that fails.
    bool create();
    QString path() const;
    // The command that runs a Windows program in this prefix; the program
    // and its arguments follow.
    QStringList launcher() const;
    // WINEPREFIX and what keeps Wine quiet and to itself: no debugger
    // dialogs, no menu entries, no Mono or Gecko installers, only TrueType
    // system fonts (Wine's PostScript driver fails on CFF-based OpenType).
    QProcessEnvironment environment() const;

    // Where a Windows path of this prefix (C:\Program Files\x, Z:\tmp) lies
    // on this machine; empty for another drive.
    QString hostPath(const QString &windowsPath) const;

    // reg.exe on the prefix's registry: a text (REG_SZ) value.
    bool setRegistryValue(const QString &key, const QString &name, const QString &value);
    QString registryValue(const QString &key, const QString &name);
    // The "Device" value under HKCU\...\Windows: "printer,driver,port".
    bool setDefaultPrinter(const QString &queue);
    QString defaultPrinter();

    QString errorString() const;

private:
    bool addRegistryValue(const QString &key, const QString &name, const QString &type,
                          const QString &value);
    bool run(const QStringList &arguments, QString *output, int timeoutMs);
    void startWatcher();
    void endWineProcesses();

    QTemporaryDir _dir;
    QString _wine;
    QString _wineserver;
    QString _error;
    bool _created = false;

    Q_DISABLE_COPY(WinePrefix)
};

} // namespace TestSupport

#endif // TESTS_HARNESS_WINEPREFIX_H
