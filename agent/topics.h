#ifndef AGENT_TOPICS_H
#define AGENT_TOPICS_H

#include <QString>

class Utils;

// The station's two topics. The prefixes carry their own trailing "/";
// nothing is inserted.
// Ticket requests: prefix + station identifier + "/model".
QString requestTopic(const Utils &settings);
// Heartbeats: prefix + station identifier.
QString heartbeatTopic(const Utils &settings);

#endif // AGENT_TOPICS_H
