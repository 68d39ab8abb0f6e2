/*
 * Turns a score into a time-ordered list of note events and plays that list through a shared
 * synthesizer on a detached thread. A play call first stops the current preview, checks for a
 * SoundFont, prepares the score if needed, and then start() sets up the channels and launches
 * runner(). Core carries the state that passes from one preview to the next, while a Run belongs
 * to one preview and carries its stop signal and its end. Between events runner() sleeps on the
 * Run's condition variable, so a stop request wakes it early. Code that needs both the core lock
 * and SYNTH_LOCK takes the core lock first.
 */
#include "sheet/manager/preview_player.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include "engine/scheduler.h"
#include "engine/soundfont_presets.h"
#include "sheet/score_midi.h"
#include "sheet/score_tempo.h"

namespace arvolin {

namespace {

using SteadyClock = std::chrono::steady_clock;

// An event due this soon goes out in the current pass: at elapsed 0.4995 s, an event at 0.5 s is
// sent now instead of after another sleep.
constexpr double LOOK_AHEAD_SECONDS = 0.001;
// Smallest gap between two position reports. With passes at 0, 0.02 and 0.04 s, reports go out at
// 0 and 0.04.
constexpr double REPORT_INTERVAL_SECONDS = 1.0 / 30.0;
// Longest sleep of the preview thread, so that position reports keep coming through a long rest.
constexpr double IDLE_WAIT_SECONDS = 0.02;
constexpr double MIN_WAIT_SECONDS = 0.001;

double seconds_between(SteadyClock::time_point from, SteadyClock::time_point to) {
    return std::chrono::duration<double>(to - from).count();
}

}  // namespace

// State every preview thread shares with the player; it outlives the player when a thread does.
struct SheetReviewPreviewPlayer::Core {
    explicit Core(SynthBackend& backend) : synth(&backend) {}

    // Not owned. Each use here holds SYNTH_LOCK and checks synth_gone first, because the backend
    // may be deleted once shutdown() has returned.
    SynthBackend* synth;
    std::recursive_mutex lock;   // the player's lock; taken before SYNTH_LOCK
    std::shared_ptr<Run> thread;  // the current preview, or none
    // Filled by start() and emptied by silence_locked(), both under `lock`.
    std::set<int> channels;
    bool synth_gone = false;     // read and written under SYNTH_LOCK only

    // Holds `lock`. Controller 123 and 64 on every channel the preview set up, then none.
    void silence_locked() {
        std::lock_guard synth_guard(SYNTH_LOCK);
        if (!synth_gone) {
            for (int channel : channels) {
                try {
                    // In MIDI, controller 123 is all notes off and 64 is the sustain pedal; a
                    // pedal left down could keep released notes ringing.
                    synth_control_change(*synth, channel, 123, 0);
                    synth_control_change(*synth, channel, 64, 0);
                } catch (...) {
                    // One failing channel does not keep the others sounding.
                }
            }
        }
        // Emptied even if a send threw or the synthesizer is gone, so the next call covers just
        // the channels set up since.
        channels.clear();
    }
};

// One preview: its stop signal, its end, and what it plays.
struct SheetReviewPreviewPlayer::Run {
    // Guards both flags and the final release of `preview`.
    std::mutex mutex;
    // Shared by the waits for stop and for end, hence the predicates and notify_all.
    std::condition_variable changed;
    bool stop_requested = false;
    bool ended = false;
    // start() sets this before it releases the core lock, and stop() fetches the Run under that
    // lock, so stop() can read the id afterwards without holding it.
    std::thread::id thread_id;

    // Given up by the thread when it ends, so that the score is freed there.
    std::shared_ptr<const PreparedPreview> preview;
    const PositionCallback position_callback;
    const FinishedCallback finished_callback;

    Run(std::shared_ptr<const PreparedPreview> prepared, PositionCallback position, FinishedCallback finished)
        : preview(std::move(prepared)), position_callback(std::move(position)), finished_callback(std::move(finished)) {}

