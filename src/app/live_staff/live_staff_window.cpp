/*
 * Runs the detached staff window from both ends. For the window itself it computes the geometry,
 * applies song and state messages to a StaffWindowView and turns toolbar presses into events. For
 * the main window, LiveGrandStaffHub calls the proxy on each frame: a new song goes to a sender
 * thread that builds the large message, and rate-limited states follow it in order. Toolbar events
 * come back through the hub's queue and change the player's options, which the next state carries
 * to the window again. The proxy's queue, flags and counts are shared between threads under
 * sender_mutex_.
 */
#include "app/live_staff/live_staff_window.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <exception>
#include <filesystem>
#include <iterator>
#include <system_error>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/player/player_application.h"
#include "app/view/view_options.h"
#include "engine/scheduler.h"
#include "render/staff.h"
#include "render/staff_views.h"

namespace arvolin {

namespace {

// The width at which the scale factor is 1: a target of 572 halves the positions, one of 2288
// doubles them.
constexpr double KEYBOARD_BASE_WIDTH = 1144.0;

std::string staff_text_or(std::string_view value, std::string_view fallback) {
    return value.empty() ? std::string(fallback) : std::string(value);
}

}  // namespace

// ---- geometry -------------------------------------------------------------------------------------

NotePositions scaled_staff_note_positions(double target_width) {
    // The unscaled layout is built once, on the first call, and only scaled after that.
    static const KeyboardLayout layout = create_keyboard_layout();
    static const NotePositions base = build_note_positions(layout.white_keys, layout.black_keys);
    // A NaN or infinite width counts as 1, and the max below lifts smaller ones to 1, so the
    // factor stays finite and positive.
    const double width = std::isfinite(target_width) ? target_width : 1.0;
    const double factor = std::max(1.0, width) / KEYBOARD_BASE_WIDTH;
    NotePositions positions;
    for (const auto& [note, position] : base) {
        // Keeps to the 88 keys of a piano, A0 to C8.
        if (note < 21 || note > 108) continue;
        positions.emplace_hint(positions.end(), note,
                               NotePosition{position.x * factor, position.width * factor, position.black});
    }
    return positions;
}

std::pair<int, int> staff_window_size_for(int width, int height) {
    return {std::max(width, LIVE_GRAND_STAFF_WINDOW.min_width), std::max(height, LIVE_GRAND_STAFF_WINDOW.min_height)};
}

StaffWindowLayout staff_window_layout(int width, int height, std::string_view staff_layout_mode) {
    StaffWindowLayout layout;
    layout.panel = Rect{10, 48, width - 20, height - 58};
    const double base = staff_layout_is_expanded(staff_layout_mode) ? STAFF_EXPANDED_HEIGHT : STAFF_COMPACT_HEIGHT;
    // The staff grows with the panel's height but never shrinks below its base size; in a low
    // window the scale stays at 1.
    layout.view_scale = std::clamp((layout.panel.h - 12) / base, 1.0, 2.55);
    // The floor of 48 holds at small scales: scale 1 gives 42 and so 48, scale 2 gives 84.
    layout.clef_gutter = std::max(48, nearest_int(42.0 * layout.view_scale));
    layout.staff_x = layout.panel.x + layout.clef_gutter;
    // Leaves 14 pixels to the panel's right edge. In a window 800 wide at scale 1 the staff starts
    // at 58 and is 790 - 14 - 58 = 718 wide. In a narrow window the minimum of 200 wins over that
    // margin.
    layout.staff_width = std::max(200, layout.panel.right() - 14 - layout.staff_x);
    return layout;
}

std::vector<StaffToolbarEntry> staff_toolbar_layout(int window_width) {
    struct Button {
        StaffToolbarButton button;
        int width;
        std::string_view option;  // the key of the view option it switches, if any
    };
    static constexpr std::array<Button, 10> BUTTONS{{
        {StaffToolbarButton::dock, 72, {}},
        {StaffToolbarButton::layout, 92, "staff_layout_mode"},
        {StaffToolbarButton::advanced, 104, "show_advanced_score"},
        {StaffToolbarButton::preview, 86, "show_staff_upcoming_preview"},
        {StaffToolbarButton::grid, 72, "show_staff_beat_grid"},
        {StaffToolbarButton::duration, 96, "show_staff_note_durations"},
        {StaffToolbarButton::zoom_down, 66, {}},
        {StaffToolbarButton::zoom_value, 62, {}},
        {StaffToolbarButton::zoom_up, 66, {}},
        {StaffToolbarButton::mode, 92, "staff_mode"},
    }};
    constexpr int gap = 5;
    int total = gap * static_cast<int>(BUTTONS.size() - 1);
    for (const Button& b : BUTTONS) total += b.width;
    // The row is aligned to the right, 12 pixels from the edge. The widths add up to 808 and the
    // nine gaps to 45, so in a window 1000 wide it starts at 135 and ends at 988.
    int x = window_width - 12 - total;
    std::vector<StaffToolbarEntry> entries;
    for (const Button& b : BUTTONS) {
        // A null option tells press_staff_toolbar to handle the button in its own switch.
        entries.push_back({b.button, Rect{x, 9, b.width, 28}, b.option.empty() ? nullptr : find_view_option(b.option)});
        x += b.width + gap;
    }
    return entries;
}

// ---- the child's view state ------------------------------------------------------------------------

PreparedStaffSession prepare_staff_session(const WindowMessage& session) {
    // Works from the message alone and touches no view, so the costly reading of a song can be
    // done apart from the moment it is put in place.
    PreparedStaffSession prepared;
    auto notes = std::make_shared<NoteList>(notes_from_message(session.find(staff_field::NOTES)));
    prepared.runtime = std::make_shared<TrackRuntime>(SharedNotes(std::move(notes)));
    prepared.beat_markers = beat_markers_from_message(session.find(staff_field::BEAT_MARKERS));
    // Zero stands for no usable value; apply_staff_session then leaves the view's resolution as it
    // is.
    prepared.ticks_per_beat = session.get_int(staff_field::TICKS_PER_BEAT, 0);
    return prepared;
}

void apply_staff_session(StaffWindowView& view, PreparedStaffSession session) {
    // The view's runtime is never left null, even if the prepared session has none.
    view.runtime = session.runtime ? std::move(session.runtime) : std::make_shared<TrackRuntime>();
    view.beat_markers = std::move(session.beat_markers);
    if (session.ticks_per_beat > 0) {
        // Capped before the cast, so that a huge value cannot overflow the int.
        view.ticks_per_beat = static_cast<int>(std::min<std::int64_t>(session.ticks_per_beat, 1'000'000));
    }
}

void apply_staff_session(StaffWindowView& view, const WindowMessage& session) {
    apply_staff_session(view, prepare_staff_session(session));
}

namespace {
// How long the shown time may run on past the last state: two state intervals, so one late state
// does not make the staff stop.
constexpr double RUN_ON_SECONDS = 2.0 / STAFF_WINDOW_STATE_HZ;
}  // namespace

// Estimates how fast the song runs from two states in a row, so that time_at can move between
// them.
void StaffTimeline::take(double visual_time, double now) {
    const double wall = now - received_;
    const double song = visual_time - time_;
    // Testing wall for zero or less also keeps the division below valid. With states 0.05 s apart,
    // a song step of 0.05 gives pace 1, while a step of 0.2 exceeds 2.5 * 0.05 = 0.125 and counts
    // as a seek.
    if (!have_ || song <= 0.0 || wall <= 0.0 || wall > 4.0 * RUN_ON_SECONDS || song > 2.5 * wall) {
        pace_ = 0.0;  // standing still, the first state, a gap or a seek
    } else {
        // Smoothed: states leave at the main window's frames, which come a little unevenly.
        const double seen = song / wall;
        // A pace of 1.0 followed by a measured 1.2 becomes 0.7 + 0.36 = 1.06. After a standstill
        // the measured pace is taken whole, so movement does not have to build up from zero.
        pace_ = pace_ > 0.0 ? 0.7 * pace_ + 0.3 * seen : seen;
    }
    // Stored last, because both differences above are taken against the previous state.
    time_ = visual_time;
    received_ = now;
    have_ = true;
}

double StaffTimeline::time_at(double now) const {
    // The clamp holds the time still once the run-on is used up, and a clock reading before the
    // last state gives that state's own time.
    return time_ + pace_ * std::clamp(now - received_, 0.0, RUN_ON_SECONDS);
}

// Turns false when time_at stops advancing, whether from a pace of zero or from a used-up run-on.
bool StaffTimeline::moving(double now) const { return pace_ > 0.0 && now - received_ < RUN_ON_SECONDS; }

namespace {
bool same_notes(const NoteList& a, const NoteList& b) {
    // With both ends given, std::equal also finds lists of different length unequal.
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const PlayerNote& x, const PlayerNote& y) {
        return std::tie(x.note, x.start, x.end, x.start_tick, x.end_tick, x.velocity, x.track_index, x.hand) ==
               std::tie(y.note, y.start, y.end, y.start_tick, y.end_tick, y.velocity, y.track_index, y.hand);
    });
}
}  // namespace

