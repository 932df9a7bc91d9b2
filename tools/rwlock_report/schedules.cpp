/*
 * Turns the argument of --schedules into a list of forced runs, and tells what each point forces
 * and what main then waits for. One constant table, point_kinds, drives it: parse checks named
 * settings against its rows, runs_of expands a request into points paired with CPU counts, and the
 * help and the descriptions are read from the same rows. A point carries just its setting string,
 * so later questions find its row again through kind_of. Nothing here changes between calls; a
 * request goes from parse to runs_of, whose points can then be asked about in any order.
 */
#include "schedules.hpp"

#include "narration.hpp"
#include "probe_protocol.h"
#include "tool_errors.hpp"

#include <array>
#include <stdexcept>
#include <string_view>

namespace schedules
{
namespace
{

// The iteration in the middle of main's loop, where the points of "all"
// that name one are placed.
constexpr int middle_iteration = narration::iterations / 2;

// What main waits for once the probe has let the writer go at a point: the
// probe's event that ends the wait, and the wait in words.
struct main_wait {
    std::string_view event;
    std::string_view words;
};
constexpr main_wait writer_asks{RWLOCK_PROBE_EVENT_WRITER_ASKED, "the writer asks for the lock"};
constexpr main_wait writer_holds{RWLOCK_PROBE_EVENT_WRITER_GRANTED, "the writer holds the lock"};
// This wait ends at the event of main going on, where the two above end at an event of the
// writer's.
constexpr main_wait writer_inside{RWLOCK_PROBE_EVENT_MAIN_GOES_ON,
                                  "the writer is inside its request"};
// Both parts are empty, which awaited_event and awaited_words hand on as empty strings.
constexpr main_wait no_wait{"", ""};

// One row of the table. How its word ends decides how kind_of matches a setting, and least_cpus
// decides whether runs_of can make the run on one CPU.
struct point_kind {
    std::string_view word; // the probe's; ends in ':' where an iteration follows
    std::string_view forces;
    main_wait waits;
    int least_cpus = 1; // 2: only where each thread has a CPU of its own
};

// Every point --schedules takes, in the order "all" runs them: a lock whose
// object is filled before its init last, so that a break there follows a
// pass of the same hold unfilled.
constexpr std::array<point_kind, 12> point_kinds{{
    {RWLOCK_PROBE_AT_START, "the writer takes the lock before main's first request", writer_holds},
    {RWLOCK_PROBE_AT_HOLD, "the writer asks while main holds its read lock in iteration N",
     writer_asks},
    {RWLOCK_PROBE_AT_IN_RDLOCK,
     "the writer asks while main is stopped inside its read request of iteration N, a moment "
     "after it entered the call (during the hold, if the call returned first)",
     writer_asks},
    {RWLOCK_PROBE_AT_GAP,
     "main asks for its read lock of iteration N while the writer holds the lock", writer_holds},
    {RWLOCK_PROBE_AT_IN_WRLOCK,
     "main asks for its read lock of iteration N while the writer is stopped inside its write "
     "request, a moment after it entered the call (or holds the lock, if the call returned "
     "first)",
     writer_inside},
    {RWLOCK_PROBE_AT_RELEASE,
     "the writer asks while main is inside its release of iteration N, which main makes once "
     "the writer is inside its request",
     writer_asks},
    {RWLOCK_PROBE_AT_AFTER,
     "the writer asks between main's release of iteration N and its next request", writer_asks},
    {RWLOCK_PROBE_AT_TOGETHER,
     "main's read request of iteration N and the writer's request made at one instant, each "
     "thread on a CPU of its own",
     writer_asks, 2},
    {RWLOCK_PROBE_AT_MIGRATE,
     "the two threads swap CPUs during main's read hold of iteration N, the writer asks in that "
     "hold, and they swap back during the writer's hold",
     writer_asks, 2},
    {RWLOCK_PROBE_AT_CLOCK,
     "the writer asks at the end of its own 200 ms delay, each of main's holds a 4 ms tick, so "
     "that main's loop is still running",
     no_wait},
    {RWLOCK_PROBE_AT_END, "the writer asks after main's last release", writer_holds},
    {RWLOCK_PROBE_AT_FILLED,
     "the lock object filled with non-zero bytes before main's init, then the writer asks while "
     "main holds its read lock in iteration N",
     writer_asks},
}};

// The trailing colon is the one mark of a point that needs an iteration. The test for an empty
// word comes first because back() on an empty view is undefined.
bool takes_iteration(std::string_view word)
{
    return !word.empty() && word.back() == ':';
}

// Finds the row a setting belongs to, or nullptr. A word without a colon must match the whole
// setting; one with a colon must be followed by a plain number. *iteration is written just when a
// number was read, so callers set it to -1 beforehand.
const point_kind *kind_of(const std::string &setting, int *iteration)
{
    for (const point_kind &k : point_kinds) {
        if (!takes_iteration(k.word)) {
            if (setting == k.word) {
                return &k;
            }
            continue;
        }
        // A setting shorter than the word compares as different, so the substr below starts inside
        // the string or at its end.
        if (setting.compare(0, k.word.size(), k.word) != 0) {
            continue;
        }
        const std::string digits = setting.substr(k.word.size());
        // One or two digits without a leading zero, so that an iteration has a single spelling:
        // "hold:7" and "hold:50" pass, "hold:07" and "hold:100" do not. The limit on length also
        // keeps std::stoi within range.
        const bool plain = !digits.empty() && digits.size() <= 2 &&
                           digits.find_first_not_of("0123456789") == std::string::npos &&
                           (digits.size() == 1 || digits[0] != '0');
        if (plain) {
            *iteration = std::stoi(digits);
            return &k;
        }
    }
    return nullptr;
}

point at(std::string_view word, int iteration = -1)
{
    return {std::string(word) + (iteration >= 0 ? std::to_string(iteration) : "")};
}

// Each point once, in the middle of main's loop; the holds also at its
// first and last iteration.
std::vector<point> every_point_that_matters()
{
    std::vector<point> points;
    for (const point_kind &k : point_kinds) {
        if (!takes_iteration(k.word)) {
            points.push_back(at(k.word));
        } else if (k.word == RWLOCK_PROBE_AT_HOLD) {
            for (const int n : {0, middle_iteration, narration::last_iteration}) {
                points.push_back(at(k.word, n));
            }
        } else {
            points.push_back(at(k.word, middle_iteration));
        }
    }
    return points;
}

// Each of main's iterations in turn: the writer's request in the hold and
// before the request, and the two requests made together.
std::vector<point> sweep()
{
    // The iteration is the outer loop, so the three points of one iteration follow each other.
    // Points that need two CPUs are listed regardless; runs_of drops them where one CPU is to be
    // had.
    std::vector<point> points;
    for (int n = 0; n <= narration::last_iteration; ++n) {
        for (const std::string_view word :
             {RWLOCK_PROBE_AT_HOLD, RWLOCK_PROBE_AT_GAP, RWLOCK_PROBE_AT_TOGETHER}) {
            points.push_back(at(word, n));
        }
    }
    return points;
}

// The lookup for a point already accepted. A setting without a row here is an error in the
// program, not in what the user typed, hence logic_error and not usage_error.
const point_kind &kind_of(const point &p)
{
    int iteration = -1;
    const point_kind *k = kind_of(p.setting, &iteration);
    if (k == nullptr) {
        throw std::logic_error("a schedule point that no kind has: " + p.setting);
    }
    return *k;
}

} // namespace

std::string name_of(const forced &f)
{
    return f.at.setting + (f.cpus == 1 ? " on 1 CPU" : " on " + std::to_string(f.cpus) + " CPUs");
}

std::string what_it_forces(const point &p)
{
    int iteration = -1;
    const point_kind *k = kind_of(p.setting, &iteration);
    if (k == nullptr) {
        return "";
    }
    std::string text(k->forces);
    // The first " N" stands for the iteration, and the space before it is kept: "in iteration N"
    // becomes "in iteration 50". The text of a point without an iteration must not contain " N",
    // or -1 would be put there.
    const std::size_t n = text.find(" N");
    if (n != std::string::npos) {
        text.replace(n + 1, 1, std::to_string(iteration));
    }
    return text;
}

request parse(const std::string &text)
{
    request r;
    r.asked = text;
    if (text == "all") {
        return r;
    }
    if (text == "sweep") {
        r.kind = set_kind::sweep;
        return r;
    }
    r.kind = set_kind::named;
    // The bound is inclusive so that an empty argument or a trailing comma still yields an empty
    // setting, which is refused. For "hold:5,hold:7" the comma is at 6 and the next start is 7;
    // the end, 13, then serves as the comma, and 14 ends the loop.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string setting = text.substr(at, comma - at);
        int iteration = -1;
        if (kind_of(setting, &iteration) == nullptr) {
            std::string words;
            for (const point_kind &k : point_kinds) {
                // The separator depends on the row's place: nothing before the first, "and" before
                // the last, which is recognised by its address, so k has to be a reference.
                words += (words.empty()               ? ""
                          : &k == &point_kinds.back() ? " and "
                                                      : ", ") +
                         std::string(k.word) + (takes_iteration(k.word) ? "N" : "");
            }
            throw usage_error("--schedules takes all, sweep or a list of the points " + words +
                              ", N from 0 to " + std::to_string(narration::last_iteration) +
                              ", not '" + shown(setting) + "'");
        }
        r.named.push_back({setting});
        at = comma + 1;
    }
    return r;
}

