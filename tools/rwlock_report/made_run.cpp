#include "made_run.hpp"

#include "coarse_tick_rule.h"
#include "launch.hpp"
#include "make_report.hpp"
#include "process/processes.hpp"
#include "program_contract.h"
#include "report_text.hpp"
#include "standard_output.hpp"
#include "tool_errors.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <optional>
#include <string>

namespace
{

// Whether the coarse-timer library said it keeps the tick asked for; what it
// says is the tick in microseconds on one line.
void check_announcement(const std::string &announcement, int tick_ms, const std::string &program,
                        const std::string &library)
{
    if (announcement.empty()) {
        throw tool_error("cannot run " + shown(program) + " with the coarse-timer library " +
                         shown(library) +
                         ": the library did not load into it (is it built for "
                         "that program's C library?)");
    }
    const std::string expected = std::to_string(tick_ms * RWLOCK_COARSE_TICK_US_PER_MS) + "\n";
    if (announcement != expected) {
        throw tool_error("the coarse-timer library " + shown(library) + " keeps a tick of \"" +
                         shown(announcement) + "\" microseconds, not " +
                         std::to_string(tick_ms * RWLOCK_COARSE_TICK_US_PER_MS));
    }
}

// A library that never spoke is judged once the program's end is known: a
// program that crashed, stalled or was stopped at a broken line before it
// could speak did just that. One that ended by itself without a word from
// the library may not have started at all for it: a loader that cannot load
// the library may stop the program before its first line.
void check_libraries_reached(const run_plan &plan, const report::observed_run &seen,
                             const narration::summary &summary)
{
    const report::run_seen &run = *seen.run;
    const auto not_reached = [&](const std::string &library, const char *what) {
        return tool_error("cannot run " + shown(plan.setup.program) + " with " + what + " " +
                          shown(library) +
                          ": the library did not reach it (is it built for that program's C "
                          "library?)");
    };
    // The coarse timer speaks at the first sleep, which a program whose
    // writer could not start never makes.
    if (plan.coarse_timer && !summary.create_failed) {
        check_announcement(run.tick_announcement, *plan.conditions.tick_ms, plan.setup.program,
                           *plan.coarse_timer);
    }
    if (plan.watch && !seen.watch->greeted()) {
        throw not_reached(*plan.watch, "the watch library");
    }
    if (plan.conditions.watch_linked() && !seen.watch->greeted()) {
        throw tool_error("cannot run " + shown(plan.setup.program) +
                         " with its linked watch: the program did not arm it (is it built with "
                         "the watch linked in?)");
    }
    if (run.probe && !run.probe->armed()) {
        throw not_reached(*plan.probe, "the probe library");
    }
}

// What the libraries said of the run: the probe's refusal of its schedule,
// a library that never reached the program, records of the watch's that
// cannot be read.
void prove_reached(const run_plan &plan, const report::observed_run &seen,
                   const narration::summary &summary)
{
    const report::run_seen &run = *seen.run;
    if (run.probe && run.probe->refusal()) {
        throw tool_error("the probe library " + shown(*plan.probe) + " cannot force the schedule " +
                         plan.conditions.schedule->at.setting + ": " +
                         shown(*run.probe->refusal()));
    }
    // A program that ended before its first line did so whether a library
    // reached it or not, and that end is the verdict; unless it is the
    // dynamic loader's own failure (status 127, "error while loading shared
    // libraries"), for a library it could not load.
    constexpr int loader_failed = 127;
    const bool ran_to_its_end = !run.end.stopped && run.end.signal == 0 &&
                                (!run.wrote_nothing || run.end.exit_status == loader_failed);
    if (ran_to_its_end) {
        check_libraries_reached(plan, seen, summary);
    }
    if (seen.watch && seen.watch->finding() &&
        seen.watch->finding()->kind == narration::watch_finding::unreadable) {
        throw tool_error("cannot read what " + report::watch_name(plan.conditions) +
                         " reports: " + seen.watch->finding()->what);
    }
}

// The threads of every process whose real user is this one's, the count
// the kernel holds to the process limit; none when /proc cannot tell.
std::optional<unsigned long long> threads_of_this_user()
{
    const unsigned long long uid = getuid();
    unsigned long long threads = 0;
    const bool read_all = processes::each([&](pid_t /*pid*/, const char *status) {
        if (std::strstr(status, "\nUid:\t") != nullptr &&
            processes::status_field(status, "\nUid:\t", 10) == uid) {
            threads += processes::status_field(status, "\nThreads:\t", 10);
        }
    });
    return read_all ? std::optional<unsigned long long>(threads) : std::nullopt;
}

// Why the writer could not be created, as far as this tool can tell: the
// process limit it passes on to the program (which root is not held to),
// where its user's threads are still at that limit but for the program's
// one thread that has ended since; else a thread's stack or memory.
std::string why_no_writer()
{
    rlimit processes{};
    if (getrlimit(RLIMIT_NPROC, &processes) == 0 && processes.rlim_cur != RLIM_INFINITY &&
        geteuid() != 0) {
        const std::optional<unsigned long long> threads = threads_of_this_user();
        if (!threads || *threads + 1 >= processes.rlim_cur) {
            return "under a limit of " + std::to_string(processes.rlim_cur) +
                   " processes and threads for its user (ulimit -u)";
        }
    }
    return "short of threads or memory";
}

// What only a run that kept the rules can show was not as asked: a forced
// schedule whose writer could not even be created, a schedule's point the
// probe never reached, a tick built into the program that it did not keep
// (its proof is a loop of whole ticks, or the run's whole length where no
// line was timed).
void prove_kept(const run_plan &plan, const report::observed_run &seen,
                const report::narration_report &r)
{
    if (r.broken()) {
        return;
    }
    if (seen.run->probe && r.summary.create_failed) {
        throw tool_error("the schedule " + plan.conditions.schedule->at.setting +
                         " cannot be forced: the program could not create its writer thread "
                         "(it wrote \"" RWLOCK_TEXT_CREATE_FAILED "\"), " +
                         why_no_writer());
    }
    if (seen.run->probe && !seen.run->probe->released()) {
        throw tool_error("the probe library " + shown(*plan.probe) +
                         " never reached the point of the schedule " +
                         plan.conditions.schedule->at.setting + " in a run that kept the rules");
    }
    const std::optional<int> tick_ms = plan.conditions.tick_ms;
    if (!plan.conditions.tick_built_in || r.summary.create_failed) {
        return;
    }
    const double lasted = r.summary.loop_ms.value_or(seen.run->ended_ms);
    if (lasted < narration::iterations * static_cast<double>(*tick_ms)) {
        char took[32];
        std::snprintf(took, sizeof took, "%.0f", lasted);
        throw tool_error(shown(plan.setup.program) + " did not keep a tick of " +
                         std::to_string(*tick_ms) +
                         " ms: " + (r.summary.loop_ms ? "main's loop" : "the run") + " took " +
                         took + " ms, less than " + std::to_string(narration::iterations) +
                         " ticks (is the coarse tick built into it?)");
    }
}

} // namespace

report::narration_report report_on_run(const run_plan &plan)
{
    const report::observed_run seen = run_program(plan);
    report::narration_report r = report::make_report(seen);
    prove_reached(plan, seen, r.summary);
    for (const std::string &warning : r.warnings) {
        print_warning(warning);
    }
    prove_kept(plan, seen, r);
    return r;
}
