// rwlock_report's views of a narration agree with each other, and its JSON
// (--format json) is valid JSON for any input and says what the text says.
//
// The JSON is read by json_facts.py, as strictly as a script would read it
// (UTF-8 only, no NaN), once for all the files of a test.
#include "child.hpp"
#include "narration.hpp"
#include "narrations.hpp"
#include "report_files.hpp"
#include "stopped_run.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace
{

using report_files::temp_path;
using report_files::write_temp;
using test_narrations::join;
using test_narrations::writer_points;
using test_support::child_result;
using test_support::describe_end;
using test_support::lines_of;
using test_support::run_child;

// A JSON object's values by path ("summary.policy", "lines.3.kind"), each as
// JSON writes it; "invalid" holds why it is no JSON, when it is not.
using facts = std::map<std::string, std::string>;

child_result report(std::vector<std::string> args, const test_support::child_options &options = {})
{
    args.insert(args.begin(), RWLOCK_REPORT);
    return run_child(args, options);
}

// Each file's JSON read by the tests' reader, keeping the paths that select matches.
std::vector<facts> read_json(const std::vector<std::string> &files, const std::string &select = "")
{
    std::vector<facts> out;
    for (const auto &found :
         report_files::facts_of({PYTHON3, JSON_FACTS, "--select", select}, files)) {
        out.emplace_back(found.begin(), found.end());
    }
    return out;
}

std::string quoted(const std::string &text)
{
    return "\"" + text + "\"";
}

// --- the summary, the timeline and the JSON agree ---------------------------

// What the text report says of main's grants: the summary's two counts, and
// the lines whose timeline rows carry each note.
struct text_grants {
    int waited_count = -1;
    int granted_count = -1;
    std::set<int> waited_rows;
    std::set<int> granted_rows;
};

text_grants grants_in_text(const std::string &out)
{
    const std::string waited_line = "main's read requests that waited behind the writer: ";
    const std::string granted_line = "main's read requests granted while the writer waited: ";
    text_grants g;
    for (const std::string &line : lines_of(out)) {
        if (line.rfind(waited_line, 0) == 0) {
            g.waited_count = std::stoi(line.substr(waited_line.size()));
        } else if (line.rfind(granted_line, 0) == 0) {
            g.granted_count = std::stoi(line.substr(granted_line.size()));
        } else if (const std::size_t first = line.find_first_not_of(' ');
                   first != std::string::npos && line[first] >= '0' && line[first] <= '9') {
            // A row of the timeline, which starts with its line's number.
            const int number = std::stoi(line);
            if (line.find("waited behind the writer") != std::string::npos) {
                g.waited_rows.insert(number);
            }
            if (line.find("granted while the writer waits") != std::string::npos) {
                g.granted_rows.insert(number);
            }
        }
    }
    return g;
}

std::set<int> json_rows_with(const facts &f, const std::string &fact)
{
    std::set<int> rows;
    for (const auto &[path, value] : f) {
        const std::string suffix = "." + fact;
        if (value == "true" && path.size() > suffix.size() &&
            path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0) {
            // lines.I.fact is the line numbered I + 1.
            rows.insert(std::stoi(path.substr(std::string("lines.").size())) + 1);
        }
    }
    return rows;
}

// Every valid narration in which the writer writes all its lines within a
// few of main's iterations (so that no row with a note is folded away): at
// the start of main's loop, in its middle and at its end. Among them are
// those in which the writer is granted before main's next request, which
// then waits behind the write hold.
TEST(ReportViewsAgree, SummaryTimelineAndJsonCountTheSameGrants)
{
    std::vector<std::string> files;
    std::vector<std::string> names;
    constexpr int window = 8;
    for (const int from : {0, 40, 392}) {
        for (int a = from; a < from + window; ++a) {
            for (int b = a; b < from + window; ++b) {
                for (int c = b; c < from + window; ++c) {
                    for (int d = c; d < from + window; ++d) {
                        const std::string text = join(writer_points({0, a, b, c, d}));
                        if (narration::check(text).fault) {
                            continue;
                        }
                        names.push_back("writer after " + std::to_string(a) + "," +
                                        std::to_string(b) + "," + std::to_string(c) + "," +
                                        std::to_string(d) + " of main's lines");
                        files.push_back(write_temp(std::to_string(files.size()), text));
                    }
                }
            }
        }
    }
    ASSERT_GT(files.size(), 300U) << files.size();

    // One shell runs the tool on them all, both ways: a child each would take longer.
    std::vector<std::string> argv{
        "/bin/sh", "-c",
        "for f do \"$0\" \"$f\" > \"$f.txt\" && \"$0\" --format json \"$f\" > \"$f.json\" "
        "|| echo \"$f: exit $?\"; done",
        RWLOCK_REPORT};
    argv.insert(argv.end(), files.begin(), files.end());
    test_support::child_options options;
    options.timeout = std::chrono::milliseconds(100000);
    const child_result run = run_child(argv, options);
    ASSERT_EQ(run.exit_status, 0) << describe_end(run) << run.err;
    ASSERT_EQ(run.out, "") << "every narration keeps the rules";
    std::vector<std::string> json_files;
    std::vector<text_grants> texts;
    for (const std::string &file : files) {
        texts.push_back(grants_in_text(test_support::read_file(file + ".txt")));
        json_files.push_back(file + ".json");
    }
    const std::vector<facts> jsons = read_json(
        json_files, "^(summary\\.reads_|lines\\.[0-9]+\\.(waited_behind|granted_while).*=true)");

    int waited_seen = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const text_grants &t = texts[i];
        const facts &j = jsons[i];
        const std::string &name = names[i];
        ASSERT_EQ(j.count("invalid"), 0U) << name << ": " << j.at("invalid");
        EXPECT_EQ(t.waited_count, static_cast<int>(t.waited_rows.size())) << name;
        EXPECT_EQ(t.granted_count, static_cast<int>(t.granted_rows.size())) << name;
        EXPECT_EQ(j.at("summary.reads_waited_behind_writer"), std::to_string(t.waited_count))
            << name;
        EXPECT_EQ(j.at("summary.reads_granted_while_writer_waited"),
                  std::to_string(t.granted_count))
            << name;
        EXPECT_EQ(json_rows_with(j, "waited_behind_writer"), t.waited_rows) << name;
        EXPECT_EQ(json_rows_with(j, "granted_while_writer_waits"), t.granted_rows) << name;
        waited_seen += t.waited_count;
    }
    EXPECT_GT(waited_seen, 0) << "no narration in the table had a request behind the writer";
    for (const std::string &file : files) {
        for (const std::string &made : {file, file + ".txt", file + ".json"}) {
            unlink(made.c_str());
        }
    }
}

