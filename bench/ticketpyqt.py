#!/usr/bin/python3
# The agent's job done in PyQt5, for bench-driver's ticket comparison: the
# same request topic, the built-in template filled in and laid out with
# QTextDocument on 80 x 130 mm with a 22 pt margin (shrunk onto one page when
# too tall), written as a PDF with QPdfWriter (vectors, or with --resolution
# a 1-bit bitmap of that many dots per inch) and handed to CUPS with pycups
# (ticketpeer.py: the topic, the request and the lines for bench-driver).
import html, os, shutil, sys, tempfile, time

os.environ.setdefault("QT_QPA_PLATFORM", "offscreen")
from PyQt5.QtCore import QMarginsF, QRectF, QSizeF, Qt
from PyQt5.QtGui import (QGuiApplication, QImage, QPageLayout, QPageSize, QPainter, QPdfWriter,
                         QTextDocument)

import ticketpeer

args = ticketpeer.arguments(extra=("template", "logo"), optional=(("resolution", int, 0),))
app = QGuiApplication([sys.argv[0]])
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


def print_ticket(title, number, now):
    text = (template.replace("_SERVICE_", html.escape(title))
            .replace("_NUMBER_", html.escape(number))
            .replace("_DATE_", time.strftime("%d.%m.%Y", now))
            .replace("_TIME_", time.strftime("%H:%M:%S", now)))
    write_pdf(lay_out(text), "ticket " + number)
    return pdf_path


try:
    ticketpeer.serve(args, print_ticket)
finally:
    shutil.rmtree(station, ignore_errors=True)
