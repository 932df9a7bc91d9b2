// What outlives a run of the report tool: the test becomes the subreaper of
// everything it starts, so that a process of a run that outlives the tool
// becomes the test's child, not init's, however it left the tool's hands.
#pragma once

#include "child.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace report_files
{

class stray_catcher
{
  public:
    stray_catcher() { prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0); }

    // The test's children, "PID NAME" each, killed and reaped: called when
    // the test has reaped what it started itself, so they are what outlived
    // a run.
    static std::string strays()
    {
        std::string found;
        for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
            const std::string fields = test_support::read_file(entry.path().string() + "/stat");
            const std::size_t name_end = fields.rfind(')');
            if (name_end == std::string::npos ||
                std::stoi(fields.substr(name_end + 4)) != static_cast<int>(getpid())) {
                continue;
            }
            const int pid = std::stoi(entry.path().filename().string());
            found += std::to_string(pid) + " " +
                     fields.substr(fields.find('(') + 1, name_end - fields.find('(') - 1) + "\n";
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        return found;
    }
};

} // namespace report_files