    // The flag is not cleared again, so a Run cannot be reused after a stop.
    void request_stop() {
        std::lock_guard guard(mutex);
        stop_requested = true;
        changed.notify_all();
    }
    bool stopping() {
        std::lock_guard guard(mutex);
        return stop_requested;
    }
    // Waits on the stop signal; true when it is set.
    bool wait_stop(double seconds) {
        std::unique_lock guard(mutex);
        // The predicate is tested before sleeping, so a stop requested just before this call is
        // not missed.
        changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return stop_requested; });
        return stop_requested;
    }
    // False means the time ran out with the thread still at work.
    bool wait_ended(double seconds) {
        std::unique_lock guard(mutex);
        changed.wait_for(guard, std::chrono::duration<double>(seconds), [&] { return ended; });
        return ended;
    }
    bool has_ended() {
        std::lock_guard guard(mutex);
        return ended;
    }
};

// Builds the plan in steps: a channel for each key, the time span, an on/off pair for each note
// that ends after the start tick, a sort, and a pass through KeyHolds that settles overlaps.
PreviewPlan build_preview_plan(const ArvolinScore& score, double start_tick_value) {
    PreviewPlan plan;
    // Truncation and clamping make 479.9 into 479 and -5 into 0. Clamping comes before the cast
    // because converting an out-of-range double to an integer is undefined.
    const double truncated = std::isfinite(start_tick_value) ? std::trunc(start_tick_value) : 0.0;
    const std::int64_t start_tick =
        static_cast<std::int64_t>(std::clamp(truncated, 0.0, static_cast<double>(SAFE_INT_LIMIT)));

    // One channel per (part, staff) in the order they first occur; a 16th key wraps to channel 0.
    std::map<std::pair<std::string, std::int64_t>, int> key_channels;
    // Wrapped keys share a channel; this keeps such a channel from being listed twice in the plan.
    std::set<int> used;
    for (const ScoreNote& note : score.notes) {
        // An empty part id counts as "P1", so notes of both spellings on one staff share a
        // channel. The lookup further down must build its key the same way.
        auto key = std::make_pair(note.part_id.empty() ? std::string("P1") : note.part_id, note.staff);
        if (key_channels.count(key)) continue;
        const int channel = SHEET_REVIEW_PREVIEW_CHANNEL_BASE +
                            static_cast<int>(key_channels.size() % SHEET_REVIEW_PREVIEW_CHANNEL_COUNT);
        key_channels.emplace(std::move(key), channel);
        if (used.insert(channel).second) plan.channels.push_back(channel);
    }

    const std::vector<ScoreTempoSegment> segments = score_tempo_segments(score);
    plan.start_seconds = score_tick_to_seconds(score, static_cast<double>(start_tick), segments);
    // Starting from start_tick keeps the end from falling before the start. With no notes past it
    // the length is 0, and the runner finishes on its first pass.
    std::int64_t last_tick = start_tick;
    for (const ScoreNote& note : score.notes) last_tick = std::max(last_tick, note.end_tick);
    plan.last_tick = static_cast<double>(last_tick);
    plan.end_seconds = score_tick_to_seconds(score, plan.last_tick, segments);

    for (const ScoreNote& note : score.notes) {
        // A note with no length gets one tick, 480..480 becoming 480..481. With equal times its
        // off would sort before its on and the key would stay held.
        const std::int64_t end_tick = std::max(note.end_tick, note.start_tick + 1);
        if (end_tick <= start_tick) continue;
        auto found = key_channels.find({note.part_id.empty() ? std::string("P1") : note.part_id, note.staff});
        const int channel = found != key_channels.end() ? found->second : SHEET_REVIEW_PREVIEW_CHANNEL_BASE;
        const int pitch = std::clamp(note.note, 0, 127);
        // At least 1, since MIDI reads a note-on with velocity 0 as a note-off.
        const int velocity = std::clamp(note.velocity, 1, 127);
        // A note already under way is cut to the start: from tick 960, a note over 480..1440
        // begins at 0 s and ends at the time of tick 1440.
        const double on = score_tick_to_seconds(score, static_cast<double>(std::max(start_tick, note.start_tick)),
                                                segments) - plan.start_seconds;
        const double off = score_tick_to_seconds(score, static_cast<double>(end_tick), segments) - plan.start_seconds;
        plan.events.push_back({std::max(0.0, on), 1, channel, pitch, velocity});
        plan.events.push_back({std::max(0.0, off), 0, channel, pitch, 0});
    }
    // Offs go before ons at one time, so a key whose note ends at 0.5 s is released before the
    // next note strikes it at 0.5 s. Stability leaves other ties in score order.
    std::stable_sort(plan.events.begin(), plan.events.end(), [](const PreviewEvent& a, const PreviewEvent& b) {
        if (a.time != b.time) return a.time < b.time;
        return a.kind < b.kind;
    });
    // The preview sends what the written MIDI holds: overlapping notes of one key on one channel
    // as one held key, struck again at each later onset.
    std::vector<PreviewEvent> sent;
    sent.reserve(plan.events.size());
    std::vector<KeyHolds<double>> holds(16);
    // Where each key's last strike was sent: a note joining it makes it as loud as the louder.
    std::vector<std::array<std::size_t, 128>> struck(16);
    for (const PreviewEvent& e : plan.events) {
        using Send = KeyHolds<double>::Send;
        // The masks keep the indices within the 16 channels and 128 keys of the tables.
        const auto c = static_cast<std::size_t>(e.channel & 15);
        const auto key = static_cast<std::size_t>(e.pitch & 127);
        const Send send = e.kind == 1 ? holds[c].note_on(e.pitch, e.time) : holds[c].note_off(e.pitch);
        // With off_then_on the release lands directly before the new strike. Input is in time
        // order, so `sent` needs no second sort.
        if (send == Send::off || send == Send::off_then_on) sent.push_back({e.time, 0, e.channel, e.pitch, 0});
        if (send == Send::on || send == Send::off_then_on) {
            // An index, unlike a pointer, stays valid when `sent` grows and moves its entries.
            struck[c][key] = sent.size();
            sent.push_back(e);
        } else if (send == Send::nothing && e.kind == 1) {
            // This note-on sends nothing of its own, so its loudness goes to the earlier strike:
            // velocities 60 and then 90 leave one strike at 90.
            PreviewEvent& strike = sent[struck[c][key]];
            strike.velocity = std::max(strike.velocity, e.velocity);
        }
    }
    plan.events = std::move(sent);
    return plan;
}

