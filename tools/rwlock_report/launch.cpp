#include "launch.hpp"

#include "coarse_tick_rule.h"
#include "judge.hpp"
#include "live_run.hpp"
#include "loaded_libraries.hpp"
#include "probe_protocol.h"
#include "program_watch.hpp"
#include "signals.hpp"
#include "tool_errors.hpp"
#include "watch_log.hpp"
#include "watch_protocol.h"

#include <limits.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace
{

// The environment through which --tick sets the coarse-timer library up, and
// through which the library, once loaded, says which tick it keeps.
constexpr const char *tick_variable = RWLOCK_COARSE_TICK_SETTING;
constexpr const char *announce_variable = RWLOCK_COARSE_TICK_ANNOUNCE_SETTING;

// How long a finding of a linked watch waits for the line of its call
// (run_program says why): ample for a pipe and a process between the two.
constexpr double line_after_record_ms = 1000;

// The writer's delay, the longest sleep of a sound run, and its hold, the
// longest while no line comes: main waits out the hold in its next request.
constexpr long writer_delay_ms = 200;
constexpr long writer_hold_ms = 100;
// A sound run is quiet for one writer's delay at most: ten of them, and two
// seconds at the least, leave room for a loaded machine.
constexpr long least_stall_limit_ms = 2000;
// The first line may take this many stall limits.
constexpr double first_line_allowance = 5;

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

} // namespace

// "0-3,8", as the kernel and taskset write a list of CPUs.
std::string cpu_list_text(const std::vector<int> &cpus)
{
    std::string text;
    for (std::size_t i = 0; i < cpus.size();) {
        std::size_t last = i;
        while (last + 1 < cpus.size() && cpus[last + 1] == cpus[last] + 1) {
            ++last;
        }
        text += (text.empty() ? "" : ",") + std::to_string(cpus[i]) +
                (last > i ? "-" + std::to_string(cpus[last]) : "");
        i = last + 1;
    }
    return text;
}

// The CPUs this tool may run on, in order.
std::vector<int> own_cpus()
{
    for (int count = std::max(get_nprocs_conf(), CPU_SETSIZE);; count *= 2) {
        const auto free_set = [](cpu_set_t *set) { CPU_FREE(set); };
        const std::unique_ptr<cpu_set_t, decltype(free_set)> set(CPU_ALLOC(count), free_set);
        const std::size_t size = CPU_ALLOC_SIZE(count);
        if (!set) {
            throw std::bad_alloc();
        }
        if (sched_getaffinity(0, size, set.get()) == 0) {
            std::vector<int> cpus;
            for (int cpu = 0; cpu < count; ++cpu) {
                if (CPU_ISSET_S(static_cast<std::size_t>(cpu), size, set.get())) {
                    cpus.push_back(cpu);
                }
            }
            return cpus;
        }
        if (errno != EINVAL) {
            throw tool_error(error_text("cannot read this tool's own CPUs", errno));
        }
    }
}

// The CPUs of a --cpus list, in order. The program can only be kept to CPUs
// that this tool may run on itself.
std::vector<int> cpus_for_the_program(const std::vector<cpu_range> &list)
{
    const long configured = get_nprocs_conf();
    const std::vector<int> allowed = own_cpus();
    std::vector<int> cpus;
    for (const cpu_range &range : list) {
        if (range.last >= configured) {
            throw tool_error("CPU " + std::to_string(range.last) +
                             " does not exist: this machine has CPUs 0-" +
                             std::to_string(configured - 1));
        }
        for (long cpu = range.first; cpu <= range.last; ++cpu) {
            if (!std::binary_search(allowed.begin(), allowed.end(), cpu)) {
                throw tool_error("CPU " + std::to_string(cpu) +
                                 " is not one this tool may run on (it may run on " +
                                 cpu_list_text(allowed) + ")");
            }
            cpus.push_back(static_cast<int>(cpu));
        }
    }
    std::sort(cpus.begin(), cpus.end());
    cpus.erase(std::unique(cpus.begin(), cpus.end()), cpus.end());
    return cpus;
}

