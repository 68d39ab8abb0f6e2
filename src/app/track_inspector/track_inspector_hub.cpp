/*
 * Holds at most one inspector window for the player and turns that window's events into changes of
 * the per-file track settings. Opening inspects the current MIDI file and hands the window copies
 * of the settings stored under its normalized path. Events are first prepared (decoded, roles
 * normalized), then apply writes the settings and notes in a Batch whether a reload is due and
 * which message to show. finish then reloads at most once for the whole batch. A change for a file
 * that is no longer current is still stored, but asks for no reload.
 */
#include "app/track_inspector/track_inspector_hub.h"

#include <algorithm>
#include <any>
#include <exception>
#include <limits>
#include <memory>
#include <utility>

#include "engine/midi_reader.h"
#include "engine/pitch.h"
#include "engine/text.h"
#include "engine/track_guidance.h"

namespace arvolin {

namespace {

// Looks up with find rather than operator[], so a file without settings gives an empty map and
// leaves no new entry behind.
template <typename Map>
Map copy_or_empty(const std::map<std::string, Map>& maps, const std::string& key) {
    auto found = maps.find(key);
    return found != maps.end() ? found->second : Map{};
}

// Clamps in 64 bits before narrowing. With the range 0 to 127, 4294967301 becomes 127; a cast to
// int first would have turned it into 5.
int clamped(std::int64_t value, int low, int high) {
    return static_cast<int>(std::clamp<std::int64_t>(value, low, high));
}

}  // namespace

// Leaves out tracks whose normalized role is auto, so a missing entry means auto. If three tracks
// are sent and only the second has another role, the map holds one entry.
PreparedInspectorEvent prepare_inspector_event(const WindowMessage& message) {
    PreparedInspectorEvent prepared{decode_track_inspector_event(message), {}};
    if (prepared.event.kind == InspectorEventKind::track_roles) {
        for (auto& [index, sent] : prepared.event.roles) {
            std::string role = normalize_track_role(sent);
            if (role != TRACK_ROLE_AUTO) prepared.roles[index] = std::move(role);
        }
        // Only the normalized map is used from here on, so the list as sent gives its memory back
        // now.
        prepared.event.roles.clear();
        prepared.event.roles.shrink_to_fit();
    }
    return prepared;
}

// Decoding comes first because it reads the roles field that is erased next. The stored type must
// stay exactly a shared_ptr to PreparedInspectorEvent: apply asks for that type and would
// otherwise prepare the message again, without its roles.
void prepare_track_inspector_event(WindowEvent& event) {
    auto prepared = std::make_shared<PreparedInspectorEvent>(prepare_inspector_event(event.message));
    event.message.fields.erase(inspector_field::ROLES);
    event.prepared = std::move(prepared);
}

// ---- proxy ----------------------------------------------------------------------------------

TrackInspectorWindow::TrackInspectorWindow(const std::string& filename_, const TrackSummary& summary,
                                           const TrackAssignments& assignments,
                                           const std::vector<SoundFontPreset>& soundfont_presets,
                                           EventQueue& event_queue)
    : filename(filename_),
      proxy_(detached_window_options(TRACK_INSPECTOR_WINDOW),
             encode_track_inspector_startup({filename_, summary, assignments, soundfont_presets}), &event_queue) {}

// Sends the window the preset that really holds, used when a requested one could not be applied.
// Without a preset nothing is sent.
void TrackInspectorWindow::update_preset_state(int track_index,
                                               const std::optional<SoundFontPreset>& preset_info) noexcept {
    if (!preset_info) return;
    proxy_.send(encode_track_inspector_command({.kind = InspectorCommandKind::preset_state,
                                                .track_index = track_index,
                                                .bank = preset_info->bank,
                                                .preset = preset_info->preset}));
}

std::unique_ptr<TrackInspectorWindow> show_track_inspector(
    const std::string& filename, const TrackSummary& summary, const TrackAssignments& assignments,
    const std::vector<SoundFontPreset>& soundfont_presets, EventQueue& event_queue) {
    return std::make_unique<TrackInspectorWindow>(filename, summary, assignments, soundfont_presets, event_queue);
}

// ---- hub ------------------------------------------------------------------------------------

TrackInspectorHub::TrackInspectorHub(PlayerApplication& player, WindowEventQueues& queues)
    : player_(player), queues_(queues) {
    queues_.track_inspector_events.set_preparer(prepare_track_inspector_event);
    // These hooks capture this, so they must not outlive the hub; the destructor replaces them.
    player_.track_inspector.exists = [this] { return window_ != nullptr; };
    player_.track_inspector.alive = [this] { return window_ && window_->is_alive(); };
    player_.track_inspector.shown_file = [this] {
        return window_ ? normalized_track_path(window_->filename) : std::string();
    };
    player_.track_inspector.close_and_forget = [this] { close_and_forget(); };
    player_.track_inspector.open_current = [this] { open_current_track_inspector(); };
}

TrackInspectorHub::~TrackInspectorHub() {
    // The hooks go first, so the player cannot reach a hub that is being taken down.
    player_.track_inspector = TrackInspectorHooks{};
    close();
}

void TrackInspectorHub::close_and_forget() noexcept {
    if (!window_) return;
    window_->close(true);
    // A child that outlived even its termination is dropped all the same: the proxy's destructor
    // kills it, and a new inspector gets its own channel.
    window_.reset();
}

void TrackInspectorHub::close() noexcept { close_and_forget(); }

// Returns true when an inspector for the current file is open afterwards, whether new or already
// there. A dead window, or one for another file, is closed before the file is inspected, so a
// failure after that leaves no inspector at all.
bool TrackInspectorHub::open_current_track_inspector() {
    if (!player_.midi_filename) return false;
    const std::string file = *player_.midi_filename;
    const std::string key = normalized_track_path(file);
    if (window_) {
        if (window_->is_alive() && normalized_track_path(window_->filename) == key) {
            window_->focus();
            player_.set_status("Track Inspector is already open for this MIDI file.", STATUS_COLOR);
            return true;
        }
        close_and_forget();
    }
    TrackSummary summary;
    try {
        summary = inspect_midi_file(file);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Could not inspect MIDI tracks: ") + error.what(), ERROR_COLOR);
        return false;
    }
    // Must come before the copies below, so that defaults it fills in reach the window too.
    player_.ensure_track_defaults(file, summary);
    const PerFileTrackSettings& settings = player_.track_settings;
    TrackAssignments copies;
    copies.roles = copy_or_empty(settings.track_role_configs, key);
    copies.enabled = copy_or_empty(settings.track_enabled_configs, key);
    copies.presets = copy_or_empty(settings.track_preset_configs, key);
    copies.colors = copy_or_empty(settings.track_color_configs, key);
    copies.hands = copy_or_empty(settings.track_hand_configs, key);
    player_.midi_track_summary = summary;
    try {
        // window_ is empty at this point and is assigned only on success, so an exception leaves
        // it empty.
        window_ = show_track_inspector(file, summary, copies, player_.soundfont_presets,
                                       queues_.track_inspector_events);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Could not open the Track Inspector: ") + error.what(), ERROR_COLOR);
        return false;
    }
    player_.set_status("Track Inspector opened. Track controls are live.", STATUS_COLOR);
    return true;
}

std::size_t TrackInspectorHub::process_track_inspector_events() {
    Batch batch;
    const std::size_t count = drain_event_queue(
        queues_.track_inspector_events, [&](const WindowEvent& event) { apply(event, batch); }, {},
        [this](std::uint64_t sender) { end_broken_window(sender); });
    // Runs once after the drain: ten switched tracks of the current file cost one reload, and the
    // last message set is the one shown.
    finish(batch);
    return count;
}

void TrackInspectorHub::end_broken_window(std::uint64_t sender) {
    // The status changes only if the broken stream belonged to the window held now.
    if (end_window_of_broken_stream(window_, sender)) {
        player_.set_status(broken_window_status("Track Inspector"), ERROR_COLOR);
    }
}

// Takes events from a list instead of the queue; those without prepared data are prepared in
// apply.
void TrackInspectorHub::apply_track_inspector_events(const std::vector<WindowEvent>& events) {
    Batch batch;
    for (const WindowEvent& event : events) apply(event, batch);
    finish(batch);
}

void TrackInspectorHub::finish(Batch& batch) {
    // Emptied before anything else because pending_ lives on between pump runs; otherwise the next
    // run would repeat this reload and message.
    const Batch done = std::exchange(batch, Batch{});
    // After a failed reload the batch's message is dropped, so it does not claim success.
    if (done.reload && !player_.reload_current_midi_preserving_transport()) return;
    if (done.message) player_.set_status(*done.message, STATUS_COLOR);
}

void TrackInspectorHub::install(WindowEventPump& pump) {
    // The pump delivers events one at a time, so they gather in pending_ until its second callback
    // finishes the batch.
    pump.set_drain(WindowKind::track_inspector,
                   {[this](const WindowEvent& event) { apply(event, pending_); }, [this] { finish(pending_); },
                    [this](std::uint64_t sender) { end_broken_window(sender); }});
}

void TrackInspectorHub::apply(const WindowEvent& event, Batch& batch) {
    // Only the inspector held now may act: a late event of one already replaced or closed
    // would otherwise change settings behind the user's back or close the new window.
    if (!window_ || !window_->sent(event)) return;
    // Events of the queue come prepared; one handed over directly is prepared here.
    std::shared_ptr<PreparedInspectorEvent> prepared;
    // The pointer form of any_cast gives null for an absent or different type instead of throwing.
    if (const auto* ready = std::any_cast<std::shared_ptr<PreparedInspectorEvent>>(&event.prepared)) {
        prepared = *ready;
    } else {
        prepared = std::make_shared<PreparedInspectorEvent>(prepare_inspector_event(event.message));
    }
    const TrackInspectorEvent& message = prepared->event;
    const std::string& filename = message.filename;
    if (filename.empty()) return;
    const std::string key = normalized_track_path(filename);
    // Decides only whether the player must react now; the settings are stored under key in either
    // case.
    const bool current = player_.midi_filename && normalized_track_path(*player_.midi_filename) == key;
    PerFileTrackSettings& settings = player_.track_settings;

    switch (message.kind) {
        case InspectorEventKind::closed:
            if (normalized_track_path(window_->filename) == key) {
                // This empties window_, so later events in the same batch fail the check at the
                // top of apply.
                close_and_forget();
                batch.message = "Track Inspector closed.";
            }
            return;
        case InspectorEventKind::track_roles: {
            // The map replaced goes back with the event, to be freed off this thread.
            if (prepared->roles.empty()) {
                if (auto old = settings.track_role_configs.find(key); old != settings.track_role_configs.end()) {
                    prepared->roles.swap(old->second);
                    settings.track_role_configs.erase(old);
                }
            } else {
                settings.track_role_configs[key].swap(prepared->roles);
            }
            // Keeps a reload already asked for by an earlier event of the batch.
            batch.reload = batch.reload || current;
            batch.message = "Track role assignments synchronized.";
            return;
        }
        case InspectorEventKind::unknown:
            return;
        default:
            break;
    }

    // Checked before the cast to int, so an oversized index cannot wrap into a valid one. Indexes
    // count from 0 and messages from 1: index 0 is shown as "MIDI Track 1".
    if (message.track_index < 0 || message.track_index > MAX_INSPECTOR_TRACK_INDEX) return;
    const int index = static_cast<int>(message.track_index);
    const std::string n = std::to_string(index + 1);

    if (message.kind == InspectorEventKind::track_enabled) {
        settings.track_enabled_configs[key][index] = message.enabled;
        batch.reload = batch.reload || current;
        batch.message = "MIDI Track " + n + (message.enabled ? " ON." : " OFF.");
    } else if (message.kind == InspectorEventKind::track_hand) {
        const std::string hand = normalize_track_hand(message.hand);
        settings.track_hand_configs[key][index] = hand;
        batch.reload = batch.reload || current;
        batch.message = "MIDI Track " + n + " hand guidance: " + display_track_hand(hand) + ".";
    } else if (message.kind == InspectorEventKind::track_color) {
        // An event without a color puts the track's default back. Unlike the enabled state and the
        // hand, a color asks for no reload.
        settings.track_color_configs[key][index] =
            message.color ? normalize_track_color(*message.color, index) : default_track_color(index);
        batch.message = "MIDI Track " + n + " color updated.";
    } else {  // track_preset
        SoundFontPreset requested;
        // Out-of-range values move to the nearest limit: bank 20000 becomes 16383, and preset -1
        // becomes 0.
        requested.bank = clamped(message.bank, 0, 16383);
        requested.preset = clamped(message.preset, 0, 127);
        // Copied before the apply call below, so the earlier choice can be put back if that call
        // fails. It stays default-constructed when the track has no stored preset.
        SoundFontPreset remembered;
        if (auto file = settings.track_preset_configs.find(key); file != settings.track_preset_configs.end()) {
            if (auto stored = file->second.find(index); stored != file->second.end()) remembered = stored->second;
        }
        // Only the current file with a loaded SoundFont is changed at once; otherwise the choice
        // is just stored.
        if (current && player_.soundfont_id) {
            if (player_.apply_single_track_preset(filename, index, requested, true)) {
                // The message is built from the stored entry, not from the request, so it shows
                // what the settings now hold.
                const SoundFontPreset& now = settings.track_preset_configs[key][index];
                const std::string text = "Track " + n + ": B" + std::to_string(now.bank) + "/P" +
                                         std::to_string(now.preset) + " " + now.name;
                // An empty name would leave a trailing blank: "Track 3: B0/P5 " becomes "Track 3:
                // B0/P5".
                batch.message = std::string(ascii_trimmed_right(text));
            } else {
                // Both sides return to the earlier preset, the settings here and the window's row
                // by the command, so they do not drift apart.
                settings.track_preset_configs[key][index] = remembered;
                window_->update_preset_state(index, remembered);
                batch.message.reset();  // the apply operation's own warning is the news
            }
        } else {
            settings.track_preset_configs[key][index] = requested;
            batch.message = "MIDI Track " + n + " preset saved.";
        }
    }
}

}  // namespace arvolin
