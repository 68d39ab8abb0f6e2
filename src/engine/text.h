// Small text helpers shared by every library. They work on ASCII alone: bytes of 0x80 and above
// are never blanks and never change case, so UTF-8 passes through whole (and the result does not
// hang on the C library's locale).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace arvolin {

// Every ASCII blank: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";
constexpr bool ascii_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
// Spaces, tabs and line ends only (a form feed or vertical tab is kept): what a typed number or a
// line printed by a helper program is trimmed of.
inline constexpr std::string_view LINE_BLANKS = " \t\r\n";

constexpr char ascii_lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// `text` without the `blanks` at either end (or at its end only). Without a set: the ASCII
// blanks, inline (the score readers trim every number they read).
inline std::string_view ascii_trimmed(std::string_view text) {
    std::size_t first = 0;
    std::size_t end = text.size();
    while (first < end && ascii_blank(text[first])) ++first;
    while (end > first && ascii_blank(text[end - 1])) --end;
    return text.substr(first, end - first);
}
std::string_view ascii_trimmed(std::string_view text, std::string_view blanks);
std::string_view ascii_trimmed_right(std::string_view text, std::string_view blanks = ASCII_BLANKS);

// The runs of `text` between `blanks`, in order.
std::vector<std::string> ascii_words(std::string_view text, std::string_view blanks = ASCII_BLANKS);

// Every `from` in `text` replaced by `to`, from left to right (a replacement is not searched again).
void replace_all(std::string& text, std::string_view from, std::string_view to);

// A copy with A-Z lowered (or a-z raised); every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
inline void ascii_lower_in_place(std::string& text) {
    for (char& c : text) c = ascii_lower_char(c);
}

// True when the texts are the same (or `text` ends with `suffix`), A-Z and a-z taken as the same.
inline bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_char(a[i]) != ascii_lower_char(b[i])) return false;
    }
    return true;
}
bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view suffix);

// `value` with `places` digits after the point (printf's "%.*f": halves of the exact binary value
// to even, "-0.0" kept), whatever its length.
std::string decimal_text(double value, int places);

}  // namespace arvolin
