// Rows of the result table from bench-inprocess's JSON output (the medians
// of its repetitions).

#include "bench/commands.h"
#include "bench/stats.h"

#include <QFile>
#include <QHash>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <cstdio>

namespace {

// Median entries by benchmark name ("BM_x_median" -> "BM_x"), or the plain
// entries when the run had no repetitions.
QHash<QString, QJsonObject> medians(const QJsonArray &benchmarks)
{
    // Keyed by run name, so a benchmark's repetitions and its aggregates fall on one key and end
    // up as one entry.
    QHash<QString, QJsonObject> byName;
    for (const QJsonValue &value : benchmarks) {
        const QJsonObject entry = value.toObject();
        const QString runType = entry.value(QLatin1String("run_type")).toString();
        const QString aggregate = entry.value(QLatin1String("aggregate_name")).toString();
        // The other aggregates, such as mean or standard deviation, would otherwise take the
        // median's place under the same name.
        if (runType == QLatin1String("aggregate") && aggregate != QLatin1String("median"))
            continue;
        // The run name carries no aggregate suffix; where it is absent, the entry's full name has
        // to serve as the key.
        QString name = entry.value(QLatin1String("run_name")).toString();
        if (name.isEmpty())
            name = entry.value(QLatin1String("name")).toString();
        // A median replaces whatever is stored; a plain entry goes in only where nothing is yet.
        // With repetitions the first one holds the place until the median arrives, and a median
        // listed earlier is kept.
        if (runType == QLatin1String("aggregate") || !byName.contains(name))
            byName.insert(name, entry);
    }
    return byName;
}

// An absent or non-numeric field reads as 0, which micros() and the memcpy ratio turn into "n/a"
// instead of dividing by it.
double field(const QJsonObject &entry, const char *name)
{
    return entry.value(QLatin1String(name)).toDouble();
}

// Decimal gigabytes: 2500000000 gives "2.50 GB/s".
QString gbps(double bytesPerSecond)
{
    return QString::number(bytesPerSecond / 1e9, 'f', 2) + QStringLiteral(" GB/s");
}

// Decimal megabytes, rounded to whole ones by grouped(): 1234600000 gives "1,235 MB/s".
QString mbps(double bytesPerSecond)
{
    return grouped(bytesPerSecond / 1e6) + QStringLiteral(" MB/s");
}

QString perSecond(double rate)
{
    return grouped(rate) + QStringLiteral(" /s");
}

// Time per item in microseconds, from the items-per-second rate.
QString micros(const QJsonObject &entry)
{
    const double rate = field(entry, "items_per_second");
    // Times under 10 µs get two decimals, longer ones none: 250000 items per second give "4.00
    // µs", 2000 give "500 µs".
    return rate > 0 ? QString::number(1e6 / rate, 'f', rate > 1e5 ? 2 : 0) + QStringLiteral(" µs")
                    : QStringLiteral("n/a");
}

} // namespace

