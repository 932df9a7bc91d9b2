#include "launch.hpp"

#include "loaded_libraries.hpp"
#include "process/live_run.hpp"
#include "process/signals.hpp"
#include "tool_errors.hpp"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <system_error>

namespace
{

// How long a finding of a linked watch waits for the line of its call
// (run_follower says why): ample for a pipe and a process between the two.
constexpr double line_after_record_ms = 1000;

// What the coarse-timer library says of its tick is one short line.
constexpr std::size_t longest_announcement = 256;

// The timer slack checked in the kernel's own record, since prctl succeeds
// yet keeps no slack for a real-time task: another slack ends the run; a
// record that cannot be read is not taken for a proof, and why is returned.
std::optional<std::string> unconfirmed_timer_slack(live_run::program_run &program,
                                                   unsigned long asked_ns, const std::string &name)
{
    unsigned long kept_ns = 0;
    try {
        kept_ns = program.timer_slack_ns();
    } catch (const std::system_error &e) {
        return e.what();
    }
    if (kept_ns != asked_ns) {
        program.stop();
        throw tool_error("the kernel keeps a timer slack of " + std::to_string(kept_ns) +
                         " ns for " + shown(name) + ", not " + std::to_string(asked_ns) +
                         " (it keeps none for a real-time scheduling policy)");
    }
    return std::nullopt;
}

// Follows the run event by event: the narration checked as it comes, each
// channel's bytes to what reads them, and the program stopped as soon as
// what it says next cannot be believed.
class run_follower
{
  public:
    run_follower(const run_plan &plan, report::observed_run &seen, live_run::program_run &program,
                 loaded_libraries::proof &preloaded)
        : plan_(plan), seen_(seen), run_(*seen.run), program_(program), preloaded_(preloaded)
    {
    }

    // How long the next wait may go without a line. Starting may take
    // longer than any quiet stretch of a run: a loader, or Wine making its
    // server ready, comes first.
    double next_quiet_limit()
    {
        quiet_limit_ = stop_awaits_line_
                           ? std::max(0.0, stop_by_ms_ - program_.elapsed_ms())
                           : static_cast<double>(plan_.stall_limit_ms) *
                                 (run_.wrote_nothing ? run_plan::first_line_allowance : 1);
        return quiet_limit_;
    }

    // Takes one event; false once the program has ended.
    bool take(const live_run::event &e)
    {
        if (e.what != live_run::event::ended && e.what != live_run::event::interrupted) {
            preloaded_.look(program_); // a sign of the program: the loader is done
        }
        switch (e.what) {
        case live_run::event::output:
            take_output(e);
            return true;
        case live_run::event::channel_bytes:
            take_channel(e);
            return true;
        case live_run::event::quiet:
            take_quiet();
            return true;
        case live_run::event::interrupted:
            program_.stop();
            program_.wait();
            throw interrupted{signals::termination()};
        case live_run::event::ended:
            break;
        }
        return false;
    }

    const narration::result &finish(double ended_ms) { return checker_.finish(arrival(ended_ms)); }

  private:
    // What the program wrote to a file came in blocks, so no line has a time.
    std::optional<double> arrival(double ms) const
    {
        return run_.asked.to_file ? std::nullopt : std::optional(ms);
    }

    void take_output(const live_run::event &e)
    {
        run_.wrote_nothing = false;
        if (narration_read_ && !checker_.feed(e.bytes, arrival(e.arrival_ms))) {
            narration_read_ = false; // the checker has found the first broken line
            program_.stop();
        }
        if (stop_awaits_line_ && (!narration_read_ || line_of_finding_read())) {
            stop_awaits_line_ = false;
            program_.stop();
        }
    }

