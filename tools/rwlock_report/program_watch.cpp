#include "program_watch.hpp"

#include "watch_protocol.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string_view>

namespace program_watch
{

bool linked_into(const std::string &path)
{
    constexpr std::string_view setting = RWLOCK_WATCH_LOG_SETTING;
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    // What the last piece ended with is kept, so that the setting's name is
    // found where it spans two pieces.
    std::string kept;
    std::array<char, 65536> piece{};
    bool found = false;
    while (!found) {
        const ssize_t n = read(fd, piece.data(), piece.size());
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        kept.append(piece.data(), static_cast<std::size_t>(n));
        found = kept.find(setting) != std::string::npos;
        kept.erase(0, kept.size() - std::min(kept.size(), setting.size() - 1));
    }
    close(fd);
    return found;
}

} // namespace program_watch
