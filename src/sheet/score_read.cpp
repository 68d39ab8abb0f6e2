#include "sheet/score.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <simdjson.h>

#include "engine/json_document.h"
#include "engine/large_pages.h"
#include "sheet/sheet_file.h"
#include "sheet/score_fields.h"

namespace arvolin {

using namespace score_detail;

namespace {

// Score files are far smaller; larger ones are refused before they are read.
constexpr std::uintmax_t MAX_SCORE_FILE_SIZE = std::uintmax_t{256} << 20;
static_assert(TEXT_READ_ROOM >= simdjson::SIMDJSON_PADDING);

// Builds a score document as ordered JSON, except that each record of the top-level "notes" list
// becomes a ScoreNote as soon as it ends and is dropped from the JSON: a large score never exists
// as one JSON value. Anything but a list of records under "notes" leaves `usable` false, and the
// caller reads the text the plain way (whose errors it then reports).
class ScoreSax {
public:
    // With `flat_notes`, a note's own keys and values are gathered without building its object
    // (the nested values, its beams, are still built); a key given twice in a note then stops the
    // reading (a known key at once, an unknown one when the note ends: `usable` is false), and the
    // caller reads the text the other way.
    explicit ScoreSax(bool flat_notes = false) : flat_notes_(flat_notes) {}

    ScoreJson root;
    std::vector<ScoreNote> notes;
    std::vector<std::size_t> default_end;  // notes whose end tick waits for the resolution
    bool usable = true;

    // A scalar of the note being gathered is kept as it is, in its member.
    bool null() { return gathering() ? flat(ReadValue::Kind::null) : value(nullptr); }
    bool boolean(bool v) {
        if (!gathering()) return value(v);
        flat_value_->flag = v;
        return flat(ReadValue::Kind::boolean);
    }
    bool number_integer(ScoreJson::number_integer_t v) {
        if (!gathering()) return value(v);
        flat_value_->integer = v;
        return flat(ReadValue::Kind::integer);
    }
    bool number_unsigned(ScoreJson::number_unsigned_t v) {
        if (!gathering()) return value(v);
        flat_value_->unsigned_integer = v;
        return flat(ReadValue::Kind::unsigned_integer);
    }
    bool number_float(ScoreJson::number_float_t v, const std::string&) {
        if (!gathering()) return value(v);
        flat_value_->real = v;
        return flat(ReadValue::Kind::real);
    }
    bool string(std::string& v) { return value(std::move(v)); }
    // A note's own text stays where the reader put it (the text being read, or the reader's room),
    // which outlives the note's gathering.
    bool string_in_text(std::string_view v) {
        if (!gathering()) return value(std::string(v));
        flat_value_->text = v;
        return flat(ReadValue::Kind::text);
    }
    bool binary(ScoreJson::binary_t&) { return false; }
    bool start_object(std::size_t) {
        if (flat_notes_ && notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) {
            flat_count_ = 0;
            flat_known_ = 0;
            flat_next_ = 0;
            flat_unknown_ = 0;
            stack_.push_back(nullptr);  // the note being gathered
            return true;
        }
        nest();
        stack_.push_back(place(ScoreJson(ScoreJson::value_t::object)));
        return true;
    }
    bool key(std::string& k) {
        if (stack_.size() == 1) top_key_notes_ = k == "notes";
        slot_ = &(*stack_.back())[k];
        return true;
    }
    // A key that stays where it is in the text while the reading lasts (the fast reader's).
    bool key_in_text(std::string_view k) {
        if (stack_.back() == nullptr) return flat_key(k);
        if (stack_.size() == 1) top_key_notes_ = k == "notes";
        slot_ = &(*stack_.back())[std::string(k)];
        return true;
    }
    bool end_object() {
        const bool flat = stack_.back() == nullptr;
        stack_.pop_back();
        if (flat) {
            const FlatObject record(flat_.data(), flat_count_);
            if ((flat_known_ & (std::uint32_t{1} << END_TICK_INDEX)) == 0 || !safe_number(flat_[flat_end_].value)) {
                default_end.push_back(notes.size());
            }
            read_record(notes.emplace_back(), record, 0);
            // An unknown key given twice took one place among the note's unknown keys.
            if (notes.back().extra.size() != flat_unknown_) usable = false;
            return true;
        }
        if (notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) {
            ScoreJson& record = notes_list_->back();
            const auto end = record.find("end_tick");
            if (end == record.end() || !safe_number(*end)) default_end.push_back(notes.size());
            read_record(notes.emplace_back(), record, 0);
            notes_list_->get_ref<ScoreJson::array_t&>().pop_back();
        }
        return true;
    }
    bool start_array(std::size_t) {
        const bool notes_here = stack_.size() == 1 && top_key_notes_ && root.is_object();
        if (notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) usable = false;
        nest();
        ScoreJson* list = place(ScoreJson(ScoreJson::value_t::array));
        if (notes_here) {
            if (notes_list_) usable = false;  // "notes" given twice: the plain reading decides
            notes_list_ = list;
        }
        stack_.push_back(list);
        return true;
    }
    bool end_array() {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) { return false; }

