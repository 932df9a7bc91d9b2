// rwlock_report: check a narration of rwlock_exercise, say what it shows and
// draw it.
//
// The narration comes from a file, from standard input, or from a run of the
// program that this tool starts itself (--run), on a pseudo-terminal so that
// each line arrives when it is written and gets a time stamp. It is checked
// as it comes, and the first line that breaks a rule every run keeps ends the
// reading (and the run): that line is named on standard error and the exit
// status is 1. Otherwise a few summary lines tell what the writer did and
// what the run shows of the lock's policy, and a two-lane timeline follows;
// --svg draws the same as a picture.
//
// A run is judged as a whole once it has ended: a program that went quiet
// for longer than any sound run can (a stall), one that a signal ended (a
// crash), and, with --watch, a lock call that returned an error, two grants
// at once, or a writer that a free lock never grants, are each named with
// the line they came at and each thread's state.
//
// Here are only the start and the views of one report. The command line is
// options.cpp's, a capture is read by capture.cpp, a run made by launch.cpp
// (on live_run.cpp) and judged by judge.cpp, many runs by campaign.cpp; the
// views are json_view.cpp, timeline.cpp, svg.cpp and, in views/, tap_view.cpp
// and junit_view.cpp, and all of them read the one report (report.hpp) that
// a capture or a run makes.

