/*
 * Turns window messages into JSON text and back, keeping what plain JSON cannot hold: maps with
 * whole-number keys, and infinite or NaN reals. Encoding sends each field through to_json and
 * decoding rebuilds it through from_json; the two must agree on the tags and on how depth is
 * counted. Malformed text, bad tags and too deep nesting surface as MessageFormatError. Once
 * decoded, values are read through accessors that return the caller's fallback when the stored
 * kind does not fit, so a reader need not check kinds first.
 */
#include "app/window_message.h"

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

namespace arvolin {

namespace {

using json = nlohmann::json;

// Single-key objects with these keys are tags, never plain maps (a plain map that happens to
// look like one is itself written tagged).
constexpr const char* MAP_TAG = "$map";
constexpr const char* REAL_TAG = "$real";
// Bounds the recursion in both directions. Fields start at depth 1, so a value at level 256 passes
// and one at level 257 throws.
constexpr int MAX_DEPTH = 256;

void check_depth(int depth) {
    if (depth > MAX_DEPTH) {
        throw MessageFormatError("window message nested deeper than " + std::to_string(MAX_DEPTH) +
                                 " levels");
    }
}

json to_json(const MessageValue& value, int depth);

// Writes a plain object when all keys are texts, otherwise a tagged list of key and value pairs.
// An empty map stays plain and becomes {}. The depth is that of the map itself, already checked by
// to_json, so entries go one deeper.
json map_to_json(const MessageMap& map, int depth) {
    bool plain = true;
    for (const auto& [key, entry] : map) {
        if (!std::holds_alternative<std::string>(key)) {
            plain = false;
            break;
        }
    }
    // A map whose single key is a tag name must be tagged too, or the reader would take it for a
    // tag. For example {"$map": 5} is written as {"$map": [["$map", 5]]}. With two or more keys
    // there is no confusion, because the reader looks for tags in single-key objects only.
    if (plain && map.size() == 1) {
        const std::string& only = std::get<std::string>(map.begin()->first);
        plain = only != MAP_TAG && only != REAL_TAG;
    }
    if (plain) {
        json object = json::object();
        for (const auto& [key, entry] : map) {
            object[std::get<std::string>(key)] = to_json(entry, depth + 1);
        }
        return object;
    }
    // Pairs keep the key's kind: the number 7 gives [7, value] and the text "7" gives ["7",
    // value]. As object keys both would be "7".
    json pairs = json::array();
    for (const auto& [key, entry] : map) {
        json pair = json::array();
        if (const auto* number = std::get_if<std::int64_t>(&key)) {
            pair.push_back(*number);
        } else {
            pair.push_back(std::get<std::string>(key));
        }
        pair.push_back(to_json(entry, depth + 1));
        pairs.push_back(std::move(pair));
    }
    json tagged = json::object();
    tagged[MAP_TAG] = std::move(pairs);
    return tagged;
}

// Visits the stored alternative and picks the JSON form at compile time. The last branch takes
// whatever the earlier ones did not, which is the map, so a new alternative in the storage needs
// its own branch before it.
json to_json(const MessageValue& value, int depth) {
    check_depth(depth);
    return std::visit(
        [depth](const auto& item) -> json {
            using T = std::decay_t<decltype(item)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                return nullptr;
            } else if constexpr (std::is_same_v<T, bool> || std::is_same_v<T, std::int64_t> ||
                                 std::is_same_v<T, std::string>) {
                return item;
            } else if constexpr (std::is_same_v<T, double>) {
                // JSON has no notation for NaN or infinity, and the library would write null for
                // them, so they go out as a tagged text such as {"$real": "-inf"}.
                if (std::isfinite(item)) {
                    return item;
                }
                json tagged = json::object();
                tagged[REAL_TAG] = std::isnan(item) ? "nan" : (item > 0 ? "inf" : "-inf");
                return tagged;
            } else if constexpr (std::is_same_v<T, MessageList>) {
                json array = json::array();
                for (const MessageValue& entry : item) {
                    array.push_back(to_json(entry, depth + 1));
                }
                return array;
            } else {
                return map_to_json(item, depth);
            }
        },
        value.storage());
}

MessageValue from_json(const json& node, int depth);

// Called once a single-key object has matched one of the two tags. A body that does not fit throws
// rather than being read as a plain map, since the writer never leaves such a map untagged.
MessageValue tagged_from_json(const std::string& tag, const json& body, int depth) {
    if (tag == REAL_TAG) {
        const std::string text = body.is_string() ? body.get<std::string>() : std::string();
        if (text == "nan") return std::numeric_limits<double>::quiet_NaN();
        if (text == "inf") return std::numeric_limits<double>::infinity();
        if (text == "-inf") return -std::numeric_limits<double>::infinity();
        throw MessageFormatError("window message has a malformed real number tag");
    }
    if (!body.is_array()) {
        throw MessageFormatError("window message has a malformed map tag");
    }
    MessageMap map;
    for (const json& pair : body) {
        if (!pair.is_array() || pair.size() != 2) {
            throw MessageFormatError("window message has a malformed map entry");
        }
        MessageKey key;
        // True for signed and unsigned whole numbers alike. Going through from_json gives keys the
        // same range check as values.
        if (pair[0].is_number_integer()) {
            const MessageValue number = from_json(pair[0], depth + 1);
            key = number.as_int();
        } else if (pair[0].is_string()) {
            key = pair[0].get<std::string>();
        } else {
            throw MessageFormatError("window message has a map key that is neither a whole number nor a text");
        }
        // If a key occurs twice, the later pair wins.
        map.insert_or_assign(std::move(key), from_json(pair[1], depth + 1));
    }
    return map;
}

// The reverse of to_json, with the same depth counting: a tagged map passes its own depth on, and
// the extra arrays of the tagged form do not count as levels.
MessageValue from_json(const json& node, int depth) {
    check_depth(depth);
    switch (node.type()) {
        case json::value_t::null:
            return nullptr;
        case json::value_t::boolean:
            return node.get<bool>();
        case json::value_t::number_integer:
            return node.get<std::int64_t>();
        // The parser stores non-negative whole numbers as unsigned, so an ordinary 5 arrives here
        // and -5 in the case above. Values over 9223372036854775807 do not fit the signed type and
        // are refused instead of wrapping to negative.
        case json::value_t::number_unsigned: {
            const auto number = node.get<std::uint64_t>();
            if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                throw MessageFormatError("window message has a whole number out of range");
            }
            return static_cast<std::int64_t>(number);
        }
        case json::value_t::number_float:
            return node.get<double>();
        case json::value_t::string:
            return node.get<std::string>();
        case json::value_t::array: {
            MessageList list;
            list.reserve(node.size());
            for (const json& entry : node) {
                list.push_back(from_json(entry, depth + 1));
            }
            return list;
        }
        case json::value_t::object: {
            if (node.size() == 1) {
                const auto only = node.begin();
                if (only.key() == MAP_TAG || only.key() == REAL_TAG) {
                    return tagged_from_json(only.key(), only.value(), depth);
                }
            }
            MessageMap map;
            for (auto it = node.begin(); it != node.end(); ++it) {
                map.emplace(MessageKey(it.key()), from_json(it.value(), depth + 1));
            }
            return map;
        }
        default:
            throw MessageFormatError("window message holds a value that is not plain data");
    }
}

}  // namespace

