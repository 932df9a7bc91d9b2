// Proves that each checker of this build reports the fault it exists for.
//
// A checker that stays silent passes every run, so a clean sanitizer or
// valgrind stage means something only if the same checker, with the same
// settings, fails a program that has the fault. Each row runs one fixture with
// one fault under the checker of this build (CHECKER_BUILD: "thread",
// "address" or "valgrind") and expects the checker's report on stderr and its
// failing exit status. ThreadSanitizer's settings come from the environment
// the suite runs in, as they do for the rest of the suite.

#include "child.hpp"
#include "row_name.hpp"
#include "valgrind_command.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace
{

struct fault {
    const char *name;  // Checker_Fault
    const char *build; // the CHECKER_BUILD whose checker this is
    const char *tool;  // the valgrind tool, or nullptr for a sanitizer
    std::vector<std::string> fixture;
    int status;
    const char *report;
};
void PrintTo(const fault &row, std::ostream *os)
{
    *os << row.name;
}

// Exit statuses: ThreadSanitizer's default exitcode, and the 1 with which
// AddressSanitizer ends a run (UBSan's reports too, built not to recover).
constexpr int tsan_status = 66;
constexpr int asan_status = 1;

const fault faults[] = {
    {"ThreadSanitizer_DataRace",
     "thread",
     nullptr,
     {PLAIN_VARIABLE_RACE},
     tsan_status,
     "WARNING: ThreadSanitizer: data race"},
    {"ThreadSanitizer_DestroyWriteHeld",
     "thread",
     nullptr,
     {DESTROY_HELD_LOCK, "write"},
     tsan_status,
     "WARNING: ThreadSanitizer: destroy of a locked mutex"},
    {"AddressSanitizer_HeapOverflow",
     "address",
     nullptr,
     {HEAP_OVERFLOW},
     asan_status,
     "ERROR: AddressSanitizer: heap-buffer-overflow"},
    {"UndefinedBehaviorSanitizer_SignedOverflow",
     "address",
     nullptr,
     {SIGNED_OVERFLOW},
     asan_status,
     "runtime error: signed integer overflow"},
    {"Helgrind_DataRace",
     "valgrind",
     "helgrind",
     {PLAIN_VARIABLE_RACE},
     valgrind::error_status,
     "Possible data race"},
    {"Helgrind_DestroyReadHeld",
     "valgrind",
     "helgrind",
     {DESTROY_HELD_LOCK, "read"},
     valgrind::error_status,
     "pthread_rwlock_destroy of a locked mutex"},
    {"Helgrind_DestroyWriteHeld",
     "valgrind",
     "helgrind",
     {DESTROY_HELD_LOCK, "write"},
     valgrind::error_status,
     "pthread_rwlock_destroy of a locked mutex"},
    {"Helgrind_ThreadExitsHoldingALock",
     "valgrind",
     "helgrind",
     {THREAD_EXITS_HOLDING_LOCK},
     valgrind::error_status,
     "Exiting thread still holds 1 lock"},
    {"Drd_DataRace",
     "valgrind",
     "drd",
     {PLAIN_VARIABLE_RACE},
     valgrind::error_status,
     "Conflicting"},
    {"Drd_DestroyReadHeld",
     "valgrind",
     "drd",
     {DESTROY_HELD_LOCK, "read"},
     valgrind::error_status,
     "Destroying locked rwlock"},
    {"Drd_DestroyWriteHeld",
     "valgrind",
     "drd",
     {DESTROY_HELD_LOCK, "write"},
     valgrind::error_status,
     "Destroying locked rwlock"},
};

std::vector<fault> faults_of_this_build()
{
    std::vector<fault> rows;
    for (const fault &row : faults) {
        if (std::strcmp(row.build, CHECKER_BUILD) == 0) {
            rows.push_back(row);
        }
    }
    return rows;
}

class CheckerFires : public testing::TestWithParam<fault>
{
};

TEST_P(CheckerFires, OnItsFault)
{
    const fault &row = GetParam();
    const std::vector<std::string> command =
        row.tool == nullptr ? row.fixture : valgrind::command(row.tool, row.fixture);
    const test_support::child_result child = test_support::run_child(command);
    EXPECT_EQ(child.exit_status, row.status) << test_support::describe_end(child);
    EXPECT_NE(child.err.find(row.report), std::string::npos) << child.err;
}

INSTANTIATE_TEST_SUITE_P(Fixtures, CheckerFires, testing::ValuesIn(faults_of_this_build()),
                         test_support::row_name<fault>);

} // namespace
