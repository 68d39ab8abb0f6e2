#include "engine/scheduler.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <limits>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#include <sched.h>
#endif
#if defined(__linux__)
#include <linux/futex.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>
#endif

namespace arvolin {

namespace {
// A wait far in the future is cut to this and then recomputed; keeps time arithmetic in range.
constexpr double LONGEST_WAIT_SECONDS = 3600.0;
constexpr std::uint32_t NOT_SOUNDING = std::numeric_limits<std::uint32_t>::max();
// Real-time priority of the thread where the system grants one: below the synthesizer's own
// audio thread (FluidSynth asks for 60), above every ordinary thread.
constexpr int SCHEDULER_REALTIME_PRIORITY = 50;
constexpr int SCHEDULER_NICE = -10;

// The thread's priority: real-time where allowed, else a raised nice value, else unchanged.
void raise_current_thread_priority() {
#if defined(__linux__)
    sched_param param{};
    param.sched_priority = SCHEDULER_REALTIME_PRIORITY;
    if (pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0) return;
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), SCHEDULER_NICE);
#endif
}
}  // namespace

std::string truncated_thread_name(std::string_view name, std::size_t max_bytes) {
    if (name.size() <= max_bytes) return std::string(name);
    std::size_t cut = max_bytes;
    // Back off continuation bytes so no UTF-8 sequence is split.
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    return std::string(name.substr(0, cut));
}

void set_current_thread_name(std::string_view name) {
    const std::string shortened = truncated_thread_name(name);
#if defined(__linux__)
    pthread_setname_np(pthread_self(), shortened.c_str());
#elif defined(__APPLE__)
    pthread_setname_np(shortened.c_str());
#else
    (void)shortened;
#endif
}

std::vector<ScheduledNoteEvent> build_note_events(const NoteList& notes) {
    // Same order as one stable sort of every event by (time, off before on), built cheaper: the
    // note-ons of a song come in start order already, and its note-offs wait in a heap by (time,
    // id) until no note-on comes before them, so only the notes sounding at once are held aside.
    std::vector<ScheduledNoteEvent> events;
    events.reserve(notes.size() * 2);
    bool starts_sorted = true;
    for (std::size_t id = 1; id < notes.size() && starts_sorted; ++id) {
        starts_sorted = !(notes[id].start < notes[id - 1].start);
    }
    if (!starts_sorted) {
        for (std::size_t id = 0; id < notes.size(); ++id) {
            events.emplace_back(id, NoteEventKind::note_on);
            events.emplace_back(id, NoteEventKind::note_off);
        }
        std::stable_sort(events.begin(), events.end(), [&notes](ScheduledNoteEvent a, ScheduledNoteEvent b) {
            const double a_time = event_time(notes, a);
            const double b_time = event_time(notes, b);
            return a_time != b_time ? a_time < b_time : a.kind() < b.kind();  // note_off is 0
        });
        return events;
    }
    struct Off {
        double time;
        std::size_t id;
    };
    auto later = [](const Off& a, const Off& b) { return a.time != b.time ? a.time > b.time : a.id > b.id; };
    std::vector<Off> waiting;  // a heap, earliest first
    const std::size_t count = notes.size();
    std::size_t added = 0;  // notes whose note-off waits or went out
    for (std::size_t on = 0; on < count; ++on) {
        const double start = notes[on].start;
        // A note-off never comes before its note's start, so those of notes starting later wait
        // for later note-ons; those of notes starting now may not (a start beyond 2^33 seconds
        // does not grow by a microsecond).
        for (; added < count && !(start < notes[added].start); ++added) {
            waiting.push_back({note_off_time(notes[added]), added});
            std::push_heap(waiting.begin(), waiting.end(), later);
        }
        while (!waiting.empty() && !(start < waiting.front().time)) {
            std::pop_heap(waiting.begin(), waiting.end(), later);
            events.emplace_back(waiting.back().id, NoteEventKind::note_off);
            waiting.pop_back();
        }
        events.emplace_back(on, NoteEventKind::note_on);
    }
    while (!waiting.empty()) {
        std::pop_heap(waiting.begin(), waiting.end(), later);
        events.emplace_back(waiting.back().id, NoteEventKind::note_off);
        waiting.pop_back();
    }
    return events;
}