// Numbers are not converted: a stored 1 gives the fallback, not true.
bool MessageValue::as_bool(bool fallback) const {
    const bool* value = std::get_if<bool>(&storage_);
    return value != nullptr ? *value : fallback;
}

// A whole real counts as an integer, so 3.0 gives 3 while 3.5, NaN and infinities give the
// fallback. The upper bound is exclusive because 2^63 itself is one past the largest int64, and
// casting it would be undefined.
std::int64_t MessageValue::as_int(std::int64_t fallback) const {
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) {
        return *value;
    }
    if (const auto* value = std::get_if<double>(&storage_)) {
        // Only reals that are whole and inside the range convert; the bounds are exact doubles.
        if (std::isfinite(*value) && std::trunc(*value) == *value && *value >= -9223372036854775808.0 &&
            *value < 9223372036854775808.0) {
            return static_cast<std::int64_t>(*value);
        }
    }
    return fallback;
}

// Integers convert as well, but beyond 2^53 they may be rounded: 9007199254740993 becomes
// 9007199254740992.
double MessageValue::as_double(double fallback) const {
    if (const auto* value = std::get_if<double>(&storage_)) {
        return *value;
    }
    if (const auto* value = std::get_if<std::int64_t>(&storage_)) {
        return static_cast<double>(*value);
    }
    return fallback;
}

