// rwlock_report's own conduct as a harness, whatever the program does: it
// never hangs on a program that goes quiet or leaves a process holding the
// terminal, never leaves a process behind wherever it moved to, never takes
// a failed wait for a clean exit or a stop of its own for a stall, fails
// under a resource limit with a message that names the call, and never
// writes a picture over its own narration, its own output or a file it may
// not write, nor leaves half a picture. Each case drives the real tool from
// a shell, as a user's shell, daemon or script would start it.
#include "child.hpp"
#include "narration.hpp"
#include "narrations.hpp"
#include "report_files.hpp"
#include "stopped_run.hpp"
#include "stray_catcher.hpp"
#include "svg_picture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>
#include <tuple>
#include <vector>

namespace
{

using report_files::stray_catcher;
using report_files::temp_path;
using report_files::write_script;
using report_files::write_temp;
using test_support::child_options;
using test_support::child_result;
using test_support::describe_end;
using test_support::lines_of;
using test_support::read_file;
using test_support::run_child;

// Runs a shell command with the tool as $0 and the given arguments as $1...
child_result in_shell(const std::string &command, const std::vector<std::string> &arguments = {})
{
    std::vector<std::string> argv{"/bin/sh", "-c", command, RWLOCK_REPORT};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return run_child(argv);
}

// Whether the process whose number the file holds still runs, given a
// moment to die of a SIGKILL already sent; a marker left empty means the
// process never started. A zombie (its parent gone, init yet to reap it)
// runs no more.
bool still_runs(const std::string &pid_file)
{
    const std::string text = read_file(pid_file);
    if (text.empty()) {
        return false;
    }
    const std::string stat = "/proc/" + std::to_string(std::stoi(text)) + "/stat";
    for (int tries = 0; tries < 200; ++tries) {
        const std::string fields = read_file(stat);
        const std::size_t name_end = fields.rfind(')');
        if (name_end == std::string::npos || fields.compare(name_end, 3, ") Z") == 0) {
            return false;
        }
        usleep(10000);
    }
    kill(std::stoi(text), SIGKILL); // the test's own tidying, once the fault is recorded
    return true;
}

std::string first_line(const std::string &text)
{
    return text.substr(0, text.find('\n'));
}

std::string last_line(const std::string &text)
{
    const std::vector<std::string> lines = lines_of(text);
    return lines.empty() ? "" : lines.back();
}

// INT, TERM, HUP and QUIT end the tool as they would any program, but only
// after it has killed and reaped the program it runs and removed the
// picture it was making. The program writes its pid and sleeps: a run that
// would last 100 s.
TEST(Harness, ATerminationSignalTakesTheProgramAndThePictureWithIt)
{
    const stray_catcher catcher;
    for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
        const std::string marker = temp_path("sleeper.pid." + std::to_string(sig));
        std::remove(marker.c_str());
        const std::string program =
            write_script("sleeper.sh", "echo $$ > \"$SLEEPER_PID\"\nexec sleep 100\n");
        const std::string picture_dir = temp_path("picture-dir." + std::to_string(sig));
        mkdir(picture_dir.c_str(), 0700);
        const std::string picture = picture_dir + "/run.svg";
        // A background job of a shell starts with INT and QUIT ignored; env
        // gives them back. QUIT would leave a core dump.
        const child_result r = in_shell(
            "ulimit -c 0\n"
            "SLEEPER_PID=\"$1\" env --default-signal=INT,TERM,HUP,QUIT \"$0\" --run --program "
            "\"$2\" --stall-limit 60000 --svg \"$3\" & report=$!\n"
            "i=0; while [ ! -s \"$1\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
            "kill -" +
                std::to_string(sig) + " $report; wait $report; echo $?",
            {marker, program, picture});
        EXPECT_EQ(r.out, std::to_string(128 + sig) + "\n") << sig << ": " << r.err;
        EXPECT_FALSE(still_runs(marker)) << sig << ": the program outlived the tool";
        EXPECT_EQ(in_shell("ls -A \"$1\"", {picture_dir}).out, "")
            << sig << ": the picture or its new file was left";
        EXPECT_EQ(catcher.strays(), "") << sig;
    }
}