// Linux: one futex word, so a pass costs no mutex and the wait is a single absolute-time futex call
// on CLOCK_MONOTONIC (the steady clock's own). Elsewhere a mutex and condition variable.
class PrecisionMidiScheduler::WakeSignal {
public:
    void set() {
#if defined(__linux__)
        if ((word_.fetch_or(WOKEN) & WOKEN) == 0) futex_wake();
#else
        {
            std::lock_guard guard(mutex_);
            woken_ = true;
        }
        cv_.notify_all();
#endif
    }
    void request_shutdown() {
#if defined(__linux__)
        word_.fetch_or(WOKEN | SHUTDOWN);
        futex_wake();
#else
        {
            std::lock_guard guard(mutex_);
            woken_ = shutdown_ = true;
        }
        cv_.notify_all();
#endif
    }
    bool shutdown_requested() {
#if defined(__linux__)
        return (word_.load() & SHUTDOWN) != 0;
#else
        std::lock_guard guard(mutex_);
        return shutdown_;
#endif
    }
    // Step 1 of a pass: a set() from now on ends the coming wait at once.
    void clear() {
#if defined(__linux__)
        word_.fetch_and(~WOKEN);
#else
        std::lock_guard guard(mutex_);
        woken_ = false;
#endif
    }
    // Sleeps until set() or the deadline (seconds of monotonic_seconds()); without one, until set().
    void wait(std::optional<double> deadline) {
#if defined(__linux__)
        timespec until{};
        if (deadline) {
            // Rounded up, plus a nanosecond: waking the least bit early would only cost a second
            // wake-up for the same event.
            const double ns = std::ceil(*deadline * 1e9) + 1.0;
            until.tv_sec = static_cast<time_t>(ns / 1e9);
            until.tv_nsec = static_cast<long>(ns - static_cast<double>(until.tv_sec) * 1e9);
            if (until.tv_nsec < 0) until.tv_nsec = 0;
            if (until.tv_nsec > 999999999) until.tv_nsec = 999999999;
        }
        // Returns at once when the word is no longer 0 (woken or shutting down); a signal or a
        // spurious return only makes the caller look again.
        syscall(SYS_futex, &word_, FUTEX_WAIT_BITSET | FUTEX_PRIVATE_FLAG, 0u, deadline ? &until : nullptr, nullptr,
                FUTEX_BITSET_MATCH_ANY);
#else
        std::unique_lock guard(mutex_);
        auto woken = [this] { return woken_ || shutdown_; };
        if (!deadline) {
            cv_.wait(guard, woken);
            return;
        }
        const auto since_epoch = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::duration<double>(*deadline));
        cv_.wait_until(guard, std::chrono::steady_clock::time_point(since_epoch), woken);
#endif
    }
    void mark_finished() {
        {
            std::lock_guard guard(finished_mutex_);
            finished_ = true;
        }
        finished_cv_.notify_all();
    }
    bool wait_finished(std::chrono::milliseconds timeout) {
        std::unique_lock guard(finished_mutex_);
        return finished_cv_.wait_for(guard, timeout, [this] { return finished_; });
    }

private:
#if defined(__linux__)
    static constexpr std::uint32_t WOKEN = 1;
    static constexpr std::uint32_t SHUTDOWN = 2;
    void futex_wake() { syscall(SYS_futex, &word_, FUTEX_WAKE | FUTEX_PRIVATE_FLAG, INT_MAX, nullptr, nullptr, 0); }
    std::atomic<std::uint32_t> word_{0};
    static_assert(sizeof(std::atomic<std::uint32_t>) == sizeof(std::uint32_t), "the futex word must be plain");
#else
    std::mutex mutex_;
    std::condition_variable cv_;
    bool woken_ = false;
    bool shutdown_ = false;
#endif
    std::mutex finished_mutex_;
    std::condition_variable finished_cv_;
    bool finished_ = false;
};