    // The key a note being gathered most likely has next (its keys mostly come in the order a save
    // writes them), or none.
    std::string_view expected_key() const {
        if (!gathering() || flat_next_ >= NOTE_TABLE.keys.size()) return {};
        return NOTE_TABLE.keys[flat_next_];
    }

private:
    bool gathering() const { return !stack_.empty() && stack_.back() == nullptr; }
    bool flat(ReadValue::Kind kind) {
        flat_value_->kind = kind;
        return true;
    }
    // A nested value of the note being gathered is built as JSON in its member.
    void nest() {
        if (!gathering()) return;
        flat_value_->kind = ReadValue::Kind::nested;
        slot_ = &flat_value_->nested;
    }

    template <typename V>
    bool value(V&& v) {
        if (notes_list_ && stack_.size() == 2 && stack_.back() == notes_list_) usable = false;
        place(ScoreJson(std::forward<V>(v)));
        return true;
    }
    ScoreJson* place(ScoreJson&& v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        if (stack_.back() != nullptr && stack_.back()->is_array()) {
            stack_.back()->get_ref<ScoreJson::array_t&>().push_back(std::move(v));
            return &stack_.back()->back();
        }
        *slot_ = std::move(v);
        return slot_;
    }

    bool flat_key(std::string_view k) {
        // Keys mostly come in the order a save writes them.
        constexpr const auto& keys = NOTE_TABLE.keys;
        int index = flat_next_ < keys.size() && keys[flat_next_] == k
                        ? static_cast<int>(flat_next_)
                        : RecordKeys<keys.size()>::index_of(k, keys);
        if (index >= 0) flat_next_ = static_cast<std::size_t>(index) + 1;
        if (index >= 0) {
            const std::uint32_t bit = std::uint32_t{1} << index;
            if (flat_known_ & bit) return false;
            flat_known_ |= bit;
        } else {
            ++flat_unknown_;
        }
        if (flat_count_ == flat_.size()) flat_.emplace_back();
        FlatMember& member = flat_[flat_count_++];
        member.key = k;
        member.index = index;
        flat_value_ = &member.value;  // the value read next replaces what it held
        if (index == END_TICK_INDEX) flat_end_ = flat_count_ - 1;
        return true;
    }

    static constexpr int END_TICK_INDEX = NOTE_TABLE.index("end_tick");
    static_assert(NOTE_TABLE.size <= 32);

