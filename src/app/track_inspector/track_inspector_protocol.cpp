/*
 * Turns the inspector's start-up data, commands and events into WindowMessages and back, as encode
 * and decode pairs that must agree on field names and value shapes. The two directions are not
 * equally strict: encoders write what they are given, while the start-up decoder clamps or
 * normalises values so that the result can be used directly. Command and event decoders pass most
 * numbers and texts on as sent, which leaves range checks to whoever applies them. The helpers at
 * the top hold the shared rules for track keys, colours and presets. No function here keeps state
 * between calls, so they can be called in any order.
 */
#include "app/track_inspector/track_inspector_protocol.h"

#include <algorithm>
#include <array>
#include <limits>
#include <utility>

#include "app/track_inspector/track_inspector.h"
#include "engine/pitch.h"

namespace arvolin {

namespace {

namespace field = inspector_field;

// Clamps while the value is still 64 bits wide, because narrowing first could wrap a huge number
// into the valid range. With the limits 0 and 127, 4294967296 gives 127, where a plain cast to int
// would give 0. Needs low <= high.
int clamp_to_int(std::int64_t value, int low = std::numeric_limits<int>::min(),
                 int high = std::numeric_limits<int>::max()) {
    return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

// Makes the text form of a key, used for named fields. Track maps use the std::int64_t form
// instead, and track_index_of tells the two apart.
MessageKey text_key(const char* name) { return MessageKey(std::string(name)); }

// The track index a map key names: a number, or a decimal text of at most `max_digits` digits;
// none outside 0..max_index.
std::optional<int> track_index_of(const MessageKey& key, std::size_t max_digits, std::int64_t max_index) {
    // Both key forms end in this 64-bit value, so the range check at the end covers numbers and
    // texts alike.
    std::int64_t index = -1;
    if (const auto* number = std::get_if<std::int64_t>(&key)) {
        index = *number;
    } else {
        const std::string& text = std::get<std::string>(key);
        // The empty test has to be there because all_of is true for an empty text, and stoll would
        // then throw. Signs, spaces and points are refused too, while leading zeros pass: "007"
        // names track 7.
        if (text.empty() || text.size() > max_digits ||
            !std::all_of(text.begin(), text.end(), [](unsigned char c) { return c >= '0' && c <= '9'; })) {
            return std::nullopt;
        }
        // Cannot overflow as long as max_digits stays at 18 or below; the callers here pass 9 and
        // 5.
        index = std::stoll(text);
    }
    if (index < 0 || index > max_index) return std::nullopt;
    // Loses nothing only because callers keep max_index within the range of int.
    return static_cast<int>(index);
}

// Every (index, value) of a start-up track map; keys that are no track index are skipped.
template <typename Visit>
void for_each_track_entry(const MessageValue& map, Visit visit) {
    // A value that is not a map counts as an empty one, so a missing or mistyped field leaves the
    // track settings empty.
    const MessageMap* entries = map.map();
    if (!entries) return;
    for (const auto& [key, value] : *entries) {
        // Nine digits reach 999999999, which still fits an int; number keys may go up to the int
        // maximum. The keys 7 and "7" both give index 7, and since the visitors assign by index,
        // the one visited later wins.
        if (const auto index = track_index_of(key, 9, std::numeric_limits<int>::max())) visit(*index, value);
    }
}

MessageValue color_value(const Rgb& c) { return MessageList{c.r, c.g, c.b}; }

// Three numbers, clamped to 0-255 (NaN as 0); none for anything else.
std::optional<Rgb> components_of(const MessageValue& value) {
    const MessageList* list = value.list();
    // One element that is not a number rejects the whole colour, so a caller never gets a
    // half-read one.
    if (!list || list->size() != 3 ||
        !std::all_of(list->begin(), list->end(), [](const MessageValue& v) { return v.is_number(); })) {
        return std::nullopt;
    }
    auto component = [](const MessageValue& v) {
        const double d = v.as_double();
        // NaN is the one value that differs from itself. It has to be caught here because clamp
        // would let it through, and converting NaN to int is undefined.
        if (!(d == d)) return 0;
        // Clamping comes before the cast since a double outside the int range cannot be converted
        // safely. Fractions are cut off, not rounded: 127.9 gives 127, and 300 gives 255.
        return static_cast<int>(std::clamp(d, 0.0, 255.0));
    };
    return Rgb{component((*list)[0]), component((*list)[1]), component((*list)[2])};
}

// A start-up colour: three numbers or "#RRGGBB"; anything else gives the palette's.
Rgb color_from_value(const MessageValue& value, int index) {
    // Only colours sent as numbers go through normalize_track_color; a parsed hex text is returned
    // as it is. The index is needed for both the normalising and the palette fallback.
    if (const std::optional<Rgb> color = components_of(value)) return normalize_track_color(*color, index);
    if (value.is_string()) {
        if (auto parsed = parse_hex_color(value.as_string())) return *parsed;
    }
    return default_track_color(index);
}

MessageValue preset_value(const SoundFontPreset& preset) {
    return MessageMap{{text_key(field::BANK), preset.bank},
                      {text_key(field::PRESET), preset.preset},
                      {text_key(field::NAME), preset.name}};
}

// A field that is absent keeps the default of SoundFontPreset. Numbers out of range move to the
// nearest limit and do not reject the preset: bank 20000 becomes 16383, preset -1 becomes 0.
SoundFontPreset preset_from_value(const MessageValue& value) {
    SoundFontPreset preset;
    if (const MessageValue* bank = value.find(field::BANK)) preset.bank = clamp_to_int(bank->as_int(0), 0, 16383);
    if (const MessageValue* number = value.find(field::PRESET)) {
        preset.preset = clamp_to_int(number->as_int(0), 0, 127);
    }
    if (const MessageValue* name = value.find(field::NAME)) preset.name = name->as_string();
    return preset;
}

// A roles map from an event: keys are numbers or short decimal texts.
std::vector<std::pair<int, std::string>> roles_from_value(const MessageValue& value) {
    // A list and not a map, so two keys for the same track, such as 3 and "03", both survive in
    // map order. Choosing one per track, and normalising the role texts, is left to the caller.
    std::vector<std::pair<int, std::string>> roles;
    const MessageMap* entries = value.map();
    if (!entries) return roles;
    for (const auto& [key, role] : *entries) {
        // Five digits are just enough for 65535. A text such as "70000" passes the digit test but
        // is then dropped by the index limit.
        if (const auto index = track_index_of(key, 5, MAX_INSPECTOR_TRACK_INDEX)) {
            roles.emplace_back(*index, role.as_string());
        }
    }
    return roles;
}

}  // namespace


// ---- start-up -------------------------------------------------------------------------------

WindowMessage encode_track_inspector_startup(const TrackInspectorStartup& startup) {
    WindowMessage message(INSPECTOR_STARTUP_MESSAGE);
    message.set(field::FILENAME, startup.filename);
    MessageList tracks;
    for (const TrackInfo& track : startup.summary.tracks) {
        MessageList channels;
        for (int channel : track.channels) channels.emplace_back(channel);
        MessageMap info{{text_key(field::INDEX), track.index},
                        {text_key(field::NAME), track.name},
                        {text_key(field::CHANNELS), channels},
                        {text_key(field::NOTE_COUNT), track.note_count}};
        // The note limits are written only when the track has them. A missing field is how the
        // decoder learns that there is none, so a placeholder number here would be read back as a
        // real note.
        if (track.lowest_note) info[text_key(field::LOWEST_NOTE)] = *track.lowest_note;
        if (track.highest_note) info[text_key(field::HIGHEST_NOTE)] = *track.highest_note;
        tracks.emplace_back(std::move(info));
    }
    message.set(field::SUMMARY, MessageMap{{text_key(field::MIDI_TYPE), startup.summary.midi_type},
                                           {text_key(field::TRACK_COUNT), startup.summary.track_count},
                                           {text_key(field::TRACKS), tracks}});
    MessageMap roles, enabled, presets, colors, hands;
    // The index is widened explicitly so that the key takes its number form. These maps are keyed
    // by track index, not by position in the summary's track list.
    for (const auto& [index, role] : startup.assignments.roles) roles[MessageKey(std::int64_t{index})] = role;
    for (const auto& [index, flag] : startup.assignments.enabled) enabled[MessageKey(std::int64_t{index})] = flag;
    for (const auto& [index, preset] : startup.assignments.presets) {
        presets[MessageKey(std::int64_t{index})] = preset_value(preset);
    }
    for (const auto& [index, color] : startup.assignments.colors) {
        colors[MessageKey(std::int64_t{index})] = color_value(color);
    }
    for (const auto& [index, hand] : startup.assignments.hands) hands[MessageKey(std::int64_t{index})] = hand;
    message.set(field::CURRENT_ASSIGNMENTS, roles);
    message.set(field::CURRENT_ENABLED, enabled);
    message.set(field::CURRENT_PRESETS, presets);
    message.set(field::CURRENT_COLORS, colors);
    message.set(field::CURRENT_HANDS, hands);
    MessageList list;
    for (const SoundFontPreset& preset : startup.soundfont_presets) list.emplace_back(preset_value(preset));
    message.set(field::SOUNDFONT_PRESETS, list);
    return message;
}

// Never rejects a message as a whole: each field is read on its own, and a bad one falls back to a
// default or a clamped value without affecting the others.
TrackInspectorStartup decode_track_inspector_startup(const WindowMessage& message) {
    TrackInspectorStartup startup;
    startup.filename = message.get_string(field::FILENAME);
    const MessageValue& summary = message.get(field::SUMMARY);
    if (const MessageValue* type = summary.find(field::MIDI_TYPE)) {
        startup.summary.midi_type = clamp_to_int(type->as_int(0));
    }
    if (const MessageValue* count = summary.find(field::TRACK_COUNT)) {
        // Only kept from being negative. It is not compared with the length of the track list, so
        // the two may differ.
        startup.summary.track_count = clamp_to_int(count->as_int(0), 0);
    }
    if (const MessageValue* tracks = summary.find(field::TRACKS); tracks && tracks->list()) {
        for (const MessageValue& value : *tracks->list()) {
            TrackInfo track;
            // The position in the list stands in when no index was sent: the third track gets 2. A
            // negative index that was sent becomes 0 instead.
            track.index = static_cast<int>(startup.summary.tracks.size());
            if (const MessageValue* index = value.find(field::INDEX)) {
                track.index = clamp_to_int(index->as_int(track.index), 0);
            }
            if (const MessageValue* name = value.find(field::NAME)) track.name = name->as_string();
            if (const MessageValue* channels = value.find(field::CHANNELS); channels && channels->list()) {
                for (const MessageValue& channel : *channels->list()) {
                    // Elements that are not numbers are skipped, since as_int(0) would otherwise
                    // add a false channel 0.
                    if (channel.is_number()) track.channels.push_back(clamp_to_int(channel.as_int(0), 0, 255));
                }
            }
            if (const MessageValue* count = value.find(field::NOTE_COUNT)) {
                track.note_count = clamp_to_int(count->as_int(0), 0);
            }
            // The number test keeps the limit empty for a value of another type; without it,
            // as_int(0) would turn that into note 0.
            if (const MessageValue* low = value.find(field::LOWEST_NOTE); low && low->is_number()) {
                track.lowest_note = clamp_to_int(low->as_int(0), 0, 127);
            }
            if (const MessageValue* high = value.find(field::HIGHEST_NOTE); high && high->is_number()) {
                track.highest_note = clamp_to_int(high->as_int(0), 0, 127);
            }
            startup.summary.tracks.push_back(std::move(track));
        }
    }
    for_each_track_entry(message.get(field::CURRENT_ASSIGNMENTS), [&](int index, const MessageValue& value) {
        startup.assignments.roles[index] = normalize_track_role(value.as_string());
    });
    for_each_track_entry(message.get(field::CURRENT_ENABLED), [&](int index, const MessageValue& value) {
        // Accepts numbers as well as booleans: 0 turns the track off, any other number turns it
        // on. A value that is neither falls back to on.
        startup.assignments.enabled[index] = value.is_number() ? value.as_double() != 0.0 : value.as_bool(true);
    });
    for_each_track_entry(message.get(field::CURRENT_PRESETS), [&](int index, const MessageValue& value) {
        startup.assignments.presets[index] = preset_from_value(value);
    });
    for_each_track_entry(message.get(field::CURRENT_COLORS), [&](int index, const MessageValue& value) {
        startup.assignments.colors[index] = color_from_value(value, index);
    });
    for_each_track_entry(message.get(field::CURRENT_HANDS), [&](int index, const MessageValue& value) {
        startup.assignments.hands[index] = normalize_track_hand(value.as_string());
    });
    if (const MessageList* presets = message.get(field::SOUNDFONT_PRESETS).list()) {
        for (const MessageValue& value : *presets) startup.soundfont_presets.push_back(preset_from_value(value));
    }
    return startup;
}

// ---- commands -------------------------------------------------------------------------------

WindowMessage encode_track_inspector_command(const TrackInspectorCommand& command) {
    WindowMessage message(INSPECTOR_COMMANDS.name(command.kind));
    // Only preset_state carries fields; for the other kinds the message type says everything.
    if (command.kind == InspectorCommandKind::preset_state) {
        message.set(field::TRACK_INDEX, command.track_index);
        message.set(field::BANK, command.bank);
        message.set(field::PRESET, command.preset);
    }
    return message;
}

TrackInspectorCommand decode_track_inspector_command(const WindowMessage& message) {
    TrackInspectorCommand command;
    command.kind = INSPECTOR_COMMANDS.kind(message.type());
    if (command.kind == InspectorCommandKind::preset_state) {
        // The fallback of -1 is no valid track index, so a command without one is not mistaken for
        // a change to track 0. The numbers stay 64 bits wide and unclamped here.
        command.track_index = message.get_int(field::TRACK_INDEX, -1);
        command.bank = message.get_int(field::BANK, 0);
        command.preset = message.get_int(field::PRESET, 0);
    }
    return command;
}

// ---- events ---------------------------------------------------------------------------------

WindowMessage encode_track_inspector_event(const TrackInspectorEvent& event) {
    WindowMessage message(INSPECTOR_EVENTS.name(event.kind));
    // Set before the switch so that every kind carries it, closed included.
    message.set(field::FILENAME, event.filename);
    switch (event.kind) {
        case InspectorEventKind::track_enabled:
            message.set(field::TRACK_INDEX, event.track_index);
            message.set(field::ENABLED, event.enabled);
            break;
        case InspectorEventKind::track_roles: {
            MessageMap roles;
            // Assigning by key leaves one role per track: if event.roles names a track twice, the
            // later entry replaces the earlier.
            for (const auto& [index, role] : event.roles) roles[MessageKey(std::int64_t{index})] = role;
            message.set(field::ROLES, std::move(roles));
            break;
        }
        case InspectorEventKind::track_hand:
            message.set(field::TRACK_INDEX, event.track_index);
            message.set(field::HAND, event.hand);
            break;
        case InspectorEventKind::track_color:
            message.set(field::TRACK_INDEX, event.track_index);
            // Without a colour the field is left out, and no substitute is sent.
            if (event.color) message.set(field::COLOR, color_value(*event.color));
            break;
        case InspectorEventKind::track_preset:
            message.set(field::TRACK_INDEX, event.track_index);
            message.set(field::BANK, event.bank);
            message.set(field::PRESET, event.preset);
            break;
        case InspectorEventKind::closed:
        case InspectorEventKind::unknown:
            break;
    }
    return message;
}

// Fields that do not belong to the kind keep the defaults of TrackInspectorEvent, so events that
// were decoded from equal messages compare equal. Track indices outside a map are not
// range-checked here, unlike the keys of the roles map.
TrackInspectorEvent decode_track_inspector_event(const WindowMessage& message) {
    TrackInspectorEvent event;
    event.kind = INSPECTOR_EVENTS.kind(message.type());
    event.filename = message.get_string(field::FILENAME);
    switch (event.kind) {
        case InspectorEventKind::track_enabled:
            event.track_index = message.get_int(field::TRACK_INDEX, 0);
            event.enabled = message.get_bool(field::ENABLED, true);
            break;
        case InspectorEventKind::track_roles:
            event.roles = roles_from_value(message.get(field::ROLES));
            break;
        case InspectorEventKind::track_hand:
            event.track_index = message.get_int(field::TRACK_INDEX, 0);
            // Kept as sent, while the start-up decoder normalises hands; a missing one reads as
            // "auto".
            event.hand = message.get_string(field::HAND, "auto");
            break;
        case InspectorEventKind::track_color:
            event.track_index = message.get_int(field::TRACK_INDEX, 0);
            event.color = components_of(message.get(field::COLOR));
            break;
        case InspectorEventKind::track_preset:
            event.track_index = message.get_int(field::TRACK_INDEX, 0);
            event.bank = message.get_int(field::BANK, 0);
            event.preset = message.get_int(field::PRESET, 0);
            break;
        case InspectorEventKind::closed:
        case InspectorEventKind::unknown:
            break;
    }
    return event;
}

}  // namespace arvolin
