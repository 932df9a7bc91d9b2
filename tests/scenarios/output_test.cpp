// The program's standard output, when it cannot be written: the narration is
// the program's whole result, so a run that lost any of it must not end as a
// success. Each row sends the child's stdout somewhere that refuses it and
// expects one line on stderr that names the error, and exit status 2, whether
// the run was complete or its writer could not be started.

#include "child.hpp"
#include "narration.hpp"
#include "row_name.hpp"
#include "scratch.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <ostream>
#include <string>

namespace
{

using test_support::child_options;
using test_support::child_result;

struct lost_output {
    const char *name;
    const char *stdout_file; // nullptr: stdout closed
    bool writer_fails;       // the probe makes pthread_create fail
    const char *error;
};
void PrintTo(const lost_output &row, std::ostream *os)
{
    *os << row.name;
}

const lost_output lost_outputs[] = {
    {"DeviceFull", "/dev/full", false, "No space left on device"},
    {"Closed", nullptr, false, "Bad file descriptor"},
    {"DeviceFullAfterTheWriterFailed", "/dev/full", true, "No space left on device"},
};

class OutputLost : public testing::TestWithParam<lost_output>
{
};

TEST_P(OutputLost, IsAWriteErrorWithStatusTwo)
{
    const lost_output &row = GetParam();
    child_options options;
    if (row.stdout_file != nullptr) {
        options.stdout_file = row.stdout_file;
    } else {
        options.stdout_closed = true;
    }
    if (row.writer_fails) {
        options.environment = {test_support::preload({RWLOCK_WATCH, RWLOCK_PROBE}),
                               "RWLOCK_WATCH_LOG=/dev/null", "RWLOCK_PROBE_LOG=/dev/null",
                               "RWLOCK_PROBE_FAIL_CREATE=1"};
    }
    const child_result child = test_support::run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, 2) << test_support::describe_end(child);
    // A C library that drops the bytes of a failed write (musl) leaves nothing
    // to flush at the end and no error to name then; the message says only
    // "write error", as coreutils' does.
    EXPECT_THAT(child.err,
                testing::AnyOf(std::string("rwlock_exercise: write error: ") + row.error + "\n",
                               std::string("rwlock_exercise: write error\n")));
}

INSTANTIATE_TEST_SUITE_P(Ways, OutputLost, testing::ValuesIn(lost_outputs),
                         test_support::row_name<lost_output>);

// Fully buffered output to a file is flushed whole, and the check says
// nothing on stderr.
TEST(OutputWritten, ToAFileIsACompleteRun)
{
    const std::string file = test_support::scratch_path("output.txt");
    child_options options;
    options.stdout_file = file;
    const child_result child = test_support::run_child({RWLOCK_EXERCISE}, options);
    EXPECT_EQ(child.exit_status, 0) << test_support::describe_end(child);
    EXPECT_EQ(child.err, "");
    const std::string written = test_support::read_file(file);
    std::remove(file.c_str());
    const narration::result result = narration::check(written);
    EXPECT_FALSE(result.fault) << narration::describe(*result.fault);
}

} // namespace
