// The notes of a score file as a save writes them, read straight into their records.
#pragma once

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fast_json.h"
#include "sheet/score.h"
#include "sheet/score_fields.h"

namespace arvolin::score_detail {

// A score file as a save writes it has its notes at a known place and every note in one form:
// each key in the order a save writes it (the measure fields may be missing), each value of the
// type a save gives it, texts free of control bytes. Such notes are read straight into their
// records; the rest of the document, the notes left out, goes through the general reading. A
// document of any other form is read the general way from the start.
class SavedNotesReader {
public:
    SavedNotesReader(const char* text, std::size_t size) : p_(text), end_(text + size) {}

    // Up to and past the "[" of the document's "notes"; false when the document does not start
    // as a save writes it (its first keys with plain values, then "notes").
    bool find_notes() {
        if (!blank_then('{')) return false;
        for (;;) {
            std::string_view key;
            if (!blank_then('"') || !plain_key(&key) || !blank_then(':')) return false;
            if (key == "notes") return blank_then('[');
            skip_blanks();
            if (p_ == end_ || *p_ == '{' || *p_ == '[') return false;
            if (*p_ == '"') {
                if (!skip_string()) return false;
            } else {
                // A number or a literal: it ends where the value ends.
                while (p_ < end_ && *p_ != ',' && *p_ != '}' && !json_blank(*p_)) ++p_;
            }
            if (!blank_then(',')) return false;
        }
    }
    // The notes of the list, up to its "]" (which stays unread); false as soon as a note is not
    // as a save writes it.
    bool read_notes(std::vector<ScoreNote>& notes) {
        skip_blanks();
        if (p_ < end_ && *p_ == ']') return true;
        for (;;) {
            if (!blank_then('{') || !read_note(notes)) return false;
            skip_blanks();
            if (p_ < end_ && *p_ == ']') return true;
            if (!take(',')) return false;
        }
    }
    const char* at() const { return p_; }

private:
    static bool json_blank(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }
    // The reading position is kept in a local while bytes are looked at: a member would be read
    // again after every byte (a char may be anything, the position too).
    void skip_blanks() {
        const char* p = p_;
        while (p < end_ && json_blank(*p)) ++p;
        p_ = p;
    }
    bool take(char c) {
        if (p_ == end_ || *p_ != c) return false;
        ++p_;
        return true;
    }
    bool blank_then(char c) {
        skip_blanks();
        return take(c);
    }
    // After its opening quote: a key of plain characters, up to and past its closing quote.
    bool plain_key(std::string_view* key) {
        const char* start = p_;
        while (p_ < end_ && *p_ != '"') {
            if (*p_ == '\\' || static_cast<unsigned char>(*p_) < 0x20) return false;
            ++p_;
        }
        if (p_ == end_) return false;
        *key = std::string_view(start, static_cast<std::size_t>(p_ - start));
        ++p_;
        return true;
    }
    // After its opening quote, a string value passed over (the general reading checks it).
    bool skip_string() {
        ++p_;
        while (p_ < end_ && *p_ != '"') p_ += *p_ == '\\' ? 2 : 1;
        if (p_ >= end_) return false;
        ++p_;
        return true;
    }
    // `"name":` with the blanks around it (the name is known where it is used, so it is compared
    // inline).
    [[gnu::always_inline]] bool key(std::string_view name) {
        skip_blanks();
        if (!key_here(p_, name)) return false;
        p_ += name.size() + 2;
        return blank_then(':');
    }
    [[gnu::always_inline]] bool key_here(const char* at, std::string_view name) const {
        return static_cast<std::size_t>(end_ - at) >= name.size() + 2 && at[0] == '"' &&
               same_bytes(at + 1, name.data(), name.size()) && at[name.size() + 1] == '"';
    }
    bool comma() { return blank_then(','); }

