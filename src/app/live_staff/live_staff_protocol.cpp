/*
 * Turns notes, beat markers and track colours into the lists and maps of a window message and back
 * again, and builds the events a staff window sends. Writers and readers share no field names for
 * the parts of an entry, only positions, so a change of order must be made in both. The list and
 * map readers accept a null pointer and then return an empty result. They drop a malformed entry
 * and go on with the next, so one bad note does not cost the song.
 */
#include "app/live_staff/live_staff_protocol.h"

#include <algorithm>
#include <cmath>
#include <utility>

#include "render/canvas.h"

namespace arvolin {

// For a note of neither hand the eighth value stays default-constructed; the reader finds it equal
// to neither hand's text and gives NoteHand::none.
MessageValue note_to_message(const PlayerNote& note) {
    MessageValue hand;
    if (note.hand == NoteHand::left) hand = MessageValue(staff_field::LEFT_HAND);
    if (note.hand == NoteHand::right) hand = MessageValue(staff_field::RIGHT_HAND);
    return MessageValue(MessageList{note.note, note.start, note.end, note.start_tick, note.end_tick,
                                    note.velocity, note.track_index, hand});
}

// Key, start and end must be numbers and seven fields must be there; the hand, the eighth, may be
// missing.
std::optional<PlayerNote> note_from_message(const MessageValue& value) {
    const MessageList* fields = value.list();
    if (!fields || fields->size() < 7) return std::nullopt;
    const MessageList& f = *fields;
    if (!f[0].is_number() || !f[1].is_number() || !f[2].is_number()) return std::nullopt;
    PlayerNote note;
    // Clamped while still 64 bits wide, then narrowed: 300 becomes 127, and a huge value cannot
    // wrap round into a valid key.
    note.note = static_cast<int>(std::clamp<std::int64_t>(f[0].as_int(0), 0, 127));
    note.start = f[1].as_double(0.0);
    note.end = f[2].as_double(note.start);
    // A NaN start would also break the ordering that the sort in notes_from_message relies on.
    if (!std::isfinite(note.start) || !std::isfinite(note.end)) return std::nullopt;
    // An end before its start gives a note of no length: 2.0 to 1.5 becomes 2.0 to 2.0.
    note.end = std::max(note.end, note.start);
    note.start_tick = f[3].as_int(0);
    note.end_tick = f[4].as_int(note.start_tick);
    note.velocity = static_cast<int>(std::clamp<std::int64_t>(f[5].as_int(100), 1, 127));
    // The same track range that track_colors_from_message accepts as keys.
    note.track_index = static_cast<int>(std::clamp<std::int64_t>(f[6].as_int(0), 0, 65535));
    if (f.size() > 7) {
        const std::string hand = f[7].as_string();
        note.hand = hand == staff_field::LEFT_HAND ? NoteHand::left : hand == staff_field::RIGHT_HAND ? NoteHand::right : NoteHand::none;
    }
    return note;
}

MessageList notes_to_message(const NoteList& notes) {
    MessageList list;
    list.reserve(notes.size());
    for (const PlayerNote& note : notes) list.push_back(note_to_message(note));
    return list;
}

NoteList notes_from_message(const MessageValue* value) {
    NoteList notes;
    const MessageList* list = value ? value->list() : nullptr;
    if (!list) return notes;
    notes.reserve(list->size());
    for (const MessageValue& entry : *list) {
        if (auto note = note_from_message(entry)) notes.push_back(*note);
    }
    // Sorted as the reader sorts: start, then track, then key.
    std::stable_sort(notes.begin(), notes.end(), [](const PlayerNote& a, const PlayerNote& b) {
        // Comparing the starts exactly is sound because note_from_message lets no NaN through.
        // Notes equal in start, track and key keep the order they had in the message, as the sort
        // is stable.
        if (a.start != b.start) return a.start < b.start;
        if (a.track_index != b.track_index) return a.track_index < b.track_index;
        return a.note < b.note;
    });
    return notes;
}

MessageList beat_markers_to_message(const std::vector<BeatMarker>& markers) {
    MessageList list;
    list.reserve(markers.size());
    for (const BeatMarker& m : markers) {
        list.emplace_back(MessageList{m.time, m.measure, m.beat, m.numerator, m.denominator, m.is_measure});
    }
    return list;
}

std::vector<BeatMarker> beat_markers_from_message(const MessageValue* value) {
    std::vector<BeatMarker> markers;
    const MessageList* list = value ? value->list() : nullptr;
    if (!list) return markers;
    markers.reserve(list->size());
    for (const MessageValue& entry : *list) {
        const MessageList* f = entry.list();
        // Only the time has to be a number; the later fields are read with a fallback.
        if (!f || f->size() < 6 || !(*f)[0].is_number()) continue;
        BeatMarker m;
        m.time = (*f)[0].as_double();
        if (!std::isfinite(m.time)) continue;
        m.measure = static_cast<int>((*f)[1].as_int(1));
        m.beat = static_cast<int>((*f)[2].as_int(1));
        // Neither part of the time signature can come out as zero, whatever was sent.
        m.numerator = static_cast<int>(std::clamp<std::int64_t>((*f)[3].as_int(4), 1, 255));
        m.denominator = static_cast<int>(std::clamp<std::int64_t>((*f)[4].as_int(4), 1, 256));
        // The fallback takes beat 1 as the start of a measure.
        m.is_measure = (*f)[5].as_bool(m.beat == 1);
        markers.push_back(m);
    }
    return markers;
}

MessageMap track_colors_to_message(const TrackColorMap& colors) {
    MessageMap map;
    for (const auto& [track, color] : colors) {
        map.emplace(MessageKey(static_cast<std::int64_t>(track)), MessageValue(MessageList{color.r, color.g, color.b}));
    }
    return map;
}

TrackColorMap track_colors_from_message(const MessageValue* value) {
    TrackColorMap colors;
    const MessageMap* map = value ? value->map() : nullptr;
    if (!map) return colors;
    for (const auto& [key, entry] : *map) {
        const std::int64_t* track = std::get_if<std::int64_t>(&key);
        const MessageList* rgb = entry.list();
        // The track is checked at full width, before the cast to int below; a key of another type
        // gave a null pointer and is skipped here.
        if (!track || !rgb || rgb->size() < 3 || *track < 0 || *track > 65535) continue;
        colors[static_cast<int>(*track)] = Rgb{clamp_component(static_cast<int>((*rgb)[0].as_int())),
                                               clamp_component(static_cast<int>((*rgb)[1].as_int())),
                                               clamp_component(static_cast<int>((*rgb)[2].as_int()))};
    }
    return colors;
}

// ---- messages as their senders put them ----------------------------------------------------------

WindowMessage staff_start_command() { return WindowMessage(STAFF_MESSAGES.name(StaffMessage::start)); }

WindowMessage staff_value_event(StaffMessage kind, MessageValue value) {
    return WindowMessage(STAFF_MESSAGES.name(kind), {{staff_field::VALUE, std::move(value)}});
}

WindowMessage staff_dock_event() { return WindowMessage(STAFF_MESSAGES.name(StaffMessage::dock)); }
WindowMessage staff_closed_event() { return WindowMessage(STAFF_MESSAGES.name(StaffMessage::closed)); }

}  // namespace arvolin
