/*
 * Writes the report as JSON by joining strings: each object helper returns a complete value, and
 * document() puts them together under fixed keys. Text that comes from the run or the narration
 * goes through quoted(), which keeps the syntax valid whatever bytes it holds. A value that is
 * absent becomes null instead of losing its key, so a script can look up the same fields in every
 * report. The lines are paired by index with the states that narration::states_of gives for them.
 */
#include "json_view.hpp"

#include "encoding.hpp"

#include <cmath>
#include <cstdio>
#include <vector>

namespace json_view
{
namespace
{

std::string unicode_escape(unsigned char byte)
{
    char escape[7];
    std::snprintf(escape, sizeof escape, "\\u%04x", byte);
    return escape;
}

std::string boolean(bool value)
{
    return value ? "true" : "false";
}

std::string number(double value)
{
    // JSON has no way to write NaN or infinity, and printf's "nan" or "inf" would make the whole
    // document unreadable to a parser.
    if (!std::isfinite(value)) {
        return "null";
    }
    char text[64];
    // Rounds to three decimals, so 12.34567 is written as 12.346.
    std::snprintf(text, sizeof text, "%.3f", value);
    return text;
}

// Gives null both for an absent value and, through number(), for one that is not finite.
std::string number_or_null(const std::optional<double> &value)
{
    return value ? number(*value) : "null";
}

// An iteration, a line number or a count where -1 (or 0 for a line) means none.
std::string whole_or_null(int value, int none)
{
    // The caller names its own sentinel because 0 is a real iteration but stands for no line:
    // whole_or_null(0, -1) gives 0, whole_or_null(0, 0) gives null.
    return value == none ? "null" : std::to_string(value);
}

// A report without a break gives a bare null, and then the verdict's message and details are not
// written here.
std::string break_object(const report::verdict &v)
{
    if (v.kind == report::break_kind::none) {
        return "null";
    }
    std::string details;
    for (const std::string &d : v.details) {
        // Here details is empty just before the first element, since quoted() returns at least its
        // two quote marks; even an empty detail is therefore followed by a proper comma.
        details += (details.empty() ? "" : ", ") + quoted(d);
    }
    return "{\"kind\": " + quoted(report::kind_text(v.kind)) +
           ", \"line\": " + (v.line ? std::to_string(*v.line) : "null") +
           ", \"text\": " + (v.text ? quoted(*v.text) : "null") +
           ", \"message\": " + quoted(v.message) + ", \"details\": [" + details + "]}";
}

// Without a run, "run" is null as a whole, while the name and the watch log are still written.
std::string source_object(const report::narration_report &from)
{
    std::string run = "null";
    if (from.run) {
        const report::run_conditions &asked = from.run->asked;
        const report::program_end &end = from.run->end;
        std::string cpus;
        for (const int cpu : asked.cpus) {
            // The opening bracket comes with the first CPU, so 0 and 2 give "[0, 2]". An empty
            // list never gets a bracket, which the line after the loop turns into null, not [].
            cpus += (cpus.empty() ? "[" : ", ") + std::to_string(cpu);
        }
        cpus = cpus.empty() ? "null" : cpus + "]";
        std::string suspensions;
        for (const report::program_end::suspension &stop : end.suspensions) {
            // The std::string around the separator is needed: without it this would add two
            // character pointers, which does not compile.
            suspensions += std::string(suspensions.empty() ? "" : ", ") + "{\"after_line\": " +
                           (stop.after_line ? std::to_string(*stop.after_line) : "null") +
                           ", \"ms\": " + number(stop.ms) + "}";
        }
        // exit_status and signal use different sentinels, -1 and 0. A program ended by signal 11
        // gives "exit_status": null and "signal": 11; one that exits with 0 gives 0 and null.
        run = "{\"exit_status\": " + whole_or_null(end.exit_status, -1) +
              ", \"signal\": " + whole_or_null(end.signal, 0) +
              ", \"tick_ms\": " + (asked.tick_ms ? std::to_string(*asked.tick_ms) : "null") +
              ", \"slack_ms\": " + (asked.slack_ms ? std::to_string(*asked.slack_ms) : "null") +
              ", \"slack_confirmed\": " + boolean(from.run->slack_confirmed) +
              ", \"cpus\": " + cpus + ", \"watched\": " + boolean(from.run->watched) +
              ", \"schedule\": " + (asked.schedule ? quoted(asked.schedule->at.setting) : "null") +
              ", \"spread\": " + boolean(asked.spread()) +
              ", \"sink\": " + quoted(asked.to_file ? "file" : "terminal") +
              ", \"stopped\": " + boolean(end.stopped) + ", \"exit_hold\": " +
              (from.exit_hold_granted ? quoted(*from.exit_hold_granted ? "granted" : "refused")
                                      : "null") +
              ", \"grant_after_release_ms\": " + number_or_null(from.grant_after_release_ms) +
              ", \"left_running\": " + std::to_string(end.left_running) + ", \"suspensions\": [" +
              suspensions + "]" + ", \"line\": " + quoted(from.run->line) + "}";
    }
    return "{\"name\": " + quoted(from.name) + ", \"run\": " + run +
           ", \"watch_log\": " + (from.watch_log ? quoted(*from.watch_log) : "null") + "}";
}

// main_when_asked has a value even if the writer never asked, so writer_asked decides whether it
// is written or null. The line count comes from the checked result, the rest mostly from the
// summary.
std::string summary_object(const narration::summary &s, const narration::result &checked)
{
    return "{\"lines\": " + std::to_string(checked.lines.size()) +
           ", \"iterations\": " + std::to_string(narration::iterations) +
           ", \"timed\": " + boolean(checked.timed) +
           ", \"create_failed\": " + boolean(s.create_failed) +
           ", \"writer_started\": " + boolean(s.writer_started) +
           ", \"writer_asked\": " + boolean(s.writer_asked) +
           ", \"writer_granted\": " + boolean(s.writer_granted) +
           ", \"writer_released\": " + boolean(s.writer_released) +
           ", \"asked_in\": " + whole_or_null(s.asked_in, -1) + ", \"main_when_asked\": " +
           (s.writer_asked ? quoted(narration::activity_text(s.main_when_asked)) : "null") +
           ", \"reads_waited_behind_writer\": " + std::to_string(s.reads_waited_behind_writer) +
           ", \"reads_granted_while_writer_waited\": " +
           std::to_string(s.reads_granted_while_writer_waited) +
           ", \"loop_ms\": " + number_or_null(s.loop_ms) +
           ", \"writer_wait_ms\": " + number_or_null(s.writer_wait_ms) +
           ", \"writer_hold_ms\": " + number_or_null(s.writer_hold_ms) +
           ", \"from_watch\": " + boolean(s.from_watch) + "}";
}

// Describes the line itself and both threads' state after it. The "since" fields are line numbers
// with 0 for none, the iterations use -1, and the writer's object has no iteration.
std::string line_object(const narration::line &l, const narration::state &s,
                        const std::optional<double> &call_ms)
{
    return "{\"number\": " + std::to_string(l.number) +
           ", \"kind\": " + quoted(narration::traits(l.kind).name) +
           ", \"iteration\": " + whole_or_null(l.iteration, -1) +
           ", \"arrival_ms\": " + number_or_null(l.arrival_ms) +
           ", \"call_ms\": " + number_or_null(call_ms) +
           ", \"main\": {\"activity\": " + quoted(narration::activity_text(s.main)) +
           ", \"since\": " + whole_or_null(s.main_since, 0) +
           ", \"iteration\": " + whole_or_null(s.main_iteration, -1) +
           "}, \"writer\": {\"activity\": " + quoted(narration::activity_text(s.writer)) +
           ", \"since\": " + whole_or_null(s.writer_since, 0) +
           "}, \"granted_while_writer_waits\": " + boolean(s.granted_while_writer_waits) +
           ", \"waited_behind_writer\": " + boolean(s.waited_behind_writer) + "}";
}

} // namespace

std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    // Each piece is a whole valid character or one stray byte, so a longer sequence is copied in
    // one go and never split by an escape.
    encoding::each_character(bytes, [&out](std::string_view piece, bool valid) {
        const char c = piece.front();
        const auto byte = static_cast<unsigned char>(c);
        // For a longer character, byte is just its lead byte, so the tests on single characters
        // must be limited to ASCII pieces.
        const bool ascii = valid && piece.size() == 1;
        if (ascii && (c == '"' || c == '\\')) {
            out += '\\';
            out += c;
        } else if (ascii && c == '\n') {
            out += "\\n";
        } else if (ascii && c == '\r') {
            out += "\\r";
        } else if (ascii && c == '\t') {
            out += "\\t";
        } else if (!valid || (ascii && (byte < 0x20 || byte == 0x7f))) {
            out += unicode_escape(byte);
        } else {
            out.append(piece);
        }
    });
    return out + "\"";
}

std::string document(const report::narration_report &r)
{
    // The const reference also keeps the vector alive to the end of the function if states_of
    // returns it by value.
    const std::vector<narration::state> &states = narration::states_of(r.checked);
    std::string out = "{\n";
    out += "\"format\": " + quoted(format_version) + ",\n";
    out += "\"source\": " + source_object(r) + ",\n";
    out += "\"verdict\": " + quoted(r.verdict_word()) + ",\n";
    out += "\"break\": " + break_object(r.verdict) + ",\n";
    out += "\"policy\": " + quoted(r.policy()) + ",\n";
    out += "\"summary\": " + summary_object(r.summary, r.checked) + ",\n";
    out += "\"lines\": [";
    // The loop runs over the states, so r.checked.lines must hold at least as many entries.
    for (std::size_t i = 0; i < states.size(); ++i) {
        out += (i == 0 ? "\n" : ",\n") +
               line_object(r.checked.lines[i], states[i],
                           i < r.call_ms.size() ? r.call_ms[i] : std::nullopt);
    }
    // With no states this closes "[" directly after a newline, which is still a valid empty array.
    // Since quoted() escapes line ends, each line object takes one row of the output.
    out += "\n]\n}\n";
    return out;
}

} // namespace json_view