// Takes over what a state message carries and returns whether the view differs afterwards; a state
// that repeats the view's values returns false.
bool apply_staff_state(StaffWindowView& view, const WindowMessage& state) {
    bool changed = false;
    const auto take = [&changed](auto& into, auto&& value) {
        if (!(into == value)) {
            into = std::forward<decltype(value)>(value);
            changed = true;
        }
    };
    const double time = state.get_double(staff_field::VISUAL_TIME, view.visual_time);
    // Besides being useless as a position, a NaN is unequal to itself and would make every later
    // state count as a change.
    if (std::isfinite(time)) take(view.visual_time, time);
    NoteList notes = notes_from_message(state.find(staff_field::ACTIVE_NOTES));
    if (!same_notes(notes, view.active_notes)) {
        view.active_notes = std::move(notes);
        changed = true;
    }
    take(view.track_colors, track_colors_from_message(state.find(staff_field::TRACK_COLORS)));
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                // A null member pointer marks an option that the staff window does not hold.
                if (!members.staff) return;
                auto& value = view.*members.staff;
                using T = std::decay_t<decltype(value)>;
                const std::string_view field = option.staff_field;
                if constexpr (std::is_same_v<T, bool>) {
                    take(value, state.get_bool(field, value));
                } else if constexpr (std::is_same_v<T, std::string>) {
                    take(value, staff_text_or(state.get_string(field, value), value));  // any text but none
                } else if (state.contains(field)) {
                    // Reached only if the field was sent, so a missing one leaves the value alone
                    // and does not pass it through the bounds.
                    take(value, bounded_view_value(option, static_cast<T>(state.get_double(field, value))));
                }
            },
            option.field);
    }
    return changed;
}

