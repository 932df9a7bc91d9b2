// rwlock_report's documents for test harnesses and CI servers, read by the
// consumers themselves: --format tap by TAP::Parser, the reader that prove
// uses (tap_facts.pl), and by prove running a .t wrapper on the catalogue of
// locks; --format junit by xmllint against the JUnit schema the tests keep
// (junit.xsd) and by Python's XML reader (junit_facts.py), counts and all.
// Any input, the hostile narrations of the JSON's tests among them, gives a
// well-formed document with the text's verdict, exit status and diagnostic.
#include "child.hpp"
#include "forced_sets.hpp"
#include "narration.hpp"
#include "narrations.hpp"
#include "report_files.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <string>
#include <vector>

namespace
{

using forced_sets::names_of_all;
using report_files::temp_path;
using report_files::write_temp;
using test_narrations::join;
using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::run_child;

// Ten times a forced set's longest run here (a set whose lock stalls six of
// its schedules for 1 s each, two at a time).
constexpr std::chrono::milliseconds campaign_bound{100000};

// A document's facts by name, as its reader wrote them; a name that comes
// again (a diagnostic, a parse error) keeps each value.
using facts = std::multimap<std::string, std::string>;

std::string value(const facts &f, const std::string &name)
{
    const auto found = f.find(name);
    return found == f.end() ? "(none)" : found->second;
}

std::vector<std::string> values(const facts &f, const std::string &name)
{
    std::vector<std::string> all;
    for (auto [at, end] = f.equal_range(name); at != end; ++at) {
        all.push_back(at->second);
    }
    return all;
}

std::string dump(const facts &f)
{
    std::string text;
    for (const auto &[name, v] : f) {
        text.append(name).append("=").append(v).append("\n");
    }
    return text;
}

child_result report(std::vector<std::string> args, const child_options &options = {})
{
    args.insert(args.begin(), RWLOCK_REPORT);
    return run_child(args, options);
}

child_options campaign_options()
{
    child_options options;
    options.timeout = campaign_bound;
    return options;
}

std::vector<facts> read_facts(const std::vector<std::string> &reader,
                              const std::vector<std::string> &files)
{
    std::vector<facts> out;
    for (const auto &found : report_files::facts_of(reader, files)) {
        out.emplace_back(found.begin(), found.end());
    }
    return out;
}

std::vector<facts> read_tap(const std::vector<std::string> &files)
{
    return read_facts({PERL, TAP_FACTS}, files);
}

std::vector<facts> read_junit(const std::vector<std::string> &files)
{
    return read_facts({PYTHON3, JUNIT_FACTS}, files);
}

// A value as tap_facts.pl writes the bytes TAP's reader gave back.
std::string tap_shown(const std::string &bytes)
{
    std::string out;
    for (const char c : bytes) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '\n') {
            out += "\\n";
        } else if (byte < 0x20 || byte == 0x7f) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

// A JSON string of printable ASCII, as junit_facts.py writes a value.
std::string json_string(const std::string &ascii)
{
    std::string out = "\"";
    for (const char c : ascii) {
        out += c == '"' || c == '\\' ? std::string("\\") + c
               : c == '\n'           ? "\\n"
                                     : std::string(1, c);
    }
    return out + "\"";
}

// xmllint's word on a document against the JUnit schema: "" when valid.
std::string schema_problems(const std::string &file)
{
    const child_result r = run_child({XMLLINT, "--noout", "--schema", JUNIT_SCHEMA, file});
    return r.exit_status == 0 ? "" : describe_end(r) + "\n" + r.err;
}

// The message of a diagnostic "rwlock_report: SOURCE: MESSAGE" on the first
// line of standard error.
std::string diagnostic_message(const std::string &err, const std::string &source)
{
    const std::string prefix = "rwlock_report: " + narration::printable(source) + ": ";
    const std::string first = err.substr(0, err.find('\n'));
    EXPECT_EQ(first.rfind(prefix, 0), 0U) << err;
    return first.rfind(prefix, 0) == 0 ? first.substr(prefix.size()) : first;
}

// --- any input ---------------------------------------------------------------

TEST(ReportFormats, AnyNarrationGivesWellFormedTapAndJunitWithTheTextsVerdict)
{
    std::vector<test_narrations::named_input> inputs = test_narrations::inputs_of_every_kind();
    inputs.push_back({"main's end first", "[main] Exit\n"});
    std::vector<std::string> files;
    std::vector<child_result> texts;
    std::map<std::string, std::vector<std::string>> outputs; // by format
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        files.push_back(write_temp("input." + std::to_string(i), inputs[i].text));
        texts.push_back(report({files[i]}));
        for (const char *format : {"tap", "junit"}) {
            const child_result r = report({"--format", format, files[i]});
            EXPECT_EQ(r.exit_status, texts[i].exit_status) << inputs[i].name << ": " << r.err;
            EXPECT_EQ(r.err, texts[i].err) << inputs[i].name << " in " << format;
            const std::string out = write_temp("output." + std::to_string(i) + "." + format, r.out);
            outputs[format].push_back(out);
        }
    }
    const std::vector<std::string> &junits = outputs["junit"];
    const std::vector<facts> tap = read_tap(outputs["tap"]);
    const std::vector<facts> junit = read_junit(junits);
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string &name = inputs[i].name;
        const bool broke = texts[i].exit_status == 1;
        const facts &t = tap[i];
        EXPECT_EQ(t.count("parse_error"), 0U) << name << ":\n" << dump(t);
        EXPECT_EQ(value(t, "plan"), "1..1") << name;
        EXPECT_EQ(value(t, "tests_run"), "1") << name;
        EXPECT_EQ(value(t, "failed"), broke ? "1" : "") << name;
        EXPECT_EQ(value(t, "point.1"), broke ? "not ok" : "ok") << name;
        EXPECT_EQ(value(t, "yaml.1.source"), tap_shown(files[i])) << name;
        EXPECT_EQ(value(t, "yaml.1.verdict"), broke ? "breaks" : "keeps") << name;
        const facts &j = junit[i];
        EXPECT_EQ(schema_problems(junits[i]), "") << name;
        EXPECT_EQ(value(j, "root"), "\"testsuites\"") << name;
        EXPECT_EQ(value(j, "cases"), "\"1\"") << name;
        EXPECT_EQ(value(j, "suite.tests"), "\"1\"") << name;
        EXPECT_EQ(value(j, "suite.failures"), broke ? "\"1\"" : "\"0\"") << name;
        EXPECT_EQ(value(j, "failures"), broke ? "\"1\"" : "\"0\"") << name;
        EXPECT_EQ(value(j, "suite.errors"), "\"0\"") << name;
        EXPECT_EQ(value(j, "errors"), "\"0\"") << name;
        if (!broke) {
            EXPECT_EQ(value(j, "case.0.out"),
                      json_string("policy: " + value(t, "yaml.1.policy") + "\n"))
                << name;
            continue;
        }
        // What standard error says, the points and the cases say.
        const std::string message = diagnostic_message(texts[i].err, files[i]);
        EXPECT_EQ(value(t, "yaml.1.kind"), "narration") << name;
        EXPECT_EQ(value(t, "yaml.1.message"), tap_shown(message)) << name;
        EXPECT_EQ(value(j, "case.0.failure.type"), "\"narration\"") << name;
        EXPECT_EQ(value(j, "case.0.failure.message"), json_string(message)) << name;
        // A line that came is shown as it came, made printable, however long.
        const std::string text = value(t, "yaml.1.text");
        EXPECT_LT(text.size(), 400U) << name;
        if (name == "main's end first") {
            EXPECT_EQ(value(t, "yaml.1.line"), "1");
            EXPECT_EQ(text, "[main] Exit");
            EXPECT_NE(value(j, "case.0.failure.text").find("\\nthe line: [main] Exit\\n"),
                      std::string::npos)
                << dump(j);
        } else if (name == "binary") {
            EXPECT_EQ(text, tap_shown(narration::printable(inputs[i].text.substr(0, 8))));
        } else if (name == "empty") {
            EXPECT_EQ(text, "~");
        }
    }
}