// --- the JSON of any input ---------------------------------------------------

TEST(ReportJson, IsValidJsonForAnyInputWithTheTextsVerdictAndDiagnostic)
{
    std::vector<test_narrations::named_input> inputs = test_narrations::inputs_of_every_kind();
    std::vector<std::string> json_files;
    std::vector<int> statuses;
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const std::string file = write_temp("input." + std::to_string(i), inputs[i].text);
        const child_result text = report({file});
        const child_result json = report({"--format", "json", file});
        EXPECT_EQ(json.exit_status, text.exit_status) << inputs[i].name << ": " << json.err;
        EXPECT_EQ(json.err, text.err) << inputs[i].name;
        statuses.push_back(json.exit_status);
        json_files.push_back(write_temp("output." + std::to_string(i) + ".json", json.out));
    }
    const std::vector<facts> jsons = read_json(json_files, "^(format|verdict|break)");
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        const facts &j = jsons[i];
        ASSERT_EQ(j.count("invalid"), 0U) << inputs[i].name << ": " << j.at("invalid");
        EXPECT_EQ(j.at("format"), "\"rwlock_report/1\"") << inputs[i].name;
        EXPECT_EQ(j.at("verdict"), statuses[i] == 0 ? "\"keeps\"" : "\"breaks\"") << inputs[i].name;
        EXPECT_EQ(j.count("break.kind"), statuses[i] == 0 ? 0U : 1U) << inputs[i].name;
    }
}

// A name that is not UTF-8, or holds control bytes, keeps every byte: valid
// UTF-8 as it is, and any other byte as \u00XX.
TEST(ReportJson, TheSourcesNameKeepsEveryByte)
{
    const std::string file = write_temp("caf\xc3\xa9-\xff-\x1b[2J-\"q\\", "[main] Exit\n");
    const std::string json = write_temp("odd-name.json", report({"--format", "json", file}).out);
    const facts j = read_json({json}, "^source\\.name=").front();
    ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    // The reader writes the name back as ASCII JSON.
    EXPECT_EQ(j.at("source.name"), quoted(temp_path("caf\\u00e9-\\u00ff-\\u001b[2J-\\\"q\\\\")));
}

