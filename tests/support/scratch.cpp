#include "scratch.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

namespace test_support
{
namespace
{

std::string made_folder;
pid_t maker = 0;

// Only the process that made the folder removes it: a child forked from it
// ends by _exit, but another fork might not.
void remove_folder()
{
    if (getpid() == maker) {
        std::error_code ignored;
        std::filesystem::remove_all(made_folder, ignored);
    }
}

const std::string &folder()
{
    if (made_folder.empty()) {
        std::string pattern = testing::TempDir() + "rwlock_tests.XXXXXX";
        std::vector<char> name(pattern.begin(), pattern.end());
        name.push_back('\0');
        if (mkdtemp(name.data()) == nullptr) {
            throw std::runtime_error("mkdtemp(" + pattern + "): " + std::strerror(errno));
        }
        made_folder = name.data();
        chmod(made_folder.c_str(), 0755);
        maker = getpid();
        if (std::atexit(remove_folder) != 0) {
            maker = 0; // left behind, as the temporary folder's other files
        }
    }
    return made_folder;
}

} // namespace

std::string scratch_path(const std::string &name)
{
    return folder() + "/" + name;
}

} // namespace test_support
