#include "settings/settingsfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTemporaryFile>
#include <QTextCodec>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

#ifdef Q_OS_UNIX
QString typeName(mode_t mode)
{
    if (S_ISDIR(mode))
        return QStringLiteral("a directory");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    if (S_ISCHR(mode) || S_ISBLK(mode))
        return QStringLiteral("a device");
    return QStringLiteral("not a regular file");
}

QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

// Reads a regular file through a descriptor opened without blocking, so that
// a file swapped for a FIFO after the look cannot hold the caller.
bool readRegular(const QString &path, QByteArray *bytes, QString *reason)
{
    const int fd
        = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) {
        *reason = QStringLiteral("cannot be read: %1").arg(errnoText(errno));
        return false;
    }
    struct stat status = {};
    bool ok = ::fstat(fd, &status) == 0;
    if (!ok)
        *reason = QStringLiteral("cannot be read: %1").arg(errnoText(errno));
    else if (!S_ISREG(status.st_mode)) {
        *reason = QStringLiteral("is %1").arg(typeName(status.st_mode));
        ok = false;
    }
    while (ok) {
        char buffer[16384];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            *reason = QStringLiteral("cannot be read: %1").arg(errnoText(errno));
            ok = false;
        } else if (n == 0) {
            break;
        } else {
            bytes->append(buffer, int(n));
            if (bytes->size() > MaxSettingsFileBytes) {
                *reason = QStringLiteral("is larger than %1 bytes").arg(MaxSettingsFileBytes);
                ok = false;
            }
        }
    }
    ::close(fd);
    if (!ok)
        bytes->clear();
    return ok;
}
#endif

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

// The key a line defines, as the settings read it: "section/key", or the
// key alone for a top-level one.
QString keyOf(const QString &section, const QByteArray &rawKey, const SettingsContent &content)
{
    const QString key = QString::fromUtf8(QByteArray::fromPercentEncoding(rawKey.trimmed()));
    QString group = QString::fromUtf8(QByteArray::fromPercentEncoding(section.toUtf8()));
    if (group == QLatin1String("%General"))
        group = QStringLiteral("General");
    const QString grouped = group.isEmpty() ? key : group + QLatin1Char('/') + key;
    if (content.values.contains(grouped) || !content.values.contains(key))
        return grouped;
    return key;
}

struct Scan
{
    QByteArray text; // the content, unquoted commas put in quotes
    QList<QPair<QString, QByteArray>> cutKeys; // section and raw key of each cut
    QList<int> cutLines;
};

// Copies an INI file, putting each unquoted comma of a value, with the
// blanks around it, into double quotes: Qt's reader then takes the value as
// one text instead of a list of trimmed parts. Notes each value cut short by
// an unquoted ";".
Scan quoteCommas(const QByteArray &in)
{
    Scan scan;
    QByteArray &out = scan.text;
    out.reserve(in.size() + 64);
    QString section;
    int line = 1;
    int i = 0;
    const int n = in.size();
    const auto atLineEnd = [&](int at) { return at >= n || in[at] == '\n' || in[at] == '\r'; };
    while (i < n) {
        int start = i;
        while (i < n && isBlank(in[i]))
            ++i;
        int end = i;
        while (!atLineEnd(end))
            ++end;
        const QByteArray whole = in.mid(i, end - i);
        const int equals = whole.indexOf('=');
        if (whole.startsWith('[') || whole.startsWith(';') || equals < 0
            || whole.mid(equals + 1).trimmed().startsWith('@')) {
            if (whole.startsWith('[')) {
                const int close = whole.indexOf(']');
                section = QString::fromUtf8(whole.mid(1, close < 0 ? -1 : close - 1).trimmed());
            }
            out.append(in.mid(start, end - start));
            i = end;
        } else {
            out.append(in.mid(start, i - start + equals + 1));
            const QByteArray rawKey = whole.left(equals);
            i += equals + 1;
            const int valueStart = out.size();
            bool quoted = false;
            while (!atLineEnd(i)) {
                const char c = in[i];
                if (c == '\\' && i + 1 < n) {
                    // An escape, or a line continued by a backslash.
                    out.append(c);
                    ++i;
                    if (in[i] == '\n')
                        ++line;
                    if (in[i] == '\r' && i + 1 < n && in[i + 1] == '\n') {
                        out.append(in[i]);
                        ++i;
                        ++line;
                    }
                    out.append(in[i]);
                    ++i;
                } else if (c == '"') {
                    quoted = !quoted;
                    out.append(c);
                    ++i;
                } else if (c == ';' && !quoted) {
                    scan.cutKeys.append({section, rawKey});
                    scan.cutLines.append(line);
                    while (!atLineEnd(i))
                        out.append(in[i++]);
                } else if (c == ',' && !quoted) {
                    QByteArray before;
                    int keep = out.size();
                    while (keep > valueStart && isBlank(out[keep - 1]))
                        --keep;
                    if (keep > valueStart) {
                        before = out.mid(keep);
                        out.truncate(keep);
                    }
                    ++i;
                    QByteArray after;
                    while (i < n && isBlank(in[i]))
                        after.append(in[i++]);
                    out.append('"').append(before).append(',').append(after).append('"');
                } else {
                    out.append(c);
                    ++i;
                }
            }
        }
        if (i < n && in[i] == '\r') {
            out.append(in[i++]);
            if (i < n && in[i] == '\n')
                out.append(in[i++]);
            ++line;
        } else if (i < n && in[i] == '\n') {
            out.append(in[i++]);
            ++line;
        }
    }
    return scan;
}

} // namespace

