#include "settings/settingsfile.h"

#include "settings/regularfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QTextCodec>

#ifdef Q_OS_UNIX
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

// The settings' words for a file the shared reader could not read.
bool readRegular(const QString &path, QByteArray *bytes, QString *reason)
{
    const RegularFileRead read = readRegularFile(path, MaxSettingsFileBytes);
    *bytes = read.bytes;
    if (!read.ok())
        *reason = regularFileFailure(
            read, QStringLiteral("is %1"),
            QStringLiteral("is larger than %1 bytes").arg(MaxSettingsFileBytes),
            QStringLiteral("cannot be read: %1"));
    return read.ok();
}

#ifdef Q_OS_UNIX
QString errnoText(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}
#endif

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

bool isLineEnd(char c)
{
    return c == '\n' || c == '\r';
}

// A key or section name as the INI format writes it: "\" stands for "/",
// %XX and %UXXXX for one character; the rest is taken as it is.
QString unescapedKey(const QByteArray &raw, bool utf8)
{
    QString result;
    QByteArray plain;
    const auto flush = [&] {
        result += utf8 ? QString::fromUtf8(plain) : QString::fromLatin1(plain);
        plain.clear();
    };
    for (int i = 0; i < raw.size();) {
        const char c = raw.at(i);
        if (c == '\\') {
            plain.append('/');
            ++i;
            continue;
        }
        if (c != '%' || i + 1 >= raw.size()) {
            plain.append(c);
            ++i;
            continue;
        }
        const int digits = raw.at(i + 1) == 'U' ? 4 : 2;
        const int first = i + 1 + (digits == 4 ? 1 : 0);
        bool ok = false;
        const int code = first + digits <= raw.size() ? raw.mid(first, digits).toInt(&ok, 16) : 0;
        if (!ok) {
            plain.append('%');
            ++i;
            continue;
        }
        flush();
        result += QChar(code);
        i = first + digits;
    }
    flush();
    return result;
}

// A Windows path typed as it is, its backslashes single: "C:\tickets\a.html"
// or "\\server\share\a.html". The INI format would take "\t" for a tab and
// drop the other backslashes; the same path written with escaped
// backslashes ("C:\\tickets") is no such path and reads as the format says.
bool isTypedWindowsPath(const QByteArray &value)
{
    int rest = -1;
    if (value.size() > 3 && QChar::fromLatin1(value.at(0)).isLetter() && value.at(1) == ':'
        && value.at(2) == '\\' && value.at(3) != '\\')
        rest = 3;
    else if (value.size() > 2 && value.startsWith("\\\\") && value.at(2) != '\\')
        rest = 2;
    if (rest < 0)
        return false;
    const QByteArray after = value.mid(rest);
    return !after.contains("\\\\") && !after.contains('"');
}

