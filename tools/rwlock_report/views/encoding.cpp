/*
 * Validates one UTF-8 sequence by its lead byte, which fixes the length and the range allowed for
 * the second byte, and decodes a character that has been measured already. The decoder checks
 * nothing itself, so it must get exactly the piece that each_character cut.
 */
#include "encoding.hpp"

namespace encoding
{

// Needs at least one byte. An ASCII lead also gives 0, so the caller handles ASCII first.
std::size_t utf8_sequence_length(std::string_view bytes)
{
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    const unsigned char lead = byte(0);
    std::size_t length = 0;
    unsigned char low = 0x80; // the second byte's bounds, which rule out the invalid forms
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        // E0 80..9F would be an overlong form of a point below U+0800, and ED A0..BF a surrogate.
        low = lead == 0xE0 ? 0xA0 : 0x80;
        high = lead == 0xED ? 0x9F : 0xBF;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        low = lead == 0xF0 ? 0x90 : 0x80;
        high = lead == 0xF4 ? 0x8F : 0xBF;
    } else {
        return 0;
    }
    if (bytes.size() < length || byte(1) < low || byte(1) > high) {
        return 0;
    }
    for (std::size_t i = 2; i < length; ++i) {
        if (byte(i) < 0x80 || byte(i) > 0xBF) {
            return 0;
        }
    }
    return length;
}

char32_t code_point(std::string_view character)
{
    const auto lead = static_cast<unsigned char>(character.front());
    if (character.size() == 1) {
        return lead;
    }
    // The lead byte keeps 7 - length bits, each other byte 6.
    char32_t point = lead & (0x7FU >> character.size());
    // For E2 82 AC the lead leaves 0x2, then 0x82, then 0x20AC.
    for (std::size_t i = 1; i < character.size(); ++i) {
        point = (point << 6) | (static_cast<unsigned char>(character[i]) & 0x3FU);
    }
    return point;
}

} // namespace encoding
