// The one reader of score documents: a handler of a JSON reader's events (RapidJSON's over a file's
// text, or a walk over a JSON value) that the field tables drive, each record read straight into
// its place: its known keys gathered, its lists read into its members as they come, its unknown
// keys into `extra`. Used by score_read.cpp and score.cpp only.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fast_json.h"
#include "engine/large_pages.h"
#include "sheet/score.h"
#include "sheet/score_fields.h"

namespace arvolin::score_detail {

class ScoreReader {
public:
    // Reads into `score`, as default-constructed. `text_size`, when known, sizes the list of notes.
    // From a text, its texts are checked and their surrogate escapes of bytes given back here (see
    // fast_json_text); a JSON value's texts are taken as they are.
    enum class Source { text, value };
    static constexpr bool CHECKS_OWN_TEXTS = true;
    explicit ScoreReader(ArvolinScore& score, Source source, std::size_t text_size = 0)
        : score_(score), note_room_(text_size / 640),  // about the size of a note in a saved score
          check_texts_(source == Source::text) {}

    // The events of one JSON document, in the form fast_json's adapter gives them. The value of a
    // known key goes straight to its place among its record's values.
    bool null() {
        if (ReadValue* v = known_value()) {
            v->kind = ReadValue::Kind::null;
            return true;
        }
        return scalar(ReadValue{});
    }
    bool boolean(bool b) {
        ReadValue value;
        ReadValue* v = known_value();
        if (!v) v = &value;
        v->kind = ReadValue::Kind::boolean;
        v->flag = b;
        return v != &value || scalar(value);
    }
    bool number_integer(std::int64_t i) {
        ReadValue value;
        ReadValue* v = known_value();
        if (!v) v = &value;
        v->kind = ReadValue::Kind::integer;
        v->integer = i;
        return v != &value || scalar(value);
    }
    bool number_unsigned(std::uint64_t u) {
        ReadValue value;
        ReadValue* v = known_value();
        if (!v) v = &value;
        v->kind = ReadValue::Kind::unsigned_integer;
        v->unsigned_integer = u;
        return v != &value || scalar(value);
    }
    bool number_float(double d) {
        ReadValue value;
        ReadValue* v = known_value();
        if (!v) v = &value;
        v->kind = ReadValue::Kind::real;
        v->real = d;
        return v != &value || scalar(value);
    }
    // Texts and keys stay where they stand while the document is read.
    bool string_in_text(std::string_view t) {
        if (ReadValue* v = known_value()) {
            v->kind = ReadValue::Kind::text;
            v->text = t;  // checked when its record ends
            return true;
        }
        if (!checked(t)) return false;
        ReadValue value;
        value.kind = ReadValue::Kind::text;
        value.text = t;
        return scalar(value);
    }
    bool key_in_text(std::string_view k);
    bool start_object(std::size_t) {
        value_ = nullptr;
        return nested(false);
    }
    bool start_array(std::size_t) {
        value_ = nullptr;
        return nested(true);
    }
    bool end_object();
    bool end_array() {
        frames_.pop_back();
        return true;
    }

    // After the events of a whole document: whether it was an object whose "format" names a
    // score, and the first refusal its fields called for (thrown).
    bool read_a_score() const { return is_score_; }
    void throw_refusal() const {
        if (error_) throw ScoreError(*error_);
    }

