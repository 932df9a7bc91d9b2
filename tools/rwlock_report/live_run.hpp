// Runs rwlock_exercise with its standard output on a pseudo-terminal, so
// that each line arrives as the program writes it, and stamps each arrival.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace live_run
{

struct output {
    std::string bytes;
    double arrival_ms; // since the program was started
};

// What the program's process is given before its exec, by the kernel's own
// means, which the exec and every thread it starts keep.
struct process_setup {
    std::optional<unsigned long> timer_slack_ns; // prctl(PR_SET_TIMERSLACK)
    std::vector<int> cpus;                       // its only CPUs; empty: the caller's
};

struct end {
    int exit_status = -1; // -1 when a signal ended the program
    int signal = 0;
};

class program_run
{
  public:
    // Starts program with the given NAME=VALUE entries added to its
    // environment. With announce_variable, the program also gets the write end
    // of a pipe, its descriptor number in that variable, and what comes
    // through it is announcement(). Throws std::runtime_error, saying what
    // failed, when the program cannot be started.
    program_run(const std::string &program, const std::vector<std::string> &environment,
                const std::optional<std::string> &announce_variable = std::nullopt,
                const process_setup &setup = {});
    ~program_run();
    program_run(const program_run &) = delete;
    program_run &operator=(const program_run &) = delete;

    // The next bytes the program writes, or nothing once it has closed its
    // output. Whatever the program announced before writing them has been
    // read by then.
    std::optional<output> next();

    // What came through the announcement pipe so far (at most a short line).
    const std::string &announcement() const { return announcement_; }

    // The timer slack that the kernel keeps for the program, from
    // /proc/PID/timerslack_ns once its exec has succeeded. Throws
    // std::system_error when that cannot be read (another process's needs
    // CAP_SYS_NICE; the file exists since Linux 4.6), std::runtime_error when
    // the program could not be started.
    unsigned long timer_slack_ns();

    // Milliseconds since the program was started.
    double elapsed_ms() const;

    // Ends the program at once: it is not wanted any more.
    void stop();

    // Waits for the program to end. Throws std::runtime_error when the
    // program could not be started after all (its exec failed).
    live_run::end wait();

  private:
    void read_announcement();
    void await_exec();

    std::string program_shown_; // the program's name as diagnostics show it
    int pid_ = -1;
    int terminal_ = -1;
    int announce_fd_ = -1;
    int exec_report_fd_ = -1; // open until await_exec() has seen the exec
    double start_ms_ = 0;
    std::string announcement_;
    std::optional<std::string> start_failure_; // once await_exec() has seen the exec fail
    std::optional<live_run::end> end_;
};

} // namespace live_run
