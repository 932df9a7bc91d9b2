// Every sentence the tool says of a report, each said here once: the
// summary's lines above the timeline, the run line, and what standard error
// says of a watch that saw none of the lock's calls.
#pragma once

#include "report.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace report
{

// The summary's lines, as the text and the picture show them above the
// timeline: the run line first for a run, and for a broken narration where
// it broke, in place of the narration's verdict.
std::vector<std::string> summary_text(const narration_report &r);

// The run line: "run: PROGRAM, preloading ..., every lock call watched, ...,
// exit status 0". A watch that saw none of the lock's calls (blind, with the
// call it saw first) watched nothing, and the line says so in place of the
// watch.
std::string run_line(const run_conditions &asked,
                     const std::optional<std::string> &slack_unconfirmed, const program_end &end,
                     const std::optional<std::string> &blind);

// "the watch library PATH", "the program's linked watch"
std::string watch_name(const run_conditions &asked);

// What standard error says of a watch that saw none of the lock's calls: in
// a run (whose run line names the call it saw first), and in a capture's
// records in the file watch_log, which saw `blind` first.
std::string blind_watch_warning(const run_conditions &asked);
std::string blind_watch_warning(const std::string &watch_log, const std::string &blind);

// The summary's first line for a narration that breaks the rules, of which
// lines_read kept them: "narration: a stall after line 196; what follows
// shows the 196 lines read".
std::string break_summary_line(const verdict &v, std::size_t lines_read);

} // namespace report
