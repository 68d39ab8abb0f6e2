/*
 * Trims, splits, replaces, changes case and formats numbers, with no state kept between calls. The
 * trimming functions return views into the caller's characters, so those must outlive the result;
 * words, case copies and number texts own their storage.
 */
#include "engine/text.h"

#include <cstdio>

namespace arvolin {

namespace {

char ascii_upper_char(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

std::string_view ascii_trimmed(std::string_view text, std::string_view blanks) {
    const std::size_t first = text.find_first_not_of(blanks);
    if (first == std::string_view::npos) return {};
    // A non-blank exists here, so the second search cannot fail: "  ab " gives 2 and 3, hence
    // length 2.
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string_view ascii_trimmed_right(std::string_view text, std::string_view blanks) {
    const std::size_t last = text.find_last_not_of(blanks);
    return last == std::string_view::npos ? std::string_view() : text.substr(0, last + 1);
}

std::vector<std::string> ascii_words(std::string_view text, std::string_view blanks) {
    std::vector<std::string> words;
    std::size_t position = 0;
    while (position < text.size()) {
        const std::size_t start = text.find_first_not_of(blanks, position);
        if (start == std::string_view::npos) break;
        std::size_t end = text.find_first_of(blanks, start);
        // The last word may have no blank after it; ending at the size also stops the loop.
        if (end == std::string_view::npos) end = text.size();
        words.emplace_back(text.substr(start, end - start));
        position = end;
    }
    return words;
}

void replace_all(std::string& text, std::string_view from, std::string_view to) {
    // Resuming after the inserted text lets "a" become "aa" without matching its own output
    // forever.
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size())) {
        text.replace(pos, from.size(), to);
    }
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    ascii_lower_in_place(out);
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_upper_char(c);
    return out;
}

bool ascii_ends_with_ignoring_case(std::string_view text, std::string_view suffix) {
    // The size test comes first because the unsigned subtraction would wrap for a longer suffix.
    return suffix.size() <= text.size() && ascii_equal_ignoring_case(text.substr(text.size() - suffix.size()), suffix);
}

std::string decimal_text(double value, int places) {
    char buffer[64];
    const int length = std::snprintf(buffer, sizeof buffer, "%.*f", places, value);
    if (length < 0) return {};
    // The length excludes the terminator, so 63 characters fit and 64 need the second pass.
    if (static_cast<std::size_t>(length) < sizeof buffer) return std::string(buffer, static_cast<std::size_t>(length));
    std::string text(static_cast<std::size_t>(length), '\0');
    // The extra byte is the string's own terminator, overwritten with the same null.
    std::snprintf(text.data(), text.size() + 1, "%.*f", places, value);
    return text;
}

}  // namespace arvolin
