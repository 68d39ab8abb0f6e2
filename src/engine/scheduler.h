// The audio thread: sends the loaded song's note-ons and note-offs to the synthesizer at their song
// times as told by the PlaybackClock. It waits exactly until its next piece of work (a note-off may
// wait a little longer to go out with the next event) and the clock's listener cuts the wait short
// on every transport call, so an idle or paused player costs nothing. It runs at real-time priority
// where the system allows it.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "engine/note_index.h"
#include "engine/playback_clock.h"
#include "engine/song.h"
#include "engine/synth.h"

namespace arvolin {

inline constexpr double MIN_AUDIBLE_NOTE_SECONDS = 0.025;
// A note-off may be sent up to this much wall time late, so that it goes out with the next note
// event instead of waking the thread on its own. Nothing is ever sent early, and note-ons never
// wait for anything.
inline constexpr double NOTE_OFF_GRACE_SECONDS = 0.002;
inline constexpr const char* SCHEDULER_THREAD_NAME = "PrecisionMidiScheduler";

// Linux allows thread names of at most 15 bytes: the name cut to that (never inside a UTF-8
// sequence).
std::string truncated_thread_name(std::string_view name, std::size_t max_bytes = 15);
// Names the calling thread (truncated as above); failures are ignored.
void set_current_thread_name(std::string_view name);

enum class NoteEventKind : std::uint8_t { note_off = 0, note_on = 1 };

// One event of the loaded song: a note's note-on or note-off. There are two per note, so an
// event is four bytes, the note's id (an index holds fewer than 2^31 notes) and its kind; its
// time is read from the note.
struct ScheduledNoteEvent {
    std::uint32_t bits = 0;  // note id << 1 | kind

    ScheduledNoteEvent() = default;
    ScheduledNoteEvent(std::size_t id, NoteEventKind kind)
        : bits(static_cast<std::uint32_t>(id << 1) | static_cast<std::uint32_t>(kind)) {}
    std::uint32_t note_id() const { return bits >> 1; }
    NoteEventKind kind() const { return static_cast<NoteEventKind>(bits & 1); }
};

// An event's song time: the note's start, or its end, but for a zero-length note one
// microsecond after its start. At one time all note-offs come before all note-ons.
inline double note_off_time(const PlayerNote& note) { return std::max(note.end, note.start + 0.000001); }
inline double event_time(const NoteList& notes, ScheduledNoteEvent event) {
    const PlayerNote& note = notes[event.note_id()];
    return event.kind() == NoteEventKind::note_on ? note.start : note_off_time(note);
}

// A note-off held back until the note has sounded its minimum time (counter seconds).
struct DeferredNoteOff {
    double due = 0.0;
    std::uint64_t serial = 0;
    std::size_t note_id = 0;
    const PlayerNote* note = nullptr;
};

// Builds a song's events in sending order (two per note, one sort).
std::vector<ScheduledNoteEvent> build_note_events(const NoteList& notes);

// What the scheduler plays of one song, built before it is loaded (any thread may build it: for
// a large song it is the long part). The events point into the runtime's notes, which it holds.
struct NoteSchedule {
    std::shared_ptr<const TrackRuntime> runtime;
    std::vector<ScheduledNoteEvent> events;
    std::vector<int> song_channels;  // ascending
};
// A null runtime counts as an empty song.
NoteSchedule build_note_schedule(std::shared_ptr<const TrackRuntime> runtime);

class PrecisionMidiScheduler {
public:
    // Empty song, strength 100; registers its wake-up as the clock's listener and starts the
    // thread. `synth` and `clock` must outlive the scheduler (or at least its shutdown()).
    PrecisionMidiScheduler(SynthBackend& synth, PlaybackClock& clock,
                           double min_audible_seconds = MIN_AUDIBLE_NOTE_SECONDS);
    ~PrecisionMidiScheduler();  // shutdown()
    PrecisionMidiScheduler(const PrecisionMidiScheduler&) = delete;
    PrecisionMidiScheduler& operator=(const PrecisionMidiScheduler&) = delete;

