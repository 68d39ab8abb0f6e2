// The detached Live Grand Staff window: a read-only notation client in a child process that draws
// the staff larger, scaled to its own width, and the main window's hub that feeds it (the song
// once per load, the view state at most 30 times a second) and applies its toolbar's changes.
// Its messages: live_staff_protocol.h.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/live_staff/live_staff_protocol.h"
#include "app/live_staff/live_staff_view.h"
#include "app/windows/child_window_profile.h"
#include "app/windows/detached_window.h"
#include "app/windows/event_hub.h"
#include "engine/playback_clock.h"
#include "engine/song.h"
#include "engine/track_guidance.h"
#include "render/canvas.h"
#include "render/keyboard.h"
#include "render/text.h"

namespace arvolin {

class PlayerApplication;

inline constexpr ChildWindowProfile LIVE_GRAND_STAFF_WINDOW{
    .kind = "live-grand-staff", .process_name = "ArvolinLiveGrandStaff",
    .title = "Arvolin: MIDI Visualizer - Live Grand Staff",
    .width = 1400, .height = 620, .min_width = 1150, .min_height = 420};
inline constexpr double STAFF_WINDOW_STATE_HZ = 30.0;
inline constexpr const char* STAFF_NO_MIDI_TITLE = "No MIDI loaded";

// ---- geometry (pure: used by the child and its tests) ---------------------------------------------

// The 88 key positions of a keyboard drawn `target_width` pixels wide (x and width scaled by
// max(1, target_width) / 1144).
NotePositions scaled_staff_note_positions(double target_width);

// A requested window size, at least the minimum.
std::pair<int, int> staff_window_size_for(int width, int height);

struct StaffWindowLayout {
    Rect panel;
    double view_scale = 1.0;
    int clef_gutter = 48;
    int staff_x = 0;
    int staff_width = 200;
};
StaffWindowLayout staff_window_layout(int width, int height, std::string_view staff_layout_mode);

enum class StaffToolbarButton {
    dock, layout, advanced, preview, grid, duration, zoom_down, zoom_value, zoom_up, mode
};
struct ViewOption;
struct StaffToolbarEntry {
    StaffToolbarButton button;
    Rect rect;
    const ViewOption* option = nullptr;  // the view option the button switches, if it is one
};
// The toolbar, left to right, laid out from the window's right edge.
std::vector<StaffToolbarEntry> staff_toolbar_layout(int window_width);

// ---- the child ------------------------------------------------------------------------------------

// Applies a "session" or "state" command to the view (absent fields keep their values).
void apply_staff_session(StaffWindowView& view, const WindowMessage& session);
// The same in two steps: the costly part (notes read, sorted and indexed) on any thread, then the
// hand-over to the view.
struct PreparedStaffSession {
    std::shared_ptr<const TrackRuntime> runtime;
    std::vector<BeatMarker> beat_markers;
    std::int64_t ticks_per_beat = 0;  // 0: keep the view's
};
PreparedStaffSession prepare_staff_session(const WindowMessage& session);
void apply_staff_session(StaffWindowView& view, PreparedStaffSession session);
// Answers whether the view changed.
bool apply_staff_state(StaffWindowView& view, const WindowMessage& state);
// A left press on the toolbar of a window `window_width` wide: changes the view at once and
// answers the event to send (none when no button took it); `dock` tells that the window ends.
struct StaffToolbarPress {
    std::optional<WindowMessage> event;
    bool dock = false;
};
StaffToolbarPress press_staff_toolbar(StaffWindowView& view, int window_width, int x, int y);

// The song time the window draws. The main window sends its time at most 30 times a second;
// while those times advance, the window runs on from the last one at the pace they have shown,
// so that it draws a new picture every frame as the main window does. It runs on for at most two
// states' worth of time past the last one, and shows a time that stands still exactly.
class StaffTimeline {
public:
    // A state's visual time, taken in at `now` (seconds of a monotonic clock).
    void take(double visual_time, double now);
    double time_at(double now) const;
    // Whether the time drawn changes from frame to frame.
    bool moving(double now) const;

private:
    double time_ = 0.0;
    double received_ = 0.0;
    double pace_ = 0.0;  // song seconds per second, 0 while the time stands still
    bool have_ = false;
};

// The window's fonts (Arial): header 20, buttons 15, tiny 14, detail 17.
struct StaffWindowFonts {
    Font header{"Arial", 20};
    Font button{"Arial", 15};
    Font tiny{"Arial", 14};
    Font detail{"Arial", 17};
};
// The parts of the window's frame that stay the same from frame to frame (background, toolbar
// with its buttons, the staff's panel, lines and clefs), kept in a picture of their own and
// redrawn only when something they show changes.
class StaffWindowBackdrop {
public:
    // Copies the backdrop for this view into the frame (all of it), redrawing it first when the
    // size, the view, the layout, the Advanced switch or a button's look has changed.
    void restore(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view, int mouse_x,
                 int mouse_y);
    // The backdrop for this view at the given size, redrawn first when anything it shows changed.
    const Picture& update(const StaffWindowFonts& fonts, const StaffWindowView& view, int width, int height,
                          int mouse_x, int mouse_y);
    std::size_t redraw_count() const { return redraws_; }

private:
    std::string key_;
    Picture picture_;
    std::size_t redraws_ = 0;
};

// One whole frame of the window (toolbar and staff) at the frame's size, the pointer at
// (mouse_x, mouse_y) for the buttons' hover look. With a backdrop, its kept picture stands in for
// drawing the unchanging parts again (the same pixels).
void draw_staff_window_frame(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view,
                             int mouse_x, int mouse_y, StaffWindowBackdrop* backdrop = nullptr);

// What the last frame drew, so that the next one need draw again only where it differs. Valid
// only while the frame picture still holds that last frame: call `invalidate` when it may not.
struct StaffWindowFrameCache {
    bool valid = false;
    int width = 0;
    int height = 0;
    std::string backdrop_look;             // the backdrop's own parts (size, view, layout, Advanced)
    std::vector<std::string> button_looks;  // each toolbar button's look
    std::string staff_look;                // everything the staff's notes depend on
    std::vector<Rect> damage;              // where the last frame changed the picture
    void invalidate() { valid = false; }
};

// The same frame as draw_staff_window_frame. With a valid cache only the parts that changed (a
// button's look, the staff) are restored from the backdrop and drawn again under a cutting clip;
// `cache.damage` then lists where the picture changed (the whole frame when it was not valid).
void compose_staff_window_frame(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view,
                                int mouse_x, int mouse_y, StaffWindowBackdrop& backdrop,
                                StaffWindowFrameCache& cache);

// Entry of `arvolin --arvolin-child live-grand-staff` (start-up data: {"type": "start"}).
// ARVOLIN_STAFF_FRAME_LOG names a file that receives "frame-work-ms <ms>" per frame. Test hooks
// (only while ARVOLIN_WINDOW_TEST_HOOKS is set): "test_click" {x, y}, "test_resize" {width,
// height} (a resize request through the window's event path), "test_screenshot" {path} (answers
// "test_screenshot_done"), "test_report" (answers "test_report" with the view's fields, the
// window size, the song's note count, the songs received and how many had come when the last
// state arrived).
int live_grand_staff_process_main(int argc, char** argv);

// ---- the proxy ------------------------------------------------------------------------------------

// What identifies the song last sent: the file path (empty without one) and the player's load
// counter, which every load or reload advances (the same file loaded again is a new song).
struct StaffSessionToken {
    std::string path;
    std::uint64_t load_serial = 0;
    bool operator==(const StaffSessionToken&) const = default;
};

// Every message goes to the child in the order the main thread hands it over. A song is built and
// encoded by a sender thread of the proxy (a whole song costs tens of milliseconds), and whatever
// the main thread sends while a song is on its way waits behind it; a newer song drops an older
// one that has not yet gone out. Every close stops that thread before the command queue closes.
class LiveGrandStaffWindow : public DetachedWindowProxy {
public:
    // Starts the child. `clock`: seconds of a monotonic clock for the state limit. Throws
    // ChildProcessError or QueueError.
    explicit LiveGrandStaffWindow(EventQueue& event_queue, MonotonicCounter clock = monotonic_seconds);
    ~LiveGrandStaffWindow() override;