// Changes the view at once, without waiting for the main window, and returns the event that tells
// it. The width must be the one the toolbar was laid out for, since the rectangles are computed
// anew from it. A press beside the buttons returns no event.
StaffToolbarPress press_staff_toolbar(StaffWindowView& view, int window_width, int x, int y) {
    StaffToolbarPress press;
    // The zoom buttons work only in score mode; in another mode they are hit but change nothing
    // and send nothing.
    const bool score = view.staff_mode == STAFF_MODE_SCORE;
    for (const StaffToolbarEntry& entry : staff_toolbar_layout(window_width)) {
        if (!entry.rect.contains(x, y)) continue;
        auto zoom = [&](double value) {
            view.score_zoom = clamp_staff_score_zoom(value);
            // Sends the clamped value, so both windows hold the same zoom at the limits.
            press.event = staff_value_event(StaffMessage::staff_score_zoom, view.score_zoom);
        };
        if (const ViewOption* option = entry.option) {
            std::visit(
                [&](const auto& members) {
                    // Not tested for null here: an option named in the toolbar's table must have a
                    // staff member.
                    auto& value = view.*members.staff;
                    using T = std::decay_t<decltype(value)>;
                    // The toolbar's options are switches and choices.
                    if constexpr (std::is_same_v<T, bool>) {
                        value = !value;
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // The other of the choice shown (a text that is none shows the first).
                        value = next_view_option_choice(*option, view_option_choice(*option, value));
                    }
                    // Sent after the change, so the event carries the new value and not a request
                    // to toggle. A repeated event therefore does no harm.
                    press.event = staff_value_event(option->staff_event, value);
                },
                option->field);
            break;
        }
        switch (entry.button) {
            case StaffToolbarButton::dock:
                press.event = staff_dock_event();
                press.dock = true;
                break;
            case StaffToolbarButton::zoom_down: if (score) zoom(view.score_zoom - STAFF_SCORE_ZOOM_STEP); break;
            case StaffToolbarButton::zoom_value: if (score) zoom(1.0); break;
            case StaffToolbarButton::zoom_up: if (score) zoom(view.score_zoom + STAFF_SCORE_ZOOM_STEP); break;
            default: break;  // the view options' buttons, above
        }
        break;  // one button per press
    }
    return press;
}