// A name that is not UTF-8, holds control bytes, a line end, a '#' or XML's
// markup breaks no line of TAP and no XML, and reads back: every byte in
// TAP's YAML, and in JUnit valid UTF-8 as it is, any other byte as U+00XX
// and the control bytes that XML cannot hold made printable.
TEST(ReportFormats, TheSourcesNameKeepsItsBytesAndBreaksNothing)
{
    const std::string file = write_temp("caf\xc3\xa9-\xff-\x1b[2J-\"q\\#<&>'\nx", "[main] Exit\n");
    const child_result tap = report({"--format", "tap", file});
    const child_result junit = report({"--format", "junit", file});
    EXPECT_EQ(tap.exit_status, 1) << tap.err;
    EXPECT_EQ(junit.exit_status, 1) << junit.err;
    const std::string junit_file = write_temp("odd-name.xml", junit.out);
    const facts t = read_tap({write_temp("odd-name.tap", tap.out)}).front();
    const facts j = read_junit({junit_file}).front();
    EXPECT_EQ(t.count("parse_error"), 0U) << dump(t);
    EXPECT_EQ(value(t, "tests_run"), "1") << tap.out;
    EXPECT_EQ(value(t, "yaml.1.source"), tap_shown(file));
    // The description holds the name as standard error shows it, its '#'
    // escaped so that no directive starts there.
    std::string described = narration::printable(file);
    described.replace(described.find('#'), 1, "\\#");
    EXPECT_EQ(value(t, "description.1"), tap_shown("- " + described + ": narration at line 1"));
    EXPECT_EQ(schema_problems(junit_file), "");
    const std::string folder = json_string(temp_path(""));
    EXPECT_EQ(value(j, "case.0.classname"),
              folder.substr(0, folder.size() - 1) +
                  "caf\\u00e9-\\u00ff-\\\\x1b[2J-\\\"q\\\\#<&>'\\nx\"")
        << dump(j);
}