TEST(ReportJson, FieldsOfAWriterFirstNarration)
{
    const std::vector<std::string> lines = test_narrations::writer_first(10);
    const std::string file = write_temp("writer-first", join(lines));
    const child_result r = report({"--format", "json", file});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    const facts j = read_json({write_temp("writer-first.json", r.out)}).front();
    ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    const auto line_at = [&](narration::kind k, int iteration) {
        return "lines." +
               std::to_string(test_narrations::index_of(
                   lines, narration::text_of(narration::line{0, k, iteration, std::nullopt}))) +
               ".";
    };
    const std::string asked = line_at(narration::kind::writer_wrlock_call, -1);
    const std::string granted = line_at(narration::kind::writer_wrlock_done, -1);
    const std::string behind = line_at(narration::kind::main_rdlock_done, 11);
    const std::string exit = line_at(narration::kind::main_exit, -1);
    const std::string asked_number = j.at(asked + "number");
    const std::map<std::string, std::string> expected{
        {"format", quoted("rwlock_report/1")},
        {"source.name", quoted(file)},
        {"source.run", "null"},
        {"verdict", quoted("keeps")},
        {"break", "null"},
        {"policy", quoted("writer served first")},
        {"summary.lines", "406"},
        {"summary.timed", "false"},
        {"summary.create_failed", "false"},
        {"summary.writer_released", "true"},
        {"summary.asked_in", "10"},
        {"summary.main_when_asked", quoted("holding")},
        {"summary.reads_waited_behind_writer", "1"},
        {"summary.reads_granted_while_writer_waited", "0"},
        {"summary.writer_hold_ms", "null"},
        {"lines.length", "406"},
        {"lines.0.number", "1"},
        {"lines.0.kind", quoted("writer_start")},
        {"lines.0.iteration", "null"},
        {"lines.0.arrival_ms", "null"},
        {"lines.0.main.activity", quoted("absent")},
        {"lines.0.main.since", "null"},
        {"lines.0.writer.activity", quoted("sleeping")},
        {"lines.0.writer.since", "1"},
        {asked + "kind", quoted("writer_wrlock_call")},
        {asked + "main.activity", quoted("holding")},
        {asked + "main.iteration", "10"},
        {asked + "writer.activity", quoted("requesting")},
        {asked + "writer.since", asked_number},
        {granted + "main.activity", quoted("requesting")},
        {granted + "main.iteration", "11"},
        {granted + "writer.activity", quoted("holding")},
        {behind + "kind", quoted("main_rdlock_done")},
        {behind + "iteration", "11"},
        {behind + "waited_behind_writer", "true"},
        {behind + "granted_while_writer_waits", "false"},
        {behind + "writer.activity", quoted("releasing")},
        {exit + "kind", quoted("main_exit")},
        {exit + "main.activity", quoted("ended")},
        {exit + "main.iteration", "99"},
        {exit + "writer.activity", quoted("ended")},
    };
    for (const auto &[path, value] : expected) {
        ASSERT_EQ(j.count(path), 1U) << path;
        EXPECT_EQ(j.at(path), value) << path;
    }
}

