/*
 * Decodes one clip at a time into raw RGB frames held in memory and serves the frame for a given
 * playback time. Asking for a new path starts a detached thread that reads ffmpeg's output and
 * publishes the frames together at the end; until then callers get null and ask again. The cache
 * and its threads share one State under a mutex, and a generation number makes a superseded decode
 * stop and drop its result.
 */
#include "story/clip_frames.h"

#include "engine/regular_file.h"
#include "process/own_executable.h"

#include "story/story_subprocess.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <unistd.h>

namespace arvolin {

// Held by shared_ptr from the cache and from each decode thread, so a thread may outlive the
// cache. The lock guards everything except ffmpeg_exe and idle_seconds, which are set before any
// thread starts and then only read.
struct ClipFrameCache::State {
    std::string ffmpeg_exe;
    double idle_seconds = CLIP_DECODE_IDLE_SECONDS;
    mutable std::mutex lock;
    mutable std::condition_variable idle;
    std::optional<std::string> path;
    std::shared_ptr<const std::vector<std::string>> frames;
    std::optional<std::string> error;
    // Tells decodes apart when the same path is asked for again after another.
    std::uint64_t generation = 0;
    size_t started = 0;
    // Includes superseded decodes that have not ended yet, so it can exceed one.
    size_t running = 0;
};

namespace {

bool executable_file(const std::filesystem::path& path) {
    std::error_code ignored;
    // The file type is tested too because X_OK also succeeds on a searchable directory.
    return std::filesystem::is_regular_file(path, ignored) && access(path.c_str(), X_OK) == 0;
}

std::string search_path(const char* name) {
    const char* value = std::getenv("PATH");
    std::string folders = value ? value : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    // "<=" admits a last pass at the very end of the string: "/a:/b" is read at 0 and 3, then
    // start becomes 6 and the loop ends. Empty entries are skipped, not taken as the current
    // folder.
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        if (!folder.empty()) {
            std::filesystem::path candidate = std::filesystem::path(folder) / name;
            if (executable_file(candidate)) return std::filesystem::absolute(candidate).string();
        }
        start = end + 1;
    }
    return {};
}

std::string carried_ffmpeg() {
    // A build that carries ffmpeg puts it in a "ffmpeg" folder beside the executable.
    const std::string& own = own_executable_path();
    if (own.empty()) return {};
    std::filesystem::path exe(own);
    std::filesystem::path candidate = exe.parent_path() / "ffmpeg" / "ffmpeg";
    return executable_file(candidate) ? candidate.string() : std::string();
}

void decode(std::shared_ptr<ClipFrameCache::State> state, std::string path, std::uint64_t generation) {
    // Takes the lock itself, so it must not be called while this thread holds it.
    auto current = [&] {
        std::lock_guard lock(state->lock);
        return state->generation == generation;
    };
    std::vector<std::string> frames;
    std::optional<std::string> failure;
    // An exception leaving a detached thread would end the whole program, so failures become text
    // here.
    try {
        // ffmpeg would wait for ever on a FIFO named like a clip.
        if (!refuse_non_regular_file(path).empty()) throw std::runtime_error("Could not decode saved clip: not a regular file");
        OutputProcess process(clip_decode_arguments(state->ffmpeg_exe, path));
        bool stalled = false;
        // The generation is checked once per frame, so a superseded decode first finishes or times
        // out on the frame it is reading.
        while (frames.size() < CLIP_FRAME_LIMIT && current()) {
            std::string frame(CLIP_FRAME_BYTES, '\0');
            size_t filled = 0;
            // A pipe may deliver a frame in several pieces; reading goes on until the buffer is
            // full.
            while (filled < CLIP_FRAME_BYTES) {
                size_t got = 0;
                auto result = process.read_some(frame.data() + filled, CLIP_FRAME_BYTES - filled,
                                                state->idle_seconds, got);
                if (result == OutputProcess::ReadResult::Idle) stalled = true;
                if (result != OutputProcess::ReadResult::Data) break;
                filled += got;
            }
            // A partly filled frame is discarded, whether the output ended, failed or went idle.
            if (filled < CLIP_FRAME_BYTES) break;
            frames.push_back(std::move(frame));
        }
        // Needed when the loop stops early, as at the frame limit, while ffmpeg may still be
        // writing. A stall after some complete frames is no failure: those frames are kept.
        process.kill();
        if (!process.wait_for(5.0)) failure = "ffmpeg did not end after it was stopped";
        else if (stalled && frames.empty()) failure = "Could not decode saved clip: ffmpeg stopped answering";
    } catch (const std::exception& error) {
        failure = error.what();
    }
    std::lock_guard lock(state->lock);
    // A newer request or clear() has moved the generation on, and this result must not overwrite
    // its state.
    if (state->generation == generation) {
        if (failure) {
            state->error = failure;
        } else {
            state->error = frames.empty() ? std::optional<std::string>("Could not decode saved clip") : std::nullopt;
            state->frames = std::make_shared<const std::vector<std::string>>(std::move(frames));
        }
    }
    // Done for superseded decodes as well, or wait_idle would never see zero.
    --state->running;
    state->idle.notify_all();
}

}  // namespace

