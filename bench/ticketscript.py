#!/usr/bin/python3
# What a user might write instead of the agent, for bench-driver's ticket
# comparison: subscribe to the station's topic, fill the ticket's fields from
# each JSON request and hand the text to CUPS with pycups' printFile.
# Writes "ready" once subscribed, then "job CLIENT_ID QUEUE-ID EPOCH_MS" for
# every job CUPS accepted (EPOCH_MS: when printFile returned), or
# "refused CLIENT_ID REASON".
import argparse, json, os, signal, sys, tempfile, time

import cups
import paho.mqtt.client as mqtt

parser = argparse.ArgumentParser()
for name in ("host", "port", "user", "password", "topic", "queue"):
    parser.add_argument("--" + name, required=True)
args = parser.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

connection = cups.Connection()
spool = tempfile.NamedTemporaryFile(prefix="ticket-", suffix=".txt", delete=False)
spool.close()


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
    now = time.localtime()
    text = "%s\n\n%s\n\n%s %s\n" % (data.get("title", ""), number,
                                    time.strftime("%d.%m.%Y", now), time.strftime("%H:%M:%S", now))
    with open(spool.name, "w", encoding="utf-8") as out:
        out.write(text)
    try:
        job = connection.printFile(args.queue, spool.name, "ticket " + number, {})
        print("job %s %s-%d %d" % (number, args.queue, job, time.time() * 1000), flush=True)
    except cups.IPPError as error:
        print("refused %s %s" % (number, error), flush=True)


client = mqtt.Client(protocol=mqtt.MQTTv31)
client.username_pw_set(args.user, args.password)
client.on_connect, client.on_subscribe, client.on_message = on_connect, on_subscribe, on_message
client.connect(args.host, int(args.port), keepalive=60)
try:
    client.loop_forever()
finally:
    os.unlink(spool.name)