SettingsFileRead readSettingsFile(const QString &path)
{
    SettingsFileRead result;
#ifdef Q_OS_UNIX
    const QByteArray name = QFile::encodeName(path);
    struct stat status = {};
    if (::lstat(name.constData(), &status) != 0) {
        if (errno == ENOENT) {
            result.writable = true;
            return result;
        }
        result.state = SettingsFileRead::State::Unusable;
        result.reason = QStringLiteral("cannot be examined: %1").arg(errnoText(errno));
        return result;
    }
    QString link;
    if (S_ISLNK(status.st_mode)) {
        link = QStringLiteral("is a symbolic link to %1")
                   .arg(QDir::toNativeSeparators(QFile::symLinkTarget(path)));
        struct stat target = {};
        if (::stat(name.constData(), &target) != 0) {
            result.state = SettingsFileRead::State::Unusable;
            result.reason = link + QStringLiteral(", which does not exist");
            return result;
        }
        if (!S_ISREG(target.st_mode)) {
            result.state = SettingsFileRead::State::Unusable;
            result.reason = link + QStringLiteral(", which is %1").arg(typeName(target.st_mode));
            return result;
        }
    } else if (!S_ISREG(status.st_mode)) {
        result.state = SettingsFileRead::State::Unusable;
        result.reason = QStringLiteral("is %1").arg(typeName(status.st_mode));
        return result;
    }
    QString reason;
    if (!readRegular(path, &result.bytes, &reason)) {
        result.state = SettingsFileRead::State::Unusable;
        result.reason = link.isEmpty() ? reason : link + QStringLiteral(", which ") + reason;
        return result;
    }
    result.state = SettingsFileRead::State::Read;
    result.writable = link.isEmpty();
    result.reason = link;
#else
    const QFileInfo info(path);
    if (!info.exists() && !info.isSymLink()) {
        result.writable = true;
        return result;
    }
    result.state = SettingsFileRead::State::Unusable;
    if (!info.isFile()) {
        result.reason = info.isDir() ? QStringLiteral("is a directory")
                                     : QStringLiteral("is not a regular file");
        return result;
    }
    if (info.size() > MaxSettingsFileBytes) {
        result.reason = QStringLiteral("is larger than %1 bytes").arg(MaxSettingsFileBytes);
        return result;
    }
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) {
        result.reason = QStringLiteral("cannot be read: %1").arg(file.errorString());
        return result;
    }
    result.bytes = file.read(MaxSettingsFileBytes + 1);
    if (result.bytes.size() > MaxSettingsFileBytes) {
        result.bytes.clear();
        result.reason = QStringLiteral("is larger than %1 bytes").arg(MaxSettingsFileBytes);
        return result;
    }
    result.state = SettingsFileRead::State::Read;
    result.writable = !info.isSymLink();
    if (info.isSymLink())
        result.reason = QStringLiteral("is a symbolic link to %1")
                            .arg(QDir::toNativeSeparators(info.symLinkTarget()));
#endif
    return result;
}

bool isValidUtf8(const QByteArray &bytes)
{
    QTextCodec::ConverterState state;
    QTextCodec::codecForName("UTF-8")->toUnicode(bytes.constData(), bytes.size(), &state);
    return state.invalidChars == 0 && state.remainingChars == 0;
}

SettingsContent parseSettings(const QByteArray &bytes, QString *error)
{
    SettingsContent content;
    content.utf8 = isValidUtf8(bytes);
    const Scan scan = quoteCommas(bytes);

    // Qt's INI reader reads files only; this private copy is the one it
    // reads, so the file itself is opened once, by readSettingsFile().
    QTemporaryFile copy(QDir::temp().filePath(QStringLiteral("settings-XXXXXX.conf")));
    if (!copy.open() || copy.write(scan.text) != scan.text.size() || !copy.flush()) {
        if (error)
            *error = QStringLiteral("no private copy could be made in %1: %2")
                         .arg(QDir::toNativeSeparators(QDir::tempPath()), copy.errorString());
        return content;
    }
    copy.close();
    {
        QSettings reader(copy.fileName(), QSettings::IniFormat);
        if (content.utf8)
            reader.setIniCodec("UTF-8");
        for (const QString &key : reader.allKeys())
            content.values.insert(key, reader.value(key));
    }
    for (int i = 0; i < scan.cutKeys.size(); ++i)
        content.cuts.append({keyOf(scan.cutKeys.at(i).first, scan.cutKeys.at(i).second, content),
                             scan.cutLines.at(i)});
    return content;
}
