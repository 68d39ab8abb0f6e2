// A fast reader for large JSON texts: RapidJSON's SAX reader driving a handler with the callbacks
// of nlohmann's SAX interface, so that a handler written for one reads with the other.
//
// It gives the very values nlohmann's parser gives (numbers are converted from their text as
// nlohmann converts them; strings are checked as strict UTF-8 as nlohmann checks them), and it
// refuses everything nlohmann refuses but the surrogate escapes of bytes (below), which it takes.
// It may refuse more (a byte-order mark, a NUL byte, nesting deeper than `max_depth`, a handler's
// refusal). A caller whose read is refused reads the text with nlohmann instead, which then
// decides and reports.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "engine/utf8.h"

// GCC packs the reader's string loop's read and write positions into one vector register, which
// keeps them in memory through the loop and halves its speed; the reader is built without that.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC push_options
#pragma GCC optimize("no-tree-slp-vectorize")
#include <rapidjson/reader.h>
#pragma GCC pop_options
#else
#include <rapidjson/reader.h>
#endif

namespace arvolin {

// A byte that is no part of UTF-8 (a file name in another encoding) travels in JSON as the lone
// surrogate U+DC80..U+DCFF of that byte, written as its escape "\udcXX", as some systems carry
// such names; the readers give the byte back, so a path keeps its bytes through any file or
// message.
inline constexpr std::size_t NOT_TEXT = static_cast<std::size_t>(-1);

// In place: every lone surrogate U+DC80..U+DCFF in `text` (as the JSON reader decodes its escape)
// becomes the byte it stands for. The new size, or NOT_TEXT when anything else in it is no UTF-8.
inline std::size_t bytes_from_surrogates(char* text, std::size_t size) {
    const std::string_view view(text, size);
    std::size_t to = 0;
    for (std::size_t i = 0; i < size;) {
        const auto byte = static_cast<unsigned char>(text[i]);
        const std::size_t length = byte < 0x80 ? 1 : utf8_sequence_length(view, i);
        if (length > 0) {
            std::memmove(text + to, text + i, length);
            to += length;
            i += length;
            continue;
        }
        const auto at = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
        if (byte != 0xED || size - i < 3 || (at(i + 1) != 0xB2 && at(i + 1) != 0xB3) || (at(i + 2) & 0xC0) != 0x80) {
            return NOT_TEXT;
        }
        text[to++] = static_cast<char>((((at(i + 1) & 0x3F) << 6) | (at(i + 2) & 0x3F)) - 0xC00);
        i += 3;
    }
    return to;
}

// Writes the escape of a byte that is no part of UTF-8 (six characters) at `to`; past its end.
inline char* write_byte_escape(unsigned char byte, char* to) {
    static constexpr char HEX[] = "0123456789abcdef";
    for (const char c : {'\\', 'u', 'd', 'c'}) *to++ = c;
    *to++ = HEX[byte >> 4];
    *to++ = HEX[byte & 0xF];
    return to;
}

// `text` as a JSON string with every character beyond ASCII escaped, as the JSON library writes
// it with ASCII output (lower-case hexadecimal, pairs above U+FFFF), and each byte that is no part
// of UTF-8 as its surrogate escape.
inline void append_json_string(std::string& out, std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto hex4 = [&](unsigned value) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4) out += HEX[(value >> shift) & 0xF];
    };
    out += '"';
    for (std::size_t i = 0; i < text.size();) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x80) {
            switch (byte) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (byte < 0x20 || byte == 0x7F) hex4(byte);
                else out += static_cast<char>(byte);
            }
            ++i;
            continue;
        }
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) {
            char escape[6];
            write_byte_escape(byte, escape);
            out.append(escape, sizeof escape);
            ++i;
            continue;
        }
        const auto at = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(text[i + k])); };
        unsigned point = length == 2   ? ((byte & 0x1Fu) << 6) | (at(1) & 0x3F)
                         : length == 3 ? ((byte & 0x0Fu) << 12) | ((at(1) & 0x3F) << 6) | (at(2) & 0x3F)
                                       : ((byte & 0x07u) << 18) | ((at(1) & 0x3F) << 12) | ((at(2) & 0x3F) << 6) |
                                             (at(3) & 0x3F);
        if (point > 0xFFFF) {
            point -= 0x10000;
            hex4(0xD800 + (point >> 10));
            hex4(0xDC00 + (point & 0x3FF));
        } else {
            hex4(point);
        }
        i += length;
    }
    out += '"';
}

