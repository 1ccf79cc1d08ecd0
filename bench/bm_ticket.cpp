// The ticket path inside the agent, step by step up to the hand-off to the
// print system: composition from a request, layout on the ticket paper, and
// rendering to PDF, which is what the CUPS print engine hands to CUPS.

#include "settings/settings.h"
#include "tests/harness/defaultpaper.h"
#include "tests/harness/ticketrequest.h"
#include "ticket/print.h"
#include "ticket/ticketdocument.h"
#include "ticket/ticketlayout.h"

#include <QByteArray>
#include <QPrinter>
#include <QSizeF>
#include <QTextDocument>

#include <benchmark/benchmark.h>

namespace {

const QByteArray Request = TestSupport::cashier17();

// Composes one ticket per iteration, then runs step on it. An empty template
// path selects the built-in template, as on a fresh install.
template<typename Step>
void composeEach(benchmark::State &state, Step step)
{
    Print print;
    for (auto _ : state) {
        if (print.setPage(Request, QString())) {
            state.SkipWithError("setPage failed");
            return;
        }
        step(print);
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_ComposeTicket(benchmark::State &state)
{
    composeEach(state, [](Print &print) { benchmark::DoNotOptimize(print.page.size()); });
}

void BM_ComposeAndLayout(benchmark::State &state)
{
    Utils settings;
    TestSupport::setDefaultPaper(settings);
    QPrinter printer(QPrinter::HighResolution);
    printer.setOutputFormat(QPrinter::PdfFormat);
    applyTicketPaper(printer, settings);
    const QSizeF pagePoints = ticketPaperSize(printer, QPrinter::Point);

    composeEach(state, [&](Print &print) {
        TicketDocument document;
        layoutTicket(document, print.page, pagePoints, settings);
        // pageCount() runs the layout to the end.
        benchmark::DoNotOptimize(document.pageCount());
    });
}

// Print::print with PDF output to /dev/null instead of the native CUPS output:
// a fresh printer (with its default-printer lookup) and document per ticket,
// as the agent does, everything except the final cupsPrintFile.
void BM_ComposeLayoutRender(benchmark::State &state)
{
    Utils settings;
    TestSupport::setDefaultPaper(settings);
    composeEach(state, [&](Print &print) {
        TicketDocument document;
        QPrinter printer(QPrinter::HighResolution);
        printer.setOutputFormat(QPrinter::PdfFormat);
        printer.setOutputFileName(QStringLiteral("/dev/null"));
        printer.setCopyCount(1);
        printer.setPrintRange(QPrinter::CurrentPage);
        applyTicketPaper(printer, settings);
        layoutTicket(document, print.page, ticketPaperSize(printer, QPrinter::Point), settings);
        document.print(&printer);
    });
}

} // namespace

BENCHMARK(BM_ComposeTicket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeAndLayout)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeLayoutRender)->Unit(benchmark::kMillisecond);
