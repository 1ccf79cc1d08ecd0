#ifndef TESTS_HARNESS_CONNECTCLIENT_H
#define TESTS_HARNESS_CONNECTCLIENT_H

namespace Mqtt {
class Client;
}

namespace TestSupport {

// Connects a client that clientInit() pointed at its broker and runs the
// event loop until the broker's CONNACK lets it in: true then; false on the
// client's first error or once timeoutMs have passed.
bool connectClient(Mqtt::Client &client, int timeoutMs = 5000);

} // namespace TestSupport

#endif // TESTS_HARNESS_CONNECTCLIENT_H
