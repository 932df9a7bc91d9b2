// Scratch files and scripts for the report tool's tests, each test program's
// own by its name and process.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>

namespace report_files
{

inline std::string temp_path(const std::string &name)
{
    return testing::TempDir() + "rwlock_report." + std::to_string(getpid()) + "." + name;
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

} // namespace report_files
