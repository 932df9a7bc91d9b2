// What rwlock_report concludes of a run or narration, in one form that every
// output reads: the text's diagnostic and the JSON's "break"; and how the
// program ended, which the verdict is drawn from.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report
{

enum class break_kind {
    none,
    narration,        // a line no run of the program can write
    exit_mismatch,    // the program's end disagrees with its narration
    stall,            // no line came for longer than a sound run is quiet
    crash,            // a signal ended the program
    failed_call,      // a lock call returned an error
    broken_exclusion, // the lock granted both threads at once
    failed_destroy,   // destroying the lock returned an error
    starved_writer,   // a writer not granted on a lock nobody held
    silent_writer,    // a writer that never asked, long after its delay, while main looped
    program_misuse,   // the program used the lock as it must not
    late_grant,       // a request that waited long while no thread held the lock
    unset_init,       // a lock that broke once its object held other bytes before its init
};

// Stable words, which the JSON carries and scripts compare.
constexpr std::string_view kind_text(break_kind k)
{
    switch (k) {
    case break_kind::none:
        return "none";
    case break_kind::narration:
        return "narration";
    case break_kind::exit_mismatch:
        return "exit mismatch";
    case break_kind::stall:
        return "stall";
    case break_kind::crash:
        return "crash";
    case break_kind::failed_call:
        return "failed call";
    case break_kind::broken_exclusion:
        return "broken exclusion";
    case break_kind::failed_destroy:
        return "failed destroy";
    case break_kind::starved_writer:
        return "starved writer";
    case break_kind::silent_writer:
        return "silent writer";
    case break_kind::program_misuse:
        return "program misuse";
    case break_kind::late_grant:
        return "late grant";
    case break_kind::unset_init:
        return "unset init";
    }
    return "";
}

// How the program ended, as far as the tool saw it end.
struct program_end {
    int exit_status = -1; // -1 when a signal ended it
    int signal = 0;
    bool stopped = false; // the tool ended it
    // Processes still running when the program had ended by itself, which
    // the tool killed.
    int left_running = 0;
    // Each time the tool itself was stopped during the run: for how long,
    // and after which line (none: before the first). Arrival times of the
    // lines after it are the tool's, not the program's.
    struct suspension {
        std::optional<int> after_line;
        double ms = 0;
    };
    std::vector<suspension> suspensions;
};

struct verdict {
    break_kind kind = break_kind::none;
    std::optional<int> line;          // the line the break is at or after, when there is one
    std::string message;              // the diagnostic's words
    std::vector<std::string> details; // further lines: each thread's state, whose fault it is
    std::optional<std::string> text = std::nullopt; // line's text, made printable, if it came
};

} // namespace report