std::string MessageValue::as_string(std::string fallback) const {
    const auto* value = std::get_if<std::string>(&storage_);
    return value != nullptr ? *value : fallback;
}

// Returns null both for a missing key and for a value that is not a map. The pointer leads into
// this value's own map, so it must not outlive that entry.
const MessageValue* MessageValue::find(const MessageKey& key) const {
    const MessageMap* entries = map();
    if (entries == nullptr) {
        return nullptr;
    }
    const auto it = entries->find(key);
    return it == entries->end() ? nullptr : &it->second;
}

// With repeated keys the last entry wins.
MessageMap message_map(std::initializer_list<std::pair<MessageKey, MessageValue>> entries) {
    MessageMap map;
    for (const auto& [key, value] : entries) {
        map.insert_or_assign(key, value);
    }
    return map;
}

WindowMessage::WindowMessage(std::string_view type) {
    fields.emplace("type", MessageValue(type));
}

WindowMessage::WindowMessage(std::string_view type,
                             std::initializer_list<std::pair<const std::string, MessageValue>> entries)
    : fields(entries) {
    // Assigned after the entries, so the type argument replaces any "type" among them.
    fields.insert_or_assign("type", MessageValue(type));
}

std::string WindowMessage::type() const {
    return get("type").as_string();
}

WindowMessage& WindowMessage::set(std::string key, MessageValue value) {
    fields.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

const MessageValue* WindowMessage::find(std::string_view key) const {
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

// A missing field yields one shared default value, which lets the typed getters below chain
// without a null check. A reference to a found field is good only as long as the message keeps
// that field.
const MessageValue& WindowMessage::get(std::string_view key) const {
    static const MessageValue none;
    const MessageValue* value = find(key);
    return value != nullptr ? *value : none;
}

bool WindowMessage::get_bool(std::string_view key, bool fallback) const {
    return get(key).as_bool(fallback);
}

std::int64_t WindowMessage::get_int(std::string_view key, std::int64_t fallback) const {
    return get(key).as_int(fallback);
}

double WindowMessage::get_double(std::string_view key, double fallback) const {
    return get(key).as_double(fallback);
}

std::string WindowMessage::get_string(std::string_view key, std::string fallback) const {
    return get(key).as_string(std::move(fallback));
}

// The top level is written directly, without the tag check of map_to_json, and
// decode_window_message reads it the same way.
std::string encode_window_message(const WindowMessage& message) {
    json object = json::object();
    for (const auto& [key, value] : message.fields) {
        object[key] = to_json(value, 1);
    }
    // Texts are not checked when they are stored in the JSON tree; dump is where invalid UTF-8
    // throws, so the try has to surround this call.
    try {
        return object.dump();
    } catch (const json::type_error& error) {
        throw MessageFormatError(std::string("window message text is not valid UTF-8: ") + error.what());
    }
}

WindowMessage decode_window_message(std::string_view text) {
    json object;
    try {
        object = json::parse(text);
    } catch (const json::exception& error) {
        throw MessageFormatError(std::string("window message is not valid JSON: ") + error.what());
    }
    if (!object.is_object()) {
        throw MessageFormatError("window message is not a JSON object");
    }
    WindowMessage message;
    for (auto it = object.begin(); it != object.end(); ++it) {
        message.fields.emplace(it.key(), from_json(it.value(), 1));
    }
    return message;
}

}  // namespace arvolin