// The INI format's escapes and quotes taken off a value; an unquoted comma
// is kept with the blanks around it (the agent's values are texts, never
// lists). Blanks at either end go unless quoted.
QString unescapedValue(const QByteArray &raw, bool utf8)
{
    QString result;
    QByteArray plain;
    const auto flush = [&] {
        result += utf8 ? QString::fromUtf8(plain) : QString::fromLatin1(plain);
        plain.clear();
    };
    int keep = 0; // blanks before this length of result are kept
    bool quoted = false;
    const int n = raw.size();
    int i = 0;
    while (i < n && isBlank(raw.at(i)))
        ++i;
    while (i < n) {
        const char c = raw.at(i);
        if (c == '\\') {
            flush();
            ++i;
            if (i >= n)
                break;
            const char e = raw.at(i++);
            // "?" "?" apart: together with the quote they would read as a trigraph.
            static const char codes[] = "a\ab\bf\fn\nr\rt\tv\v\"\"?"
                                        "?''\\\\";
            const char *code = nullptr;
            for (const char *k = codes; *k; k += 2) {
                if (*k == e) {
                    code = k + 1;
                    break;
                }
            }
            if (code) {
                result += QLatin1Char(*code);
            } else if (e == 'x' || (e >= '0' && e <= '7')) {
                const int base = e == 'x' ? 16 : 8;
                int value = e == 'x' ? 0 : e - '0';
                bool any = e != 'x';
                // At most a character's worth of digits: no overflow.
                for (int digits = 0; i < n && digits < 6; ++digits) {
                    const char d = raw.at(i);
                    int digit = -1;
                    if (d >= '0' && d <= '7')
                        digit = d - '0';
                    else if (base == 16 && d >= '8' && d <= '9')
                        digit = d - '0';
                    else if (base == 16 && d >= 'a' && d <= 'f')
                        digit = d - 'a' + 10;
                    else if (base == 16 && d >= 'A' && d <= 'F')
                        digit = d - 'A' + 10;
                    if (digit < 0)
                        break;
                    value = value * base + digit;
                    any = true;
                    ++i;
                }
                if (any)
                    result += QChar(ushort(value));
            } else if (isLineEnd(e)) {
                // A line continued: "\r\n" and "\n\r" are one line end.
                if (i < n && isLineEnd(raw.at(i)) && raw.at(i) != e)
                    ++i;
            } // any other character after a backslash is dropped, as the format does
            keep = result.size();
        } else if (c == '"') {
            flush();
            quoted = !quoted;
            ++i;
            if (!quoted) {
                keep = result.size();
                // Blanks after a quote go, as the format has it, unless a
                // comma follows them: the value is one text, typed as it is.
                int after = i;
                while (after < n && isBlank(raw.at(after)))
                    ++after;
                if (after >= n || raw.at(after) != ',')
                    i = after;
            }
        } else {
            plain.append(c);
            ++i;
        }
    }
    flush();
    int end = result.size();
    while (end > keep
           && (result.at(end - 1) == QLatin1Char(' ') || result.at(end - 1) == QLatin1Char('\t')))
        --end;
    result.truncate(end);
    return result;
}

// What QSettings makes of a value that starts with "@"; other forms (a
// rectangle, a serialised variant) are no text the agent reads and stay as typed.
QString textOfVariant(const QString &text)
{
    if (!text.startsWith(QLatin1Char('@')))
        return text;
    if (text.startsWith(QLatin1String("@@")))
        return text.mid(1);
    for (const char *form : {"@ByteArray(", "@String("}) {
        const QLatin1String prefix(form);
        if (text.startsWith(prefix) && text.endsWith(QLatin1Char(')')))
            return text.mid(prefix.size(), text.size() - prefix.size() - 1);
    }
    if (text == QLatin1String("@Invalid()"))
        return QLatin1String("");
    return text;
}

// One logical line of an INI file as the format reads it: a section header,
// a "key=value" line, a comment or junk. Quotes and backslash escapes may
// carry a value over line ends.
struct IniLine
{
    QByteArray text; // from its first non-blank character, comment excluded
    int equals = -1; // position of the first unquoted "=" in text
    bool cut = false; // an unquoted ";" ended it before the line end
    int line = 1; // 1-based line where it starts
};

class IniReader
{
public:
    explicit IniReader(const QByteArray &bytes)
        : _in(bytes)
    {
    }

