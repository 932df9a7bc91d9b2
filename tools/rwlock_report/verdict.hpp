// What rwlock_report concludes of a run or narration, in one form that every
// output reads: the text's diagnostic and the JSON's "break".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace report
{

enum class break_kind {
    none,
    narration,
    exit_mismatch,
    stall,
    crash,
    failed_call,
    broken_exclusion,
    failed_destroy,
    starved_writer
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
    }
    return "";
}

struct verdict {
    break_kind kind = break_kind::none;
    std::optional<int> line;          // the line the break is at or after, when there is one
    std::string message;              // the diagnostic's words
    std::vector<std::string> details; // further lines: each thread's state, whose fault it is
};

} // namespace report
