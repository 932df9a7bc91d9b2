#include "tap_view.hpp"

#include "encoding.hpp"
#include "narration.hpp"

#include <cstdio>

namespace tap_view
{
namespace
{

// Every line keeps TAP 14's rules, and the stream says version 13, which
// every harness reads: Test::Harness 3.44's prove (Debian 12's perl) takes
// "TAP version 14" for a parse error and fails the test, however it went.
constexpr std::string_view version_line = "TAP version 13\n";

std::string hex_escape(char32_t point)
{
    char escape[8];
    std::snprintf(escape, sizeof escape, point > 0xFF ? "\\u%04x" : "\\x%02x",
                  static_cast<unsigned>(point));
    return escape;
}

// A YAML string of any bytes, in double quotes: valid UTF-8 as it is but
// for the quote and the backslash, escaped, and every character that YAML
// does not print (a control character, C1, U+FFFE, U+FFFF) as \xXX or
// \uXXXX; a byte that is part of no valid UTF-8 is \xXX of that byte, so
// that it reads back as the character U+00XX, as in the JSON. TAP's own
// YAML reader (TAP::Parser's) reads these escapes too.
std::string quoted(std::string_view bytes)
{
    std::string out = "\"";
    encoding::each_character(bytes, [&out](std::string_view piece, bool valid) {
        const char32_t point =
            valid ? encoding::code_point(piece) : static_cast<unsigned char>(piece.front());
        const bool printed = valid && point >= 0x20 && point != 0x7F &&
                             !(point >= 0x80 && point <= 0x9F) && point != 0xFFFE &&
                             point != 0xFFFF;
        if (!printed) {
            out += hex_escape(point);
        } else if (point == '"' || point == '\\') {
            out += '\\';
            out += piece;
        } else {
            out.append(piece);
        }
    });
    return out + "\"";
}

// Text on one line of its own: control bytes as \xXX.
std::string on_one_line(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        out += byte < 0x20 || byte == 0x7F ? hex_escape(byte) : std::string(1, c);
    }
    return out;
}

// Text for a point's description or a bail out's reason, which TAP reads up
// to the line's end, and up to a '#' (a directive's start) unless it is
// written "\#".
std::string description(std::string_view text)
{
    std::string out;
    for (const char c : on_one_line(text)) {
        out += c == '#' ? std::string("\\#") : std::string(1, c);
    }
    return out;
}

std::string field(std::string_view key, const std::string &value)
{
    return "  " + std::string(key) + ": " + value + "\n";
}

std::string plan(std::size_t points)
{
    return "1.." + std::to_string(points) + "\n";
}

} // namespace

std::string point(std::size_t number, std::string_view name, const report::narration_report &r)
{
    const report::verdict &v = r.verdict;
    const std::string brief =
        r.broken() ? std::string(report::kind_text(v.kind)) +
                         (v.line ? " at line " + std::to_string(*v.line) : std::string())
                   : "keeps the rules; policy: " + std::string(r.policy());
    std::string out = std::string(r.broken() ? "not ok " : "ok ") + std::to_string(number) + " - " +
                      description(narration::printable(name)) + ": " + description(brief) + "\n";
    out += "  ---\n";
    out += field("source", quoted(r.name));
    if (r.run && r.run->asked.schedule) {
        out += field("schedule", quoted(r.run->asked.schedule->at.setting));
    }
    out += field("verdict", quoted(r.verdict_word()));
    if (r.broken()) {
        out += field("kind", quoted(report::kind_text(v.kind)));
        out += field("line", v.line ? std::to_string(*v.line) : "~");
        out += field("text", v.text ? quoted(*v.text) : "~");
        out += field("message", quoted(v.message));
        // One line each, in a block that no reader parses further: TAP's
        // own YAML reader takes a list's "- main: ..." for a mapping.
        if (v.details.empty()) {
            out += field("details", "\"\"");
        } else {
            out += "  details: |\n";
            for (const std::string &detail : v.details) {
                out += "    " + on_one_line(detail) + "\n";
            }
        }
    }
    out += field("policy", quoted(r.policy()));
    return out + "  ...\n";
}

std::string document(const report::narration_report &r)
{
    return std::string(version_line) + plan(1) + point(1, r.name, r);
}

std::string document(const std::vector<std::string> &points, const std::vector<std::string> &whole)
{
    std::string out = std::string(version_line) + plan(points.size());
    for (const std::string &p : points) {
        out += p;
    }
    for (const std::string &line : whole) {
        out += "# " + on_one_line(line) + "\n";
    }
    return out;
}

std::string bail_out(const std::vector<std::string> &points, std::string_view reason)
{
    std::string out(version_line);
    for (const std::string &p : points) {
        out += p;
    }
    return out + "Bail out! " + description(reason) + "\n";
}

} // namespace tap_view
