/*
 * Reduces samples to single figures and writes them as Markdown table rows to standard output. The
 * reductions return 0 for an empty list.
 */
#include "bench/stats.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

double median(QVector<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values.at(n / 2) : (values.at(n / 2 - 1) + values.at(n / 2)) / 2;
}

double percentile(QVector<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    // For p = 50 and five values the rank is ceil(2.5) = 3, so index 2; the bound keeps an
    // out-of-range p inside the list.
    const int rank = int(std::ceil(p / 100.0 * values.size()));
    return values.at(qBound(0, rank - 1, values.size() - 1));
}

double minimum(const QVector<double> &values)
{
    return values.isEmpty() ? 0 : *std::min_element(values.begin(), values.end());
}

double maximum(const QVector<double> &values)
{
    return values.isEmpty() ? 0 : *std::max_element(values.begin(), values.end());
}

QString grouped(double value)
{
    QString digits = QString::number(qint64(std::llround(std::fabs(value))));
    // Goes from right to left so that a comma never shifts the positions still to come: 1234567,
    // 1234,567, 1,234,567.
    for (int i = digits.size() - 3; i > 0; i -= 3)
        digits.insert(i, QLatin1Char(','));
    return value < 0 ? QLatin1Char('-') + digits : digits;
}

void printRow(const QString &figure, const QString &ours, const QString &reference,
              const QString &ratio, const QString &target)
{
    const QString row = QStringLiteral("| %1 | %2 | %3 | %4 | %5 |\n")
                            .arg(figure, ours, reference, ratio, target);
    std::fputs(row.toUtf8().constData(), stdout);
    // Flushed so that a row shows at once even when output goes to a pipe.
    std::fflush(stdout);
}
