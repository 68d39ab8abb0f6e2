// Saved video shots decoded by ffmpeg on a background thread into at most 200 raw RGB frames of
// 640 x 360, handed out by song time once a whole clip is decoded.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace arvolin {

inline constexpr int CLIP_FRAME_WIDTH = 640;
inline constexpr int CLIP_FRAME_HEIGHT = 360;
inline constexpr size_t CLIP_FRAME_BYTES = size_t(CLIP_FRAME_WIDTH) * CLIP_FRAME_HEIGHT * 3;   // 691200
inline constexpr int CLIP_FRAMES_PER_SECOND = 20;
inline constexpr size_t CLIP_FRAME_LIMIT = 200;
// A decode whose ffmpeg writes nothing for this long is stopped.
inline constexpr double CLIP_DECODE_IDLE_SECONDS = 20.0;

// The ffmpeg executable: the one carried by the application when there is one, else "ffmpeg" on
// the search path; empty when neither is found.
std::string ffmpeg_path();

// The arguments ffmpeg decodes a clip with (after the executable).
std::vector<std::string> clip_decode_arguments(const std::string& ffmpeg_exe, const std::string& clip_path);

using ClipFrame = std::shared_ptr<const std::string>;   // CLIP_FRAME_BYTES of RGB, rows top down

class ClipFrameCache {
public:
    explicit ClipFrameCache(std::string ffmpeg_exe, double idle_seconds = CLIP_DECODE_IDLE_SECONDS);
    ~ClipFrameCache();   // running decodes publish nothing and end on their own
    ClipFrameCache(const ClipFrameCache&) = delete;
    ClipFrameCache& operator=(const ClipFrameCache&) = delete;

    // The frame of `path` at `seconds`, or none while no frames are ready. A new path starts its decode.
    ClipFrame frame(const std::string& path, double seconds);
    void clear();

    const std::string& ffmpeg_exe() const;
    std::optional<std::string> path() const;
    std::optional<std::string> error() const;
    size_t frame_count() const;   // decoded frames of the current path (0 while decoding)
    size_t decodes_started() const;
    size_t decodes_running() const;
    // For tests and tools: waits until no decode runs; false when that did not happen in time.
    bool wait_idle(double seconds) const;

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace arvolin
