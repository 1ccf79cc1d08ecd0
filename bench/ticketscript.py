#!/usr/bin/python3
# What a user might write instead of the agent, for bench-driver's ticket
# comparison: subscribe to the station's topic, fill the ticket's fields from
# each JSON request and hand the text to CUPS with pycups' printFile
# (ticketpeer.py: the topic, the request and the lines for bench-driver).
import os, tempfile, time

import ticketpeer

args = ticketpeer.arguments()
spool = tempfile.NamedTemporaryFile(prefix="ticket-", suffix=".txt", delete=False)
spool.close()


def print_ticket(title, number, now):
    text = "%s\n\n%s\n\n%s %s\n" % (title, number, time.strftime("%d.%m.%Y", now),
                                    time.strftime("%H:%M:%S", now))
    with open(spool.name, "w", encoding="utf-8") as out:
        out.write(text)
    return spool.name


try:
    ticketpeer.serve(args, print_ticket)
finally:
    os.unlink(spool.name)
