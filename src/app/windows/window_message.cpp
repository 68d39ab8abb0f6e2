/*
 * Turns window messages into JSON text and back, and gives typed access to the values they hold.
 * Encoding walks the values once and appends the text to a single string; decoding first has the
 * text's nesting checked, parses it into a JSON document and then converts that document
 * recursively. Two tagged object forms carry what plain JSON cannot: maps with whole-number keys
 * and reals that are not finite. The writer and the reader must agree on these tags and on how
 * depth is counted, so a change to one side needs the same change on the other. Accessors answer a
 * missing or mistyped value with a fallback, while encoding and decoding report bad data by
 * throwing MessageFormatError.
 */
#include "app/windows/window_message.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

#include "engine/fast_json.h"
#include "engine/json_document.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

using json = nlohmann::json;

// Single-key objects with these keys are tags, never plain maps (a plain map that happens to
// look like one is itself written tagged).
constexpr const char* MAP_TAG = "$map";
// Marks a real that JSON has no number for: NaN is written as {"$real":"nan"}, the infinities as
// "inf" and "-inf".
constexpr const char* REAL_TAG = "$real";
constexpr int MAX_DEPTH = MAX_MESSAGE_DEPTH;

// A value directly in a message field is at depth 1 and entries of a list or map are one deeper
// than their container. MAX_DEPTH itself is still allowed, so a container at that depth passes
// only if it is empty.
void check_depth(int depth) {
    if (depth > MAX_DEPTH) {
        throw MessageFormatError("window message nested deeper than " + std::to_string(MAX_DEPTH) +
                                 " levels");
    }
}

// Decides whether a map can be written as an ordinary JSON object. One whole-number key is enough
// to rule it out, and so is being a single entry named like a tag, since the reader would take
// that for the tagged form. An empty map is plain, and so is a map of two or more text keys even
// if one of them is "$map".
bool plain_map(const MessageMap& map) {
    for (const auto& [key, entry] : map) {
        if (!std::holds_alternative<std::string>(key)) {
            return false;
        }
    }
    if (map.size() == 1) {
        const std::string& only = std::get<std::string>(map.begin()->first);
        return only != MAP_TAG && only != REAL_TAG;
    }
    return true;
}

// Writes JSON straight from the values: a song for the staff window is encoded on the main
// thread, so no intermediate document is built.
class JsonWriter {
public:
    // Moves the text out, so a writer serves for one message.
    std::string take() { return std::move(out_); }

    // The message itself: always a plain object, whatever its keys.
    void record(const WindowMessage::Fields& fields) {
        out_.push_back('{');
        bool first = true;
        for (const auto& [key, entry] : fields) {
            if (!first) out_.push_back(',');
            first = false;
            text(key);
            out_.push_back(':');
            // The same starting depth as in decoding, so both directions refuse the same nesting
            // of values.
            value(entry, 1);
        }
        out_.push_back('}');
    }

    void value(const MessageValue& item, int depth) {
        check_depth(depth);
        // The type held by the value picks the write() overload; lists and maps come back here
        // through value() with a greater depth, so each nested value passes check_depth.
        std::visit([this, depth](const auto& v) { write(v, depth); }, item.storage());
    }

