// rwlock_report, run as a child process: its verdict and exit status on
// valid and broken narrations, its summary's policy verdict, its timeline as
// text and as SVG, its live runs of the program, and its installed layout.
//
// Narrations come from the test generator (among them a run as a lock that
// lets a new reader overtake a waiting writer would narrate it, which this
// platform's lock never shows), and from the real program with
// the probe preloaded: hold:N makes the writer ask during main's read hold of
// iteration N and keeps that hold until the writer is blocked, so this
// platform's own lock serves a waiting writer against main's next request
// every time, not when the timing allows.
#include "child.hpp"
#include "narration.hpp"
#include "narrations.hpp"
#include "report_files.hpp"
#include "svg_picture.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/stat.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using report_files::temp_path;
using report_files::write_temp;
using test_narrations::join;
using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::lines_of;
using test_support::read_file;
using test_support::run_child;

child_result report(std::vector<std::string> args, const child_options &options = {})
{
    args.insert(args.begin(), RWLOCK_REPORT);
    return run_child(args, options);
}

bool has_line(const std::string &text, const std::string &line)
{
    const auto lines = lines_of(text);
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// Lines of plain printable text, which cannot drive the terminal they are shown on.
bool printable_lines(const std::string &text)
{
    return std::all_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return c == '\n' || (byte >= 0x20 && byte < 0x7f);
    });
}

// The widest line of the timeline, which follows the summary and a blank line.
std::size_t timeline_width(const std::string &report)
{
    const std::size_t start = report.find("\n\n");
    std::size_t widest = 0;
    for (const auto &line : lines_of(start == std::string::npos ? "" : report.substr(start))) {
        widest = std::max(widest, line.size());
    }
    return widest;
}

// Runs the tool from a shell, for input that a shell makes.
child_result report_in_shell(const std::string &command, const child_options &options = {})
{
    return run_child({"/bin/sh", "-c", command, RWLOCK_REPORT}, options);
}

// The real program with the writer's request forced to a point of main's run.
std::string forced_narration(const std::string &writer_at)
{
    const std::string log = temp_path("probe.log");
    child_options options;
    options.environment = {test_support::preload({RWLOCK_PROBE}),
                           "RWLOCK_PROBE_WRITER_AT=" + writer_at, "RWLOCK_PROBE_LOG=" + log};
    const child_result run = run_child({RWLOCK_EXERCISE}, options);
    std::remove(log.c_str());
    EXPECT_EQ(run.exit_status, 0) << writer_at << ": " << describe_end(run) << run.err;
    return run.out;
}

std::string reader_first_narration()
{
    return join(test_narrations::reader_first(20));
}

struct valid_case {
    std::string name;
    std::string text;
    std::size_t lines;
};

std::vector<valid_case> valid_cases()
{
    return {
        {"plain run", join(test_narrations::plain_run()), 402},
        {"writer served first", join(test_narrations::writer_first(10)), 406},
        {"forced writer-first run of this platform", forced_narration("hold:30"), 406},
        {"reader served while the writer waits", reader_first_narration(), 406},
        {"CR LF capture", join(test_narrations::writer_first(10), "\r\n"), 406},
        {"the failure line", "pthread_create() failed\n", 1},
    };
}

TEST(ReportVerdict, ValidNarrationsKeepTheRules)
{
    for (const auto &c : valid_cases()) {
        const child_result r = report({write_temp("valid", c.text)});
        EXPECT_EQ(r.exit_status, 0) << c.name << ": " << describe_end(r) << "\n" << r.err;
        EXPECT_EQ(r.err, "") << c.name;
        const auto out = lines_of(r.out);
        ASSERT_FALSE(out.empty()) << c.name;
        EXPECT_EQ(out.front(), "narration: keeps the program's rules (" + std::to_string(c.lines) +
                                   (c.lines == 1 ? " line)" : " lines)"))
            << c.name;
    }
}

TEST(ReportVerdict, BrokenNarrationsNameTheirFirstBrokenLine)
{
    for (const auto &c : test_narrations::broken_narrations()) {
        const std::string path = write_temp("broken", c.text);
        const child_result r = report({path});
        EXPECT_EQ(r.exit_status, 1) << c.name << ": " << describe_end(r);
        const std::string expected =
            "rwlock_report: " + path + ": line " + std::to_string(c.line) + ": ";
        EXPECT_EQ(r.err.rfind(expected, 0), 0U) << c.name << ": " << r.err;
        EXPECT_NE(r.err.find(c.what), std::string::npos) << c.name << ": " << r.err;
        EXPECT_TRUE(printable_lines(r.err)) << c.name << ": " << r.err;
        EXPECT_EQ(r.out, "") << c.name;
    }
}

// Endless input that is broken from its first line ends the tool at once,
// with the line named: it reads no further than the first broken line.
TEST(ReportVerdict, EndlessBrokenInputStopsAtItsFirstLine)
{
    const std::vector<std::pair<std::string, std::string>> inputs{
        {"yes '[main] Exit' | exec \"$0\" -",
         "rwlock_report: standard input: line 1: expected \"[main] Iteration: 0, call "
         "pthread_rwlock_rdlock()\", found \"[main] Exit\"\n"},
        {"exec \"$0\" - < /dev/zero",
         "rwlock_report: standard input: line 1: longer than any line the program writes: "
         "\"\\x00\\x00"},
    };
    for (const auto &[command, message] : inputs) {
        const child_result r = report_in_shell(command);
        EXPECT_EQ(r.exit_status, 1) << command << ": " << describe_end(r);
        EXPECT_EQ(r.err.rfind(message, 0), 0U) << command << ": " << r.err;
    }
}