    // Told by the field readers (see read_field).
    void refuse(std::string text) {
        std::optional<std::string>& slot = finishing_score_ ? error_ : nested_error_[static_cast<std::size_t>(top_field_)];
        if (!slot) slot = std::move(text);
    }
    void end_falls_back() { default_end_.push_back(item_); }
    template <typename Record>
    void field_read(int index) {
        // A refusal inside a list counts where the list stands among the score's fields.
        if constexpr (std::is_same_v<Record, ArvolinScore>) {
            const std::optional<std::string>& nested = nested_error_[static_cast<std::size_t>(index)];
            if (!error_ && nested) error_ = nested;
        }
    }
    void notes_read(ArvolinScore& score) {
        const int tpb = score_ticks_per_beat(score);
        for (const std::size_t i : default_end_) {
            ScoreNote& n = score.notes[i];
            n.end_tick = kinds::EndTick::fallback(n, tpb);
        }
    }

private:
    // What takes the events of an object or list.
    struct Sink {
        virtual ~Sink() = default;
        const void* kind = nullptr;  // the type below it is, to reuse it
    };
    struct RecordSink : Sink {
        virtual bool key(ScoreReader& reader, std::string_view name) = 0;
        virtual void scalar(const ReadValue& value) = 0;
        virtual void nested(ScoreReader& reader, bool list) = 0;
        virtual bool end(ScoreReader& reader) = 0;
    };
    struct ListSink : Sink {
        virtual void item(ScoreReader& reader) = 0;  // an object in the list
        ReadValue* slot = nullptr;  // the list's value among its record's: told of entries that are no record
    };

    // A note is a record read through its own type, not its sink's, as most events are a note's.
    enum class Place : std::uint8_t { record, note, records, json, skip };
    struct Frame {
        Place place = Place::skip;
        RecordSink* record = nullptr;
        ListSink* list = nullptr;
        ScoreJson* json = nullptr;  // the value being built
        std::string_view key;  // in an object being built, the key whose value comes next
        std::size_t item = 0;  // a record of a list: its place there

        static Frame skip() { return {}; }
        static Frame of_record(RecordSink* sink, std::size_t item = 0, Place place = Place::record) {
            Frame f;
            f.place = place;
            f.record = sink;
            f.item = item;
            return f;
        }
        static Frame of_list(ListSink* sink) {
            Frame f;
            f.place = Place::records;
            f.list = sink;
            return f;
        }
        static Frame of_json(ScoreJson* value) {
            Frame f;
            f.place = Place::json;
            f.json = value;
            return f;
        }
    };

    template <typename Record>
    class RecordReading;
    template <typename Item>
    class ListReading;

    // The sink of the given type for the frame at `depth`, made once and reused from object to
    // object (it keeps its room), so that reading a note allocates nothing of its own.
    template <typename S>
    S& sink_at(std::size_t depth) {
        static const char kind = 0;
        if (pool_.size() <= depth) pool_.resize(depth + 1);
        std::unique_ptr<Sink>& held = pool_[depth];
        if (!held || held->kind != &kind) {
            held = std::make_unique<S>();
            held->kind = &kind;
        }
        return static_cast<S&>(*held);
    }

    // A text met from a text, checked (and given its bytes back) where it stands; false when it is
    // no text, which ends the reading.
    bool checked(std::string_view& t) const {
        if (!check_texts_) return true;
        const std::string_view c = fast_json_text(const_cast<char*>(t.data()), t.size());
        if (c.data() == nullptr) return false;
        t = c;
        return true;
    }
    bool checked(ReadValue& v) const { return !v.is_string() || checked(v.text); }
    // The place of the value of the known key just read (once).
    [[gnu::always_inline]] ReadValue* known_value() {
        ReadValue* v = value_;
        value_ = nullptr;
        return v;
    }
    bool scalar(const ReadValue& value) {
        if (frames_.empty()) return true;  // a document that is no object
        Frame& top = frames_.back();
        switch (top.place) {
        case Place::record:
        case Place::note: top.record->scalar(value); break;
        case Place::records: top.list->slot->flag = true; break;
        case Place::json: add(top, value.json()); break;
        case Place::skip: break;
        }
        return true;
    }
    bool nested(bool list);
    // A key of an object that is no note.
    [[gnu::noinline]] bool other_key(std::string_view k) {
        Frame& top = frames_.back();
        if (top.place == Place::record) return top.record->key(*this, k);
        if (!checked(k)) return false;
        if (top.place == Place::json) top.key = k;
        return true;
    }
    // A value in the JSON value being built, as the JSON library's reader places it (a key given
    // again keeps its place and takes the new value).
    static ScoreJson& add(Frame& frame, ScoreJson&& value) {
        if (frame.json->is_array()) {
            frame.json->push_back(std::move(value));
            return frame.json->back();
        }
        ScoreJson& slot = (*frame.json)[std::string(frame.key)];
        slot = std::move(value);
        return slot;
    }

