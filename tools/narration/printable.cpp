/*
 * Turns outside text into printable ASCII, one byte at a time.
 */
#include "printable.hpp"

#include <cstdio>

namespace narration
{

std::string printable(std::string_view text)
{
    std::string out;
    for (const char c : text) {
        // A plain char may be signed; unconverted, 0xEF could turn negative and print as ffffffef
        // instead of ef.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\\' || c == '"') {
            out += '\\';
            out += c;
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\r') {
            out += "\\r";
        } else if (byte < 0x20 || byte >= 0x7f) {
            char escape[5];
            std::snprintf(escape, sizeof escape, "\\x%02x", byte);
            out += escape;
        } else {
            out += c;
        }
    }
    return out;
}

} // namespace narration
