/*
 * Turns the argument of --schedules into the list of runs to make, and words the points for
 * messages and help. One table, point_kinds, serves it all: parse() checks each setting against it
 * through kind_of(), what_it_forces() fills in its sentences and points_help() prints them.
 * parse() expands neither "all" nor "sweep"; runs_of() does, and pairs each point with a number of
 * CPUs.
 */
#include "schedules.hpp"

#include "narration.hpp"
#include "probe_protocol.h"
#include "tool_errors.hpp"

#include <array>
#include <string_view>

namespace schedules
{
namespace
{

// The iteration in the middle of main's loop, where the points of "all"
// that name one are placed.
constexpr int middle_iteration = narration::iterations / 2;

struct point_kind {
    std::string_view word; // the probe's; ends in ':' where an iteration follows
    std::string_view forces;
};

// Every point --schedules takes, in the order "all" runs them.
constexpr std::array<point_kind, 6> point_kinds{{
    {RWLOCK_PROBE_AT_START, "the writer takes the lock before main's first request"},
    {RWLOCK_PROBE_AT_HOLD, "the writer asks while main holds its read lock in iteration N"},
    {RWLOCK_PROBE_AT_GAP,
     "main asks for its read lock of iteration N while the writer holds the lock"},
    {RWLOCK_PROBE_AT_RELEASE,
     "the writer asks while main is inside its release of iteration N, the two calls made "
     "together"},
    {RWLOCK_PROBE_AT_AFTER,
     "the writer asks between main's release of iteration N and its next request"},
    {RWLOCK_PROBE_AT_END, "the writer asks after main's last release"},
}};

// The colon belongs to the word, so a prefix match on "hold:" already refuses "hold50".
bool takes_iteration(std::string_view word)
{
    return !word.empty() && word.back() == ':';
}

// Finds the table's entry for a setting, or null. *iteration is written only when a point with a
// number matches, so a caller's -1 survives for start and end.
const point_kind *kind_of(const std::string &setting, int *iteration)
{
    for (const point_kind &k : point_kinds) {
        if (!takes_iteration(k.word)) {
            if (setting == k.word) {
                return &k;
            }
            continue;
        }
        if (setting.compare(0, k.word.size(), k.word) != 0) {
            continue;
        }
        const std::string digits = setting.substr(k.word.size());
        // One or two digits, no sign and no leading zero: "7" and "50" pass, "07", "+7" and "100"
        // do not. Each iteration thus has one spelling, and std::stoi can neither throw nor
        // overflow.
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

// A negative iteration leaves the word bare, as start and end need; "hold:" with 50 gives
// "hold:50".
point at(std::string_view word, int iteration = -1)
{
    return {std::string(word) + (iteration >= 0 ? std::to_string(iteration) : "")};
}

// Eight points: start, three holds (first, middle and last iteration), one each of gap, release
// and after in the middle, and end.
std::vector<point> every_point_that_matters()
{
    std::vector<point> points{at(RWLOCK_PROBE_AT_START)};
    for (const int n : {0, middle_iteration, narration::last_iteration}) {
        points.push_back(at(RWLOCK_PROBE_AT_HOLD, n));
    }
    for (const std::string_view word :
         {RWLOCK_PROBE_AT_GAP, RWLOCK_PROBE_AT_RELEASE, RWLOCK_PROBE_AT_AFTER}) {
        points.push_back(at(word, middle_iteration));
    }
    points.push_back(at(RWLOCK_PROBE_AT_END));
    return points;
}

std::vector<point> sweep()
{
    std::vector<point> points;
    for (int n = 0; n <= narration::last_iteration; ++n) {
        points.push_back(at(RWLOCK_PROBE_AT_HOLD, n));
        points.push_back(at(RWLOCK_PROBE_AT_GAP, n));
    }
    return points;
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
    // Searching with the space finds the placeholder and not a capital N inside a word; n + 1 then
    // keeps that space.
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
    // Running while at equals the size reads the empty item after a trailing comma too, so
    // "start," and an empty argument are refused rather than passed over.
    for (std::size_t at = 0; at <= text.size();) {
        const std::size_t comma = std::min(text.find(',', at), text.size());
        const std::string setting = text.substr(at, comma - at);
        int iteration = -1;
        if (kind_of(setting, &iteration) == nullptr) {
            throw usage_error("--schedules takes all, sweep or a list of the points start, "
                              "hold:N, gap:N, release:N, after:N and end, N from 0 to " +
                              std::to_string(narration::last_iteration) + ", not '" +
                              shown(setting) + "'");
        }
        r.named.push_back({setting});
        at = comma + 1;
    }
    return r;
}

std::vector<forced> runs_of(const request &r, std::size_t cpus_to_be_had)
{
    // Zero CPUs to be had still counts as one.
    const int most_cpus = cpus_to_be_had >= 2 ? 2 : 1;
    std::vector<forced> runs;
    if (r.kind == set_kind::sweep) {
        for (const point &p : sweep()) {
            runs.push_back({p, most_cpus});
        }
        return runs;
    }
    // With two CPUs a point's runs come in pairs, one CPU first: "all" makes 16 runs, or 8 where
    // only one is to be had.
    for (const point &p : r.kind == set_kind::all ? every_point_that_matters() : r.named) {
        for (int cpus = 1; cpus <= most_cpus; ++cpus) {
            runs.push_back({p, cpus});
        }
    }
    return runs;
}

std::string points_help()
{
    constexpr std::size_t indent = 18;
    constexpr std::size_t width = 78;
    std::string text;
    for (const point_kind &k : point_kinds) {
        std::string line = "    " + std::string(k.word) + (takes_iteration(k.word) ? "N" : "");
        line.resize(indent, ' ');
        std::string_view words = k.forces;
        while (!words.empty()) {
            const std::size_t space = words.find(' ');
            const std::string_view word = words.substr(0, space);
            // The first word of a line is placed whatever its length, so no line is left blank; a
            // line of exactly 78 characters still fits.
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
