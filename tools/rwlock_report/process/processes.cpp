/*
 * Walks the numeric entries of /proc, passing a visitor each status text it can read, from which
 * numbers can be picked out by field name.
 */
#include "processes.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace processes
{

// Takes the first match anywhere in the text; "PPid:" on "PPid:\t42" in base 10 gives 42. An
// absent field gives 0, just like a real zero.
unsigned long long status_field(const char *status, const char *field, int base)
{
    const char *line = std::strstr(status, field);
    return line == nullptr ? 0 : std::strtoull(line + std::strlen(field), nullptr, base);
}

bool each(const std::function<void(pid_t pid, const char *status)> &visit)
{
    std::error_code error;
    std::filesystem::directory_iterator entry("/proc", error);
    for (; !error && entry != std::filesystem::directory_iterator(); entry.increment(error)) {
        const std::string name = entry->path().filename().string();
        if (name[0] < '1' || name[0] > '9') {
            continue;
        }
        const std::string path = "/proc/" + name + "/status";
        const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        // A process may exit after being listed, so this is no error.
        if (fd < 0) {
            continue;
        }
        // Zero filling and the byte held back from read() keep the text terminated for strstr.
        std::array<char, 8192> text{};
        const ssize_t n = read(fd, text.data(), text.size() - 1);
        close(fd);
        if (n > 0) {
            visit(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)), text.data());
        }
    }
    // False can follow visits already made, when the listing fails midway.
    return !error;
}

} // namespace processes
