// The detached Live Grand Staff's own process: a 60 fps window that draws the staff it is sent.
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "app/live_staff/live_staff_window.h"
#include "app/view/view_options.h"
#include "app/windows/child_window_shell.h"
#include "engine/scheduler.h"
#include "render/drawing_kit.h"
#include "render/staff.h"
#include "render/staff_stamp.h"
#include "render/staff_views.h"
#include "render/text.h"
#include "render/widgets.h"
#include "render/window_surface.h"

namespace arvolin {

namespace {

using Clock = std::chrono::steady_clock;

// Both the reader thread, which stamps commands, and the frame loop, which asks the timeline for a
// time, use this one steady clock; two different clocks would shift the time drawn.
double seconds_now() { return std::chrono::duration<double>(Clock::now().time_since_epoch()).count(); }

// Reads the command queue on a thread of its own, so that a whole song arriving (tens of
// milliseconds to read, sort and index) never holds up a frame: commands reach the window thread
// in their order, a song already prepared. Reading stops after "close" (the rest stays unread)
// and when the queue breaks.
class CommandReader {
public:
    // For a song, `session` holds the prepared notes and `message` is cut down to its type; for
    // the other kinds `session` stays empty and `message` is whole.
    struct Command {
        WindowMessage message;
        std::optional<PreparedStaffSession> session;
        double received = 0.0;  // seconds_now() when it was read
    };

    // The descriptors do not block, so take() can read a wake counter that stands at zero without
    // holding up the frame. A descriptor that could not be made stays -1, and the rest of the
    // class checks for that.
    explicit CommandReader(ChildWindowLink& link)
        : link_(link),
          wake_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          stop_fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)),
          thread_([this] { run(); }) {}
    // The order matters: the flag is set before the signal, so the thread finds it when poll
    // returns, and the descriptors are closed only after the join, as run() may still poll or
    // write them until then. A song being prepared is finished first, so the join can take that
    // long.
    ~CommandReader() {
        stop_ = true;
        signal(stop_fd_);
        thread_.join();
        for (int fd : {wake_, stop_fd_}) {
            if (fd >= 0) ::close(fd);
        }
    }
    CommandReader(const CommandReader&) = delete;
    CommandReader& operator=(const CommandReader&) = delete;

    // The commands read since the last call, in order; `broken` tells that nothing more comes.
    std::deque<Command> take(bool& broken) {
        // The read sets the wake counter back to zero and has to come before the inbox is emptied.
        // A command pushed in between then signals again, at worst for an inbox already taken; the
        // other way round, its signal would be swallowed and the command would lie there until the
        // next wake.
        std::uint64_t count = 0;
        if (wake_ >= 0) {
            [[maybe_unused]] const ssize_t got = ::read(wake_, &count, sizeof count);
        }
        std::lock_guard<std::mutex> lock(mutex_);
        broken = broken_;
        // The whole queue is swapped out under the lock, so the reader can go on pushing while the
        // window thread applies what it took.
        return std::exchange(inbox_, {});
    }
    // Readable while commands (or the end of the queue) wait to be taken; -1 when it could not be made.
    int wake_fd() const { return wake_; }

private:
    void run() {
        set_current_thread_name("ArvolinStaffRead");
        while (!stop_) {
            std::optional<WindowMessage> message = link_.next_command();
            if (!message) {
                if (link_.broken()) break;
                // Woken by the next command or the stop (without a stop descriptor the stop
                // flag is looked at every 20 ms).
                pollfd wait[2] = {{link_.command_fd(), POLLIN, 0}, {stop_fd_, POLLIN, 0}};
                ::poll(wait, 2, stop_fd_ >= 0 ? -1 : 20);
                // What poll answered does not matter: the loop looks at the stop flag and at the
                // queue again, so a timeout or an interrupted wait costs just one more turn.
                continue;
            }
            // The time is stamped before the message waits for the next frame, so the timeline
            // measures from the arrival and not from the frame that happened to pick it up.
            Command command{std::move(*message), std::nullopt, seconds_now()};
            // Kept in a local because the command has been moved into the inbox by the time the
            // test for "close" needs its kind.
            const StaffMessage kind = STAFF_MESSAGES.kind(command.message.type());
            if (kind == StaffMessage::session) {
                try {
                    command.session = prepare_staff_session(command.message);
                    command.message = WindowMessage(STAFF_MESSAGES.name(StaffMessage::session));  // the notes are in the prepared song now
                } catch (const std::exception& error) {
                    std::fprintf(stderr, "Live Grand Staff: a song could not be read: %s\n", error.what());
                    // The song is left out altogether: nothing reaches the window thread, the view
                    // keeps the song it had, and the count of songs received does not advance.
                    continue;
                }
            }
            {
                std::lock_guard<std::mutex> lock(mutex_);
                inbox_.push_back(std::move(command));
            }
            // Signalled after the push, so that a window thread woken by it finds the command in
            // the inbox.
            wake();
            if (kind == StaffMessage::close) return;  // the rest stays unread
        }
        {
            // Set after the last push and under the inbox's lock, so a take() that reports the
            // break also hands out every command read before it.
            std::lock_guard<std::mutex> lock(mutex_);
            broken_ = true;
        }
        wake();
    }

