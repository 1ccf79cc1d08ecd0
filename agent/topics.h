#ifndef AGENT_TOPICS_H
#define AGENT_TOPICS_H

#include <QList>
#include <QString>

class Utils;

// The station's two topics. The prefixes carry their own trailing "/";
// nothing is inserted.
// Ticket requests: prefix + station identifier + "/model".
QString requestTopic(const Utils &settings);
// Heartbeats: prefix + station identifier.
QString heartbeatTopic(const Utils &settings);

// A setting that cannot make a valid MQTT topic: the broker would refuse the
// subscription (and close the connection) or the publication.
struct TopicProblem
{
    QString key; // the setting at fault
    QString text; // the value and why, for a log line or a check
};

// Wildcards ("#", "+") and NUL in a prefix or the station identifier, an
// empty identifier, a topic longer than MQTT allows. Empty when both
// topics are valid.
QList<TopicProblem> topicProblems(const Utils &settings);

#endif // AGENT_TOPICS_H
