# What the benchmark's Python peers share: the command line, the station's
# topic on the broker, the request's fields and the lines bench-driver reads:
# "ready" once subscribed, then "job CLIENT_ID QUEUE-ID EPOCH_MS" for every
# job CUPS accepted (EPOCH_MS: when printFile returned), or
# "refused CLIENT_ID REASON".
import argparse, json, signal, sys, time

import cups
import paho.mqtt.client as mqtt


def arguments(extra=(), optional=()):
    parser = argparse.ArgumentParser()
    for name in ("host", "port", "user", "password", "topic", "queue") + tuple(extra):
        parser.add_argument("--" + name, required=True)
    for name, kind, default in optional:
        parser.add_argument("--" + name, type=kind, default=default)
    args = parser.parse_args()
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    return args


def serve(args, print_ticket):
    """Prints every request on the topic: print_ticket(title, number, now)
    returns the file to hand to CUPS."""
    connection = cups.Connection()

    def on_connect(client, userdata, flags, rc):
        client.subscribe(args.topic, 0)

    def on_subscribe(client, userdata, mid, granted):
        print("ready", flush=True)

    def on_message(client, userdata, message):
        try:
            data = json.loads(message.payload).get("data", {})
        except ValueError:
            data = {}
        number = str(data.get("property", {}).get("client_id", ""))
        path = print_ticket(str(data.get("title", "")), number, time.localtime())
        try:
            job = connection.printFile(args.queue, path, "ticket " + number, {})
            print("job %s %s-%d %d" % (number, args.queue, job, time.time() * 1000), flush=True)
        except cups.IPPError as error:
            print("refused %s %s" % (number, error), flush=True)

    client = mqtt.Client(protocol=mqtt.MQTTv31)
    client.username_pw_set(args.user, args.password)
    client.on_connect, client.on_subscribe, client.on_message = on_connect, on_subscribe, on_message
    client.connect(args.host, int(args.port), keepalive=60)
    client.loop_forever()