    void wake() { signal(wake_); }
    // Each write adds one to the eventfd's counter and a single read clears the sum, so three
    // commands between two frames make one wake-up.
    static void signal(int fd) {
        const std::uint64_t one = 1;
        if (fd >= 0) {
            [[maybe_unused]] const ssize_t put = ::write(fd, &one, sizeof one);
        }
    }

    ChildWindowLink& link_;
    std::mutex mutex_;
    std::deque<Command> inbox_;
    bool broken_ = false;
    // Atomic because the destructor sets it without taking the mutex.
    std::atomic<bool> stop_{false};
    int wake_ = -1;
    int stop_fd_ = -1;
    // Must stay the last member: members are initialised in the order of declaration, and run()
    // uses the mutex, the inbox, the flags and both descriptors as soon as the thread starts.
    std::thread thread_;
};

// The visual time reported is the one last taken from the main window, not the one drawn, because
// the frame loop puts it back after each frame.
WindowMessage report(const StaffWindowView& view, std::pair<int, int> size) {
    WindowMessage message(test_hook::REPORT);
    message.set(staff_field::VISUAL_TIME, view.visual_time);
    message.set("note_count", static_cast<std::int64_t>(view.runtime->size()));
    message.set("beat_marker_count", static_cast<std::int64_t>(view.beat_markers.size()));
    message.set(staff_field::ACTIVE_NOTES, notes_to_message(view.active_notes));
    message.set(staff_field::TRACK_COLORS, track_colors_to_message(view.track_colors));
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                // `staff` is a pointer to a member of the view and is null for an option this
                // window does not carry; such options are left out of the answer.
                if (members.staff) message.set(std::string(option.staff_field), view.*members.staff);
            },
            option.field);
    }
    message.set(staff_field::TICKS_PER_BEAT, view.ticks_per_beat);
    message.set("width", size.first);
    message.set("height", size.second);
    return message;
}

}  // namespace

namespace {

struct ToolbarFace {
    Rect rect;
    std::string text;
    bool enabled = true;
    bool active = false;
};

// The faces keep the order of staff_toolbar_layout. The frame cache relies on that: it compares
// looks by index and takes the rectangle of a changed button from the same index here.
std::vector<ToolbarFace> toolbar_faces(const StaffWindowView& view, int width) {
    const bool score = view.staff_mode == STAFF_MODE_SCORE;
    std::vector<ToolbarFace> faces;
    for (const StaffToolbarEntry& entry : staff_toolbar_layout(width)) {
        ToolbarFace face{entry.rect, {}, true, false};
        if (const ViewOption* option = entry.option) {
            std::visit(
                [&](const auto& members) {
                    const auto& value = view.*members.staff;
                    using T = std::decay_t<decltype(value)>;
                    if constexpr (std::is_same_v<T, bool>) {
                        face.text = view_option_switch_text(*option, value);
                        face.active = value;
                    } else if constexpr (std::is_same_v<T, std::string>) {
                        // A choice's button shows it, lit on the second ("Score", "Expanded").
                        face.text = shown_view_option_value(*option, value);
                        face.active = value == option->choices[1];
                    }
                },
                option->field);
            faces.push_back(std::move(face));
            continue;
        }
        switch (entry.button) {
            case StaffToolbarButton::dock: face.text = "Dock"; break;
            case StaffToolbarButton::zoom_down: face.text = "Zoom -"; face.enabled = score; break;
            case StaffToolbarButton::zoom_value:
                face.text = shown_view_option_value(*find_view_option("staff_score_zoom"), view.score_zoom) + "%";
                face.enabled = score;
                // The tolerance keeps rounding from lighting the button: a zoom of 1.25 is lit,
                // while 1.0000000000000002, left over from stepping up and down, counts as 100%.
                face.active = std::fabs(view.score_zoom - 1.0) > 1e-9;
                break;
            case StaffToolbarButton::zoom_up: face.text = "Zoom +"; face.enabled = score; break;
            default: break;  // the view options' buttons, above
        }
        faces.push_back(std::move(face));
    }
    return faces;
}

LiveStaffDisplay staff_display(const StaffWindowView& view, const StaffWindowLayout& layout) {
    LiveStaffDisplay display;
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                // An option is copied only when it has both a view member and a display member;
                // the others leave the display's default in place.
                if (members.staff && members.display) display.*members.display = view.*members.staff;
            },
            option.field);
    }
    display.ticks_per_beat = view.ticks_per_beat;
    display.view_scale = layout.view_scale;
    display.content_top_offset = 0.0;
    return display;
}

