// What a watched run takes from the lock calls rather than from the lines.
//
// A line is written before its call and after its return, so the order of
// the lines can differ from the order in which the lock saw the calls. The
// probe's "late:50" forces the difference: the writer writes its request
// line during main's read hold of iteration 50, but makes the request only
// once main's read of iteration 51 has been granted. By the lines, main's
// next read overtook a waiting writer; by the calls, the writer asked during
// main's hold of iteration 51 and was served at its release, as this
// platform's lock serves a waiting writer. Unwatched, the run does not claim
// the overtaking that its lines seem to show.
#include "child.hpp"
#include "report_files.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::run_child;

child_result late_request(const std::vector<std::string> &report_options)
{
    const std::string log = report_files::temp_path("late.log");
    child_options options;
    options.environment = {"RWLOCK_PROBE_WRITER_AT=late:50", "RWLOCK_PROBE_LOG=" + log};
    std::vector<std::string> command{RWLOCK_REPORT, "--run", "--preload", RWLOCK_PROBE};
    command.insert(command.end(), report_options.begin(), report_options.end());
    child_result r = run_child(command, options);
    std::remove(log.c_str());
    return r;
}

TEST(WatchedRun, JudgesThePolicyByTheLocksOwnGrants)
{
    const child_result unwatched = late_request({});
    EXPECT_EQ(unwatched.exit_status, 0) << describe_end(unwatched) << unwatched.err;
    EXPECT_NE(unwatched.out.find("\nwriter asked: in iteration 50, while main held its read lock\n"
                                 "policy: reader served after the writer's request line\n"
                                 "by the lines alone: "),
              std::string::npos)
        << unwatched.out;
    EXPECT_EQ(unwatched.out.find("reader served while the writer waited"), std::string::npos)
        << unwatched.out;

    const child_result watched = late_request({"--watch"});
    EXPECT_EQ(watched.exit_status, 0) << describe_end(watched) << watched.err;
    EXPECT_NE(watched.out.find("\nwriter asked: in iteration 51, while main held its read lock\n"
                               "policy: writer served first\n"),
              std::string::npos)
        << watched.out;
    EXPECT_NE(watched.out.find("\nseen by the watch: "), std::string::npos) << watched.out;
    EXPECT_NE(watched.out.find("\nmain's read requests granted while the writer waited: 0\n"),
              std::string::npos)
        << watched.out;
}

} // namespace
