#ifndef SETTINGS_SETTINGSFILE_H
#define SETTINGS_SETTINGSFILE_H

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>
#include <QVariant>

// settings.conf as it lies on disk, read without ever blocking or following
// a link into anything but a regular file, and parsed once into its values.

// More than this is no hand-written settings file; it is not read.
constexpr qint64 MaxSettingsFileBytes = 1024 * 1024;

struct SettingsFileRead
{
    enum class State {
        Absent, // no file: the first start
        Read, // bytes holds the content
        Unusable, // there, but not read (reason says why)
    };
    State state = State::Absent;
    // Only a regular file (no link) or an absent one may be written.
    bool writable = false;
    QByteArray bytes;
    // Why the file is not read, or not written: empty when it is both
    // (or absent). Names what the path is, e.g. "is a FIFO".
    QString reason;
};

// Looks at path with lstat, then opens it without blocking (a FIFO, a device
// or a socket never holds the caller) and reads a regular file up to
// MaxSettingsFileBytes.
SettingsFileRead readSettingsFile(const QString &path);

// A value the INI format ends at an unquoted ";": the rest of the line is
// read as a comment.
struct CutValue
{
    QString key; // as the settings read it, e.g. "mqtt/password"
    int line = 0; // 1-based line in the file
};

// The parsed content of a settings file.
struct SettingsContent
{
    // Every key with its value. A value reads exactly as typed between the
    // "=" and the line end, less the INI format's own quoting and escapes:
    // commas and the spaces around them included.
    QMap<QString, QVariant> values;
    // Keys whose value QSettings itself would read otherwise, and so write
    // back altered: a value with a comma (a list to it) and a Windows path
    // typed with single backslashes.
    QStringList literalKeys;
    // The sections as named in the file ("mqtt", "General"), in order; the
    // top level is "".
    QStringList sections;
    QList<CutValue> cuts;
    // Valid UTF-8 files are read and written as UTF-8; any other is read
    // byte for byte as Latin-1 and written back with \x escapes.
    bool utf8 = true;
};

// Parses INI bytes in memory by the INI format's rules (sections, %XX keys,
// quotes, escapes, ";" comments, line continuation), but a value is one
// text, commas included, and a Windows path typed with single backslashes
// is taken as typed. error, kept for callers, is always left empty.
SettingsContent parseSettings(const QByteArray &bytes, QString *error = nullptr);

// Whether bytes are valid UTF-8 (an empty file is).
bool isValidUtf8(const QByteArray &bytes);

#endif // SETTINGS_SETTINGSFILE_H
