#pragma once

// QCOMPARE cannot take JSON values (they convert to almost anything); this compares
// them and prints both sides on a mismatch.

#include "utils/json.h"

#include <QTest>

#define KORVEL_COMPARE_JSON(actual, expected)                                                         \
    do {                                                                                             \
        const ::korvel::Json korvelActual_ = (actual);                                               \
        const ::korvel::Json korvelExpected_ = (expected);                                           \
        QVERIFY2(korvelActual_ == korvelExpected_,                                                   \
                 qPrintable(QStringLiteral("actual %1, expected %2")                                  \
                                .arg(::korvel::dumpJson(korvelActual_), ::korvel::dumpJson(korvelExpected_)))); \
    } while (false)