// Background, toolbar with its buttons and the staff's backdrop.
void draw_window_backdrop(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view,
                          const std::vector<ToolbarFace>& faces, SDL_Point mouse) {
    const int w = frame.width();
    const int h = frame.height();
    // The picture may still hold an earlier backdrop, so the fill has to cover all of it before
    // anything else is drawn.
    frame.fill(BACKGROUND_COLOR);
    const Rect toolbar{8, 6, w - 16, 34};
    frame.fill_rect(toolbar, PANEL_COLOR, 6);
    frame.draw_rect(toolbar, PANEL_BORDER_COLOR, 1, 6);
    draw_panel_text(frame, fonts.header, "LIVE GRAND STAFF - POPOUT", 18, 12, TEXT_COLOR);
    for (const ToolbarFace& face : faces) {
        // A disabled button is not drawn lit even when its face is active: with a zoom of 1.5
        // outside the score mode the value shows, but without the light.
        UIButton(face.rect.x, face.rect.y, face.rect.w, face.rect.h, face.text)
            .draw(frame, fonts.button, mouse, face.enabled, face.enabled && face.active);
    }
    // draw_window_staff works with a layout computed from the same three inputs; if the two
    // differed, the notes would miss the lines and clefs drawn here.
    const StaffWindowLayout layout = staff_window_layout(w, h, view.staff_layout_mode);
    draw_live_grand_staff_backdrop(frame, layout.panel, view.staff_mode,
                                   StaffFonts{fonts.tiny, fonts.header, fonts.detail}, view.staff_layout_mode,
                                   layout.staff_x, layout.staff_width, staff_display(view, layout));
}

// What the backdrop shows apart from the buttons depends on: the size, the view and layout and the
// Advanced switch.
std::string backdrop_base_look(const StaffWindowView& view, int w, int h) {
    // A 1400 by 620 window with the expanded score and Advanced off gives "1400x620|se-". The mode
    // and layout go in as what they resolve to, so two texts that mean the same view share one
    // look.
    return std::to_string(w) + "x" + std::to_string(h) + "|" +
           (staff_view_for_mode(view.staff_mode) == StaffViewKind::score ? "s" : "k") +
           (staff_layout_is_expanded(view.staff_layout_mode) ? "e" : "c") + (view.show_advanced_score ? "a" : "-");
}

// Each button's face: text, enabled, active, under the pointer.
std::vector<std::string> button_looks(const std::vector<ToolbarFace>& faces, SDL_Point mouse) {
    std::vector<std::string> looks;
    looks.reserve(faces.size());
    for (const ToolbarFace& face : faces) {
        // A disabled button does not count as hovered, so moving the pointer across it changes no
        // look and causes no redraw. An idle Dock button reads "DockEio", and "DockEiH" under the
        // pointer.
        const bool hovered = face.enabled && face.rect.contains(mouse.x, mouse.y);
        looks.push_back(face.text + (face.enabled ? "E" : "d") + (face.active ? "A" : "i") + (hovered ? "H" : "o"));
    }
    return looks;
}