// --- a single run ------------------------------------------------------------

TEST(ReportFormats, ASingleRunIsOnePointAndOneCase)
{
    child_options options;
    options.timeout = std::chrono::milliseconds(30000);
    struct row {
        const char *library;
        int status;
    };
    std::map<std::string, std::vector<std::string>> outputs; // by format
    for (const row &r :
         {row{BROKEN_LOCK_SOUND_WRITER_FIRST, 0}, row{BROKEN_LOCK_EXCLUSION_BROKEN, 1}}) {
        for (const char *format : {"tap", "junit"}) {
            const child_result made = report(
                {"--run", "--tick", "4", "--watch", "--preload", r.library, "--format", format},
                options);
            EXPECT_EQ(made.exit_status, r.status)
                << r.library << ": " << describe_end(made) << made.err;
            std::vector<std::string> &made_of_format = outputs[format];
            made_of_format.push_back(write_temp(
                "run." + std::to_string(made_of_format.size()) + "." + format, made.out));
        }
    }
    const std::vector<std::string> &junits = outputs["junit"];
    const std::vector<facts> tap = read_tap(outputs["tap"]);
    const std::vector<facts> junit = read_junit(junits);
    // The sound lock: a passing point and case that name the policy.
    EXPECT_EQ(value(tap[0], "point.1"), "ok") << dump(tap[0]);
    EXPECT_EQ(value(tap[0], "yaml.1.source"), tap_shown(RWLOCK_EXERCISE));
    EXPECT_NE(value(tap[0], "yaml.1.policy"), "(none)");
    EXPECT_EQ(value(tap[0], "yaml.1.kind"), "(none)");
    EXPECT_EQ(schema_problems(junits[0]), "");
    EXPECT_EQ(value(junit[0], "failures"), "\"0\"") << dump(junit[0]);
    EXPECT_EQ(value(junit[0], "case.0.out").rfind("\"policy: ", 0), 0U) << dump(junit[0]);
    // The broken one: the kind, its line and that line's text, each
    // thread's state and whose fault it is.
    const facts &t = tap[1];
    EXPECT_EQ(value(t, "point.1"), "not ok") << dump(t);
    EXPECT_TRUE(std::regex_match(value(t, "description.1"),
                                 std::regex("- .*: broken exclusion at line \\d+")))
        << dump(t);
    EXPECT_EQ(value(t, "yaml.1.kind"), "broken exclusion");
    EXPECT_TRUE(std::regex_match(value(t, "yaml.1.line"), std::regex("\\d+"))) << dump(t);
    EXPECT_TRUE(std::regex_match(value(t, "yaml.1.text"), std::regex("\\[(main|Thread)\\] .*")))
        << dump(t);
    EXPECT_TRUE(std::regex_search(value(t, "yaml.1.details"),
                                  std::regex("^main: .*\\\\nwriter: .*\\\\nwhose fault: the "
                                             "thread library's\\\\n$")))
        << dump(t);
    EXPECT_EQ(value(t, "yaml.1.policy"), "not judged, the run broke");
    const facts &j = junit[1];
    EXPECT_EQ(schema_problems(junits[1]), "");
    EXPECT_EQ(value(j, "suite.failures"), "\"1\"") << dump(j);
    EXPECT_EQ(value(j, "case.0.failure.type"), "\"broken exclusion\"");
    const std::string failure = value(j, "case.0.failure.text");
    for (const char *part : {"\\nthe line: [", "\\nmain: ", "\\nwriter: ",
                             "\\nwhose fault: the thread library's\\n"}) {
        EXPECT_NE(failure.find(part), std::string::npos) << part << " in " << failure;
    }
}

