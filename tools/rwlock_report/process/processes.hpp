// The processes that /proc lists, each with its status text.
#pragma once

#include <sys/types.h>

#include <functional>

namespace processes
{

// The value of a "Field:\tvalue" line of a /proc/PID/status text (field
// given with its leading newline, as "\nPPid:\t"), in the given base; 0
// where the text has no such line.
unsigned long long status_field(const char *status, const char *field, int base);

// Calls visit with each process that /proc lists and the text of its
// status, whose Name line cannot break a line (the kernel escapes it); a
// process that ends before its status is read is passed over. False when
// /proc cannot be read to its end.
bool each(const std::function<void(pid_t pid, const char *status)> &visit);

} // namespace processes
