// The writer's schedules that --schedules forces, each a point of the
// probe's (preload/probe_protocol.h) on one CPU or on two: where in main's
// run the writer's request is made, and whether the two threads share a CPU
// or truly run at once.
#pragma once

#include <string>
#include <vector>

namespace schedules
{

// A point of main's run at which the probe makes the writer ask: its word
// for RWLOCK_PROBE_WRITER_AT, such as "hold:50".
struct point {
    std::string setting;
};

// A point on a number of CPUs: 1, both threads on one; 2, each on its own.
struct forced {
    point at;
    int cpus = 1;
};

// "hold:50 on 2 CPUs"
std::string name_of(const forced &f);

// What a point forces, in a few words: "the writer asks while main holds
// its read lock in iteration 50".
std::string what_it_forces(const point &p);

// What main waits for once the probe has let the writer go at the point,
// as the probe logs it ("writer asked") and in words ("the writer asks for
// the lock"); both empty where main waits for nothing.
std::string awaited_event(const point &p);
std::string awaited_words(const point &p);

// Whether the point fills the lock object before main's init: a break of
// its run is then the init's.
bool fills_the_lock(const point &p);

// How --schedules was asked: the set of the points that matter, the sweep
// of every hold, every gap and every two requests made together, or points
// named one by one.
enum class set_kind { all, sweep, named };

struct request {
    set_kind kind = set_kind::all;
    std::string asked;        // as given, for the overall line and the JSON
    std::vector<point> named; // set_kind::named only
};

// Reads --schedules' argument: "all", "sweep", or a comma-separated list of
// points. Throws usage_error naming what it cannot read.
request parse(const std::string &text);

// The runs a request makes, in order, where at most the given number of
// CPUs is to be had: each point on one CPU and, where two can be had, on
// two, those that need two CPUs only there; the sweep on two CPUs where it
// can, else on one without the points that need two. Throws tool_error for
// a point named that needs two CPUs where one is to be had.
std::vector<forced> runs_of(const request &r, std::size_t cpus_to_be_had);

// The points --help and the manual list, with what each forces.
std::string points_help();

} // namespace schedules
