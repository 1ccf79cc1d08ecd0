#!/usr/bin/python3
# The agent's job done in PyQt5, for bench-driver's ticket comparison: the
# same request topic, the built-in template filled in and laid out with
# QTextDocument on 80 x 130 mm with a 22 pt margin (shrunk onto one page when
# too tall), written as a PDF with QPdfWriter (vectors, or with --resolution
# a 1-bit bitmap of that many dots per inch) and handed to CUPS with pycups.
# Writes "ready" once subscribed, then "job CLIENT_ID QUEUE-ID EPOCH_MS" for
# every job CUPS accepted (EPOCH_MS: when printFile returned), or
# "refused CLIENT_ID REASON".
import argparse, html, json, os, shutil, signal, sys, tempfile, time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
import cups
import paho.mqtt.client as mqtt
from PyQt5.QtCore import QMarginsF, QRectF, QSizeF, Qt
from PyQt5.QtGui import (QGuiApplication, QImage, QPageLayout, QPageSize, QPainter, QPdfWriter,
                         QTextDocument)

parser = argparse.ArgumentParser()
for name in ("host", "port", "user", "password", "topic", "queue", "template", "logo"):
    parser.add_argument("--" + name, required=True)
parser.add_argument("--resolution", type=int, default=0)
args = parser.parse_args()
signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))

app = QGuiApplication([sys.argv[0]])
connection = cups.Connection()
# The template names its logo ./data/icon.svg, as on a station.
station = tempfile.mkdtemp(prefix="ticket-pyqt-")
os.makedirs(os.path.join(station, "data"))
shutil.copy(args.logo, os.path.join(station, "data", "icon.svg"))
os.chdir(station)
with open(args.template, encoding="utf-8-sig") as f:
    template = f.read()
pdf_path = os.path.join(station, "ticket.pdf")
paper_mm = QSizeF(80, 130)
paper_pt = QSizeF(80 / 25.4 * 72, 130 / 25.4 * 72)
margin = 22


def lay_out(text):
    document = QTextDocument()
    document.setHtml(text)
    document.setPageSize(paper_pt)
    document.setDocumentMargin(margin)
    if document.pageCount() > 1:
        # Too tall: the page (and margin) enlarged so that it prints shrunk onto one.
        scale = (paper_pt.height() - 2 * margin) / (document.size().height() - 2 * margin) * 0.98
        document.setPageSize(paper_pt / scale)
        document.setDocumentMargin(margin / scale)
    return document


def write_pdf(document, title):
    writer = QPdfWriter(pdf_path)
    writer.setTitle(title)
    writer.setPageLayout(QPageLayout(QPageSize(paper_mm, QPageSize.Millimeter), QPageLayout.Portrait,
                                     QMarginsF()))
    if not args.resolution:
        writer.setResolution(1200)
        document.print_(writer)
        return
    dots = QImage(round(80 / 25.4 * args.resolution), round(130 / 25.4 * args.resolution),
                  QImage.Format_RGB32)
    dots.fill(Qt.white)
    painter = QPainter(dots)
    painter.setRenderHints(QPainter.Antialiasing | QPainter.TextAntialiasing)
    page = document.pageSize()
    painter.scale(dots.width() / page.width(), dots.height() / page.height())
    document.drawContents(painter, QRectF(0, 0, page.width(), page.height()))
    painter.end()
    mono = dots.convertToFormat(QImage.Format_Mono, Qt.ThresholdDither)
    writer.setResolution(args.resolution)
    painter = QPainter(writer)
    painter.drawImage(QRectF(0, 0, writer.width(), writer.height()), mono)
    painter.end()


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
    text = (template.replace("_SERVICE_", html.escape(str(data.get("title", ""))))
            .replace("_NUMBER_", html.escape(number))
            .replace("_DATE_", time.strftime("%d.%m.%Y", now))
            .replace("_TIME_", time.strftime("%H:%M:%S", now)))
    write_pdf(lay_out(text), "ticket " + number)
    try:
        job = connection.printFile(args.queue, pdf_path, "ticket " + number, {})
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
    shutil.rmtree(station, ignore_errors=True)