// A broken narration's break names its line, its message as standard error
// gives it, and where each thread was; a run's end that disagrees with its
// narration is a break of its own kind.
TEST(ReportJson, FieldsOfABreak)
{
    std::vector<std::string> lines = test_narrations::writer_first(10);
    lines.resize(200);
    const std::string cut = write_temp("cut", join(lines));
    const child_result broken = report({"--format", "json", cut});
    EXPECT_EQ(broken.exit_status, 1) << describe_end(broken);
    EXPECT_EQ(broken.err, "rwlock_report: " + cut +
                              ": line 201: narration cut short: main has not written its last "
                              "line\n");
    const child_result program = report({"--format", "json", "--run", "--program", "/bin/true"});
    EXPECT_EQ(program.exit_status, 1) << describe_end(program);
    const std::vector<facts> jsons =
        read_json({write_temp("cut.json", broken.out), write_temp("true.json", program.out)},
                  "^(?!lines\\.[0-9])");
    for (const facts &j : jsons) {
        ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    }
    const std::map<std::string, std::string> cut_expected{
        {"verdict", quoted("breaks")},
        {"break.kind", quoted("narration")},
        {"break.line", "201"},
        {"break.message",
         quoted("line 201: narration cut short: main has not written its last line")},
        {"break.details.length", "2"},
        // Line 200 is main's unlock call of iteration 48, after the writer's five lines.
        {"break.details.0",
         quoted("main: releasing its read lock in iteration 48 (since line 200)")},
        {"break.details.1", quoted("writer: ended (line 51)")},
        {"summary.lines", "200"},
        {"lines.length", "200"},
    };
    for (const auto &[path, value] : cut_expected) {
        ASSERT_EQ(jsons[0].count(path), 1U) << path;
        EXPECT_EQ(jsons[0].at(path), value) << path;
    }
    const std::map<std::string, std::string> run_expected{
        {"source.name", quoted("/bin/true")},
        {"source.run.exit_status", "0"},
        {"source.run.signal", "null"},
        {"source.run.tick_ms", "null"},
        {"verdict", quoted("breaks")},
        {"break.kind", quoted("exit mismatch")},
        {"break.line", "null"},
        {"break.message", quoted("the program exited with status 0 and wrote nothing")},
        {"lines.length", "0"},
    };
    for (const auto &[path, value] : run_expected) {
        ASSERT_EQ(jsons[1].count(path), 1U) << path;
        EXPECT_EQ(jsons[1].at(path), value) << path;
    }
}

// A run of the real program: every line with its arrival time.
TEST(ReportJson, ARunIsTimed)
{
    const child_result r = report({"--format", "json", "--run"});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    const facts j = read_json({write_temp("run.json", r.out)},
                              "^(verdict|summary\\.(timed|loop_ms)|source\\.run\\.(exit_status|"
                              "left_running|suspensions\\.length)|lines\\.0\\.arrival_ms)=")
                        .front();
    ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    EXPECT_EQ(j.at("verdict"), quoted("keeps"));
    EXPECT_EQ(j.at("source.run.exit_status"), "0");
    EXPECT_EQ(j.at("source.run.left_running"), "0");
    EXPECT_EQ(j.at("source.run.suspensions.length"), "0");
    EXPECT_EQ(j.at("summary.timed"), "true");
    EXPECT_NE(j.at("summary.loop_ms"), "null");
    EXPECT_NE(j.at("lines.0.arrival_ms"), "null");
}

// What the harness had to do is a field too: the processes the program left
// running, which the run's end killed, and a stop of the tool itself, with
// the line it came after. The program leaves a sleeper that the hangup of
// its terminal at the program's end does not take, writes its first 100
// lines and waits for the test, which stops the tool for half a second.
TEST(ReportJson, WhatTheRunLeftAndAStopOfTheToolAreFields)
{
    const auto [program, r] = report_files::run_with_the_tool_stopped(
        RWLOCK_REPORT, "--format json", "0.5", 100, "sh -c \"trap '' HUP; exec sleep 100\" &\n");
    ASSERT_EQ(lines_of(r.out).back(), "exit 0") << describe_end(r) << r.err;
    const std::string json = r.out.substr(0, r.out.rfind("exit 0\n"));
    const facts j =
        read_json({write_temp("stopped.json", json)}, "^(verdict|source\\.run\\.)").front();
    ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    EXPECT_EQ(j.at("verdict"), quoted("keeps"));
    EXPECT_EQ(j.at("source.run.left_running"), "1");
    EXPECT_EQ(j.at("source.run.line"),
              quoted("run: " + program + ", exit status 0; 1 process left running was killed"));
    ASSERT_EQ(j.at("source.run.suspensions.length"), "1");
    EXPECT_GE(std::stod(j.at("source.run.suspensions.0.ms")), 500.0);
    // The tool may not have read all the first part before its stop.
    const std::string after = j.at("source.run.suspensions.0.after_line");
    EXPECT_TRUE(after == "null" || std::stoi(after) <= 100) << after;
}