// Checks all results before printing the first row, so a failed run leaves no partial table.
// Returns 1 when the file can't be opened, a benchmark reports an error or a needed one is
// missing.
int inprocessRows(const Options &options)
{
    QFile file(options.text(QStringLiteral("json")));
    if (!file.open(QIODevice::ReadOnly)) {
        std::fprintf(stderr, "bench: no benchmark output in %s\n", qPrintable(file.fileName()));
        return 1;
    }
    // Malformed JSON or a missing key yields an empty array here, not an error; the check for
    // required names below then reports each of them and fails the run.
    const QJsonArray benchmarks = QJsonDocument::fromJson(file.readAll())
                                      .object()
                                      .value(QLatin1String("benchmarks"))
                                      .toArray();
    // A benchmark that failed gives no figure: the run fails with its reason
    // rather than print a row of zeros.
    int failed = 0;
    for (const QJsonValue &value : benchmarks) {
        const QJsonObject entry = value.toObject();
        if (!entry.value(QLatin1String("error_occurred")).toBool())
            continue;
        ++failed;
        std::fprintf(stderr, "bench: %s failed: %s\n",
                     qPrintable(entry.value(QLatin1String("name")).toString()),
                     qPrintable(entry.value(QLatin1String("error_message")).toString()));
    }
    const QHash<QString, QJsonObject> runs = medians(benchmarks);
    // Holds every name looked up further down, and has to stay in step with those lookups: value()
    // returns an empty object for an unknown name, and its rates would print as 0.
    for (const char *name :
         {"BM_FrameAssembly_1MiB", "BM_MemoryCopy_1MiBStream", "BM_FrameAssembly_64B",
          "BM_PublishEncode_1MiB", "BM_PublishEncode_64B", "BM_PublishDecode_64B",
          "BM_ComposeTicket", "BM_ComposeAndLayout", "BM_ComposeLayoutRender"}) {
        if (runs.contains(QLatin1String(name)))
            continue;
        ++failed;
        std::fprintf(stderr, "bench: %s gave no result in %s\n", name, qPrintable(file.fileName()));
    }
    // Tested after both loops, so that one run reports the failed and the missing benchmarks
    // together.
    if (failed)
        return 1;
    const QJsonObject large = runs.value(QStringLiteral("BM_FrameAssembly_1MiB"));
    const QJsonObject copy = runs.value(QStringLiteral("BM_MemoryCopy_1MiBStream"));
    const QJsonObject small = runs.value(QStringLiteral("BM_FrameAssembly_64B"));
    const QJsonObject encodeLarge = runs.value(QStringLiteral("BM_PublishEncode_1MiB"));
    const QJsonObject encodeSmall = runs.value(QStringLiteral("BM_PublishEncode_64B"));
    const QJsonObject decodeSmall = runs.value(QStringLiteral("BM_PublishDecode_64B"));
    const QJsonObject compose = runs.value(QStringLiteral("BM_ComposeTicket"));
    const QJsonObject layout = runs.value(QStringLiteral("BM_ComposeAndLayout"));
    const QJsonObject render = runs.value(QStringLiteral("BM_ComposeLayoutRender"));

    // The ratio sets assembly against plain copying: 3 GB/s beside a memcpy of 12 GB/s prints
    // 0.25.
    const double copyRate = field(copy, "bytes_per_second");
    printRow(QStringLiteral("frame assembly from the byte stream, 1 MiB PUBLISH packets"),
             gbps(field(large, "bytes_per_second")) + QStringLiteral(", ")
                 + perSecond(field(large, "items_per_second")) + QStringLiteral(" packets"),
             QStringLiteral("memcpy of the same stream ") + gbps(copyRate),
             copyRate > 0 ? QString::number(field(large, "bytes_per_second") / copyRate, 'f', 2)
                          : QStringLiteral("n/a"),
             QStringLiteral(">= 1 GB/s"));
    printRow(QStringLiteral("frame assembly from the byte stream, 64 B PUBLISH payloads"),
             mbps(field(small, "bytes_per_second")) + QStringLiteral(", ")
                 + perSecond(field(small, "items_per_second")) + QStringLiteral(" packets"),
             QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("—"));
    printRow(QStringLiteral("QoS 1 PUBLISH encoding (Mqtt::Frame writers + writeTo), 1 MiB / 64 B"),
             gbps(field(encodeLarge, "bytes_per_second")) + QStringLiteral(" / ")
                 + perSecond(field(encodeSmall, "items_per_second")) + QStringLiteral(" packets"),
             QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("—"));
    printRow(QStringLiteral("PUBLISH frame to Mqtt::Message, 64 B"),
             perSecond(field(decodeSmall, "items_per_second")), QStringLiteral("—"),
             QStringLiteral("—"), QStringLiteral("—"));
    // Each figure is printed as measured; no earlier stage is subtracted from a later one.
    printRow(QStringLiteral("ticket: composition / + layout / + PDF rendering, per ticket"),
             micros(compose) + QStringLiteral(" / ") + micros(layout) + QStringLiteral(" / ")
                 + micros(render),
             QStringLiteral("—"), QStringLiteral("—"), QStringLiteral("—"));
    return 0;
}

// A loopback TCP port that was free a moment ago, for the bench brokers.
