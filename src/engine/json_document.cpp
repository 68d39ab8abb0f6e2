#include "engine/json_document.h"

namespace arvolin {

std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p < end) {
        const char c = *p++;
        if (c == '"') {
            // Skip the string; a backslash escapes the next character.
            while (p < end) {
                const char s = *p++;
                if (s == '\\') {
                    if (p < end) ++p;
                } else if (s == '"') {
                    break;
                }
            }
        } else if (c == '[' || c == '{') {
            if (++depth > deepest) {
                deepest = depth;
                if (deepest > stop_after) return deepest;
            }
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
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

}  // namespace arvolin
