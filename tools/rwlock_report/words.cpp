/*
 * Turns millisecond durations and signal numbers into short text; the full signal text is built on
 * the short name, so the two agree.
 */
#include "words.hpp"

#include <string.h>

#include <cstdio>

namespace words
{

std::string seconds(double ms, int decimals)
{
    char text[32];
    // 1500 ms with one decimal gives "1.5 s"; snprintf cuts longer text at 31 characters.
    std::snprintf(text, sizeof text, "%.*f s", decimals, ms / 1000);
    return text;
}

std::string milliseconds(double ms)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.1f ms", ms);
    return text;
}

std::string signal_name(int sig)
{
    // This glibc call leaves out the "SIG" prefix and returns null for numbers it has no name for,
    // such as real-time signals.
    const char *abbreviation = sigabbrev_np(sig);
    return abbreviation != nullptr ? "SIG" + std::string(abbreviation)
                                   : "signal " + std::to_string(sig);
}

std::string signal_text(int sig)
{
    const char *description = strsignal(sig);
    return signal_name(sig) + (description != nullptr ? " (" + std::string(description) + ")" : "");
}

} // namespace words