    // A linked watch's record may come before the line its thread wrote
    // before the call: a Windows program's lines reach the terminal through
    // Wine and a pipe of its script's, which a stop of the run would cut.
    // Its finding stops the run once that line has come.
    void take_channel(const live_run::event &e)
    {
        if (e.channel == plan_.watch_channel) {
            const bool had_finding = seen_.watch->finding().has_value();
            seen_.watch->feed(e.bytes);
            if (had_finding || !seen_.watch->finding()) {
                return;
            }
            if (run_.asked.watch_linked() && !line_of_finding_read()) {
                stop_awaits_line_ = true;
                stop_by_ms_ = program_.elapsed_ms() + line_after_record_ms;
            } else {
                program_.stop(); // what the narration says next cannot be believed
            }
        } else if (e.channel == plan_.probe_channel) {
            run_.probe->feed(e.bytes);
        } else if (e.channel == plan_.tick_channel &&
                   run_.tick_announcement.size() < longest_announcement) {
            run_.tick_announcement += e.bytes;
        }
    }

    void take_quiet()
    {
        if (!stop_awaits_line_) {
            run_.quiet_ms = quiet_limit_;
            // What only the running process shows: a stop, and whether the
            // loader had loaded the watch.
            run_.stop_signal = program_.stop_signal();
            if (plan_.watch) {
                run_.watch_loaded = program_.has_mapped(*plan_.watch);
            }
        }
        stop_awaits_line_ = false;
        program_.stop();
    }

    bool line_of_finding_read() const
    {
        const narration::watch_log &watch = *seen_.watch;
        const std::optional<std::size_t> call = watch.finding()->call;
        if (!call || watch.calls()[*call].call == narration::call_kind::init ||
            watch.calls()[*call].call == narration::call_kind::create) {
            return true; // no line of the program's comes before these
        }
        return narration::line_of_call(checker_.read_so_far(), watch.calls()[*call]).has_value();
    }

    const run_plan &plan_;
    report::observed_run &seen_;
    report::run_seen &run_;
    live_run::program_run &program_;
    loaded_libraries::proof &preloaded_;
    narration::stream_checker checker_;
    double quiet_limit_ = 0;
    bool narration_read_ = true; // until the checker has found the first broken line
    bool stop_awaits_line_ = false;
    double stop_by_ms_ = 0;
};

// The number of the last line that had arrived by ms, if any.
std::optional<int> last_line_by(const narration::result &checked, double ms)
{
    std::optional<int> last;
    for (const narration::line &l : checked.lines) {
        if (!l.arrival_ms || *l.arrival_ms > ms) {
            break;
        }
        last = l.number;
    }
    return last;
}

// How the program ended, each stop of the tool put after the line it came
// after.
report::program_end end_of(const live_run::end &end, const narration::result &checked)
{
    report::program_end made{end.exit_status, end.signal, end.stopped, end.left_running, {}};
    for (const live_run::suspension &stop : end.suspensions) {
        made.suspensions.push_back(
            {last_line_by(checked, stop.from_ms), stop.to_ms - stop.from_ms});
    }
    return made;
}

} // namespace

report::observed_run run_program(const run_plan &plan)
{
    report::observed_run seen;
    seen.name = plan.setup.program;
    report::run_seen &run = seen.run.emplace();
    run.asked = plan.conditions;
    run.wrote_nothing = true;
    if (plan.watch_channel) {
        seen.watch.emplace();
    }
    if (plan.conditions.schedule) {
        const schedules::point &at = plan.conditions.schedule->at;
        run.probe.emplace(at.setting, schedules::awaited_event(at), schedules::awaited_words(at));
    }
    loaded_libraries::proof preloaded(plan.asked_libraries);
    try {
        live_run::program_run program(plan.setup);
        run.started_ms = program.started_ms();
        if (plan.setup.process.timer_slack_ns) {
            run.slack_unconfirmed = unconfirmed_timer_slack(
                program, *plan.setup.process.timer_slack_ns, plan.setup.program);
        }
        run_follower follower(plan, seen, program, preloaded);
        while (follower.take(program.next(follower.next_quiet_limit()))) {
        }
        run.ended_ms = program.elapsed_ms();
        const live_run::end end = program.wait();
        seen.checked = follower.finish(run.ended_ms);
        run.end = end_of(end, seen.checked);
    } catch (const std::runtime_error &e) {
        throw tool_error(e.what());
    }
    preloaded.require(plan.setup.program);
    return seen;
}