    // A whole number of at most eighteen digits, as JSON writes one (no overflow), as it stands.
    bool raw_whole(std::int64_t* out) {
        skip_blanks();
        const char* q = p_;
        const char* const end = end_;
        const bool minus = q < end && *q == '-';
        if (minus) ++q;
        const char* digits = q;
        std::uint64_t v = 0;  // unsigned: a longer number wraps (and is refused) instead of overflowing
        for (; q < end; ++q) {
            const unsigned d = static_cast<unsigned char>(*q) - static_cast<unsigned>('0');
            if (d > 9) break;
            v = v * 10 + d;
        }
        const std::size_t count = static_cast<std::size_t>(q - digits);
        if (count == 0 || count > 18 || (count > 1 && *digits == '0')) return false;
        if (q < end && (*q == '.' || *q == 'e' || *q == 'E')) return false;
        p_ = q;
        const auto value = static_cast<std::int64_t>(v);
        *out = minus ? -value : value;
        return true;
    }
    // The same held within +-2^53, as reading holds every whole number of a record.
    bool whole(std::int64_t* out) {
        if (!raw_whole(out)) return false;
        *out = std::clamp(*out, -SAFE_INT_LIMIT, SAFE_INT_LIMIT);
        return true;
    }
    // A number: whole (as above) or real, read as the general reading converts it.
    bool number(double* out, bool* is_whole) {
        skip_blanks();
        const char* q = p_;
        // JSON's form of a number: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
        const bool minus = q < end_ && *q == '-';
        if (minus) ++q;
        const char* int_start = q;
        std::int64_t digits = 0;
        int count = 0;
        while (q < end_ && *q >= '0' && *q <= '9') {
            if (++count <= 18) digits = digits * 10 + (*q - '0');
            ++q;
        }
        if (count == 0 || (count > 1 && *int_start == '0')) return false;
        int decimals = 0;
        bool fraction = false;
        if (q < end_ && *q == '.') {
            fraction = true;
            const char* first = ++q;
            while (q < end_ && *q >= '0' && *q <= '9') {
                if (++count <= 18) digits = digits * 10 + (*q - '0');
                ++q;
            }
            decimals = static_cast<int>(q - first);
            if (decimals == 0) return false;
        }
        bool exponent = false;
        if (q < end_ && (*q == 'e' || *q == 'E')) {
            exponent = true;
            ++q;
            if (q < end_ && (*q == '+' || *q == '-')) ++q;
            const char* first = q;
            while (q < end_ && *q >= '0' && *q <= '9') ++q;
            if (q == first) return false;
        }
        if (!fraction && !exponent) {
            // A whole number (more than eighteen digits are left to the general reading).
            if (count > 18) return false;
            *out = static_cast<double>(minus ? -digits : digits);
            *is_whole = true;
        } else if (!exponent && count <= 15) {
            // At most fifteen digits and no exponent, such as a save writes for a beat or an
            // alteration: the digits and the power of ten are exact doubles, so one division gives
            // the correctly rounded value, the very one from_chars gives.
            static constexpr double TENS[] = {1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8,
                                              1e9, 1e10, 1e11, 1e12, 1e13, 1e14, 1e15};
            const double value = static_cast<double>(digits) / TENS[decimals];
            *out = minus ? -value : value;
            *is_whole = false;
        } else {
            double d = 0.0;
            const auto read = std::from_chars(p_, q, d);
            if (read.ec != std::errc() || read.ptr != q || !std::isfinite(d)) return false;
            *out = d;
            *is_whole = false;
        }
        p_ = q;
        return true;
    }
    bool boolean(bool* out) {
        skip_blanks();
        if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) {
            p_ += 4;
            *out = true;
            return true;
        }
        if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) {
            p_ += 5;
            *out = false;
            return true;
        }
        return false;
    }
    bool null() {
        skip_blanks();
        if (end_ - p_ < 4 || std::memcmp(p_, "null", 4) != 0) return false;
        p_ += 4;
        return true;
    }
    // A string, its escapes decoded as the general reading decodes them (a surrogate pair makes one
    // character; a lone surrogate or an escaped NUL is left to the general reading), its bytes
    // well-formed UTF-8. A text without escapes is seen where it stands.
    bool text(std::string_view* out, std::string& decoded) {
        if (!blank_then('"')) return false;
        const char* start = p_;
        const char* p = p_;
        const char* const end = end_;
        // Eight bytes at a time while none of them ends the text or needs a closer look (a quote,
        // a backslash, a control byte or one of 0x80 or above): the lowest lane any test marks is
        // the first such byte (each test is exact for the lowest lane it marks).
        constexpr std::uint64_t ONES = 0x0101010101010101ULL;
        constexpr std::uint64_t HIGHS = 0x8080808080808080ULL;
        while (end - p >= 8) {
            std::uint64_t w = 0;
            std::memcpy(&w, p, 8);
            const std::uint64_t quote = w ^ (ONES * '"');
            const std::uint64_t slash = w ^ (ONES * '\\');
            const std::uint64_t marks = (((quote - ONES) & ~quote) | ((slash - ONES) & ~slash) |
                                         ((w - ONES * 0x20) & ~w) | w) & HIGHS;
            if (marks == 0) {
                p += 8;
                continue;
            }
            p += std::countr_zero(marks) / 8;
            break;
        }
        for (;;) {
            if (p == end) return false;
            const unsigned char c = static_cast<unsigned char>(*p);
            if (c == '"') {
                *out = std::string_view(start, static_cast<std::size_t>(p - start));
                p_ = p + 1;
                return true;
            }
            if (c == '\\') break;
            if (c < 0x20) return false;
            if (c < 0x80) {
                ++p;
                continue;
            }
            const std::size_t length = utf8_sequence_length(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
            if (length == 0) return false;
            p += length;
        }
        p_ = p;
        decoded.assign(start, static_cast<std::size_t>(p_ - start));
        for (;;) {
            if (p_ == end_) return false;
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c == '"') {
                ++p_;
                *out = decoded;
                return true;
            }
            if (c < 0x20) return false;
            if (c != '\\') {
                const std::size_t length = c < 0x80 ? 1 : utf8_length_here();
                if (length == 0) return false;
                decoded.append(p_, length);
                p_ += length;
                continue;
            }
            if (end_ - p_ < 2) return false;
            const char e = p_[1];
            p_ += 2;
            switch (e) {
            case '"': decoded += '"'; continue;
            case '\\': decoded += '\\'; continue;
            case '/': decoded += '/'; continue;
            case 'b': decoded += '\b'; continue;
            case 'f': decoded += '\f'; continue;
            case 'n': decoded += '\n'; continue;
            case 'r': decoded += '\r'; continue;
            case 't': decoded += '\t'; continue;
            case 'u': break;
            default: return false;
            }
            unsigned code = 0;
            if (!hex4(&code) || code == 0 || (code >= 0xDC00 && code <= 0xDFFF)) return false;
            if (code >= 0xD800 && code <= 0xDBFF) {
                unsigned low = 0;
                if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
                p_ += 2;
                if (!hex4(&low) || low < 0xDC00 || low > 0xDFFF) return false;
                code = (((code - 0xD800) << 10) | (low - 0xDC00)) + 0x10000;
            }
            append_utf8(decoded, code);
        }
    }
    // The well-formed UTF-8 sequence that starts here, 0 when there is none.
    std::size_t utf8_length_here() const {
        return utf8_sequence_length(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
    }
    bool hex4(unsigned* out) {
        if (end_ - p_ < 4) return false;
        unsigned v = 0;
        for (int i = 0; i < 4; ++i) {
            const char c = p_[i];
            v <<= 4;
            if (c >= '0' && c <= '9') {
                v |= static_cast<unsigned>(c - '0');
            } else if (c >= 'a' && c <= 'f') {
                v |= static_cast<unsigned>(c - 'a' + 10);
            } else if (c >= 'A' && c <= 'F') {
                v |= static_cast<unsigned>(c - 'A' + 10);
            } else {
                return false;
            }
        }
        p_ += 4;
        *out = v;
        return true;
    }
    static void append_utf8(std::string& out, unsigned code) {
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    bool optional_whole(std::optional<std::int64_t>* out) {
        skip_blanks();
        if (p_ < end_ && *p_ == 'n') {
            if (!null()) return false;
            out->reset();
            return true;
        }
        std::int64_t v = 0;
        if (!whole(&v)) return false;
        *out = v;
        return true;
    }
    // A text or null, as an optional view (a text with escapes is decoded into `decoded`).
    bool optional_view(std::optional<std::string_view>* out, std::string& decoded) {
        skip_blanks();
        if (p_ < end_ && *p_ == 'n') {
            if (!null()) return false;
            out->reset();
            return true;
        }
        std::string_view t;
        if (!text(&t, decoded)) return false;
        *out = t;
        return true;
    }
    // After the record's "{", up to and past its "}", field by field as its table lists them. Each
    // field takes what reading the record the general way makes of the value (see read_field).
    template <typename Record>
    bool read_record(Record& r) {
        bool ok = true;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((ok = ok && read_field<I>(r)), ...);
        }(std::make_index_sequence<table_for<Record>().size>{});
        return ok && blank_then('}');
    }

    template <std::size_t I, typename Record>
    [[gnu::always_inline]] bool read_field(Record& r) {
        constexpr const auto& f = std::get<I>(table_for<Record>().fields);
        constexpr std::string_view name = f.key;
        using Kind = typename std::remove_cvref_t<decltype(f)>::kind_type;
        auto& m = r.*f.member;
        if constexpr (requires { f.kind.missing; }) {
            // Written only when the record has it.
            if (f.kind.missing == Missing::absent && !next_is(name)) return true;
        }
        if (!(I == 0 ? key(name) : field(name))) return false;
        std::int64_t v = 0;
        std::string_view t;
        if constexpr (std::is_same_v<Kind, kinds::Whole> || std::is_same_v<Kind, kinds::EndTick>) {
            return whole(&m);
        } else if constexpr (std::is_same_v<Kind, kinds::Held>) {
            if (!whole(&v)) return false;
            m = static_cast<int>(std::clamp<std::int64_t>(v, f.kind.low, f.kind.high));
            return true;
        } else if constexpr (std::is_same_v<Kind, kinds::Text> || requires { Kind::other; }) {
            if (!text(&t, room_)) return false;
            m.assign(t);
            return true;
        } else if constexpr (std::is_same_v<Kind, kinds::Voice>) {
            if (!text(&t, room_)) return false;
            m = t.empty() ? std::string("1") : std::string(t);
            return true;
        } else if constexpr (std::is_same_v<Kind, kinds::OptionalText>) {
            std::optional<std::string_view> o;
            if (f.kind.missing == Missing::absent) {
                if (!text(&t, room_)) return false;
                o = t;
            } else if (!optional_view(&o, room_)) {
                return false;
            }
            if (o) m.emplace(*o);
            return true;
        } else if constexpr (std::is_same_v<Kind, kinds::OptionalWhole>) {
            if (f.kind.missing == Missing::null) return optional_whole(&m);
            if (!whole(&v)) return false;
            m = v;
            return true;
        } else if constexpr (std::is_same_v<Kind, kinds::OptionalReal>) {
            static_assert(f.kind.missing == Missing::absent);
            double real = 0.0;
            bool is_whole = false;
            if (!number(&real, &is_whole)) return false;
            m = real;
            return true;
        } else if constexpr (std::is_same_v<Kind, kinds::Alter>) {
            return number(&m, &r.alter_whole);
        } else if constexpr (std::is_same_v<Kind, kinds::Flag>) {
            return boolean(&m);
        } else {
            static_assert(std::is_same_v<Kind, kinds::Records>);
            if (!blank_then('[')) return false;
            skip_blanks();
            if (take(']')) return true;
            for (;;) {
                if (!blank_then('{') || !read_record(m.emplace_back())) return false;
                skip_blanks();
                if (take(']')) return true;
                if (!take(',')) return false;
            }
        }
    }

    // After the note's "{", up to and past its "}".
    bool read_note(std::vector<ScoreNote>& notes) { return read_record(notes.emplace_back()); }

    // The comma that ends a note's value, then the next key: on a line of its own, indented six
    // spaces, as a save writes it (compared at once), or with any other blanks.
    [[gnu::always_inline]] bool field(std::string_view name) {
        if (saved_line(name)) {
            p_ += LINE_HEAD_SIZE + name.size() + 3;
            return true;
        }
        return comma() && key(name);
    }
    [[gnu::always_inline]] bool next_is(std::string_view name) const {
        if (saved_line(name)) return true;
        const char* at = p_;
        while (at < end_ && json_blank(*at)) ++at;
        if (at == end_ || *at != ',') return false;
        ++at;
        while (at < end_ && json_blank(*at)) ++at;
        return key_here(at, name);
    }
    static constexpr char LINE_HEAD[] = ",\n      \"";
    static constexpr std::size_t LINE_HEAD_SIZE = sizeof LINE_HEAD - 1;
    // `,\n      "name": ` here.
    [[gnu::always_inline]] bool saved_line(std::string_view name) const {
        return static_cast<std::size_t>(end_ - p_) >= LINE_HEAD_SIZE + name.size() + 3 &&
               same_bytes(p_, LINE_HEAD, LINE_HEAD_SIZE) && same_bytes(p_ + LINE_HEAD_SIZE, name.data(), name.size()) &&
               same_bytes(p_ + LINE_HEAD_SIZE + name.size(), "\": ", 3);
    }
    // `size` bytes at `a` equal to those at `b` (both readable), eight at a time: the sizes here
    // are known where it is used, so it becomes a few loads and comparisons.
    [[gnu::always_inline]] static bool same_bytes(const char* a, const char* b, std::size_t size) {
        for (; size >= 8; size -= 8, a += 8, b += 8) {
            std::uint64_t x = 0;
            std::uint64_t y = 0;
            std::memcpy(&x, a, 8);
            std::memcpy(&y, b, 8);
            if (x != y) return false;
        }
        for (; size > 0; --size) {
            if (*a++ != *b++) return false;
        }
        return true;
    }

    const char* p_;
    const char* end_;
    std::string room_;  // a text with escapes, decoded
};

}  // namespace arvolin::score_detail