// A tool killed outright (SIGKILL, which it cannot catch) while a set of
// runs is under way leaves none of them behind: each run's worker goes with
// the tool, and the program with the terminal the worker held. The
// program writes its pid and sleeps: a run that would last 100 s.
TEST(Harness, ASetKilledOutrightLeavesNoRunBehind)
{
    const stray_catcher catcher;
    const std::string marker = temp_path("killed-set.pid");
    std::remove(marker.c_str());
    const std::string program =
        write_script("killed-set.sh", "echo $$ > \"$SLEEPER_PID\"\nexec sleep 100\n");
    const child_result r = in_shell(
        "SLEEPER_PID=\"$1\" \"$0\" --run --program \"$2\" --stall-limit 60000 --repeat 2 & "
        "report=$!\n"
        "i=0; while [ ! -s \"$1\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
        "kill -KILL $report; wait $report; echo $?",
        {marker, program});
    EXPECT_EQ(r.out, std::to_string(128 + SIGKILL) + "\n") << r.err;
    EXPECT_FALSE(read_file(marker).empty()) << "the program never started";
    EXPECT_FALSE(still_runs(marker)) << "a run's program outlived the tool";
    // The tool's end leaves the ended worker and program to the test, as it
    // would to init, to reap; any still running after 2 s is a stray.
    for (int tries = 0; tries < 200 && waitpid(-1, nullptr, WNOHANG) >= 0; ++tries) {
        while (waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        usleep(10000);
    }
    EXPECT_EQ(catcher.strays(), "");
}

// Nothing a run starts outlives it, wherever it moves to: the tool holds
// every descendant of the program (it is their subreaper), kills what is
// left when the program ends, and says so on the run line. Each row's
// program starts one process that escapes the program's end its own way
// (out of its process group, or deaf to its hangup) and writes its pid,
// then runs the real program. The run ends
// with the program, though the process holds the terminal and the
// caller's pipeline (its standard error) open and would sleep for 100 s.
TEST(Harness, NothingTheRunStartedOutlivesIt)
{
    const stray_catcher catcher;
    // The process: it writes its pid where the test says, and sleeps.
    const std::string escapee = "sh -c 'echo $$ > \"$ESCAPEE_PID\"; exec sleep 100'";
    const std::vector<std::pair<std::string, std::string>> ways{
        {"setsid", "setsid " + escapee + " &"},
        {"setpgid", "perl -e 'setpgrp(0, 0); exec @ARGV or die' -- " + escapee + " &"},
        // A daemon's double fork: its parent ends at once, and it keeps the
        // tool's standard error as its own.
        {"double fork", "(setsid " + escapee + " &)"},
        // In the program's own process group, which the hangup of its
        // terminal at the program's end would end, but for this.
        {"hangup ignored", "(trap '' HUP; exec " + escapee + ") &"},
    };
    for (const auto &[name, start] : ways) {
        const std::string marker = temp_path("escapee.pid");
        std::remove(marker.c_str());
        const std::string program = write_script(
            "escapes.sh",
            start + "\n"
                    "i=0; while [ ! -s \"$ESCAPEE_PID\" ] && [ $i -lt 3000 ]; do sleep 0.01; "
                    "i=$((i + 1)); done\n"
                    "exec \"$REAL_PROGRAM\"\n");
        const auto started = std::chrono::steady_clock::now();
        // As a user's `rwlock_report --run 2>&1 | wc -l` would, through a
        // pipe that the process holds too.
        const child_result r =
            in_shell("{ ESCAPEE_PID=\"$1\" REAL_PROGRAM=\"$2\" \"$0\" --run --program \"$3\" 2>&1; "
                     "echo \"exit $?\"; } | cat",
                     {marker, RWLOCK_EXERCISE, program});
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_FALSE(r.timed_out) << name << ": the pipeline waited for the escaped process";
        // The program's run takes about half a second, and the tool ends at
        // most a second after it.
        EXPECT_LT(took, std::chrono::seconds(15)) << name;
        EXPECT_EQ(last_line(r.out), "exit 0") << name << ": " << r.out;
        EXPECT_EQ(first_line(r.out),
                  "run: " + program + ", exit status 0; 1 process left running was killed")
            << name << ": " << r.out;
        EXPECT_FALSE(read_file(marker).empty()) << name << ": the process never started";
        EXPECT_FALSE(still_runs(marker)) << name << ": the escaped process outlived the run";
        EXPECT_EQ(catcher.strays(), "") << name;
    }
}

// A stop of the tool itself (Ctrl-Z, SIGSTOP) for longer than the stall
// limit, during a sound run, is no stall: the quiet is counted afresh from
// the SIGCONT, and the summary says that the tool was stopped, for how long
// and after which line, since arrival times from then on are the tool's.
// The program writes its first 100 lines and waits for the test, which
// stops the tool for 3 s, lets it go on, and lets the program finish.
TEST(Harness, AStopOfTheToolIsNoStall)
{
    const stray_catcher catcher;
    const auto [program, r] =
        report_files::run_with_the_tool_stopped(RWLOCK_REPORT, "--stall-limit 1000", "3", 100);
    EXPECT_EQ(last_line(r.out), "exit 0") << r.out << r.err;
    const std::vector<std::string> out = lines_of(r.out);
    ASSERT_GE(out.size(), 3U) << r.out;
    EXPECT_EQ(out[0], "run: " + program + ", exit status 0");
    // The tool may not have read all the first part before its stop.
    const std::regex suspended("suspended: rwlock_report was stopped for ([0-9]+\\.[0-9]) s "
                               "(after line ([0-9]+)|before the first line), so the arrival times "
                               "(after that line )?are not to be trusted");
    std::smatch said;
    ASSERT_TRUE(std::regex_match(out[1], said, suspended)) << out[1];
    EXPECT_GE(std::stod(said[1].str()), 3.0) << out[1];
    if (said[3].matched) {
        EXPECT_LE(std::stoi(said[3].str()), 100) << out[1];
    }
    EXPECT_EQ(out[2], "narration: keeps the program's rules (" +
                          std::to_string(test_narrations::writer_first(48).size()) + " lines)");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(catcher.strays(), "");
}

// A resource limit that the tool cannot work under is an error (exit status
// 2) with a message that names the call that failed, never a crash or a
// message about the wrong step. Descriptors: from the first limit under
// which the tool starts at all (the dynamic loader needs one descriptor
// more than the test's child inherits), which leaves none for its own
// pipes, up to one that lets the run through, every limit gives either that
// message or a sound run. Processes: a fork that fails is named as the fork.
struct descriptor_limit_case {
    std::string name;
    std::vector<std::string> arguments;
    std::string refused; // a message the tool may give besides a call's
};

TEST(Harness, EveryDescriptorLimitIsNamedOrRunsThrough)
{
    const stray_catcher catcher;
    const std::string capture =
        write_temp("limit.txt", test_narrations::join(test_narrations::writer_first(48)));
    const std::string program = narration::printable(RWLOCK_EXERCISE);
    const std::vector<descriptor_limit_case> cases{
        {"a capture", {capture}, "cannot read " + capture},
        {"a watched run on a coarse clock",
         {"--run", "--program", RWLOCK_EXERCISE, "--watch", "--tick", "4"},
         ""},
    };
    const std::regex named_call("rwlock_report: cannot (watch for signals|run " +
                                std::regex_replace(program, std::regex("[^A-Za-z0-9_/]"), "\\$&") +
                                "): [a-z0-9_]+\\([A-Z_]*\\) failed: Too many open files");
    for (const descriptor_limit_case &c : cases) {
        bool started = false;
        bool ran_through = false;
        for (rlim_t limit = 3; limit <= 64 && !ran_through; ++limit) {
            child_options options;
            options.limits = {{RLIMIT_NOFILE, limit}};
            std::vector<std::string> argv{RWLOCK_REPORT};
            argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
            const child_result r = run_child(argv, options);
            const std::string row = c.name + ", limit " + std::to_string(limit) + ": ";
            if (!started && r.exit_status == 127 &&
                r.err.find("error while loading shared libraries") != std::string::npos) {
                continue;
            }
            if (!started) {
                EXPECT_EQ(first_line(r.err), "rwlock_report: cannot watch for signals: pipe2() "
                                             "failed: Too many open files")
                    << row;
            }
            started = true;
            ran_through = r.exit_status == 0;
            if (ran_through) {
                continue;
            }
            ASSERT_EQ(r.exit_status, 2) << row << describe_end(r) << r.err;
            const std::string said = first_line(r.err);
            EXPECT_TRUE(std::regex_match(said, named_call) ||
                        (!c.refused.empty() &&
                         said == "rwlock_report: " + c.refused + ": Too many open files"))
                << row << r.err;
        }
        EXPECT_TRUE(ran_through) << c.name << ": no limit up to 64 descriptors let it run";
    }
    EXPECT_EQ(catcher.strays(), "");
}

TEST(Harness, AForkThatFailsIsNamed)
{
    const stray_catcher catcher;
    child_options options;
    // Root is exempt from the process limit; the user it switches to is not.
    options.unprivileged_user = test_support::nobody;
    options.limits = {{RLIMIT_NPROC, 0}};
    const child_result r = run_child({RWLOCK_REPORT, "--run", "--program", "/bin/true"}, options);
    EXPECT_EQ(r.exit_status, 2) << describe_end(r) << r.err;
    EXPECT_EQ(r.err, "rwlock_report: cannot run /bin/true: fork() failed: " +
                         std::string(std::strerror(EAGAIN)) + "\n");
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(catcher.strays(), "");
}

// A tool started with SIGCHLD ignored (as some shells and daemons leave it)
// could not wait for its program, whose end would then pass for a clean one.
TEST(Harness, AProgramsEndIsSeenWhenSigchldWasIgnored)
{
    const std::string crashes = write_script("crashes.sh", "kill -SEGV $$\n");
    const std::vector<std::pair<std::string, std::string>> cases{
        {"/bin/false",
         "rwlock_report: /bin/false: the program exited with status 1 and wrote nothing"},
        {crashes, "rwlock_report: " + crashes +
                      ": crash: the program was killed by SIGSEGV (Segmentation fault) before it "
                      "wrote anything"},
    };
    for (const auto &[program, message] : cases) {
        const child_result r =
            in_shell("trap '' CHLD; ulimit -c 0; exec \"$0\" --run --program \"$1\"", {program});
        EXPECT_EQ(r.exit_status, 1) << program << ": " << describe_end(r) << r.err;
        EXPECT_EQ(first_line(r.err), message) << r.err;
    }
}

// A program that writes a little and then nothing is stopped once the stall
// limit has passed, its whole process group with it, and the report says
// where it stalled and what each thread was doing there.
TEST(Harness, AProgramThatGoesQuietHasStalled)
{
    const std::string marker = temp_path("quiet.pid");
    std::remove(marker.c_str());
    const std::string program =
        write_script("goes-quiet.sh", "echo '[main] Iteration: 0, call pthread_rwlock_rdlock()'\n"
                                      "echo '[main] Iteration: 0, pthread_rwlock_rdlock() - done'\n"
                                      "sh -c 'echo $$ > \"$0\"; exec sleep 100' \"$QUIET_PID\" &\n"
                                      "exec sleep 100\n");
    const child_result r =
        in_shell("QUIET_PID=\"$1\" exec \"$0\" --run --program \"$2\" --stall-limit 1000",
                 {marker, program});
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << r.err;
    const std::vector<std::string> err = lines_of(r.err);
    ASSERT_GE(err.size(), 4U) << r.err;
    EXPECT_EQ(err[0],
              "rwlock_report: " + program + ": line 2: stall: no line for 1.0 s after this one");
    EXPECT_EQ(err[1], "rwlock_report:   main: holding its read lock in iteration 0 (since line 2)");
    EXPECT_EQ(err[3], "rwlock_report:   neither thread waits for the lock: the program itself went "
                      "quiet");
    EXPECT_EQ(first_line(r.out).rfind("run: " + program + ", stopped by rwlock_report", 0), 0U)
        << r.out;
    EXPECT_FALSE(still_runs(marker)) << "the program's background process outlived the run";
}

// A program that never writes a line is given five stall limits to start,
// then stopped too.
TEST(Harness, AProgramThatNeverWritesHasStalled)
{
    const std::string program = write_script("never-writes.sh", "exec sleep 100\n");
    const child_result r =
        in_shell("exec \"$0\" --run --program \"$1\" --stall-limit 200", {program});
    EXPECT_EQ(r.exit_status, 1) << describe_end(r) << r.err;
    EXPECT_EQ(first_line(r.err),
              "rwlock_report: " + program + ": stall: no line in the first 1.0 s of the run");
}

// Reading ends when the program has exited, though a process it left in the
// background still holds the terminal, and that process goes too: the
// hangup of the program's terminal takes it, so the tool had nothing to
// kill and says nothing of it.
TEST(Harness, ReadingEndsWhenTheProgramExits)
{
    const std::string marker = temp_path("background.pid");
    std::remove(marker.c_str());
    const std::string program = write_script(
        "leaves-a-child.sh", "sh -c 'echo $$ > \"$0\"; exec sleep 100' \"$BACKGROUND_PID\" &\n"
                             "exec \"$REAL_PROGRAM\"\n");
    const child_result r =
        in_shell("BACKGROUND_PID=\"$1\" REAL_PROGRAM=\"$2\" exec \"$0\" --run --program \"$3\"",
                 {marker, RWLOCK_EXERCISE, program});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r) << r.err;
    EXPECT_EQ(first_line(r.out), "run: " + program + ", exit status 0");
    EXPECT_FALSE(still_runs(marker)) << "the background process outlived the run";
}