// --- many runs ---------------------------------------------------------------

// prove runs the wrapper a porter's prove job keeps: a sound lock passes
// and a broken one fails, its failed points naming their schedules. The
// window after a release is lost at gap:50 (the schedule that puts the
// writer's request there), as --schedules' own tests prove.
TEST(ReportFormats, ProvePassesASoundLockAndFailsABrokenOneBySchedule)
{
    const auto prove = [](const char *library) {
        child_options options = campaign_options();
        options.environment = {"RWLOCK_REPORT=" + std::string(RWLOCK_REPORT),
                               "RWLOCK_LIBRARY=" + std::string(library),
                               "RWLOCK_REPORT_OPTIONS=--stall-limit 1000"};
        return run_child({PROVE, "--failures", FORCED_SCHEDULES_T}, options);
    };
    const child_result sound = prove(BROKEN_LOCK_SOUND_WRITER_FIRST);
    EXPECT_EQ(sound.exit_status, 0) << describe_end(sound) << sound.out << sound.err;
    EXPECT_NE(sound.out.find("\nAll tests successful.\n"), std::string::npos) << sound.out;
    EXPECT_NE(sound.out.find("Tests=" + std::to_string(names_of_all().size()) + ","),
              std::string::npos)
        << sound.out;
    EXPECT_NE(sound.out.find("\nResult: PASS\n"), std::string::npos) << sound.out;
    const child_result broken = prove(BROKEN_LOCK_RELEASE_WINDOW);
    EXPECT_EQ(broken.exit_status, 1) << describe_end(broken) << broken.out << broken.err;
    EXPECT_TRUE(std::regex_search(
        broken.out, std::regex("\nnot ok \\d+ - gap:50 on 1 CPU: stall at line \\d+\n")))
        << broken.out;
    EXPECT_NE(broken.out.find("\nResult: FAIL\n"), std::string::npos) << broken.out;
    // The first break's diagnostic still goes to standard error, which prove
    // passes on; in-rdlock:50, which comes before gap:50, may be the first.
    EXPECT_TRUE(std::regex_search(
        broken.err, std::regex(": (in-rdlock:50 on [12] CPUs?|gap:50 on 1 CPU): line ")))
        << broken.err;
}