// ---- the proxy ----------------------------------------------------------------------------------------

LiveGrandStaffWindow::LiveGrandStaffWindow(EventQueue& event_queue, MonotonicCounter clock)
    : DetachedWindowProxy(detached_window_options(LIVE_GRAND_STAFF_WINDOW), staff_start_command(), &event_queue),
      clock_(std::move(clock)) {
    // Started with the window, so the frame that hands the first song over pays no thread start.
    std::lock_guard<std::mutex> lock(sender_mutex_);
    // A failed thread start throws out of the constructor, and open_live_grand_staff_window
    // reports it.
    start_sender_locked();
}

// The thread uses the base class and this object's members, so it has to end before either is
// destroyed.
LiveGrandStaffWindow::~LiveGrandStaffWindow() { stop_sender(); }

void LiveGrandStaffWindow::start_sender_locked() {
    // The caller holds sender_mutex_. A second call while the thread exists does nothing, and
    // after a stop no thread is started again.
    if (sender_.joinable() || stopped_) return;
    sender_ = std::thread([this] { run_sender(); });
}

void LiveGrandStaffWindow::stop_sender() noexcept {
    {
        std::lock_guard<std::mutex> lock(sender_mutex_);
        // A repeated stop returns here.
        if (stopped_) return;
        stopped_ = true;
        stopping_ = true;
        // A held sender is let go, or it could not send what is left.
        held_ = false;
        // Songs not yet gone out are dropped; the plain messages before the close still go.
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            it = it->session ? outgoing_.erase(it) : std::next(it);
        }
        // Makes a song build under way give up at its next check, so the join below does not wait
        // for a whole song.
        abandon_ = true;
    }
    sender_wake_.notify_all();
    // Joined with the mutex released, because the thread has to lock it again to finish its last
    // item.
    if (sender_.joinable()) sender_.join();
}

bool LiveGrandStaffWindow::send(const WindowMessage& message) noexcept {
    {
        std::lock_guard<std::mutex> lock(sender_mutex_);
        // A message may not overtake a song handed over before it, so it queues behind. The
        // in_flight_ flag covers the item that has left the queue but is not yet put.
        if (!stopped_ && (in_flight_ || !outgoing_.empty())) {
            if (!is_alive()) return false;
            try {
                outgoing_.push_back(Outgoing{std::nullopt, message});
            } catch (const std::exception&) {
                // The copy can run out of memory, and this method is noexcept.
                return false;
            }
            sender_wake_.notify_one();
            return true;
        }
    }
    // Nothing on its way: only this thread adds work, so a direct put keeps the order.
    return DetachedWindowProxy::send(message);
}

