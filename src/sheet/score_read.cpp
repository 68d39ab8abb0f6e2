#include "sheet/score.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fast_json.h"
#include "engine/json_document.h"
#include "engine/large_pages.h"
#include "sheet/sheet_file.h"
#include "sheet/score_fields.h"
#include "sheet/score_saved_notes.h"

namespace arvolin {

using namespace score_detail;

namespace {

// Score files are far smaller; larger ones are refused before they are read.
constexpr std::uintmax_t MAX_SCORE_FILE_SIZE = std::uintmax_t{256} << 20;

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
    // A note's own text stays where it stands in the text being read, which outlives the note's
    // gathering.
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

// The document read with its notes straight when it is a saved score (see SavedNotesReader), or
// nothing when it is not, or when its other parts are not read by the general reading (which
// then reads the whole document as before).
template <typename Finish>
std::optional<ArvolinScore> read_saved_score(const char* text, std::size_t size, Finish finished) {
    SavedNotesReader reader(text, size);
    if (!reader.find_notes()) return std::nullopt;
    const char* list = reader.at();  // just past the "["
    std::vector<ScoreNote> notes;
    notes.reserve(size / 640);  // about the size of a note in a saved score
    prepare_large_fill(notes.data(), notes.capacity() * sizeof(ScoreNote));
    if (!reader.read_notes(notes)) return std::nullopt;
    // The rest of the document, with an empty list of notes.
    std::string rest;
    rest.reserve(static_cast<std::size_t>(list - text) + static_cast<std::size_t>(text + size - reader.at()) + 1);
    rest.append(text, list);
    rest.append(reader.at(), text + size);
    const std::size_t rest_size = rest.size();
    rest.push_back('\0');
    ScoreSax sax(true);
    if (!fast_json_sax_parse_in_place(rest.data(), rest_size, sax, JSON_NESTING_LIMIT) || !sax.usable ||
        !sax.root.is_object() || !sax.notes.empty()) {
        return std::nullopt;
    }
    ArvolinScore score = finished(sax);
    score.notes = std::move(notes);
    return score;
}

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
        if (std::optional<ArvolinScore> saved = read_saved_score(large.data(), large.size(), finished)) {
            return std::move(*saved);
        }

        // The text is parsed once: notes become records while it is read. The fast reader gives the
        // same events as nlohmann's; a file it refuses (or one that is no list of notes) is read again
        // and parsed by nlohmann, which decides and reports as before.
        ScoreSax sax(true);
        sax.notes.reserve(large.size() / 640);  // about the size of a note in a saved score
        prepare_large_fill(sax.notes.data(), sax.notes.capacity() * sizeof(ScoreNote));
        const std::size_t size = large.size();
        large.push_back('\0');
        if (fast_json_sax_parse_in_place(large.data(), size, sax, JSON_NESTING_LIMIT)) {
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
