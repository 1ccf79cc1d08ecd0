/*
 * Joins the station's topics from its settings and lists what makes them unusable. The checks look
 * at each setting by itself first, so that a problem names the key to correct, and then at the
 * joined topics, whose length no single setting shows.
 */
#include "agent/topics.h"

#include "settings/settings.h"

namespace {

// The longest topic an MQTT string can carry, in UTF-8 bytes.
const int maxTopicBytes = 65535;

// Names the first forbidden character found, in the order tested here, or returns an empty string
// when there is none.
QString forbiddenIn(const QString &text)
{
    if (text.contains(QLatin1Char('#')))
        return QStringLiteral("\"#\"");
    if (text.contains(QLatin1Char('+')))
        return QStringLiteral("\"+\"");
    if (text.contains(QChar(0)))
        return QStringLiteral("a NUL character");
    return QString();
}

void checkPart(QList<TopicProblem> &problems, const QString &key, const QString &text)
{
    const QString forbidden = forbiddenIn(text);
    // The NUL is shown as a visible \0. Both values go into one arg call, so a "%2" inside the
    // setting's own text is not taken for a placeholder.
    if (!forbidden.isEmpty())
        problems.append(
            {key,
             QStringLiteral("\"%1\" holds %2, which no MQTT topic of a station "
                            "may hold (a wildcard or a NUL)")
                 .arg(QString(text).replace(QChar(0), QStringLiteral("\\0")), forbidden)});
}

} // namespace

QString requestTopic(const Utils &settings)
{
    return settings.subTopicPrefix + settings.serialNumber + QStringLiteral("/model");
}

QString heartbeatTopic(const Utils &settings)
{
    return settings.aliveTopicPrefix + settings.serialNumber;
}

QList<TopicProblem> topicProblems(const Utils &settings)
{
    QList<TopicProblem> problems;
    checkPart(problems, QStringLiteral("mqtt/subDadaTopic"), settings.subTopicPrefix);
    checkPart(problems, QStringLiteral("mqtt/aliveTopic"), settings.aliveTopicPrefix);
    checkPart(problems, QStringLiteral("general/serialNumber"), settings.serialNumber);
    // An empty text passes checkPart, so it is tested here.
    if (settings.serialNumber.isEmpty())
        problems.append({QStringLiteral("general/serialNumber"),
                         QStringLiteral("empty: the station's level of its topics is empty, and "
                                        "every station without one shares them")});
    for (const QString &topic : {requestTopic(settings), heartbeatTopic(settings)}) {
        // Counted in UTF-8 bytes, not characters: 40000 Cyrillic letters make 80000 bytes.
        if (topic.toUtf8().size() > maxTopicBytes)
            problems.append({QStringLiteral("general/serialNumber"),
                             QStringLiteral("the topic %1 is longer than the %2 bytes MQTT "
                                            "allows")
                                 .arg(topic.left(60) + QStringLiteral("..."))
                                 .arg(maxTopicBytes)});
    }
    return problems;
}
