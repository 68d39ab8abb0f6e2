// UTF-8, decided in one place for every reader and writer of text: well-formed means no stray or
// missing continuation bytes, no overlong forms, no surrogates and nothing above U+10FFFF. Display
// cuts count code points, never bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace arvolin {

// Length of the well-formed sequence that starts at `i` with a lead byte of 0x80 or more; 0 when
// it is not one. Inline: the JSON readers' string loops call it per non-ASCII character.
inline std::size_t utf8_sequence_length(std::string_view text, std::size_t i) {
    const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = at(i);
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (text.size() - i < length) return 0;
    if (at(i + 1) < low || at(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k) {
        if (at(i + k) < 0x80 || at(i + k) > 0xBF) return 0;
    }
    return length;
}

// The code point at `i` and the bytes it takes; a byte that starts no well-formed sequence reads
// as U+FFFD of one byte, with `valid` false.
struct Utf8CodePoint {
    char32_t value;
    std::size_t size;
    bool valid;
};
inline Utf8CodePoint utf8_code_point_at(std::string_view text, std::size_t i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) return {lead, 1, true};
    const std::size_t size = utf8_sequence_length(text, i);
    if (size == 0) return {0xFFFD, 1, false};
    char32_t value = lead & (0x7F >> size);
    for (std::size_t k = 1; k < size; ++k) value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
    return {value, size, true};
}

// True when `text` is well-formed UTF-8.
inline bool utf8_valid(std::string_view text) {
    const auto* const data = reinterpret_cast<const unsigned char*>(text.data());
    std::size_t i = 0;
    while (i < text.size()) {
        // Plain ASCII eight bytes at a time.
        while (text.size() - i >= 8) {
            std::uint64_t word;
            std::memcpy(&word, data + i, 8);
            if (word & 0x8080808080808080ULL) break;
            i += 8;
        }
        if (i == text.size()) break;
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return false;
        i += length;
    }
    return true;
}

// Invalid sequences replaced by U+FFFD, each offending byte once.
std::string utf8_sanitize(std::string_view text);
// Number of code points (an invalid byte counts as one).
std::size_t utf8_length(std::string_view text);
// The first `count` code points.
std::string utf8_prefix(std::string_view text, std::size_t count);
// Without its last code point ("" stays "").
std::string utf8_drop_last(std::string_view text);
// Code points (invalid bytes as U+FFFD).
std::u32string utf8_decode(std::string_view text);
// Encodes one code point (invalid ones as U+FFFD).
std::string utf8_encode(char32_t code_point);

}  // namespace arvolin