    ArvolinScore& score_;
    std::size_t note_room_;
    bool check_texts_;
    std::vector<Frame> frames_;
    std::vector<std::unique_ptr<Sink>> pool_;  // by depth
    ReadValue* value_ = nullptr;  // see known_value
    std::size_t item_ = 0;  // the record being finished: its place in its list
    std::vector<std::size_t> default_end_;  // notes whose end waits for the score's resolution
    int top_field_ = 0;  // the score's field being read
    bool finishing_score_ = false;
    bool is_score_ = false;
    std::optional<std::string> error_;
    std::array<std::optional<std::string>, SCORE_TABLE.size> nested_error_;
};

template <typename Record>
class ScoreReader::RecordReading final : public RecordSink {
public:
    void start(Record& r) {
        record_ = &r;
        k_.clear();
    }
    // The next key in the table's order, met for the first time while the keys so far came in
    // that order (nearly every key of a saved note): taken on a short path, else false.
    [[gnu::always_inline]] bool next_key(ScoreReader& reader, std::string_view name) {
        const int i = k_.next_in_order(name, TABLE.keys);
        if (i < 0) return false;
        pending_ = i;
        reader.value_ = &k_.values[i];
        return true;
    }
    [[gnu::noinline]] bool key(ScoreReader& reader, std::string_view name) override {
        pending_ = k_.index_of(name, TABLE.keys);
        if (pending_ < 0) return unknown_key(reader, name);
        const std::uint64_t bit = std::uint64_t{1} << pending_;
        if (!(k_.present & bit)) {
            k_.present |= bit;
            k_.add(name, pending_, TABLE.keys);
        } else if (!reader.checked(k_.values[pending_])) {
            return false;  // a key given again: its first value must be a text too
        }
        reader.value_ = &k_.values[pending_];
        if constexpr (std::is_same_v<Record, ArvolinScore>) {
            // A key given again: what its first value refused no longer counts.
            reader.top_field_ = pending_;
            reader.nested_error_[static_cast<std::size_t>(pending_)].reset();
        }
        return true;
    }
    void scalar(const ReadValue& value) override {
        if (pending_ >= 0) {
            k_.values[pending_] = value;
        } else {
            *pending_extra_ = value.json();
        }
    }
    void nested(ScoreReader& reader, bool list) override {
        if (pending_ < 0) {
            *pending_extra_ = list ? ScoreJson::array() : ScoreJson::object();
            reader.frames_.push_back(Frame::of_json(pending_extra_));
            return;
        }
        ReadValue& slot = k_.values[pending_];
        slot.kind = ReadValue::Kind::nested;
        bool read = false;
        if (list) {
            at_field(TABLE, pending_, [&](const auto& f) {
                using Kind = typename std::remove_cvref_t<decltype(f)>::kind_type;
                if constexpr (std::is_same_v<Kind, kinds::Records> || std::is_same_v<Kind, kinds::Notes>) {
                    using Item = typename std::remove_cvref_t<decltype(record_->*f.member)>::value_type;
                    slot.kind = ReadValue::Kind::list;
                    slot.flag = false;
                    ListReading<Item>& items = reader.sink_at<ListReading<Item>>(reader.frames_.size());
                    items.start(reader, record_->*f.member, slot);
                    reader.frames_.push_back(Frame::of_list(&items));
                    read = true;
                }
            });
        }
        if (!read) reader.frames_.push_back(Frame::skip());  // only its kind counts
    }
    // Kept out of the reader's loop over an object's members, which it would crowd.
    [[gnu::noinline]] bool end(ScoreReader& reader) override {
        for (int i = 0; i < static_cast<int>(TABLE.size); ++i) {
            if (k_.has(i) && !reader.checked(k_.values[i])) return false;
        }
        if constexpr (std::is_same_v<Record, ArvolinScore>) {
            const ReadValue& format = k_[TABLE.index("format")];
            reader.is_score_ = format.is_string() && format.text == ARVOLIN_SCORE_FORMAT;
            reader.finishing_score_ = true;
        }
        read_record(*record_, k_, reader);
        return true;
    }

private:
    [[gnu::noinline]] bool unknown_key(ScoreReader& reader, std::string_view name) {
        if (!reader.checked(name)) return false;
        ScoreJson& extra = record_->extra;
        const std::size_t before = extra.is_object() ? extra.size() : 0;
        pending_extra_ = &extra[std::string(name)];
        if (extra.size() != before) k_.add(name, -1, TABLE.keys);
        return true;
    }

