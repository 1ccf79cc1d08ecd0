#ifndef AGENT_CLIENTERRORTEXT_H
#define AGENT_CLIENTERRORTEXT_H

#include "mqtt/mqtt.h"

#include <QString>

// A client error in the words a technician reads in the log: "connection
// refused", "not authorised", "no ping response from the broker".
QString clientErrorText(Mqtt::ClientError error);

// True for the errors that are the broker's answer to CONNECT (a refused
// CONNACK), as opposed to the socket's.
bool isConnackRefusal(Mqtt::ClientError error);

#endif // AGENT_CLIENTERRORTEXT_H