SheetReviewPreviewPlayer::SheetReviewPreviewPlayer(SynthBackend& synth) : core_(std::make_shared<Core>(synth)) {}

SheetReviewPreviewPlayer::~SheetReviewPreviewPlayer() { shutdown(); }

void SheetReviewPreviewPlayer::stop(bool wait) {
    std::shared_ptr<Run> remembered;
    {
        std::lock_guard guard(core_->lock);
        // Holding a reference keeps the Run alive during the wait, and shows afterwards whether
        // another preview has taken its place.
        remembered = core_->thread;
        if (remembered) remembered->request_stop();
    }
    // The lock is released by now because the thread needs it to finish; holding it would make
    // this wait run to its limit. A callback on the preview thread skips the wait, as it would be
    // waiting for itself.
    if (wait && remembered && remembered->thread_id != std::this_thread::get_id()) {
        remembered->wait_ended(PREVIEW_STOP_WAIT_SECONDS);
    }
    std::lock_guard guard(core_->lock);
    core_->silence_locked();
    // A thread still running after the wait stays recorded; its own end clears it.
    if (core_->thread == remembered && (!remembered || remembered->has_ended())) core_->thread.reset();
}

std::shared_ptr<const PreparedPreview> prepare_preview(const ArvolinScore& score, double start_tick) {
    auto preview = std::make_shared<PreparedPreview>();
    preview->score = review_prepare_score(score);
    preview->plan = build_preview_plan(preview->score, start_tick);
    // Kept for runner(), which converts elapsed seconds back to ticks with them.
    preview->segments = score_tempo_segments(preview->score);
    return preview;
}

std::shared_ptr<const PreparedPreview> prepare_preview(const ScoreJson& score, double start_tick) {
    auto preview = std::make_shared<PreparedPreview>();
    preview->score = review_prepare_score(score.is_null() ? ScoreJson::object() : score);
    preview->plan = build_preview_plan(preview->score, start_tick);
    preview->segments = score_tempo_segments(preview->score);
    return preview;
}

