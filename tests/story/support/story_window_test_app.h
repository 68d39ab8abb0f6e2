// The story window as the window tests drive it: no system credentials, and commands taken from a
// queue the test pushes to, front first.
#pragma once

#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "render/drawing_kit.h"
#include "story/window/story_window_app.h"
#include "story/window/story_window_proxy.h"

namespace arvolin::test {

inline std::unique_ptr<StoryWindowApp> story_window_fed_by(std::deque<WindowMessage>& commands,
                                                          std::filesystem::path story_root, std::string ffmpeg) {
    StoryWindowOptions options;
    options.story_root = std::move(story_root);
    options.system_credentials = false;
    options.ffmpeg = std::move(ffmpeg);
    return std::make_unique<StoryWindowApp>(
        [&commands]() -> std::optional<WindowMessage> {
            if (commands.empty()) return std::nullopt;
            WindowMessage next = commands.front();
            commands.pop_front();
            return next;
        },
        window_icon_data(create_fallback_window_icon()), std::move(options));
}

}  // namespace arvolin::test
