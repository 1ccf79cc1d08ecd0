/*
 * Builds a client identifier from up to 17 station characters and 6 random ones, so even an empty
 * station gives a valid one.
 */
#include "agent/clientid.h"

#include <QRandomGenerator>
#include <QVector>

namespace {

const char alphabet[] = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
// Less the terminating NUL, 63 - 1 = 62, or the random part could pick it.
constexpr int alphabetSize = int(sizeof alphabet) - 1;
constexpr char replacement = 'x';

bool allowed(uint codePoint)
{
    // ASCII ranges only: a Cyrillic letter is refused too.
    return (codePoint >= '0' && codePoint <= '9') || (codePoint >= 'a' && codePoint <= 'z')
        || (codePoint >= 'A' && codePoint <= 'Z');
}

} // namespace

QString stationClientId(const QString &station)
{
    QString id;
    // By code point, so that a character outside the BMP becomes one 'x'.
    for (const uint codePoint : station.toUcs4()) {
        // Stops at 23 - 6 = 17, leaving room for the random part.
        if (id.size() == MaxClientIdLength - ClientIdRandomLength)
            break;
        id += allowed(codePoint) ? QChar(codePoint) : QChar(QLatin1Char(replacement));
    }
    QRandomGenerator *random = QRandomGenerator::system();
    for (int i = 0; i < ClientIdRandomLength; ++i)
        id += QLatin1Char(alphabet[random->bounded(alphabetSize)]);
    return id;
}
