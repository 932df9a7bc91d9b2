// Text fit for a terminal, for every message that shows what came from
// outside: a line of a narration, a file's or a program's name.
#pragma once

#include <string>
#include <string_view>

namespace narration
{

// Text fit for a terminal: printable ASCII as it is, a backslash or a double
// quote escaped, and every other byte as \t, \r or \xHH, so that no input can
// drive the terminal that shows a diagnostic.
std::string printable(std::string_view text);

} // namespace narration
