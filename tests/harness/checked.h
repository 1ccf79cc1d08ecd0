#ifndef TESTS_HARNESS_CHECKED_H
#define TESTS_HARNESS_CHECKED_H

#include <QTest>

// Runs a helper that reports its failures through QTest (QVERIFY, QCOMPARE
// in a void function); the calling test function stops there.
#define CHECKED(call)                                                                              \
    do {                                                                                           \
        call;                                                                                      \
        if (QTest::currentTestFailed())                                                            \
            return;                                                                                \
    } while (false)

#endif // TESTS_HARNESS_CHECKED_H
