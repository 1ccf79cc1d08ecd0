#ifndef TESTS_HARNESS_EXPOSEDCLIENT_H
#define TESTS_HARNESS_EXPOSEDCLIENT_H

#include "mqtt/client.h"

namespace TestSupport {

// The client with its protected seams reachable: a network handed in by the
// test, the network's signals (frames, errors) and the two keep-alive timers,
// driven as the network and the timers would.
class ExposedClient : public Mqtt::Client
{
public:
    using Mqtt::Client::Client;
    using Mqtt::Client::clientInit;
    using Mqtt::Client::onNetworkError;
    using Mqtt::Client::onNetworkReceived;
    using Mqtt::Client::onPingTimeout;
    using Mqtt::Client::onTimerPingReq;
};

} // namespace TestSupport

#endif // TESTS_HARNESS_EXPOSEDCLIENT_H
