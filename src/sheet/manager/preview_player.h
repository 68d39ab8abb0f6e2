// Plays an edited score through the main process's synthesizer on a thread of its own, apart from
// the player's clock and scheduler, reporting its position and its natural end.
//
// Lock order: the player's own lock, then SYNTH_LOCK. The preview thread takes SYNTH_LOCK once per
// event and never holds the player's lock while sending.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <vector>

#include "engine/song.h"
#include "engine/synth.h"
#include "sheet/score.h"
#include "sheet/score_tempo.h"

namespace arvolin {

inline constexpr int SHEET_REVIEW_PREVIEW_CHANNEL_BASE = 0;
inline constexpr int SHEET_REVIEW_PREVIEW_CHANNEL_COUNT = 15;
// Linux keeps 15 bytes of it: "ArvolinSheetPre".
inline constexpr const char* SHEET_PREVIEW_THREAD_NAME = "ArvolinSheetPreview";
inline constexpr const char* PREVIEW_NEEDS_SOUNDFONT_ERROR = "Load a SoundFont before previewing a sheet project.";
// How long stop(wait) waits for the preview thread.
inline constexpr double PREVIEW_STOP_WAIT_SECONDS = 1.0;

class SheetPreviewError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One entry of a preview's event list: seconds from the preview's start, 1 note-on / 0 note-off.
struct PreviewEvent {
    double time = 0.0;
    int kind = 1;
    int channel = 0;
    int pitch = 60;
    int velocity = 0;
    bool operator==(const PreviewEvent&) const = default;
};

// What a preview of a prepared score from a start tick plays.
struct PreviewPlan {
    std::vector<int> channels;  // in the order the (part, staff) keys first occur
    // By time, note-offs first at one time (but a key struck again has its note-off right before
    // its note-on); the notes of one key on one channel as KeyHolds sends them.
    std::vector<PreviewEvent> events;
    double start_seconds = 0.0;
    double end_seconds = 0.0;
    double last_tick = 0.0;
};

// The plan of `score` (already prepared) from `start_tick` (truncated, at least 0).
PreviewPlan build_preview_plan(const ArvolinScore& score, double start_tick);

// Everything a preview plays, made before it starts (on any thread: for a large score this is
// the long part): the prepared score, its tempo map and the plan from the start tick.
struct PreparedPreview {
    ArvolinScore score;
    std::vector<ScoreTempoSegment> segments;
    PreviewPlan plan;
};
// Throws ScoreError for a score that cannot be prepared. A null document previews as an empty one.
std::shared_ptr<const PreparedPreview> prepare_preview(const ScoreJson& score, double start_tick);
std::shared_ptr<const PreparedPreview> prepare_preview(const ArvolinScore& score, double start_tick);

class SheetReviewPreviewPlayer {
public:
    using PositionCallback = std::function<void(double tick)>;
    using FinishedCallback = std::function<void()>;

    // `synth` must stay until shutdown() has returned.
    explicit SheetReviewPreviewPlayer(SynthBackend& synth);
    // shutdown().
    ~SheetReviewPreviewPlayer();
    SheetReviewPreviewPlayer(const SheetReviewPreviewPlayer&) = delete;
    SheetReviewPreviewPlayer& operator=(const SheetReviewPreviewPlayer&) = delete;

    // Ends the current preview and silences its channels. With `wait`, waits up to 1.0 s for its
    // thread (never for the calling thread itself, so a callback may call it).
    void stop(bool wait = true);

    // Stops any running preview, then starts one of `score` from `start_tick`. Both callbacks run
    // on the preview thread; `finished` once, only when the preview played to its end by itself.
    // Throws SheetPreviewError without a SoundFont, ScoreError for a score that cannot be prepared.
    void play(const ScoreJson& score, double start_tick, std::optional<int> soundfont_id,
              const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
              PositionCallback position_callback = {}, FinishedCallback finished_callback = {});
    void play(const ArvolinScore& score, double start_tick, std::optional<int> soundfont_id,
              const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
              PositionCallback position_callback = {}, FinishedCallback finished_callback = {});
    // The same for a preview prepared before: nothing here grows with the score's size.
    void play(std::shared_ptr<const PreparedPreview> preview, std::optional<int> soundfont_id,
              const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
              PositionCallback position_callback = {}, FinishedCallback finished_callback = {});

    // stop(wait) and then, whatever the thread does, no call into the synthesizer any more: after
    // this the synthesizer may be deleted. Idempotent.
    void shutdown() noexcept;

    // A preview thread is recorded (running, or outliving a stop's wait).
    bool has_thread() const;
    // The channels the current preview has set up.
    std::vector<int> channels() const;

private:
    struct Core;
    struct Run;
    static void runner(std::shared_ptr<Core> core, std::shared_ptr<Run> run);
    void start(std::shared_ptr<const PreparedPreview> preview, int soundfont_id,
               const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
               PositionCallback position_callback, FinishedCallback finished_callback);

    std::shared_ptr<Core> core_;  // shared with preview threads, which may outlive a stop's wait
};

}  // namespace arvolin
