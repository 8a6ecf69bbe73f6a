// Test programs built in batches: the sources of several tests of one area are compiled
// as one unit, so the Qt, QCoro and JSON headers and their templates are parsed and
// generated once per batch instead of once per test. Each test keeps its own program
// (its name, its process, its application name): the batch's objects are linked into
// each, and the program's generated main runs only its own test.
//
// The batch's unit includes this header first, then every header its sources include,
// then each source inside a namespace of its own, so helpers of two tests never meet.
// QTEST_MAIN and its kin become a registration of the same body (application set-up,
// test object, source path, qExec) under the name the unit gives in KORVEL_BATCHED_TEST.
#pragma once

#include <QtTest/qtest.h>

namespace korvel::testing {

using BatchedTestMain = int (*)(int argc, char* argv[]);

// Called during static initialisation, once per test of the batch; a name given twice
// ends the program (two tests would share a main).
bool registerBatchedTest(const char* name, BatchedTestMain main);
// The generated main of each test program: runs the named test's body.
int runBatchedTest(const char* name, int argc, char* argv[]);

} // namespace korvel::testing

#undef QTEST_MAIN_WRAPPER
#define QTEST_MAIN_WRAPPER(TestObject, ...)                                                       \
    static int korvelBatchedMain(int argc, char* argv[])                                       \
    {                                                                                          \
        QT_PREPEND_NAMESPACE(QTest::Internal::callInitMain)<TestObject>();                    \
        __VA_ARGS__                                                                            \
        TestObject tc;                                                                         \
        QTEST_SET_MAIN_SOURCE_PATH                                                             \
        return QTest::qExec(&tc, argc, argv);                                                  \
    }                                                                                          \
    [[maybe_unused]] static const bool korvelBatchedTestRegistered =                           \
        ::korvel::testing::registerBatchedTest(KORVEL_BATCHED_TEST, &korvelBatchedMain);