PrecisionMidiScheduler::PrecisionMidiScheduler(SynthBackend& synth, PlaybackClock& clock, double min_audible_seconds)
    : synth_(synth),
      clock_(clock),
      min_audible_seconds_(std::isfinite(min_audible_seconds) ? std::max(0.0, min_audible_seconds) : MIN_AUDIBLE_NOTE_SECONDS),
      signal_(std::make_shared<WakeSignal>()),
      runtime_(std::make_shared<const TrackRuntime>()) {
    const auto* counter = clock_.counter().target<double (*)()>();
    counter_is_monotonic_ = counter && *counter == &monotonic_seconds;
    clock_.set_change_callback([signal = signal_] { signal->set(); });
    thread_ = std::thread([this] { run(); });
}

PrecisionMidiScheduler::~PrecisionMidiScheduler() { shutdown(); }

void PrecisionMidiScheduler::wake() { signal_->set(); }

void PrecisionMidiScheduler::load_notes(SharedNotes notes, double position) {
    load_notes(std::make_shared<const TrackRuntime>(std::move(notes)), position);
}

NoteSchedule build_note_schedule(std::shared_ptr<const TrackRuntime> runtime) {
    NoteSchedule schedule;
    schedule.runtime = runtime ? std::move(runtime) : std::make_shared<const TrackRuntime>();
    const NoteList& notes = *schedule.runtime->notes();
    schedule.events = build_note_events(notes);
    std::bitset<MAX_SYNTH_MIDI_CHANNELS> used;
    for (const auto& note : notes) used.set(static_cast<std::size_t>(synth_channel_for(note)));
    for (int channel = 0; channel < MAX_SYNTH_MIDI_CHANNELS; ++channel) {
        if (used.test(static_cast<std::size_t>(channel))) schedule.song_channels.push_back(channel);
    }
    return schedule;
}

void PrecisionMidiScheduler::load_notes(std::shared_ptr<const TrackRuntime> runtime, double position) {
    load_notes(build_note_schedule(std::move(runtime)), position);
}

void PrecisionMidiScheduler::load_notes(NoteSchedule schedule, double position) {
    if (!schedule.runtime) schedule = build_note_schedule(nullptr);
    {
        std::lock_guard guard(lock);
        silence_locked();
        events_.swap(schedule.events);
        song_channels_.swap(schedule.song_channels);
        active_slot_.assign(schedule.runtime->notes()->size(), NOT_SOUNDING);
        runtime_.swap(schedule.runtime);
        set_cursor_locked(position);
    }
    wake();  // the old song's events go with `schedule`, outside the lock
}

void PrecisionMidiScheduler::silence() {
    {
        std::lock_guard guard(lock);
        silence_locked();
    }
    wake();
}

void PrecisionMidiScheduler::silence_locked() {
    std::bitset<MAX_SYNTH_MIDI_CHANNELS> channels;
    for (int channel : song_channels_) channels.set(static_cast<std::size_t>(channel));
    for (const Sounding& sounding : active_) channels.set(static_cast<std::size_t>(synth_channel_for(*sounding.note)));
    {
        std::lock_guard synth_guard(SYNTH_LOCK);
        for (int channel = 0; channel < MAX_SYNTH_MIDI_CHANNELS; ++channel) {
            if (!channels.test(static_cast<std::size_t>(channel))) continue;
            synth_control_change(synth_, channel, 123, 0);
            synth_control_change(synth_, channel, 64, 0);
        }
    }
    for (const Sounding& sounding : active_) active_slot_[sounding.note_id] = NOT_SOUNDING;
    active_.clear();
    pending_offs_.clear();
}

void PrecisionMidiScheduler::set_cursor_locked(double position) {
    if (std::isnan(position)) position = 0.0;
    const NoteList& notes = *runtime_->notes();
    const auto after = std::upper_bound(
        events_.begin(), events_.end(), position,
        [&notes](double time, ScheduledNoteEvent event) { return time < event_time(notes, event); });
    event_index_ = static_cast<std::size_t>(after - events_.begin());
}

