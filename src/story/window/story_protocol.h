// The messages from the main process to the Visual Story window, which answers nothing. Readers
// ignore kinds they do not know.
#pragma once

#include "app/windows/message_kinds.h"
#include "app/windows/window_message.h"

namespace arvolin {

enum class StoryMessage { startup, load, state, close, unknown };
inline constexpr MessageKinds<StoryMessage> STORY_MESSAGES{{{
    {StoryMessage::startup, "startup"},
    {StoryMessage::load, "load"},
    {StoryMessage::state, "state"},
    {StoryMessage::close, CLOSE_MESSAGE},
}}};

namespace story_field {
inline constexpr const char* ICON = "icon";
inline constexpr const char* RGBA = "rgba";
inline constexpr const char* SIZE = "size";
inline constexpr const char* TITLE = "title";
inline constexpr const char* MIDI_ID = "midi_id";
inline constexpr const char* SCENES = "scenes";
inline constexpr const char* WORLD_NOTES = "world_notes";
inline constexpr const char* WORLD_BRIEF = "world_brief";
inline constexpr const char* POSITION = "position";
inline constexpr const char* PLAYING = "playing";
inline constexpr const char* ACTIVITY = "activity";
}  // namespace story_field

inline constexpr const char* STORY_DEFAULT_TITLE = "Untitled MIDI";

// The playback state of a "state" command.
struct StoryPlaybackState {
    double position = 0.0;
    bool playing = false;
    double activity = 0.0;
    bool operator==(const StoryPlaybackState&) const = default;
};

WindowMessage story_state_command(const StoryPlaybackState& state);
// Every field with its default; numbers that are not finite are kept (the window tidies them).
StoryPlaybackState story_state_from_command(const WindowMessage& command);
WindowMessage story_close_command();

}  // namespace arvolin