// The picture never replaces the narration it is drawn from, however the
// two are named: the tool refuses before it writes anything.
TEST(Harness, APictureNeverReplacesItsOwnNarration)
{
    const std::string capture = write_temp("capture.txt", "[main] Exit\n");
    const std::string link = temp_path("capture-link.svg");
    std::remove(link.c_str());
    ASSERT_EQ(symlink(capture.c_str(), link.c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> commands{
        {"the same name", "exec \"$0\" --svg \"$1\" \"$1\""},
        {"a link to it", "exec \"$0\" --svg \"$2\" \"$1\""},
        {"standard input", "exec \"$0\" --svg \"$1\" - < \"$1\""},
        {"/dev/stdin", "exec \"$0\" --svg /dev/stdin < \"$1\""},
    };
    for (const auto &[name, command] : commands) {
        const child_result r = in_shell(command, {capture, link});
        EXPECT_EQ(r.exit_status, 2) << name << ": " << describe_end(r) << r.err;
        EXPECT_NE(r.err.find("the picture would replace its own narration"), std::string::npos)
            << name << ": " << r.err;
        EXPECT_EQ(read_file(capture), "[main] Exit\n") << name;
    }
}

// Nor does it replace any other file the run or the judgement reads: the
// watch's records, the program, a library it preloads. The copies stand for
// the user's own files.
TEST(Harness, APictureNeverReplacesAnInputOfTheRun)
{
    const std::string capture = write_temp("input-capture.txt", "[main] Exit\n");
    const std::string records = write_temp("input-records.watch", "watch 1\n");
    const std::string program = write_temp("input-program", read_file(RWLOCK_EXERCISE));
    chmod(program.c_str(), 0755);
    const std::string library = write_temp("input-library.so", read_file(COARSE_TIMER));
    const std::vector<std::tuple<std::string, std::string, std::vector<std::string>>> rows{
        {"the watch's records", records, {"--watch-log", records, "--svg", records, capture}},
        {"the program it runs", program, {"--run", "--program", program, "--svg", program}},
        {"a library it preloads", library, {"--run", "--preload", library, "--svg", library}},
        {"the coarse-timer library",
         library,
         {"--run", "--tick", "4", "--coarse-timer", library, "--svg", library}},
    };
    for (const auto &[what, file, arguments] : rows) {
        const std::string before = read_file(file);
        std::vector<std::string> command{RWLOCK_REPORT};
        command.insert(command.end(), arguments.begin(), arguments.end());
        const child_result r = run_child(command);
        EXPECT_EQ(r.exit_status, 2) << what << ": " << describe_end(r) << r.err;
        std::string refusal = "rwlock_report: the picture would replace ";
        refusal.append(what).append(", ").append(file).append("\n");
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(r.out, "") << what;
        EXPECT_EQ(read_file(file), before) << what;
    }
}

// A picture that is a FIFO is opened before the run, and the open waits for
// a reader: a termination signal ends the wait, and the tool, by the same
// signal. The test waits until the tool is in the open.
TEST(Harness, ATerminationSignalEndsTheWaitForAPicturesReader)
{
    const stray_catcher catcher;
    const std::string fifo = temp_path("picture.fifo");
    std::remove(fifo.c_str());
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const child_result r =
        in_shell("env --default-signal=TERM \"$0\" --run --svg \"$1\" & report=$!\n"
                 "i=0; while [ \"$(cat /proc/$report/wchan 2>/dev/null)\" != wait_for_partner ] && "
                 "[ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
                 "kill -TERM $report; wait $report; echo $?",
                 {fifo});
    EXPECT_EQ(r.out, std::to_string(128 + SIGTERM) + "\n") << r.err;
    EXPECT_EQ(r.err.find("rwlock_report:"), std::string::npos) << r.err;
    EXPECT_EQ(catcher.strays(), "");
    std::remove(fifo.c_str());
}

// A picture that would take the place of the tool's own standard output or
// error, whose text would then go to a file no name reaches, or of a file
// that the user may not write, is refused before the program is run. Root
// may replace a read-only file, as cp(1) lets root write one.
TEST(Harness, APictureNeverTakesAnOutputsPlaceOrAReadOnlyFile)
{
    const stray_catcher catcher;
    // Open to the user the read-only row runs as, when the test runs as root.
    const std::string dir = temp_path("refused-pictures");
    mkdir(dir.c_str(), 0777);
    chmod(dir.c_str(), 0777);
    const std::string ran = dir + "/ran";
    const std::string program = dir + "/marks.sh";
    write_temp("refused-pictures/marks.sh", "#!/bin/sh\n: > \"$RAN\"\nexec \"$REAL_PROGRAM\"\n");
    chmod(program.c_str(), 0755);
    const std::string picture = dir + "/picture.svg";
    const std::string before = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
    const std::string environment = "RAN=\"$2\" REAL_PROGRAM=\"$3\" ";
    struct refusal {
        std::string name;
        std::string command; // the picture's path in $1, the program in $4
        std::string message;
        bool read_only = false;
    };
    const std::vector<refusal> cases{
        {"standard output", "exec \"$0\" --run --program \"$4\" --svg \"$1\" > \"$1\"",
         "the picture would replace this tool's standard output, " + picture},
        {"standard output, appended to",
         "exec \"$0\" --run --program \"$4\" --svg \"$1\" >> \"$1\"",
         "the picture would replace this tool's standard output, " + picture},
        {"/dev/stdout, a file", "exec \"$0\" --run --program \"$4\" --svg /dev/stdout > \"$1\"",
         "the picture would replace this tool's standard output, /dev/stdout"},
        {"standard error", "exec \"$0\" --run --program \"$4\" --svg \"$1\" 2>> \"$1\"",
         "the picture would replace this tool's standard error, " + picture},
        {"a read-only file", "", "cannot write " + picture + ": Permission denied", true},
    };
    for (const refusal &c : cases) {
        std::remove(ran.c_str());
        std::remove(picture.c_str());
        write_temp("refused-pictures/picture.svg", before);
        child_result r;
        if (c.read_only) {
            chmod(picture.c_str(), 0444);
            // Root may write it: the user it switches to may not, though
            // the file is that user's own.
            child_options options;
            options.unprivileged_user = test_support::nobody;
            if (geteuid() == 0) {
                ASSERT_EQ(chown(picture.c_str(), test_support::nobody, test_support::nobody), 0);
            }
            options.environment = {"RAN=" + ran, std::string("REAL_PROGRAM=") + RWLOCK_EXERCISE};
            r = run_child({RWLOCK_REPORT, "--run", "--program", program, "--svg", picture},
                          options);
        } else {
            r = in_shell(environment + c.command, {picture, ran, RWLOCK_EXERCISE, program});
        }
        EXPECT_EQ(r.exit_status, 2) << c.name << ": " << describe_end(r) << r.err;
        const std::string said = "rwlock_report: " + c.message + "\n";
        // Standard error may be the picture's own file.
        EXPECT_EQ(c.name == "standard error" ? read_file(picture) : r.err,
                  c.name == "standard error" ? before + said : said)
            << c.name;
        if (c.read_only) {
            EXPECT_EQ(read_file(picture), before) << c.name;
        }
        EXPECT_NE(access(ran.c_str(), F_OK), 0) << c.name << ": the program was run";
        EXPECT_EQ(catcher.strays(), "") << c.name;
    }
    if (geteuid() == 0) {
        std::remove(picture.c_str());
        write_temp("refused-pictures/picture.svg", before);
        chmod(picture.c_str(), 0444);
        const child_result r =
            in_shell(environment + "exec \"$0\" --run --program \"$4\" --svg \"$1\"",
                     {picture, ran, RWLOCK_EXERCISE, program});
        EXPECT_EQ(r.exit_status, 0) << "root: " << describe_end(r) << r.err;
        EXPECT_FALSE(svg_picture::parse(read_file(picture)).empty()) << "root";
    }
}

// A picture that cannot be written whole (here past the file size limit)
// leaves the one that was there as it was, and no new file beside it.
TEST(Harness, APictureIsReplacedWholeOrNotAtAll)
{
    const std::string dir = temp_path("whole-picture");
    mkdir(dir.c_str(), 0700);
    const std::string picture = dir + "/run.svg";
    const std::string before = "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n";
    write_temp("whole-picture/run.svg", before);
    const child_result r = in_shell("ulimit -f 8; exec \"$0\" --run --svg \"$1\"", {picture});
    EXPECT_EQ(r.exit_status, 2) << describe_end(r) << r.err;
    EXPECT_EQ(
        first_line(r.err).rfind("rwlock_report: cannot write " + picture + ": File too large", 0),
        0U)
        << r.err;
    EXPECT_EQ(read_file(picture), before);
    EXPECT_EQ(in_shell("ls -A \"$1\"", {dir}).out, "run.svg\n");
}

// With standard error closed, the picture's file would take its number, and
// whatever went to standard error would land in the picture.
TEST(Harness, AClosedStandardErrorIsNotThePicture)
{
    const std::string noisy = write_script("noisy.sh", "echo noise >&2\nexec \"$REAL_PROGRAM\"\n");
    const std::string picture = temp_path("closed-stderr.svg");
    std::remove(picture.c_str());
    const child_result r =
        in_shell("REAL_PROGRAM=\"$1\" exec \"$0\" --run --program \"$2\" --svg \"$3\" 2>&-",
                 {RWLOCK_EXERCISE, noisy, picture});
    EXPECT_EQ(r.exit_status, 0) << describe_end(r);
    const std::string svg = read_file(picture);
    EXPECT_EQ(svg.find("noise"), std::string::npos);
    EXPECT_FALSE(svg_picture::parse(svg).empty());
}

// The dynamic loader splits LD_PRELOAD at spaces and colons: a library whose
// path holds them, or one named relative to the current directory, is still
// the one preloaded.
TEST(Harness, AnyLibraryPathCanBePreloaded)
{
    const std::string dir = temp_path("a dir: é");
    mkdir(dir.c_str(), 0700);
    const std::string library = dir + "/libcoarse_timer.so";
    std::remove(library.c_str());
    ASSERT_EQ(symlink(COARSE_TIMER, library.c_str()), 0);
    const std::vector<std::pair<std::string, std::string>> commands{
        {"a path with a space and a colon",
         "exec \"$0\" --run --tick 4 --coarse-timer \"$1/libcoarse_timer.so\""},
        {"a bare name",
         "cd \"$1\" && exec \"$0\" --run --tick 4 --coarse-timer libcoarse_timer.so"},
    };
    for (const auto &[name, command] : commands) {
        const child_result r = in_shell(command, {dir});
        EXPECT_EQ(r.exit_status, 0) << name << ": " << describe_end(r) << r.err;
        // The run line names the library by its absolute path, escaped as
        // every name in the tool's output is.
        EXPECT_NE(first_line(r.out).find(", preloading /"), std::string::npos)
            << name << ": " << r.out;
        EXPECT_NE(first_line(r.out).find("/libcoarse_timer.so, every sleep rounded up to 4 ms"),
                  std::string::npos)
            << name << ": " << r.out;
    }
}

} // namespace
