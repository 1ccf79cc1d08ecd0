#ifndef AGENT_CLIENTERRORTEXT_H
#define AGENT_CLIENTERRORTEXT_H

#include "mqtt/mqtt.h"

#include <QString>

// A client error in the words a technician reads in the log: "connection
// refused", "not authorised", "no ping response from the broker".
QString clientErrorText(Mqtt::ClientError error);

// How long the broker has to answer the connection request (CONNECT) with
// its CONNACK, apart from the keep-alive's ping deadline.
constexpr int ConnackTimeoutMs = 15000;

// What the technician does about error: for refused credentials, the keys
// to correct; empty where there is nothing to correct in the settings.
QString clientErrorRemedy(Mqtt::ClientError error);

// The text for error on an attempt that was never accepted: a link the
// peer closes before any CONNACK is no answer from an MQTT broker.
QString connectFailureText(Mqtt::ClientError error);

// True for the errors that are the broker's answer to CONNECT (a refused
// CONNACK), as opposed to the socket's.
bool isConnackRefusal(Mqtt::ClientError error);

#endif // AGENT_CLIENTERRORTEXT_H