// Hands a song to the sender thread once per token. True means it was queued, not that it has gone
// out; sessions_put counts those that have.
bool LiveGrandStaffWindow::sync_session(const StaffSessionToken& token, SharedNotes notes,
                                        std::vector<BeatMarker> beat_markers, std::string_view midi_basename,
                                        int ticks_per_beat) {
    if (!is_alive() || last_session_token_ == token) return false;
    last_session_token_ = token;
    SessionJob job;
    // Never null from here on, as build_session dereferences it unchecked.
    job.notes = notes ? std::move(notes) : std::make_shared<const NoteList>();
    job.beat_markers = std::move(beat_markers);
    job.midi_basename = midi_basename.empty() ? std::string(STAFF_NO_MIDI_TITLE) : std::string(midi_basename);
    job.ticks_per_beat = ticks_per_beat > 0 ? ticks_per_beat : 480;
    {
        std::lock_guard<std::mutex> lock(sender_mutex_);
        if (stopped_) return false;
        // Only the newest song is worth sending. A queue of state, song A, state becomes state,
        // state, song B, and song A is counted as superseded.
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if (it->session) {
                ++sessions_superseded_;
                it = outgoing_.erase(it);
            } else {
                ++it;
            }
        }
        job.generation = newest_session_.load() + 1;
        newest_session_ = job.generation;  // a song being built now gives up
        outgoing_.push_back(Outgoing{std::move(job), {}});
        try {
            // Usually does nothing, as the constructor has started the thread.
            start_sender_locked();
        } catch (const std::system_error&) {
            outgoing_.clear();
            return false;
        }
    }
    sender_wake_.notify_one();
    return true;
}

// Runs on the sender thread without the mutex, which is why the two values it watches are read
// with load(). An empty result means the song was given up and must not be sent.
std::optional<WindowMessage> LiveGrandStaffWindow::build_session(const SessionJob& job) const {
    auto given_up = [&] { return abandon_.load() || newest_session_.load() != job.generation; };
    const NoteList& notes = *job.notes;
    MessageList list;
    list.reserve(notes.size());
    for (std::size_t i = 0; i < notes.size(); ++i) {
        // Looks every 4096 notes whether the work is still wanted: for 10,000 notes at 0, 4096 and
        // 8192.
        if (i % 4096 == 0 && given_up()) return std::nullopt;
        list.push_back(note_to_message(notes[i]));
    }
    WindowMessage session(STAFF_MESSAGES.name(StaffMessage::session));
    session.set(staff_field::NOTES, std::move(list));
    session.set(staff_field::BEAT_MARKERS, beat_markers_to_message(job.beat_markers));
    session.set(staff_field::MIDI_BASENAME, job.midi_basename);
    session.set(staff_field::TICKS_PER_BEAT, job.ticks_per_beat);
    // The last chance to give up; once returned, the song is put even if a newer one arrives.
    if (given_up()) return std::nullopt;
    return session;
}

void LiveGrandStaffWindow::run_sender() {
    set_current_thread_name("ArvolinStaffSend");
    std::unique_lock<std::mutex> lock(sender_mutex_);
    for (;;) {
        // Stopping ends the wait even when held or with nothing queued.
        sender_wake_.wait(lock, [&] { return stopping_ || (!held_ && !outgoing_.empty()); });
        // Leaves only with an empty queue, so plain messages queued before the stop still go out.
        if (outgoing_.empty() && stopping_) break;
        if (held_ && !stopping_) continue;
        Outgoing item = std::move(outgoing_.front());
        outgoing_.pop_front();
        // Set before the mutex is released, so that send() cannot find an empty queue and slip
        // past this item.
        in_flight_ = true;
        // Building and putting run unlocked; otherwise a call to send() or sync_session would wait
        // for a whole song.
        lock.unlock();
        bool put = false;
        bool dropped = false;
        if (item.session) {
            std::optional<WindowMessage> session;
            try {
                session = build_session(*item.session);
            } catch (const std::exception&) {
                session.reset();  // out of memory for the copy: the song is lost like a failed put
            }
            if (session) {
                put = DetachedWindowProxy::send(*session);
            } else {
                dropped = true;
            }
        } else {
            // The base class's send on purpose: this class's own would see in_flight_ and queue
            // the message again.
            DetachedWindowProxy::send(item.message);
        }
        lock.lock();
        in_flight_ = false;
        if (item.session && put) ++sessions_put_;
        // A song given up because the window is stopping is not counted as superseded.
        if (item.session && dropped && !abandon_) ++sessions_superseded_;
        if (outgoing_.empty()) sender_idle_.notify_all();
    }
    in_flight_ = false;
    sender_idle_.notify_all();
}

