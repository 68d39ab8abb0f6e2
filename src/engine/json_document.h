// JSON documents that keep their key order (scores, manifests, stories, configuration) and the one
// way outside JSON text is read: a nesting limit checked before parsing, no exception thrown.
//
// nlohmann's ordered_map finds keys by walking a list, so an object of many keys costs quadratic
// time to read or write. IndexedOrderedMap keeps the same list (order and iteration unchanged) and
// adds a hash index of positions once an object has more than a few keys.
#pragma once

#include <nlohmann/json.hpp>

#include "engine/fast_json.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace arvolin {

template <class Key, class T, class IgnoredLess = std::less<Key>,
          class Allocator = std::allocator<std::pair<const Key, T>>>
struct IndexedOrderedMap : nlohmann::ordered_map<Key, T, IgnoredLess, Allocator> {
    using Base = nlohmann::ordered_map<Key, T, IgnoredLess, Allocator>;
    using Container = typename Base::Container;
    using key_type = typename Base::key_type;
    using mapped_type = typename Base::mapped_type;
    using iterator = typename Base::iterator;
    using const_iterator = typename Base::const_iterator;
    using size_type = typename Base::size_type;
    using value_type = typename Base::value_type;
    using key_compare = typename Base::key_compare;

    IndexedOrderedMap() noexcept(noexcept(Base())) : Base{} {}
    explicit IndexedOrderedMap(const Allocator& alloc) : Base{alloc} {}
    template <class It>
    IndexedOrderedMap(It first, It last, const Allocator& alloc = Allocator()) : Base{first, last, alloc} {
        rebuild_index();
    }
    IndexedOrderedMap(std::initializer_list<value_type> init, const Allocator& alloc = Allocator())
        : Base{init, alloc} {
        rebuild_index();
    }

    std::pair<iterator, bool> emplace(const key_type& key, T&& t) {
        const std::size_t found = position_of(std::string_view(key));
        if (found != npos) return {this->begin() + static_cast<std::ptrdiff_t>(found), false};
        Container::emplace_back(key, std::forward<T>(t));
        added_last();
        return {std::prev(this->end()), true};
    }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    std::pair<iterator, bool> emplace(KeyType&& key, T&& t) {
        const std::size_t found = position_of(std::string_view(key));
        if (found != npos) return {this->begin() + static_cast<std::ptrdiff_t>(found), false};
        Container::emplace_back(std::forward<KeyType>(key), std::forward<T>(t));
        added_last();
        return {std::prev(this->end()), true};
    }

    T& operator[](const key_type& key) { return emplace(key, T{}).first->second; }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    T& operator[](KeyType&& key) {
        return emplace(std::forward<KeyType>(key), T{}).first->second;
    }
    const T& operator[](const key_type& key) const { return at(key); }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    const T& operator[](KeyType&& key) const {
        return at(std::forward<KeyType>(key));
    }

    T& at(const key_type& key) { return checked(position_of(std::string_view(key)))->second; }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    T& at(KeyType&& key) {
        return checked(position_of(std::string_view(key)))->second;
    }
    const T& at(const key_type& key) const { return checked(position_of(std::string_view(key)))->second; }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    const T& at(KeyType&& key) const {
        return checked(position_of(std::string_view(key)))->second;
    }

    size_type erase(const key_type& key) { return erase_key(std::string_view(key)); }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    size_type erase(KeyType&& key) {
        return erase_key(std::string_view(key));
    }
    iterator erase(iterator pos) { return erase(pos, std::next(pos)); }
    iterator erase(iterator first, iterator last) {
        const auto offset = std::distance(this->begin(), first);
        Base::erase(first, last);
        rebuild_index();
        return this->begin() + offset;
    }
    void clear() noexcept {
        Container::clear();
        slots_.clear();
    }

    size_type count(const key_type& key) const { return position_of(std::string_view(key)) == npos ? 0 : 1; }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    size_type count(KeyType&& key) const {
        return position_of(std::string_view(key)) == npos ? 0 : 1;
    }

    iterator find(const key_type& key) { return at_position(position_of(std::string_view(key))); }
    template <class KeyType, nlohmann::detail::enable_if_t<
                                 nlohmann::detail::is_usable_as_key_type<key_compare, key_type, KeyType>::value, int> = 0>
    iterator find(KeyType&& key) {
        return at_position(position_of(std::string_view(key)));
    }
    const_iterator find(const key_type& key) const {
        const std::size_t found = position_of(std::string_view(key));
        return found == npos ? this->cend() : this->cbegin() + static_cast<std::ptrdiff_t>(found);
    }

