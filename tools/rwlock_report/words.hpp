// How the tool's messages write a time and a signal, the same everywhere.
#pragma once

#include <string>

namespace words
{

// "1.5 s"; a run's length with decimals 2: "0.27 s".
std::string seconds(double ms, int decimals = 1);
// "100.2 ms"
std::string milliseconds(double ms);
// "SIGSEGV (Segmentation fault)", "signal 77" where the system has no name
std::string signal_text(int sig);
// "SIGSEGV", "signal 77"
std::string signal_name(int sig);

} // namespace words