std::string backdrop_key(const StaffWindowView& view, const std::vector<ToolbarFace>& faces, int w, int h,
                         SDL_Point mouse) {
    std::string key = backdrop_base_look(view, w, h);
    for (const std::string& look : button_looks(faces, mouse)) key += "|" + look;
    return key;
}

template <typename T>
void add_look(std::string& key, T value) {
    // The value goes in as its raw bytes, so two times that differ in the last bit still give
    // different keys. Only arithmetic types are let in: a struct could carry padding bytes that
    // differ between equal values.
    static_assert(std::is_arithmetic_v<T>);
    key.append(reinterpret_cast<const char*>(&value), sizeof value);
}

// Everything the staff's own drawing depends on. The keyboard view shows the sounding notes alone;
// the score view moves with the time. The song is told by its address: a new song must
// invalidate the cache.
std::string staff_look(const StaffWindowView& view) {
    // The zero characters end each text, so that "ab" followed by "c" cannot give the same key as
    // "a" followed by "bc". Numbers need no such mark because their size is fixed by their type.
    std::string key = view.staff_mode + '\0' + view.staff_layout_mode + '\0';
    for (const ViewOption& option : VIEW_OPTIONS) {
        std::visit(
            [&](const auto& members) {
                if (!members.staff) return;
                const auto& value = view.*members.staff;
                if constexpr (std::is_arithmetic_v<std::decay_t<decltype(value)>>) {
                    add_look(key, value);
                } else {
                    key += value;
                    key += '\0';
                }
            },
            option.field);
    }
    add_look(key, view.ticks_per_beat);
    for (const auto& [track, color] : view.track_colors) {
        add_look(key, track);
        add_look(key, color.r);
        add_look(key, color.g);
        add_look(key, color.b);
    }
    if (staff_view_for_mode(view.staff_mode) == StaffViewKind::score) {
        add_look(key, reinterpret_cast<std::uintptr_t>(view.runtime.get()));
        add_look(key, reinterpret_cast<std::uintptr_t>(view.beat_markers.data()));
        add_look(key, view.beat_markers.size());
        // With the time in the key, the score is drawn again for each new time. The other view
        // leaves it out, so a chord held while the song runs on costs no staff drawing.
        add_look(key, view.visual_time);
    } else {
        for (const PlayerNote& note : view.active_notes) {
            // The note goes in field by field, not as one block of memory. A field that comes to
            // affect the drawing has to be added here, or a change to it would leave the old
            // picture standing.
            add_look(key, note.note);
            add_look(key, note.start);
            add_look(key, note.end);
            add_look(key, note.start_tick);
            add_look(key, note.end_tick);
            add_look(key, note.velocity);
            add_look(key, note.track_index);
            add_look(key, static_cast<int>(note.hand));
        }
    }
    return key;
}

// The staff over a backdrop already in the frame.
void draw_window_staff(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view,
                       const StaffWindowLayout& layout) {
    // The keys are scaled to the staff's width and not the window's: a staff 1144 pixels wide
    // keeps the positions as they are, one of 2288 doubles them.
    const NotePositions positions = scaled_staff_note_positions(layout.staff_width);
    LiveStaffDisplay display = staff_display(view, layout);
    // Both callers' frames hold the panel, lines and clefs by now, drawn directly or copied from
    // the kept picture, so the staff drawing is told not to count them as its own work.
    display.backdrop_drawn = true;
    draw_live_grand_staff(frame, layout.panel, view.staff_mode, view.runtime.get(), view.visual_time,
                          view.active_notes, view.track_colors, StaffFonts{fonts.tiny, fonts.header, fonts.detail},
                          view.staff_layout_mode, positions, layout.staff_x, layout.staff_width,
                          layout.panel.bottom(), view.beat_markers, display);
}

constexpr int BUTTON_HALO_REACH = 10;  // a lit or hovered button's halo reaches this far outside it
constexpr double STAFF_OVERHANG = 24.0;  // how far (unscaled) the staff's drawing may reach outside its panel

}  // namespace