    static constexpr const auto& TABLE = table_for<Record>();
    Record* record_ = nullptr;
    GatheredKeys<TABLE.size> k_;
    int pending_ = -1;  // the index of the key whose value comes next, -1 for an unknown key
    ScoreJson* pending_extra_ = nullptr;  // the unknown key's place in `extra`
};

template <typename Item>
class ScoreReader::ListReading final : public ListSink {
public:
    void start(ScoreReader& reader, std::vector<Item>& items, ReadValue& value) {
        items_ = &items;
        slot = &value;
        items.clear();  // a key given again: its last list counts
        if constexpr (std::is_same_v<Item, ScoreNote>) {
            reader.default_end_.clear();
            if (items.capacity() < reader.note_room_) {
                items.reserve(reader.note_room_);
                prepare_large_fill(items.data(), items.capacity() * sizeof(ScoreNote));
            }
        }
    }
    void item(ScoreReader& reader) override {
        Item& r = items_->emplace_back();
        RecordReading<Item>& reading = reader.sink_at<RecordReading<Item>>(reader.frames_.size());
        reading.start(r);
        constexpr Place place = std::is_same_v<Item, ScoreNote> ? Place::note : Place::record;
        reader.frames_.push_back(Frame::of_record(&reading, items_->size() - 1, place));
    }

private:
    std::vector<Item>* items_ = nullptr;
};

inline bool ScoreReader::nested(bool list) {
    if (frames_.empty()) {
        if (list) {
            frames_.push_back(Frame::skip());
            return true;
        }
        RecordReading<ArvolinScore>& root = sink_at<RecordReading<ArvolinScore>>(0);
        root.start(score_);
        frames_.push_back(Frame::of_record(&root));
        return true;
    }
    Frame& top = frames_.back();
    switch (top.place) {
    case Place::record: top.record->nested(*this, list); break;
    case Place::note: static_cast<RecordReading<ScoreNote>*>(top.record)->nested(*this, list); break;
    case Place::records:
        if (list) {
            top.list->slot->flag = true;
            frames_.push_back(Frame::skip());
        } else {
            top.list->item(*this);
        }
        break;
    case Place::json: {
        ScoreJson& child = add(top, list ? ScoreJson::array() : ScoreJson::object());
        frames_.push_back(Frame::of_json(&child));
        break;
    }
    case Place::skip: frames_.push_back(Frame::skip()); break;
    }
    return true;
}

inline bool ScoreReader::key_in_text(std::string_view k) {
    const Frame& top = frames_.back();
    // A known key needs no check.
    if (top.place == Place::note) {
        auto* note = static_cast<RecordReading<ScoreNote>*>(top.record);
        return note->next_key(*this, k) || note->key(*this, k);
    }
    return other_key(k);
}

inline bool ScoreReader::end_object() {
    Frame& top = frames_.back();
    bool read = true;
    if (top.place == Place::note) {
        item_ = top.item;
        read = static_cast<RecordReading<ScoreNote>*>(top.record)->end(*this);
    } else if (top.place == Place::record) {
        item_ = top.item;
        read = top.record->end(*this);
    }
    frames_.pop_back();
    return read;
}

}  // namespace arvolin::score_detail
