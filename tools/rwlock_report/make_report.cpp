#include "make_report.hpp"

#include "judge.hpp"
#include "program_contract.h"
#include "report_text.hpp"
#include "schedules.hpp"
#include "watch_protocol.h"

#include <vector>

namespace report
{
namespace
{

// What the judge is given: the run as far as it was seen, or of a capture
// its lines and the watch's records alone, its end unknown. `watched` is
// the watch's records where they say something of the run.
verdict judged(const observed_run &seen, const narration::watch_log *watched)
{
    if (!seen.run && watched == nullptr) {
        return judge_narration(seen.checked);
    }
    const run_seen nothing_seen; // of a capture's run
    const run_seen &run = seen.run ? *seen.run : nothing_seen;
    // A capture's records say how long its watch held main's end back. Its
    // writer's hold is taken as the program's, whatever tick its run had: a
    // wait on a free lock ten times that is a late grant under any.
    const double hold_ms =
        seen.run
            ? run.asked.hold_ms
            : static_cast<double>(watched->exit_hold_ms().value_or(RWLOCK_WATCH_DEFAULT_HOLD_MS));
    const double sound_quiet_ms =
        seen.run ? run.asked.sound_quiet_ms : RWLOCK_PROGRAM_WRITER_HOLD_MS;
    const bool lock_filled =
        run.asked.schedule && schedules::fills_the_lock(run.asked.schedule->at);
    return judge_run(run_record{seen.checked, run.end, run.wrote_nothing, run.quiet_ms, watched,
                                hold_ms, run.probe ? run.probe->main_held_until() : std::nullopt,
                                run.stop_signal, run.watch_loaded, run.asked.writer_delay_ms,
                                sound_quiet_ms, seen.run.has_value(), lock_filled});
}

// For each line, when the lock call it announces was entered, or the one
// it reports returned, in ms since the run's start. A linked watch's clock
// need not be this tool's (under Wine it is Windows'): its times are set so
// that the first call is where its line arrived.
std::vector<std::optional<double>> call_ms_of(const observed_run &seen,
                                              const narration::watch_log &watch)
{
    const std::vector<std::optional<long long>> call_ns =
        narration::call_times(seen.checked, watch);
    double origin_ms = seen.run->started_ms;
    if (seen.run->asked.watch_linked()) {
        for (std::size_t i = 0; i < call_ns.size(); ++i) {
            if (call_ns[i] && seen.checked.lines[i].arrival_ms) {
                origin_ms =
                    static_cast<double>(*call_ns[i]) / 1e6 - *seen.checked.lines[i].arrival_ms;
                break;
            }
        }
    }
    std::vector<std::optional<double>> call_ms;
    call_ms.reserve(call_ns.size());
    for (const std::optional<long long> &ns : call_ns) {
        call_ms.push_back(ns ? std::optional(static_cast<double>(*ns) / 1e6 - origin_ms)
                             : std::nullopt);
    }
    return call_ms;
}

run_made made_of(const run_seen &run, const std::optional<narration::watch_log> &watch,
                 bool watched)
{
    const std::optional<std::string> blind = watch ? watch->blind() : std::nullopt;
    return {run.asked, run.end, run.asked.slack_ms && !run.slack_unconfirmed,
            watched && watch->greeted(),
            run_line(run.asked, run.slack_unconfirmed, run.end, blind)};
}

} // namespace

narration_report make_report(const observed_run &seen)
{
    narration_report r;
    r.name = seen.name;
    r.checked = seen.checked;
    // A watch that saw none of the lock's calls judged nothing: the run is
    // judged by its lines alone, and says so.
    const bool blind = seen.watch && seen.watch->blind();
    const narration::watch_log *watched = seen.watch && !blind ? &*seen.watch : nullptr;
    r.verdict = judged(seen, watched);
    r.summary = narration::summarize(seen.checked);
    if (watched != nullptr && watched->greeted()) {
        narration::take_from_watch(r.summary, *watched);
        if (seen.run) {
            r.call_ms = call_ms_of(seen, *watched);
        }
    }
    if (watched != nullptr) {
        r.watch_log = seen.watch_log;
        r.exit_hold_granted = watched->exit_hold_granted();
        // Also a writer granted between main's last release and its end,
        // which no held-back end was needed for.
        r.grant_after_release_ms = watched->writer_grant_after_main_release_ms();
    }
    if (blind) {
        r.warnings.push_back(seen.run ? blind_watch_warning(seen.run->asked)
                                      : blind_watch_warning(*seen.watch_log, *seen.watch->blind()));
    }
    if (seen.run) {
        r.run = made_of(*seen.run, seen.watch, watched != nullptr);
    }
    return r;
}

} // namespace report
