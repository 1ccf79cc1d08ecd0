/*
 * Fills the data table of the running test function with shared paper sizes, covering the unit
 * codes 0 to 6.
 */
#include "tests/harness/defaultpaper.h"

#include <QTest>

namespace TestSupport {

void addPaperRows()
{
    // Columns come before rows: each row streams its four ints in this order, and Qt Test asserts
    // on a wrong type.
    QTest::addColumn<int>("units");
    QTest::addColumn<int>("width");
    QTest::addColumn<int>("height");
    QTest::addColumn<int>("orientation");

    QTest::newRow("80 x 130 mm portrait") << 0 << 80 << 130 << 0;
    QTest::newRow("80 x 130 mm landscape") << 0 << 80 << 130 << 1;
    QTest::newRow("A4 in mm, a named size") << 0 << 210 << 297 << 0;
    QTest::newRow("points") << 1 << 226 << 368 << 0;
    QTest::newRow("inches") << 2 << 3 << 5 << 0;
    QTest::newRow("inches, landscape") << 2 << 3 << 5 << 1;
    QTest::newRow("picas") << 3 << 20 << 30 << 0;
    QTest::newRow("didot") << 4 << 200 << 300 << 0;
    QTest::newRow("cicero") << 5 << 20 << 30 << 0;
    QTest::newRow("device pixels") << 6 << 3780 << 6142 << 0;
}

} // namespace TestSupport
