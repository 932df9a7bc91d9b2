/*
 * Turns the command line into the options that the rest of the tool works from, and writes the
 * help text. parse() drives it: getopt_long hands over one option at a time, take_option checks
 * and stores its argument, and only after the last one are the combinations judged and the source
 * (capture, single run or campaign) settled. Two facts that the options cannot show by themselves
 * travel beside them in given_options until then. Bad input leaves as a usage_error, which main
 * prints with a pointer to --help. The reading moves getopt's global optind and does not reset it,
 * so a second parse() in one process would start where the first stopped.
 */
#include "options.hpp"

#include "coarse_tick_rule.h"
#include "tool_errors.hpp"

#include <getopt.h>
#include <limits.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace
{

// The slack's range, in whole milliseconds: the tick's.
constexpr long most_slack_ms = RWLOCK_COARSE_TICK_MAX_MS;
// --repeat's and --jobs' most: a porter's evening of runs, a machine's CPUs.
constexpr long most_repeats = 100000;
constexpr long most_jobs = 4096;

// Reads a decimal number that must fill the whole argument and lie between least and most, both
// included. The unit is only wording for the message: --tick 0 is told that it takes whole
// milliseconds from 1 up. As strtol does the reading, leading blanks and a plus sign pass.
long parse_whole(const char *text, const char *option, long least, long most,
                 const char *unit = "whole milliseconds")
{
    char *end = nullptr;
    // strtol sets errno on overflow but leaves it alone on success, so a value left by an earlier
    // call would make a good number look out of range.
    errno = 0;
    const long value = std::strtol(text, &end, 10);
    // Each test catches what the others miss: errno a number too big for long, end == text an
    // argument without digits ("" or "ms"), *end a tail after the digits ("12ms"), and the last
    // two a well-formed number outside the range.
    if (errno != 0 || end == text || *end != '\0' || value < least || value > most) {
        throw usage_error(std::string(option) + " takes " + unit + " from " +
                          std::to_string(least) + " to " + std::to_string(most) + ", not '" +
                          shown(text) + "'");
    }
    return value;
}

// "0", "0,2", "1-3", "0-3,8": decimal CPU numbers and ascending ranges,
// comma-separated, nothing else.
std::vector<cpu_range> parse_cpu_list(const std::string &text)
{
    // Builds the error without throwing it, so that each place below throws it itself. It quotes
    // the whole list, not the item that failed.
    const auto malformed = [&text] {
        return usage_error("--cpus takes a list of CPUs such as 0,2 or 1-3, not '" + shown(text) +
                           "'");
    };
    // Reads the digits from at onwards and leaves at on the first character that is not one, so
    // the caller can look at what follows. No digit at all is malformed, which is what refuses "",
    // "1-", ",2" and "0,".
    const auto number = [&](std::size_t &at) {
        const std::size_t start = at;
        // Wide enough that the step past INT_MAX cannot overflow it, where a
        // long is 32 bits wide too.
        long long value = 0;
        for (; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at) {
            value = value * 10 + (text[at] - '0');
            // Tested after every digit, not once at the end, so value is at most INT_MAX before
            // each multiplication and a long row of digits is refused early.
            if (value > INT_MAX) {
                throw malformed();
            }
        }
        if (at == start) {
            throw malformed();
        }
        return static_cast<long>(value);
    };
    std::vector<cpu_range> list;
    // One turn per item, and the loop's own ++at steps over the comma. For "1-3,8" the first turn
    // reads 1, passes the dash, reads 3 and stops on the comma; the second reads 8 and reaches the
    // end, giving {1,3} and {8,8}. Items stay in the order given, repeats and overlaps included.
    for (std::size_t at = 0;; ++at) {
        cpu_range range{};
        // A lone CPU is a range of one, so users of the list have a single form to handle.
        range.first = range.last = number(at);
        if (at < text.size() && text[at] == '-') {
            // The increment skips the dash, and number then moves the same at past the second
            // figure. A descending range such as 3-1 is refused below, while 2-2 is accepted.
            range.last = number(++at);
            if (range.last < range.first) {
                throw malformed();
            }
        }
        list.push_back(range);
        // The end is tested before the comma, so a list can end only after a complete item; after
        // a comma, another number must follow.
        if (at == text.size()) {
            return list;
        }
        if (text[at] != ',') {
            throw malformed();
        }
    }
}

// The match is exact, so "JSON" is refused. A new format needs its pair here, its name in the
// message and the help text, and its case in main.cpp's document_of.
output_format parse_format(const std::string &text)
{
    const std::pair<const char *, output_format> formats[] = {{"text", output_format::text},
                                                              {"json", output_format::json},
                                                              {"tap", output_format::tap},
                                                              {"junit", output_format::junit}};
    for (const auto &[name, format] : formats) {
        if (text == name) {
            return format;
        }
    }
    throw usage_error("--format is text, json, tap or junit, not '" + shown(text) + "'");
}

// Starts at 1, since zero runs or zero jobs would mean nothing. The unit is replaced because these
// numbers count things and are not milliseconds.
long parse_count(const char *text, const char *option, long most)
{
    return parse_whole(text, option, 1, most, "a whole number");
}

// The long options, each its own value for getopt_long to return.
enum {
    // Starting at 1000 keeps these values clear of the character codes that getopt_long also
    // returns: 'h' for the short option and '?' for an error.
    opt_svg = 1000,
    opt_run,
    opt_program,
    opt_tick,
    opt_coarse_timer,
    opt_slack,
    opt_cpus,
    opt_watch,
    opt_watch_library,
    opt_preload,
    opt_stall_limit,
    opt_version,
    opt_format,
    opt_schedules,
    opt_probe_library,
    opt_jobs,
    opt_repeat,
    opt_sink,
    opt_watch_log
};
// With a null flag field, getopt_long returns the last field, which take_option switches on;
// --help returns 'h' and so shares the case of -h. required_argument means that optarg is set
// whenever such an option reaches its case. The row of nulls ends the table and must stay last.
constexpr option long_options[] = {{"svg", required_argument, nullptr, opt_svg},
                                   {"run", no_argument, nullptr, opt_run},
                                   {"program", required_argument, nullptr, opt_program},
                                   {"tick", required_argument, nullptr, opt_tick},
                                   {"coarse-timer", required_argument, nullptr, opt_coarse_timer},
                                   {"slack", required_argument, nullptr, opt_slack},
                                   {"cpus", required_argument, nullptr, opt_cpus},
                                   {"watch", no_argument, nullptr, opt_watch},
                                   {"watch-library", required_argument, nullptr, opt_watch_library},
                                   {"preload", required_argument, nullptr, opt_preload},
                                   {"stall-limit", required_argument, nullptr, opt_stall_limit},
                                   {"help", no_argument, nullptr, 'h'},
                                   {"version", no_argument, nullptr, opt_version},
                                   {"format", required_argument, nullptr, opt_format},
                                   {"schedules", required_argument, nullptr, opt_schedules},
                                   {"probe-library", required_argument, nullptr, opt_probe_library},
                                   {"jobs", required_argument, nullptr, opt_jobs},
                                   {"repeat", required_argument, nullptr, opt_repeat},
                                   {"sink", required_argument, nullptr, opt_sink},
                                   {"watch-log", required_argument, nullptr, opt_watch_log},
                                   {nullptr, 0, nullptr, 0}};

// Which options were given that leave no other trace in the options.
struct given_options {
    // options::from is settled only at the end of parse(), so until then this is the sole record
    // of --run.
    bool run = false;
    // "--sink terminal" asks for what is the default anyway, so the stored choice cannot tell
    // whether the option was given, and without --run it has to be refused either way.
    bool sink = false;
};

// Something the command line asks that cannot be done, and why.
struct refusal {
    // The text is built whether the rule is broken or not; it is read only where refused is true.
    bool refused;
    std::string why;
};

// Refuses an option given without the one it depends on: --jobs without --schedules yields "--jobs
// goes with --schedules". An option that was not given is never refused here.
refusal goes_with(bool asked, const char *option, bool with, const char *with_option)
{
    return {asked && !with, std::string(option) + " goes with " + with_option};
}

// Refuses options that do not go together, in this order.
void refuse_what_does_not_go_together(const options &o, const given_options &given)
{
    const bool run = given.run;
    const run_options &r = o.run;
    const campaign_options &c = o.campaign;
    // Each forced run is judged by what the watch sees of its lock calls.
    const bool watched = r.watch || c.schedules.has_value();
    // Only the first broken rule is reported, so the order decides the message: --tick with
    // --slack but without --run is told that --tick goes with --run, not that the two are rival
    // clocks. Some rules lean on others: --jobs asks only for --schedules, whose own rule asks for
    // --run, and --coarse-timer reaches --run through --tick in the same way. Dropping a rule in
    // the middle of such a chain would let the outer option through without a run.
    const refusal refusals[] = {
        {run && o.capture.file, "--run reads the program's own narration, not a FILE"},
        {run && o.capture.watch_log, "--watch-log judges a narration captured elsewhere; --run "
                                     "--watch watches the run it makes"},
        goes_with(r.program.has_value(), "--program", run, "--run"),
        goes_with(r.tick_ms.has_value(), "--tick", run, "--run"),
        goes_with(r.watch, "--watch", run, "--run"),
        goes_with(!r.preload.empty(), "--preload", run, "--run"),
        goes_with(r.stall_limit_ms.has_value(), "--stall-limit", run, "--run"),
        goes_with(r.slack_ms.has_value(), "--slack", run, "--run"),
        goes_with(!r.cpus.empty(), "--cpus", run, "--run"),
        goes_with(c.schedules.has_value(), "--schedules", run, "--run"),
        goes_with(c.repeat.has_value(), "--repeat", run, "--run"),
        goes_with(given.sink, "--sink", run, "--run"),
        // The tick rounds each sleep up and the slack lets it last longer
        // still: together neither would be the clock that the run line names.
        {r.tick_ms && r.slack_ms, "--tick and --slack are two clocks: one at a time"},
        {c.schedules && c.repeat, "--schedules forces each interleaving and --repeat leaves it to "
                                  "chance: one at a time"},
        {(c.schedules || c.repeat) && o.output.svg,
         "--svg draws one run, not those of --schedules or --repeat"},
        goes_with(c.jobs.has_value(), "--jobs", c.schedules.has_value(), "--schedules"),
        goes_with(r.probe_library.has_value(), "--probe-library", c.schedules.has_value(),
                  "--schedules"),
        goes_with(r.coarse_timer.has_value(), "--coarse-timer", r.tick_ms.has_value(), "--tick"),
        goes_with(r.watch_library.has_value(), "--watch-library", watched, "--watch"),
        {c.schedules && r.watch_built_in,
         "--schedules forces its interleavings through a preloaded probe, which does not reach a "
         "lock that the watch had to be linked in for"},
    };
    for (const refusal &each : refusals) {
        if (each.refused) {
            throw usage_error(each.why);
        }
    }
}

// Takes one option, and its argument, optarg; false once it ends the
// reading (--help, --version).
bool take_option(int opt, options &parsed, given_options &given)
{
    // An option given twice keeps its last value, since each case assigns; --preload alone adds to
    // what is there. Nothing here looks at other options, so their order on the command line does
    // not matter to the checks in parse().
    run_options &r = parsed.run;
    campaign_options &c = parsed.campaign;
    switch (opt) {
    case opt_svg:
        parsed.output.svg = optarg;
        break;
    case opt_format:
        parsed.output.format = parse_format(optarg);
        break;
    case opt_run:
        given.run = true;
        break;
    case opt_program:
        r.program = optarg;
        break;
    case opt_tick:
        r.tick_ms = static_cast<int>(parse_whole(optarg, "--tick", 1, RWLOCK_COARSE_TICK_MAX_MS));
        break;
    case opt_coarse_timer:
        // The flag is assigned each time, so a later --coarse-timer with a path takes back an
        // earlier "builtin". The word is also kept as the path, hence code that wants a file must
        // test the flag first, as main.cpp's inputs_of does. A library file of that very name has
        // to be written as ./builtin.
        r.tick_built_in = std::strcmp(optarg, "builtin") == 0;
        r.coarse_timer = optarg;
        break;
    case opt_slack:
        r.slack_ms = static_cast<int>(parse_whole(optarg, "--slack", 1, most_slack_ms));
        break;
    case opt_cpus:
        r.cpus = parse_cpu_list(optarg);
        break;
    case opt_watch:
        r.watch = true;
        break;
    case opt_watch_library:
        // Follows the same pattern as --coarse-timer. This flag is also what refuses --schedules
        // for a program with its watch linked in.
        r.watch_built_in = std::strcmp(optarg, "builtin") == 0;
        r.watch_library = optarg;
        break;
    case opt_watch_log:
        // "-" stands for standard input only where the narration itself is named, so here it is
        // refused instead of being taken as a file name.
        if (std::strcmp(optarg, "-") == 0) {
            throw usage_error("--watch-log takes a file, not standard input");
        }
        parsed.capture.watch_log = optarg;
        break;
    case opt_preload:
        // Kept in the order given, one entry per use of the option.
        r.preload.emplace_back(optarg);
        break;
    case opt_stall_limit:
        // The upper bound is one hour in milliseconds.
        r.stall_limit_ms = parse_whole(optarg, "--stall-limit", 1, 3600000);
        break;
    case opt_sink:
        // Both words are checked before anything is stored; otherwise a misspelt "flie" would
        // quietly count as terminal, because the assignment below compares with "file" alone.
        if (std::strcmp(optarg, "terminal") != 0 && std::strcmp(optarg, "file") != 0) {
            throw usage_error("--sink is terminal or file, not '" + shown(optarg) + "'");
        }
        r.to_file = std::strcmp(optarg, "file") == 0;
        given.sink = true;
        break;
    case opt_schedules:
        c.schedules = schedules::parse(optarg);
        break;
    case opt_probe_library:
        r.probe_library = optarg;
        break;
    case opt_jobs:
        // The narrowing to int loses nothing, as the value has already been held to most_jobs;
        // --repeat relies on most_repeats likewise.
        c.jobs = static_cast<int>(parse_count(optarg, "--jobs", most_jobs));
        break;
    case opt_repeat:
        c.repeat = static_cast<int>(parse_count(optarg, "--repeat", most_repeats));
        break;
    case 'h':
        // Returning false stops the reading at once, so what follows --help is not looked at. An
        // error before it still wins: "--tick 0 --help" is a usage error.
        parsed.help = true;
        return false;
    case opt_version:
        parsed.version = true;
        return false;
    default:
        // Reached for an unknown option or a missing argument, which getopt_long has already
        // described on standard error. The empty text tells main to print only its hint about
        // --help.
        throw usage_error("");
    }
    return true;
}

} // namespace

