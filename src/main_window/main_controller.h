// The main window's input map: which buttons are shown, enabled and active, and which handler
// takes each input event. Knows nothing of the window itself, so it runs in tests without one.
#pragma once

#include <SDL.h>

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/dialogs/dialogs.h"
#include "main_window/main_layout.h"
#include "app/player/player_application.h"
#include "render/panels.h"
#include "render/widgets.h"

namespace arvolin {

struct ViewOption;

// What the windows outside the player core offer the main window. A hook left empty means that
// window is not part of this build: its buttons and keys are not shown and do nothing.
struct MainWindowHooks {
    std::function<void()> open_track_inspector;
    std::function<void()> open_visualizer_settings;
    std::function<bool()> visualizer_settings_alive;
    // With the current file, its notes and length; false when the window could not start.
    std::function<bool()> open_visual_story;
    std::function<bool()> visual_story_alive;
    std::function<bool()> staff_window_exists;
    std::function<void()> close_live_grand_staff;  // without waiting
    // Frame step 8: the detached staff gets the song and the view state (the frame's display notes).
    std::function<void(const NoteList&)> feed_detached_staff;
    std::function<void(const std::string&)> save_configuration;
    std::function<void(const std::string&)> load_configuration;
    // The Sheet Music Manager: opened without a project; alive while its window runs.
    std::function<void()> open_sheet_music_editor;
    std::function<bool()> sheet_music_manager_alive;
};

// Values taken once per frame before the input events.
struct FrameInputs {
    SDL_Point mouse_pos{0, 0};
    bool ready = false;
    std::vector<PlaylistItemRect> playlist_rects;
    bool shift_held = false;  // for wheel events, which carry no modifiers
};

// Drops the keyboard, mouse-button, motion and wheel events waiting in the window system's queue
// (window, quit and expose events stay). Run when a dialog closes.
void discard_input_queued_during_dialog();
// When a dialog the main window waited for has closed: every press, drag or scrub in progress
// ends as if its button had been released (the release went to the dialog, or was dropped with
// the rest), and whatever input was queued meanwhile is dropped.
void end_main_window_input_after_dialog(PlayerApplication& player);

class MainWindowController {
public:
    MainWindowController(PlayerApplication& player, DialogService& dialogs, MainWindowHooks hooks = {});

    // Whether the button belongs to this build (its window exists).
    bool button_available(ButtonId id) const;
    bool button_enabled(ButtonId id, bool ready) const;
    bool button_active(ButtonId id) const;
    // Rewrites the five labels that follow the state.
    void refresh_labels();
    UIButton& button(ButtonId id) { return buttons_[static_cast<int>(id)]; }
    const UIButton& button(ButtonId id) const { return buttons_[static_cast<int>(id)]; }

    // Offers the event to the handlers in order; true when one took it.
    bool handle_event(const SDL_Event& event, const FrameInputs& inputs);

    // The values of a frame: readiness, the playlist hit boxes.
    FrameInputs frame_inputs(SDL_Point mouse_pos) const;

    bool running = true;
    MainWindowHooks hooks;

private:
    bool has_file() const { return player_.midi_filename.has_value(); }
    bool timeline_ready() const { return has_file() && player_.song_length > 0.0; }
    bool handle_button(ButtonId id);
    // Switches a view switch of a button's, with the option's effect and status line.
    void flip_switch(const ViewOption& option);
    bool handle_key(const SDL_KeyboardEvent& key, const FrameInputs& inputs);
    void add_midi_from_dialog();
    void load_soundfont_from_dialog();
    void save_config_from_dialog();
    void load_config_from_dialog();
    void choose_polyphony();
    // Runs a dialog; a failure reaches the status line instead of escaping.
    template <typename Action>
    void with_dialog(Action&& action);

    PlayerApplication& player_;
    DialogService& dialogs_;
    std::vector<UIButton> buttons_;
    DoubleClickGuard click_guard_;
};

}  // namespace arvolin