    bool next(IniLine *out)
    {
        const int n = _in.size();
        for (;;) {
            while (_at < n && (isBlank(_in.at(_at)) || isLineEnd(_in.at(_at))))
                advance();
            if (_at >= n)
                return false;
            if (_in.at(_at) == ';') {
                skipToLineEnd();
                continue;
            }
            break;
        }
        *out = IniLine();
        out->line = _line;
        const int start = _at;
        bool quoted = false;
        // A typed Windows path after the "=" has no escapes: it ends at the line end.
        bool literal = false;
        while (_at < n) {
            const char c = _in.at(_at);
            if (literal) {
                if (isLineEnd(c) || c == ';')
                    break;
                advance();
                continue;
            }
            if (c == '=' && !quoted && out->equals < 0) {
                out->equals = _at - start;
                advance();
                literal = isTypedWindowsPath(valueAhead());
                continue;
            }
            if (isLineEnd(c) && !quoted)
                break;
            if (c == ';' && !quoted)
                break;
            if (c == '\\') {
                advance();
                if (_at < n) {
                    const char e = _in.at(_at);
                    advance();
                    if (_at < n && isLineEnd(e) && isLineEnd(_in.at(_at)) && _in.at(_at) != e)
                        advance();
                }
                continue;
            }
            if (c == '"')
                quoted = !quoted;
            advance();
        }
        out->text = _in.mid(start, _at - start);
        if (_at < n && _in.at(_at) == ';') {
            out->cut = out->equals >= 0;
            skipToLineEnd();
        }
        return true;
    }

private:
    void advance()
    {
        const char c = _in.at(_at++);
        // "\r\n" counts once, at its "\n".
        if (c == '\n' || (c == '\r' && (_at >= _in.size() || _in.at(_at) != '\n')))
            ++_line;
    }

    void skipToLineEnd()
    {
        while (_at < _in.size() && !isLineEnd(_in.at(_at)))
            ++_at;
    }

    // The value from here to the line end, blanks before it skipped.
    QByteArray valueAhead() const
    {
        int from = _at;
        while (from < _in.size() && isBlank(_in.at(from)))
            ++from;
        int to = from;
        while (to < _in.size() && !isLineEnd(_in.at(to)) && _in.at(to) != ';')
            ++to;
        return _in.mid(from, to - from);
    }

    const QByteArray &_in;
    int _at = 0;
    int _line = 1;
};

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
            result.reason
                = link + QStringLiteral(", which is %1").arg(fileTypeName(target.st_mode));
            return result;
        }
    } else if (!S_ISREG(status.st_mode)) {
        result.state = SettingsFileRead::State::Unusable;
        result.reason = QStringLiteral("is %1").arg(fileTypeName(status.st_mode));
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
    QString reason;
    if (!readRegular(path, &result.bytes, &reason)) {
        result.reason = reason;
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
    // Read here, in memory: no copy goes anywhere, so a temporary directory
    // that is full or not writable costs nothing.
    if (error)
        error->clear();
    SettingsContent content;
    content.utf8 = isValidUtf8(bytes);
    IniReader reader(bytes);
    IniLine line;
    QString section; // "" for the top level, else "name/"
    while (reader.next(&line)) {
        if (line.text.startsWith('[')) {
            const int close = line.text.indexOf(']');
            const QByteArray name = line.text.mid(1, close < 0 ? -1 : close - 1).trimmed();
            if (qstricmp(name.constData(), "general") == 0)
                section.clear();
            else if (qstricmp(name.constData(), "%general") == 0)
                section = QString::fromLatin1(name.mid(1)) + QLatin1Char('/');
            else
                section = unescapedKey(name, content.utf8) + QLatin1Char('/');
            const QString named = section.isEmpty() ? QString() : section.chopped(1);
            if (!content.sections.contains(named))
                content.sections.append(named);
            continue;
        }
        if (line.equals < 0)
            continue; // junk, which the format skips too
        const QByteArray rawKey = line.text.left(line.equals).trimmed();
        const QByteArray rawValue = line.text.mid(line.equals + 1);
        const QString key = section + unescapedKey(rawKey, content.utf8);
        const QByteArray trimmed = rawValue.trimmed();
        QString text;
        if (isTypedWindowsPath(trimmed)) {
            text = content.utf8 ? QString::fromUtf8(trimmed) : QString::fromLatin1(trimmed);
            content.literalKeys.append(key);
        } else {
            text = textOfVariant(unescapedValue(rawValue, content.utf8));
            if (!trimmed.startsWith('@') && rawValue.contains(','))
                content.literalKeys.append(key);
        }
        content.values.insert(key, text);
        if (line.cut)
            content.cuts.append({key, line.line});
    }
    return content;
}