// Works in a fixed order: options, then the operand, then the combinations, and last the values
// derived from them. Throws usage_error at the first thing wrong, so a returned result has passed
// every check unless help or version is set.
options parse(int argc, char **argv)
{
    options parsed;
    given_options given;
    // getopt says what is wrong with an option in its own words.
    opterr = 1;
    for (int opt; (opt = getopt_long(argc, argv, "h", long_options, nullptr)) != -1;) {
        if (!take_option(opt, parsed, given)) {
            // Leaves before the operand and the combinations are looked at, so "--jobs 2 --help"
            // shows the help although --jobs lacks --schedules. The source is not settled on this
            // path, which is why main tests help and version first.
            return parsed;
        }
    }
    // Once getopt_long returns -1, optind is the index of the first operand. For "rwlock_report a
    // b", argc is 3 and optind 1, which leaves two and is refused.
    if (argc - optind > 1) {
        throw usage_error("one narration at a time, not " + std::to_string(argc - optind));
    }
    if (argc - optind == 1) {
        // Has to be stored before the combinations are judged, because the rule against --run with
        // a FILE reads it. With no operand the field stays unset.
        parsed.capture.file = argv[optind];
    }
    refuse_what_does_not_go_together(parsed, given);
    // Forced runs are watched even without --watch. This must come after the checks: set earlier,
    // "--schedules all" without --run would be answered with "--watch goes with --run", about an
    // option that nobody gave.
    parsed.run.watch = parsed.run.watch || parsed.campaign.schedules.has_value();
    // The campaign is tested first because --schedules and --repeat come with --run, as the checks
    // have made sure; with the tests the other way round, every campaign would be taken for a
    // single run.
    parsed.from = parsed.campaign.schedules || parsed.campaign.repeat ? options::source::campaign
                  : given.run                                         ? options::source::run
                                                                      : options::source::capture;
    return parsed;
}

