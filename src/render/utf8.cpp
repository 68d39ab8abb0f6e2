/*
 * Walks UTF-8 text one sequence at a time to check, count, cut or convert it. A single decoder
 * judges each sequence and reports 0 for a bad one. Validation stops there, while the other walks
 * step over one byte and go on, so they agree on where code points begin, even in broken text.
 */
#include "render/utf8.h"

namespace arvolin {

namespace {

// Length of the well-formed sequence starting at pos, or 0 when the byte there starts none.
std::size_t sequence_length(std::string_view s, std::size_t pos, char32_t* out = nullptr) {
    // Plain char may be signed, and a byte such as 0xE2 would then be negative and pass the ASCII
    // test below.
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    const unsigned char b0 = byte(pos);
    std::size_t length = 0;
    char32_t cp = 0;
    char32_t minimum = 0;
    if (b0 < 0x80) {
        if (out) *out = b0;
        return 1;
    } else if ((b0 & 0xE0) == 0xC0) {
        // The minimum is the smallest value that needs this length. It exposes overlong forms: C0
        // 80 decodes to 0, which is below 0x80, and is refused.
        length = 2; cp = b0 & 0x1F; minimum = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        length = 3; cp = b0 & 0x0F; minimum = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        length = 4; cp = b0 & 0x07; minimum = 0x10000;
    } else {
        return 0;
    }
    // The text ends inside the sequence, so the bytes after it must not be read.
    if (pos + length > s.size()) {
        return 0;
    }
    for (std::size_t i = 1; i < length; ++i) {
        const unsigned char b = byte(pos + i);
        if ((b & 0xC0) != 0x80) {
            return 0;
        }
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        return 0;
    }
    // Written only on success, so callers must look at the returned length before using the value.
    if (out) *out = cp;
    return length;
}

// Length of the code point at pos counting an invalid byte as one.
std::size_t step(std::string_view s, std::size_t pos) {
    const std::size_t n = sequence_length(s, pos);
    return n == 0 ? 1 : n;
}

}  // namespace

bool utf8_valid(std::string_view text) {
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = sequence_length(text, pos);
        if (n == 0) {
            return false;
        }
        pos += n;
    }
    return true;
}

std::string utf8_sanitize(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t n = sequence_length(text, pos);
        if (n == 0) {
            // These bytes are U+FFFD. A sequence cut short after E2 82 gives two of them, one for
            // each byte.
            out += "\xEF\xBF\xBD";
            pos += 1;
        } else {
            out.append(text.substr(pos, n));
            pos += n;
        }
    }
    return out;
}

std::size_t utf8_length(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += step(text, pos)) {
        ++count;
    }
    return count;
}

// A count beyond the end returns the whole text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t pos = 0;
    for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
        pos += step(text, pos);
    }
    return std::string(text.substr(0, pos));
}

std::string utf8_drop_last(std::string_view text) {
    std::size_t last = 0;
    for (std::size_t pos = 0; pos < text.size(); pos += step(text, pos)) {
        // Ends up as the start of the final code point: for "a" followed by a three-byte character
        // it goes from 0 to 1, and "a" remains.
        last = pos;
    }
    return std::string(text.substr(0, text.empty() ? 0 : last));
}

std::u32string utf8_decode(std::string_view text) {
    std::u32string out;
    for (std::size_t pos = 0; pos < text.size();) {
        char32_t cp = 0;
        const std::size_t n = sequence_length(text, pos, &cp);
        out += n == 0 ? U'\uFFFD' : cp;
        pos += n == 0 ? 1 : n;
    }
    return out;
}

std::string utf8_encode(char32_t cp) {
    // Replaced before the length is chosen, so the last branch only sees values that fit in four
    // bytes.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
        cp = 0xFFFD;
    }
    std::string out;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 becomes C3 A9: the upper bits give 3 and the lower six give 0x29.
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
