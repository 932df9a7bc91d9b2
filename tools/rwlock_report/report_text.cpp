/*
 * Builds the sentences of a report from values already worked out elsewhere: it judges nothing and
 * keeps no state, so equal arguments give equal text. run_line() words a run's conditions and its
 * end, and summary_text() later takes that finished line from the report and sets it above the
 * summary's own lines. When the run broke, the summary's first line is swapped for the one
 * break_summary_line() makes. The wording for a watch that saw no lock call is shared, so that the
 * run line and the warning on a capture's records agree.
 */
#include "report_text.hpp"

#include "cpus.hpp"
#include "judge.hpp"
#include "tool_errors.hpp"
#include "words.hpp"

namespace report
{
namespace
{

// What the watch's records are worth once it saw a call before any lock
// call: "the watch saw usleep() before any lock call: it does not see this
// program's lock, and the run is judged by its lines alone".
std::string blind_watch_text(const std::string &blind, bool of_a_run)
{
    // With of_a_run the sentence speaks of the present run; without it, of a capture taken
    // earlier, hence the past tense and "narration" for "run".
    return "the watch saw " + blind + " before any lock call: it " +
           (of_a_run ? "does not see this" : "did not see the") + " program's lock, and the " +
           (of_a_run ? "run" : "narration") + " is judged by its lines alone";
}

// What the run line adds when the run's end killed processes that the
// program had left running: "; 1 process left running was killed".
std::string left_running_text(int left_running)
{
    if (left_running == 0) {
        return "";
    }
    return "; " + std::to_string(left_running) +
           (left_running == 1 ? " process left running was killed"
                              : " processes left running were killed");
}

// A summary line for a time the tool itself was stopped during the run;
// with program_clock, the summary's times are the program's own (the
// watch's), which the stop did not move.
std::string suspension_line(const program_end::suspension &stop, bool program_clock)
{
    // Without after_line the stop came before any line had been read, so no arrival time is exempt
    // from the warning.
    return "suspended: rwlock_report was stopped for " + words::seconds(stop.ms) +
           (stop.after_line
                ? " after line " + std::to_string(*stop.after_line) +
                      ", so the arrival times after that line are not to be trusted"
                : " before the first line, so the arrival times are not to be trusted") +
           (program_clock ? "; the summary's times and the timeline's waits and holds are the "
                            "program's own, from the watch"
                          : "");
}

// A summary line for a run whose writer was granted after main's last
// release: in the end that the watch held back for it, or before.
std::optional<std::string> exit_hold_line(const narration_report &r)
{
    // An empty exit_hold_granted also compares unequal to true, so "not granted" and "not known"
    // count alike here; a known grant time is enough by itself to make the line.
    if (r.exit_hold_granted != true && !r.grant_after_release_ms) {
        return std::nullopt;
    }
    return "writer at main's end: granted " +
           (r.grant_after_release_ms ? words::milliseconds(*r.grant_after_release_ms) + " " : "") +
           "after main's last release" +
           (r.exit_hold_granted == true ? ", while the watch held the end back" : "");
}

} // namespace

std::vector<std::string> summary_text(const narration_report &r)
{
    const bool broken = r.broken();
    std::vector<std::string> summary =
        narration::summary_lines(r.summary, r.checked.lines.size(), !broken);
    if (broken) {
        // This must come before the insertions below: front() is still the narration's own verdict
        // here, and afterwards it would be the run line or the capture line.
        summary.front() = break_summary_line(r.verdict, r.checked.lines.size());
    }
    // The run line goes first and the stops follow in the order they were recorded, all above the
    // verdict: with two stops the verdict becomes the fourth line.
    if (r.run) {
        std::vector<std::string> run_lines{r.run->line};
        for (const program_end::suspension &stop : r.run->end.suspensions) {
            run_lines.push_back(suspension_line(stop, r.summary.from_watch));
        }
        summary.insert(summary.begin(), run_lines.begin(), run_lines.end());
    }
    if (r.watch_log) {
        summary.insert(summary.begin(),
                       "capture: judged with the watch's records in " + shown(*r.watch_log) +
                           "; a stall, a crash and the exit status are a run's to show");
    }
    if (const std::optional<std::string> held = exit_hold_line(r)) {
        summary.push_back(*held);
    }
    // Left out for a broken run, which has no pass to qualify, and for a forced schedule, whose
    // interleaving was chosen.
    if (r.run && !broken && !r.run->asked.schedule) {
        summary.emplace_back("what this pass is worth: no fault in the one interleaving this "
                             "run had; --schedules all forces the ones that matter");
    }
    return summary;
}

std::string run_line(const run_conditions &asked,
                     const std::optional<std::string> &slack_unconfirmed, const program_end &end,
                     const std::optional<std::string> &blind)
{
    std::string line = "run: " + shown(asked.program);
    // Only the first library brings the word "preloading": two of them read ", preloading A, B",
    // and none adds nothing.
    for (std::size_t i = 0; i < asked.preloaded.size(); ++i) {
        line += (i == 0 ? ", preloading " : ", ") + shown(asked.preloaded[i]);
    }
    // A blind watch is not claimed as watching here; the sentence about it closes the line
    // instead.
    if (asked.watched && !blind) {
        line += std::string(", every lock call watched") +
                (asked.watch_linked() ? " by the watch linked into the program" : "");
    }
    if (asked.schedule) {
        line += ", the schedule " + asked.schedule->at.setting + " forced (" +
                schedules::what_it_forces(asked.schedule->at) + ")" +
                (asked.spread() ? ", each thread on a CPU of its own" : "");
    }
    if (asked.tick_ms) {
        line += ", every sleep rounded up to " + std::to_string(*asked.tick_ms) + " ms ticks" +
                (asked.tick_built_in ? " by the program's own build" : "");
    }
    if (asked.to_file) {
        line += ", its standard output a file";
    }
    // The slack is named even when the kernel's record did not bear it out; the reason then
    // follows in brackets, so that the reader does not take it as established.
    if (asked.slack_ms) {
        line += ", kernel timer slack " + std::to_string(*asked.slack_ms) + " ms" +
                (slack_unconfirmed ? " (not confirmed: " + *slack_unconfirmed + ")" : "");
    }
    if (!asked.cpus.empty()) {
        line += ", on CPUs " + cpu_list_text(asked.cpus);
    }
    // The order of the tests matters: a program that the tool stopped is reported so even if a
    // signal is recorded for its end, and the exit status is given only when neither applies.
    line += ", " +
            (end.stopped       ? std::string("stopped by rwlock_report")
             : end.signal != 0 ? end_text(end)
                               : "exit status " + std::to_string(end.exit_status)) +
            left_running_text(end.left_running);
    return blind ? line + "; " + blind_watch_text(*blind, true) : line;
}

std::string watch_name(const run_conditions &asked)
{
    return asked.watch_library ? "the watch library " + shown(*asked.watch_library)
                               : std::string("the program's linked watch");
}

std::string blind_watch_warning(const run_conditions &asked)
{
    return shown(asked.program) + ": " + watch_name(asked) +
           " sees none of the program's lock calls (they do not go through the dynamic loader: a "
           "lock linked into the program, or a program that Wine runs); the run is judged by its "
           "lines alone. A build with the watch linked in is watched by that watch, which --watch "
           "finds in the program.";
}

// Takes the name of the call seen first, which the overload for a run leaves to the run line.
std::string blind_watch_warning(const std::string &watch_log, const std::string &blind)
{
    return shown(watch_log) + ": " + blind_watch_text(blind, false);
}

std::string break_summary_line(const verdict &v, std::size_t lines_read)
{
    const std::string count = std::to_string(lines_read);
    // A broken rule has a line at fault, which is not among the lines_read that kept the rules, so
    // the count is worded as the lines before it.
    if (v.kind == break_kind::narration) {
        const std::string where = v.line ? " at line " + std::to_string(*v.line) : "";
        return "narration: breaks the program's rules" + where +
               (lines_read == 0   ? "; no line came before it"
                : lines_read == 1 ? "; what follows shows the line before it"
                                  : "; what follows shows the " + count + " lines before it");
    }
    // A stall or a crash happens between lines, so its place is "after" the last one; the other
    // kinds are found "at" a line. Without a line, only these two can say "before the first line",
    // and the others name no place.
    const bool after_a_line = v.kind == break_kind::stall || v.kind == break_kind::crash;
    // The article has to fit the words kind_text() gives; those for program_misuse take none.
    const char *article = v.kind == break_kind::exit_mismatch || v.kind == break_kind::unset_init
                              ? "an "
                          : v.kind == break_kind::program_misuse ? ""
                                                                 : "a ";
    std::string where;
    if (v.line) {
        where = (after_a_line ? " after line " : " at line ") + std::to_string(*v.line);
    } else if (after_a_line) {
        where = " before the first line";
    }
    // A stall with no line and lines_read 0 gives "narration: a stall before the first line; no
    // line was read".
    return "narration: " + std::string(article) + std::string(kind_text(v.kind)) + where +
           (lines_read == 0   ? "; no line was read"
            : lines_read == 1 ? "; what follows shows the one line read"
                              : "; what follows shows the " + count + " lines read");
}

} // namespace report