bool LiveGrandStaffWindow::wait_until_sent(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(sender_mutex_);
    // Returns false on a timeout, for instance while hold_sender keeps a queued message back.
    return sender_idle_.wait_for(lock, timeout, [&] { return !in_flight_ && (outgoing_.empty() || stopped_); });
}

std::uint64_t LiveGrandStaffWindow::sessions_put() const {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    return sessions_put_;
}

std::uint64_t LiveGrandStaffWindow::sessions_superseded() const {
    std::lock_guard<std::mutex> lock(sender_mutex_);
    return sessions_superseded_;
}

void LiveGrandStaffWindow::hold_sender(bool hold) {
    {
        std::lock_guard<std::mutex> lock(sender_mutex_);
        // Once stopping, a hold is refused, so it cannot delay the thread's end.
        held_ = hold && !stopping_;
    }
    sender_wake_.notify_all();
}

bool LiveGrandStaffWindow::state_due() const {
    // The first state is due at once. This only asks; begin_state tests the interval again and
    // starts the next one.
    return !last_state_sent_ || clock_() - *last_state_sent_ >= 1.0 / STAFF_WINDOW_STATE_HZ;
}

bool LiveGrandStaffWindow::update_state(double visual_time, const NoteList& active_notes,
                                        const TrackColorMap& track_colors, const PlayerView& view) {
    // Empty if the window is gone or the last state is too recent; neither is reported apart from
    // the false result.
    std::optional<WindowMessage> state = begin_state(visual_time, active_notes, track_colors);
    if (!state) return false;
    for (const ViewOption& option : VIEW_OPTIONS) {
        if (option.staff_field.empty()) continue;
        std::visit(
            [&](const auto& members) {
                const auto& value = view.*members.player;
                if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>> &&
                              !std::is_same_v<std::decay_t<decltype(value)>, bool>) {
                    // Numbers go out within the option's bounds, the same ones apply_staff_state
                    // uses. A bool is arithmetic too, hence its exclusion above.
                    state->set(std::string(option.staff_field), bounded_view_value(option, value));
                } else {
                    state->set(std::string(option.staff_field), value);
                }
            },
            option.field);
    }
    // Goes through this class's send, so a state cannot reach the window before a song still being
    // built.
    return send(*state);
}

std::optional<WindowMessage> LiveGrandStaffWindow::begin_state(double visual_time, const NoteList& active_notes,
                                                               const TrackColorMap& track_colors) {
    if (!is_alive()) return std::nullopt;
    const double now = clock_();
    if (last_state_sent_ && now - *last_state_sent_ < 1.0 / STAFF_WINDOW_STATE_HZ) return std::nullopt;
    // The interval counts from here, whether or not the state is then sent.
    last_state_sent_ = now;
    WindowMessage state(STAFF_MESSAGES.name(StaffMessage::state));
    state.set(staff_field::VISUAL_TIME, static_cast<double>(visual_time));
    state.set(staff_field::ACTIVE_NOTES, notes_to_message(active_notes));
    state.set(staff_field::TRACK_COLORS, track_colors_to_message(track_colors));
    return state;
}

// ---- the hub ----------------------------------------------------------------------------------------------

LiveGrandStaffHub::LiveGrandStaffHub(PlayerApplication& player, WindowEventQueues& queues, MonotonicCounter clock)
    : player_(player), queues_(queues), clock_(std::move(clock)) {}

LiveGrandStaffHub::~LiveGrandStaffHub() { shutdown(); }

bool LiveGrandStaffHub::alive() { return staff_window_ && staff_window_->is_alive(); }

void LiveGrandStaffHub::forget_window() noexcept {
    // Closed before the object goes; its destructor then stops and joins the sender thread.
    if (staff_window_) staff_window_->close(true);
    staff_window_.reset();
}

void LiveGrandStaffHub::shutdown() noexcept { forget_window(); }