    // Hands the song to the sender thread unless the child is not running or the token was
    // already sent (the token is remembered even when the put then fails). True when handed over.
    bool sync_session(const StaffSessionToken& token, SharedNotes notes, std::vector<BeatMarker> beat_markers,
                      std::string_view midi_basename, int ticks_per_beat = 480);
    // Puts the view state, its fields taken from the player's view options, unless the child is
    // not running or less than 1/30 s has passed since the last state sent. True when a message
    // was put (or queued behind a song on its way).
    bool update_state(double visual_time, const NoteList& active_notes, const TrackColorMap& track_colors,
                      const PlayerView& view);

    // A state would be sent now (the 1/30 s since the last one have passed).
    bool state_due() const;

    // Puts a copy of the message after everything handed over before it; false when the child is
    // not running or the put failed.
    bool send(const WindowMessage& message) noexcept;

    bool close(bool wait = false, double timeout = 2.0) noexcept {
        stop_sender();
        return DetachedWindowProxy::close(wait, timeout);
    }

    const std::optional<StaffSessionToken>& last_session_token() const { return last_session_token_; }

    // Waits until everything handed over has been put (or dropped); false after the timeout.
    bool wait_until_sent(std::chrono::milliseconds timeout);
    // Songs put on the queue, and songs dropped for a newer one, so far.
    std::uint64_t sessions_put() const;
    std::uint64_t sessions_superseded() const;
    // Test seam: while held, the sender thread takes nothing new (what it works on it finishes).
    void hold_sender(bool hold);

private:
    struct SessionJob {
        std::uint64_t generation = 0;
        SharedNotes notes;
        std::vector<BeatMarker> beat_markers;
        std::string midi_basename;
        int ticks_per_beat = 480;
    };
    struct Outgoing {
        std::optional<SessionJob> session;  // a song to build, or
        WindowMessage message;              // a message as it is
    };