namespace
{

// The timer slack checked in the kernel's own record, since prctl succeeds
// yet keeps no slack for a real-time task: another slack ends the run; a
// record that cannot be read is not taken for a proof, and why is returned.
std::optional<std::string> unconfirmed_timer_slack(live_run::program_run &run, int slack_ms,
                                                   const std::string &program)
{
    unsigned long kept_ns = 0;
    try {
        kept_ns = run.timer_slack_ns();
    } catch (const std::system_error &e) {
        return e.what();
    }
    const unsigned long asked_ns = static_cast<unsigned long>(slack_ms) * 1000000UL;
    if (kept_ns != asked_ns) {
        run.stop();
        throw tool_error("the kernel keeps a timer slack of " + std::to_string(kept_ns) +
                         " ns for " + shown(program) + ", not " + std::to_string(asked_ns) +
                         " (it keeps none for a real-time scheduling policy)");
    }
    return std::nullopt;
}

// One of the writer's sleeps as the run makes it: whole ticks long, or
// longer by the slack.
long as_run_ms(long sleep_ms, const options &o)
{
    const long tick = o.tick_ms.value_or(1);
    return (sleep_ms + tick - 1) / tick * tick + o.slack_ms.value_or(0);
}

long writer_delay_as_run_ms(const options &o)
{
    return as_run_ms(writer_delay_ms, o);
}

// How long a sound run of the program can be quiet.
long default_stall_limit_ms(const options &o)
{
    return std::max(least_stall_limit_ms, 10 * writer_delay_as_run_ms(o));
}

// What the probe tells of a forced run, from its event log: that it armed,
// that it let the writer go at the schedule's point, whether main is still
// held there, and why it refused, if it did.
class probe_events
{
  public:
    explicit probe_events(const schedules::point &at)
        : released_(released_event(at)), awaited_(schedules::awaited_event(at)),
          awaited_text_(schedules::awaited_words(at))
    {
    }

    void feed(std::string_view bytes)
    {
        for (const char c : bytes) {
            if (c != '\n') {
                if (pending_.size() < longest_event) {
                    pending_ += c;
                }
                continue;
            }
            take(pending_);
            pending_.clear();
        }
    }

    bool armed() const { return armed_; }
    bool released() const { return released_seen_; }
    const std::optional<std::string> &refusal() const { return refusal_; }
    // What the schedule still holds main back for, when the run ended there.
    std::optional<std::string> main_held_until() const
    {
        return released_seen_ && !awaited_seen_ && !awaited_.empty() ? std::optional(awaited_text_)
                                                                     : std::nullopt;
    }

  private:
    // Longer than any event the probe logs (preload.h's preload_line_size).
    static constexpr std::size_t longest_event = 256;

    static std::string released_event(const schedules::point &at)
    {
        return RWLOCK_PROBE_EVENT_RELEASED + at.setting.substr(0, at.setting.find(':'));
    }

    void take(const std::string &event)
    {
        armed_ = armed_ || event == RWLOCK_PROBE_EVENT_ARMED;
        if (event == released_) {
            released_seen_ = true;
        } else if (released_seen_ && event.compare(0, awaited_.size(), awaited_) == 0) {
            awaited_seen_ = true;
        }
        const std::string refused = RWLOCK_PROBE_EVENT_REFUSED;
        if (!refusal_ && event.compare(0, refused.size(), refused) == 0) {
            refusal_ = event.substr(refused.size());
        }
    }

