// The report as one JSON object, for scripts: the verdict, the summary and
// every line with both threads' state after it. docs/report-json.md
// describes the object; its "format" changes whenever a field changes
// meaning or goes.
#pragma once

#include "report.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace json_view
{

constexpr std::string_view format_version = "rwlock_report/1";

// A JSON string of any bytes: valid UTF-8 as it is (control characters, the
// quote and the backslash escaped), and each byte that is not part of valid
// UTF-8 as \u00XX of that byte, so that no input makes invalid JSON.
std::string quoted(std::string_view bytes);

// The whole object, ended by a newline.
std::string document(const report::narration_report &r);

} // namespace json_view