// A user who runs the tool on a terminal without input is told what it waits for.
TEST(ReportVerdict, OnATerminalSaysItReadsStandardInput)
{
    child_options options;
    options.stdin_terminal = true;
    const child_result r = report({}, options);
    EXPECT_EQ(r.exit_status, 1) << describe_end(r);
    EXPECT_EQ(r.err, "rwlock_report: reading a narration from standard input (end it with "
                     "Ctrl-D)\nrwlock_report: standard input: line 1: empty narration\n");
}

TEST(ReportVerdict, ReadsStandardInputWithoutAFile)
{
    const std::string valid = write_temp("stdin-valid", join(test_narrations::plain_run()));
    const std::string cut = write_temp("stdin-cut", "[Thread] start, wait...\n");
    for (const auto &[file, status, expected] :
         {std::tuple<std::string, int, std::string>{valid, 0, "narration: keeps"},
          {cut, 1, "rwlock_report: standard input: line 2: narration cut short"}}) {
        // The child runner gives the child /dev/null for input, so a shell redirects it.
        const child_result r =
            run_child({"/bin/sh", "-c", "exec \"$0\" < \"$1\"", RWLOCK_REPORT, file});
        EXPECT_EQ(r.exit_status, status) << describe_end(r) << r.err;
        EXPECT_NE((r.out + r.err).find(expected), std::string::npos) << r.out << r.err;
    }
}

TEST(ReportUsage, UsageErrorsExitTwoAndPointToHelp)
{
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{"--frobnicate"}, "unrecognized option '--frobnicate'"},
        {{"-xy"}, "invalid option -- 'x'"},
        {{"--run=foo"}, "option '--run' doesn't allow an argument"},
        {{"--svg"}, "option '--svg' requires an argument"},
        {{"--format", "yaml"}, "--format is text, json, tap or junit, not 'yaml'"},
        {{"--format"}, "option '--format' requires an argument"},
        {{"--watch"}, "--watch goes with --run"},
        {{"--run", "--watch-library", "x.so"}, "--watch-library goes with --watch"},
        {{"--preload", "x.so"}, "--preload goes with --run"},
        {{"--run", "--stall-limit", "0"},
         "--stall-limit takes whole milliseconds from 1 to 3600000"},
        {{"one.txt", "two.txt"}, "one narration at a time"},
        {{"--run", "capture.txt"}, "--run reads the program's own narration"},
        {{"--tick", "4"}, "--tick goes with --run"},
        {{"--program", "/bin/true"}, "--program goes with --run"},
        {{"--run", "--tick", "0"}, "--tick takes whole milliseconds from 1 to 10000"},
        {{"--run", "--tick", "4ms"}, "--tick takes whole milliseconds from 1 to 10000"},
        {{"--run", "--tick", "10001"}, "--tick takes whole milliseconds from 1 to 10000"},
        {{"--run", "--coarse-timer", COARSE_TIMER}, "--coarse-timer goes with --tick"},
        {{"--slack", "4"}, "--slack goes with --run"},
        {{"--cpus", "0"}, "--cpus goes with --run"},
        {{"--run", "--slack", "0"}, "--slack takes whole milliseconds from 1 to 10000, not '0'"},
        {{"--run", "--slack", "10001"}, "--slack takes whole milliseconds from 1 to 10000"},
        {{"--run", "--slack", "4ms"}, "--slack takes whole milliseconds from 1 to 10000"},
        {{"--run", "--slack", "4", "--tick", "4"},
         "--tick and --slack are two clocks: one at a time"},
        {{"--run", "--watch-log", "watch.log"},
         "--watch-log judges a narration captured elsewhere; --run --watch watches the run it "
         "makes"},
        {{"--watch-log", "-", "capture.txt"}, "--watch-log takes a file, not standard input"},
        {{"--run", "--schedules", "all", "--watch-library", "builtin"},
         "--schedules forces its interleavings through a preloaded probe"},
    };
    for (const auto &[args, message] : cases) {
        const child_result r = report(args);
        EXPECT_EQ(r.exit_status, 2) << message << ": " << describe_end(r);
        EXPECT_NE(r.err.find("rwlock_report: " + message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Try 'rwlock_report --help'."), std::string::npos) << r.err;
        EXPECT_EQ(r.out, "") << message;
    }
}

// Only decimal CPU numbers and ascending ranges, comma-separated: nothing is
// dropped or read past.
TEST(ReportUsage, AMalformedCpuListIsAUsageError)
{
    for (const std::string list : {"", "a", "0,", ",0", "0,,1", "1-", "-1", "3-1", "0-1-2", "0 1",
                                   "0x1", "+1", "1:2", "0-3:2", "99999999999", "0,1\n"}) {
        const child_result r = report({"--run", "--cpus", list});
        EXPECT_EQ(r.exit_status, 2) << "'" << list << "': " << describe_end(r);
        EXPECT_NE(
            r.err.find("rwlock_report: --cpus takes a list of CPUs such as 0,2 or 1-3, not '"),
            std::string::npos)
            << "'" << list << "': " << r.err;
        EXPECT_EQ(r.out, "") << list;
    }
}

// Records of a watch that saw a sleep before any lock call say nothing of
// the run (the watch did not see its lock): the capture is judged by its
// lines alone, and the tool says so.
TEST(ReportVerdict, ACaptureWithTheRecordsOfABlindWatchIsJudgedByItsLines)
{
    const std::string narration = write_temp("blind.txt", join(test_narrations::plain_run()));
    const std::string records = write_temp("blind.watch", "watch 1\n1000 main blind usleep\n");
    const child_result r = report({"--watch-log", records, narration});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r);
    EXPECT_EQ(r.err, "rwlock_report: " + records +
                         ": the watch saw usleep() before any lock call: it did not see the "
                         "program's lock, and the narration is judged by its lines alone\n");
    EXPECT_EQ(r.out.rfind("narration: keeps the program's rules", 0), 0U) << r.out;
    EXPECT_EQ(r.out.find("seen by the watch"), std::string::npos) << r.out;
}

