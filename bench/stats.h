#ifndef BENCH_STATS_H
#define BENCH_STATS_H

#include <QString>
#include <QVector>

double median(QVector<double> values);
// Nearest-rank percentile, p in (0, 100].
double percentile(QVector<double> values, double p);
double minimum(const QVector<double> &values);
double maximum(const QVector<double> &values);

// Whole numbers with thousands separators: 612345 -> "612,345".
QString grouped(double value);

// One row of the result table: figure, ours, reference, ratio, target.
void printRow(const QString &figure, const QString &ours, const QString &reference,
              const QString &ratio, const QString &target);

#endif // BENCH_STATS_H