void SheetReviewPreviewPlayer::play(const ScoreJson& score, double start_tick, std::optional<int> soundfont_id,
                                    const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
                                    PositionCallback position_callback, FinishedCallback finished_callback) {
    // Comes before the checks, so a call that then throws has still ended the previous preview.
    stop(true);
    if (!soundfont_id) throw SheetPreviewError(PREVIEW_NEEDS_SOUNDFONT_ERROR);
    start(prepare_preview(score, start_tick), *soundfont_id, soundfont_presets, volume_percent,
          std::move(position_callback), std::move(finished_callback));
}

void SheetReviewPreviewPlayer::play(const ArvolinScore& score, double start_tick, std::optional<int> soundfont_id,
                                    const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
                                    PositionCallback position_callback, FinishedCallback finished_callback) {
    stop(true);
    if (!soundfont_id) throw SheetPreviewError(PREVIEW_NEEDS_SOUNDFONT_ERROR);
    start(prepare_preview(score, start_tick), *soundfont_id, soundfont_presets, volume_percent,
          std::move(position_callback), std::move(finished_callback));
}

// `preview` must not be null, since start() reads its channels. The caller may keep its own
// pointer and play the same preview again.
void SheetReviewPreviewPlayer::play(std::shared_ptr<const PreparedPreview> preview, std::optional<int> soundfont_id,
                                    const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
                                    PositionCallback position_callback, FinishedCallback finished_callback) {
    stop(true);
    if (!soundfont_id) throw SheetPreviewError(PREVIEW_NEEDS_SOUNDFONT_ERROR);
    start(std::move(preview), *soundfont_id, soundfont_presets, volume_percent, std::move(position_callback),
          std::move(finished_callback));
}

void SheetReviewPreviewPlayer::start(std::shared_ptr<const PreparedPreview> preview, int soundfont_id,
                                     const std::vector<SoundFontPreset>& soundfont_presets, double volume_percent,
                                     PositionCallback position_callback, FinishedCallback finished_callback) {
    const SoundFontPreset preset = find_default_preset(soundfont_presets);
    auto run = std::make_shared<Run>(std::move(preview), std::move(position_callback), std::move(finished_callback));

    std::lock_guard guard(core_->lock);
    {
        std::lock_guard synth_guard(SYNTH_LOCK);
        // Thrown before any channel or the recorded thread is changed.
        if (core_->synth_gone) throw SheetPreviewError("The synthesizer has been shut down.");
        for (int channel : run->preview->plan.channels) {
            // Recorded before the synthesizer calls, so a channel whose setup throws is still
            // silenced by the next stop().
            core_->channels.insert(channel);
            // The preset and volume stay on these channels until the player sets its own again.
            select_preset(*core_->synth, soundfont_id, channel, preset);
            set_channel_volume(*core_->synth, channel, volume_percent);
        }
    }
    // This may replace a Run that outlived its stop's wait; that one then finds it is no longer
    // current and leaves the channels alone.
    core_->thread = run;
    // The thread gets its own shared pointers to core and run, so both stay valid if the player is
    // destroyed first.
    std::thread thread(&SheetReviewPreviewPlayer::runner, core_, run);
    run->thread_id = thread.get_id();
    thread.detach();  // a daemon: stop() waits for it with a bound, shutdown() fences it off
}