// A capture's watch records a misuse of the program's: judged as the run
// would be, with whose fault it is, though nothing says how the run ended.
TEST(ReportVerdict, ACaptureWithItsWatchsRecordOfAMisuseNamesTheProgram)
{
    std::vector<std::string> lines = test_narrations::plain_run();
    lines.resize(3); // main's first request and grant, the writer's start
    const std::string narration = write_temp("misuse.txt", join(lines) + "[main] Iteration: 0, ");
    const std::string records = write_temp("misuse.watch", "watch 1\n"
                                                           "100 main enter init\n"
                                                           "200 main return init 0\n"
                                                           "300 main enter create\n"
                                                           "400 main return create 0\n"
                                                           "500 main enter rdlock\n"
                                                           "600 main return rdlock 0\n"
                                                           "700 main enter unlock\n"
                                                           "800 main return unlock 0\n"
                                                           "900 main misuse 87 main sleeps while "
                                                           "it holds no lock\n");
    const child_result r = report({"--watch-log", records, narration});
    EXPECT_EQ(r.exit_status, 1) << describe_end(r);
    EXPECT_EQ(r.err.rfind("rwlock_report: " + narration +
                              ": line 3: program misuse: main sleeps while it holds no lock\n",
                          0),
              0U)
        << r.err;
    EXPECT_NE(r.err.find("\nrwlock_report:   whose fault: the program's\n"), std::string::npos)
        << r.err;
    const child_result json = report({"--format", "json", "--watch-log", records, narration});
    EXPECT_EQ(json.exit_status, 1) << describe_end(json);
    EXPECT_NE(json.out.find("\"watch_log\": \"" + records + "\""), std::string::npos) << json.out;
}

// A capture's records of main's first requests, the second granted only
// 1.5 s after it was made though nobody held the lock; its release returns
// what the test gives.
std::string records_of_a_slow_second_grant(const std::string &second_release)
{
    return "watch 1\n"
           "100 main enter init\n"
           "200 main return init 0\n"
           "300 main enter create\n"
           "400 main return create 0\n"
           "1000000 main enter rdlock\n"
           "1000100 main return rdlock 0\n"
           "2000000 main enter unlock\n"
           "2000100 main return unlock 0\n"
           "2000200 main enter rdlock\n"
           "1502000200 main return rdlock 0\n"
           "1503000000 main enter unlock\n"
           "1503000100 main return unlock " +
           second_release + "\n";
}

// What a capture's records show of a call's result and of a wait: a
// negative result said as it came, and a wait on a free lock ten times the
// writer's hold and more named with its line, its thread and its wait.
TEST(ReportVerdict, ACaptureWithItsWatchsRecordsNamesAnyResultAndALateGrant)
{
    // The writer's start, then main's iterations from line 2 on, four lines
    // each: its second read request is line 6, its release line 8.
    const std::string narration = write_temp("late.txt", join(test_narrations::plain_run()));
    const struct {
        const char *release;
        const char *verdict;
    } cases[] = {
        {"-1",
         ": line 8: failed call: pthread_rwlock_unlock() returned -1 in main's iteration 1\n"},
        {"0", ": line 6: late grant: main waited 1.5 s for its read lock of iteration 1, 1.5 s of "
              "it while no thread held the lock\n"},
    };
    for (const auto &c : cases) {
        const std::string records =
            write_temp("late.watch", records_of_a_slow_second_grant(c.release));
        const child_result r = report({"--watch-log", records, narration});
        EXPECT_EQ(r.exit_status, 1) << c.release << ": " << describe_end(r) << r.err;
        EXPECT_EQ(r.err.rfind("rwlock_report: " + narration + c.verdict, 0), 0U) << r.err;
        EXPECT_NE(r.err.find("\nrwlock_report:   whose fault: the thread library's\n"),
                  std::string::npos)
            << r.err;
    }
}

TEST(ReportUsage, HelpPrintsUsageAndExitsZero)
{
    const child_result r = report({"--help"});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r);
    EXPECT_EQ(r.out.rfind("Usage: rwlock_report ", 0), 0U) << r.out;
    for (const char *option :
         {"--run", "--program PATH", "--tick MS", "--coarse-timer PATH", "--format FORMAT",
          "--slack MS", "--cpus LIST", "--watch", "--watch-library PATH", "--preload LIB",
          "--stall-limit MS", "--svg FILE", "--watch-log FILE", "--help", "--version"}) {
        EXPECT_NE(r.out.find(option), std::string::npos) << option;
    }
}

TEST(ReportUsage, VersionIsTheProjects)
{
    const child_result r = report({"--version"});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r);
    EXPECT_EQ(r.out, "rwlock_report (rwlock_exercise) " PROJECT_VERSION "\n");
}

// Standard output that cannot be written is an error the tool names, as
// coreutils' tools do, whatever it was writing.
TEST(ReportUsage, AWriteErrorOnStandardOutputExitsTwo)
{
    const std::string narration = write_temp("to-full", join(test_narrations::plain_run()));
    for (const auto &args :
         std::vector<std::vector<std::string>>{{narration}, {"--help"}, {"--version"}}) {
        child_options options;
        options.stdout_file = "/dev/full";
        const child_result r = report(args, options);
        EXPECT_EQ(r.exit_status, 2) << args.front() << ": " << describe_end(r);
        EXPECT_EQ(r.err, "rwlock_report: write error: No space left on device\n") << args.front();
    }
}

