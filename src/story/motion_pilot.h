// The continuous motion pilot: overlapping video shots over the start of the song, each one
// continuing from the last frame of the one before, every step persisted in the story's manifest
// so that a stopped run resumes without paying twice.
#pragma once

#include "story/story_services_config.h"

#include "story/story_job_queue.h"
#include "story/story_store.h"

#include <string>
#include <variant>
#include <vector>

namespace arvolin {

using ShotPlan = std::vector<PilotShot>;

// (kind, value): "status" (text), "saved" (shot index) or "done" (no value, always last).
struct PilotJobMessage {
    std::string kind;
    std::variant<std::monostate, std::string, int> value;
    const std::string* text() const { return std::get_if<std::string>(&value); }
};
using PilotJobQueue = JobQueue<PilotJobMessage>;

inline constexpr double LAST_FRAME_TIMEOUT_SECONDS = 30.0;

// How the job waits; tests shorten these.
struct PilotTiming {
    double poll_interval_seconds = 5.0;
    int poll_count = 180;
    double ffmpeg_timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS;
    // Deadlines of the requests, however slowly their answers arrive.
    double submit_timeout_seconds = VIDEO_SUBMIT_TIMEOUT_SECONDS;
    double status_timeout_seconds = VIDEO_STATUS_TIMEOUT_SECONDS;
    double download_timeout_seconds = VIDEO_DOWNLOAD_TIMEOUT_SECONDS;
};

ShotPlan continuous_plan(double song_length, double requested_seconds);
double story_motion_estimate(const std::vector<PilotShot>& shots);

// PNG bytes of the last frame of the MP4 at `path`. Throws std::runtime_error.
std::string last_frame_png(const std::string& path, const std::string& ffmpeg_exe,
                           double timeout_seconds = LAST_FRAME_TIMEOUT_SECONDS);

// The body of the motion job thread; posts "status"/"saved" and always "done" last.
void generate_pilot(StoryStore& store, const std::string& midi_id, const std::string& prompt,
                    const std::string& provider, const std::string& key, const ShotPlan& shots, int plan_seconds,
                    const std::string& first_image, const std::string& ffmpeg_exe, PilotJobQueue& output,
                    const PilotTiming& timing = {});

}  // namespace arvolin
