// Runs rwlock_exercise with its standard output on a pseudo-terminal, so
// that each line arrives as the program writes it, and stamps each arrival;
// or with it in a file, as a shell's redirection would have it.
// The program runs in a session and process group of its own. However the
// run ends, every process it started is killed and reaped at its end,
// wherever it moved to (descendants.hpp): nothing outlives the run. A
// process runs one program_run at a time, and starts no other child while
// it lasts.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace live_run
{

// What the program's process is given before its exec, by the kernel's own
// means, which the exec and every thread it starts keep.
struct process_setup {
    std::optional<unsigned long> timer_slack_ns; // prctl(PR_SET_TIMERSLACK)
    std::vector<int> cpus;                       // its only CPUs; empty: the caller's
};

// Where the program's standard output goes: a pseudo-terminal, on which
// the C library writes each line as it is made, or a file, for which it
// keeps the lines in a buffer and writes them some thousands of bytes at a
// time (and its last ones at exit). The file is the tool's own, unnamed, so
// that nothing of it is left behind.
enum class sink { terminal, file };

// How a library in the program speaks to the tool: through the write end of
// a pipe, its descriptor number in the setting, or, for a program that can
// inherit no descriptor of this system's but opens a file by its name (a
// Windows program, which Wine runs), through a FIFO in a folder of the
// tool's own, its path in the setting.
struct channel {
    explicit channel(std::string name, bool named = false)
        : setting(std::move(name)), by_path(named)
    {
    }
    std::string setting;
    bool by_path;
};

struct setup {
    std::string program;
    live_run::sink sink = live_run::sink::terminal;
    // NAME=VALUE entries added to the program's environment.
    std::vector<std::string> environment;
    // Libraries to preload, in order, ahead of any the caller's own
    // LD_PRELOAD names; paths the dynamic loader would split are passed in a
    // form it cannot split.
    std::vector<std::string> preload;
    // Each channel's setting gets the write end of a pipe or the path of a
    // FIFO: how a library in the program speaks to the tool.
    std::vector<live_run::channel> channels;
    process_setup process;
};

// A time the tool itself was stopped (Ctrl-Z, SIGSTOP) while the program
// ran, in milliseconds since the program was started, by the tool's clock:
// what came in it arrived at its end, so arrival times from then on are not
// the program's.
struct suspension {
    double from_ms; // the tool's last wait before the stop, to a few ms
    double to_ms;   // its SIGCONT
};

struct end {
    int exit_status = -1; // -1 when a signal ended the program
    int signal = 0;
    bool stopped = false; // the tool ended it
    // Processes that were still running when the program had ended by
    // itself, and that the run's end killed.
    int left_running = 0;
    std::vector<suspension> suspensions;
};

// What a wait for the program brings.
struct event {
    enum what_kind {
        output,        // bytes of the narration
        channel_bytes, // bytes through channel number `channel`
        quiet,         // no narration for the limit asked
        ended,         // the program has exited and what it wrote has been read
        interrupted,   // the tool got INT, TERM, HUP or QUIT
    } what = ended;
    std::string bytes;
    std::size_t channel = 0;
    double arrival_ms = 0; // since the program was started
};

class program_run
{
  public:
    // Starts the program. Throws std::runtime_error, naming the call that
    // failed, when it cannot be started.
    explicit program_run(const setup &s);
    ~program_run();
    program_run(const program_run &) = delete;
    program_run &operator=(const program_run &) = delete;

    // The next event: `quiet` whenever no narration has come for quiet_ms
    // (to a file: the file has not grown)
    // while the program runs (a stop of the tool itself does not count:
    // the quiet is counted afresh from its SIGCONT), `ended` once it has
    // exited and everything it wrote, to the terminal and through the
    // channels, has been read. What came through a channel before a piece
    // of narration comes first. Once the program has exited, whatever it
    // left running is killed.
    event next(double quiet_ms);

    // The timer slack that the kernel keeps for the program, from
    // /proc/PID/timerslack_ns once its exec has succeeded. Throws
    // std::system_error when that cannot be read (another process's needs
    // CAP_SYS_NICE; the file exists since Linux 4.6), std::runtime_error when
    // the program could not be started.
    unsigned long timer_slack_ns();

    // Milliseconds since the program was started.
    double elapsed_ms() const;
    // When it was started, on the monotonic clock (CLOCK_MONOTONIC), in ms:
    // the clock of the watch's records too.
    double started_ms() const { return start_ms_; }

    // The signal that stopped the program (SIGSTOP, SIGTSTP, ...), while it
    // is stopped and not yet reaped.
    std::optional<int> stop_signal() const;

    // Whether the program's process has the file mapped (a library the
    // loader has loaded), while it runs; empty when that cannot be read (it
    // has exited).
    std::optional<bool> has_mapped(const std::string &path) const;

    // Ends the program and everything in its process group at once; next()
    // then brings what they had written, and `ended`.
    void stop();

    // Reaps the program, then kills and reaps every process the run started
    // that is left, wherever it went. Throws std::runtime_error when the
    // program could not be started after all (its exec failed) or cannot be
    // waited for.
    live_run::end wait();

  private:
    std::optional<event> take_from_the_file();
    std::optional<event> take_from_the_fifos();
    std::string make_fifo(const std::string &name);
    void kill_group();
    void release_traced();
    void note_exit();
    void take_status(int status);
    void kill_the_rest();
    void await_exec();

    std::string program_shown_; // the program's name as diagnostics show it
    int pid_ = -1;
    int terminal_ = -1;
    bool terminal_hung_up_ = false; // every process has closed its side
    int output_file_ = -1;          // with sink::file, until all of it is read
    off_t output_read_ = 0;
    std::vector<int> channel_fds_;
    std::vector<bool> channel_by_path_; // a FIFO, which no end of file ends
    // The folder of the channels' FIFOs, removed with them at the run's end.
    struct fifo_folder {
        fifo_folder() = default;
        fifo_folder(const fifo_folder &) = delete;
        fifo_folder &operator=(const fifo_folder &) = delete;
        ~fifo_folder();
        std::string path;
        std::vector<std::string> fifos;
    } fifos_;
    int exec_report_fd_ = -1; // open until await_exec() has seen the exec
    double start_ms_ = 0;
    double last_output_ms_ = 0;
    std::optional<double> exited_ms_; // when the program was seen to have exited
    std::optional<int> status_;       // once it is reaped: its pid may be another's
    bool stopped_ = false;
    bool ended_by_itself_ = false; // it exited, or a signal ended it, before any stop()
    int left_running_ = 0;
    std::vector<suspension> suspensions_;
    std::optional<std::string> start_failure_; // once await_exec() has seen the exec fail
    std::optional<live_run::end> end_;
};

} // namespace live_run