#include "campaign.hpp"
#include "capture.hpp"
#include "json_view.hpp"
#include "judge.hpp"
#include "junit_view.hpp"
#include "launch.hpp"
#include "narration.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "report.hpp"
#include "signals.hpp"
#include "standard_output.hpp"
#include "tap_view.hpp"
#include "timeline.hpp"
#include "tool_errors.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace
{

// The document that --format asks for in place of the text: empty for the text.
std::string document_of(output_format format, const report::narration_report &source)
{
    switch (format) {
    case output_format::text:
        return "";
    case output_format::json:
        return json_view::document(source);
    case output_format::tap:
        return tap_view::document(source);
    case output_format::junit:
        return junit_view::document(source);
    }
    return "";
}

// What a harness or a CI server reads when the report could not be made;
// standard error says why, as in every format.
void print_error_document(output_format format, const std::string &reason)
{
    if (format == output_format::tap) {
        print(tap_view::bail_out({}, reason));
    } else if (format == output_format::junit) {
        print(junit_view::error_document(reason));
    }
}

// The summary's lines for a narration as it was read: its run line first for
// a run, and for a broken one where it broke, in place of the verdict.
std::vector<std::string> summary_of(const report::narration_report &source)
{
    const bool broken = source.broken();
    std::vector<std::string> summary =
        narration::summary_lines(source.summary, source.checked.lines.size(), !broken);
    if (broken) {
        summary.front() = report::break_summary_line(source.verdict, source.checked.lines.size());
    }
    if (source.run) {
        std::vector<std::string> run_lines{source.run->line};
        for (const report::run_made::suspension &stop : source.run->suspensions) {
            run_lines.push_back(
                report::suspension_line(stop.after_line, stop.ms, source.summary.from_watch));
        }
        summary.insert(summary.begin(), run_lines.begin(), run_lines.end());
    }
    if (source.watch_log) {
        summary.insert(summary.begin(),
                       "capture: judged with the watch's records in " + shown(*source.watch_log) +
                           "; a stall, a crash and the exit status are a run's to show");
    }
    if (const auto held =
            report::exit_hold_line(source.exit_hold_granted, source.grant_after_release_ms)) {
        summary.push_back(*held);
    }
    if (source.run && !broken && !source.run->schedule) {
        summary.emplace_back("what this pass is worth: no fault in the one interleaving this "
                             "run had; --schedules all forces the ones that matter");
    }
    return summary;
}

// The files a report reads besides its narration, each as its message
// names it.
std::vector<std::pair<std::string, std::string>> inputs_of(const options &o)
{
    std::vector<std::pair<std::string, std::string>> inputs;
    const auto add = [&](const char *what, const std::optional<std::string> &path) {
        if (path) {
            inputs.emplace_back(what, *path);
        }
    };
    add("the watch's records", o.watch_log);
    add("the program it runs", o.program);
    // "builtin" names no file.
    add("the watch library", o.watch_built_in ? std::nullopt : o.watch_library);
    add("the probe library", o.probe_library);
    add("the coarse-timer library", o.tick_built_in ? std::nullopt : o.coarse_timer);
    for (const std::string &library : o.preload) {
        inputs.emplace_back("a library it preloads", library);
    }
    return inputs;
}

// The report on the narration the options name, the picture's new file
// made first; a report that cannot be made gives the document of that.
report::narration_report made_report(const options &o, std::optional<output_file> &svg)
{
    try {
        if (o.svg) {
            svg.emplace(*o.svg);
            refuse_inputs_as_output(svg, inputs_of(o));
        }
        return o.run ? run_program(o) : read_capture(o, svg);
    } catch (const tool_error &e) {
        print_error_document(o.format, e.what());
        throw;
    }
}

int report_narration(const options &o)
{
    std::optional<output_file> svg;
    const report::narration_report source = made_report(o, svg);
    const bool broken = source.broken();
    if (broken) {
        // A capture's break is its line alone, as it always was; a run's also
        // says where each thread was.
        print_verdict(source.name, source.verdict,
                      source.run.has_value() || source.watch_log.has_value());
    }
    const bool text = o.format == output_format::text;
    print(document_of(o.format, source));
    // A narration read from a file is only judged; a run also shows how far
    // it came.
    if ((broken && !source.run) || (!text && !svg)) {
        check_standard_output();
        return broken ? exit_breaks_rules : exit_keeps_rules;
    }
    const std::vector<std::string> summary = summary_of(source);
    const timeline::lanes lanes = timeline::lanes_of(source.checked, source.call_ms);
    if (svg) {
        const std::string picture = timeline::svg_view(lanes, summary);
        stop_if_interrupted();
        svg->fill(picture);
    }
    stop_if_interrupted();
    if (text) {
        for (const std::string &line : summary) {
            print(line + "\n");
        }
        print("\n" + timeline::terminal_view(lanes));
    }
    check_standard_output();
    return broken ? exit_breaks_rules : exit_keeps_rules;
}

// A tool started with standard input, output or error closed would open its
// picture there, and write its messages into the picture.
void open_closed_standard_descriptors()
{
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) < 0 && errno == EBADF) {
            const int opened = open("/dev/null", fd == STDIN_FILENO ? O_RDONLY : O_WRONLY);
            if (opened != fd) {
                std::_Exit(exit_error);
            }
        }
    }
}

} // namespace

int main(int argc, char **argv)
{
    open_closed_standard_descriptors();
    try {
        signals::install();
    } catch (const std::runtime_error &e) {
        std::fprintf(stderr, "rwlock_report: %s\n", e.what());
        return exit_error;
    }
    try {
        const options o = parse(argc, argv);
        if (o.help || o.version) {
            print(o.help ? usage_text() : "rwlock_report (rwlock_exercise) " RWLOCK_VERSION "\n");
            check_standard_output();
            return exit_keeps_rules;
        }
        if (o.schedules || o.repeat) {
            return campaign::make_and_report(o);
        }
        return report_narration(o);
    } catch (const usage_error &e) {
        if (*e.what() != '\0') {
            std::fprintf(stderr, "rwlock_report: %s\n", e.what());
        }
        std::fputs("Try 'rwlock_report --help'.\n", stderr);
    } catch (const tool_error &e) {
        std::fprintf(stderr, "rwlock_report: %s\n", e.what());
    } catch (const interrupted &i) {
        // The program is reaped and the picture's new file removed by now.
        signals::die_of(i.signal);
    }
    return exit_error;
}
