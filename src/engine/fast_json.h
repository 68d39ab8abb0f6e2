// A fast reader for large JSON texts: RapidJSON's SAX reader driving a handler with the callbacks
// of nlohmann's SAX interface, so that a handler written for one reads with the other.
//
// It gives the very values nlohmann's parser gives (numbers are converted from their text as
// nlohmann converts them; strings are checked as strict UTF-8 as nlohmann checks them), and it
// refuses everything nlohmann refuses; it may refuse more (a byte-order mark, a NUL byte, nesting
// deeper than `max_depth`, a handler's refusal). A caller whose read is refused reads the text
// with nlohmann instead, which then decides and reports.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/reader.h>

namespace arvolin {

// Length of the well-formed UTF-8 sequence that starts at `i` (a lead byte of 0x80 or more): no
// overlong forms, no surrogates, nothing above U+10FFFF. 0 when it is not one.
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

// True when `text` is well-formed UTF-8.
inline bool strict_utf8(std::string_view text) {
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
        number_.assign(text, length);
        double v = 0.0;
        const auto read = std::from_chars(text, end, v);
        if (read.ec != std::errc() || read.ptr != end) v = std::strtod(number_.c_str(), nullptr);
        if (!std::isfinite(v)) return false;  // nlohmann refuses the overflow
        return handler_.number_float(v, number_);
    }
    // A handler that can take a text as it stands in the text being read is given it so.
    bool String(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view view(text, length);
        if (!strict_utf8(view)) return false;
        if constexpr (requires { handler_.string_in_text(view); }) {
            return handler_.string_in_text(view);
        } else {
            text_.assign(text, length);
            return handler_.string(text_);
        }
    }
    // A handler that can take a key as it stands in the text (kept there while the text lives)
    // is given it so.
    bool Key(const char* text, rapidjson::SizeType length, bool) {
        const std::string_view key(text, length);
        if (!strict_utf8(key)) return false;
        if constexpr (requires { handler_.key_in_text(key); }) {
            return handler_.key_in_text(key);
        } else {
            text_.assign(text, length);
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
    bool deeper() { return ++depth_ <= max_depth_; }

    Handler& handler_;
    std::size_t max_depth_;
    std::size_t depth_ = 0;
    std::string number_;
    std::string text_;
};

}  // namespace fast_json_detail

// Reads the `size` bytes at `text` into `handler`, in place: the text is overwritten (strings are
// decoded where they stand). A NUL byte must follow it. False when the text is refused (see above).
template <typename Handler>
bool fast_json_sax_parse_in_place(char* text, std::size_t size, Handler& handler, std::size_t max_depth) {
    // RapidJSON reads a NUL as the end of the text.
    if (text[size] != '\0' || std::memchr(text, 0, size) != nullptr) return false;
    fast_json_detail::Adapter<Handler> adapter(handler, max_depth);
    rapidjson::InsituStringStream bytes(text);
    rapidjson::Reader reader;
    constexpr unsigned flags =
        rapidjson::kParseInsituFlag | rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;
    return !reader.Parse<flags>(bytes, adapter).IsError();
}

template <typename Handler>
bool fast_json_sax_parse_in_place(std::string& text, Handler& handler, std::size_t max_depth) {
    return fast_json_sax_parse_in_place(text.data(), text.size(), handler, max_depth);
}

}  // namespace arvolin