    std::pair<iterator, bool> insert(value_type&& value) { return emplace(value.first, std::move(value.second)); }
    std::pair<iterator, bool> insert(const value_type& value) {
        const std::size_t found = position_of(std::string_view(value.first));
        if (found != npos) return {this->begin() + static_cast<std::ptrdiff_t>(found), false};
        Container::push_back(value);
        added_last();
        return {std::prev(this->end()), true};
    }
    template <typename InputIt, typename = typename Base::template require_input_iter<InputIt>>
    void insert(InputIt first, InputIt last) {
        for (auto it = first; it != last; ++it) insert(*it);
    }

private:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);
    // Objects this small are searched as a list: cheaper than hashing.
    static constexpr std::size_t INDEX_FROM = 12;

    static std::size_t hash_of(std::string_view key) { return std::hash<std::string_view>{}(key); }
    std::string_view key_at(std::size_t position) const { return std::string_view(this->data()[position].first); }

    std::size_t position_of(std::string_view key) const {
        if (slots_.empty()) {
            for (std::size_t i = 0; i < this->size(); ++i) {
                if (key_at(i) == key) return i;
            }
            return npos;
        }
        const std::size_t mask = slots_.size() - 1;
        for (std::size_t slot = hash_of(key) & mask;; slot = (slot + 1) & mask) {
            const std::uint32_t entry = slots_[slot];
            if (entry == 0) return npos;
            if (key_at(entry - 1) == key) return entry - 1;
        }
    }

    iterator at_position(std::size_t position) {
        return position == npos ? this->end() : this->begin() + static_cast<std::ptrdiff_t>(position);
    }
    iterator checked(std::size_t position) {
        if (position == npos) throw std::out_of_range("key not found");
        return this->begin() + static_cast<std::ptrdiff_t>(position);
    }
    const_iterator checked(std::size_t position) const {
        if (position == npos) throw std::out_of_range("key not found");
        return this->cbegin() + static_cast<std::ptrdiff_t>(position);
    }

    size_type erase_key(std::string_view key) {
        const std::size_t found = position_of(key);
        if (found == npos) return 0;
        erase(this->begin() + static_cast<std::ptrdiff_t>(found));
        return 1;
    }

    void place(std::size_t position) {
        const std::size_t mask = slots_.size() - 1;
        std::size_t slot = hash_of(key_at(position)) & mask;
        while (slots_[slot] != 0) slot = (slot + 1) & mask;
        slots_[slot] = static_cast<std::uint32_t>(position + 1);
    }

    // The entry just appended joins the index (kept under half full).
    void added_last() {
        if (this->size() < INDEX_FROM) return;
        if (slots_.empty() || this->size() * 2 > slots_.size()) {
            rebuild_index();
            return;
        }
        place(this->size() - 1);
    }

    void rebuild_index() {
        slots_.clear();
        if (this->size() < INDEX_FROM) return;
        std::size_t capacity = 32;
        while (capacity < this->size() * 4) capacity *= 2;
        slots_.assign(capacity, 0);
        // A key listed twice (only possible through the range constructor) is found at its first place.
        for (std::size_t i = this->size(); i-- > 0;) {
            const std::string_view key = key_at(i);
            const std::size_t mask = slots_.size() - 1;
            std::size_t slot = hash_of(key) & mask;
            bool replaced = false;
            while (slots_[slot] != 0) {
                if (key_at(slots_[slot] - 1) == key) {
                    slots_[slot] = static_cast<std::uint32_t>(i + 1);
                    replaced = true;
                    break;
                }
                slot = (slot + 1) & mask;
            }
            if (!replaced) slots_[slot] = static_cast<std::uint32_t>(i + 1);
        }
    }

    std::vector<std::uint32_t> slots_;  // position + 1 of each key, 0 for an empty slot
};

using OrderedJson = nlohmann::basic_json<IndexedOrderedMap>;

// Deeper than this, a document is refused before it is parsed: nothing legitimate nests so deep,
// and recursive work on a deeper one (copies, comparisons, writing) could overflow the stack.
inline constexpr std::size_t JSON_NESTING_LIMIT = 512;

// How deeply arrays and objects nest in `text` (strings skipped), counting no further than
// `stop_after` + 1.
std::size_t json_nesting_depth(std::string_view text, std::size_t stop_after = JSON_NESTING_LIMIT);

// The same count kept across the pieces of a text that arrives a piece at a time, so that a text
// nested too deeply is refused as soon as its bytes show it, before the rest has come.
class JsonNestingScanner {
public:
    explicit JsonNestingScanner(std::size_t stop_after = JSON_NESTING_LIMIT) : stop_after_(stop_after) {}
    // Reads the next piece; false once the nesting has gone deeper than `stop_after` (it then
    // stays false and reads nothing more).
    bool feed(std::string_view piece);
    std::size_t deepest() const { return deepest_; }
    bool too_deep() const { return deepest_ > stop_after_; }

private:
    std::size_t stop_after_;
    std::size_t depth_ = 0;
    std::size_t deepest_ = 0;
    bool in_string_ = false;
    bool escaped_ = false;
};

