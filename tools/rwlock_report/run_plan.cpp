#include "run_plan.hpp"

#include "coarse_tick_rule.h"
#include "cpus.hpp"
#include "loaded_libraries.hpp"
#include "probe_protocol.h"
#include "program_contract.h"
#include "program_watch.hpp"
#include "tool_errors.hpp"
#include "watch_protocol.h"

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace
{

// A sound run is quiet for one writer's delay at most: ten of them, and two
// seconds at the least, leave room for a loaded machine.
constexpr long least_stall_limit_ms = 2000;

// A path as the program will use it from its own working directory, and as
// the loader must be given it: absolute.
std::string absolute(const std::string &path)
{
    if (path.empty() || path.front() == '/') {
        return path;
    }
    char here[PATH_MAX];
    if (getcwd(here, sizeof here) == nullptr) {
        throw tool_error(error_text("cannot find the current directory", errno));
    }
    return std::string(here) + "/" + path;
}

// The directory this executable is in, symbolic links resolved.
std::string own_directory()
{
    char path[PATH_MAX];
    const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n < 0) {
        throw tool_error(error_text("cannot find this tool's own location", errno));
    }
    std::string self(path, static_cast<std::size_t>(n));
    return self.substr(0, self.rfind('/'));
}

bool same_directory(const std::string &a, const std::string &b)
{
    char real_a[PATH_MAX];
    char real_b[PATH_MAX];
    return realpath(a.c_str(), real_a) != nullptr && realpath(b.c_str(), real_b) != nullptr &&
           std::strcmp(real_a, real_b) == 0;
}

// A file that comes with this tool: where the build made it when the tool
// runs from its build tree, beside the tool (bin/, lib/rwlock_exercise/) once
// installed.
std::string bundled_file(const char *built, const std::string &installed_relative, const char *what)
{
    const std::string here = own_directory();
    std::string path =
        same_directory(here, RWLOCK_REPORT_BUILD_DIR) ? built : here + "/" + installed_relative;
    if (access(path.c_str(), R_OK) != 0) {
        throw tool_error(
            error_text(std::string("cannot find ") + what + " at " + shown(path), errno));
    }
    return path;
}

// A library to preload: the one asked for, or the bundled one, absolute,
// and readable, since the loader only warns about one it cannot preload
// and the run would go on without it.
std::string library_to_preload(const std::optional<std::string> &asked, const char *built,
                               const char *installed, const char *what)
{
    std::string library = absolute(asked ? *asked : bundled_file(built, installed, what));
    if (access(library.c_str(), R_OK) != 0) {
        throw tool_error(
            error_text(std::string("cannot read ") + what + " " + shown(library), errno));
    }
    return library;
}

// One of the writer's sleeps as the run makes it: whole ticks long, or
// longer by the slack.
long as_run_ms(long sleep_ms, const run_options &o)
{
    const long tick = o.tick_ms.value_or(1);
    return (sleep_ms + tick - 1) / tick * tick + o.slack_ms.value_or(0);
}

std::string setting(const char *name, const std::string &value)
{
    return std::string(name) + "=" + value;
}

// The watch, preloaded or linked into the program, and how long it holds
// main's end back.
void plan_the_watch(const run_options &o, bool linked, run_plan &plan)
{
    if (linked) {
        // A watch linked into the program opens its records by name: a FIFO
        // that a Windows program under Wine can open too.
        plan.watch_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_WATCH_LOG_SETTING, true);
    } else {
        plan.watch =
            library_to_preload(o.watch_library, WATCH_BUILT, WATCH_INSTALLED, "the watch library");
        plan.conditions.watch_library = plan.watch;
        // The watch sees every call first, before any library serves it.
        plan.setup.preload.push_back(*plan.watch);
        plan.watch_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_WATCH_FD_SETTING);
    }
    plan.conditions.watched = true;
    // A held-back end must not look like a stall.
    const long hold_ms = std::min<long>(RWLOCK_WATCH_DEFAULT_HOLD_MS, plan.stall_limit_ms / 2);
    plan.conditions.hold_ms = static_cast<double>(hold_ms);
    plan.setup.environment.push_back(setting(RWLOCK_WATCH_HOLD_SETTING, std::to_string(hold_ms)));
}

