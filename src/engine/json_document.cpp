/*
 * Measures how deeply arrays and objects nest in a text by scanning its bytes without parsing,
 * turns read failures into sentences, and emits the one compiled copy of the reader and writer
 * templates for both document kinds. The one-shot depth function runs the same scanner that a
 * streaming caller feeds; since depth, string and escape state live in the scanner, a piece may
 * end anywhere.
 */
#include "engine/json_document.h"

namespace arvolin {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
    JsonNestingScanner scanner(stop_after);
    scanner.feed(text);
    return scanner.deepest();
}

bool JsonNestingScanner::feed(std::string_view piece) {
    if (too_deep()) return false;
    const char* p = piece.data();
    const char* const end = p + piece.size();
    while (p < end) {
        if (in_string_) {
            // Skip the string; a backslash escapes the next character (also across pieces).
            while (p < end) {
                const char s = *p++;
                if (escaped_) {
                    escaped_ = false;
                } else if (s == '\\') {
                    escaped_ = true;
                } else if (s == '"') {
                    in_string_ = false;
                    break;
                }
            }
            continue;
        }
        const char c = *p++;
        if (c == '"') {
            in_string_ = true;
        } else if (c == '[' || c == '{') {
            // With stop_after 2, "[[[" raises deepest_ to 3 at the third bracket and stops there.
            if (++depth_ > deepest_) {
                deepest_ = depth_;
                if (deepest_ > stop_after_) return false;
            }
        } else if ((c == ']' || c == '}') && depth_ > 0) {
            // A stray closer at depth 0 is ignored, because the unsigned count would wrap. Bracket
            // kinds are not matched here; that is left to the parser.
            --depth_;
        }
    }
    return true;
}

std::string json_library_error_text(std::string_view text) {
    try {
        const nlohmann::json value = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
        return error.what();
    }
    return {};
}

std::string json_read_error_text(JsonReadError error) {
    switch (error) {
    case JsonReadError::none:
        return {};
    case JsonReadError::too_deep:
        return "it nests deeper than " + std::to_string(JSON_NESTING_LIMIT) + " levels";
    case JsonReadError::invalid:
        return "it is not valid JSON";
    }
    return {};
}

ARVOLIN_JSON_DOCUMENT_FUNCTIONS(, OrderedJson)
ARVOLIN_JSON_DOCUMENT_FUNCTIONS(, nlohmann::json)

}  // namespace arvolin