    std::string released_;
    std::string awaited_;
    std::string awaited_text_;
    std::string pending_;
    bool armed_ = false;
    bool released_seen_ = false;
    bool awaited_seen_ = false;
    std::optional<std::string> refusal_;
};

// The program, what it gets and how the run line names it.
struct run_plan {
    live_run::setup setup;
    std::string run_line;
    std::optional<std::string> coarse_timer;
    std::optional<std::string> watch; // the preloaded watch library
    bool watch_linked = false;        // the program's own watch, linked into it
    std::string watch_condition;      // what the run line says of the watch
    std::optional<std::string> probe;
    std::vector<std::string> asked_libraries; // --preload's, as preloaded
    std::optional<std::size_t> watch_channel;
    std::optional<std::size_t> tick_channel;
    std::optional<std::size_t> probe_channel;
    long stall_limit_ms = 0;
    long hold_ms = 0;
};

std::string setting(const char *name, const std::string &value)
{
    return std::string(name) + "=" + value;
}

run_plan plan_run(const options &o, const forced_run *forced)
{
    run_plan plan;
    plan.setup.program =
        o.program ? *o.program
                  : bundled_file(RWLOCK_EXERCISE_BUILT, "rwlock_exercise", "rwlock_exercise");
    plan.run_line = "run: " + shown(plan.setup.program);
    plan.stall_limit_ms = o.stall_limit_ms.value_or(default_stall_limit_ms(o));
    std::string conditions;
    // --watch alone arms the program's own watch when it has one linked in.
    const bool watch_linked =
        o.watch &&
        (o.watch_built_in || (!o.watch_library && program_watch::linked_into(plan.setup.program)));
    if (watch_linked) {
        // A watch linked into the program opens its records by name: a FIFO
        // that a Windows program under Wine can open too.
        plan.watch_linked = true;
        plan.watch_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_WATCH_LOG_SETTING, true);
    } else if (o.watch) {
        plan.watch =
            library_to_preload(o.watch_library, WATCH_BUILT, WATCH_INSTALLED, "the watch library");
        // The watch sees every call first, before any library serves it.
        plan.setup.preload.push_back(*plan.watch);
        plan.watch_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_WATCH_FD_SETTING);
    }
    if (o.watch) {
        // A held-back end must not look like a stall.
        plan.hold_ms = std::min<long>(RWLOCK_WATCH_DEFAULT_HOLD_MS, plan.stall_limit_ms / 2);
        plan.setup.environment.push_back(
            setting(RWLOCK_WATCH_HOLD_SETTING, std::to_string(plan.hold_ms)));
        plan.watch_condition = std::string(", every lock call watched") +
                               (plan.watch_linked ? " by the watch linked into the program" : "");
        conditions += plan.watch_condition;
    }
    if (forced != nullptr) {
        plan.probe =
            library_to_preload(o.probe_library, PROBE_BUILT, PROBE_INSTALLED, "the probe library");
        // Below the watch, which then sees each call as the program made it,
        // and above the libraries that serve it.
        plan.setup.preload.push_back(*plan.probe);
        plan.probe_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(RWLOCK_PROBE_LOG_FD_SETTING);
        plan.setup.environment.push_back(
            setting(RWLOCK_PROBE_WRITER_AT_SETTING, forced->schedule.at.setting));
        const bool spread = forced->schedule.cpus > 1;
        if (spread) {
            plan.setup.environment.push_back(setting(RWLOCK_PROBE_SPREAD_SETTING, "1"));
        }
        conditions += ", the schedule " + forced->schedule.at.setting + " forced (" +
                      schedules::what_it_forces(forced->schedule.at) + ")" +
                      (spread ? ", each thread on a CPU of its own" : "");
    }
    if (o.tick_ms) {
        plan.setup.environment.push_back(
            setting(tick_variable, std::to_string(*o.tick_ms * RWLOCK_COARSE_TICK_US_PER_MS)));
        conditions += ", every sleep rounded up to " + std::to_string(*o.tick_ms) + " ms ticks";
    }
    if (o.tick_ms && o.tick_built_in) {
        conditions += " by the program's own build";
    } else if (o.tick_ms) {
        plan.coarse_timer = library_to_preload(o.coarse_timer, COARSE_TIMER_BUILT,
                                               COARSE_TIMER_INSTALLED, "the coarse-timer library");
        plan.setup.preload.push_back(*plan.coarse_timer);
        plan.tick_channel = plan.setup.channels.size();
        plan.setup.channels.emplace_back(announce_variable);
    }
    for (const std::string &library : o.preload) {
        plan.asked_libraries.push_back(library_to_preload(library, "", "", "the library"));
        plan.setup.preload.push_back(plan.asked_libraries.back());
    }
    // Named by the first library the user asked for, where there is one.
    loaded_libraries::refuse_static_program(plan.setup.program, plan.asked_libraries.empty()
                                                                    ? plan.setup.preload
                                                                    : plan.asked_libraries);
    const char *callers = std::getenv("LD_PRELOAD");
    std::vector<std::string> named = plan.setup.preload;
    if (callers != nullptr && *callers != '\0') {
        named.push_back("LD_PRELOAD=" + std::string(callers));
    }
    for (std::size_t i = 0; i < named.size(); ++i) {
        plan.run_line += (i == 0 ? ", preloading " : ", ") + shown(named[i]);
    }
    if (o.to_file) {
        plan.setup.sink = live_run::sink::file;
        conditions += ", its standard output a file";
    }
    plan.run_line += conditions;
    if (o.slack_ms) {
        plan.setup.process.timer_slack_ns = static_cast<unsigned long>(*o.slack_ms) * 1000000UL;
    }
    if (forced != nullptr) {
        plan.setup.process.cpus = forced->cpus;
    } else if (!o.cpus.empty()) {
        plan.setup.process.cpus = cpus_for_the_program(o.cpus);
    }
    return plan;
}

