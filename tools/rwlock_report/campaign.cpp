#include "campaign.hpp"

#include "cpus.hpp"
#include "made_run.hpp"
#include "narration.hpp"
#include "process/descendants.hpp"
#include "process/signals.hpp"
#include "run_plan.hpp"
#include "standard_output.hpp"
#include "tool_errors.hpp"
#include "verdict.hpp"
#include "views/json_view.hpp"
#include "views/junit_view.hpp"
#include "views/tap_view.hpp"
#include "words.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace campaign
{
namespace
{

// What names a case in error that is no run's.
constexpr const char *tool_name = "rwlock_report";

// The share of the runs that showed an order that one policy must hold for
// the lock's answer to be a policy, not a race: the atlas's rule, so that one
// odd run in twenty moves no word.
constexpr double policy_share = 0.95;

// A run with no schedule is a natural one: it is given no CPUs of its own, and its name gets no
// "schedule " in its line.
struct planned_run {
    std::string name; // "hold:50 on 2 CPUs", "run 3"
    std::optional<schedules::forced> schedule;
};

// What a worker sends back of its run.
struct outcome {
    std::string error;   // the run could not be made as asked (a tool_error's words)
    std::string program; // the program's name, for the verdict's line
    std::string kind;    // report::kind_text of the verdict
    std::string message; // the verdict's words, its line first
    std::optional<int> line;
    std::vector<std::string> details;
    std::string policy; // the summary's policy, or the unjudged words
    double seconds = 0;
    // The run's own part of the document that --format asks for: its JSON
    // object, its TAP point, its JUnit test case; empty for the text.
    std::string document;

    // Compares texts, since the verdict's kind crosses the pipe as its text and not as the enum.
    bool broke() const { return kind != report::kind_text(report::break_kind::none); }
};

// A worker's record: each field its length in decimal, a newline and its bytes.
void put(std::string &record, std::string_view field)
{
    // "abc" becomes "3", a newline, "abc", and an empty field just "0" and a newline. With the
    // length ahead of them, the bytes may themselves hold newlines or digits, as messages and JSON
    // do.
    record += std::to_string(field.size()) + "\n";
    record.append(field);
}

// Reads back what put() wrote, one field a call. It only views the record, which must outlive it.
class fields
{
  public:
    explicit fields(std::string_view record) : rest_(record) {}

    std::string next()
    {
        const std::size_t newline = rest_.find('\n');
        std::size_t length = 0;
        const std::string_view digits = rest_.substr(0, newline);
        // The order of the tests matters: the newline must be known to exist before the
        // subtraction, which then cannot wrap, and the digits must be checked before stoul reads
        // them. The last test also sets length. For "5\nhello3\n..." newline is 1 and length 5, so
        // the field starts at 2 and seven bytes are dropped.
        if (newline == std::string_view::npos || digits.empty() || digits.size() > 12 ||
            digits.find_first_not_of("0123456789") != std::string_view::npos ||
            (length = std::stoul(std::string(digits))) > rest_.size() - newline - 1) {
            throw tool_error("a run of the tool sent back a record it cannot read");
        }
        std::string field(rest_.substr(newline + 1, length));
        rest_.remove_prefix(newline + 1 + length);
        return field;
    }

  private:
    std::string_view rest_;
};

std::string encode(const outcome &o)
{
    std::string record;
    put(record, o.error);
    put(record, o.program);
    put(record, o.kind);
    put(record, o.message);
    put(record, o.line ? std::to_string(*o.line) : "");
    put(record, std::to_string(o.details.size()));
    for (const std::string &d : o.details) {
        put(record, d);
    }
    put(record, o.policy);
    put(record, std::to_string(o.seconds));
    put(record, o.document);
    return record;
}

outcome decode(std::string_view record)
{
    fields f(record);
    outcome o;
    o.error = f.next();
    o.program = f.next();
    o.kind = f.next();
    o.message = f.next();
    const std::string line = f.next();
    if (!line.empty()) {
        o.line = std::stoi(line);
    }
    const std::size_t details = std::stoul(f.next());
    for (std::size_t i = 0; i < details; ++i) {
        o.details.push_back(f.next());
    }
    o.policy = f.next();
    o.seconds = std::stod(f.next());
    o.document = f.next();
    return o;
}

// The run's part of the document: the index-th of the runs planned.
std::string document_of(output_format format, std::size_t index, const planned_run &p,
                        double seconds, const report::narration_report &source)
{
    switch (format) {
    case output_format::text:
        return "";
    case output_format::json:
        return json_view::document(source);
    case output_format::tap:
        return tap_view::point(index + 1, p.name, source);
    case output_format::junit:
        return junit_view::test_case(p.name, seconds, source);
    }
    return "";
}

// In the worker: makes the one run and sends back what came of it. It never
// returns: the caller's state (its stdout buffer, its destructors) is the
// parent's, not its own.
[[noreturn]] void work(const options &o, const planned_run &p, std::size_t index,
                       const std::vector<int> &cpus, int result_fd)
{
    outcome out;
    try {
        signals::install_afresh();
        const auto began = std::chrono::steady_clock::now();
        const std::optional<forced_run> forced =
            p.schedule ? std::optional(forced_run{*p.schedule, cpus}) : std::nullopt;
        const report::narration_report source =
            report_on_run(plan_run(o.run, forced ? &*forced : nullptr));
        out.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        out.program = source.name;
        out.kind = std::string(report::kind_text(source.verdict.kind));
        out.message = source.verdict.message;
        out.line = source.verdict.line;
        out.details = source.verdict.details;
        out.policy = std::string(source.policy());
        out.document = document_of(o.output.format, index, p, out.seconds, source);
    } catch (const interrupted &i) {
        signals::die_of(i.signal);
    } catch (const std::exception &e) {
        // The failure travels as data in an ordinary record, so the parent can name the run it
        // belongs to.
        out.error = e.what();
    }
    const std::string record = encode(out);
    // A pipe may take only part of a long record at a time, so the write resumes where the last
    // one ended. The parent must be reading meanwhile, or a record larger than the pipe's room
    // would never get through.
    for (std::size_t written = 0; written < record.size();) {
        const ssize_t n = write(result_fd, record.data() + written, record.size() - written);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            // Any status but exit_keeps_rules makes finish() drop the partial record and report a
            // failed run.
            _exit(exit_error);
        }
        written += static_cast<std::size_t>(n);
    }
    // Here the status says only that the record went out whole, even when the run broke a rule or
    // could not be made; those answers are inside the record.
    _exit(exit_keeps_rules);
}

// A run under way: its worker, the pipe its record comes through, and the
// CPUs it holds.
struct worker {
    pid_t pid = -1;
    int fd = -1;
    std::size_t run = 0;
    std::vector<int> cpus;
    std::string record;
};

worker start(const options &o, const planned_run &p, std::size_t index, std::vector<int> cpus)
{
    int ends[2] = {-1, -1};
    if (pipe2(ends, O_CLOEXEC) != 0) {
        throw tool_error(error_text("cannot make a pipe for a run", errno));
    }
    // The worker leaves the parent's buffered output to the parent.
    std::fflush(stdout);
    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0) {
        const int error = errno;
        close(ends[0]);
        close(ends[1]);
        throw tool_error(error_text("cannot fork a run", error));
    }
    if (pid == 0) {
        // A tool killed outright (SIGKILL) takes its workers with it, and a
        // worker's end hangs up the terminal of its run's program.
        if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0 || getppid() != parent) {
            _exit(exit_error);
        }
        close(ends[0]);
        work(o, p, index, cpus, ends[1]);
    }
    close(ends[1]);
    return worker{pid, ends[0], index, std::move(cpus), ""};
}