    void start_sender_locked();
    void stop_sender() noexcept;
    // A state with the time, notes and colours, or none while the 1/30 s have not passed.
    std::optional<WindowMessage> begin_state(double visual_time, const NoteList& active_notes,
                                             const TrackColorMap& track_colors);
    void run_sender();
    // The song's message, or nothing when a newer song or a close came while it was built.
    std::optional<WindowMessage> build_session(const SessionJob& job) const;

    MonotonicCounter clock_;
    std::optional<StaffSessionToken> last_session_token_;
    std::optional<double> last_state_sent_;

    mutable std::mutex sender_mutex_;
    std::condition_variable sender_wake_;
    std::condition_variable sender_idle_;
    std::deque<Outgoing> outgoing_;
    bool in_flight_ = false;
    bool held_ = false;
    bool stopping_ = false;
    bool stopped_ = false;
    std::uint64_t sessions_put_ = 0;
    std::uint64_t sessions_superseded_ = 0;
    std::atomic<std::uint64_t> newest_session_{0};
    std::atomic<bool> abandon_{false};
    std::thread sender_;
};

// ---- the main window's hub ------------------------------------------------------------------------

// Lives beside the PlayerApplication on the main thread. Where the main window calls it:
//  - frame step 2, the drains, right after the Track Inspector's and before the Visualizer
//    Settings': process_staff_window_events();
//  - frame step 4 (before input), and the Staff button when it hides the staff:
//    close_live_grand_staff_window() (without wait) while the staff is hidden and exists();
//  - frame step 8 (after the key maps, before the keyboard): feed_frame(display_notes);
//  - frame step 16: the embedded staff is drawn only while !exists();
//  - shutdown step 1, after Visualizer Settings: shutdown().
// The Visualizer Settings hub calls open_live_grand_staff_window() and
// close_live_grand_staff_window() for Pop Out and Dock.
class LiveGrandStaffHub {
public:
    LiveGrandStaffHub(PlayerApplication& player, WindowEventQueues& queues,
                      MonotonicCounter clock = monotonic_seconds);
    ~LiveGrandStaffHub();
    LiveGrandStaffHub(const LiveGrandStaffHub&) = delete;
    LiveGrandStaffHub& operator=(const LiveGrandStaffHub&) = delete;

    // Pop Out: shows the staff, focuses a running window or starts one (layout "expanded").
    // False only when the window could not be started (the status line says why).
    bool open_live_grand_staff_window();
    // Closes a held window with the given wait; forgets it only when the close answered true.
    void close_live_grand_staff_window(bool wait = false);
    void process_staff_window_events();
    // The feed of frame step 8: while the staff is shown and a proxy is held, the song (once per
    // token) and the view state (at most 30 per second).
    void feed_frame(const NoteList& display_notes);

    bool exists() const { return staff_window_ != nullptr; }
    bool alive();
    void shutdown() noexcept;

    LiveGrandStaffWindow* staff_window() { return staff_window_.get(); }

private:
    void forget_window() noexcept;

    PlayerApplication& player_;
    WindowEventQueues& queues_;
    MonotonicCounter clock_;
    std::unique_ptr<LiveGrandStaffWindow> staff_window_;
};

}  // namespace arvolin
