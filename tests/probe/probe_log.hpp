// Reading the probe's event log: one event a line, in the order the two
// threads logged them, and the stretches of the run it measured.
#pragma once

#include "probe_protocol.h"

#include <algorithm>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace probe_log
{

inline std::vector<std::string> read(const std::string &path)
{
    std::ifstream file(path);
    std::vector<std::string> events;
    for (std::string event; std::getline(file, event);) {
        events.push_back(event);
    }
    return events;
}

inline long count_of(const std::vector<std::string> &log, const std::string &event)
{
    return std::count(log.begin(), log.end(), event);
}

// A stretch of the run that the probe times from the wrapped calls, and the
// least it lasts in the program, whose sleeps inside it add up to that.
struct stretch {
    std::string_view name;
    long least_us;
};
constexpr stretch main_loop{RWLOCK_PROBE_STRETCH_MAIN_LOOP, 100000};
constexpr stretch main_hold{RWLOCK_PROBE_STRETCH_MAIN_HOLD, 1000};
constexpr stretch writer_delay{RWLOCK_PROBE_STRETCH_WRITER_DELAY, 200000};
constexpr stretch writer_hold{RWLOCK_PROBE_STRETCH_WRITER_HOLD, 100000};

// The stretch's length as logged ("NAME: N us"), if it was.
inline std::optional<long> measured_us(const std::vector<std::string> &log, const stretch &s)
{
    const std::string prefix = std::string(s.name) + ": ";
    for (const std::string &event : log) {
        if (event.compare(0, prefix.size(), prefix) == 0) {
            return std::stol(event.substr(prefix.size()));
        }
    }
    return std::nullopt;
}

} // namespace probe_log
