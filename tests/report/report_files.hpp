// Scratch files and scripts for the report tool's tests, in the test
// process's own scratch folder.
#pragma once

#include "child.hpp"
#include "scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace report_files
{

inline std::string temp_path(const std::string &name)
{
    return test_support::scratch_path(name);
}

inline std::string write_temp(const std::string &name, const std::string &text)
{
    std::string path = temp_path(name);
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

// A shell script to run as the program, or to drive the tool.
inline std::string write_script(const std::string &name, const std::string &body)
{
    std::string path = write_temp(name, "#!/bin/sh\n" + body);
    chmod(path.c_str(), 0700);
    return path;
}

// A program for --run --repeat that writes, run after run, each of the
// narrations given in turn, so that what each run shows is forced.
inline std::string canned_program(const std::string &name,
                                  const std::vector<std::string> &narrations)
{
    std::string cases;
    for (std::size_t i = 0; i < narrations.size(); ++i) {
        cases += std::to_string(i) + ") cat '" +
                 write_temp(name + "." + std::to_string(i) + ".txt", narrations[i]) + "' ;;\n";
    }
    const std::string counter = temp_path(name + ".count");
    std::remove(counter.c_str());
    return write_script(name + ".sh",
                        "n=$(cat '" + counter + "' 2>/dev/null || echo 0)\necho $((n + 1)) > '" +
                            counter + "'\ncase $((n % " + std::to_string(narrations.size()) +
                            ")) in\n" + cases + "esac\n");
}

// What one of the tests' readers of the report's documents (json_facts.py,
// tap_facts.pl, junit_facts.py) makes of each of the files: from its
// sections, a "== FILE" line and then "name=value" lines or "invalid: why",
// each file's (name, value) pairs in order, ("invalid", why) for none.
inline std::vector<std::vector<std::pair<std::string, std::string>>>
facts_of(std::vector<std::string> reader, const std::vector<std::string> &files)
{
    reader.insert(reader.end(), files.begin(), files.end());
    test_support::child_options options;
    options.timeout = std::chrono::milliseconds(60000);
    const test_support::child_result r = test_support::run_child(reader, options);
    EXPECT_EQ(r.exit_status, 0) << test_support::describe_end(r) << r.err;
    std::vector<std::vector<std::pair<std::string, std::string>>> out;
    for (const std::string &line : test_support::lines_of(r.out)) {
        if (line.rfind("== ", 0) == 0) {
            out.emplace_back();
        } else if (!out.empty() && line.rfind("invalid: ", 0) == 0) {
            out.back().emplace_back("invalid", line);
        } else if (!out.empty() && line.find('=') != std::string::npos) {
            out.back().emplace_back(line.substr(0, line.find('=')),
                                    line.substr(line.find('=') + 1));
        }
    }
    EXPECT_EQ(out.size(), files.size()) << r.out;
    out.resize(files.size());
    return out;
}

} // namespace report_files
