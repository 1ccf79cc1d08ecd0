// The ticket path inside the agent, step by step up to the hand-off to the
// print system: composition from a request, layout on the ticket paper, and
// rendering to the PDF that is handed to CUPS.

#include "settings/settings.h"
#include "tests/harness/defaultpaper.h"
#include "tests/harness/ticketrequest.h"
#include "ticket/print.h"
#include "ticket/ticketdocument.h"
#include "ticket/ticketjob.h"
#include "ticket/ticketlayout.h"
#include "ticket/ticketoutcome.h"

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

// The agent's rendering: printTicket with PDF output, the same layout, fit
// and PDF as a queue gets, everything except the submission to CUPS.
void BM_ComposeLayoutRender(benchmark::State &state)
{
    Utils settings;
    TestSupport::setDefaultPaper(settings);
    for (auto _ : state) {
        const TicketJob job = composeTicket(Request, QString());
        const TicketOutcome outcome = printTicket(job, settings, TicketPrinter::Pdf);
        if (outcome.pdf.isEmpty()) {
            state.SkipWithError("no PDF");
            return;
        }
        benchmark::DoNotOptimize(outcome.pdf.size());
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_ComposeTicket)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeAndLayout)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ComposeLayoutRender)->Unit(benchmark::kMillisecond);