void PrecisionMidiScheduler::seek(double position, bool retrigger) {
    {
        std::lock_guard guard(lock);
        silence_locked();
        set_cursor_locked(position);
        if (retrigger && position >= 0.0) {
            for (const RuntimeEntry& entry : runtime_->active_entries_at(position)) strike_locked(entry.id, *entry.note);
        }
    }
    wake();
}

int PrecisionMidiScheduler::set_velocity_strength(double strength_percent, bool retrigger) {
    const int strength = clamp_velocity_strength(strength_percent);
    bool restrike = false;
    {
        std::lock_guard guard(lock);
        restrike = retrigger && strength != velocity_strength_percent_;
        velocity_strength_percent_ = strength;
        if (restrike) seek(clock_.get_time(), true);  // the time is read under our lock
    }
    if (!restrike) wake();
    return strength;
}

int PrecisionMidiScheduler::get_velocity_strength() const {
    std::lock_guard guard(lock);
    return velocity_strength_percent_;
}

NoteList PrecisionMidiScheduler::get_active_notes() const {
    std::vector<const Sounding*> sounding;
    std::lock_guard guard(lock);
    sounding.reserve(active_.size());
    for (const Sounding& record : active_) sounding.push_back(&record);
    std::sort(sounding.begin(), sounding.end(), [](const Sounding* a, const Sounding* b) { return a->order < b->order; });
    NoteList notes;
    notes.reserve(sounding.size());
    for (const Sounding* record : sounding) notes.push_back(*record->note);
    return notes;
}

bool PrecisionMidiScheduler::has_pending_audio() const {
    std::lock_guard guard(lock);
    return !active_.empty() || !pending_offs_.empty();
}

std::shared_ptr<const TrackRuntime> PrecisionMidiScheduler::runtime() const {
    std::lock_guard guard(lock);
    return runtime_;
}

void PrecisionMidiScheduler::shutdown() {
    if (shut_down_) return;
    shut_down_ = true;
    signal_->request_shutdown();
    // The thread's wait is interruptible, so it ends promptly; it must have ended before the
    // caller may delete the synthesizer, so a slow end is waited out, not abandoned.
    if (!signal_->wait_finished(std::chrono::seconds(1))) {
        std::fprintf(stderr, "Arvolin: the scheduler thread is slow to stop; waiting for it.\n");
    }
    if (thread_.joinable()) thread_.join();
    clock_.set_change_callback({});
    std::lock_guard guard(lock);
    silence_locked();
}

void PrecisionMidiScheduler::strike_locked(std::size_t note_id, const PlayerNote& note) {
    synth_note_on(synth_, synth_channel_for(note), note.note, scale_midi_velocity(note.velocity, velocity_strength_percent_));
    const double now = clock_.counter_now();  // after the call: the minimum counts from the sound
    std::uint32_t& slot = active_slot_[note_id];
    if (slot != NOT_SOUNDING) {  // re-struck: new time, same place in the strike order
        active_[slot].note = &note;
        active_[slot].struck_at = now;
        return;
    }
    slot = static_cast<std::uint32_t>(active_.size());
    active_.push_back({note_id, &note, now, strike_order_++});
}

void PrecisionMidiScheduler::forget_locked(std::size_t note_id) {
    const std::uint32_t slot = active_slot_[note_id];
    active_slot_[note_id] = NOT_SOUNDING;
    if (slot != active_.size() - 1) {
        active_[slot] = active_.back();
        active_slot_[active_[slot].note_id] = slot;
    }
    active_.pop_back();
}

void PrecisionMidiScheduler::end_note_locked(std::size_t note_id, const PlayerNote& note) {
    const std::uint32_t slot = active_slot_[note_id];
    if (slot == NOT_SOUNDING) {
        synth_note_off(synth_, synth_channel_for(note), note.note);
        return;
    }
    const double now = clock_.counter_now();
    const double sounded = now - active_[slot].struck_at;
    if (sounded < min_audible_seconds_) {
        pending_offs_.push_back({now + (min_audible_seconds_ - sounded), serial_++, note_id, &note});
        std::push_heap(pending_offs_.begin(), pending_offs_.end(), DeferredLater{});
        return;
    }
    forget_locked(note_id);
    synth_note_off(synth_, synth_channel_for(note), note.note);
}

