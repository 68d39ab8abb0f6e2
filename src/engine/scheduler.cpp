#include "engine/scheduler.h"

#include <algorithm>
#include <bitset>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif
#if defined(__linux__)
#include <sys/prctl.h>
#endif

namespace arvolin {

namespace {
// A wait far in the future is cut to this and then recomputed; keeps chrono arithmetic in range.
constexpr double LONGEST_WAIT_SECONDS = 3600.0;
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
    // note-ons of a song come in start order already, so only the note-offs need sorting, and a
    // merge puts the two together.
    std::vector<ScheduledNoteEvent> events;
    events.reserve(notes.size() * 2);
    auto off_time = [](const PlayerNote& note) { return std::max(note.end, note.start + 0.000001); };
    bool starts_sorted = true;
    for (std::size_t id = 1; id < notes.size() && starts_sorted; ++id) {
        starts_sorted = !(notes[id].start < notes[id - 1].start);
    }
    if (!starts_sorted) {
        for (std::size_t id = 0; id < notes.size(); ++id) {
            const PlayerNote& note = notes[id];
            events.push_back({note.start, 1, NoteEventKind::note_on, id, &note});
            events.push_back({off_time(note), 0, NoteEventKind::note_off, id, &note});
        }
        std::stable_sort(events.begin(), events.end(), [](const ScheduledNoteEvent& a, const ScheduledNoteEvent& b) {
            return a.time != b.time ? a.time < b.time : a.order < b.order;
        });
        return events;
    }
    struct Off {
        double time;
        std::size_t id;
    };
    std::vector<Off> offs;
    offs.reserve(notes.size());
    for (std::size_t id = 0; id < notes.size(); ++id) offs.push_back({off_time(notes[id]), id});
    std::sort(offs.begin(), offs.end(),
              [](const Off& a, const Off& b) { return a.time != b.time ? a.time < b.time : a.id < b.id; });
    std::size_t on = 0;
    std::size_t off = 0;
    while (on < notes.size() || off < offs.size()) {
        const bool take_off = off < offs.size() && (on >= notes.size() || !(notes[on].start < offs[off].time));
        if (take_off) {
            const std::size_t id = offs[off++].id;
            events.push_back({offs[off - 1].time, 0, NoteEventKind::note_off, id, &notes[id]});
        } else {
            events.push_back({notes[on].start, 1, NoteEventKind::note_on, on, &notes[on]});
            ++on;
        }
    }
    return events;
}

void PrecisionMidiScheduler::WakeSignal::set() {
    {
        std::lock_guard guard(mutex);
        woken = true;
    }
    cv.notify_all();
}

PrecisionMidiScheduler::PrecisionMidiScheduler(SynthBackend& synth, PlaybackClock& clock, double min_audible_seconds)
    : synth_(synth),
      clock_(clock),
      min_audible_seconds_(std::isfinite(min_audible_seconds) ? std::max(0.0, min_audible_seconds) : MIN_AUDIBLE_NOTE_SECONDS),
      signal_(std::make_shared<WakeSignal>()),
      runtime_(std::make_shared<const TrackRuntime>()) {
    clock_.set_change_callback([signal = signal_] { signal->set(); });
    thread_ = std::thread([this] { run(); });
}

PrecisionMidiScheduler::~PrecisionMidiScheduler() { shutdown(); }

void PrecisionMidiScheduler::wake() { signal_->set(); }

void PrecisionMidiScheduler::load_notes(SharedNotes notes, double position) {
    load_notes(std::make_shared<const TrackRuntime>(std::move(notes)), position);
}

void PrecisionMidiScheduler::load_notes(std::shared_ptr<const TrackRuntime> runtime, double position) {
    if (!runtime) runtime = std::make_shared<const TrackRuntime>();
    {
        std::lock_guard guard(lock);
        silence_locked();
        const NoteList& notes = *runtime->notes();
        events_ = build_note_events(notes);
        event_times_.clear();
        event_times_.reserve(events_.size());
        for (const auto& event : events_) event_times_.push_back(event.time);
        std::bitset<MAX_SYNTH_MIDI_CHANNELS> used;
        for (const auto& note : notes) used.set(static_cast<std::size_t>(synth_channel_for(note)));
        song_channels_.clear();
        for (int channel = 0; channel < MAX_SYNTH_MIDI_CHANNELS; ++channel) {
            if (used.test(static_cast<std::size_t>(channel))) song_channels_.push_back(channel);
        }
        runtime_ = std::move(runtime);
        set_cursor_locked(position);
    }
    wake();
}

void PrecisionMidiScheduler::silence() {
    {
        std::lock_guard guard(lock);
        silence_locked();
    }
    wake();
}

void PrecisionMidiScheduler::silence_locked() {
    std::set<int> channels(song_channels_.begin(), song_channels_.end());
    for (const auto& [id, sounding] : active_) channels.insert(synth_channel_for(*sounding.note));
    {
        std::lock_guard synth_guard(SYNTH_LOCK);
        for (int channel : channels) {
            synth_control_change(synth_, channel, 123, 0);
            synth_control_change(synth_, channel, 64, 0);
        }
    }
    active_.clear();
    pending_offs_.clear();
}

void PrecisionMidiScheduler::set_cursor_locked(double position) {
    if (std::isnan(position)) position = 0.0;
    event_index_ = static_cast<std::size_t>(
        std::upper_bound(event_times_.begin(), event_times_.end(), position) - event_times_.begin());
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

std::vector<PlayerNote> PrecisionMidiScheduler::get_active_notes() const {
    std::vector<const Sounding*> sounding;
    std::lock_guard guard(lock);
    sounding.reserve(active_.size());
    for (const auto& [id, record] : active_) sounding.push_back(&record);
    std::sort(sounding.begin(), sounding.end(), [](const Sounding* a, const Sounding* b) { return a->order < b->order; });
    std::vector<PlayerNote> notes;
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
    {
        std::lock_guard guard(signal_->mutex);
        signal_->shutdown = true;
        signal_->woken = true;
    }
    signal_->cv.notify_all();
    {
        // The thread's wait is interruptible, so it ends promptly; it must have ended before the
        // caller may delete the synthesizer, so a slow end is waited out, not abandoned.
        std::unique_lock wait_lock(signal_->mutex);
        if (!signal_->cv.wait_for(wait_lock, std::chrono::seconds(1), [this] { return signal_->finished; })) {
            std::fprintf(stderr, "Arvolin: the scheduler thread is slow to stop; waiting for it.\n");
        }
    }
    if (thread_.joinable()) thread_.join();
    clock_.set_change_callback({});
    std::lock_guard guard(lock);
    silence_locked();
}

void PrecisionMidiScheduler::strike_locked(std::size_t note_id, const PlayerNote& note) {
    synth_note_on(synth_, synth_channel_for(note), note.note, scale_midi_velocity(note.velocity, velocity_strength_percent_));
    const double now = clock_.counter_now();
    auto [it, inserted] = active_.try_emplace(note_id);
    it->second.note = &note;
    it->second.struck_at = now;
    if (inserted) it->second.order = strike_order_++;  // a re-struck note keeps its place
}

void PrecisionMidiScheduler::end_note_locked(std::size_t note_id, const PlayerNote& note) {
    auto it = active_.find(note_id);
    if (it == active_.end()) {
        synth_note_off(synth_, synth_channel_for(note), note.note);
        return;
    }
    const double now = clock_.counter_now();
    const double sounded = now - it->second.struck_at;
    if (sounded < min_audible_seconds_) {
        pending_offs_.push_back({now + (min_audible_seconds_ - sounded), serial_++, note_id, &note});
        std::push_heap(pending_offs_.begin(), pending_offs_.end(), DeferredLater{});
        return;
    }
    active_.erase(it);
    synth_note_off(synth_, synth_channel_for(note), note.note);
}

void PrecisionMidiScheduler::send_due_events_locked(double song_time) {
    if (event_index_ >= events_.size() || events_[event_index_].time > song_time) return;
    std::lock_guard synth_guard(SYNTH_LOCK);  // one hold for the whole batch
    while (event_index_ < events_.size() && events_[event_index_].time <= song_time) {
        const ScheduledNoteEvent& event = events_[event_index_++];
        if (event.kind == NoteEventKind::note_on) {
            strike_locked(event.note_id, *event.note);
        } else {
            end_note_locked(event.note_id, *event.note);
        }
    }
}

void PrecisionMidiScheduler::send_due_offs_locked() {
    if (pending_offs_.empty()) return;
    const double now = clock_.counter_now();
    if (pending_offs_.front().due > now) return;
    std::lock_guard synth_guard(SYNTH_LOCK);
    while (!pending_offs_.empty() && pending_offs_.front().due <= now) {
        std::pop_heap(pending_offs_.begin(), pending_offs_.end(), DeferredLater{});
        const DeferredNoteOff item = pending_offs_.back();
        pending_offs_.pop_back();
        auto it = active_.find(item.note_id);
        if (it == active_.end()) continue;  // silenced meanwhile
        active_.erase(it);
        synth_note_off(synth_, synth_channel_for(*item.note), item.note->note);
    }
}

std::optional<double> PrecisionMidiScheduler::compute_wait_locked(bool running, double song_time) const {
    std::optional<double> wait;
    if (!pending_offs_.empty()) wait = std::max(0.0, pending_offs_.front().due - clock_.counter_now());
    if (running && event_index_ < events_.size()) {
        const double ahead = events_[event_index_].time - song_time;
        const double seconds = ahead <= 0.0 ? 0.0 : ahead / std::max(clock_.get_speed(), 0.000001);
        wait = wait ? std::min(*wait, seconds) : seconds;
    }
    if (wait) wait = std::clamp(*wait, 0.0, LONGEST_WAIT_SECONDS);
    return wait;
}

void PrecisionMidiScheduler::run() {
    set_current_thread_name(SCHEDULER_THREAD_NAME);
#if defined(__linux__)
    prctl(PR_SET_TIMERSLACK, 1UL, 0, 0, 0);  // wake at the note's time, not up to 50 us later
#endif
    WakeSignal& signal = *signal_;
    for (;;) {
        {
            std::lock_guard guard(signal.mutex);
            signal.woken = false;
            if (signal.shutdown) break;
        }
        std::optional<double> wait;
        {
            std::lock_guard guard(lock);
            const bool running = clock_.is_running();
            const double song_time = clock_.get_time();
            if (running) send_due_events_locked(song_time);
            send_due_offs_locked();
            wait = compute_wait_locked(running, song_time);
        }
        std::unique_lock wait_lock(signal.mutex);
        if (signal.shutdown) break;
        auto woken = [&signal] { return signal.woken || signal.shutdown; };
        if (wait) {
            signal.cv.wait_for(wait_lock, std::chrono::duration<double>(*wait), woken);
        } else {
            signal.cv.wait(wait_lock, woken);
        }
        wakeups_.fetch_add(1, std::memory_order_relaxed);
    }
    {
        std::lock_guard guard(signal.mutex);
        signal.finished = true;
    }
    signal.cv.notify_all();
}

}  // namespace arvolin
