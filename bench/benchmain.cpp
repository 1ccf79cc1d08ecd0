// In-process benchmarks: frame assembly and encoding of the MQTT client, and
// the ticket path up to the hand-off to the print system.

#include "tests/harness/cupsqueue.h"

#include <QGuiApplication>
#include <QtGlobal>

#include <cstdio>

#include <benchmark/benchmark.h>

namespace {

// The composer logs every step; the benchmarks measure the work, not the
// log sink, so the formatted messages are dropped here.
void discardMessage(QtMsgType, const QMessageLogContext &, const QString &) { }

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    qInstallMessageHandler(discardMessage);

    // Text layout needs the font database of a GUI application.
    int qtArgc = 1;
    QGuiApplication app(qtArgc, argv);

    // The printer lookup of every ticket finds a queue with a PPD, as a
    // driver-backed ticket printer has; one of its own unless PRINTER names one.
    TestSupport::CupsNullQueue queue(QStringLiteral("ta-bench-inprocess"));
    if (qEnvironmentVariableIsEmpty("PRINTER")) {
        if (queue.create())
            qputenv("PRINTER", queue.name().toLocal8Bit());
        else
            std::fprintf(stderr, "bench: no queue of its own (%s)\n",
                         qPrintable(queue.errorString()));
    }
    qunsetenv("LPDEST");

    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