    // A text is measured (and its UTF-8 checked) first and then written into its room in one go:
    // a long one (a score's whole document) is copied once, not grown escape by escape. A byte
    // that is no part of UTF-8 (a file name in another encoding) goes as its surrogate escape.
    void text(std::string_view text) {
        const auto* const bytes = reinterpret_cast<const unsigned char*>(text.data());
        // The two extra bytes are the quotes. For the three bytes a"b the room is 3 + 2 + 1 = 6,
        // which is exactly "a\"b" in its quotes.
        std::size_t room = text.size() + 2;
        for (std::size_t i = 0; i < text.size();) {
            const unsigned char byte = bytes[i];
            if (byte >= 0x80) {
                const std::size_t length = utf8_sequence_length(text, i);
                room += length == 0 ? BYTE_ESCAPE_EXTRA : 0;
                i += length == 0 ? 1 : length;
                continue;
            }
            room += ESCAPE_EXTRA[byte];
            ++i;
        }
        // Kept as an offset because resize may move the buffer; the pointer is taken only
        // afterwards.
        const std::size_t at = out_.size();
        out_.resize(at + room);
        char* to = out_.data() + at;
        *to++ = '"';
        // No byte needed an escape, so the text can be copied as it is. An empty view may carry a
        // null pointer, which memcpy must not be given even for zero bytes.
        if (room == text.size() + 2) {
            if (!text.empty()) std::memcpy(to, text.data(), text.size());
            to += text.size();
        } else {
            // This pass must make the same choices as the measuring one: each byte has to fill
            // just the room counted for it, or the closing quote lands in the wrong place or past
            // the end of the string.
            for (std::size_t i = 0; i < text.size();) {
                const unsigned char byte = bytes[i];
                if (byte >= 0x80) {
                    const std::size_t length = utf8_sequence_length(text, i);
                    if (length == 0) {
                        to = write_byte_escape(byte, to);
                        ++i;
                    } else {
                        std::memcpy(to, bytes + i, length);
                        to += length;
                        i += length;
                    }
                    continue;
                }
                if (ESCAPE_EXTRA[byte] == 0) {
                    *to++ = static_cast<char>(byte);
                } else {
                    to = escape(byte, to);
                }
                ++i;
            }
        }
        *to = '"';
    }

private:
    void write(std::nullptr_t, int) { out_ += "null"; }
    void write(bool v, int) { out_ += v ? "true" : "false"; }
    // The longest value, -9223372036854775808, takes 20 characters, so the buffer always suffices
    // and the result needs no error check.
    void write(std::int64_t v, int) {
        char buffer[24];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;
        out_.append(buffer, end);
    }
    void write(double v, int) {
        // The sign of a NaN is not kept; that of an infinity is.
        if (!std::isfinite(v)) {
            out_ += "{\"";
            out_ += REAL_TAG;
            out_ += std::isnan(v) ? "\":\"nan\"}" : (v > 0 ? "\":\"inf\"}" : "\":\"-inf\"}");
            return;
        }
        char buffer[40];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, v).ptr;  // shortest exact form
        out_.append(buffer, end);
        // 2.0 comes out of to_chars as "2" and needs the suffix, while "2.5" or "1e+30" already
        // reads as a real. Without it the reader would produce a whole number and the value would
        // change its type on the way.
        if (std::string_view(buffer, static_cast<std::size_t>(end - buffer)).find_first_of(".eE") ==
            std::string_view::npos) {
            out_ += ".0";  // so that it reads back as a real, not a whole number
        }
    }
    void write(const std::string& v, int) { text(v); }
    void write(const MessageList& list, int depth) {
        out_.push_back('[');
        bool first = true;
        for (const MessageValue& entry : list) {
            if (!first) out_.push_back(',');
            first = false;
            value(entry, depth + 1);
        }
        out_.push_back(']');
    }
    void write(const MessageMap& map, int depth) {
        if (plain_map(map)) {
            out_.push_back('{');
            bool first = true;
            for (const auto& [key, entry] : map) {
                if (!first) out_.push_back(',');
                first = false;
                text(std::get<std::string>(key));
                out_.push_back(':');
                value(entry, depth + 1);
            }
            out_.push_back('}');
            return;
        }
        // The tagged form lists key and value pairs: a map from 5 to "a" becomes
        // {"$map":[[5,"a"]]}. It opens three JSON brackets but counts as one level of depth, so
        // bracket nesting can run ahead of value depth.
        out_ += "{\"";
        out_ += MAP_TAG;
        out_ += "\":[";
        bool first = true;
        for (const auto& [key, entry] : map) {
            if (!first) out_.push_back(',');
            first = false;
            out_.push_back('[');
            // Whole-number keys are written bare and text keys quoted, which keeps 5 and "5" apart
            // as two different keys.
            if (const auto* number = std::get_if<std::int64_t>(&key)) {
                write(*number, depth);
            } else {
                text(std::get<std::string>(key));
            }
            out_.push_back(',');
            value(entry, depth + 1);
            out_.push_back(']');
        }
        out_ += "]}";
    }

    // How many more bytes than one an ASCII byte takes when written in a JSON text.
    static constexpr std::array<unsigned char, 128> ESCAPE_EXTRA = [] {
        std::array<unsigned char, 128> extra{};
        // The order of the two loops matters: \b, \f, \n, \r and \t lie below 0x20 and must end
        // with 1 for their two-character escapes, not with the 5 set here.
        for (int c = 0; c < 0x20; ++c) extra[c] = 5;  // \u00XX
        for (const char c : {'"', '\\', '\b', '\f', '\n', '\r', '\t'}) extra[static_cast<unsigned char>(c)] = 1;
        return extra;
    }();

    static constexpr std::size_t BYTE_ESCAPE_EXTRA = 5;  // \udcXX in place of the byte

    static char* escape(unsigned char byte, char* to) {
        *to++ = '\\';
        switch (byte) {
            case '"': *to++ = '"'; return to;
            case '\\': *to++ = '\\'; return to;
            case '\b': *to++ = 'b'; return to;
            case '\f': *to++ = 'f'; return to;
            case '\n': *to++ = 'n'; return to;
            case '\r': *to++ = 'r'; return to;
            case '\t': *to++ = 't'; return to;
            default: {
                static constexpr char HEX[] = "0123456789abcdef";
                *to++ = 'u';
                *to++ = '0';
                *to++ = '0';
                *to++ = HEX[byte >> 4];
                *to++ = HEX[byte & 0xF];
                return to;
            }
        }
    }

    std::string out_;
};

// Declared ahead because it and tagged_from_json call each other.
MessageValue from_json(const json& node, int depth);

// Undoes the two tagged forms; the caller has already made sure that the tag is one of them, so
// whatever is not REAL_TAG is read as a map.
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
        if (pair[0].is_number_integer()) {
            // Going through from_json applies its range check, so a key too large for a signed
            // 64-bit number is refused instead of wrapping round.
            const MessageValue number = from_json(pair[0], depth + 1);
            key = number.as_int();
        } else if (pair[0].is_string()) {
            key = pair[0].get<std::string>();
        } else {
            throw MessageFormatError("window message has a map key that is neither a whole number nor a text");
        }
        // When a key appears in several pairs, the last pair wins.
        map.insert_or_assign(std::move(key), from_json(pair[1], depth + 1));
    }
    return map;
}