std::string ffmpeg_path() {
    std::string carried = carried_ffmpeg();
    if (!carried.empty()) return carried;
    return search_path("ffmpeg");
}

std::vector<std::string> clip_decode_arguments(const std::string& ffmpeg_exe, const std::string& clip_path) {
    // The filter fits the picture into 640x360 and centres it on padding: a 1440x1080 clip becomes
    // 480x360 with 80 pixels on each side. At three bytes a pixel a frame is 691200 bytes, which
    // CLIP_FRAME_BYTES has to match, as fps has to match CLIP_FRAMES_PER_SECOND.
    return {ffmpeg_exe, "-nostdin", "-loglevel", "error", "-i", ffmpeg_input_path(clip_path), "-an", "-vf",
            "fps=20,scale=640:360:force_original_aspect_ratio=decrease,pad=640:360:(ow-iw)/2:(oh-ih)/2",
            "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"};
}

ClipFrameCache::ClipFrameCache(std::string ffmpeg_exe, double idle_seconds) : state_(std::make_shared<State>()) {
    state_->ffmpeg_exe = std::move(ffmpeg_exe);
    state_->idle_seconds = idle_seconds;
}

ClipFrameCache::~ClipFrameCache() { clear(); }

ClipFrame ClipFrameCache::frame(const std::string& path, double seconds) {
    std::lock_guard lock(state_->lock);
    // A path whose decode failed is not tried again while it stays current; clear() or another
    // path in between allows a new attempt.
    if (state_->path != path) {
        state_->path = path;
        state_->frames.reset();
        state_->error.reset();
        std::uint64_t generation = ++state_->generation;
        ++state_->started;
        // Counted before the thread exists, so wait_idle cannot miss it; the catch takes it back
        // if no thread could start.
        ++state_->running;
        try {
            std::thread(decode, state_, path, generation).detach();
        } catch (const std::system_error& error) {
            --state_->running;
            state_->error = error.what();
        }
    }
    auto frames = state_->frames;
    if (!frames || frames->empty()) return nullptr;
    // At 20 frames a second, 1.27 s gives 25.4 and so frame 25. Negative times clamp to the first
    // frame, times past the end to the last, and NaN or infinity gives the first.
    double position = std::isfinite(seconds) ? std::trunc(seconds * CLIP_FRAMES_PER_SECOND) : 0.0;
    double last = double(frames->size() - 1);
    size_t index = size_t(std::clamp(position, 0.0, last));
    // Points at one frame but shares ownership of the whole vector, so it stays valid after
    // clear() or a change of path.
    return ClipFrame(frames, &(*frames)[index]);
}

void ClipFrameCache::clear() {
    std::lock_guard lock(state_->lock);
    state_->path.reset();
    state_->frames.reset();
    state_->error.reset();
    // Tells a running decode to stop without waiting for it, which also keeps the destructor from
    // blocking on ffmpeg.
    ++state_->generation;
}

const std::string& ClipFrameCache::ffmpeg_exe() const { return state_->ffmpeg_exe; }

std::optional<std::string> ClipFrameCache::path() const {
    std::lock_guard lock(state_->lock);
    return state_->path;
}

std::optional<std::string> ClipFrameCache::error() const {
    std::lock_guard lock(state_->lock);
    return state_->error;
}

size_t ClipFrameCache::frame_count() const {
    std::lock_guard lock(state_->lock);
    return state_->frames ? state_->frames->size() : 0;
}

size_t ClipFrameCache::decodes_started() const {
    std::lock_guard lock(state_->lock);
    return state_->started;
}

size_t ClipFrameCache::decodes_running() const {
    std::lock_guard lock(state_->lock);
    return state_->running;
}

bool ClipFrameCache::wait_idle(double seconds) const {
    std::unique_lock lock(state_->lock);
    // False means the time ran out with a decode still running.
    return state_->idle.wait_for(lock, std::chrono::duration<double>(seconds), [&] { return state_->running == 0; });
}

}  // namespace arvolin