    // Wakes the thread; nothing else.
    void wake();
    // Silences the old song, takes the new one and puts the cursor after every event at or before
    // `position`. Call while the clock is not running. A null runtime counts as an empty song.
    void load_notes(std::shared_ptr<const TrackRuntime> runtime, double position = 0.0);
    void load_notes(SharedNotes notes, double position = 0.0);
    // The same for a song whose schedule was built before.
    void load_notes(NoteSchedule schedule, double position = 0.0);
    // Controllers 123 then 64 on every channel of the loaded song and of the sounding notes;
    // forgets the sounding notes and the deferred note-offs. The cursor stays.
    void silence();
    // Silences, moves the cursor to `position` and, with `retrigger` and a position not negative,
    // strikes the notes sounding there (ascending note id). Move it only while the clock is not
    // running (pause, seek, set the time, play).
    void seek(double position, bool retrigger = false);
    // Clamped strength, stored; a changed value with `retrigger` re-strikes the held notes at the
    // clock's current time. Returns the new strength.
    int set_velocity_strength(double strength_percent, bool retrigger = false);
    int get_velocity_strength() const;

    // Notes now sounding (deferred note-offs included), in the order they were struck.
    NoteList get_active_notes() const;
    // True while any note sounds or any deferred note-off waits.
    bool has_pending_audio() const;
    // The loaded song's index (an empty one at first); never null.
    std::shared_ptr<const TrackRuntime> runtime() const;

    // Stops the thread and waits until it has ended for sure (its wait is interruptible, so this
    // is quick; a warning is printed if it takes more than 1 s), removes the clock's listener,
    // then silences. Afterwards the synthesizer may be deleted. Idempotent. Never call it while
    // holding this scheduler's lock or SYNTH_LOCK.
    void shutdown();

    // How many times the thread has come back from its wait (instrumentation for tests).
    std::uint64_t wakeup_count() const { return wakeups_.load(std::memory_order_relaxed); }
    double min_audible_seconds() const { return min_audible_seconds_; }

    // The scheduler lock, re-entrant: the player takes it to change a track's instrument while a
    // song plays. Take it before SYNTH_LOCK, never after.
    mutable std::recursive_mutex lock;

private:
    struct Sounding {
        std::size_t note_id = 0;
        const PlayerNote* note = nullptr;
        double struck_at = 0.0;  // counter seconds
        std::uint64_t order = 0; // strike order
    };
    struct DeferredLater {
        bool operator()(const DeferredNoteOff& a, const DeferredNoteOff& b) const {
            return a.due != b.due ? a.due > b.due : a.serial > b.serial;
        }
    };
    // The thread's wake and shutdown signals, shared with the clock's listener so a late
    // listener call never touches a dead scheduler. Defined in scheduler.cpp.
    class WakeSignal;

    void run();
    void silence_locked();
    void set_cursor_locked(double position);
    void strike_locked(std::size_t note_id, const PlayerNote& note);
    void end_note_locked(std::size_t note_id, const PlayerNote& note);
    void forget_locked(std::size_t note_id);
    void send_due_events_locked(const ClockReading& reading);
    void send_offs_due_by_locked(double counter_time);
    // Counter time at which the thread must next run, or none (sleep until woken).
    std::optional<double> next_deadline_locked(const ClockReading& reading) const;

    SynthBackend& synth_;
    PlaybackClock& clock_;
    const double min_audible_seconds_;
    std::shared_ptr<WakeSignal> signal_;

    std::shared_ptr<const TrackRuntime> runtime_;
    std::vector<ScheduledNoteEvent> events_;
    std::size_t event_index_ = 0;
    std::vector<int> song_channels_;  // ascending
    std::vector<Sounding> active_;           // sounding notes, in no particular order
    std::vector<std::uint32_t> active_slot_;  // per note id: its index in active_, or NOT_SOUNDING
    std::uint64_t strike_order_ = 0;
    std::vector<DeferredNoteOff> pending_offs_;  // heap by DeferredLater
    std::uint64_t serial_ = 0;
    int velocity_strength_percent_ = INITIAL_VELOCITY_STRENGTH;

    bool counter_is_monotonic_ = false;  // the clock's counter is monotonic_seconds itself
    std::atomic<std::uint64_t> wakeups_{0};
    bool shut_down_ = false;  // main thread only
    std::thread thread_;
};

}  // namespace arvolin