    std::vector<ScoreJson*> stack_;  // null: the note being gathered
    ScoreJson* slot_ = nullptr;
    ScoreJson* notes_list_ = nullptr;
    bool top_key_notes_ = false;
    bool flat_notes_ = false;
    std::vector<FlatMember> flat_;  // kept from note to note, so nested values keep their room
    ReadValue* flat_value_ = nullptr;
    std::size_t flat_count_ = 0;
    std::uint32_t flat_known_ = 0;
    std::size_t flat_end_ = 0;
    std::size_t flat_next_ = 0;
    std::size_t flat_unknown_ = 0;  // unknown keys of the note being gathered, repeats counted
};

// Drives a handler with the callbacks of nlohmann's SAX interface from simdjson's On-Demand
// reading of a text whose root is an object. It gives the very values nlohmann's parser gives (a
// whole number signed when it has a minus, unsigned when not, every other number a real; strings
// as strict UTF-8) and takes nothing nlohmann refuses. It may refuse more (a byte-order mark, the
// escape of a lone surrogate, a whole number beyond 64 bits, nesting deeper than `max_depth`, a
// root that is no object, a handler's refusal): the caller then reads the text with nlohmann.
template <typename Handler>
class OnDemandScoreWalk {
public:
    OnDemandScoreWalk(Handler& handler, std::size_t max_depth) : handler_(handler), max_depth_(max_depth) {}

    bool document(simdjson::ondemand::document& document) {
        simdjson::ondemand::object root;
        if (document.get_object().get(root) != simdjson::SUCCESS || !object(root, 1)) return false;
        // Nothing follows the root.
        return document.current_location().error() == simdjson::OUT_OF_BOUNDS;
    }

private:
    // The object at nesting level `depth` (the root's is 1).
    bool object(simdjson::ondemand::object& object, std::size_t depth) {
        if (!handler_.start_object(static_cast<std::size_t>(-1))) return false;
        for (auto member : object) {
            simdjson::ondemand::field field;
            if (std::move(member).get(field) != simdjson::SUCCESS) return false;
            // The key the handler expects next is compared as it stands (it needs no unescaping).
            std::string_view key = handler_.expected_key();
            if ((key.empty() || !field.key().unsafe_is_equal(key)) && field.unescaped_key().get(key) != simdjson::SUCCESS) {
                return false;
            }
            if (!handler_.key_in_text(key) || !value(field.value(), depth)) return false;
        }
        return handler_.end_object();
    }
    bool array(simdjson::ondemand::array& array, std::size_t depth) {
        if (!handler_.start_array(static_cast<std::size_t>(-1))) return false;
        for (auto item : array) {
            simdjson::ondemand::value v;
            if (std::move(item).get(v) != simdjson::SUCCESS || !value(v, depth)) return false;
        }
        return handler_.end_array();
    }
    // A value inside an array or object at level `depth`.
    bool value(simdjson::ondemand::value v, std::size_t depth) {
        using Type = simdjson::ondemand::json_type;
        Type type{};
        if (v.type().get(type) != simdjson::SUCCESS) return false;
        switch (type) {
        case Type::object: {
            simdjson::ondemand::object o;
            return depth < max_depth_ && v.get_object().get(o) == simdjson::SUCCESS && object(o, depth + 1);
        }
        case Type::array: {
            simdjson::ondemand::array a;
            return depth < max_depth_ && v.get_array().get(a) == simdjson::SUCCESS && array(a, depth + 1);
        }
        case Type::string: {
            // The text stays in the parser's room while the reading lasts.
            std::string_view text;
            return v.get_string().get(text) == simdjson::SUCCESS && handler_.string_in_text(text);
        }
        case Type::number: return number(v);
        case Type::boolean: {
            bool flag = false;
            return v.get_bool().get(flag) == simdjson::SUCCESS && handler_.boolean(flag);
        }
        case Type::null: {
            bool null = false;
            return v.is_null().get(null) == simdjson::SUCCESS && null && handler_.null();
        }
        }
        return false;
    }
    // The number's kind is looked at first and the number then read as that kind: get_number()
    // gives 0 for a real of twenty digits or more, get_double() its value.
    bool number(simdjson::ondemand::value& v) {
        using Kind = simdjson::ondemand::number_type;
        const bool minus = v.is_negative();
        const std::string_view raw = v.raw_json_token();
        Kind kind{};
        if (v.get_number_type().get(kind) != simdjson::SUCCESS) return false;
        if (kind == Kind::signed_integer) {
            std::int64_t whole = 0;
            if (v.get_int64().get(whole) != simdjson::SUCCESS) return false;
            return minus ? handler_.number_integer(whole) : handler_.number_unsigned(static_cast<std::uint64_t>(whole));
        }
        if (kind == Kind::unsigned_integer) {
            std::uint64_t whole = 0;
            return v.get_uint64().get(whole) == simdjson::SUCCESS && handler_.number_unsigned(whole);
        }
        // A real must be written as one: a whole number nlohmann reads as a real is left to it.
        double real = 0.0;
        if (raw.find_first_of(".eE") == std::string_view::npos || v.get_double().get(real) != simdjson::SUCCESS ||
            !std::isfinite(real)) {
            return false;
        }
        return handler_.number_float(real, no_text_);
    }

