// What the report concludes of a narration or a run: nothing wrong, or the
// kind of break, where, and whose fault it is.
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
    program_misuse,   // the program used the lock as it must not
};

// Stable words, which scripts may match: "none", "narration", "exit
// mismatch", "stall", "crash", "failed call", "broken exclusion", "failed
// destroy", "starved writer", "program misuse".
std::string_view kind_text(break_kind k);

struct verdict {
    break_kind kind = break_kind::none;
    std::optional<int> line;          // the line the break is at or after
    std::string message;              // the diagnostic's words
    std::vector<std::string> details; // further lines: each thread's state, whose fault it is
};

} // namespace report
