#include "agent/topics.h"

#include "settings/settings.h"

QString requestTopic(const Utils &settings)
{
    return settings.subTopicPrefix + settings.serialNumber + QStringLiteral("/model");
}

QString heartbeatTopic(const Utils &settings)
{
    return settings.aliveTopicPrefix + settings.serialNumber;
}