// The JUnit document of a forced set counts its cases, its failures and
// its errors as they are, names each case by its schedule and sums up the
// whole; the schedules before the first that breaks the lock pass.
TEST(ReportFormats, ASetsJunitCountsItsCasesAndItsFailures)
{
    const std::vector<std::string> names = names_of_all();
    std::vector<std::string> files;
    const char *const sound_then_broken[] = {BROKEN_LOCK_SOUND_WRITER_FIRST,
                                             BROKEN_LOCK_RELEASE_WINDOW};
    for (const char *library : sound_then_broken) {
        const child_result r = report({"--run", "--stall-limit", "1000", "--schedules", "all",
                                       "--preload", library, "--format", "junit"},
                                      campaign_options());
        EXPECT_EQ(r.exit_status, files.empty() ? 0 : 1) << describe_end(r) << r.err;
        files.push_back(write_temp("set." + std::to_string(files.size()) + ".xml", r.out));
    }
    const std::vector<facts> junit = read_junit(files);
    const std::string count = json_string(std::to_string(names.size()));
    for (std::size_t i = 0; i < files.size(); ++i) {
        const facts &j = junit[i];
        EXPECT_EQ(schema_problems(files[i]), "") << i;
        EXPECT_EQ(value(j, "suite.tests"), count) << dump(j);
        EXPECT_EQ(value(j, "suites.tests"), count);
        EXPECT_EQ(value(j, "cases"), count);
        EXPECT_EQ(value(j, "suite.failures"), value(j, "failures"));
        EXPECT_EQ(value(j, "suites.failures"), value(j, "failures"));
        EXPECT_EQ(value(j, "suite.errors"), "\"0\"");
        EXPECT_EQ(value(j, "errors"), "\"0\"");
        EXPECT_EQ(value(j, "property.asked"), "\"schedules all\"");
        EXPECT_EQ(value(j, "property.planned"), count);
        for (std::size_t c = 0; c < names.size(); ++c) {
            EXPECT_EQ(value(j, "case." + std::to_string(c) + ".name"), json_string(names[c]));
            EXPECT_TRUE(std::regex_match(value(j, "case." + std::to_string(c) + ".time"),
                                         std::regex("\"\\d+\\.\\d{3}\"")))
                << dump(j);
        }
    }
    EXPECT_EQ(value(junit[0], "failures"), "\"0\"") << dump(junit[0]);
    const facts &broken = junit[1];
    EXPECT_NE(value(broken, "failures"), "\"0\"") << dump(broken);
    // Its writer parks when it asks in the window after main's release: at
    // gap:50, or at in-rdlock:50 where main is stopped on its way in.
    std::size_t first = 0;
    while (first < names.size() &&
           value(broken, "case." + std::to_string(first) + ".failure.type") == "(none)") {
        ++first;
    }
    ASSERT_LT(first, names.size()) << dump(broken);
    EXPECT_TRUE(
        std::regex_match(names[first], std::regex("in-rdlock:50 on [12] CPUs?|gap:50 on 1 CPU")))
        << dump(broken);
    const std::string type = value(broken, "case." + std::to_string(first) + ".failure.type");
    EXPECT_TRUE(type == "\"stall\"" || type == "\"starved writer\"") << dump(broken);
    EXPECT_NE(value(broken, "suite.out")
                  .find("; the first: " + names[first] + ", " + type.substr(1, type.size() - 2) +
                        " at line "),
              std::string::npos)
        << dump(broken);
}

// --repeat: a point per run, and the counts and the word last; the runs
// are of canned narrations, so that each run's verdict is forced (the
// third's writer asks in main's hold of iteration 10 and is never served).
TEST(ReportFormats, RepeatGivesAPointPerRunAndTheWordLast)
{
    const std::string program = report_files::canned_program(
        "formats-repeat", {join(test_narrations::writer_first(10)),
                           "[main] Iteration: 0, call pthread_rwlock_rdlock()\n",
                           join(test_narrations::writer_points({0, 42}))});
    std::vector<std::string> files;
    for (const char *format : {"tap", "junit"}) {
        const child_result r =
            report({"--run", "--program", program, "--repeat", "3", "--format", format},
                   campaign_options());
        EXPECT_EQ(r.exit_status, 1) << describe_end(r) << r.err;
        EXPECT_NE(r.err.find(": run 2 of 3: line 2: narration cut short"), std::string::npos)
            << r.err;
        files.push_back(write_temp(std::string("repeat.") + format, r.out));
    }
    const facts t = read_tap({files[0]}).front();
    EXPECT_EQ(t.count("parse_error"), 0U) << dump(t);
    EXPECT_EQ(value(t, "plan"), "1..3");
    EXPECT_EQ(value(t, "failed"), "2");
    EXPECT_EQ(value(t, "passed"), "1,3");
    EXPECT_EQ(value(t, "description.1"),
              "- run 1 of 3: keeps the rules; policy: writer served first");
    EXPECT_EQ(value(t, "description.2"), "- run 2 of 3: narration at line 2");
    EXPECT_EQ(value(t, "yaml.2.kind"), "narration");
    const std::vector<std::string> diagnostics = values(t, "diagnostic");
    ASSERT_GE(diagnostics.size(), 2U) << dump(t);
    EXPECT_EQ(diagnostics.front(), "repeat: 3 runs, 2 kept the program's rules, 1 broke; the "
                                   "first: run 2 of 3, narration at line 2");
    EXPECT_EQ(diagnostics[diagnostics.size() - 2],
              "policies: writer served first 1, writer not served while main looped 1, not "
              "judged, the run broke 1");
    EXPECT_EQ(diagnostics.back(),
              "word: race (writer served first in 1 of the 2 runs that showed an order)");
    const facts j = read_junit({files[1]}).front();
    EXPECT_EQ(schema_problems(files[1]), "");
    EXPECT_EQ(value(j, "suite.tests"), "\"3\"") << dump(j);
    EXPECT_EQ(value(j, "suite.failures"), "\"1\"");
    EXPECT_EQ(value(j, "failures"), "\"1\"");
    EXPECT_EQ(value(j, "errors"), "\"0\"");
    EXPECT_EQ(value(j, "case.1.name"), "\"run 2 of 3\"");
    EXPECT_EQ(value(j, "case.1.failure.type"), "\"narration\"");
    EXPECT_EQ(value(j, "property.word"), "\"race\"");
    EXPECT_EQ(value(j, "property.asked"), "\"repeat 3\"");
}