void SheetReviewPreviewPlayer::runner(std::shared_ptr<Core> core, std::shared_ptr<Run> run) {
    set_current_thread_name(SHEET_PREVIEW_THREAD_NAME);
    // Keys this thread has struck and not yet released, so that it can end its own notes without
    // touching those of a newer preview.
    std::set<std::pair<int, int>> sounding;
    const PreparedPreview& preview = *run->preview;
    const PreviewPlan& plan = preview.plan;
    const std::vector<PreviewEvent>& events = plan.events;
    const double length = std::max(0.0, plan.end_seconds - plan.start_seconds);
    // Times are measured from this one point, so late wake-ups do not add up over a long score.
    const SteadyClock::time_point started = SteadyClock::now();
    std::size_t next = 0;
    // Makes the first pass report at once, since 0 - (-1) exceeds the interval.
    double last_report = -1.0;
    try {
        while (!run->stopping()) {
            const double elapsed = seconds_between(started, SteadyClock::now());
            bool synth_gone = false;
            // After a late wake-up, the overdue events go out together in list order.
            while (next < events.size() && events[next].time <= elapsed + LOOK_AHEAD_SECONDS) {
                const PreviewEvent& event = events[next];
                {
                    // Taken anew for each event, so other users of the synthesizer can get in
                    // between.
                    std::lock_guard synth_guard(SYNTH_LOCK);
                    if (core->synth_gone) {
                        // The break leaves just the inner loop; this flag ends the outer one.
                        synth_gone = true;
                        break;
                    }
                    if (event.kind == 1) {
                        synth_note_on(*core->synth, event.channel, event.pitch, event.velocity);
                        sounding.insert({event.channel, event.pitch});
                    } else {
                        synth_note_off(*core->synth, event.channel, event.pitch);
                        sounding.erase({event.channel, event.pitch});
                    }
                }
                ++next;
            }
            if (synth_gone) break;
            if (elapsed - last_report >= REPORT_INTERVAL_SECONDS) {
                // Capped because the clock can run slightly past the last note before the loop
                // ends.
                const double position = std::min(
                    plan.last_tick, score_seconds_to_tick(preview.score, plan.start_seconds + elapsed, preview.segments));
                if (run->position_callback) {
                    try {
                        run->position_callback(position);
                    } catch (...) {
                    }
                }
                last_report = elapsed;
            }
            // Both tests matter: the look-ahead can send the last event just before the end, and a
            // final note without length has its off one tick after it.
            if (next >= events.size() && elapsed >= length) break;
            // An event 5 ms away gives a 5 ms sleep; one 300 ms away gives 20 ms, and the loop
            // comes round again.
            const double delay = next >= events.size()
                                     ? IDLE_WAIT_SECONDS
                                     : std::clamp(events[next].time - elapsed, MIN_WAIT_SECONDS, IDLE_WAIT_SECONDS);
            run->wait_stop(delay);
        }
    } catch (...) {
        // A failure while sending ends the preview as if it had finished.
    }
    {
        // Released before the core lock is taken below, which keeps to the lock order.
        std::lock_guard synth_guard(SYNTH_LOCK);
        if (!core->synth_gone) {
            for (const auto& [channel, pitch] : sounding) {
                try {
                    synth_note_off(*core->synth, channel, pitch);
                } catch (...) {
                }
            }
        }
    }
    {
        std::lock_guard guard(core->lock);
        // Only the current preview may silence the channels: a newer one may be sounding on them.
        if (core->thread == run) {
            core->silence_locked();
            core->thread.reset();
        }
    }
    // Runs after the thread record is cleared and with no lock held, so the callback can start
    // another preview without waiting for this one. A requested stop suppresses it.
    if (!run->stopping() && run->finished_callback) {
        try {
            run->finished_callback();
        } catch (...) {
        }
    }
    // Declared before the guard, so it is destroyed after it: the score is freed once the mutex is
    // released, and waiters need not sit through that.
    std::shared_ptr<const PreparedPreview> done;
    std::lock_guard guard(run->mutex);
    done = std::move(run->preview);  // freed on this thread, whoever lets the run go last
    // Set after the callbacks are done, so a stop that sees the end knows neither will run again.
    run->ended = true;
    run->changed.notify_all();
}

void SheetReviewPreviewPlayer::shutdown() noexcept {
    try {
        stop(true);
    } catch (...) {
    }
    // Outside the try block, so the synthesizer is fenced off even if stop() threw.
    std::lock_guard guard(core_->lock);
    std::lock_guard synth_guard(SYNTH_LOCK);
    // Taking SYNTH_LOCK lets a send in progress finish first; a thread that gets the lock later
    // sees the flag and sends nothing.
    core_->synth_gone = true;
}

bool SheetReviewPreviewPlayer::has_thread() const {
    std::lock_guard guard(core_->lock);
    return core_->thread != nullptr;
}

// A copy in ascending order, unlike the plan's order of first occurrence; empty once the channels
// have been silenced.
std::vector<int> SheetReviewPreviewPlayer::channels() const {
    std::lock_guard guard(core_->lock);
    return {core_->channels.begin(), core_->channels.end()};
}

}  // namespace arvolin