TEST(ReportUsage, InputThatCannotBeReadOrWrittenExitsTwoNamingTheFile)
{
    const std::string narration = write_temp("for-svg", join(test_narrations::plain_run()));
    const std::string missing = temp_path("no-such-narration.txt");
    const std::string unwritable = temp_path("no-such-dir") + "/timeline.svg";
    const std::string odd_name = temp_path("no-such-\x1b[2J\x9b-name");
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases{
        {{missing}, "rwlock_report: cannot read " + missing + ": No such file or directory"},
        {{"/"}, "rwlock_report: cannot read /: Is a directory"},
        {{"--svg", unwritable, narration}, "rwlock_report: cannot write " + unwritable},
        {{odd_name},
         "rwlock_report: cannot read " + temp_path("no-such-\\x1b[2J\\x9b-name") + ": No such"},
        {{"--run", "--program", odd_name},
         "rwlock_report: cannot run " + temp_path("no-such-\\x1b[2J\\x9b-name") + ": No such"},
        {{"--svg", "/dev/full", narration},
         "rwlock_report: cannot write /dev/full: No space left on device"},
        {{"--watch-log", missing, narration},
         "rwlock_report: cannot read " + missing + ": No such file or directory"},
        {{"--watch-log", write_temp("empty.watch", ""), narration},
         "rwlock_report: " + temp_path("empty.watch") +
             " holds no records of the watch (was the program built with the watch linked in, "
             "and RWLOCK_WATCH_LOG set?)"},
        {{"--watch-log", narration, narration},
         "rwlock_report: cannot read the watch's records in " + narration +
             ": line 1: no greeting from the watch"},
        // Records that never end are read no further than the first bad one.
        {{"--watch-log", "/dev/zero", narration},
         "rwlock_report: cannot read the watch's records in /dev/zero: line 1: a record longer "
         "than the watch writes"},
        {{"--watch-log",
          write_temp("garbled.watch", "watch 1\n100 main enter rdlock\n\x1b[2J\x9b\n"), narration},
         "rwlock_report: cannot read the watch's records in " + temp_path("garbled.watch") +
             ": line 3: a record the watch does not write"},
        {{"--run", "--watch", "--watch-library", "builtin"},
         "rwlock_report: cannot run " + narration::printable(RWLOCK_EXERCISE) +
             " with its linked watch: the program did not arm it (is it built with the watch "
             "linked in?)"},
    };
    for (const auto &[args, message] : cases) {
        const child_result r = report(args);
        EXPECT_EQ(r.exit_status, 2) << message << ": " << describe_end(r);
        EXPECT_EQ(r.err.rfind(message, 0), 0U) << r.err;
        EXPECT_TRUE(printable_lines(r.err)) << r.err;
    }
}

// A temporary folder that is not there is named, with the setting that
// named it, where the program's output file or the channels' FIFOs go.
TEST(ReportUsage, AMissingTemporaryFolderIsNamed)
{
    const std::string missing = temp_path("no-such-temporary-folder");
    child_options options;
    options.environment = {"TMPDIR=" + missing};
    const child_result file = report({"--run", "--sink", "file"}, options);
    EXPECT_EQ(file.exit_status, 2) << describe_end(file);
    EXPECT_EQ(file.err, "rwlock_report: cannot run " + narration::printable(RWLOCK_EXERCISE) +
                            ": open(O_TMPFILE) in the temporary folder " + missing +
                            " (TMPDIR) failed: No such file or directory\n");
    EXPECT_EQ(file.out, "");
    const child_result fifo = report({"--run", "--watch", "--watch-library", "builtin"}, options);
    EXPECT_EQ(fifo.exit_status, 2) << describe_end(fifo);
    EXPECT_EQ(fifo.err, "rwlock_report: cannot run " + narration::printable(RWLOCK_EXERCISE) +
                            ": mkdtemp() in the temporary folder " + missing +
                            " (TMPDIR) failed: No such file or directory\n");
}

// A picture's name may be as long as a directory takes one: its new file
// beside it, which takes its place once complete, has a name that fits.
TEST(ReportUsage, APictureOfTheLongestNameIsWritten)
{
    const std::string dir = temp_path("long-picture-name");
    mkdir(dir.c_str(), 0700);
    const std::string picture = dir + "/" + std::string(250, 'p') + ".svg";
    const std::string narration = write_temp("for-long-name", join(test_narrations::plain_run()));
    const child_result r = report({"--svg", picture, narration});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_EQ(read_file(picture).rfind("<?xml", 0), 0U);
    std::remove(picture.c_str());
    EXPECT_EQ(rmdir(dir.c_str()), 0) << "the picture's new file was left beside it";
}

