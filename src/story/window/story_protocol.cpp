/*
 * Packs a playback state into a window message and unpacks it again through the same three
 * story_field keys, so a field added to the writer must be added to the reader too; the close
 * command carries no fields.
 */
#include "story/window/story_protocol.h"

namespace arvolin {

WindowMessage story_state_command(const StoryPlaybackState& state) {
    return WindowMessage(STORY_MESSAGES.name(StoryMessage::state), {{story_field::POSITION, state.position},
                                                {story_field::PLAYING, state.playing},
                                                {story_field::ACTIVITY, state.activity}});
}

StoryPlaybackState story_state_from_command(const WindowMessage& command) {
    return {command.get_double(story_field::POSITION, 0.0), command.get_bool(story_field::PLAYING, false),
            command.get_double(story_field::ACTIVITY, 0.0)};
}

WindowMessage story_close_command() { return WindowMessage(STORY_MESSAGES.name(StoryMessage::close)); }

}  // namespace arvolin
