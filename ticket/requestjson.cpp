/*
 * Turns a raw payload into a JSON object, or into an empty one with a reason. scanRequest walks
 * the bytes before the parser sees them and turns away payloads that repeat a container member or
 * nest too deep. What passes goes to QJsonDocument, and if that stops at a number it cannot read,
 * a copy with such numbers set to 0 is parsed instead. Both walks track just strings, brackets and
 * commas and leave other syntax errors to the parser.
 */
#include "ticket/requestjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QVector>

namespace {

// One open object or array during the scan. In an object, expectKey tells a member name from a
// string value: it is set by the opening brace and by each comma, and cleared by the name.
struct Level
{
    bool object = false;
    bool expectKey = false;
    bool haveKey = false; // key names the member whose value comes next
    QString key;
    // Plain values are not recorded, so the order counts: {"a":[],"a":1} is a repeat, while
    // {"a":1,"a":[]} is not.
    QSet<QString> containers; // members seen with an object or array value
};

// A member name as the parser compares it, escapes decoded.
QString decodedName(const QByteArray &quoted)
{
    return QJsonDocument::fromJson('[' + quoted + ']').array().at(0).toString();
}

bool isNumberCharacter(char c)
{
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

} // namespace

RequestScan scanRequest(const QByteArray &json)
{
    QVector<Level> levels;
    const int size = json.size();
    for (int i = 0; i < size; ++i) {
        const char c = json.at(i);
        // This points into levels, so it must not be used after an append, which may move the
        // elements. The cases below finish with it first.
        Level *top = levels.isEmpty() ? nullptr : &levels.last();
        switch (c) {
        case '"': {
            int end = i + 1;
            // A backslash takes the next byte with it, so an escaped quote does not end the
            // string. In an unclosed string end can pass the size; mid cuts the length down and
            // the outer loop ends.
            while (end < size && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            if (top && top->object && top->expectKey) {
                const QString name = decodedName(json.mid(i, end - i + 1));
                // Checked at the name, before its value is known, so a repeat counts whatever the
                // second value is.
                if (top->containers.contains(name))
                    return RequestScan::RepeatsContainerMember;
                top->key = name;
                top->haveKey = true;
                top->expectKey = false;
            } else if (top) {
                top->haveKey = false;
            }
            i = end;
            break;
        }
        case '{':
        case '[':
            // The name is recorded in the enclosing object, before the new level goes on the
            // stack. Elements of an array have no name and record nothing.
            if (top && top->object && top->haveKey) {
                top->containers.insert(top->key);
                top->haveKey = false;
            }
            // Deeper than the parser goes: no request, and no state for it.
            if (levels.size() == MaxJsonNesting)
                return RequestScan::TooDeep;
            levels.append(Level());
            levels.last().object = c == '{';
            levels.last().expectKey = c == '{';
            break;
        case '}':
        case ']':
            // Closing brackets are not matched by kind, and a stray one is ignored: the parser
            // refuses such text itself.
            if (!levels.isEmpty())
                levels.removeLast();
            break;
        case ',':
            if (top && top->object) {
                top->expectKey = true;
                top->haveKey = false;
            }
            break;
        case ':':
        case ' ':
        case '\t':
        case '\n':
        case '\r':
            break;
        default:
            // A number, true, false or null: a value that frees nothing.
            if (top)
                top->haveKey = false;
            break;
        }
    }
    return RequestScan::Plain;
}

QByteArray withUnreadableNumbersAsZero(const QByteArray &json, QList<UnreadableNumber> *numbers)
{
    struct Container
    {
        bool object = false;
        bool expectKey = false;
        // Kept until the next name in the same object, so that a bad number deep inside can still
        // be given its full path.
        QString key; // the member whose value is being read
    };
    QVector<Container> levels;
    QByteArray result;
    result.reserve(json.size());
    const int size = json.size();
    for (int i = 0; i < size; ++i) {
        const char c = json.at(i);
        Container *top = levels.isEmpty() ? nullptr : &levels.last();
        if (c == '"') {
            int end = i + 1;
            while (end < size && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            end = qMin(end, size - 1);
            if (top && top->object && top->expectKey) {
                top->key = decodedName(json.mid(i, end - i + 1));
                top->expectKey = false;
            }
            // Strings are copied whole, so digits inside them are not taken for numbers. The
            // continue below keeps the closing quote from being added twice.
            result += json.mid(i, end - i + 1);
            i = end;
            continue;
        }
        if (c == '-' || (c >= '0' && c <= '9')) {
            int end = i;
            while (end < size && isNumberCharacter(json.at(end)))
                ++end;
            const QByteArray token = json.mid(i, end - i);
            bool ok = false;
            token.toDouble(&ok); // as the parser reads a number
            if (ok) {
                result += token;
            } else {
                UnreadableNumber number;
                for (const Container &level : levels)
                    number.path << (level.object ? level.key : QStringLiteral("[]"));
                number.text = token;
                numbers->append(number);
                result += '0';
            }
            // The loop's own step moves on to the byte after the token, which may be a comma or
            // bracket that has to be handled.
            i = end - 1;
            continue;
        }
        if (c == '{' || c == '[') {
            // The parser refuses deeper documents; they are not read here either.
            if (levels.size() == MaxJsonNesting)
                return json;
            levels.append(Container{c == '{', c == '{', QString()});
        } else if ((c == '}' || c == ']') && !levels.isEmpty()) {
            levels.removeLast();
        } else if (c == ',' && top && top->object) {
            top->expectKey = true;
        }
        result += c;
    }
    return result;
}

bool repeatsContainerMember(const QByteArray &json)
{
    // The scan ends at its first finding, so this is also false when the nesting limit is passed
    // before a repeat is met.
    return scanRequest(json) == RequestScan::RepeatsContainerMember;
}

// problem is written on every call and is empty on success. unreadable is written just when
// numbers were replaced and the result is an object; otherwise it keeps what the caller had in it.
QJsonObject parseRequest(const QByteArray &payload, QString *problem,
                         QList<UnreadableNumber> *unreadable)
{
    QString reason;
    QJsonObject request;
    // Such a request comes from no queue server; parsing it would lose memory
    // on every message, so it is read like any payload that is not JSON.
    switch (scanRequest(payload)) {
    case RequestScan::RepeatsContainerMember:
        reason = QStringLiteral("an object repeats a member holding an object or array");
        break;
    case RequestScan::TooDeep:
        reason = QStringLiteral("nested deeper than %1 levels").arg(MaxJsonNesting);
        break;
    case RequestScan::Plain: {
        QJsonParseError error;
        QJsonDocument document = QJsonDocument::fromJson(payload, &error);
        if (error.error == QJsonParseError::IllegalNumber) {
            QList<UnreadableNumber> numbers;
            // Any other error in the payload makes this second parse fail too; the document is
            // then null and the numbers found are dropped.
            document = QJsonDocument::fromJson(withUnreadableNumbersAsZero(payload, &numbers));
            if (document.isObject() && unreadable)
                *unreadable = numbers;
        }
        request = document.object();
        // An array is valid JSON but no request; like a failed parse or an empty payload, it gives
        // an empty object and this reason.
        if (!document.isObject())
            reason = QStringLiteral("not a JSON object");
        break;
    }
    }
    if (problem)
        *problem = reason;
    return request;
}
