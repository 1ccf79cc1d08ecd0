#ifndef TESTS_HARNESS_CONNECTCLIENT_H
#define TESTS_HARNESS_CONNECTCLIENT_H

namespace Mqtt {
class Client;
}

namespace TestSupport {

class FakeBroker;

// Connects a client that clientInit() pointed at its broker and runs the
// event loop until the broker's CONNACK lets it in: true then; false on the
// client's first error or once timeoutMs have passed.
bool connectClient(Mqtt::Client &client, int timeoutMs = 5000);
// The same towards a fake broker that listens and answers the handshake
// (answerHandshake, as the caller set it): clientInit on loopback, then
// connectClient; what the broker received until then is cleared.
bool connectClient(Mqtt::Client &client, FakeBroker &broker, int timeoutMs = 5000);

} // namespace TestSupport

#endif // TESTS_HARNESS_CONNECTCLIENT_H