// A library that never spoke is judged once the program's end is known: a
// program that crashed, stalled or was stopped at a broken line before it
// could speak did just that. One that ended by itself without a word from
// the library may not have started at all for it: a loader that cannot load
// the library may stop the program before its first line.
void check_libraries_reached(const run_plan &plan, const options &o,
                             const std::string &announcement, const narration::watch_log &watch,
                             const std::optional<probe_events> &probe,
                             const narration::summary &summary)
{
    const auto not_reached = [&](const std::string &library, const char *what) {
        return tool_error("cannot run " + shown(plan.setup.program) + " with " + what + " " +
                          shown(library) +
                          ": the library did not reach it (is it built for that program's C "
                          "library?)");
    };
    // The coarse timer speaks at the first sleep, which a program whose
    // writer could not start never makes.
    if (plan.coarse_timer && !summary.create_failed) {
        check_announcement(announcement, *o.tick_ms, plan.setup.program, *plan.coarse_timer);
    }
    if (plan.watch && !watch.greeted()) {
        throw not_reached(*plan.watch, "the watch library");
    }
    if (plan.watch_linked && !watch.greeted()) {
        throw tool_error("cannot run " + shown(plan.setup.program) +
                         " with its linked watch: the program did not arm it (is it built with "
                         "the watch linked in?)");
    }
    if (probe && !probe->armed()) {
        throw not_reached(*plan.probe, "the probe library");
    }
}

// The threads of every process whose real user is this one's, the count
// the kernel holds to the process limit; none when /proc cannot tell.
std::optional<unsigned long> threads_of_this_user()
{
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    if (error) {
        return std::nullopt;
    }
    const std::string uid = std::to_string(getuid());
    unsigned long threads = 0;
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        std::ifstream status(entry->path() / "status");
        if (name[0] < '1' || name[0] > '9' || !status) {
            continue;
        }
        bool ours = false;
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("Uid:\t", 0) == 0) {
                ours = line.compare(5, uid.size() + 1, uid + "\t") == 0;
            } else if (ours && line.rfind("Threads:\t", 0) == 0) {
                threads += std::strtoul(line.c_str() + 9, nullptr, 10);
            }
        }
    }
    return threads;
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
        const std::optional<unsigned long> threads = threads_of_this_user();
        if (!threads || *threads + 1 >= processes.rlim_cur) {
            return "under a limit of " + std::to_string(processes.rlim_cur) +
                   " processes and threads for its user (ulimit -u)";
        }
    }
    return "short of threads or memory";
}

} // namespace

