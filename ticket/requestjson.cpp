#include "ticket/requestjson.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSet>
#include <QString>
#include <QVector>

namespace {

struct Level
{
    bool object = false;
    bool expectKey = false;
    bool haveKey = false;       // key names the member whose value comes next
    QString key;
    QSet<QString> containers;   // members seen with an object or array value
};

// A member name as the parser compares it, escapes decoded.
QString decodedName(const QByteArray &quoted)
{
    return QJsonDocument::fromJson('[' + quoted + ']').array().at(0).toString();
}

} // namespace

bool repeatsContainerMember(const QByteArray &json)
{
    QVector<Level> levels;
    const int size = json.size();
    for (int i = 0; i < size; ++i) {
        const char c = json.at(i);
        Level *top = levels.isEmpty() ? nullptr : &levels.last();
        switch (c) {
        case '"': {
            int end = i + 1;
            while (end < size && json.at(end) != '"')
                end += json.at(end) == '\\' ? 2 : 1;
            if (top && top->object && top->expectKey) {
                const QString name = decodedName(json.mid(i, end - i + 1));
                if (top->containers.contains(name))
                    return true;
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
            if (top && top->object && top->haveKey) {
                top->containers.insert(top->key);
                top->haveKey = false;
            }
            levels.append(Level());
            levels.last().object = c == '{';
            levels.last().expectKey = c == '{';
            break;
        case '}':
        case ']':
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
    return false;
}

QJsonObject parseRequest(const QByteArray &payload)
{
    // Such a request comes from no queue server; parsing it would lose memory
    // on every message, so it is read like any payload that is not JSON.
    if (repeatsContainerMember(payload))
        return QJsonObject();
    return QJsonDocument::fromJson(payload).object();
}
