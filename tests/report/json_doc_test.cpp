// docs/report-json.md describes every field of rwlock_report's JSON, and no
// field that it does not write: its tables are held against real objects of
// a capture that breaks the rules, a watched run and a set of forced runs one
// of which breaks (tests/report/json_fields.py), each way. The check itself
// is proved on the page with a row taken out and with a row made up.
#include "child.hpp"
#include "report_files.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using report_files::temp_path;
using report_files::write_temp;
using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::run_child;

// The objects of the three reports, in files, made once for every test.
const std::vector<std::string> &objects()
{
    static const std::vector<std::string> files = [] {
        child_options options;
        options.timeout = std::chrono::milliseconds(60000);
        const auto object_of = [&](const std::string &name, std::vector<std::string> command,
                                   const std::string &input = "") {
            std::string file = temp_path(name + ".json");
            if (!input.empty()) {
                command.push_back(write_temp(name + ".txt", input));
            }
            command.insert(command.begin(), RWLOCK_REPORT);
            const child_result r = run_child(command, options);
            EXPECT_NE(r.out, "") << name << ": " << describe_end(r) << r.err;
            std::ofstream(file) << r.out;
            return file;
        };
        return std::vector<std::string>{
            object_of("capture", {"--format", "json"}, "[main] Exit\n"),
            object_of("watched", {"--format", "json", "--run", "--watch", "--tick", "4"}),
            "--many",
            object_of("schedules",
                      {"--format", "json", "--run", "--stall-limit", "1000", "--schedules",
                       "hold:6,gap:6", "--preload", BROKEN_LOCK_FAKE_READ_GRANT}),
        };
    }();
    return files;
}

child_result hold_against(const std::string &page)
{
    std::vector<std::string> command{PYTHON3, JSON_FIELDS, page};
    command.insert(command.end(), objects().begin(), objects().end());
    return run_child(command);
}

std::string page_text()
{
    std::ifstream page(REPORT_JSON_PAGE);
    std::stringstream text;
    text << page.rdbuf();
    return text.str();
}

TEST(ReportJsonPage, DescribesEveryFieldAndNoOther)
{
    const child_result r = hold_against(REPORT_JSON_PAGE);
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(ReportJsonPage, TheCheckFindsARowMissingAndARowMadeUp)
{
    std::string page = page_text();
    const std::string row = "| `summary.loop_ms` |";
    const std::size_t at = page.find(row);
    ASSERT_NE(at, std::string::npos);
    std::string missing = page;
    missing.erase(at, missing.find('\n', at) + 1 - at);
    const child_result without = hold_against(write_temp("page-without.md", missing));
    EXPECT_EQ(without.exit_status, 1) << describe_end(without);
    EXPECT_NE(without.out.find("not documented: summary.loop_ms\n"), std::string::npos)
        << without.out;

    std::string made_up = page;
    made_up.insert(at, "| `summary.made_up_ms` | number | a field no report writes |\n");
    const child_result with = hold_against(write_temp("page-with.md", made_up));
    EXPECT_EQ(with.exit_status, 1) << describe_end(with);
    EXPECT_NE(with.out.find("documented but in no object: summary.made_up_ms\n"), std::string::npos)
        << with.out;
}

} // namespace