bool LiveGrandStaffHub::open_live_grand_staff_window() {
    player_.show_grand_staff = true;
    if (staff_window_ && staff_window_->is_alive()) {
        staff_window_->focus();
        player_.set_status("Detached Live Grand Staff focused.", STATUS_COLOR);
        return true;
    }
    // A window object that is no longer alive is cleared away before its successor is made.
    if (staff_window_) forget_window();
    player_.staff_layout_mode = std::string(STAFF_LAYOUT_EXPANDED);
    try {
        // If this throws, staff_window_ stays null and the hub can be asked to open again.
        staff_window_ = std::make_unique<LiveGrandStaffWindow>(queues_.staff_window_events, clock_);
    } catch (const std::exception& error) {
        player_.set_status(std::string("Could not open the Live Grand Staff window: ") + error.what(), ERROR_COLOR);
        return false;
    }
    player_.set_status("Live Grand Staff popped out into a resizable window.", STATUS_COLOR);
    return true;
}

void LiveGrandStaffHub::close_live_grand_staff_window(bool wait) {
    // If close returns false the object is kept, and the check at the end of
    // process_staff_window_events can clear it later.
    if (staff_window_ && staff_window_->close(wait)) staff_window_.reset();
}

void LiveGrandStaffHub::process_staff_window_events() {
    drain_event_queue(queues_.staff_window_events, [this](const WindowEvent& event) {
        const WindowMessage& message = event.message;
        const StaffMessage kind = STAFF_MESSAGES.kind(message.type());
        // Events of successive windows share one queue, so the sender has to be compared with the
        // window held now.
        const bool from_current = staff_window_ && staff_window_->sent(event);
        if (kind == StaffMessage::dock || kind == StaffMessage::closed) {
            // A late word from a window already replaced must not end the new one.
            if (staff_window_ && !from_current) return;
            forget_window();
            player_.set_status(kind == StaffMessage::dock ? "Live Grand Staff docked in the main visualizer."
                                              : "Detached Live Grand Staff closed; embedded staff restored.",
                               STATUS_COLOR);
            return;
        }
        if (!from_current) return;
        // A toolbar change; its value is checked as the settings' are.
        for (const ViewOption& option : VIEW_OPTIONS) {
            // A message of an unrecognised kind is unknown as well; without the first test it
            // would match an option that has no event.
            if (option.staff_event == StaffMessage::unknown || kind != option.staff_event) continue;
            std::visit(
                [&](const auto& members) {
                    // Written to the player only; the window hears of it with the next state,
                    // which then also carries any correction of the value.
                    set_view_option_from_message(option, message.get(staff_field::VALUE), player_.*members.player);
                },
                option.field);
            return;
        }
    }, {}, [this](std::uint64_t sender) {
        if (end_window_of_broken_stream(staff_window_, sender)) {
            player_.set_status(broken_window_status("Live Grand Staff"), ERROR_COLOR);
        }
    });
    // Catches a window that ended without sending a closed event.
    if (forget_dead_window(staff_window_)) {
        player_.set_status("Detached Live Grand Staff closed; embedded staff restored.", STATUS_COLOR);
    }
}

void LiveGrandStaffHub::feed_frame(const NoteList& display_notes) {
    if (!player_.show_grand_staff || !staff_window_) return;
    const std::string path = player_.midi_filename.value_or("");
    // The load serial makes the same file loaded again count as a new song.
    const StaffSessionToken token{path, player_.song_load_serial};
    // The token is kept by the window object, so a newly opened window does not inherit its
    // predecessor's. The song goes first, and the state below queues behind it.
    if (staff_window_->last_session_token() != token) {
        // Only the shared list and a copy of the beat grid are handed over here; the sender
        // thread builds and encodes the message.
        const SharedNotes notes = player_.track_runtime ? player_.track_runtime->notes() : SharedNotes();
        const auto& summary = player_.midi_track_summary;
        staff_window_->sync_session(token, notes, summary ? summary->beat_markers : std::vector<BeatMarker>{},
                                    path.empty() ? std::string(STAFF_NO_MIDI_TITLE)
                                                 : std::filesystem::path(path).filename().string(),
                                    summary ? summary->ticks_per_beat : 480);
    }
    if (!staff_window_->state_due()) return;  // spares building the colours on the frames in between
    staff_window_->update_state(player_.visual_time, display_notes, player_.current_track_colors(), player_);
}

}  // namespace arvolin
