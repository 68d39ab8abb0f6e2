// UTF-8 helpers: display cuts count code points, never bytes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace arvolin {

// Well-formed UTF-8: no stray or missing continuation bytes, overlong forms, surrogates or code
// points above U+10FFFF.
bool utf8_valid(std::string_view text);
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
