#include "ticket/tickettext.h"

#include <QTextBoundaryFinder>

namespace {

struct Placeholder
{
    QLatin1String name;
    QString TicketFields::*value;
};

const Placeholder placeholders[] = {
    {QLatin1String("_SERVICE_"), &TicketFields::serviceName},
    {QLatin1String("_NUMBER_"), &TicketFields::ticketNumber},
    {QLatin1String("_DATE_"), &TicketFields::date},
    {QLatin1String("_TIME_"), &TicketFields::time},
};

// The placeholder that starts at position from of text, if any.
const Placeholder *placeholderAt(const QString &text, int from)
{
    for (const Placeholder &placeholder : placeholders) {
        if (QStringRef(&text, from, qMin(placeholder.name.size(), text.size() - from))
            == placeholder.name)
            return &placeholder;
    }
    return nullptr;
}

} // namespace

bool fillPlaceholders(const QString &templateText, const TicketFields &fields, int maxLength,
                      QString *filled)
{
    // Two passes: the length first, so that a template that would give a
    // ticket of gigabytes costs no memory.
    for (int pass = 0; pass < 2; ++pass) {
        qint64 length = 0;
        int copied = 0; // start of the template text not copied yet
        int at = templateText.indexOf(QLatin1Char('_'));
        while (at >= 0) {
            const Placeholder *placeholder = placeholderAt(templateText, at);
            if (!placeholder) {
                at = templateText.indexOf(QLatin1Char('_'), at + 1);
                continue;
            }
            const QString &value = fields.*placeholder->value;
            length += at - copied + value.size();
            if (pass == 1)
                filled->append(QStringRef(&templateText, copied, at - copied)).append(value);
            copied = at + placeholder->name.size();
            at = templateText.indexOf(QLatin1Char('_'), copied);
        }
        length += templateText.size() - copied;
        if (pass == 0) {
            if (length > maxLength)
                return false;
            filled->clear();
            filled->reserve(int(length));
        } else {
            filled->append(QStringRef(&templateText, copied, templateText.size() - copied));
        }
    }
    return true;
}

QString ticketHtmlText(const QString &value)
{
    return value.toHtmlEscaped().replace(QLatin1Char('\''), QLatin1String("&#39;"));
}

int characterCount(const QString &value)
{
    int count = 0;
    for (int i = 0; i < value.size(); ++i) {
        if (value.at(i).isHighSurrogate() && i + 1 < value.size()
            && value.at(i + 1).isLowSurrogate())
            ++i;
        ++count;
    }
    return count;
}

QString cutToCharacters(const QString &value, int maxCharacters)
{
    // Where the last whole code point within the limit ends.
    int end = 0;
    for (int count = 0; end < value.size() && count < maxCharacters; ++count) {
        end += value.at(end).isHighSurrogate() && end + 1 < value.size()
                && value.at(end + 1).isLowSurrogate()
            ? 2
            : 1;
    }
    if (end >= value.size())
        return value;
    // Back to the last boundary of a character as drawn at or before it.
    QTextBoundaryFinder graphemes(QTextBoundaryFinder::Grapheme, value);
    graphemes.setPosition(end);
    if (!graphemes.isAtBoundary())
        end = qMax(0, graphemes.toPreviousBoundary());
    return value.left(end);
}
