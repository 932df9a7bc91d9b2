/*
 * Builds the JUnit document as text, from the inside out: test_case and error_case render single
 * cases, and document() wraps the finished cases in one suite. Text is escaped once, at the point
 * where it enters the markup, through attribute() or character_data(). The finished cases are
 * markup already, so document() adds them as they are, and it takes the failure and error counts
 * from the suite without checking them against the cases.
 */
#include "junit_view.hpp"

#include "encoding.hpp"

#include <cstdio>

namespace junit_view
{
namespace
{

constexpr std::string_view tool_name = "rwlock_report";

std::string hex_text(unsigned char byte)
{
    char text[8];
    std::snprintf(text, sizeof text, "\\x%02x", byte);
    return text;
}

// Writes the number in hexadecimal: a tab becomes &#x9; and a stray byte E9 becomes &#xe9;.
std::string character_reference(char32_t point)
{
    char text[16];
    std::snprintf(text, sizeof text, "&#x%x;", static_cast<unsigned>(point));
    return text;
}

// Any bytes as XML 1.0 character data, in an attribute's value or an
// element's text: valid UTF-8 as it is, the markup characters as entities,
// a byte that is part of no valid UTF-8 as the character U+00XX (as in the
// JSON), and what XML cannot hold (control characters, U+FFFE and U+FFFF)
// made printable as \xXX of each byte, as on standard error. In a value,
// a line end or a tab is a character reference, which no reader folds away.
std::string escaped(std::string_view bytes, bool in_value)
{
    std::string out;
    encoding::each_character(bytes, [&](std::string_view piece, bool valid) {
        const auto byte = static_cast<unsigned char>(piece.front());
        if (!valid) {
            // An invalid piece is at least 0x80, because each_character takes every ASCII byte as
            // valid, so the reference never names a control character that XML 1.0 forbids.
            out += character_reference(byte);
            return;
        }
        const char32_t point = encoding::code_point(piece);
        if (point == 0xFFFE || point == 0xFFFF) {
            // Both points take three bytes in UTF-8, so U+FFFE comes out as \xef\xbf\xbe.
            for (const char c : piece) {
                out += hex_text(static_cast<unsigned char>(c));
            }
        } else if (point == '&') {
            out += "&amp;";
        } else if (point == '<') {
            out += "&lt;";
        } else if (point == '>') {
            out += "&gt;";
        } else if (point == '"') {
            out += "&quot;";
        } else if (point == '\r' || ((point == '\n' || point == '\t') && in_value)) {
            // An XML parser turns a literal carriage return into a line feed anywhere, and a
            // literal line feed or tab in an attribute into a space; references survive both.
            out += character_reference(point);
        } else if ((point < 0x20 && point != '\n' && point != '\t') || point == 0x7F) {
            // XML 1.0 forbids most of these even as references, so they become visible text, such
            // as \x1b. They are single bytes, so byte is the whole character.
            out += hex_text(byte);
        } else {
            out.append(piece);
        }
    });
    return out;
}

// Adds the quotes itself, so callers write only the name and the equals sign.
std::string attribute(std::string_view bytes)
{
    return "\"" + escaped(bytes, true) + "\"";
}

std::string character_data(std::string_view bytes)
{
    return escaped(bytes, false);
}

std::string seconds_value(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%.3f", seconds);
    return text;
}

// Starts with a space because it is appended directly after the name attribute.
std::string counts(std::size_t tests, std::size_t failures, std::size_t errors)
{
    return " tests=\"" + std::to_string(tests) + "\" failures=\"" + std::to_string(failures) +
           "\" errors=\"" + std::to_string(errors) + "\"";
}

} // namespace

// The case's name comes from the caller but its classname from the report. A time attribute
// appears only when seconds is given, and the policy is written whether or not the run broke.
std::string test_case(std::string_view name, std::optional<double> seconds,
                      const report::narration_report &r)
{
    std::string out = "    <testcase name=" + attribute(name) + " classname=" + attribute(r.name) +
                      (seconds ? " time=\"" + seconds_value(*seconds) + "\"" : "") + ">\n";
    if (r.broken()) {
        const report::verdict &v = r.verdict;
        // Collected unescaped and escaped as a whole below; escaping a part here as well would
        // turn & into &amp;amp;.
        std::string lines = v.message + "\n";
        if (v.text) {
            lines += "the line: " + *v.text + "\n";
        }
        for (const std::string &detail : v.details) {
            lines += detail + "\n";
        }
        out += "      <failure type=" + attribute(report::kind_text(v.kind)) +
               " message=" + attribute(v.message) + ">" + character_data(lines) + "</failure>\n";
    }
    out += "      <system-out>policy: " + character_data(r.policy()) + "\n</system-out>\n";
    return out + "    </testcase>\n";
}

// The reason is given twice, as the attribute and as the element's text, each with the escaping
// its place needs.
std::string error_case(std::string_view name, std::string_view reason)
{
    return "    <testcase name=" + attribute(name) + " classname=" + attribute(tool_name) +
           ">\n      <error message=" + attribute(reason) + ">" + character_data(reason) +
           "\n</error>\n    </testcase>\n";
}

// The outer and the inner element carry the same counts, as there is one suite. The number of
// tests is the number of cases, while the caller must keep failures and errors in step with them.
std::string document(const suite &s)
{
    std::string out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<testsuites name=" + attribute(tool_name) +
        counts(s.cases.size(), s.failures, s.errors) + ">\n";
    out += "  <testsuite name=" + attribute(s.name) + counts(s.cases.size(), s.failures, s.errors) +
           ">\n";
    if (!s.properties.empty()) {
        out += "    <properties>\n";
        for (const auto &[key, property] : s.properties) {
            out +=
                "      <property name=" + attribute(key) + " value=" + attribute(property) + "/>\n";
        }
        out += "    </properties>\n";
    }
    for (const std::string &c : s.cases) {
        out += c;
    }
    if (!s.output.empty()) {
        out += "    <system-out>";
        for (const std::string &line : s.output) {
            out += character_data(line) + "\n";
        }
        out += "</system-out>\n";
    }
    return out + "  </testsuite>\n</testsuites>\n";
}

std::string document(const report::narration_report &r)
{
    // The one case has no time, and the failure count follows the same broken() that decides
    // whether test_case writes a failure.
    return document(
        suite{r.name, {test_case(r.name, std::nullopt, r)}, r.broken() ? 1U : 0U, 0, {}, {}});
}

std::string error_document(std::string_view reason)
{
    // No report exists here, so the tool's name serves as suite, case and class name, with one
    // error and no failure counted.
    return document(suite{std::string(tool_name), {error_case(tool_name, reason)}, 0, 1, {}, {}});
}

} // namespace junit_view
