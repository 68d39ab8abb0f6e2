// Typed reads of fields of stored or received JSON: a field of the wrong type counts as absent,
// so a hand-edited file or an odd answer never throws out of the story code.
#pragma once

#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/json_document.h"

namespace arvolin {

// The field of an object, or null when `record` is no object or lacks the key.
inline const OrderedJson* json_field(const OrderedJson& record, std::string_view key) {
    if (!record.is_object()) return nullptr;
    const auto found = record.find(key);
    return found == record.end() ? nullptr : &*found;
}

// The field when it is an object (or an array); null otherwise.
inline const OrderedJson* json_object_field(const OrderedJson& record, std::string_view key) {
    const OrderedJson* value = json_field(record, key);
    return value && value->is_object() ? value : nullptr;
}
inline const OrderedJson* json_array_field(const OrderedJson& record, std::string_view key) {
    const OrderedJson* value = json_field(record, key);
    return value && value->is_array() ? value : nullptr;
}

// The text of a field; null when absent or not text.
inline const std::string* json_text_field(const OrderedJson& record, std::string_view key) {
    const OrderedJson* value = json_field(record, key);
    return value && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}
inline std::string json_text(const OrderedJson& record, std::string_view key, std::string_view fallback = {}) {
    const std::string* text = json_text_field(record, key);
    return text ? *text : std::string(fallback);
}

// A finite number (whole or not); none otherwise.
inline std::optional<double> json_number(const OrderedJson& record, std::string_view key) {
    const OrderedJson* value = json_field(record, key);
    if (!value || !value->is_number()) return std::nullopt;
    const double number = value->get<double>();
    if (!std::isfinite(number)) return std::nullopt;
    return number;
}

// A whole number that fits 64 bits; none for fractions, texts and the rest.
inline std::optional<std::int64_t> json_whole(const OrderedJson& record, std::string_view key) {
    const OrderedJson* value = json_field(record, key);
    if (!value || !value->is_number_integer()) return std::nullopt;
    if (value->is_number_unsigned() && value->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX))
        return std::nullopt;
    return value->get<std::int64_t>();
}

// The element of an array, or null.
inline const OrderedJson* json_element(const OrderedJson* list, std::size_t index) {
    if (!list || !list->is_array() || index >= list->size()) return nullptr;
    return &(*list)[index];
}

}  // namespace arvolin