// The probe, which holds the writer until the schedule's point.
void plan_the_probe(const run_options &o, const forced_run &forced, run_plan &plan)
{
    plan.probe =
        library_to_preload(o.probe_library, PROBE_BUILT, PROBE_INSTALLED, "the probe library");
    // Below the watch, which then sees each call as the program made it,
    // and above the libraries that serve it.
    plan.setup.preload.push_back(*plan.probe);
    plan.probe_channel = plan.setup.channels.size();
    plan.setup.channels.emplace_back(RWLOCK_PROBE_LOG_FD_SETTING);
    plan.setup.environment.push_back(
        setting(RWLOCK_PROBE_WRITER_AT_SETTING, forced.schedule.at.setting));
    if (forced.schedule.cpus > 1) {
        plan.setup.environment.push_back(setting(RWLOCK_PROBE_SPREAD_SETTING, "1"));
    }
    plan.conditions.schedule = forced.schedule;
}

// The coarse tick, kept by the preloaded library or by the program's own
// build, which is then only told the tick.
void plan_the_tick(const run_options &o, run_plan &plan)
{
    plan.setup.environment.push_back(setting(
        RWLOCK_COARSE_TICK_SETTING, std::to_string(*o.tick_ms * RWLOCK_COARSE_TICK_US_PER_MS)));
    plan.conditions.tick_ms = o.tick_ms;
    plan.conditions.tick_built_in = o.tick_built_in;
    if (!o.tick_built_in) {
        plan.coarse_timer = library_to_preload(o.coarse_timer, COARSE_TIMER_BUILT,
                                               COARSE_TIMER_INSTALLED, "the coarse-timer library");
        plan.setup.preload.push_back(*plan.coarse_timer);
        // The library, once loaded, says here which tick it keeps.
        plan.tick_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_COARSE_TICK_ANNOUNCE_SETTING);
    }
}

} // namespace

run_plan plan_run(const run_options &o, const forced_run *forced)
{
    run_plan plan;
    plan.setup.program =
        o.program ? *o.program
                  : bundled_file(RWLOCK_EXERCISE_BUILT, "rwlock_exercise", "rwlock_exercise");
    report::run_conditions &conditions = plan.conditions;
    conditions.program = plan.setup.program;
    plan.stall_limit_ms = o.stall_limit_ms.value_or(
        std::max(least_stall_limit_ms, 10 * as_run_ms(RWLOCK_PROGRAM_WRITER_DELAY_MS, o)));
    if (o.watch) {
        // --watch alone arms the program's own watch when it has one linked in.
        plan_the_watch(o,
                       o.watch_built_in ||
                           (!o.watch_library && program_watch::linked_into(plan.setup.program)),
                       plan);
    }
    if (forced != nullptr) {
        plan_the_probe(o, *forced, plan);
    } else {
        // Only where nothing forces the writer's schedule is its delay its own.
        conditions.writer_delay_ms =
            static_cast<double>(as_run_ms(RWLOCK_PROGRAM_WRITER_DELAY_MS, o));
    }
    if (o.tick_ms) {
        plan_the_tick(o, plan);
    }
    conditions.sound_quiet_ms = static_cast<double>(as_run_ms(RWLOCK_PROGRAM_WRITER_HOLD_MS, o));
    for (const std::string &library : o.preload) {
        plan.asked_libraries.push_back(library_to_preload(library, "", "", "the library"));
        plan.setup.preload.push_back(plan.asked_libraries.back());
    }
    // Named by the first library the user asked for, where there is one.
    loaded_libraries::refuse_static_program(plan.setup.program, plan.asked_libraries.empty()
                                                                    ? plan.setup.preload
                                                                    : plan.asked_libraries);
    conditions.preloaded = plan.setup.preload;
    const char *callers = std::getenv("LD_PRELOAD");
    if (callers != nullptr && *callers != '\0') {
        conditions.preloaded.push_back("LD_PRELOAD=" + std::string(callers));
    }
    if (o.to_file) {
        plan.setup.sink = live_run::sink::file;
        conditions.to_file = true;
    }
    if (o.slack_ms) {
        plan.setup.process.timer_slack_ns = static_cast<unsigned long>(*o.slack_ms) * 1000000UL;
        conditions.slack_ms = o.slack_ms;
    }
    if (forced != nullptr) {
        plan.setup.process.cpus = forced->cpus;
    } else if (!o.cpus.empty()) {
        plan.setup.process.cpus = cpus_for_the_program(o.cpus);
    }
    conditions.cpus = plan.setup.process.cpus;
    return plan;
}