// A text as the reader decoded it where it stands (the text is read in place, so it may be
// rewritten there), with the bytes of surrogate escapes given back; no view (a null data pointer)
// when it is no text. A handler that declares CHECKS_OWN_TEXTS is given its texts unchecked and
// checks them with this itself, where that costs least: reading eight bytes just written one at a
// time stalls the processor, so a text is best checked a little after the reader wrote it.
[[gnu::always_inline]] inline std::string_view fast_json_text(char* text, std::size_t length);

namespace fast_json_detail {

// No byte of 0x80 or above (most keys and texts), looked at eight at a time; the last word may
// overlap the one before it.
[[gnu::always_inline]] inline bool plain_ascii_bytes(const char* p, std::size_t n) {
    std::uint64_t any = 0;
    if (n >= 8) {
        for (std::size_t i = 0; i + 8 <= n; i += 8) {
            std::uint64_t w;
            std::memcpy(&w, p + i, 8);
            any |= w;
        }
        std::uint64_t w;
        std::memcpy(&w, p + n - 8, 8);
        any |= w;
    } else if (n >= 4) {
        std::uint32_t a;
        std::uint32_t b;
        std::memcpy(&a, p, 4);
        std::memcpy(&b, p + n - 4, 4);
        any = a | b;
    } else {
        for (std::size_t i = 0; i < n; ++i) any |= static_cast<unsigned char>(p[i]);
    }
    return (any & 0x8080808080808080ULL) == 0;
}

[[gnu::noinline]] inline std::string_view other_text(char* text, std::size_t length) {
    const std::string_view view(text, length);
    if (utf8_valid(view)) return view;
    const std::size_t size = bytes_from_surrogates(text, length);
    if (size == NOT_TEXT) return {};
    return std::string_view(text, size);
}

}  // namespace fast_json_detail

inline std::string_view fast_json_text(char* text, std::size_t length) {
    if (fast_json_detail::plain_ascii_bytes(text, length)) return std::string_view(text, length);
    return fast_json_detail::other_text(text, length);
}

namespace fast_json_detail {

template <typename Handler>
class Adapter {
public:
    Adapter(Handler& handler, std::size_t max_depth) : handler_(handler), max_depth_(max_depth) {}