// The sweep stops at its first break, and its plan is the runs it made:
// every point passes but the last.
TEST(ReportFormats, TheSweepsPlanIsTheRunsItMade)
{
    const child_result r = report({"--run", "--stall-limit", "1000", "--schedules", "sweep",
                                   "--preload", BROKEN_LOCK_FAKE_READ_GRANT, "--format", "tap"},
                                  campaign_options());
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << r.err;
    const facts t = read_tap({write_temp("sweep.tap", r.out)}).front();
    EXPECT_EQ(t.count("parse_error"), 0U) << dump(t);
    const std::string made = value(t, "tests_run");
    EXPECT_EQ(value(t, "plan"), "1.." + made);
    EXPECT_EQ(value(t, "failed"), made) << dump(t);
    // hold:N, gap:N and, on two CPUs, together:N for each N.
    const std::string planned = forced_sets::tool_has_two_cpus() ? "300" : "200";
    EXPECT_LT(std::stoi(made), std::stoi(planned));
    EXPECT_TRUE(std::regex_match(
        value(t, "description." + made),
        std::regex("- (hold:[67]|together:6) on [12] CPUs?: broken exclusion at line \\d+")))
        << dump(t);
    const std::vector<std::string> diagnostics = values(t, "diagnostic");
    EXPECT_NE(std::find(diagnostics.begin(), diagnostics.end(),
                        "schedules: stopped at its first break, after " + made + " of its " +
                            planned + " runs"),
              diagnostics.end())
        << dump(t);
}

// --- what could not be made --------------------------------------------------

// A narration that cannot be read, and a set whose runs cannot be made:
// exit status 2 and the diagnostic as before, and for the harness "Bail
// out!" with the same words, for the CI server an <error>.
TEST(ReportFormats, WhatCannotBeMadeIsABailOutAndAnError)
{
    const std::string missing = temp_path("no-such-narration");
    std::remove(missing.c_str());
    const std::string no_probe = temp_path("no-such-probe.so");
    const std::vector<std::vector<std::string>> commands{
        {missing},
        {"--run", "--schedules", "start,hold:0", "--probe-library", no_probe},
    };
    for (const std::vector<std::string> &command : commands) {
        std::vector<std::string> tap_command = command;
        tap_command.insert(tap_command.end(), {"--format", "tap"});
        std::vector<std::string> junit_command = command;
        junit_command.insert(junit_command.end(), {"--format", "junit"});
        const child_result tap = report(tap_command, campaign_options());
        const child_result junit = report(junit_command, campaign_options());
        const std::string &name = command.front();
        ASSERT_EQ(tap.exit_status, 2) << name << ": " << describe_end(tap) << tap.err;
        EXPECT_EQ(junit.exit_status, 2) << name << ": " << describe_end(junit) << junit.err;
        EXPECT_EQ(tap.err, junit.err) << name;
        // "rwlock_report: WHY\n", nothing after it.
        ASSERT_EQ(tap.err.rfind("rwlock_report: ", 0), 0U) << tap.err;
        const std::string why = tap.err.substr(15, tap.err.size() - 16);
        EXPECT_EQ(why.find('\n'), std::string::npos) << tap.err;
        const std::string junit_file = write_temp("unmade.xml", junit.out);
        const facts t = read_tap({write_temp("unmade.tap", tap.out)}).front();
        const facts j = read_junit({junit_file}).front();
        EXPECT_EQ(value(t, "bailout"), tap_shown(why)) << name << ":\n" << dump(t);
        EXPECT_EQ(value(t, "tests_run"), "0") << dump(t);
        EXPECT_EQ(schema_problems(junit_file), "") << name;
        EXPECT_EQ(value(j, "suite.errors"), "\"1\"") << dump(j);
        EXPECT_EQ(value(j, "errors"), "\"1\"");
        EXPECT_EQ(value(j, "suite.tests"), value(j, "cases"));
        EXPECT_EQ(value(j, "case.0.error.message"), json_string(why)) << dump(j);
        if (name == "--run") {
            // The first run that could not be made names the case.
            EXPECT_EQ(value(j, "case.0.name"), "\"start on 1 CPU\"") << dump(j);
            EXPECT_EQ(why.rfind("start on 1 CPU: ", 0), 0U) << why;
        }
    }
}

