/*
 * Steps through text with utf8_code_point_at, which moves a single byte past anything malformed,
 * so the loops end even on broken input. Cleaning, counting, cutting and decoding therefore agree
 * on where each code point begins; only the encoder works without it.
 */
#include "engine/utf8.h"

namespace arvolin {

std::string utf8_sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8CodePoint cp = utf8_code_point_at(text, pos);
        if (cp.valid) {
            out.append(text.substr(pos, cp.size));
        } else {
            // These three bytes are U+FFFD itself, so two stray bytes become six and the result
            // can outgrow the space reserved.
            out += "\xEF\xBF\xBD";
        }
        pos += cp.size;
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_code_point_at(text, pos).size) {
        ++count;
    }
    return count;
}

std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
        // Invalid bytes are counted and kept as they are; a count past the end returns the whole
        // text.
        pos += utf8_code_point_at(text, pos).size;
    }
    return std::string(text.substr(0, pos));
}

std::string utf8_drop_last(std::string_view text) {
    std::size_t last = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += utf8_code_point_at(text, pos).size) {
        // Ends as the start of the final code point: for "a" followed by a two-byte character it
        // is 1, leaving "a".
        last = pos;
    }
    return std::string(text.substr(0, text.empty() ? 0 : last));
}

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8CodePoint cp = utf8_code_point_at(text, pos);
        out += cp.value;
        pos += cp.size;
    }
    return out;
}

std::string utf8_encode(char32_t cp) {
    // Replaced before the length is chosen, so a surrogate such as 0xD800 comes out as the three
    // bytes of U+FFFD.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

}  // namespace arvolin
