// Reading MusicXML: the file, its elements and their texts, as the reader of a document and the
// reader of a compressed archive both need them. Only the MusicXML readers include it.
#pragma once

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <pugixml.hpp>

#include "engine/text.h"
#include "sheet/musicxml.h"
#include "sheet/sheet_file.h"

namespace arvolin::musicxml_detail {

// ---- text ----------------------------------------------------------------------------------

// Plain ASCII (nearly every text of a score) is valid as it is.
inline std::string clean_text(std::string_view s) {
    for (char c : s) {
        if (static_cast<unsigned char>(c) >= 0x80) return valid_utf8_text(s);
    }
    return std::string(s);
}

// ---- element access ------------------------------------------------------------------------

// The name without its namespace: after the last closing brace or prefix's colon. One pass, with
// lower-case letters (most of every name) taken without a second look.
inline std::string_view local_name(const char* tag) {
    const char* start = tag;
    const char* p = tag;
    for (;; ++p) {
        const char c = *p;
        if (c >= 'a' && c <= 'z') continue;
        if (c == 0) break;
        if (c == '}' || c == ':') start = p + 1;
    }
    return std::string_view(start, static_cast<std::size_t>(p - start));
}

// An element whose local name is `name` (names asked for hold no separator). Documents are parsed
// with the default options (which keep no processing instruction or declaration) and with texts
// held by their elements where they can be: elements are the only nodes with a name, so the name
// alone tells them apart from texts.
inline bool named(const pugi::xml_node& node, std::string_view name) { return local_name(node.name()) == name; }

// A node as the reader walks a document: whether there is one is told without a call into the
// parser (the handle is the node's pointer, which the parser's class keeps for its derived ones).
class Node : public pugi::xml_node {
public:
    Node(const pugi::xml_node& node) : pugi::xml_node(node) {}  // NOLINT(google-explicit-constructor)
    explicit operator bool() const { return _root != nullptr; }
};

// A name that is exactly `word` (its NUL included), compared byte by byte up to the first
// difference: nothing past the name's end is read.
template <std::size_t N>
bool is_name(const char* name, const char (&word)[N]) {
    for (std::size_t i = 0; i < N; ++i) {
        if (name[i] != word[i]) return false;
    }
    return true;
}

// The value of the element's first attribute of that name, "" when there is none; the first
// attribute (nearly always the one asked for) is looked at without a search by name.
template <std::size_t N>
const char* attribute_value(const pugi::xml_node& element, const char (&name)[N]) {
    const pugi::xml_attribute first = element.first_attribute();
    if (!first.empty() && is_name(first.name(), name)) return first.value();
    return element.attribute(name).value();
}

inline pugi::xml_node child(const pugi::xml_node& element, std::string_view name) {
    if (!element) return {};
    for (Node c = element.first_child(); c; c = c.next_sibling()) {
        if (named(c, name)) return c;
    }
    return {};
}

template <typename F>
void each_child(const pugi::xml_node& element, std::string_view name, F f) {
    if (!element) return;
    for (Node c = element.first_child(); c; c = c.next_sibling()) {
        if (named(c, name)) f(c);
    }
}

// The element's text: its first text or CDATA child's, "" when it has none or is missing. The
// same as text().get() in one call (parsing never leaves a text child without a value).
inline const char* text_value(const pugi::xml_node& element) { return element.child_value(); }

// An element's text stripped of blanks at both ends, read in one pass (no length first), with
// what the reader asks of its bytes.
struct ValueText {
    std::string_view text;
    bool ascii = true;  // no byte of 0x80 or above
    bool lower = true;  // and no capital letter: lower-casing leaves it as it is
};

// What each byte is to value_text. A plain byte is printable ASCII and neither blank nor capital.
inline constexpr std::uint8_t BLANK_BYTE = 1;
inline constexpr std::uint8_t HIGH_BYTE = 2;
inline constexpr std::uint8_t CAPITAL_BYTE = 4;
inline constexpr std::uint8_t PLAIN_BYTE = 8;
inline constexpr auto BYTE_KINDS = [] {
    std::array<std::uint8_t, 256> kinds{};
    for (int c = 0; c < 256; ++c) {
        std::uint8_t& kind = kinds[static_cast<std::size_t>(c)];
        if (ascii_blank(static_cast<char>(c))) {
            kind = BLANK_BYTE;
        } else if (c >= 0x80) {
            kind = HIGH_BYTE;
        } else if (c >= 'A' && c <= 'Z') {
            kind = CAPITAL_BYTE;
        } else if (c > ' ' && c < 0x7F) {
            kind = PLAIN_BYTE;
        }
    }
    return kinds;
}();

inline ValueText value_text(const char* s) {
    // Most texts are plain from start to end: they are as they stand.
    const char* p = s;
    while (BYTE_KINDS[static_cast<unsigned char>(*p)] & PLAIN_BYTE) ++p;
    if (*p == 0) return {std::string_view(s, static_cast<std::size_t>(p - s)), true, true};
    while (ascii_blank(*s)) ++s;  // the terminating NUL is no blank
    const char* end = s;
    std::uint8_t seen = 0;
    for (const char* p = s; *p; ++p) {
        const std::uint8_t kind = BYTE_KINDS[static_cast<unsigned char>(*p)];
        seen |= kind;
        if (!(kind & BLANK_BYTE)) end = p + 1;
    }
    const bool ascii = !(seen & HIGH_BYTE);
    return {std::string_view(s, static_cast<std::size_t>(end - s)), ascii, ascii && !(seen & CAPITAL_BYTE)};
}

// A text of one to nine plain digits and nothing else (most numbers of a score), read at once:
// exactly what safe_int and safe_float make of it.
inline bool plain_digits(const char* text, std::int64_t* out) {
    std::int64_t v = 0;
    int i = 0;
    for (; i < 10; ++i) {
        const unsigned digit = static_cast<unsigned char>(text[i]) - static_cast<unsigned>('0');
        if (digit > 9) break;
        v = v * 10 + digit;
    }
    if (i == 0 || i == 10 || text[i] != 0) return false;
    *out = v;
    return true;
}

// A number as safe_int and safe_float read the text, stripped, of an element or attribute.
inline std::int64_t whole_or(const char* text, std::int64_t fallback) {
    std::int64_t v = 0;
    if (plain_digits(text, &v)) return v;
    return *text == 0 ? fallback : safe_int(value_text(text).text, fallback);
}

inline double real_or(const char* text, double fallback) {
    std::int64_t v = 0;
    if (plain_digits(text, &v)) return static_cast<double>(v);
    return *text == 0 ? fallback : safe_float(value_text(text).text, fallback);
}

// Stripped text of the element, or the fallback when it is missing or blank.
inline std::string own_text(const pugi::xml_node& element, std::string_view fallback) {
    if (!element) return std::string(fallback);
    const std::string_view text = ascii_trimmed(text_value(element));
    if (text.empty()) return std::string(fallback);
    return clean_text(text);
}

inline std::string text_of(const pugi::xml_node& element, std::string_view name, std::string_view fallback) {
    return own_text(child(element, name), fallback);
}

// pugixml never loads an external DTD or entity; the document type is skipped. Texts are kept in
// their elements where they can be (an element of one text is one node, not two).
inline constexpr unsigned PARSE_OPTIONS = pugi::parse_default | pugi::parse_embed_pcdata;

[[noreturn]] inline void throw_parse_error(const pugi::xml_parse_result& result) {
    throw MusicXmlError(std::string("XML parse error: ") + result.description() + " at offset " +
                        std::to_string(result.offset));
}

// A text of ours is parsed in place (the document then points into it), saving a copy of it.
template <typename Text>
void parse_xml(pugi::xml_document& doc, Text& text) {
    const pugi::xml_parse_result result =
        doc.load_buffer_inplace(text.data(), text.size(), PARSE_OPTIONS, pugi::encoding_auto);
    if (!result) throw_parse_error(result);
}

// ---- files and archives --------------------------------------------------------------------

template <typename Text = std::string>
Text read_plain_file(const std::filesystem::path& path) {
    Text text;
    std::string why;
    const FileReadStatus read = read_regular_file_text(path, &text, &why, MAX_MUSICXML_SIZE);
    if (read == FileReadStatus::ok) return text;
    // What stood in the way is asked only once the reading failed.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) throw MusicXmlError("MusicXML file not found: " + path.string());
    if (std::filesystem::is_directory(path, ec)) throw MusicXmlError("Not a MusicXML file: " + path.string());
    if (read == FileReadStatus::too_large) {
        throw MusicXmlError("MusicXML file is too large (over " + std::to_string(MAX_MUSICXML_SIZE >> 20) +
                            " MB): " + path.string());
    }
    throw MusicXmlError("Cannot read " + path.string() + ": " + why);
}

inline bool is_mxl(const std::filesystem::path& path) { return ascii_lower(path.extension().string()) == ".mxl"; }

}  // namespace arvolin::musicxml_detail