    bool Null() { return handler_.null(); }
    bool Bool(bool b) { return handler_.boolean(b); }
    // Numbers arrive as their text (kParseNumbersAsStringsFlag).
    bool Int(int) { return false; }
    bool Uint(unsigned) { return false; }
    bool Int64(std::int64_t) { return false; }
    bool Uint64(std::uint64_t) { return false; }
    bool Double(double) { return false; }
    // As nlohmann converts: a whole number that fits is signed (with a minus) or unsigned, every
    // other number a real read as strtod reads it (from_chars gives the same correctly rounded
    // value; strtod decides the cases it refuses, such as underflow).
    bool RawNumber(const char* text, rapidjson::SizeType length, bool) {
        const char* const end = text + length;
        // Most numbers are short: a whole one of up to eighteen digits always fits, and a real of
        // up to fifteen digits without an exponent is one exact division of exact doubles, so the
        // correctly rounded value that from_chars gives.
        {
            const bool minus = text[0] == '-';
            const char* p = text + (minus ? 1 : 0);
            if (end - p <= 16) {
                std::uint64_t digits = 0;
                for (; p < end && *p >= '0' && *p <= '9'; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
                if (p == end) {
                    return minus ? handler_.number_integer(-static_cast<std::int64_t>(digits))
                                 : handler_.number_unsigned(digits);
                }
                if (*p == '.') {
                    const char* const first = ++p;
                    for (; p < end && *p >= '0' && *p <= '9'; ++p) digits = digits * 10 + static_cast<unsigned>(*p - '0');
                    if (p == end) {
                        static constexpr double TENS[] = {1e0, 1e1, 1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                                          1e8, 1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
                        const double value = static_cast<double>(digits) / TENS[end - first];
                        return real_number(minus ? -value : value, text, length);
                    }
                }
            }
        }
        bool real = false;
        for (const char* p = text; p < end; ++p) {
            if (*p == '.' || *p == 'e' || *p == 'E') {
                real = true;
                break;
            }
        }
        if (!real && text[0] == '-') {
            std::int64_t v = 0;
            if (std::from_chars(text, end, v).ec == std::errc()) return handler_.number_integer(v);
        } else if (!real) {
            std::uint64_t v = 0;
            if (std::from_chars(text, end, v).ec == std::errc()) return handler_.number_unsigned(v);
        }
        double v = 0.0;
        const auto read = std::from_chars(text, end, v);
        if (read.ec != std::errc() || read.ptr != end) {
            number_.assign(text, length);
            v = std::strtod(number_.c_str(), nullptr);
        }
        if (!std::isfinite(v)) return false;  // nlohmann refuses the overflow
        return real_number(v, text, length);
    }
    // A handler that can take a text as it stands in the text being read is given it so.
    // Kept out of the reader's string loop: inlined there, the handler's calls make the loop keep
    // its write position in memory, which doubles the loop's time.
    [[gnu::noinline]] bool String(const char* text, rapidjson::SizeType length, bool) {
        // A handler that checks its texts itself (see fast_json_text) is given them as decoded.
        if constexpr (requires { Handler::CHECKS_OWN_TEXTS; }) return handler_.string_in_text(std::string_view(text, length));
        const std::string_view view = fast_json_text(const_cast<char*>(text), length);
        if (view.data() == nullptr) return false;
        if constexpr (requires { handler_.string_in_text(view); }) {
            return handler_.string_in_text(view);
        } else {
            text_.assign(view.data(), view.size());
            return handler_.string(text_);
        }
    }
    // A handler that can take a key as it stands in the text (kept there while the text lives)
    // is given it so.
    [[gnu::noinline]] bool Key(const char* text, rapidjson::SizeType length, bool) {
        if constexpr (requires { Handler::CHECKS_OWN_TEXTS; }) return handler_.key_in_text(std::string_view(text, length));
        const std::string_view key = fast_json_text(const_cast<char*>(text), length);
        if (key.data() == nullptr) return false;
        if constexpr (requires { handler_.key_in_text(key); }) {
            return handler_.key_in_text(key);
        } else {
            text_.assign(key.data(), key.size());
            return handler_.key(text_);
        }
    }
    bool StartObject() { return deeper() && handler_.start_object(static_cast<std::size_t>(-1)); }
    bool EndObject(rapidjson::SizeType) {
        --depth_;
        return handler_.end_object();
    }
    bool StartArray() { return deeper() && handler_.start_array(static_cast<std::size_t>(-1)); }
    bool EndArray(rapidjson::SizeType) {
        --depth_;
        return handler_.end_array();
    }

private:
    // A handler that takes a real without its text is spared the copy of the text.
    bool real_number(double value, const char* text, std::size_t length) {
        if constexpr (requires { handler_.number_float(value); }) {
            return handler_.number_float(value);
        } else {
            number_.assign(text, length);
            return handler_.number_float(value, number_);
        }
    }
    bool deeper() { return ++depth_ <= max_depth_; }
    Handler& handler_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::string number_;
    std::string text_;
};

}  // namespace fast_json_detail

// How the reader keeps its place in nested values: on a stack of its own, or by recursing (faster;
// the depth limit bounds the recursion, as the adapter refuses a value before the reader descends).
enum class FastJsonNesting { iterative, recursive };

// Reads the `size` bytes at `text` into `handler`, in place: the text is overwritten (strings are
// decoded where they stand). A NUL byte must follow it. False when the text is refused (see above).
template <typename Handler>
bool fast_json_sax_parse_in_place(char* text, std::size_t size, Handler& handler, std::size_t max_depth,
                                  FastJsonNesting nesting = FastJsonNesting::iterative) {
    if (text[size] != '\0') return false;
    fast_json_detail::Adapter<Handler> adapter(handler, max_depth);
    rapidjson::InsituStringStream bytes(text);
    rapidjson::Reader reader;
    constexpr unsigned flags = rapidjson::kParseInsituFlag | rapidjson::kParseNumbersAsStringsFlag;
    const bool read = nesting == FastJsonNesting::recursive
                          ? !reader.Parse<flags>(bytes, adapter).IsError()
                          : !reader.Parse<flags | rapidjson::kParseIterativeFlag>(bytes, adapter).IsError();
    // RapidJSON reads a NUL as the end of the text: a read that ends before the last byte met one.
    // (A NUL inside a string is refused by the reader itself.)
    return read && bytes.Tell() == size;
}

template <typename Handler>
bool fast_json_sax_parse_in_place(std::string& text, Handler& handler, std::size_t max_depth) {
    return fast_json_sax_parse_in_place(text.data(), text.size(), handler, max_depth);
}

}  // namespace arvolin