// The picture's file is opened before the run: one that cannot be written
// stops the tool before the program starts. A picture the tool made for a
// narration that then breaks the rules is removed again, and a file that was
// there before is left as it was.
TEST(ReportUsage, ThePicturesFileIsOpenedFirstAndLeftAloneOnABrokenNarration)
{
    const std::string started = temp_path("program-started");
    const std::string program =
        write_temp("marks-its-start.sh", "#!/bin/sh\ntouch '" + started + "'\necho broken\n");
    chmod(program.c_str(), 0700);
    const std::string unwritable = temp_path("no-such-dir") + "/timeline.svg";
    const child_result early = report({"--run", "--program", program, "--svg", unwritable});
    EXPECT_EQ(early.exit_status, 2) << describe_end(early);
    EXPECT_EQ(early.err.rfind("rwlock_report: cannot write " + unwritable, 0), 0U) << early.err;
    EXPECT_NE(access(started.c_str(), F_OK), 0) << "the program ran";

    const std::string broken = write_temp("broken-for-svg", "[main] Exit\n");
    const std::string fresh = temp_path("fresh.svg");
    std::remove(fresh.c_str());
    EXPECT_EQ(report({"--svg", fresh, broken}).exit_status, 1);
    EXPECT_NE(access(fresh.c_str(), F_OK), 0) << "a picture of nothing was left behind";
    const std::string kept = write_temp("kept.svg", "what was there\n");
    EXPECT_EQ(report({"--svg", kept, broken}).exit_status, 1);
    EXPECT_EQ(read_file(kept), "what was there\n");
}

// A picture may go to a device or a pipe, which cannot be truncated.
TEST(ReportUsage, ThePictureCanGoToADevice)
{
    const std::string narration = write_temp("for-device", join(test_narrations::plain_run()));
    const child_result r = report({"--svg", "/dev/null", narration});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_EQ(r.err, "");
}

TEST(ReportSummary, PolicyVerdictAndWhereTheWriterAsked)
{
    struct policy_case {
        const char *name;
        std::string text;
        const char *policy;
        const char *asked;
    };
    const std::vector<policy_case> cases{
        {"generated writer-first narration", join(test_narrations::writer_first(10)),
         "policy: writer served first",
         "writer asked: in iteration 10, while main held its read lock"},
        {"reader-first fixture", reader_first_narration(),
         "policy: reader served after the writer's request line",
         "writer asked: in iteration 20, while main held its read lock"},
        {"plain run", join(test_narrations::plain_run()), "policy: not shown",
         "writer asked: never"},
    };
    for (const auto &c : cases) {
        const child_result r = report({write_temp("policy", c.text)});
        ASSERT_EQ(r.exit_status, 0) << c.name << ": " << describe_end(r) << r.err;
        EXPECT_TRUE(has_line(r.out, c.policy)) << c.name << ":\n" << r.out;
        EXPECT_TRUE(has_line(r.out, c.asked)) << c.name << ":\n" << r.out;
    }
    const child_result reader_first =
        report({write_temp("reader-first", reader_first_narration())});
    EXPECT_TRUE(
        has_line(reader_first.out, "main's read requests granted while the writer waited: 3"))
        << reader_first.out;
    // A line comes before its call: the lines alone cannot show that the
    // writer had asked when main's next read was granted.
    EXPECT_TRUE(has_line(reader_first.out,
                         "by the lines alone: the writer writes its request line before its "
                         "request, so whether it had asked, and waited, when main's read was "
                         "granted only the watch shows (--watch)"))
        << reader_first.out;
}

// This platform's own lock, with the writer's request forced to each point
// that matters; only a request during one of main's read holds, before its
// last, pits the waiting writer against main's next request.
// A run that breaks still gets its summary, whose first line says in plain
// words what broke where and how many lines the rest shows, singular and
// plural right.
TEST(ReportSummary, ABrokenRunsFirstLineSaysWhatBrokeInPlainWords)
{
    const std::string first = "echo '[main] Iteration: 0, call pthread_rwlock_rdlock()'\n";
    const std::string three = first + "echo '[main] Iteration: 0, pthread_rwlock_rdlock() - done'\n"
                                      "echo '[Thread] start, wait...'\n";
    struct broken_run {
        std::string name;
        std::string script;
        std::string first_line;
    };
    const std::vector<broken_run> cases{
        {"a first line that is none of the program's", "echo nonsense\n",
         "narration: breaks the program's rules at line 1; no line came before it"},
        {"a second line that is none of the program's", first + "echo nonsense\n",
         "narration: breaks the program's rules at line 2; what follows shows the line before it"},
        {"a narration cut short", three,
         "narration: breaks the program's rules at line 4; what follows shows the 3 lines before "
         "it"},
        {"a stall after one line", first + "exec sleep 100\n",
         "narration: a stall after line 1; what follows shows the one line read"},
        {"a crash after three lines", three + "kill -SEGV $$\n",
         "narration: a crash after line 3; what follows shows the 3 lines read"},
        {"an exit without a line", "exit 0\n", "narration: an exit mismatch; no line was read"},
    };
    child_options no_core;
    no_core.limits = {{RLIMIT_CORE, 0}};
    for (const broken_run &c : cases) {
        const std::string program = report_files::write_script("broken-run.sh", c.script);
        const child_result r =
            report({"--run", "--program", program, "--stall-limit", "300"}, no_core);
        EXPECT_EQ(r.exit_status, 1) << c.name << ": " << describe_end(r) << r.err;
        const std::vector<std::string> out = lines_of(r.out);
        ASSERT_GE(out.size(), 2U) << c.name << ": " << r.out;
        EXPECT_EQ(out[1], c.first_line) << c.name;
    }
}

TEST(ReportSummary, ForcedSchedulesOfThisPlatformsLock)
{
    const std::vector<std::tuple<std::string, std::string, std::string>> cases{
        {"hold:0", "writer asked: in iteration 0, while main held its read lock",
         "policy: writer served first"},
        {"hold:50", "writer asked: in iteration 50, while main held its read lock",
         "policy: writer served first"},
        {"hold:99", "writer asked: in iteration 99, while main held its read lock",
         "policy: not shown"},
        {"gap:50", "writer asked: in iteration 50, while main was requesting its read lock",
         "policy: not shown"},
        {"start", "writer asked: before main's first request", "policy: not shown"},
        {"never", "writer asked: never", "policy: not shown"},
    };
    for (const auto &[writer_at, asked, policy] : cases) {
        const child_result r = report({write_temp("forced", forced_narration(writer_at))});
        ASSERT_EQ(r.exit_status, 0) << writer_at << ": " << describe_end(r) << r.err;
        EXPECT_TRUE(has_line(r.out, asked)) << writer_at << ":\n" << r.out;
        EXPECT_TRUE(has_line(r.out, policy)) << writer_at << ":\n" << r.out;
    }
}