// The conditions of a run are fields of their own, not only words of its run
// line: the slack, whether the kernel's record confirmed it (as the line
// says), the CPUs and the watch.
TEST(ReportJson, ARunsConditionsAreFieldsOfTheirOwn)
{
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(sched_getaffinity(0, sizeof allowed, &allowed), 0);
    int cpu = 0;
    while (!CPU_ISSET(cpu, &allowed)) {
        ++cpu;
    }
    const child_result plain = report({"--format", "json", "--run"});
    const child_result kept = report(
        {"--format", "json", "--run", "--slack", "4", "--cpus", std::to_string(cpu), "--watch"});
    ASSERT_EQ(plain.exit_status, 0) << describe_end(plain) << plain.err;
    ASSERT_EQ(kept.exit_status, 0) << describe_end(kept) << kept.err;
    const std::vector<facts> jsons = read_json(
        {write_temp("plain.json", plain.out), write_temp("kept.json", kept.out)}, "^source\\.run");
    for (const facts &j : jsons) {
        ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    }
    const std::map<std::string, std::string> plain_expected{
        {"source.run.slack_ms", "null"},
        {"source.run.slack_confirmed", "false"},
        {"source.run.cpus", "null"},
        {"source.run.watched", "false"},
    };
    for (const auto &[path, value] : plain_expected) {
        ASSERT_EQ(jsons[0].count(path), 1U) << path;
        EXPECT_EQ(jsons[0].at(path), value) << path;
    }
    const facts &j = jsons[1];
    EXPECT_EQ(j.at("source.run.slack_ms"), "4");
    const bool said_unconfirmed =
        j.at("source.run.line").find("(not confirmed") != std::string::npos;
    EXPECT_EQ(j.at("source.run.slack_confirmed"), said_unconfirmed ? "false" : "true")
        << j.at("source.run.line");
    EXPECT_EQ(j.at("source.run.cpus.length"), "1");
    EXPECT_EQ(j.at("source.run.cpus.0"), std::to_string(cpu));
    EXPECT_EQ(j.at("source.run.watched"), "true");
}

// A watched run carries what the watch saw at main's end; a run the tool
// stopped says so, and a broken run judges no policy.
TEST(ReportJson, AWatchedRunsEndAndAStoppedRun)
{
    const std::vector<std::string> watched{"--format", "json",    "--run",    "--tick",
                                           "4",        "--watch", "--preload"};
    // The writer asks in main's second to last hold, so that only a stretch
    // of 100 ms between two of main's last requests could serve it in the
    // loop: the reader-first lock serves it once main has stopped asking.
    std::vector<std::string> sound = watched;
    sound.insert(sound.end(), {RWLOCK_PROBE, "--preload", BROKEN_LOCK_SOUND_READER_FIRST});
    const std::string log = report_files::temp_path("granted.log");
    test_support::child_options probed;
    probed.environment = {"RWLOCK_PROBE_WRITER_AT=hold:98", "RWLOCK_PROBE_LOG=" + log};
    std::vector<std::string> stalls = watched;
    stalls.emplace_back(BROKEN_LOCK_LOST_WAKEUP);
    const child_result granted = report(sound, probed);
    std::remove(log.c_str());
    EXPECT_EQ(granted.exit_status, 0) << describe_end(granted) << granted.err;
    const child_result stalled = report(stalls);
    EXPECT_EQ(stalled.exit_status, 1) << describe_end(stalled) << stalled.err;
    const std::vector<facts> jsons = read_json(
        {write_temp("granted.json", granted.out), write_temp("stalled.json", stalled.out)},
        "^(source\\.run|policy|break\\.kind)");
    for (const facts &j : jsons) {
        ASSERT_EQ(j.count("invalid"), 0U) << j.at("invalid");
    }
    EXPECT_EQ(jsons[0].at("source.run.stopped"), "false");
    EXPECT_EQ(jsons[0].at("source.run.exit_hold"), quoted("granted"));
    EXPECT_NE(jsons[0].at("source.run.grant_after_release_ms"), "null");
    EXPECT_EQ(jsons[0].at("policy"), quoted("writer not served while main looped"));
    EXPECT_EQ(jsons[1].at("source.run.stopped"), "true");
    EXPECT_EQ(jsons[1].at("source.run.exit_hold"), "null");
    EXPECT_EQ(jsons[1].at("break.kind"), quoted("stall"));
    EXPECT_EQ(jsons[1].at("policy"), quoted("not judged, the run broke"));
}

} // namespace
