// rwlock_report's command line: what each option asks for, read once at the
// start, and the usage text that --help prints.
#pragma once

#include "schedules.hpp"

#include <optional>
#include <string>
#include <vector>

// One element of a CPU list: a CPU, or first-last.
struct cpu_range {
    long first;
    long last;
};

// What standard output gets: the text report, or a document for a program
// to read (a script, a test harness, a CI server).
enum class output_format { text, json, tap, junit };

struct options {
    std::optional<std::string> file;
    std::optional<std::string> svg;
    output_format format = output_format::text;
    bool run = false;
    bool to_file = false; // --sink file: the program's standard output a file
    std::optional<std::string> program;
    std::optional<int> tick_ms;
    std::optional<std::string> coarse_timer;
    bool tick_built_in = false; // --coarse-timer builtin: the program keeps the tick itself
    std::optional<int> slack_ms;
    std::vector<cpu_range> cpus; // empty: the CPUs this tool runs on
    bool watch = false;          // also when --schedules implies it
    std::optional<std::string> watch_library;
    bool watch_built_in = false; // --watch-library builtin: the watch is linked into the program
    std::optional<std::string> watch_log; // the watch's records of the narration FILE's run
    std::vector<std::string> preload;
    std::optional<long> stall_limit_ms;
    std::optional<schedules::request> schedules;
    std::optional<std::string> probe_library;
    std::optional<int> jobs;
    std::optional<int> repeat;
    bool help = false;
    bool version = false;
};

// Reads the command line. Throws usage_error.
options parse(int argc, char **argv);

std::string usage_text();