report::narration_report run_program(const options &o, const forced_run *forced)
{
    const run_plan plan = plan_run(o, forced);
    report::narration_report source;
    source.name = plan.setup.program;
    report::run_made made;
    made.tick_ms = o.tick_ms;
    made.to_file = o.to_file;
    // What the program wrote to a file came in blocks, so no line has a time.
    const auto arrival = [&](double ms) { return o.to_file ? std::nullopt : std::optional(ms); };
    made.slack_ms = o.slack_ms;
    if (forced != nullptr) {
        made.schedule = forced->schedule.at.setting;
        made.spread = forced->schedule.cpus > 1;
    }
    std::string conditions_seen; // what the run line says once the program runs
    std::string announcement;
    narration::watch_log watch;
    std::optional<probe_events> probe;
    if (forced != nullptr) {
        probe.emplace(forced->schedule.at);
    }
    narration::stream_checker checker;
    loaded_libraries::proof preloaded(plan.asked_libraries);
    bool wrote_nothing = true;
    std::optional<double> quiet_ms;
    std::optional<int> stop_signal;
    std::optional<bool> watch_loaded;
    live_run::end end;
    double ended_ms = 0;
    double started_ms = 0;
    try {
        live_run::program_run run(plan.setup);
        started_ms = run.started_ms();
        if (o.slack_ms) {
            const std::optional<std::string> unconfirmed =
                unconfirmed_timer_slack(run, *o.slack_ms, plan.setup.program);
            made.slack_confirmed = !unconfirmed;
            conditions_seen += ", kernel timer slack " + std::to_string(*o.slack_ms) + " ms" +
                               (unconfirmed ? " (not confirmed: " + *unconfirmed + ")" : "");
        }
        made.cpus = plan.setup.process.cpus;
        if (!made.cpus.empty()) {
            conditions_seen += ", on CPUs " + cpu_list_text(made.cpus);
        }
        bool narration_read = true; // until the checker has found the first broken line
        // A linked watch's record may come before the line its thread wrote
        // before the call: a Windows program's lines reach the terminal
        // through Wine and a pipe of its script's, which a stop of the run
        // would cut. Its finding stops the run once that line has come.
        bool stop_awaits_line = false;
        double stop_by_ms = 0;
        const auto line_of_finding_read = [&] {
            const std::optional<std::size_t> call = watch.finding()->call;
            if (!call || watch.calls()[*call].call == narration::call_kind::init ||
                watch.calls()[*call].call == narration::call_kind::create) {
                return true; // no line of the program's comes before these
            }
            return narration::line_of_call(checker.read_so_far(), watch.calls()[*call]).has_value();
        };
        for (bool ended = false; !ended;) {
            // Starting may take longer than any quiet stretch of a run: a
            // loader, or Wine making its server ready, comes first.
            const double quiet_limit = stop_awaits_line
                                           ? std::max(0.0, stop_by_ms - run.elapsed_ms())
                                           : static_cast<double>(plan.stall_limit_ms) *
                                                 (wrote_nothing ? first_line_allowance : 1);
            const live_run::event e = run.next(quiet_limit);
            if (e.what != live_run::event::ended && e.what != live_run::event::interrupted) {
                preloaded.look(run); // a sign of the program: the loader is done
            }
            switch (e.what) {
            case live_run::event::output:
                wrote_nothing = false;
                if (narration_read && !checker.feed(e.bytes, arrival(e.arrival_ms))) {
                    narration_read = false;
                    run.stop();
                }
                if (stop_awaits_line && (!narration_read || line_of_finding_read())) {
                    stop_awaits_line = false;
                    run.stop();
                }
                break;
            case live_run::event::channel_bytes:
                if (e.channel == plan.watch_channel) {
                    const bool had_finding = watch.finding().has_value();
                    watch.feed(e.bytes);
                    if (!had_finding && watch.finding() && plan.watch_linked &&
                        !line_of_finding_read()) {
                        stop_awaits_line = true;
                        stop_by_ms = run.elapsed_ms() + line_after_record_ms;
                    } else if (!had_finding && watch.finding()) {
                        run.stop(); // what the narration says next cannot be believed
                    }
                } else if (e.channel == plan.probe_channel) {
                    probe->feed(e.bytes);
                } else if (e.channel == plan.tick_channel && announcement.size() < 256) {
                    announcement += e.bytes;
                }
                break;
            case live_run::event::quiet:
                if (!stop_awaits_line) {
                    quiet_ms = quiet_limit;
                    // What only the running process shows: a stop, and
                    // whether the loader had loaded the watch.
                    stop_signal = run.stop_signal();
                    if (plan.watch) {
                        watch_loaded = run.has_mapped(*plan.watch);
                    }
                }
                stop_awaits_line = false;
                run.stop();
                break;
            case live_run::event::interrupted:
                run.stop();
                run.wait();
                throw interrupted{signals::termination()};
            case live_run::event::ended:
                ended = true;
                break;
            }
        }
        ended_ms = run.elapsed_ms();
        end = run.wait();
        source.checked = checker.finish(arrival(ended_ms));
    } catch (const std::runtime_error &e) {
        throw tool_error(e.what());
    }
    preloaded.require(plan.setup.program);
    if (probe && probe->refusal()) {
        throw tool_error("the probe library " + shown(*plan.probe) + " cannot force the schedule " +
                         forced->schedule.at.setting + ": " + shown(*probe->refusal()));
    }
    // A watch that sees none of the lock's calls judged nothing: the run is
    // judged as an unwatched one, and says so. Only where nothing forces the
    // writer's schedule is its delay its own.
    const bool watched = (plan.watch || plan.watch_linked) && !watch.blind();
    report::run_record record{source.checked,
                              end,
                              wrote_nothing,
                              quiet_ms,
                              watched ? &watch : nullptr,
                              static_cast<double>(plan.hold_ms),
                              probe ? probe->main_held_until() : std::nullopt,
                              stop_signal,
                              watch_loaded,
                              forced == nullptr
                                  ? std::optional(static_cast<double>(writer_delay_as_run_ms(o)))
                                  : std::nullopt,
                              static_cast<double>(as_run_ms(writer_hold_ms, o))};
    record.lock_filled = forced != nullptr && schedules::fills_the_lock(forced->schedule.at);
    source.verdict = report::judge_run(record);
    source.summary = narration::summarize(source.checked);
    // A program that ended before its first line did so whether a library
    // reached it or not, and that end is the verdict; unless it is the
    // dynamic loader's own failure (status 127, "error while loading shared
    // libraries"), for a library it could not load.
    constexpr int loader_failed = 127;
    const bool ran_to_its_end =
        !end.stopped && end.signal == 0 && (!wrote_nothing || end.exit_status == loader_failed);
    if (ran_to_its_end) {
        check_libraries_reached(plan, o, announcement, watch, probe, source.summary);
    }
    const std::string which_watch = plan.watch ? "the watch library " + shown(*plan.watch)
                                               : std::string("the program's linked watch");
    if (watch.finding() && watch.finding()->kind == narration::watch_finding::unreadable) {
        throw tool_error("cannot read what " + which_watch + " reports: " + watch.finding()->what);
    }
    std::string blind_text;
    if (watch.blind()) {
        blind_text = "; the watch saw " + *watch.blind() +
                     " before any lock call: it does not see this program's lock, and the run is "
                     "judged by its lines alone";
        std::fprintf(stderr,
                     "rwlock_report: %s: %s sees none of the program's lock calls (they do not "
                     "go through the dynamic loader: a lock linked into the program, or a "
                     "program that Wine runs); the run is judged by its lines alone. A build "
                     "with the watch linked in is watched by that watch, which --watch finds "
                     "in the program.\n",
                     shown(plan.setup.program).c_str(), which_watch.c_str());
    }
    if (probe && source.verdict.kind == report::break_kind::none && source.summary.create_failed) {
        throw tool_error("the schedule " + forced->schedule.at.setting +
                         " cannot be forced: the program could not create its writer thread "
                         "(it wrote \"pthread_create() failed\"), " +
                         why_no_writer());
    }
    if (probe && source.verdict.kind == report::break_kind::none && !probe->released()) {
        throw tool_error("the probe library " + shown(*plan.probe) +
                         " never reached the point of the schedule " + forced->schedule.at.setting +
                         " in a run that kept the rules");
    }
    if (watched && watch.greeted()) {
        narration::take_from_watch(source.summary, watch);
        const std::vector<std::optional<long long>> call_ns =
            narration::call_times(source.checked, watch);
        // A linked watch's clock need not be this tool's (under Wine it is
        // Windows'): its times are set so that the first call is where its
        // line arrived.
        double origin_ms = started_ms;
        if (plan.watch_linked) {
            for (std::size_t i = 0; i < call_ns.size(); ++i) {
                if (call_ns[i] && source.checked.lines[i].arrival_ms) {
                    origin_ms = static_cast<double>(*call_ns[i]) / 1e6 -
                                *source.checked.lines[i].arrival_ms;
                    break;
                }
            }
        }
        for (const std::optional<long long> &ns : call_ns) {
            source.call_ms.push_back(ns ? std::optional(static_cast<double>(*ns) / 1e6 - origin_ms)
                                        : std::nullopt);
        }
    }
    // A tick built into the program says nothing: its proof is a loop of
    // whole ticks (the run's whole length, where no line was timed).
    if (o.tick_built_in && source.verdict.kind == report::break_kind::none &&
        !source.summary.create_failed) {
        const double lasted = source.summary.loop_ms.value_or(ended_ms);
        if (lasted < narration::iterations * static_cast<double>(*o.tick_ms)) {
            char took[32];
            std::snprintf(took, sizeof took, "%.0f", lasted);
            throw tool_error(shown(plan.setup.program) + " did not keep a tick of " +
                             std::to_string(*o.tick_ms) + " ms: " +
                             (source.summary.loop_ms ? "main's loop" : "the run") + " took " +
                             took + " ms, less than " + std::to_string(narration::iterations) +
                             " ticks (is the coarse tick built into it?)");
        }
    }
    std::string run_line = plan.run_line;
    if (watch.blind()) {
        // It was preloaded, but watched nothing.
        run_line.replace(run_line.find(plan.watch_condition), plan.watch_condition.size(), "");
    }
    made.line = run_line + conditions_seen + ", " +
                (end.stopped       ? std::string("stopped by rwlock_report")
                 : end.signal != 0 ? report::end_text(end)
                                   : "exit status " + std::to_string(end.exit_status)) +
                report::left_running_text(end.left_running) + blind_text;
    made.exit_status = end.exit_status;
    made.signal = end.signal;
    made.stopped = end.stopped;
    made.watched = watched && watch.greeted();
    made.left_running = end.left_running;
    for (const live_run::suspension &stop : end.suspensions) {
        made.suspensions.push_back(
            {report::last_line_by(source.checked, stop.from_ms), stop.to_ms - stop.from_ms});
    }
    if (watched) {
        source.exit_hold_granted = watch.exit_hold_granted();
        // Also a writer granted between main's last release and its end,
        // which no held-back end was needed for.
        source.grant_after_release_ms = watch.writer_grant_after_main_release_ms();
    }
    source.run = made;
    return source;
}
