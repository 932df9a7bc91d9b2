// rwlock_report's own conduct as a harness, whatever the program does: it
// never hangs on a program that goes quiet or leaves a process holding the
// terminal, never leaves a process behind, never takes a failed wait for a
// clean exit, and never writes a picture over its own narration or leaves
// half a picture. Each case drives the real tool from a shell, as a user's
// shell, daemon or script would start it.
#include "child.hpp"
#include "report_files.hpp"
#include "svg_picture.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

namespace
{

using report_files::temp_path;
using report_files::write_script;
using report_files::write_temp;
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

// INT, TERM and HUP end the tool as they would any program, but only after
// it has killed and reaped the program it runs and removed the picture it
// was making. The program writes its pid and sleeps: a run that would last
// 100 s.
TEST(Harness, ATerminationSignalTakesTheProgramAndThePictureWithIt)
{
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        const std::string marker = temp_path("sleeper.pid." + std::to_string(sig));
        std::remove(marker.c_str());
        const std::string program =
            write_script("sleeper.sh", "echo $$ > \"$SLEEPER_PID\"\nexec sleep 100\n");
        const std::string picture_dir = temp_path("picture-dir." + std::to_string(sig));
        mkdir(picture_dir.c_str(), 0700);
        const std::string picture = picture_dir + "/run.svg";
        // A background job of a shell starts with INT ignored; env gives it back.
        const child_result r = in_shell(
            "SLEEPER_PID=\"$1\" env --default-signal=INT,TERM,HUP \"$0\" --run --program \"$2\" "
            "--stall-limit 60000 --svg \"$3\" & report=$!\n"
            "i=0; while [ ! -s \"$1\" ] && [ $i -lt 3000 ]; do sleep 0.01; i=$((i + 1)); done\n"
            "kill -" +
                std::to_string(sig) + " $report; wait $report; echo $?",
            {marker, program, picture});
        EXPECT_EQ(r.out, std::to_string(128 + sig) + "\n") << sig << ": " << r.err;
        EXPECT_FALSE(still_runs(marker)) << sig << ": the program outlived the tool";
        EXPECT_EQ(in_shell("ls -A \"$1\"", {picture_dir}).out, "")
            << sig << ": the picture or its new file was left";
    }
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
// background still holds the terminal, and that process goes too.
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
