// How the views write bytes of any kind into a format that must stay valid:
// each piece of the bytes is a valid UTF-8 character or a byte that is part
// of none, and each format says how it writes either.
#pragma once

#include <cstddef>
#include <string_view>

namespace encoding
{

// The length of the valid UTF-8 sequence at the start of bytes, or 0: no
// overlong form, no surrogate, nothing beyond U+10FFFF.
std::size_t utf8_sequence_length(std::string_view bytes);

// The code point of one valid UTF-8 character, as utf8_sequence_length
// measures it.
char32_t code_point(std::string_view character);

// Calls take(piece, valid) for each piece of bytes, in order: a valid UTF-8
// character (one ASCII byte, or a longer sequence) with valid true, or a
// single byte that is part of no valid character with valid false.
template <class Take> void each_character(std::string_view bytes, Take take)
{
    while (!bytes.empty()) {
        const bool ascii = static_cast<unsigned char>(bytes.front()) < 0x80;
        const std::size_t length = ascii ? 1 : utf8_sequence_length(bytes);
        take(bytes.substr(0, length == 0 ? 1 : length), length != 0);
        bytes.remove_prefix(length == 0 ? 1 : length);
    }
}

} // namespace encoding