// Returns the text instead of printing it, so main can send it through print and then check that
// standard output took it.
std::string usage_text()
{
    // The limits come from the constants that take_option checks against, so the help cannot
    // disagree with what --tick and --slack accept.
    const std::string longest_tick = std::to_string(RWLOCK_COARSE_TICK_MAX_MS);
    const std::string longest_slack = std::to_string(most_slack_ms);
    // Raw strings print as they stand, so line breaks and column spacing here are the output's
    // own. A closing parenthesis followed by a double quote ends a piece, which is why the text
    // breaks off after "(1 to " and the next piece opens with the parenthesis that the reader sees
    // after the number. The list of schedule points is joined in from schedules::points_help().
    return R"(Usage: rwlock_report [--format FORMAT] [--svg FILE] [--watch-log FILE] [FILE]
       rwlock_report --run [--program PATH] [--tick MS [--coarse-timer PATH] | --slack MS]
                     [--cpus LIST] [--watch [--watch-library PATH]] [--preload LIB]...
                     [--stall-limit MS] [--sink SINK] [--format FORMAT] [--svg FILE]
       rwlock_report --run --schedules SET [--probe-library PATH] [--jobs N] [run options]
       rwlock_report --run --repeat N [run options]
Check a narration of rwlock_exercise, sum up what it shows of the read-write
lock's policy and draw how the reader and the writer interleaved. Reads FILE,
or standard input when FILE is absent or "-".

  --run           run rwlock_exercise on a pseudo-terminal and report on its
                  narration, with each line's arrival time; a run that stalls,
                  crashes or (with --watch) sees its thread library fail is
                  named as such
  --program PATH  the rwlock_exercise that --run starts (default: the one
                  installed beside this tool)
  --tick MS       with --run: round every sleep of the program up to whole
                  ticks of MS milliseconds (1 to )" +
           longest_tick + R"(), as on a system whose
                  clock ticks coarsely
  --coarse-timer PATH  with --tick: the coarse-timer library to preload, built
                  for the C library of the program that --run starts (default:
                  the one installed beside this tool); builtin for a program
                  built with the tick in it, which is then only told the tick
                  (a Windows or Pth build, which no preloaded library reaches)
  --slack MS      with --run: start the program with the kernel's timer slack
                  set to MS milliseconds (1 to )" +
           longest_slack + R"(), so that each of its
                  sleeps may last up to MS longer; checked in
                  /proc/PID/timerslack_ns (not with --tick: one clock at a time)
  --cpus LIST     with --run: run the program on these CPUs only, LIST as
                  taskset(1) writes it (0,2 or 1-3), each one this tool may
                  run on itself; with --schedules, the CPUs its runs share out
  --watch         with --run: preload the watch library, which reports what
                  every lock call returned and when each request was granted,
                  and holds main's end back while the writer still waits; a
                  program with the watch linked in (its file names
                  RWLOCK_WATCH_LOG) has that watch armed instead
  --watch-library PATH  with --watch: the watch library to preload, built for
                  the program's C library (default: the one beside this tool);
                  builtin for a program built with the watch linked in (a
                  Windows, gnulib or Pth build, whose lock calls no preloaded
                  library reaches), which is then only told where its records
                  go
  --preload LIB   with --run: also preload LIB (a thread library under test,
                  say) into the program, after the watch; may be repeated, and
                  the caller's own LD_PRELOAD is kept after these
  --stall-limit MS  with --run: a run that writes no line for MS milliseconds
                  has stalled (default: ten times the writer's delay as the
                  tick makes it, and at least 2000)
  --sink SINK     with --run: where the program's standard output goes:
                  terminal (the default: each line as it is written, timed)
                  or file (kept in the C library's buffer and written some
                  thousands of bytes at a time, as a shell's redirection has
                  it; the lines are then not timed)
  --schedules SET with --run: run the program once for each schedule of SET,
                  watched, the probe library making the writer ask at the
                  schedule's point, each point on one CPU and on two (each
                  thread on a CPU of its own; together and migrate on two
                  only); one line per run, then the whole; exit status 1 if
                  any run broke. SET is "all" (the points below, N = 0, 50 or
                  99 for hold, 50 for the others), "sweep" (hold:N, gap:N and
                  together:N for every N from 0 to 99, on two CPUs, stopping
                  at the first run that breaks) or a comma-separated list of
                  these points:
)" + schedules::points_help() +
           R"(  --probe-library PATH  with --schedules: the probe library to preload, built
                  for the program's C library (default: the one beside this tool)
  --jobs N        with --schedules: at most N runs at once, each on CPUs of
                  its own (default: as many as the CPUs allow)
  --repeat N      with --run: run the program N times as it comes, one line
                  per run, then the count of each verdict and policy and
                  whether one policy holds (policy) or the answer moves from
                  run to run (race); exit status 1 if any run broke
  --watch-log FILE  judge the narration FILE with the watch's records of the
                  same run, which a program built with the watch linked in
                  writes to the file that RWLOCK_WATCH_LOG names, on a machine
                  where this tool cannot run: every verdict of a watched run
                  but a stall, a crash and an exit status that disagrees with
                  the narration, which only a run shows
  --format FORMAT text (the default): the summary and the timeline; json: one
                  JSON object of the verdict, the summary and every line with
                  both threads' state after it, for broken narrations too;
                  with --schedules or --repeat, one object of every run's
                  object and the whole; tap: a TAP test point per run, for a
                  test harness (prove); junit: a JUnit XML test case per run,
                  for a CI server; exit status and diagnostics as the text's
  --svg FILE      also draw the timeline as an SVG picture in FILE
  -h, --help      show this help and exit
      --version   show the version and exit

A run that keeps the rules shows no fault in the one interleaving it had;
--schedules says which interleavings it forced, and a fault outside them can
still hide.

Exit status: 0 when the narration keeps the program's rules, 1 when it breaks
them (standard error names the first broken line as "line N: what", and for a
run the kind of break and each thread's state), 2 for a usage error, input
that cannot be read, output that cannot be written, or a program that cannot
be run as asked.
)";
}