// The worker's end, once its pipe is closed: what it sent, or why it sent
// nothing.
outcome finish(worker &w)
{
    close(w.fd);
    int status = 0;
    pid_t reaped = -1;
    // A signal may interrupt the wait, which then starts again so that the worker does not stay a
    // zombie.
    while ((reaped = waitpid(w.pid, &status, 0)) < 0 && errno == EINTR) {
    }
    if (reaped < 0) {
        throw tool_error(error_text("cannot wait for a run of the tool", errno));
    }
    // The record is decoded only after a clean exit with the status work() gives for a complete
    // write; a worker that died midway may have left part of one.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != exit_keeps_rules) {
        outcome failed;
        failed.error = WIFSIGNALED(status) ? "a run of the tool was killed by signal " +
                                                 std::to_string(WTERMSIG(status))
                                           : "a run of the tool could not send back its record";
        return failed;
    }
    return decode(w.record);
}

// Every worker ended by sig, as the tool is about to be, and reaped; then
// whatever a worker that could not end its own run left to this process.
void stop_all(std::vector<worker> &busy, int sig)
{
    // All are signalled before any is waited for, so they wind up side by side and the wait is
    // about that of the slowest, not the sum.
    for (const worker &w : busy) {
        kill(w.pid, sig);
    }
    for (const worker &w : busy) {
        close(w.fd);
        while (waitpid(w.pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    // Emptied so that the runner's destructor, which calls this again after an interrupt, does not
    // signal or close what is already gone.
    busy.clear();
    descendants::kill_all();
}

// The runs, made side by side where CPUs allow, each outcome in the order
// planned. With stop_at_break, no run starts once one has broken, and
// none after the first break in order is reported.
class runner
{
  public:
    // outcomes_ takes its size from the member runs_, since the parameter has been moved from by
    // then; runs_ must therefore stay declared before it. The options are held by reference and
    // must outlive the runner.
    runner(const options &o, std::vector<planned_run> runs, std::vector<int> cpus, std::size_t jobs,
           bool stop_at_break)
        : o_(o), runs_(std::move(runs)), free_cpus_(std::move(cpus)), jobs_(jobs),
          stop_at_break_(stop_at_break), outcomes_(runs_.size())
    {
    }
    // A worker ended early ends its run and that run's processes first.
    ~runner() { stop_all(busy_, SIGTERM); }
    // A copy would signal and reap the same workers and close the same descriptors a second time.
    runner(const runner &) = delete;
    runner &operator=(const runner &) = delete;

    // The next outcome in order, or none once every run that was started
    // has been reported.
    std::optional<outcome> next()
    {
        if (ended_at_break_) {
            return std::nullopt;
        }
        while (next_to_report_ < runs_.size() && !outcomes_[next_to_report_]) {
            start_what_may_start();
            if (busy_.empty()) {
                return std::nullopt; // stopped at a break: the rest never start
            }
            wait_for_a_record();
        }
        if (next_to_report_ == runs_.size()) {
            return std::nullopt;
        }
        std::optional<outcome> o = std::move(outcomes_[next_to_report_++]);
        if (stop_at_break_ && o->broke()) {
            // The runs after the first break are not made, whatever CPUs
            // let start beside it: those still going are ended unreported.
            stop_all(busy_, SIGTERM);
            ended_at_break_ = true;
        }
        return o;
    }

    const planned_run &planned(std::size_t i) const { return runs_[i]; }
    std::size_t reported() const { return next_to_report_; }

  private:
    // Natural runs need none, so only the number of jobs limits them.
    static std::size_t cpus_needed(const planned_run &p)
    {
        return p.schedule ? static_cast<std::size_t>(p.schedule->cpus) : 0;
    }

    void start_what_may_start()
    {
        // Runs start strictly in planned order: one that needs more CPUs than are free holds back
        // those behind it. With 4 CPUs free, enough jobs and needs of 2, 2 and 1, the first two
        // start and the third waits. So the runs started are at all times an unbroken stretch from
        // the first, which next() relies on when it stops.
        while (!stopped_ && next_to_start_ < runs_.size() && busy_.size() < jobs_ &&
               cpus_needed(runs_[next_to_start_]) <= free_cpus_.size()) {
            const planned_run &p = runs_[next_to_start_];
            const auto taken = static_cast<std::ptrdiff_t>(cpus_needed(p));
            // Taken from the front of a sorted list, so a run gets the lowest numbers free, and no
            // two workers hold the same CPU at once.
            std::vector<int> cpus(free_cpus_.begin(), free_cpus_.begin() + taken);
            free_cpus_.erase(free_cpus_.begin(), free_cpus_.begin() + taken);
            busy_.push_back(start(o_, p, next_to_start_, std::move(cpus)));
            ++next_to_start_;
        }
    }

    // Sleeps until something happens, then handles it; it may return with no outcome complete, and
    // next() calls it again.
    void wait_for_a_record()
    {
        // The two signal descriptors come first, so the pipe of busy_[i] is at fds[2 + i].
        std::vector<pollfd> fds{{signals::termination_fd(), POLLIN, 0},
                                {signals::child_fd(), POLLIN, 0}};
        for (const worker &w : busy_) {
            fds.push_back({w.fd, POLLIN, 0});
        }
        // After EINTR every revents is still the zero it was set to, so the rest of the function
        // reads no pipe and only looks for a termination.
        if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
            throw tool_error(error_text("cannot wait for the runs", errno));
        }
        // Tested before any pipe is read, so that a tool told to end starts and reports nothing
        // more. The workers get the same signal.
        if (signals::termination() != 0) {
            stop_all(busy_, signals::termination());
            throw interrupted{signals::termination()};
        }
        // A child's end only wakes the poll; the worker is reaped in finish(), once its pipe has
        // ended. Left unread, the descriptor would wake every later poll at once.
        if (fds[1].revents != 0) {
            signals::drain_child_fd();
        }
        // Goes backwards because read_from() may erase busy_[i]. Erasing the last of three leaves
        // 0 and 1 matched to fds[2] and fds[3]; going forwards, an erasure would shift the later
        // workers off their entries.
        for (std::size_t i = busy_.size(); i-- > 0;) {
            if (fds[2 + i].revents != 0) {
                read_from(i);
            }
        }
    }

    void read_from(std::size_t i)
    {
        worker &w = busy_[i];
        std::array<char, 65536> buffer{};
        // One read for each report from poll, so a worker with a long record does not keep the
        // others waiting.
        const ssize_t n = read(w.fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) {
            return;
        }
        // More may follow, since a record is known to be complete only when a later read returns
        // 0.
        if (n > 0) {
            w.record.append(buffer.data(), static_cast<std::size_t>(n));
            return;
        }
        outcome o = finish(w);
        // A run that could not be made stops new starts in every mode, a broken one only with
        // stop_at_break_. Workers already under way still finish and are reported.
        stopped_ = stopped_ || !o.error.empty() || (stop_at_break_ && o.broke());
        free_cpus_.insert(free_cpus_.end(), w.cpus.begin(), w.cpus.end());
        // Workers give CPUs back in the order they end, so the list is sorted again for the next
        // run to take the lowest.
        std::sort(free_cpus_.begin(), free_cpus_.end());
        outcomes_[w.run] = std::move(o);
        // Comes last, as it ends the life of what w refers to.
        busy_.erase(busy_.begin() + static_cast<std::ptrdiff_t>(i));
    }

    const options &o_;
    std::vector<planned_run> runs_;
    std::vector<int> free_cpus_;
    std::size_t jobs_;
    bool stop_at_break_;
    bool stopped_ = false;
    bool ended_at_break_ = false;
    std::vector<std::optional<outcome>> outcomes_;
    std::vector<worker> busy_;
    // Runs from next_to_report_ up to this one are under way or finished and waiting to be
    // reported.
    std::size_t next_to_start_ = 0;
    std::size_t next_to_report_ = 0;
};

// Any count but 1 takes the plural, so 0 gives "0 runs".
std::string plural(std::size_t n, const std::string &one, const std::string &many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

// "schedule hold:50 on 2 CPUs: keeps the rules; policy: writer served first; 0.27 s"
std::string run_line(const planned_run &p, const outcome &o)
{
    const std::string verdict =
        o.broke() ? o.kind + (o.line ? " at line " + std::to_string(*o.line) : std::string())
                  : "keeps the rules";
    return (p.schedule ? "schedule " : "") + p.name + ": " + verdict + "; policy: " + o.policy +
           "; " + words::seconds(o.seconds * 1000, 2);
}

// How many runs gave each policy, in the order the summary names them,
// those that broke last.
class policy_count
{
  public:
    // Counts by the words themselves, which are what a worker's record carries.
    void add(const std::string &policy)
    {
        for (auto &[name, count] : counts_) {
            if (name == policy) {
                ++count;
                return;
            }
        }
        counts_.emplace_back(policy, 1);
    }

    std::string text() const
    {
        std::string line;
        for (const std::string_view name : order()) {
            const std::size_t n = count_of(name);
            if (n > 0) {
                line += (line.empty() ? "" : ", ") + std::string(name) + " " + std::to_string(n);
            }
        }
        return line;
    }

    // Unlike text(), it gives the policies no run showed as well, with 0, so the object has the
    // same keys every time.
    std::string json() const
    {
        std::string object;
        for (const std::string_view name : order()) {
            object += (object.empty() ? "" : ", ") + json_view::quoted(name) + ": " +
                      std::to_string(count_of(name));
        }
        return "{" + object + "}";
    }

    // "policy" when one policy holds policy_share of the runs that showed an
    // order, "race" when none does, empty when no run showed one; and why.
    std::pair<std::string, std::string> word() const
    {
        std::size_t ordered = 0;
        std::string_view winner;
        std::size_t most = 0;
        for (const policy_kind p :
             {policy_kind::writer_served_first, policy_kind::reader_served_first,
              policy_kind::writer_not_served}) {
            const std::size_t n = count_of(narration::policy_text(p));
            // Runs that showed no order, and broken ones, stay out of the sum the share is taken
            // of.
            ordered += n;
            if (n > most) {
                most = n;
                winner = narration::policy_text(p);
            }
        }
        if (ordered == 0) {
            return {"", "no run showed an order"};
        }
        const std::string share = std::string(winner) + " in " + std::to_string(most) + " of the " +
                                  plural(ordered, "run", "runs") + " that showed an order";
        // With 20 ordered runs the bar is 19: 19 alike make a policy, 18 a race. A single ordered
        // run is enough for "policy".
        const bool holds = static_cast<double>(most) >= policy_share * static_cast<double>(ordered);
        return {holds ? "policy" : "race", share};
    }

  private:
    using policy_kind = narration::policy;

    static std::vector<std::string_view> order()
    {
        return {narration::policy_text(policy_kind::writer_served_first),
                narration::policy_text(policy_kind::reader_served_first),
                narration::policy_text(policy_kind::writer_not_served),
                narration::policy_text(policy_kind::reader_after_request_line),
                narration::policy_text(policy_kind::not_shown),
                narration::unjudged_policy_text};
    }

    std::size_t count_of(std::string_view name) const
    {
        for (const auto &[n, count] : counts_) {
            if (n == name) {
                return count;
            }
        }
        return 0;
    }

    std::vector<std::pair<std::string, std::size_t>> counts_;
};

// What the whole came to.
struct tally {
    std::size_t planned = 0;
    std::size_t kept = 0;
    std::size_t broke = 0;
    std::optional<std::size_t> first_break; // its run's index
    std::optional<outcome> first_broken;
    policy_count policies;
    int left_running = 0; // what a worker that ended early left to this process
};

// "schedules all", "schedules hold:7,gap:7", "repeat 20".
std::string asked_text(const options &o)
{
    return o.campaign.schedules ? "schedules " + o.campaign.schedules->asked
                                : "repeat " + std::to_string(*o.campaign.repeat);
}

std::vector<planned_run> planned_runs(const options &o, std::size_t cpus_to_be_had)
{
    std::vector<planned_run> runs;
    if (o.campaign.schedules) {
        for (const schedules::forced &f :
             schedules::runs_of(*o.campaign.schedules, cpus_to_be_had)) {
            runs.push_back({schedules::name_of(f), f});
        }
        return runs;
    }
    for (int i = 1; i <= *o.campaign.repeat; ++i) {
        runs.push_back(
            {"run " + std::to_string(i) + " of " + std::to_string(*o.campaign.repeat), {}});
    }
    return runs;
}

std::vector<std::string> whole_lines(const options &o, const tally &t, const runner &r,
                                     std::size_t cpus_to_be_had)
{
    std::vector<std::string> lines;
    const std::size_t made = t.kept + t.broke;
    const std::string what = o.campaign.schedules ? "schedules" : "repeat";
    if (t.broke == 0) {
        lines.push_back(what + ": " +
                        (made == 1 ? "the one run" : "all " + std::to_string(made) + " runs") +
                        " kept the program's rules");
    } else {
        const planned_run &first = r.planned(*t.first_break);
        lines.push_back(what + ": " + plural(made, "run", "runs") + ", " + std::to_string(t.kept) +
                        " kept the program's rules, " + std::to_string(t.broke) +
                        " broke; the first: " + first.name + ", " + t.first_broken->kind +
                        (t.first_broken->line ? " at line " + std::to_string(*t.first_broken->line)
                                              : std::string()));
    }
    if (made < t.planned) {
        lines.push_back(what + ": stopped at its first break, after " + std::to_string(made) +
                        " of its " + std::to_string(t.planned) + " runs");
    }
    lines.push_back("policies: " + t.policies.text());
    if (o.campaign.repeat) {
        const auto [word, why] = t.policies.word();
        lines.push_back("word: " + (word.empty() ? "none" : word) + " (" + why + ")");
    }
    if (t.left_running > 0) {
        lines.push_back(what + ": " +
                        plural(static_cast<std::size_t>(t.left_running), "process", "processes") +
                        " that a run ended early left running killed");
    }
    if (o.campaign.schedules && cpus_to_be_had < 2) {
        lines.emplace_back("schedules: on one CPU only, the only one this tool may use: the "
                           "runs in which the threads truly run at once are missing");
    }
    if (t.broke == 0 && o.campaign.schedules) {
        lines.push_back("what this pass is worth: no fault in these " +
                        plural(made, "forced interleaving", "forced interleavings") +
                        "; a fault that needs another can still hide" +
                        (o.campaign.schedules->kind == schedules::set_kind::sweep
                             ? std::string()
                             : " (--schedules sweep forces the writer into each of main's holds "
                               "and gaps, and each of main's requests together with the "
                               "writer's)"));
    }
    if (t.broke == 0 && o.campaign.repeat) {
        lines.push_back("what this pass is worth: no fault in " +
                        plural(made, "interleaving", "interleavings") +
                        " left to chance; --schedules all forces the ones that matter");
    }
    return lines;
}

std::string whole_json(const options &o, const tally &t, const runner &r)
{
    const auto [word, why] = t.policies.word();
    std::string first = "null";
    if (t.first_break) {
        first = "{\"run\": " + std::to_string(*t.first_break) +
                ", \"name\": " + json_view::quoted(r.planned(*t.first_break).name) +
                ", \"kind\": " + json_view::quoted(t.first_broken->kind) + ", \"line\": " +
                (t.first_broken->line ? std::to_string(*t.first_broken->line) : "null") + "}";
    }
    return "{\"asked\": " + json_view::quoted(asked_text(o)) +
           ", \"planned\": " + std::to_string(t.planned) +
           ", \"runs\": " + std::to_string(t.kept + t.broke) +
           ", \"kept\": " + std::to_string(t.kept) + ", \"broke\": " + std::to_string(t.broke) +
           ", \"first_break\": " + first + ", \"policies\": " + t.policies.json() +
           ", \"left_running\": " + std::to_string(t.left_running) + ", \"word\": " +
           (o.campaign.repeat && !word.empty() ? json_view::quoted(word) : "null") + "}";
}

// The JUnit suite of the runs reported so far, with what was asked of them.
junit_view::suite junit_suite(const options &o, const tally &t, std::vector<std::string> cases)
{
    junit_view::suite suite{asked_text(o), std::move(cases), t.broke, 0, {}, {}};
    suite.properties = {{"asked", asked_text(o)},
                        {"planned", std::to_string(t.planned)},
                        {"policies", t.policies.text()}};
    if (const auto [word, why] = t.policies.word(); o.campaign.repeat && !word.empty()) {
        suite.properties.emplace_back("word", word);
    }
    return suite;
}

// The document of runs that could not all be made: in TAP the points of
// those that were and "Bail out!", in JUnit their cases and one in error;
// nothing in the text or the JSON, as for a single run.
std::string unmade_document(const options &o, const tally &t, const std::vector<std::string> &made,
                            const std::string &name, const std::string &reason)
{
    if (o.output.format == output_format::tap) {
        return tap_view::bail_out(made, reason);
    }
    if (o.output.format == output_format::junit) {
        junit_view::suite suite = junit_suite(o, t, made);
        suite.cases.push_back(junit_view::error_case(name, reason));
        suite.errors = 1;
        return junit_view::document(suite);
    }
    return "";
}

} // namespace

int make_and_report(const options &o)
{
    // A worker killed outright leaves its run's processes to this one.
    descendants::hold();
    tally t;
    std::vector<std::string> documents;
    // A harness reads of runs that could not be made those that were, then
    // which could not and why; standard error says why too.
    const auto unmade = [&](const std::string &name, const tool_error &e) {
        print(unmade_document(o, t, documents, name, e.what()));
        return e;
    };
    std::vector<int> cpus;
    try {
        if (o.campaign.schedules) {
            cpus = o.run.cpus.empty() ? own_cpus() : cpus_for_the_program(o.run.cpus);
        }
    } catch (const tool_error &e) {
        throw unmade(tool_name, e);
    }
    const std::vector<planned_run> runs = planned_runs(o, cpus.size());
    // Natural runs are left to the machine as a single run is: one at a time.
    const std::size_t jobs = o.campaign.schedules
                                 ? static_cast<std::size_t>(o.campaign.jobs.value_or(
                                       static_cast<int>(std::max<std::size_t>(cpus.size(), 1))))
                                 : 1;
    const bool stop_at_break =
        o.campaign.schedules && o.campaign.schedules->kind == schedules::set_kind::sweep;
    runner r(o, runs, cpus, jobs, stop_at_break);
    t.planned = runs.size();
    for (;;) {
        std::optional<outcome> next;
        try {
            next = r.next();
        } catch (const tool_error &e) {
            throw unmade(tool_name, e);
        }
        if (!next) {
            break;
        }
        const std::size_t index = r.reported() - 1;
        if (!next->error.empty()) {
            const std::string &name = r.planned(index).name;
            throw unmade(name, tool_error(name + ": " + next->error));
        }
        if (next->broke()) {
            ++t.broke;
            if (!t.first_break) {
                t.first_break = index;
                t.first_broken = *next;
            }
        } else {
            ++t.kept;
        }
        t.policies.add(next->policy);
        if (o.output.format == output_format::json) {
            documents.push_back(
                next->document.substr(0, next->document.find_last_not_of('\n') + 1));
        } else if (o.output.format != output_format::text) {
            documents.push_back(next->document);
        } else {
            print(run_line(r.planned(index), *next) + "\n");
        }
    }
    t.left_running = descendants::kill_all();
    if (t.first_broken) {
        report::verdict v{report::break_kind::none, t.first_broken->line,
                          r.planned(*t.first_break).name + ": " + t.first_broken->message,
                          t.first_broken->details};
        print_verdict(t.first_broken->program, v, true);
    }
    const std::vector<std::string> whole = whole_lines(o, t, r, cpus.size());
    switch (o.output.format) {
    case output_format::text:
        for (const std::string &line : whole) {
            print(line + "\n");
        }
        break;
    case output_format::json: {
        std::string out =
            "{\n\"format\": " + json_view::quoted(json_view::format_version) + ",\n\"runs\": [";
        for (std::size_t i = 0; i < documents.size(); ++i) {
            out += (i == 0 ? "\n" : ",\n") + documents[i];
        }
        out += "\n],\n\"whole\": " + whole_json(o, t, r) + "\n}\n";
        print(out);
        break;
    }
    case output_format::tap:
        print(tap_view::document(documents, whole));
        break;
    case output_format::junit: {
        junit_view::suite suite = junit_suite(o, t, documents);
        suite.output = whole;
        print(junit_view::document(suite));
        break;
    }
    }
    check_standard_output();
    return t.broke > 0 ? exit_breaks_rules : exit_keeps_rules;
}

} // namespace campaign