std::vector<forced> runs_of(const request &r, std::size_t cpus_to_be_had)
{
    // No point uses more than two CPUs, one for each thread; a count of 0 is treated as 1.
    const int most_cpus = cpus_to_be_had >= 2 ? 2 : 1;
    std::vector<forced> runs;
    if (r.kind == set_kind::sweep) {
        for (const point &p : sweep()) {
            if (kind_of(p).least_cpus <= most_cpus) {
                runs.push_back({p, most_cpus});
            }
        }
        return runs;
    }
    for (const point &p : r.kind == set_kind::all ? every_point_that_matters() : r.named) {
        const int least_cpus = kind_of(p).least_cpus;
        // A point the user named is refused aloud. Under "all" the same point is dropped in
        // silence, because the loop below then starts at 2 with a limit of 1 and makes no run.
        if (r.kind == set_kind::named && least_cpus > most_cpus) {
            throw tool_error(p.setting + " needs each thread on a CPU of its own, and this tool "
                                         "may use one CPU only");
        }
        for (int cpus = least_cpus; cpus <= most_cpus; ++cpus) {
            runs.push_back({p, cpus});
        }
    }
    return runs;
}

std::string awaited_event(const point &p)
{
    return std::string(kind_of(p).waits.event);
}

std::string awaited_words(const point &p)
{
    return std::string(kind_of(p).waits.words);
}