    Handler& handler_;
    std::size_t max_depth_;
    const std::string no_text_;  // the number's text, which the handlers do not use
};

ArvolinScore score_from_document(const ScoreJson& document, const std::filesystem::path& filename) {
    if (!is_arvolin_score_json(document)) throw ScoreError("Not an Arvolin score file: " + filename.string());
    return score_from_json(document);
}

}  // namespace

ArvolinScore load_arvolin_score(const std::filesystem::path& filename) { return load_arvolin_score(filename, {}); }

ArvolinScore load_arvolin_score(const std::filesystem::path& filename,
                                const std::function<void(std::string_view)>& read_text) {
    auto finished = [&](ScoreSax& sax) {
        ArvolinScore score = score_from_document(sax.root, filename);
        const int tpb = score_ticks_per_beat(score);
        for (std::size_t i : sax.default_end) {
            ScoreNote& n = sax.notes[i];
            n.end_tick = std::max<std::int64_t>(0, n.start_tick) + tpb;
        }
        score.notes = std::move(sax.notes);
        return score;
    };
    std::string why;
    bool parsed = false;
    {
        LargeText large;
        const FileReadStatus read = read_regular_file_text(filename, &large, &why, MAX_SCORE_FILE_SIZE);
        if (read == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
        if (read != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
        if (read_text) read_text(std::string_view(large.data(), large.size()));

        // The text is parsed once: notes become records while it is read. The fast reader gives the
        // same events as nlohmann's; a file it refuses (or one that is no list of notes) is read again
        // and parsed by nlohmann, which decides and reports as before.
        const std::size_t size = large.size();
        large.resize(size + simdjson::SIMDJSON_PADDING, ' ');  // within the room the read left
        ScoreSax sax(true);
        sax.notes.reserve(size / 640);  // about the size of a note in a saved score
        prepare_large_fill(sax.notes.data(), sax.notes.capacity() * sizeof(ScoreNote));
        simdjson::ondemand::parser parser;
        simdjson::ondemand::document document;
        if (parser.iterate(large.data(), size, large.size()).get(document) == simdjson::SUCCESS &&
            OnDemandScoreWalk(sax, JSON_NESTING_LIMIT).document(document)) {
            if (sax.usable && sax.root.is_object()) return finished(sax);
            parsed = true;
        }
    }
    std::string text;
    const FileReadStatus again = read_regular_file_text(filename, &text, &why, MAX_SCORE_FILE_SIZE);
    if (again == FileReadStatus::too_large) throw ScoreError("Score file is too large: " + filename.string());
    if (again != FileReadStatus::ok) throw ScoreError("Cannot read score file " + filename.string() + ": " + why);
    if (!parsed) {
        if (json_nesting_depth(text) > JSON_NESTING_LIMIT) {
            throw ScoreError("Cannot read score file " + filename.string() + ": " +
                             json_read_error_text(JsonReadError::too_deep));
        }
        ScoreSax sax;
        if (ScoreJson::sax_parse(text, &sax) && sax.usable && sax.root.is_object()) return finished(sax);
    }
    JsonReadError error = JsonReadError::none;
    std::optional<ScoreJson> document = parse_json_document(text, &error);
    if (!document) throw ScoreError("Cannot read score file " + filename.string() + ": " + json_read_error_text(error));
    return score_from_document(*document, filename);
}

}  // namespace arvolin