TEST(ReportTimeline, QuietIterationsAreFoldedAndTheWritersLinesShown)
{
    const child_result r =
        report({write_temp("timeline", join(test_narrations::writer_first(40)))});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_NE(r.out.find("... iterations 1-38 folded (lines 6-157); writer sleeping"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("... iterations 43-98 folded (lines 178-401); writer ended"),
              std::string::npos)
        << r.out;
    EXPECT_LE(timeline_width(r.out), 100U) << r.out;
    for (const char *writer : {"start, wait...", "call wrlock", "wrlock done", "call unlock",
                               "unlock done, exit thread"}) {
        EXPECT_NE(r.out.find(writer), std::string::npos) << writer;
    }
    EXPECT_NE(r.out.find("41 rdlock done"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("waited behind the writer"), std::string::npos) << r.out;
    EXPECT_LT(lines_of(r.out).size(), 60U) << "fits a screen:\n" << r.out;
}

using svg_picture::element;

std::size_t count(const std::vector<element> &elements, const std::string &group,
                  const std::string &name, const std::string &css_class)
{
    return static_cast<std::size_t>(
        std::count_if(elements.begin(), elements.end(), [&](const element &e) {
            const auto c = e.attributes.find("class");
            return e.group == group && e.name == name && c != e.attributes.end() &&
                   c->second == css_class;
        }));
}

bool has_text(const std::vector<element> &elements, const std::string &group,
              const std::string &starting)
{
    return std::any_of(elements.begin(), elements.end(), [&](const element &e) {
        return e.group == group && e.name == "text" && e.text.rfind(starting, 0) == 0;
    });
}

TEST(ReportSvg, LanesBarsAndLabelsOfAWriterFirstRun)
{
    const std::string svg = temp_path("writer-first.svg");
    const child_result r =
        report({"--svg", svg, write_temp("svg", join(test_narrations::writer_first(10)))});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    const auto elements = svg_picture::parse(read_file(svg));
    ASSERT_FALSE(elements.empty());
    EXPECT_EQ(elements.front().name, "svg");
    EXPECT_EQ(elements.front().attributes.at("xmlns"), "http://www.w3.org/2000/svg");

    EXPECT_EQ(count(elements, "lane-main", "rect", "read-hold"), 100U) << "one per iteration";
    EXPECT_EQ(count(elements, "lane-main", "rect", "wait"), 1U) << "the request behind the writer";
    EXPECT_EQ(count(elements, "lane-writer", "rect", "write-hold"), 1U);
    EXPECT_EQ(count(elements, "lane-writer", "rect", "sleep"), 1U);
    EXPECT_EQ(count(elements, "lane-main", "rect", "write-hold"), 0U);

    for (const narration::kind k :
         {narration::kind::writer_start, narration::kind::writer_wrlock_call,
          narration::kind::writer_wrlock_done, narration::kind::writer_unlock_call,
          narration::kind::writer_unlock_done}) {
        EXPECT_TRUE(has_text(elements, "lane-writer", std::string(narration::text_of(k))))
            << narration::text_of(k);
    }
    EXPECT_TRUE(
        has_text(elements, "lane-main", "[main] Iteration: 0, call pthread_rwlock_rdlock()"));
    EXPECT_TRUE(
        has_text(elements, "lane-main", "[main] Iteration: 11, pthread_rwlock_rdlock() - done"));
    EXPECT_TRUE(has_text(elements, "lane-main", "[main] Exit"));
    EXPECT_TRUE(has_text(elements, "caption", "policy: writer served first"));
    EXPECT_TRUE(has_text(elements, "axis", "line of the narration"));
}

// The tool names a program in the printable form of its path, which a
// checkout may give bytes beyond ASCII.
TEST(ReportRun, RunsTheProgramOnAPseudoTerminal)
{
    const std::string svg = temp_path("run.svg");
    const child_result r = report({"--run", "--svg", svg});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_TRUE(
        has_line(r.out, "run: " + narration::printable(RWLOCK_EXERCISE) + ", exit status 0"))
        << r.out;
    EXPECT_NE(r.out.find("narration: keeps the program's rules"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(" line        ms  main"), std::string::npos) << "timed rows:\n" << r.out;
    EXPECT_TRUE(has_text(svg_picture::parse(read_file(svg)), "axis",
                         "time since the program started (ms)"));
}

// With every 1 ms hold lasting a 4 ms tick, main's loop lasts over 400 ms,
// twice the writer's delay, so the writer asks in the middle of it.
TEST(ReportRun, ACoarseTickMakesTheWriterAskMidLoop)
{
    const child_result r = report({"--run", "--tick", "4"});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_NE(r.out.find("every sleep rounded up to 4 ms ticks, exit status 0"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("\nwriter asked: in iteration "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\npolicy: "), std::string::npos) << r.out;
    EXPECT_LE(timeline_width(r.out), 100U) << r.out;
}

// The library named by --coarse-timer is the one preloaded: a missing one
// stops the run rather than letting it go on without a tick.
TEST(ReportRun, TheCoarseTimerLibraryCanBeNamed)
{
    const child_result named = report({"--run", "--tick", "4", "--coarse-timer", COARSE_TIMER});
    ASSERT_EQ(named.exit_status, 0) << describe_end(named) << named.err;
    EXPECT_NE(named.out.find("\nwriter asked: in iteration "), std::string::npos) << named.out;

    const std::string missing = temp_path("no-such-coarse-timer.so");
    const child_result lost = report({"--run", "--tick", "4", "--coarse-timer", missing});
    EXPECT_EQ(lost.exit_status, 2) << describe_end(lost);
    EXPECT_EQ(lost.err, "rwlock_report: cannot read the coarse-timer library " + missing +
                            ": No such file or directory\n");
    EXPECT_EQ(lost.out, "");
}

// A library the loader cannot preload, and one that loads but is not the
// coarse timer, leave the run without a tick: the tool refuses it rather
// than report a run it did not make.
TEST(ReportRun, ACoarseTimerThatIsNotInEffectIsRefused)
{
    for (const std::string library : {"/etc/passwd", RWLOCK_PROBE}) {
        const child_result r = report({"--run", "--tick", "4", "--coarse-timer", library});
        EXPECT_EQ(r.exit_status, 2) << library << ": " << describe_end(r);
        EXPECT_NE(r.err.find("rwlock_report: cannot run " + narration::printable(RWLOCK_EXERCISE) +
                             " with the coarse-timer library " + narration::printable(library) +
                             ": the library did not load into it"),
                  std::string::npos)
            << library << ": " << r.err;
        EXPECT_EQ(r.out, "") << library;
    }
}

// The fixture that says on stderr the timer slack and the CPUs it runs with.
const std::string setup_fixture = REPORT_FIXTURES "/setup_then_failure.sh";

// The run line of the fixture's run, before its exit status.
std::string fixture_run_line(const std::string &conditions)
{
    return "run: " + narration::printable(setup_fixture) + conditions + ", exit status 1";
}

// Another process's /proc/PID/timerslack_ns can be read only with CAP_SYS_NICE.
bool may_read_others_timer_slack()
{
    const std::string status = read_file("/proc/self/status");
    const std::size_t at = status.find("CapEff:\t");
    constexpr unsigned cap_sys_nice = 23;
    return at != std::string::npos &&
           ((std::stoull(status.substr(at + 8), nullptr, 16) >> cap_sys_nice) & 1U) != 0;
}

// The CPUs this test may run on, as the kernel lists them.
std::vector<int> own_cpus()
{
    cpu_set_t set;
    CPU_ZERO(&set);
    EXPECT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
    std::vector<int> cpus;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (CPU_ISSET(cpu, &set)) {
            cpus.push_back(cpu);
        }
    }
    return cpus;
}

// The program starts with the slack asked for, the tool's own look at it in
// /proc agreeing; under the tool the real program's writer still asks.
TEST(ReportRun, ASlackStartsTheProgramWithTheKernelsTimerSlack)
{
    if (!may_read_others_timer_slack()) {
        GTEST_SKIP() << "without CAP_SYS_NICE the tool cannot read the program's timer slack";
    }
    const child_result r = report({"--run", "--slack", "7", "--program", setup_fixture});
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_TRUE(has_line(r.out, fixture_run_line(", kernel timer slack 7 ms"))) << r.out;
    EXPECT_NE(r.err.find("timer slack: 7000000 ns\n"), std::string::npos) << r.err;

    const child_result real = report({"--run", "--slack", "4"});
    ASSERT_EQ(real.exit_status, 0) << describe_end(real) << real.err;
    EXPECT_NE(real.out.find(", kernel timer slack 4 ms, exit status 0\n"), std::string::npos)
        << real.out;
    EXPECT_NE(real.out.find("\nwriter asked: "), std::string::npos) << real.out;
}

// A slack the tool cannot see is said to be unconfirmed, not taken for one in
// effect; the program still gets it.
TEST(ReportRun, ASlackThatCannotBeReadBackIsSaidToBeUnconfirmed)
{
    if (geteuid() != 0 && may_read_others_timer_slack()) {
        GTEST_SKIP() << "this test's user may read every process's timer slack";
    }
    // The user switched to may not reach the source tree.
    const std::string fixture = write_temp("setup_then_failure.sh", read_file(setup_fixture));
    chmod(fixture.c_str(), 0755);
    child_options options;
    options.unprivileged_user = 65534; // nobody, when the test runs as root
    const child_result r = report({"--run", "--slack", "3", "--program", fixture}, options);
    ASSERT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    const auto lines = lines_of(r.out);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(
        lines.front().rfind(
            "run: " + fixture + ", kernel timer slack 3 ms (not confirmed: cannot read /proc/", 0),
        0U)
        << r.out;
    EXPECT_NE(lines.front().find("/timerslack_ns: Operation not permitted), exit status 1"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.err.find("timer slack: 3000000 ns\n"), std::string::npos) << r.err;
}

// Under a real-time policy the kernel takes the slack without a word and
// keeps none: the tool's look in /proc refuses the run.
TEST(ReportRun, ASlackTheKernelDidNotTakeIsRefused)
{
    if (!may_read_others_timer_slack() ||
        run_child({"/usr/bin/chrt", "--fifo", "1", "/bin/true"}).exit_status != 0) {
        GTEST_SKIP() << "needs chrt and the right to a real-time policy";
    }
    const child_result r = run_child({"/usr/bin/chrt", "--fifo", "1", RWLOCK_REPORT, "--run",
                                      "--slack", "4", "--program", setup_fixture});
    EXPECT_EQ(r.exit_status, 2) << describe_end(r);
    EXPECT_NE(r.err.find("rwlock_report: the kernel keeps a timer slack of 0 ns for " +
                         narration::printable(setup_fixture) + ", not 4000000"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out, "");
}

// The program runs on the CPUs of the list and no other, as the kernel
// lists them for it; the run line names them so.
TEST(ReportRun, CpusKeepTheProgramToThem)
{
    const std::vector<int> cpus = own_cpus();
    ASSERT_FALSE(cpus.empty());
    const std::string first = std::to_string(cpus.front());
    std::vector<std::pair<std::string, std::string>> cases{{first, first},
                                                           {first + "," + first, first}};
    if (cpus.size() >= 2) {
        const std::string second = std::to_string(cpus[1]);
        const bool adjacent = cpus[1] == cpus[0] + 1;
        cases.emplace_back(second + "," + first, first + (adjacent ? "-" : ",") + second);
        if (adjacent) {
            cases.emplace_back(first + "-" + second, first + "-" + second);
        }
    }
    for (const auto &[list, kernel_list] : cases) {
        const child_result r = report({"--run", "--cpus", list, "--program", setup_fixture});
        ASSERT_EQ(r.exit_status, 0) << list << ": " << describe_end(r) << r.err;
        EXPECT_TRUE(has_line(r.out, fixture_run_line(", on CPUs " + kernel_list))) << r.out;
        EXPECT_NE(r.err.find("Cpus_allowed_list:\t" + kernel_list + "\n"), std::string::npos)
            << list << ": " << r.err;
    }
}

// A CPU beyond the machine's, or one the tool may not run on itself, stops
// the tool before the program starts.
TEST(ReportRun, ACpuTheToolMayNotUseIsRefused)
{
    const std::vector<int> cpus = own_cpus();
    ASSERT_FALSE(cpus.empty());
    const std::string beyond = std::to_string(get_nprocs_conf());
    const child_result missing =
        report({"--run", "--cpus", std::to_string(cpus.front()) + "," + beyond});
    EXPECT_EQ(missing.exit_status, 2) << describe_end(missing);
    EXPECT_EQ(missing.err, "rwlock_report: CPU " + beyond +
                               " does not exist: this machine has CPUs 0-" +
                               std::to_string(get_nprocs_conf() - 1) + "\n");
    EXPECT_EQ(missing.out, "");

    if (cpus.size() < 2) {
        return; // no CPU allowed here to keep from the tool
    }
    const std::string kept_to = std::to_string(cpus.front());
    const std::string other = std::to_string(cpus.back());
    const child_result r =
        run_child({"/usr/bin/taskset", "-c", kept_to, RWLOCK_REPORT, "--run", "--cpus", other});
    EXPECT_EQ(r.exit_status, 2) << describe_end(r);
    EXPECT_EQ(r.err, "rwlock_report: CPU " + other +
                         " is not one this tool may run on (it may run on " + kept_to + ")\n");
    EXPECT_EQ(r.out, "");
}

TEST(ReportRun, TheProgramItRunsIsHeldToItsNarration)
{
    struct run_case {
        std::string program;
        int status;
        std::string message;
    };
    const std::string missing = temp_path("no-such-program");
    const std::vector<run_case> cases{
        {"/bin/true", 1,
         "rwlock_report: /bin/true: the program exited with status 0 and wrote "
         "nothing"},
        {"/bin/false", 1,
         "rwlock_report: /bin/false: the program exited with status 1 and wrote "
         "nothing"},
        // Endless output, broken from its first line: the run is stopped there.
        {"/usr/bin/yes", 1, "rwlock_report: /usr/bin/yes: line 1: unknown text \"y\""},
        {REPORT_FIXTURES "/failure_then_exit_0.sh", 1,
         "rwlock_report: " + narration::printable(REPORT_FIXTURES "/failure_then_exit_0.sh") +
             ": the program exited with status 0 after this narration; a run that writes it "
             "exits with 1"},
        {missing, 2,
         "rwlock_report: cannot run " + narration::printable(missing) +
             ": No such file or directory"},
    };
    for (const auto &c : cases) {
        const child_result r = report({"--run", "--program", c.program});
        EXPECT_EQ(r.exit_status, c.status) << c.program << ": " << describe_end(r);
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message) << c.program;
    }
}

// Installed, the tool finds the program in its bin/ and the coarse-timer
// and watch libraries in lib/rwlock_exercise/, and the manual pages are in
// place.
TEST(ReportInstall, AnInstalledToolRunsTheInstalledProgram)
{
    const std::string prefix = temp_path("prefix");
    const child_result install =
        run_child({CMAKE_COMMAND, "--install", PROJECT_BUILD_DIR, "--prefix", prefix});
    ASSERT_EQ(install.exit_status, 0) << describe_end(install) << install.out << install.err;
    const child_result r =
        run_child({prefix + "/bin/rwlock_report", "--run", "--tick", "4", "--watch"});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    const std::string libraries = prefix + "/bin/../lib/rwlock_exercise/";
    EXPECT_NE(r.out.find("run: " + prefix + "/bin/rwlock_exercise, preloading " + libraries +
                         "libwatch.so, " + libraries +
                         "libcoarse_timer.so, every lock call "
                         "watched, every sleep rounded up"),
              std::string::npos)
        << r.out;
    for (const char *page : {"rwlock_exercise.1", "rwlock_report.1"}) {
        EXPECT_EQ(access((prefix + "/share/man/man1/" + page).c_str(), R_OK), 0) << page;
    }
    run_child({"/bin/rm", "-rf", prefix});
}

} // namespace
