// Messages exchanged with detached windows: plain data with the kind under "type".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace arvolin {

class MessageValue;

// A key of a nested map: a whole number (a track index) or a text. Whole-number keys stay numbers
// across a queue; 1 and "1" are different keys.
using MessageKey = std::variant<std::int64_t, std::string>;
using MessageList = std::vector<MessageValue>;
using MessageMap = std::map<MessageKey, MessageValue>;

// How deeply values nest inside a message (a field's own value is at depth 1).
inline constexpr int MAX_MESSAGE_DEPTH = 256;
// How deeply the JSON text of a message may nest: a map with whole-number keys takes three
// levels of text for one level of value, so no message that can be sent comes near it.
inline constexpr std::size_t MAX_MESSAGE_NESTING = 4 * MAX_MESSAGE_DEPTH;

// The field that holds a message's kind, and the kinds every detached window knows.
inline constexpr const char* MESSAGE_TYPE_FIELD = "type";
inline constexpr const char* CLOSE_MESSAGE = "close";    // main process -> window: end
inline constexpr const char* FOCUS_MESSAGE = "focus";    // main process -> window: come forward
inline constexpr const char* CLOSED_MESSAGE = "closed";  // window -> main process: its last message

// Thrown for data that cannot travel in a message (nested too deeply, a malformed frame).
class MessageFormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One plain-data value: no value, a flag, a whole number, a real number, a text, a list or a map.
// Whole and real numbers are distinct kinds (3 and 3.0 arrive as they were put).
class MessageValue {
public:
    using Storage = std::variant<std::nullptr_t, bool, std::int64_t, double, std::string, MessageList,
                                 MessageMap>;

    MessageValue() : storage_(nullptr) {}
    MessageValue(std::nullptr_t) : storage_(nullptr) {}
    MessageValue(bool value) : storage_(value) {}
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                               !std::is_same_v<T, char>,
                                           int> = 0>
    MessageValue(T value) : storage_(static_cast<std::int64_t>(value)) {}
    template <typename T, std::enable_if_t<std::is_floating_point_v<T>, int> = 0>
    MessageValue(T value) : storage_(static_cast<double>(value)) {}
    MessageValue(const char* text) : storage_(std::string(text)) {}
    MessageValue(std::string_view text) : storage_(std::string(text)) {}
    MessageValue(std::string text) : storage_(std::move(text)) {}
    MessageValue(MessageList list) : storage_(std::move(list)) {}
    MessageValue(MessageMap map) : storage_(std::move(map)) {}

    bool is_null() const { return std::holds_alternative<std::nullptr_t>(storage_); }
    bool is_bool() const { return std::holds_alternative<bool>(storage_); }
    bool is_int() const { return std::holds_alternative<std::int64_t>(storage_); }
    bool is_double() const { return std::holds_alternative<double>(storage_); }
    bool is_number() const { return is_int() || is_double(); }
    bool is_string() const { return std::holds_alternative<std::string>(storage_); }
    bool is_list() const { return std::holds_alternative<MessageList>(storage_); }
    bool is_map() const { return std::holds_alternative<MessageMap>(storage_); }

    // Readers with a default: the default comes back when the value is of another kind.
    bool as_bool(bool fallback = false) const;
    // A real number with no fraction counts as a whole number; others give the default.
    std::int64_t as_int(std::int64_t fallback = 0) const;
    // Whole numbers convert.
    double as_double(double fallback = 0.0) const;
    std::string as_string(std::string fallback = {}) const;
    // The text itself, not a copy (a message may carry a long one); empty for other kinds.
    std::string_view as_text() const;

    // Null when the value is of another kind.
    const MessageList* list() const { return std::get_if<MessageList>(&storage_); }
    const MessageMap* map() const { return std::get_if<MessageMap>(&storage_); }
    MessageList* list() { return std::get_if<MessageList>(&storage_); }
    MessageMap* map() { return std::get_if<MessageMap>(&storage_); }

    // Entry of a map by key; null when this is no map or the key is absent.
    const MessageValue* find(const MessageKey& key) const;
    const MessageValue* find(std::string_view key) const { return find(MessageKey(std::string(key))); }
    const MessageValue* find(const char* key) const { return find(std::string_view(key)); }
    const MessageValue* find(const std::string& key) const { return find(std::string_view(key)); }
    template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
    const MessageValue* find(T key) const {
        return find(MessageKey(static_cast<std::int64_t>(key)));
    }

    const Storage& storage() const { return storage_; }
    friend bool operator==(const MessageValue& a, const MessageValue& b) {
        return a.storage_ == b.storage_;
    }

private:
    Storage storage_;
};

// Builds a map from key/value pairs: message_map({{0, "left"}, {1, "right"}}).
MessageMap message_map(std::initializer_list<std::pair<MessageKey, MessageValue>> entries);

// A record with text keys and plain-data values; "type" holds its kind.
class WindowMessage {
public:
    using Fields = std::map<std::string, MessageValue, std::less<>>;

    WindowMessage() = default;
    explicit WindowMessage(std::string_view type);
    WindowMessage(std::string_view type, std::initializer_list<std::pair<const std::string, MessageValue>> fields);

    // The kind; empty when "type" is absent or not a text.
    std::string type() const;

    WindowMessage& set(std::string key, MessageValue value);
    bool contains(std::string_view key) const { return fields.find(key) != fields.end(); }
    const MessageValue* find(std::string_view key) const;

    // Field readers with a default (absent or of another kind: the default).
    bool get_bool(std::string_view key, bool fallback = false) const;
    std::int64_t get_int(std::string_view key, std::int64_t fallback = 0) const;
    double get_double(std::string_view key, double fallback = 0.0) const;
    std::string get_string(std::string_view key, std::string fallback = {}) const;
    // The field itself, or a null value when absent.
    const MessageValue& get(std::string_view key) const;

    friend bool operator==(const WindowMessage& a, const WindowMessage& b) { return a.fields == b.fields; }

    Fields fields;
};

// The UTF-8 JSON text of a message. Maps with whole-number keys and real numbers that JSON
// cannot hold (NaN, infinities) are tagged so that they come back as they were, and so are texts
// with bytes that are no UTF-8 (file names of another encoding). Throws MessageFormatError for a
// message nested too deeply.
std::string encode_window_message(const WindowMessage& message);

// The message of a JSON text written by encode_window_message (a JSON object). Throws
// MessageFormatError for anything else, a text nested deeper than MAX_MESSAGE_NESTING included
// (refused before it is parsed).
WindowMessage decode_window_message(std::string_view text);
// The same for a text whose nesting the caller has already found within MAX_MESSAGE_NESTING.
WindowMessage decode_window_message_of_checked_nesting(std::string_view text);

}  // namespace arvolin
