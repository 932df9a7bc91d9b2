// rwlock_report's command line: what each option asks for, read once at the
// start, each in the part of the tool's work it is for, and the usage text
// that --help prints.
#pragma once

#include "cpus.hpp"
#include "schedules.hpp"

#include <optional>
#include <string>
#include <vector>

// A narration captured elsewhere: FILE, and the watch's records of its run.
struct capture_options {
    std::optional<std::string> file; // none or "-": standard input
    std::optional<std::string> watch_log;
};

// How each run of the program is made (--run and what goes with it).
struct run_options {
    std::optional<std::string> program;
    std::optional<int> tick_ms;
    std::optional<std::string> coarse_timer;
    bool tick_built_in = false; // --coarse-timer builtin: the program keeps the tick itself
    std::optional<int> slack_ms;
    std::vector<cpu_range> cpus; // empty: the CPUs this tool runs on
    bool watch = false;          // also when --schedules implies it
    std::optional<std::string> watch_library;
    bool watch_built_in = false; // --watch-library builtin: the watch is linked into the program
    std::vector<std::string> preload;
    std::optional<long> stall_limit_ms;
    bool to_file = false;                     // --sink file: the program's standard output a file
    std::optional<std::string> probe_library; // for a run that --schedules forces
};

// Many runs in one command: the schedules forced, or runs left to chance.
struct campaign_options {
    std::optional<schedules::request> schedules;
    std::optional<int> repeat;
    std::optional<int> jobs;
};

// What standard output gets: the text report, or a document for a program
// to read (a script, a test harness, a CI server).
enum class output_format { text, json, tap, junit };

// How the report is shown.
struct output_options {
    output_format format = output_format::text;
    std::optional<std::string> svg;
};

struct options {
    // What is reported on: a narration captured elsewhere, one run that
    // this tool makes, or many.
    enum class source { capture, run, campaign } from = source::capture;
    capture_options capture;
    run_options run;
    campaign_options campaign;
    output_options output;
    bool help = false;
    bool version = false;
};

// Reads the command line. Throws usage_error.
options parse(int argc, char **argv);

std::string usage_text();