const Picture& StaffWindowBackdrop::update(const StaffWindowFonts& fonts, const StaffWindowView& view, int width,
                                           int height, int mouse_x, int mouse_y) {
    const SDL_Point mouse{mouse_x, mouse_y};
    const std::vector<ToolbarFace> faces = toolbar_faces(view, width);
    std::string key = backdrop_key(view, faces, width, height, mouse);
    // The first call draws in any case: key_ starts empty, while a key begins with the size. The
    // picture itself is made anew only for another size; a changed button reuses its memory.
    if (key != key_ || picture_.width() != width || picture_.height() != height) {
        if (picture_.width() != width || picture_.height() != height) picture_ = Picture(width, height);
        draw_window_backdrop(picture_, fonts, view, faces, mouse);
        // Stored only after the drawing is done, so if that throws, the next call for the same
        // look draws again.
        key_ = std::move(key);
        ++redraws_;
    }
    return picture_;
}

void StaffWindowBackdrop::restore(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view,
                                  int mouse_x, int mouse_y) {
    // Asking for the frame's own size makes the copy cover the frame exactly, which also wipes the
    // last frame's notes.
    frame.copy_pixels_from(update(fonts, view, frame.width(), frame.height(), mouse_x, mouse_y));
}

void draw_staff_window_frame(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view, int mouse_x,
                             int mouse_y, StaffWindowBackdrop* backdrop) {
    const int w = frame.width();
    const int h = frame.height();
    if (backdrop) {
        backdrop->restore(frame, fonts, view, mouse_x, mouse_y);
    } else {
        draw_window_backdrop(frame, fonts, view, toolbar_faces(view, w), SDL_Point{mouse_x, mouse_y});
    }
    draw_window_staff(frame, fonts, view, staff_window_layout(w, h, view.staff_layout_mode));
}

void compose_staff_window_frame(Picture& frame, const StaffWindowFonts& fonts, const StaffWindowView& view,
                                int mouse_x, int mouse_y, StaffWindowBackdrop& backdrop,
                                StaffWindowFrameCache& cache) {
    // The looks are compared in three layers. A new size or base look, or an invalid cache,
    // redraws and reports the whole frame; a new staff look redraws everything but reports only
    // the areas touched; changed buttons alone are patched box by box. When nothing differs the
    // frame is left as it is and the damage list ends up empty.
    const int w = frame.width();
    const int h = frame.height();
    std::string base = backdrop_base_look(view, w, h);
    const std::vector<ToolbarFace> faces = toolbar_faces(view, w);
    std::vector<std::string> buttons = button_looks(faces, SDL_Point{mouse_x, mouse_y});
    std::string staff = staff_look(view);
    // The count of buttons is compared too because the loop below indexes the cached looks with
    // the new buttons' positions.
    const bool whole = !cache.valid || cache.width != w || cache.height != h || cache.backdrop_look != base ||
                       cache.button_looks.size() != buttons.size();
    cache.valid = false;  // a failure half way leaves the picture unknown
    const StaffWindowLayout layout = staff_window_layout(w, h, view.staff_layout_mode);
    if (whole) {
        draw_staff_window_frame(frame, fonts, view, mouse_x, mouse_y, &backdrop);
        cache.damage = {frame.rect()};
    } else {
        std::vector<Rect> boxes;
        for (std::size_t i = 0; i < buttons.size(); ++i) {
            if (buttons[i] != cache.button_looks[i]) {
                // The reach is doubled to cover both sides: 10 pixels on the left and 10 on the
                // right make 20 in width. The box must take in the halo, or a button that loses
                // its light would leave a rim behind.
                boxes.push_back(faces[i].rect.inflated(2 * BUTTON_HALO_REACH, 2 * BUTTON_HALO_REACH));
            }
        }
        // Rounded up so that a part of a pixel is still covered: at a view scale of 1.3 the reach
        // is 31.2, taken as 32.
        const int reach = static_cast<int>(std::ceil(STAFF_OVERHANG * layout.view_scale));
        const Rect staff_box = layout.panel.inflated(2 * reach, 2 * reach).intersection(frame.rect());
        cache.damage.clear();
        if (staff != cache.staff_look) {
            // The staff covers most of the frame: drawing it all again without a clip costs less
            // than restoring and clipping; only the changed parts are shown still.
            draw_staff_window_frame(frame, fonts, view, mouse_x, mouse_y, &backdrop);
            boxes.push_back(staff_box);
            // Boxes may overlap or hang over the edge. They are cut to the frame one by one, and
            // one that lies wholly outside is dropped.
            for (const Rect& box : boxes) {
                const Rect inside = box.intersection(frame.rect());
                if (!inside.empty()) cache.damage.push_back(inside);
            }
        } else if (!boxes.empty()) {
            // The kept picture is brought up to the new button looks first, since the boxes below
            // are copied out of it.
            const Picture& picture = backdrop.update(fonts, view, w, h, mouse_x, mouse_y);
            for (const Rect& wanted : boxes) {
                const Rect box = wanted.intersection(frame.rect());
                if (box.empty()) continue;
                frame.copy_area_from(picture, box);
                // The staff may reach into a button's box too.
                if (!box.intersection(staff_box).empty()) {
                    // The clip holds the staff to the box just restored. Outside it the notes are
                    // still in the frame, and drawing them a second time would blend their soft
                    // edges twice.
                    frame.set_cutting_clip(box);
                    draw_window_staff(frame, fonts, view, layout);
                    // Lifted at once, because the frame picture outlives this call and later
                    // drawing would be cut to this box.
                    frame.set_clip(std::nullopt);
                }
                cache.damage.push_back(box);
            }
        }
    }
    // The looks are recorded only once the drawing has succeeded, and `valid` comes last, so the
    // cache describes a picture that is really there.
    cache.width = w;
    cache.height = h;
    cache.backdrop_look = std::move(base);
    cache.button_looks = std::move(buttons);
    cache.staff_look = std::move(staff);
    cache.valid = true;
}