bool fills_the_lock(const point &p)
{
    // Searching backwards from position 0 can match at the start alone, so this is a prefix test
    // that holds whatever iteration follows.
    return p.setting.rfind(RWLOCK_PROBE_AT_FILLED, 0) == 0;
}

// Lays out each point as a name column and its description, wrapped at 78 columns with later lines
// indented to the same column.
std::string points_help()
{
    constexpr std::size_t indent = 18;
    constexpr std::size_t width = 78;
    std::string text;
    for (const point_kind &k : point_kinds) {
        std::string line = "    " + std::string(k.word) + (takes_iteration(k.word) ? "N" : "");
        // This pads the name to 18 columns but would also cut a longer one: after the four leading
        // spaces, a name has 14 characters at most, and 13 if a gap is to remain.
        line.resize(indent, ' ');
        std::string_view words = k.forces;
        while (!words.empty()) {
            const std::size_t space = words.find(' ');
            const std::string_view word = words.substr(0, space);
            // A line no longer than the indent holds no word yet, so it takes its first word
            // however long that is; this keeps an overlong word from producing empty lines.
            if (line.size() > indent && line.size() + 1 + word.size() > width) {
                text += line + "\n";
                line = std::string(indent, ' ');
            }
            line += (line.size() > indent ? " " : "") + std::string(word);
            words = space == std::string_view::npos ? std::string_view() : words.substr(space + 1);
        }
        text += line + "\n";
    }
    return text;
}

} // namespace schedules