MessageValue from_json(const json& node, int depth) {
    check_depth(depth);
    switch (node.type()) {
        case json::value_t::null:
            return nullptr;
        case json::value_t::boolean:
            return node.get<bool>();
        case json::value_t::number_integer:
            return node.get<std::int64_t>();
        case json::value_t::number_unsigned: {
            const auto number = node.get<std::uint64_t>();
            // 9223372036854775807 still fits and 9223372036854775808 is refused; the cast below
            // would otherwise turn it negative.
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
            // The counterpart of plain_map: a lone key with a tag's name always means the tagged
            // form. The depth is passed on unchanged because the wrapping object is not a level of
            // its own.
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

bool MessageValue::as_bool(bool fallback) const {
    const bool* value = std::get_if<bool>(&storage_);
    return value != nullptr ? *value : fallback;
}

// A real of 3.0 gives 3, while 3.5, NaN and 9223372036854775808.0 give the fallback. The range
// test has to precede the cast, which is undefined for a real outside the integer's range.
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

// Whole numbers convert too, but beyond 2^53 they may be rounded: 9007199254740993 becomes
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

// The view points into this value's own text, without a copy, so it must not outlive the value or
// a change to it.
std::string_view MessageValue::as_text() const {
    const auto* value = std::get_if<std::string>(&storage_);
    return value != nullptr ? std::string_view(*value) : std::string_view();
}

// Null means either that this value is no map or that the key is missing. The pointer leads into
// the map itself and holds only while that entry exists.
const MessageValue* MessageValue::find(const MessageKey& key) const {
    const MessageMap* entries = map();
    if (entries == nullptr) {
        return nullptr;
    }
    const auto it = entries->find(key);
    return it == entries->end() ? nullptr : &it->second;
}

// Entries are copied, as an initializer list gives only const access; for a repeated key the later
// one stays.
MessageMap message_map(std::initializer_list<std::pair<MessageKey, MessageValue>> entries) {
    MessageMap map;
    for (const auto& [key, value] : entries) {
        map.insert_or_assign(key, value);
    }
    return map;
}

WindowMessage::WindowMessage(std::string_view type) {
    fields.emplace(MESSAGE_TYPE_FIELD, MessageValue(type));
}

WindowMessage::WindowMessage(std::string_view type,
                             std::initializer_list<std::pair<const std::string, MessageValue>> entries)
    : fields(entries) {
    // Done after the entries are in, so the type argument wins over an entry that uses the same
    // field name.
    fields.insert_or_assign(MESSAGE_TYPE_FIELD, MessageValue(type));
}

std::string WindowMessage::type() const {
    return get(MESSAGE_TYPE_FIELD).as_string();
}

// Replaces an earlier value under the same key and returns the message, so calls can be chained.
WindowMessage& WindowMessage::set(std::string key, MessageValue value) {
    fields.insert_or_assign(std::move(key), std::move(value));
    return *this;
}

const MessageValue* WindowMessage::find(std::string_view key) const {
    // Looks up by the view without building a string, which needs Fields to keep a comparison that
    // accepts string views.
    const auto it = fields.find(key);
    return it == fields.end() ? nullptr : &it->second;
}

const MessageValue& WindowMessage::get(std::string_view key) const {
    // One shared value stands in for every missing key, so the returned reference stays valid
    // after the call. Use find() where a missing field must be told from a present one.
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

std::string encode_window_message(const WindowMessage& message) {
    JsonWriter writer;
    writer.record(message.fields);
    return writer.take();
}

WindowMessage decode_window_message(std::string_view text) {
    // Has to come before the parse, because the function called next takes the nesting as already
    // checked.
    if (json_nesting_depth(text, MAX_MESSAGE_NESTING) > MAX_MESSAGE_NESTING) {
        throw MessageFormatError("window message nested deeper than " + std::to_string(MAX_MESSAGE_NESTING) +
                                 " levels");
    }
    return decode_window_message_of_checked_nesting(text);
}

// For callers that have measured the nesting themselves; text of unknown nesting belongs in
// decode_window_message.
WindowMessage decode_window_message_of_checked_nesting(std::string_view text) {
    std::optional<json> object = parse_json_document_of_checked_nesting<json>(text, MAX_MESSAGE_NESTING);
    if (!object) {
        throw MessageFormatError("window message is not valid JSON: " + json_library_error_text(text));
    }
    if (!object->is_object()) {
        throw MessageFormatError("window message is not a JSON object");
    }
    WindowMessage message;
    for (auto it = object->begin(); it != object->end(); ++it) {
        // The outermost object is not looked at for tags, just as record() writes it plain: a
        // message whose whole text is {"$real":"nan"} gets a field named "$real" with the text
        // "nan".
        message.fields.emplace(it.key(), from_json(it.value(), 1));
    }
    return message;
}

}  // namespace arvolin