int live_grand_staff_process_main(int, char**) {
    ChildWindowLink link = ChildWindowLink::connect(LIVE_GRAND_STAFF_WINDOW.process_name);
    try {
        // The start-up data is read here, on the main thread, before the CommandReader below
        // begins to take messages from the same link.
        link.read_startup();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Live Grand Staff: %s\n", error.what());
        return 1;
    }
    int exit_code = 0;
    try {
        ChildWindowShell shell(LIVE_GRAND_STAFF_WINDOW);
        const StaffWindowFonts fonts;
        const bool hooks = window_test_hooks_enabled();
        FrameWorkLog log("ARVOLIN_STAFF_FRAME_LOG");
        FramePacer pacer(LIVE_GRAND_STAFF_WINDOW.fps);
        StaffWindowView view;
        StaffWindowBackdrop backdrop;
        StaffWindowFrameCache frame_cache;
        StaffTimeline timeline;
        std::optional<WindowFrame> window_frame;
        std::pair<int, int> window_frame_size{0, 0};
        std::int64_t sessions_received = 0;
        std::int64_t state_session = -1;  // the songs received when the last state came
        std::vector<std::string> screenshots;
        // Declared last in the block, so it is destroyed first: its thread is joined before the
        // shell goes and before link.finish() runs, also when an exception ends the loop.
        CommandReader reader(link);
        bool running = true;
        while (running) {
            pacer.wait_next_frame();
            // Started after the pacer's wait, so the logged time is work alone. A turn that finds
            // nothing to draw goes back to the top without frame_done().
            log.start();
            bool close_commanded = false;
            bool broken = false;
            FrameGate& gate = shell.gate();
            for (CommandReader::Command& command : reader.take(broken)) {
                const std::string type = command.message.type();
                const StaffMessage kind = STAFF_MESSAGES.kind(type);
                // Every command but a state counts as a change at once; a state is judged further
                // down by whether it altered the view.
                if (kind != StaffMessage::state) gate.changed();
                if (kind == StaffMessage::close) {
                    close_commanded = true;
                    break;
                }
                if (kind == StaffMessage::focus) {
                    SDL_SetWindowTitle(shell.window(), LIVE_GRAND_STAFF_WINDOW.title);
                } else if (kind == StaffMessage::session) {
                    if (command.session) apply_staff_session(view, std::move(*command.session));
                    // A new song may be allocated where the freed one lay. Its address would then
                    // match the cached look, and the old notes would stay on screen.
                    frame_cache.invalidate();  // the cache tells songs apart by their address
                    ++sessions_received;
                } else if (kind == StaffMessage::state) {
                    // The main window sends its state while it stands still too: only a state
                    // that changes the view changes the frame.
                    if (apply_staff_state(view, command.message)) gate.changed();
                    // Taken also when the state changed nothing: a repeated time is how the
                    // timeline learns that the song stands still. The state must be applied first,
                    // as the time is read back from the view.
                    timeline.take(view.visual_time, command.received);
                    state_session = sessions_received;
                } else if (shell.handle_test_command(command.message, link, screenshots)) {
                } else if (hooks && type == test_hook::RESIZE) {
                    shell.push_resize_request(static_cast<int>(command.message.get_int(test_hook::WIDTH)),
                                              static_cast<int>(command.message.get_int(test_hook::HEIGHT)));
                } else if (hooks && type == test_hook::REPORT) {
                    WindowMessage answer = report(view, shell.size());
                    answer.set("sessions_received", sessions_received);
                    // Equal to the count above when the last state came after the newest song, and
                    // -1 until a first state has come.
                    answer.set("last_state_session", state_session);
                    answer.set("title", std::string(SDL_GetWindowTitle(shell.window())));
                    link.send(answer);
                }
            }
            if (broken && !close_commanded) close_commanded = true;  // the main window has gone: end quietly

            SDL_Event event;
            while (SDL_PollEvent(&event)) {
                // After a close or Dock the remaining events are still drained but no longer acted
                // on, so a second close event cannot send the message twice.
                if (!running) continue;
                gate.note_event(event);
                if (event.type == SDL_QUIT ||
                    (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
                    link.send(staff_closed_event());
                    running = false;
                } else if (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED) {
                    const auto [w, h] = staff_window_size_for(event.window.data1, event.window.data2);
                    // Asked for only when the size was too small: 1000 by 620 becomes 1150 by 620.
                    // The size event this causes already meets the minimum, so it asks for nothing
                    // more and the exchange ends.
                    if (w != event.window.data1 || h != event.window.data2) SDL_SetWindowSize(shell.window(), w, h);
                } else if (event.type == SDL_MOUSEBUTTONDOWN && event.button.button == SDL_BUTTON_LEFT) {
                    const StaffToolbarPress press =
                        press_staff_toolbar(view, shell.size().first, event.button.x, event.button.y);
                    if (press.event) link.send(*press.event);
                    if (press.dock) running = false;
                }
            }
            if (close_commanded || !running) break;
            // One reading serves both the question whether the time moves and the time drawn, so
            // the two cannot disagree within a frame.
            const double now = seconds_now();
            // The running time is the one change that no command or event announces, so it has to
            // be asked about on each turn.
            if (timeline.moving(now)) gate.animate();
            if (!gate.draw_due()) {  // nothing in the window changed: wait for what may change it
                // The reader's descriptor is waited on along with the window's input, so a command
                // ends the rest without waiting for its full length.
                wait_for_input(shell.window(), reader.wake_fd(), gate.rest_ms(WINDOW_REST_WAIT_MS));
                continue;
            }

            SDL_Point mouse{0, 0};
            SDL_GetMouseState(&mouse.x, &mouse.y);
            // Drawn straight into the window's own pixels where their layout allows.
            const auto [w, h] = shell.size();
            if (!window_frame || window_frame_size != std::pair{w, h}) {
                // emplace destroys the frame of the old size before it builds the new one, so
                // references into the old one must not be kept across turns.
                window_frame.emplace(shell.window(), w, h);
                window_frame_size = {w, h};
                gate.show_again();
            }
            Picture& frame = window_frame->begin();
            // The cache describes the last frame's pixels. When this buffer may not hold them,
            // patching would leave foreign content between the boxes, so everything is drawn.
            if (!window_frame->kept()) frame_cache.invalidate();
            const double given = view.visual_time;  // what the main window sent stays the view's
            view.visual_time = timeline.time_at(now);
            compose_staff_window_frame(frame, fonts, view, mouse.x, mouse.y, backdrop, frame_cache);
            // Put back because the view's time is read again elsewhere: a state without a time
            // keeps the view's value, and the timeline would then be fed its own estimate.
            view.visual_time = given;
            // Answered after the composing, so a screenshot shows the finished frame, whether or
            // not that frame then goes to the window.
            ChildWindowShell::answer_screenshots(frame, screenshots, link);
            if (gate.present_due(frame)) {
                // Only the parts that changed go to the window, unless it may have lost the rest.
                if (gate.whole_due()) {
                    gate.presented_whole(window_frame->present());
                } else {
                    gate.presented(window_frame->present(frame_cache.damage));
                }
            } else {
                window_frame->keep_shown();
            }
            log.frame_done();
        }
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Live Grand Staff: %s\n", error.what());
        exit_code = 1;
    }
    link.finish();
    return exit_code;
}

}  // namespace arvolin