// --- the page of the fields --------------------------------------------------

// Documents of every kind, in files named for their format, made once: a
// capture that breaks, a forced set, --repeat, and what cannot be made.
const std::vector<std::string> &documents()
{
    static const std::vector<std::string> files = [] {
        const std::string capture = write_temp("page-capture.txt", "[main] Exit\n");
        const std::string missing = temp_path("page-no-such-narration");
        const std::string program =
            report_files::canned_program("page-repeat", {join(test_narrations::writer_first(10))});
        const std::vector<std::vector<std::string>> commands{
            {capture},
            {"--run", "--schedules", "hold:0,gap:0", "--preload", BROKEN_LOCK_SOUND_WRITER_FIRST},
            {"--run", "--program", program, "--repeat", "2"},
            {missing},
        };
        std::vector<std::string> made;
        for (const std::vector<std::string> &command : commands) {
            for (const char *format : {"tap", "junit"}) {
                std::vector<std::string> args = command;
                args.insert(args.end(), {"--format", format});
                const child_result r = report(args, campaign_options());
                EXPECT_NE(r.out, "") << command.front() << ": " << describe_end(r) << r.err;
                made.push_back(write_temp("page." + std::to_string(made.size()) +
                                              (std::string(format) == "tap" ? ".tap" : ".xml"),
                                          r.out));
            }
        }
        return made;
    }();
    return files;
}

child_result hold_page(const std::string &page)
{
    std::vector<std::string> command{PYTHON3, FORMAT_FIELDS, page, REPORT_JSON_PAGE};
    command.insert(command.end(), documents().begin(), documents().end());
    return run_child(command);
}

TEST(ReportFormatsPage, NamesEveryFieldOfTheDocumentsAndNoOther)
{
    const child_result r = hold_page(REPORT_FORMATS_PAGE);
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, "");
}

TEST(ReportFormatsPage, TheCheckFindsARowMissingAndARowMadeUp)
{
    const std::string page = test_support::read_file(REPORT_FORMATS_PAGE);
    const std::string row = "| the kind of break |";
    const std::size_t at = page.find(row);
    ASSERT_NE(at, std::string::npos);
    std::string missing = page;
    missing.erase(at, missing.find('\n', at) + 1 - at);
    const child_result without = hold_page(write_temp("formats-without.md", missing));
    EXPECT_EQ(without.exit_status, 1) << describe_end(without);
    EXPECT_EQ(without.out, "not in the TAP column: kind\nnot in the JUnit column: failure@type\n");

    std::string made_up = page;
    made_up.insert(at, "| made up | `break.made_up` | `made_up` | `testcase@made_up` |\n");
    const child_result with = hold_page(write_temp("formats-with.md", made_up));
    EXPECT_EQ(with.exit_status, 1) << describe_end(with);
    EXPECT_EQ(with.out, "in the TAP column but in no document: made_up\n"
                        "in the JUnit column but in no document: testcase@made_up\n"
                        "in the JSON column but not a field of the JSON page: break.made_up\n");
}

} // namespace
