/*
 * Keeps a table from test name to test body, filled during static initialisation and read by the
 * generated main.
 */
#include "support/test_batch.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

namespace korvel::testing {

namespace {

std::map<std::string, BatchedTestMain>& batchedTests()
{
    // Built at the first call, so a registration from another unit's static initialiser cannot
    // come before the map exists.
    static std::map<std::string, BatchedTestMain> tests;
    return tests;
}

} // namespace

bool registerBatchedTest(const char* name, BatchedTestMain main)
{
    if (!batchedTests().emplace(name, main).second) {
        std::fprintf(stderr, "Two tests of one batch are named %s.\n", name);
        std::abort();
    }
    return true;
}

int runBatchedTest(const char* name, int argc, char* argv[])
{
    const auto found = batchedTests().find(name);
    if (found == batchedTests().end()) {
        std::fprintf(stderr, "No test %s in this program.\n", name);
        return 1;
    }
    return found->second(argc, argv);
}

} // namespace korvel::testing
