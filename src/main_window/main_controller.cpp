/*
 * Turns SDL events into actions on the player, the window hooks and the dialogs. Keys go to
 * handle_key, while the wheel and timeline drags move the view. A mouse press is offered to the
 * timeline bar, the first group of buttons, the playlist rows and the second group, until one uses
 * it; buttons end in handle_button. Whether a button is available, enabled or active is worked out
 * from the current state at each call. Dialogs hold up the window, so they run through
 * with_dialog, which clears away the input that piled up meanwhile.
 */
#include "main_window/main_controller.h"

#include <exception>
#include <string_view>

#include "app/view/view_options.h"

namespace arvolin {

MainWindowController::MainWindowController(PlayerApplication& player, DialogService& dialogs,
                                           MainWindowHooks window_hooks)
    : hooks(std::move(window_hooks)), player_(player), dialogs_(dialogs) {
    buttons_.reserve(MAIN_BUTTONS.size());
    // One button per spec, in table order. The spec's label is only the starting text where
    // refresh_labels writes the current state over it.
    for (const ButtonSpec& spec : MAIN_BUTTONS) {
        buttons_.emplace_back(spec.rect.x, spec.rect.y, spec.rect.w, spec.rect.h, std::string(spec.label));
    }
}

namespace {

// The view switch a button switches, or null.
const ViewOption* switched_option(ButtonId id) {
    // An empty key marks a button that switches no view option.
    const std::string_view key = button_spec(id).option;
    return key.empty() ? nullptr : find_view_option(key);
}

// Follows the member pointer stored in the option to the player's own bool and returns a
// reference, so flip_switch can change it in place. The option's field must hold bool members.
bool& switch_of(PlayerApplication& player, const ViewOption& option) {
    return player.*std::get<ViewOptionMembers<bool>>(option.field).player;
}

}  // namespace

// A button that depends on one of these hooks is available only while the hook is set.
// handle_event asks this before anything else about a button, which is why handle_button can call
// the hooks without testing them. A new button with an optional hook needs a case here.
bool MainWindowController::button_available(ButtonId id) const {
    switch (id) {
        case ButtonId::sheet_music_editor: return static_cast<bool>(hooks.open_sheet_music_editor);
        case ButtonId::visual_story: return static_cast<bool>(hooks.open_visual_story);
        case ButtonId::track_inspector: return static_cast<bool>(hooks.open_track_inspector);
        case ButtonId::visualizer_settings: return static_cast<bool>(hooks.open_visualizer_settings);
        case ButtonId::save_config: return static_cast<bool>(hooks.save_configuration);
        case ButtonId::load_config: return static_cast<bool>(hooks.load_configuration);
        default: return true;
    }
}

// Tells whether a press may act in the present state; a missing hook is button_available's
// concern. `ready` comes from the caller, while the rest is read from the player now.
bool MainWindowController::button_enabled(ButtonId id, bool ready) const {
    const bool playlist = !player_.midi_playlist.empty();
    const bool several = player_.midi_playlist.size() > 1;
    const PlaybackState state = player_.playback_state;
    switch (id) {
        case ButtonId::clear_playlist:
        case ButtonId::playlist_clear: return playlist;
        case ButtonId::prev_track:
        case ButtonId::next_track: return several;
        case ButtonId::play:
        case ButtonId::replay: return ready;
        case ButtonId::pause: return state == PlaybackState::playing;
        // Playing, paused and preroll can all be stopped.
        case ButtonId::stop: return ready && state != PlaybackState::stopped;
        case ButtonId::track_inspector:
        case ButtonId::visual_story: return has_file();
        // Ctrl+S in handle_key repeats this condition, so the two must change together.
        case ButtonId::save_config: return playlist && player_.soundfont_id.has_value();
        // Each stepper goes off at its own end of the range: at MAX_GAIN_MULTIPLIER only gain_down
        // still works. The strength and polyphony pairs follow the same pattern, but polyphony
        // needs no file.
        case ButtonId::gain_down: return has_file() && player_.current_gain_multiplier() > MIN_GAIN_MULTIPLIER;
        case ButtonId::gain_up: return has_file() && player_.current_gain_multiplier() < MAX_GAIN_MULTIPLIER;
        case ButtonId::strength_down:
            return has_file() && player_.current_velocity_strength() > MIN_VELOCITY_STRENGTH;
        case ButtonId::strength_up:
            return has_file() && player_.current_velocity_strength() < MAX_VELOCITY_STRENGTH;
        case ButtonId::poly_down: return player_.polyphony > MIN_POLYPHONY;
        case ButtonId::poly_up: return player_.polyphony < MAX_POLYPHONY;
        case ButtonId::timeline_back5:
        case ButtonId::timeline_back1:
        case ButtonId::timeline_forward1:
        case ButtonId::timeline_forward5:
        case ButtonId::timeline_follow: return timeline_ready();
        // Moving playback to the viewed time is offered only in Free View, when the two can
        // differ.
        case ButtonId::timeline_seek: return timeline_ready() && !player_.follow_playback;
        default: return true;
    }
}

bool MainWindowController::button_active(ButtonId id) const {
    // View switches are answered first, straight from their bool, so they need no case below.
    if (const ViewOption* option = switched_option(id)) return switch_of(player_, *option);
    const PlaybackState state = player_.playback_state;
    switch (id) {
        // Preroll counts as playing here, although the pause button is enabled only in the playing
        // state.
        case ButtonId::play: return state == PlaybackState::playing || state == PlaybackState::preroll;
        case ButtonId::pause: return state == PlaybackState::paused;
        case ButtonId::timeline_follow: return player_.follow_playback;
        case ButtonId::visualizer_settings:
            // The hook may be unset, so it is tested before it is called; an unset one means not
            // active. The two cases below do the same.
            return hooks.visualizer_settings_alive && hooks.visualizer_settings_alive();
        case ButtonId::visual_story: return hooks.visual_story_alive && hooks.visual_story_alive();
        case ButtonId::sheet_music_editor:
            return hooks.sheet_music_manager_alive && hooks.sheet_music_manager_alive();
        case ButtonId::poly_value: {
            auto voices = get_active_voice_count(player_.synth);
            // Active once the sounding voices reach the limit, for example 64 with a polyphony of
            // 64. Without a voice count it stays inactive.
            return voices && *voices >= player_.polyphony;
        }
        default: return false;
    }
}

// Rewrites the texts that depend on state. They change only when this is called, so a switch
// flipped by a button or key shows its old text until then.
void MainWindowController::refresh_labels() {
    for (const ButtonSpec& spec : MAIN_BUTTONS) {
        if (const ViewOption* option = switched_option(spec.id)) {
            button(spec.id).text = view_option_switch_text(*option, switch_of(player_, *option));
        }
    }
    button(ButtonId::timeline_follow).text = player_.follow_playback ? "Follow ON" : "Follow OFF";
    // With 12 voices sounding and a limit of 64 this reads "V 12/64"; without a voice count it
    // reads "V 64".
    std::string voices_text = "V ";
    if (auto voices = get_active_voice_count(player_.synth)) {
        voices_text += std::to_string(*voices) + "/" + std::to_string(player_.polyphony);
    } else {
        voices_text += std::to_string(player_.polyphony);
    }
    button(ButtonId::poly_value).text = voices_text;
}

// Gathers what the event handlers need into one snapshot. They don't refresh it, so `ready` and
// the row rectangles can be older than the player's state once an earlier event has changed the
// playlist.
FrameInputs MainWindowController::frame_inputs(SDL_Point mouse_pos) const {
    FrameInputs inputs;
    inputs.mouse_pos = mouse_pos;
    inputs.ready = player_.files_ready();
    inputs.playlist_rects =
        get_playlist_item_rects(player_.midi_playlist, static_cast<int>(player_.current_track_index));
    // Read from the keyboard state because SDL's wheel events carry no modifier keys.
    inputs.shift_held = (SDL_GetModState() & KMOD_SHIFT) != 0;
    return inputs;
}

void discard_input_queued_during_dialog() {
    // Whatever reached the window system meanwhile is fetched first, so it is dropped too.
    SDL_PumpEvents();
    // Each call drops an inclusive range of event types. The extended text editing event has a
    // call of its own because SDL_KEYMAPCHANGED lies between it and SDL_TEXTINPUT and must stay
    // queued. Window events and SDL_QUIT stay too, so a request to close made during the dialog is
    // still honoured.
    SDL_FlushEvents(SDL_KEYDOWN, SDL_TEXTINPUT);
    SDL_FlushEvents(SDL_TEXTEDITING_EXT, SDL_TEXTEDITING_EXT);
    SDL_FlushEvents(SDL_MOUSEMOTION, SDL_MOUSEWHEEL);
}

void end_main_window_input_after_dialog(PlayerApplication& player) {
    discard_input_queued_during_dialog();
    // Left set, it would let later mouse motion go on moving the view with no button held.
    player.timeline_dragging = false;  // what the timeline's left release does
}

// Runs a dialog together with the work that follows its answer, so a std::exception from either
// one ends up in the status line instead of leaving the event handler. The clean-up after the try
// block runs in both cases. New dialogs should be opened through here too.
template <typename Action>
void MainWindowController::with_dialog(Action&& action) {
    try {
        action();
    } catch (const std::exception& error) {
        player_.set_status(std::string("Dialog failed: ") + error.what(), ERROR_COLOR);
    }
    // The main window waited for the dialog, so keys and clicks made meanwhile are still queued;
    // they were not meant for the window as it is now. A drag begun before it has lost its release.
    end_main_window_input_after_dialog(player_);
    click_guard_.restart();
}

void MainWindowController::add_midi_from_dialog() {
    with_dialog([&] {
        const std::vector<std::string> files = choose_midi_files(dialogs_);
        // An empty answer changes nothing, here and in the other file dialogs.
        if (!files.empty()) player_.add_midi_files(files);
    });
}

void MainWindowController::load_soundfont_from_dialog() {
    with_dialog([&] {
        const std::string file = choose_soundfont_file(dialogs_);
        if (!file.empty()) player_.begin_load_soundfont(file);
    });
}

void MainWindowController::save_config_from_dialog() {
    with_dialog([&] {
        const std::string file = choose_config_save_file(dialogs_);
        // The hook is called untested: the button path has passed button_available, and handle_key
        // checks the hook before coming here.
        if (!file.empty()) hooks.save_configuration(file);
    });
}

void MainWindowController::load_config_from_dialog() {
    with_dialog([&] {
        const std::string file = choose_config_load_file(dialogs_);
        if (!file.empty()) hooks.load_configuration(file);
    });
}

void MainWindowController::choose_polyphony() {
    with_dialog([&] {
        // The dialog is given the current limit; no value in return leaves it as it was.
        if (auto value = dialogs_.choose_polyphony_value(player_.polyphony)) player_.apply_polyphony(*value);
    });
}

// The buttons in the order their handlers are tried; the playlist rows are tried after `exit`.
namespace {
// A button has to be in one of these two lists for a press to reach handle_button, so a new
// ButtonId must be added here or below. Where areas overlap, the earlier entry is asked first.
constexpr ButtonId BUTTONS_BEFORE_PLAYLIST[] = {
    ButtonId::browse_midi, ButtonId::sheet_music_editor, ButtonId::clear_playlist, ButtonId::playlist_add,
    ButtonId::playlist_clear, ButtonId::prev_track, ButtonId::next_track, ButtonId::track_inspector,
    ButtonId::timeline_back5, ButtonId::timeline_back1, ButtonId::timeline_forward1,
    ButtonId::timeline_forward5, ButtonId::timeline_follow, ButtonId::timeline_seek, ButtonId::toggle_hands,
    ButtonId::toggle_vfx, ButtonId::toggle_staff, ButtonId::visualizer_settings, ButtonId::visual_story,
    ButtonId::save_config, ButtonId::load_config, ButtonId::exit,
};
// Tried only when no button above and no playlist row has used the press.
constexpr ButtonId BUTTONS_AFTER_PLAYLIST[] = {
    ButtonId::browse_sf2, ButtonId::play, ButtonId::pause, ButtonId::stop, ButtonId::replay,
    ButtonId::vol_down, ButtonId::vol_up, ButtonId::speed_down, ButtonId::speed_up, ButtonId::gain_down,
    ButtonId::gain_up, ButtonId::strength_down, ButtonId::strength_up, ButtonId::poly_down,
    ButtonId::poly_up, ButtonId::poly_value,
};
}  // namespace

// Flips the bool before the effect and the status text are worked out, so both go by the new
// value.
void MainWindowController::flip_switch(const ViewOption& option) {
    bool& on = switch_of(player_, option);
    on = !on;
    // Supplies two callbacks for the effect: one clears the keyboard impacts, the other closes the
    // live staff window. The second does nothing unless both staff hooks are set and the window
    // exists.
    const ViewOptionSurroundings surroundings{player_, [this] { player_.clear_keyboard_impacts(); }, [this] {
        if (hooks.staff_window_exists && hooks.staff_window_exists() && hooks.close_live_grand_staff) {
            hooks.close_live_grand_staff();
        }
    }};
    carry_out_view_option_effect(option, surroundings);
    player_.set_status(view_option_status(option, on));
}

// Carries out the button's action without checking whether it is available or enabled; try_button
// in handle_event has done that. The result is true even when the action changed nothing, which
// marks the press as used.
bool MainWindowController::handle_button(ButtonId id) {
    switch (id) {
        case ButtonId::browse_midi:
        case ButtonId::playlist_add: add_midi_from_dialog(); break;
        case ButtonId::clear_playlist:
        case ButtonId::playlist_clear: player_.clear_playlist(); break;
        case ButtonId::prev_track: player_.step_track(-1); break;
        case ButtonId::next_track: player_.step_track(1); break;
        case ButtonId::track_inspector: hooks.open_track_inspector(); break;
        case ButtonId::timeline_back5: player_.nudge_playback(-TIMELINE_SEEK_LARGE_SECONDS); break;
        case ButtonId::timeline_back1: player_.nudge_playback(-TIMELINE_SEEK_SMALL_SECONDS); break;
        case ButtonId::timeline_forward1: player_.nudge_playback(TIMELINE_SEEK_SMALL_SECONDS); break;
        case ButtonId::timeline_forward5: player_.nudge_playback(TIMELINE_SEEK_LARGE_SECONDS); break;
        case ButtonId::timeline_follow:
            // The message follows the value the call returns, not the one asked for.
            if (player_.set_follow_playback(!player_.follow_playback)) {
                player_.set_status("Falling-note view is following playback.", STATUS_COLOR);
            } else {
                player_.set_status("Free View enabled - scroll or drag the timeline to inspect notes.",
                                   WARNING_COLOR);
            }
            break;
        case ButtonId::timeline_seek:
            player_.seek_playback_to(player_.view_time);
            player_.set_status("Playback moved to " + format_timeline_time(player_.view_time) + ".",
                               STATUS_COLOR);
            break;
        case ButtonId::toggle_hands:
        case ButtonId::toggle_vfx:
        // Dereferenced without a test, so the specs of these three buttons must name an option
        // that find_view_option knows.
        case ButtonId::toggle_staff: flip_switch(*switched_option(id)); break;
        case ButtonId::visualizer_settings: hooks.open_visualizer_settings(); break;
        case ButtonId::save_config: save_config_from_dialog(); break;
        case ButtonId::load_config: load_config_from_dialog(); break;
        case ButtonId::exit: running = false; break;
        case ButtonId::browse_sf2: load_soundfont_from_dialog(); break;
        case ButtonId::play: player_.play_or_resume(); break;
        case ButtonId::pause:
            player_.pause_playback();
            player_.set_status("Paused.");
            break;
        case ButtonId::stop:
            player_.stop_playback();
            player_.set_status("Stopped and returned to the beginning.");
            break;
        case ButtonId::replay: player_.start_from_beginning(); break;
        case ButtonId::vol_down: player_.adjust_volume(-1); break;
        case ButtonId::vol_up: player_.adjust_volume(1); break;
        case ButtonId::speed_down: player_.adjust_speed(-1); break;
        case ButtonId::speed_up: player_.adjust_speed(1); break;
        case ButtonId::gain_down: player_.adjust_gain_multiplier(-1); break;
        case ButtonId::gain_up: player_.adjust_gain_multiplier(1); break;
        case ButtonId::strength_down: player_.adjust_velocity_strength(-1); break;
        case ButtonId::strength_up: player_.adjust_velocity_strength(1); break;
        case ButtonId::poly_down: player_.adjust_polyphony(-1); break;
        case ButtonId::poly_up: player_.adjust_polyphony(1); break;
        case ButtonId::poly_value: choose_polyphony(); break;
        case ButtonId::sheet_music_editor: hooks.open_sheet_music_editor(); break;
        case ButtonId::visual_story:
            // The status line changes only when the hook returns true.
            if (hooks.open_visual_story()) player_.set_status("Visual Story opened. Edit the prompt and generate scenes there.");
            break;
    }
    return true;
}

// Keys don't pass through button_enabled or the click guard, so each case carries the conditions
// it needs. The result is true for unbound keys as well, so the caller sees every key press as
// used.
bool MainWindowController::handle_key(const SDL_KeyboardEvent& key, const FrameInputs& inputs) {
    const SDL_Keycode code = key.keysym.sym;
    const bool ctrl = (key.keysym.mod & KMOD_CTRL) != 0;
    const bool shift = (key.keysym.mod & KMOD_SHIFT) != 0;
    // The Ctrl shortcuts come first and return even when they can't act; otherwise Ctrl+S without
    // a SoundFont would fall through to plain S and stop playback. Ctrl with any other key acts
    // like that key alone.
    if (ctrl && code == SDLK_s) {
        if (!player_.midi_playlist.empty() && player_.soundfont_id && hooks.save_configuration) {
            save_config_from_dialog();
        }
        return true;
    }
    if (ctrl && code == SDLK_l) {
        if (hooks.load_configuration) load_config_from_dialog();
        return true;
    }
    const bool several = player_.midi_playlist.size() > 1;
    switch (code) {
        case SDLK_ESCAPE: running = false; break;
        case SDLK_SPACE:
            // Only the playing state is paused; any other state goes to play_or_resume.
            if (player_.playback_state == PlaybackState::playing) {
                player_.pause_playback();
            } else {
                player_.play_or_resume();
            }
            break;
        case SDLK_s:
            if (inputs.ready) player_.stop_playback();
            break;
        case SDLK_p:
            if (inputs.ready) player_.start_from_beginning();
            break;
        case SDLK_LEFTBRACKET:
            if (several) player_.step_track(-1);
            break;
        case SDLK_RIGHTBRACKET:
            if (several) player_.step_track(1);
            break;
        case SDLK_LEFT: player_.adjust_speed(-1); break;
        case SDLK_RIGHT: player_.adjust_speed(1); break;
        case SDLK_UP:
            // Shift turns the volume keys into velocity strength keys, here and for the down
            // arrow.
            if (shift) player_.adjust_velocity_strength(1); else player_.adjust_volume(1);
            break;
        case SDLK_DOWN:
            if (shift) player_.adjust_velocity_strength(-1); else player_.adjust_volume(-1);
            break;
        case SDLK_r:
            // The player and its clock each hold a speed, so both are set; changing one alone
            // would leave them apart.
            player_.playback_speed = INITIAL_SPEED;
            player_.playback_clock().set_speed(INITIAL_SPEED);
            break;
        case SDLK_i:
            if (has_file() && hooks.open_track_inspector) hooks.open_track_inspector();
            break;
        case SDLK_a:
            if (has_file()) player_.nudge_playback(-1.0);
            break;
        case SDLK_d:
            if (has_file()) player_.nudge_playback(1.0);
            break;
        case SDLK_f:
            if (has_file()) player_.set_follow_playback(!player_.follow_playback);
            break;
        default: break;
    }
    return true;
}

// Returns true when the event was used. Only a mouse button press gets past the switch; the other
// types are answered inside it.
bool MainWindowController::handle_event(const SDL_Event& event, const FrameInputs& inputs) {
    switch (event.type) {
        case SDL_QUIT:
            running = false;
            return true;
        case SDL_WINDOWEVENT:
            if (event.window.event == SDL_WINDOWEVENT_CLOSE) {
                running = false;
                return true;
            }
            // Other window events are left to the caller.
            return false;
        case SDL_MOUSEWHEEL: {
            const int y = event.wheel.mouseY;
            // Scrolling works only with a file and the pointer from VISUALIZER_TOP up to, but not
            // including, KEYBOARD_Y.
            if (!has_file() || y < VISUALIZER_TOP || y >= KEYBOARD_Y) return false;
            // SDL reverses the sign when the system flips the wheel direction; negating it makes a
            // turn scroll the same way on either setting.
            const double steps = event.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -event.wheel.y : event.wheel.y;
            // While following, the scroll starts from the playing time, since that is what the
            // view shows; in Free View it adds to view_time. With playback at 30 s and two steps,
            // the new view is 30 plus twice the step, times the fast multiplier if Shift is held.
            const double base = player_.follow_playback
                                    ? player_.clamp_view_time(player_.playback_clock().get_time())
                                    : player_.view_time;
            const double multiplier = inputs.shift_held ? TIMELINE_SCROLL_FAST_MULTIPLIER : 1.0;
            player_.set_free_view_time(base + steps * TIMELINE_SCROLL_STEP_SECONDS * multiplier);
            player_.set_status("Free View " + format_timeline_time(player_.view_time) +
                                   " - mouse wheel scrolls time; Seek Here moves playback.",
                               WARNING_COLOR);
            return true;
        }
        case SDL_MOUSEMOTION:
            if (!player_.timeline_dragging) return false;
            // Only x matters, so a drag goes on when the pointer strays above or below the bar.
            player_.set_free_view_time(timeline_time_from_x(event.motion.x, TIMELINE_BAR_RECT, player_.song_length));
            return true;
        case SDL_MOUSEBUTTONUP:
            // Releasing another mouse button doesn't end the drag.
            if (event.button.button != SDL_BUTTON_LEFT || !player_.timeline_dragging) return false;
            player_.timeline_dragging = false;
            return true;
        case SDL_KEYDOWN:
            return handle_key(event.key, inputs);
        case SDL_MOUSEBUTTONDOWN:
            // The guard is told of each press, whichever button it is, before anything below tries
            // to take it.
            click_guard_.arrive(event);
            break;
        default:
            return false;
    }

    // A left press: the timeline bar, then the buttons and playlist rows in their order.
    if (click_guard_.take(event, "timeline",
                          event.button.button == SDL_BUTTON_LEFT && has_file() &&
                              TIMELINE_BAR_RECT.contains(event.button.x, event.button.y))) {
        // The press already moves the view to the time under the pointer; the motion events that
        // follow carry on from there until the left release.
        player_.timeline_dragging = true;
        player_.set_free_view_time(timeline_time_from_x(event.button.x, TIMELINE_BAR_RECT, player_.song_length));
        return true;
    }
    // The tests run left to right: an unavailable button is never offered to the guard, and the
    // action runs only if the guard accepts the press. The enabled state is passed to the guard,
    // so it is the guard that turns down a press on a disabled button.
    auto try_button = [&](ButtonId id) {
        return button_available(id) &&
               click_guard_.clicked(button(id), event, button_spec(id).key, button_enabled(id, inputs.ready)) &&
               handle_button(id);
    };
    for (ButtonId id : BUTTONS_BEFORE_PLAYLIST) {
        if (try_button(id)) return true;
    }
    if (event.button.button == SDL_BUTTON_LEFT && !player_.midi_playlist.empty()) {
        // The rectangles come from the snapshot but the names from the present playlist, hence the
        // index check: with two entries left, a row of index 2 gets the name "2:" instead of
        // reading past the end.
        for (const PlaylistItemRect& item : inputs.playlist_rects) {
            // A Remove box is named by its entry: once a removal has moved the next entry up under
            // the pointer, the second press of a double click is not for its box.
            const std::string entry = std::to_string(item.index) + ":" +
                                      (static_cast<std::size_t>(item.index) < player_.midi_playlist.size()
                                           ? player_.midi_playlist[static_cast<std::size_t>(item.index)]
                                           : std::string());
            // Tested before the row's own area, so a press on the box can't load the entry. A
            // press the guard refuses is still used up here and doesn't reach the row or later
            // buttons.
            if (item.remove_rect.contains(event.button.x, event.button.y)) {
                if (click_guard_.take(event, "remove:" + entry, true)) player_.remove_track_at_index(item.index);
                return true;
            }
            // Loading a row moves no row, so every press on one loads it, the second press of a
            // double click on its neighbour too.
            if (item.entry_rect.contains(event.button.x, event.button.y)) {
                click_guard_.took(event, "entry:" + entry);
                player_.load_track_at_index(item.index);
                return true;
            }
        }
    }
    for (ButtonId id : BUTTONS_AFTER_PLAYLIST) {
        if (try_button(id)) return true;
    }
    // The press hit nothing that would take it, so the caller may use it.
    return false;
}

}  // namespace arvolin
