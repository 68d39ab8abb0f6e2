// Small text helpers shared by every library. They work on ASCII alone: bytes of 0x80 and above
// are never blanks and never change case, so UTF-8 passes through whole (and the result does not
// hang on the C library's locale).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace arvolin {

// Every ASCII blank: space, tab, line feed, vertical tab, form feed, carriage return.
inline constexpr std::string_view ASCII_BLANKS = " \t\n\v\f\r";
// Spaces, tabs and line ends only (a form feed or vertical tab is kept): what a typed number or a
// line printed by a helper program is trimmed of.
inline constexpr std::string_view LINE_BLANKS = " \t\r\n";

// `text` without the `blanks` at either end (or at its end only).
std::string_view ascii_trimmed(std::string_view text, std::string_view blanks = ASCII_BLANKS);
std::string_view ascii_trimmed_right(std::string_view text, std::string_view blanks = ASCII_BLANKS);

// The runs of `text` between `blanks`, in order.
std::vector<std::string> ascii_words(std::string_view text, std::string_view blanks = ASCII_BLANKS);

// Every `from` in `text` replaced by `to`, from left to right (a replacement is not searched again).
void replace_all(std::string& text, std::string_view from, std::string_view to);

// A copy with A-Z lowered (or a-z raised); every other byte unchanged.
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// True when `text` ends with `suffix`, A-Z and a-z taken as the same.
bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view suffix);

}  // namespace arvolin