void PrecisionMidiScheduler::send_due_events_locked(const ClockReading& reading) {
    const NoteList& notes = *runtime_->notes();
    if (event_index_ >= events_.size() || event_time(notes, events_[event_index_]) > reading.time) return;
    const double speed = std::max(reading.speed, 0.000001);
    std::lock_guard synth_guard(SYNTH_LOCK);  // one hold for the whole batch
    while (event_index_ < events_.size()) {
        const ScheduledNoteEvent event = events_[event_index_];
        const double time = event_time(notes, event);
        if (time > reading.time) break;
        ++event_index_;
        // A pass that comes late sends, before this event, the deferred note-offs that were due
        // before it: a note-off due first must not cut off a later note of the same key.
        if (!pending_offs_.empty()) send_offs_due_by_locked(reading.counter - (reading.time - time) / speed);
        const PlayerNote& note = notes[event.note_id()];
        if (event.kind() == NoteEventKind::note_on) {
            strike_locked(event.note_id(), note);
        } else {
            end_note_locked(event.note_id(), note);
        }
    }
}

void PrecisionMidiScheduler::send_offs_due_by_locked(double counter_time) {
    if (pending_offs_.empty() || pending_offs_.front().due > counter_time) return;
    std::lock_guard synth_guard(SYNTH_LOCK);
    while (!pending_offs_.empty() && pending_offs_.front().due <= counter_time) {
        std::pop_heap(pending_offs_.begin(), pending_offs_.end(), DeferredLater{});
        const DeferredNoteOff item = pending_offs_.back();
        pending_offs_.pop_back();
        if (active_slot_[item.note_id] == NOT_SOUNDING) continue;  // silenced meanwhile
        forget_locked(item.note_id);
        synth_note_off(synth_, synth_channel_for(*item.note), item.note->note);
    }
}

std::optional<double> PrecisionMidiScheduler::next_deadline_locked(const ClockReading& reading) const {
    std::optional<double> deadline;
    if (!pending_offs_.empty()) deadline = pending_offs_.front().due;
    if (reading.running && event_index_ < events_.size()) {
        const double speed = std::max(reading.speed, 0.000001);
        const NoteList& notes = *runtime_->notes();
        double target = event_time(notes, events_[event_index_]);
        if (events_[event_index_].kind() == NoteEventKind::note_off) {
            // Let the note-off ride with the events of the next moment: wake at the last of them
            // within the grace, but never after the first note-on.
            const double limit = target + NOTE_OFF_GRACE_SECONDS * speed;
            for (std::size_t i = event_index_ + 1; i < events_.size(); ++i) {
                const double time = event_time(notes, events_[i]);
                if (time > limit) break;
                target = time;
                if (events_[i].kind() == NoteEventKind::note_on) break;
            }
        }
        const double at = reading.counter + std::max(0.0, target - reading.time) / speed;
        deadline = deadline ? std::min(*deadline, at) : at;
    }
    if (deadline) deadline = std::min(*deadline, reading.counter + LONGEST_WAIT_SECONDS);
    return deadline;
}

void PrecisionMidiScheduler::run() {
    set_current_thread_name(SCHEDULER_THREAD_NAME);
    raise_current_thread_priority();
#if defined(__linux__)
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake at the note's time, not up to 50 us later
#endif
    WakeSignal& signal = *signal_;
    for (;;) {
        signal.clear();
        if (signal.shutdown_requested()) break;
        std::optional<double> deadline;
        {
            std::lock_guard guard(lock);
            const ClockReading reading = clock_.read();
            if (reading.running) send_due_events_locked(reading);
            send_offs_due_by_locked(clock_.counter_now());
            deadline = next_deadline_locked(reading);
            // The wait runs on the steady clock; a clock on another counter is followed from now.
            if (deadline && !counter_is_monotonic_) deadline = monotonic_seconds() + (*deadline - clock_.counter_now());
        }
        if (signal.shutdown_requested()) break;
        signal.wait(deadline);
        wakeups_.fetch_add(1, std::memory_order_relaxed);
    }
    signal.mark_finished();
}

}  // namespace arvolin