enum class JsonReadError { none, too_deep, invalid };

// A plain sentence for the error, without library wording.
std::string json_read_error_text(JsonReadError error);

// The JSON library's own sentence on why `text` (within the nesting limit) is no JSON, e.g.
// "[json.exception.parse_error.101] parse error at line 1, column 12: ...", for a reader whose
// messages have always shown it; empty when the library reads it.
std::string json_library_error_text(std::string_view text);

// Parses JSON text whose nesting the caller has already found within `nesting_limit` (a reader
// that counted it as the bytes came); nullopt when it is no JSON. The fast reader builds the very
// value the JSON library's parser builds (a score copy is megabytes of text) and also takes the
// escapes of bytes that are no UTF-8; text it refuses goes to the library, which decides.
template <class Json = OrderedJson>
std::optional<Json> parse_json_document_of_checked_nesting(std::string_view text,
                                                           std::size_t nesting_limit = JSON_NESTING_LIMIT) {
    {
        std::string copy(text);
        Json built;
        nlohmann::detail::json_sax_dom_parser<Json> builder(built, false);
        if (fast_json_sax_parse_in_place(copy, builder, nesting_limit)) return built;
    }
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

// Parses outside JSON text: refuses nesting deeper than `nesting_limit` and invalid text, never
// throws.
template <class Json = OrderedJson>
std::optional<Json> parse_json_document(std::string_view text, JsonReadError* error = nullptr,
                                        std::size_t nesting_limit = JSON_NESTING_LIMIT) {
    if (error) *error = JsonReadError::none;
    if (json_nesting_depth(text, nesting_limit) > nesting_limit) {
        if (error) *error = JsonReadError::too_deep;
        return std::nullopt;
    }
    std::optional<Json> value = parse_json_document_of_checked_nesting<Json>(text, nesting_limit);
    if (!value && error) *error = JsonReadError::invalid;
    return value;
}

namespace json_detail {

template <class Json>
void write_value(std::string& out, const Json& value, int indent, int depth) {
    const auto line = [&](int level) {
        if (indent < 0) return;
        out += '\n';
        out.append(static_cast<std::size_t>(indent) * static_cast<std::size_t>(level), ' ');
    };
    if (value.is_string()) {
        append_json_string(out, value.template get_ref<const typename Json::string_t&>());
    } else if (value.is_object()) {
        if (value.empty()) {
            out += "{}";
            return;
        }
        out += '{';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ',';
            first = false;
            line(depth + 1);
            append_json_string(out, it.key());
            out += indent < 0 ? ":" : ": ";
            write_value(out, it.value(), indent, depth + 1);
        }
        line(depth);
        out += '}';
    } else if (value.is_array()) {
        if (value.empty()) {
            out += "[]";
            return;
        }
        out += '[';
        bool first = true;
        for (const Json& item : value) {
            if (!first) out += ',';
            first = false;
            line(depth + 1);
            write_value(out, item, indent, depth + 1);
        }
        line(depth);
        out += ']';
    } else {
        out += value.dump();
    }
}

}  // namespace json_detail

// The value's text as the JSON library writes it with ASCII output (`indent` < 0: on one line),
// except that a text holding bytes that are no UTF-8 (which the library refuses to write) keeps
// them as their surrogate escapes, which parse_json_document reads back.
template <class Json>
std::string dump_json_text(const Json& value, int indent = -1) {
    try {
        return value.dump(indent, ' ', true);
    } catch (const nlohmann::detail::type_error& error) {
        if (error.id != 316) throw;
    }
    std::string out;
    json_detail::write_value(out, value, indent, 0);
    return out;
}

// The readers and the writer are compiled once, in json_document.cpp, for the two kinds of
// document: they pull in the JSON library's whole parser and serializer, which every file that
// calls them would otherwise compile again.
#define ARVOLIN_JSON_DOCUMENT_FUNCTIONS(prefix, Json)                                                        \
    prefix template std::optional<Json> parse_json_document_of_checked_nesting<Json>(std::string_view,       \
                                                                                     std::size_t);           \
    prefix template std::optional<Json> parse_json_document<Json>(std::string_view, JsonReadError*, std::size_t); \
    prefix template std::string dump_json_text<Json>(const Json&, int);
ARVOLIN_JSON_DOCUMENT_FUNCTIONS(extern, OrderedJson)
ARVOLIN_JSON_DOCUMENT_FUNCTIONS(extern, nlohmann::json)

}  // namespace arvolin
