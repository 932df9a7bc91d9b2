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
// options.cpp's. A run is planned from the options (run_plan.cpp), made and
// followed to its end by launch.cpp on the process runner (process/), and
// proven made as asked (made_run.cpp); a capture is read by capture.cpp.
// Either is what was seen of a run (observed_run.hpp), which make_report.cpp
// alone turns into the one report (report.hpp): the verdict by judge.cpp,
// its sentences by report_text.cpp. Many runs are campaign.cpp's. The views
// (views/: json_view, tap_view, junit_view, timeline and svg) read that
// report and work nothing out again.

#include "campaign.hpp"
#include "capture.hpp"
#include "made_run.hpp"
#include "make_report.hpp"
#include "narration.hpp"
#include "options.hpp"
#include "output_file.hpp"
#include "process/signals.hpp"
#include "report.hpp"
#include "report_text.hpp"
#include "run_plan.hpp"
#include "standard_output.hpp"
#include "tool_errors.hpp"
#include "views/json_view.hpp"
#include "views/junit_view.hpp"
#include "views/tap_view.hpp"
#include "views/timeline.hpp"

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

// A capture's report, and what it warns of.
report::narration_report report_on_capture(const options &o, const std::optional<output_file> &svg)
{
    report::narration_report r = report::make_report(read_capture(o, svg));
    for (const std::string &warning : r.warnings) {
        print_warning(warning);
    }
    return r;
}

// The files a report reads besides its narration, each as its message
// names it.
std::vector<std::pair<std::string, std::string>> inputs_of(const options &o)
{
    const run_options &r = o.run;
    std::vector<std::pair<std::string, std::string>> inputs;
    const auto add = [&](const char *what, const std::optional<std::string> &path) {
        if (path) {
            inputs.emplace_back(what, *path);
        }
    };
    add("the watch's records", o.capture.watch_log);
    add("the program it runs", r.program);
    // "builtin" names no file.
    add("the watch library", r.watch_built_in ? std::nullopt : r.watch_library);
    add("the probe library", r.probe_library);
    add("the coarse-timer library", r.tick_built_in ? std::nullopt : r.coarse_timer);
    for (const std::string &library : r.preload) {
        inputs.emplace_back("a library it preloads", library);
    }
    return inputs;
}

// The report on the narration the options name, the picture's new file
// made first; a report that cannot be made gives the document of that.
report::narration_report report_of(const options &o, std::optional<output_file> &svg)
{
    try {
        if (o.output.svg) {
            svg.emplace(*o.output.svg);
            refuse_inputs_as_output(svg, inputs_of(o));
        }
        return o.from == options::source::run ? report_on_run(plan_run(o.run))
                                              : report_on_capture(o, svg);
    } catch (const tool_error &e) {
        print_error_document(o.output.format, e.what());
        throw;
    }
}

int report_narration(const options &o)
{
    std::optional<output_file> svg;
    const report::narration_report source = report_of(o, svg);
    const bool broken = source.broken();
    if (broken) {
        // A capture's break is its line alone, as it always was; a run's also
        // says where each thread was.
        print_verdict(source.name, source.verdict,
                      source.run.has_value() || source.watch_log.has_value());
    }
    const bool text = o.output.format == output_format::text;
    print(document_of(o.output.format, source));
    // A narration read from a file is only judged; a run also shows how far
    // it came.
    if ((broken && !source.run) || (!text && !svg)) {
        check_standard_output();
        return broken ? exit_breaks_rules : exit_keeps_rules;
    }
    const std::vector<std::string> summary = report::summary_text(source);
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
        if (o.from == options::source::campaign) {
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
