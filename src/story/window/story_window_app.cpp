// The story window's shell: start-up, the order of a frame, the areas, input routing, the
// header, the status bar and the AI Agents popover.
#include "story/window/story_window_app.h"
#include "story/story_transport.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/windows/detached_window.h"
#include "engine/palette.h"
#include "engine/text.h"
#include "render/drawing_kit.h"
#include "engine/utf8.h"
#include "render/widgets.h"

namespace arvolin {

namespace {

// Runs the story window as one loop on one thread: queued SDL events are routed first, then
// commands from the main process and worker results are taken in, and a picture is drawn only when
// the frame gate says something changed. layout() ties the halves together, since the rectangles
// it returns serve both hit testing and drawing, and it also writes the widgets' own rects. It
// therefore has to run again after a change of size, mode or scroll. Routing is a fixed sequence
// in which an earlier step can swallow an event, so the order of the steps decides who gets a
// press. The process entry point at the end builds the window around the link to the main process.
bool left_press(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT; }

}  // namespace

// shell_ is built in the initializer list, so the window exists before the body sets its icon. The
// options are moved from piece by piece: the clock goes here and the credential backend further
// down.
StoryWindowApp::StoryWindowApp(StoryCommandSource commands, const WindowIconData& icon, StoryWindowOptions options)
    : commands_(std::move(commands)),
      monotonic_(std::move(options.monotonic)),
      shell_(STORY_WINDOW),
      command_fd_(options.command_fd) {
    // The icon the main window handed over; the header shows a 42 x 42 copy.
    Picture picture = picture_from_icon_data(icon);
    // An icon that decodes to nothing is replaced here, so the window icon and the scaled header
    // copy below come from the same picture.
    if (picture.empty()) picture = create_fallback_window_icon();
    if (SDL_Surface* surface = picture_to_sdl_surface(picture)) {
        SDL_SetWindowIcon(shell_.window(), surface);
        SDL_FreeSurface(surface);
    }
    header_icon_ = picture.scaled(42, 42);
    // SDL sends SDL_TEXTINPUT only while text input is on; route_popover passes those events on to
    // the key field.
    SDL_StartTextInput();
    state_received = now_seconds();

    // A supplied story root wins over the default, which is only asked for when none was given.
    story_store = std::make_shared<StoryStore>(options.story_root ? *options.story_root : default_story_root());
    if (options.credential_backend) {
        // A supplied backend is tested first and so wins even when system_credentials is also set.
        credential_store = std::make_unique<StoryCredentials>(std::move(options.credential_backend));
    } else if (options.system_credentials) {
        credential_store = std::make_unique<StoryCredentials>();
    } else {
        credential_store = std::make_unique<StoryCredentials>(nullptr);
    }
    ffmpeg = options.ffmpeg ? *options.ffmpeg : ffmpeg_path();
    clip_cache = std::make_unique<ClipFrameCache>(ffmpeg);
    next_clip_cache = std::make_unique<ClipFrameCache>(ffmpeg);
    // The names here must match the values agent_provider takes in route_popover, because they
    // index both maps. Beside each loaded key its hash is kept as the record of what is stored; an
    // empty hash stands for no stored key. draw_popover compares the two to tell a stored key from
    // an edited one.
    for (const char* which : {"grok", "openai"}) {
        const std::string key = credential_store->load(which);
        key_field.values[which] = key;
        saved_key_hashes[which] = key.empty() ? std::string() : sha256_hex(key);
    }
    agent_provider = provider;
}

StoryWindowApp::~StoryWindowApp() {
    // Running jobs are daemons: they keep their own queues and end with the process.
    cancel_plan_job();
    cancel_image_job();
}

// An injected clock replaces steady_clock entirely. The two need not share an origin, so only
// differences between results of this function mean anything.
double StoryWindowApp::now_seconds() const {
    if (monotonic_) return monotonic_();
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Goes through the gate so that a resting window redraws its status bar. Code that assigns status
// directly would skip both that redraw and the history.
void StoryWindowApp::set_status(std::string text) {
    shell_.gate().changed();  // the status bar shows it
    status = std::move(text);
    status_history.push_back(status);
    // One entry is added per call, so dropping one is enough to hold the limit: the 201st message
    // pushes out the first.
    if (status_history.size() > 200) status_history.erase(status_history.begin());
}

// Sleeps in two places: the pacer limits the frame rate, and wait_for_input holds a window at rest
// until input, a command on command_fd_ or the gate's time limit. at_rest_ is set anew by
// run_frame, so it must be read after that call.
void StoryWindowApp::run() {
    while (running) {
        pacer_.wait_next_frame();
        if (!run_frame()) break;
        if (at_rest_) wait_for_input(shell_.window(), command_fd_, shell_.gate().rest_ms(WINDOW_REST_WAIT_MS));
    }
}

// Returns false only when the window is to close; a pass that draws nothing still returns true.
// Events are routed against the layout taken at the top, and route_event renews that layout itself
// when a step moves things.
bool StoryWindowApp::run_frame() {
    if (!running) return false;
    StoryLayout areas = layout();
    FrameGate& gate = shell_.gate();
    bool stop_routing = false;
    SDL_Event event;
    while (SDL_PollEvent(&event)) {
        // The gate hears of each event, even those no longer routed, and the queue is still
        // emptied after Close.
        gate.note_event(event);
        if (stop_routing) continue;  // the header's Close leaves the rest unrouted
        route_event(event, areas, stop_routing);
    }
    // Leaves before commands and worker results are taken, so a closing window starts nothing new
    // from them.
    if (!running) return false;
    // Comes after the event loop, so a Backspace release already in the queue cancels the repeat
    // before another character is deleted.
    repeat_backspace();
    areas = layout();
    take_commands();
    drain_workers();
    // Must come before the workers test and draw_due(): it renews decoding_ and tells the gate
    // about animation, decodes and the caret.
    request_frames();
    // Worker threads report through queues that nothing waits on: while one may still report,
    // the loop keeps its rate to look at them.
    const bool workers = plan_busy || generating || clip_generating || store_jobs_pending > 0 || decoding_;
    at_rest_ = false;
    if (!gate.draw_due()) {  // nothing in the window changed: nothing drawn or shown
        // Rest is possible only on a pass that drew nothing. A worker still running also prevents
        // it, because its result would not wake wait_for_input.
        at_rest_ = !workers && running;
        return true;
    }
    frame_log_.start();
    SDL_Point mouse{0, 0};
    SDL_GetMouseState(&mouse.x, &mouse.y);
    // Drawn straight into the window's pixels where it allows that (no copy per frame).
    if (!window_frame_ || last_frame_.width() != areas.width || last_frame_.height() != areas.height) {
        // The frame is tied to one window size, so a new size needs a new one. show_again() tells
        // the gate that what was shown before no longer counts, even if the drawing comes out the
        // same.
        window_frame_ = std::make_unique<WindowFrame>(shell_.window(), areas.width, areas.height);
        gate.show_again();
    }
    Picture& frame = window_frame_->begin();
    last_frame_ = frame;
    draw_frame(frame, areas, mouse);
    // Drawing and showing are separate decisions: a drawn frame that the gate does not find due is
    // not presented. The gate also receives the result of present().
    if (gate.present_due(frame)) gate.presented(window_frame_->present());
    frame_log_.frame_done();
    return true;
}

// Tells the gate why a frame may be needed although no event arrived. Without it a window left
// alone would come to rest in the middle of playback, a held Backspace or a decode.
void StoryWindowApp::request_frames() {
    FrameGate& gate = shell_.gate();
    // Playing, the world runs on between the player's positions; a held Backspace repeats.
    if (playing || backspace_next) gate.animate();
    // Decoded clip frames appear once their decode ends: drawn while one runs and once after.
    const bool decoding = clip_cache->decodes_running() > 0 || next_clip_cache->decodes_running() > 0;
    // The old flag gives one extra frame after the last decode. If decoding is seen on three
    // passes and has ended by the fourth, the fourth has decoding false but decoding_ true, so it
    // draws the finished frames; the fifth asks for nothing.
    if (decoding || decoding_) gate.changed();
    decoding_ = decoding;
    // A focused editor needs no steady animation, just a wake-up at the caret's next change, so
    // the loop can rest in between.
    if (editor.focused || narrative_editor.focused) gate.wake_at(next_caret_flip(SDL_GetTicks(), 1000, 550));
}

// Not a pure query: it clamps panel_scroll and writes the rects of the editors, the number fields
// and the key field. Callers that change view_mode, panel_scroll or the window size must call it
// again, or presses would be tested against old places.
StoryLayout StoryWindowApp::layout() {
    StoryLayout a;
    const auto [W, H] = shell_.size();
    a.width = W;
    a.height = H;
    // For a 1280 x 800 window the panel is {18, 102, 420, 626} and the preview {454, 102, 808,
    // 626}. That leaves 16 pixels between them and 18 at the right edge; only the preview grows
    // with the width.
    a.panel = {18, 102, 420, H - 174};
    a.preview = {454, 102, W - 472, H - 174};
    for (int i = 0; i < 3; ++i) a.modes[i] = {a.panel.x + 18 + 125 * i, a.panel.y + 56, 116, 34};
    const bool scrolls = view_mode == "directed" || view_mode == "ai";
    a.viewport = {a.panel.x + 2, a.panel.y + 101, a.panel.w - 4, a.panel.h - 104};
    // The scrolling modes give up 12 pixels above and 16 below the viewport. At a height of 800 it
    // runs from y 215 for 494 pixels, against y 203 and 522 pixels in "world".
    if (scrolls) {
        a.viewport.y += 12;
        a.viewport.h -= 28;
    }
    a.close_action = {W - 132, 37, 96, 32};
    a.agents_action = {a.close_action.x - 118, 37, 108, 32};
    // Fixed heights that must reach past the lowest row laid out below: that row ends at 1282 + 32
    // = 1314 in "directed" and at 973 + 32 = 1005 in "ai". A row added further down needs a larger
    // number here, or scrolling cannot reach it. "world" gets the viewport's own height and so a
    // scroll limit of 0.
    a.content_height = view_mode == "directed" ? 1352 : view_mode == "ai" ? 1050 : a.viewport.h;
    a.scroll_limit = std::max(0, a.content_height - a.viewport.h);
    // The limit shrinks when the window grows or the mode changes, so an old offset is pulled back
    // before base is derived from it.
    panel_scroll = clamp_int(panel_scroll, 0, std::max(0, a.content_height - a.viewport.h));

    // The popover lines up its right edge with the AI Agents button and is then held 12 pixels
    // inside the window. At 1280 x 800 this gives px = 1138 - 426 = 712 and py = 69 + 11 = 80. The
    // outer max wins in a window too small for both margins, keeping the top left corner visible.
    const int px = std::max(12, std::min(a.agents_action.right() - 426, W - 426 - 12));
    const int py = std::max(12, std::min(a.agents_action.bottom() + 11, H - 466 - 12));
    a.popover = {px, py, 426, 466};
    const int left = px + 20;
    const int half = (426 - 52) / 2;
    a.pop_grok = {left, py + 127, half, 36};
    a.pop_openai = {left + 199, py + 127, half, 36};
    a.pop_key = {left, py + 221, 386, 38};
    a.pop_save = {left, py + 306, half, 38};
    a.pop_clear = {left + 199, py + 306, half, 38};
    a.pop_close = {a.popover.right() - 111, a.popover.bottom() - 44, 91, 30};
    key_field.rect = a.pop_key;
    a.layer_images = {a.preview.right() - 310, a.preview.y + 19, 134, 32};
    a.layer_motion = {a.preview.right() - 165, a.preview.y + 19, 134, 32};

    a.x = a.panel.x + 18;
    // Rows of the scrolling modes count from base, which moves up as panel_scroll grows. With the
    // viewport at y 215 and a scroll of 48, base is 167 and the row at b + 104 lands on y 271. The
    // "world" controls use wy instead and stay put.
    a.base = a.viewport.y - panel_scroll;
    const int x = a.x;
    const int wy = a.viewport.y;
    for (int i = 0; i < 3; ++i) a.response[i] = {x + 124 * i, wy + 188, 116, 36};
    a.camera = {x, wy + 294, 378, 38};

    const int b = a.base;
    a.dir_provider[0] = {x, b + 104, 178, 34};
    a.dir_provider[1] = {x + 188, b + 104, 178, 34};
    a.narrative = {x, b + 207, 378, 225};
    a.dir_generate = {x, b + 459, 378, 40};
    for (int i = 0; i < 5; ++i) a.cards[i] = {x, b + 562 + 48 * i, 378, 44};
    for (int i = 0; i < 5; ++i) a.settings[i] = {x, b + 982 + 49 * i, 378, 40};
    a.plan_prev = {x, b + 1282, 48, 32};
    a.plan_next = {x + 113, b + 1282, 48, 32};
    a.plan_folder = {x + 180, b + 1282, 186, 32};

    a.prompt = {x, b + 46, 378, 220};
    a.clear = {a.prompt.right() - 66, b + 14, 66, 27};
    a.ai_provider[0] = {x, b + 328, 178, 34};
    a.ai_provider[1] = {x + 188, b + 328, 178, 34};
    for (int i = 0; i < 3; ++i) a.budget_presets[i] = {x + 124 * i, b + 416, 116, 34};
    a.budget_minus = {x, b + 475, 44, 34};
    a.budget_field = {x + 56, b + 475, 112, 34};
    a.budget_plus = {x + 176, b + 475, 44, 34};
    a.generate = {x, b + 555, 378, 40};
    for (int i = 0; i < 3; ++i) a.duration_presets[i] = {x + 124 * i, b + 720, 116, 34};
    a.duration_minus = {x, b + 775, 44, 34};
    a.duration_field = {x + 56, b + 775, 112, 34};
    a.duration_plus = {x + 176, b + 775, 44, 34};
    a.pilot = {x, b + 836, 378, 42};
    a.story_prev = {x, b + 973, 48, 32};
    a.story_next = {x + 113, b + 973, 48, 32};
    a.story_folder = {x + 180, b + 973, 186, 32};

    // The widgets do their own hit testing and drawing from these rects, so they must follow the
    // scrolled layout. They are set whatever the mode; routing decides which widget sees an event.
    editor.rect = a.prompt;
    narrative_editor.rect = a.narrative;
    budget_field.rect = a.budget_field;
    duration_field.rect = a.duration_field;
    return a;
}

// The caller must check the mode itself: "world" also yields the AI Story editor.
StoryPromptEditor* StoryWindowApp::active_editor() {
    return view_mode == "directed" ? &narrative_editor : &editor;
}

// Takes the layout by reference and replaces it when a step changes the geometry, so events later
// in the same queue meet the new places. A step that returns has consumed the event; one that
// falls through lets later steps see it too.
void StoryWindowApp::route_event(const SDL_Event& event, StoryLayout& a, bool& stop_routing) {
    // The toolkit's own key repeat stays off: the window repeats Backspace itself.
    if (event.type == SDL_KEYDOWN && event.key.repeat != 0) return;
    // 1. The close box.
    if (event.type == SDL_QUIT || (event.type == SDL_WINDOWEVENT && event.window.event == SDL_WINDOWEVENT_CLOSE)) {
        running = false;
        return;
    }
    // 2. A resize: never below the minimum.
    if (event.type == SDL_WINDOWEVENT &&
        (event.window.event == SDL_WINDOWEVENT_RESIZED || event.window.event == SDL_WINDOWEVENT_SIZE_CHANGED)) {
        const int w = std::max(STORY_WINDOW.min_width, static_cast<int>(event.window.data1));
        const int h = std::max(STORY_WINDOW.min_height, static_cast<int>(event.window.data2));
        // The size is set only when it was raised to a minimum or the shell reports another one.
        // Setting it unconditionally could answer each resize event with another.
        if (w != event.window.data1 || h != event.window.data2 || shell_.size() != std::pair{w, h}) {
            SDL_SetWindowSize(shell_.window(), w, h);
        }
        scaled_images.clear();
        a = layout();
        panel_scroll = std::min(panel_scroll, a.scroll_limit);
        return;
    }
    // 3. The header's Close.
    if (left_press(event) && a.close_action.contains(event.button.x, event.button.y)) {
        running = false;
        stop_routing = true;
        return;
    }
    // 4. The popover owns everything else while open.
    if (agents_open) {
        // The close box, resizing and the header's Close were handled above, so they keep working
        // while the popover is open; the panel and the editors get nothing.
        route_popover(event, a);
        return;
    }
    // 5. Opening the popover.
    if (left_press(event) && a.agents_action.contains(event.button.x, event.button.y)) {
        agents_open = true;
        // Each opening starts on the provider in use. Choosing another inside the popover changes
        // whose key is shown, not provider itself.
        agent_provider = provider;
        key_field.focused = false;
        key_field.selected_all = false;
        editor.focused = narrative_editor.focused = false;
        budget_field.focused = duration_field.focused = false;
        backspace_next.reset();
        // The popover will swallow the button release that normally ends a drag, so a drag left on
        // would resume after it closes.
        panel_drag = false;
        return;
    }
    const bool scrolls = view_mode == "directed" || view_mode == "ai";
    // 6. The wheel over the panel (not over the active editor).
    if (scrolls && event.type == SDL_MOUSEWHEEL) {
        const int mx = event.wheel.mouseX;
        const int my = event.wheel.mouseY;
        const Rect editor_rect = view_mode == "directed" ? a.narrative : a.prompt;
        // In "directed" the narrative box is an editor only once a plan exists; until then the
        // wheel scrolls the panel there too. Over a shown editor the event falls through to step
        // 12, which scrolls the text.
        const bool editor_shown = view_mode == "ai" || directed_plan.has_value();
        if (a.viewport.contains(mx, my) && !(editor_shown && editor_rect.contains(mx, my))) {
            // wheel.y is positive away from the user, hence the minus: one notch up takes a scroll
            // of 100 to 52, and a scroll of 30 to 0 through the clamp.
            panel_scroll = clamp_int(panel_scroll - event.wheel.y * 48LL, 0, a.scroll_limit);
            a = layout();
            return;
        }
    }
    // 7. A release ends the panel drag.
    if (event.type == SDL_MOUSEBUTTONUP && event.button.button == SDL_BUTTON_LEFT) panel_drag = false;
    // 8. Dragging the panel's scrollbar.
    if (scrolls && panel_drag && event.type == SDL_MOUSEMOTION) {
        // Scales pointer movement to content movement. With a limit of 858 and a viewport of 494,
        // moving 10 pixels gives 10 * 858 / 439 = 19.5, rounded to 20. Both max calls keep the
        // factor usable when there is nothing to scroll or the viewport is very low.
        panel_scroll = clamp_int(panel_scroll + std::lrint(event.motion.yrel * std::max(1, a.scroll_limit) /
                                                           double(std::max(1, a.viewport.h - 55))),
                                 0, a.scroll_limit);
        a = layout();
        return;
    }
    // 9. "g" makes the pictures while no field has focus.
    if (view_mode == "ai" && event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_g && !editor.focused &&
        !key_field.focused && !budget_field.focused && !duration_field.focused) {
        // There is no return here, so the key press goes on to the later steps.
        generate();
    }
    // 10. Left presses.
    if (left_press(event)) {
        const int x = event.button.x;
        const int y = event.button.y;
        // These two buttons lie in the preview, outside the viewport, so they must be tested
        // before the step that drops presses outside it.
        if (view_mode == "ai" && (a.layer_images.contains(x, y) || a.layer_motion.contains(x, y))) {
            if (a.layer_images.contains(x, y)) show_story_images = !show_story_images;
            else show_story_motion = !show_story_motion;
            set_status(std::string("AI Story playback: Images ") + (show_story_images ? "On" : "Off") +
                       "  |  Motion " + (show_story_motion ? "On" : "Off") + ".");
            return;
        }
        static const char* MODES[3] = {"world", "directed", "ai"};
        for (int i = 0; i < 3; ++i) {
            if (a.modes[i].contains(x, y)) {
                change_view_mode(MODES[i]);
                a = layout();
                return;
            }
        }
        // "world" has neither scrollbar nor editor, so its presses end here.
        if (view_mode == "world") {
            press_world(x, y, a);
            return;
        }
        // The strip for the scrollbar starts at x 424, while the controls end at 36 + 378 = 414,
        // so the two do not compete. A press jumps there at once: halfway down a 494 pixel
        // viewport with a limit of 858 gives 429, and the drag goes on from that point.
        if (a.viewport.contains(x, y) && x >= a.panel.right() - 14) {
            panel_drag = true;
            panel_scroll = clamp_int(std::lrint((y - a.viewport.y) / double(a.viewport.h) * a.scroll_limit), 0,
                                     a.scroll_limit);
            a = layout();
            return;
        }
        // Scrolled rows keep rectangles beyond the viewport, where they are clipped and unseen;
        // this test keeps them from being pressed. The editors lose focus here because the return
        // keeps the press from reaching them.
        if (!a.viewport.contains(x, y)) {
            editor.focused = narrative_editor.focused = false;
            key_field.focused = false;
            backspace_next.reset();
            return;
        }
        if (view_mode == "directed") {
            press_directed(x, y, a);
        } else if (press_ai(x, y, a)) {
            return;  // "Clear" consumes the press
        }
        // A press can change what the panel holds, so the layout is renewed before the same press
        // goes on to the fields and the editor, which set their focus from it.
        a = layout();
    }
    // 11. The number fields of "ai".
    if (view_mode == "ai") number_fields_take(event);
    // 12. The active editor.
    active_editor_takes(event);
    // 13. The Backspace repeat.
    if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_BACKSPACE) {
        // The editor has already deleted once in step 12; this only arms the repeat. A key pressed
        // at 1000 ms repeats from about 1350 ms and then every 45 ms or so, as frames allow.
        if (active_editor()->focused) backspace_next = SDL_GetTicks() + 350;
        else backspace_next.reset();
    } else if (event.type == SDL_KEYUP && event.key.keysym.sym == SDLK_BACKSPACE) {
        backspace_next.reset();
    }
}

// Shared by real events and the repeated Backspace, so both report a change in the same way.
// Without a plan "directed" has no text to edit and the event is dropped.
void StoryWindowApp::active_editor_takes(const SDL_Event& event) {
    if (view_mode == "directed" && !directed_plan) return;
    StoryPromptEditor* active = active_editor();
    const std::u32string before = active->text;
    active->handle(event, fonts_.body);
    // The text itself is compared because handle() returns true after an edit key, which does not
    // prove a change: Backspace in an empty text leaves it as it was.
    if (active->text == before) return;
    if (view_mode == "directed") narrative_edited();
    else prompt_changed();
}

void StoryWindowApp::repeat_backspace() {
    if (view_mode != "directed" && view_mode != "ai") return;
    if (!backspace_next) return;
    StoryPromptEditor* active = active_editor();
    const Uint8* keys = SDL_GetKeyboardState(nullptr);
    // The key's real state is asked as well as the timer, so the repeat also stops when the
    // release went elsewhere, for instance to the popover.
    if (!active->focused || !keys[SDL_SCANCODE_BACKSPACE]) {
        backspace_next.reset();
        return;
    }
    if (SDL_TICKS_PASSED(SDL_GetTicks(), *backspace_next)) {
        // Sent straight to the editor, not through route_event, whose step 13 would set the long
        // 350 ms delay again. The held modifiers are copied so that the repeat acts like the first
        // press.
        SDL_Event e{};
        e.type = SDL_KEYDOWN;
        e.key.keysym.sym = SDLK_BACKSPACE;
        e.key.keysym.scancode = SDL_SCANCODE_BACKSPACE;
        e.key.keysym.mod = static_cast<Uint16>(SDL_GetModState());
        active_editor_takes(e);
        // Counted from now, not from the time that was due, so a slow frame costs repeats instead
        // of deleting several characters in a row.
        backspace_next = SDL_GetTicks() + 45;
    }
}

// Sees only what route_event left over while agents_open is set. Left presses, Escape, key presses
// and text input have an effect; pointer movement, the wheel and releases are dropped.
void StoryWindowApp::route_popover(const SDL_Event& event, const StoryLayout& a) {
    const auto close_popover = [&] {
        agents_open = false;
        key_field.focused = false;
        key_field.selected_all = false;
    };
    if (left_press(event)) {
        const int x = event.button.x;
        const int y = event.button.y;
        // A press outside closes the popover and is used up by that, so the control beneath it
        // does not react. The AI Agents button thus works as a toggle.
        if (a.agents_action.contains(x, y) || a.pop_close.contains(x, y) || !a.popover.contains(x, y)) {
            close_popover();
        } else if (a.pop_grok.contains(x, y) || a.pop_openai.contains(x, y)) {
            agent_provider = a.pop_grok.contains(x, y) ? "grok" : "openai";
            key_field.focused = false;
            key_field.selected_all = false;
        } else if (a.pop_save.contains(x, y)) {
            const std::string key = trimmed_key(key_field.values[agent_provider]);
            if (key.empty()) return;
            try {
                if (!credential_store->available()) throw CredentialError(NO_CREDENTIAL_STORE_TEXT);
                credential_store->save(agent_provider, key);
                // Recorded only after save() has returned. If it throws, the old hash stays and
                // the popover goes on showing the key as unsaved.
                saved_key_hashes[agent_provider] = sha256_hex(key);
                key_field.focused = false;
                set_status(ascii_upper(agent_provider) + " key securely saved.");
            } catch (const std::exception& error) {
                set_status("Could not securely save " + ascii_upper(agent_provider) + " key: " +
                           utf8_prefix(story_network_message(error), 100));
            }
        } else if (a.pop_clear.contains(x, y)) {
            if (key_field.values[agent_provider].empty() && saved_key_hashes[agent_provider].empty()) return;
            try {
                // The store is cleared first. When that fails the handler returns with field and
                // hash untouched, so the display still matches what is stored and Clear can be
                // pressed again.
                credential_store->clear(agent_provider);
            } catch (const std::exception& error) {
                set_status("Could not remove saved " + ascii_upper(agent_provider) + " key: " +
                           utf8_prefix(story_network_message(error), 95));
                return;
            }
            key_field.values[agent_provider].clear();
            saved_key_hashes[agent_provider].clear();
            key_field.focused = false;
            key_field.selected_all = false;
            set_status(ascii_upper(agent_provider) + " key cleared from session and secure storage.");
        } else {
            key_field.handle(event, agent_provider);
        }
        return;
    }
    if (event.type == SDL_KEYDOWN && event.key.keysym.sym == SDLK_ESCAPE) {
        close_popover();
        return;
    }
    if (event.type == SDL_KEYDOWN || event.type == SDL_TEXTINPUT) key_field.handle(event, agent_provider);
}

// Also runs when the current mode is pressed again, which scrolls to the top and reloads that
// mode's plan or story. Focus, drag and Backspace repeat are reset because they belong to controls
// of the page being left.
void StoryWindowApp::change_view_mode(const std::string& mode) {
    // Only a real departure from "directed" stops the plan job; pressing its button again lets the
    // job run on.
    if (view_mode == "directed" && mode != "directed") cancel_plan_job();
    view_mode = mode;
    budget_field.focused = duration_field.focused = false;
    editor.focused = narrative_editor.focused = false;
    key_field.focused = false;
    panel_scroll = 0;
    panel_drag = false;
    backspace_next.reset();
    if (mode == "directed") {
        const int newest = newest_world_plan();
        // The newest saved plan is loaded unless an open plan has unsaved narrative edits, which
        // loading would overwrite. With no saved plan, an open one stays as it is and only a
        // missing one clears the editor.
        if (newest >= 0 && !(directed_plan && narrative_dirty)) {
            restore_world_plan(newest);
        } else if (!directed_plan) {
            narrative_editor.clear();
            narrative_dirty = false;
            set_status("Configure a key in AI Agents, then generate the World Narrative.");
        }
    } else if (mode == "ai") {
        // The index is checked against the list because it may be negative or point past its end;
        // either way no story is loaded.
        if (selected_story >= 0 && selected_story < static_cast<int>(saved_stories.size())) {
            restore_story(selected_story);
        } else {
            set_status("AI Story controls and saved clips are ready.");
        }
    } else {
        set_status(STORY_WORLD_STATUS);
    }
}

// ---- drawing of the shell -------------------------------------------------------------------

void StoryWindowApp::button(Picture& frame, const Rect& rect, const std::string& label, SDL_Point mouse, bool active,
                            bool enabled) {
    // UIButton takes enabled before active, the reverse of this function's own order. The button
    // lives for one draw only; presses are matched against the layout's rectangles in the routing
    // code.
    UIButton(rect.x, rect.y, rect.w, rect.h, label).draw(frame, fonts_.button, mouse, enabled, active);
}

// Removes the sign from a value that rounds to zero: if -0.004 at two decimals is written "-0.00",
// the result is "0.00", while "-0.04" contains a 4 and keeps its sign.
std::string fixed_text(double value, int decimals) {
    const std::string text = decimal_text(value, decimals);
    if (text.starts_with('-') && text.find_first_not_of("-0.") == std::string::npos) return text.substr(1);
    return text;
}

// Returns a text that fits unchanged; otherwise drops characters from the end until the rest fits
// together with the ellipsis.
std::string StoryWindowApp::fit_text(const std::string& text, const Font& font, int width) const {
    const auto measure = [&](const std::string& t) {
        try {
            return font.text_width(t);
        } catch (const std::exception&) {
            // A text the font cannot measure counts as width 0 and is thus taken to fit, so a
            // strange title does not end the frame with an exception.
            return 0;
        }
    };
    if (measure(text) <= width) return text;
    std::string cut = text;
    while (!cut.empty() && measure(cut + "\xE2\x80\xA6") > width) cut = utf8_drop_last(cut);
    // With no room at all the loop stops at an empty text, so the result is the ellipsis alone,
    // even if that is wider than the width.
    return cut + "\xE2\x80\xA6";
}

void StoryWindowApp::wrapped_text(Picture& frame, const std::string& value, const Font& font, Rgb color, int x, int y,
                                  int width, int limit) {
    std::vector<std::string> words;
    std::string word;
    for (char c : value) {
        if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
            if (!word.empty()) words.push_back(word);
            word.clear();
        } else {
            word += c;
        }
    }
    if (!word.empty()) words.push_back(word);
    std::vector<std::string> lines;
    std::string line;
    for (const std::string& w : words) {
        const std::string joined = line.empty() ? w : line + " " + w;
        // The first word of a line is accepted whatever its width. An overlong word thus gets its
        // own line, is shortened when drawn, and never produces an empty line.
        if (line.empty() || font.text_width(joined) <= width) {
            line = joined;
        } else {
            lines.push_back(line);
            line = w;
        }
    }
    if (!line.empty()) lines.push_back(line);
    const int shown = std::min<int>(limit, static_cast<int>(lines.size()));
    for (int n = 0; n < shown; ++n) {
        std::string text = lines[n];
        // Marks the last shown line when text is left out: of three lines with a limit of 2, the
        // second ends in an ellipsis even if it was short enough.
        const bool more = n == shown - 1 && static_cast<int>(lines.size()) > limit;
        if (more || font.text_width(text) > width) {
            while (!text.empty() && font.text_width(text + "\xE2\x80\xA6") > width) text = utf8_drop_last(text);
            text += "\xE2\x80\xA6";
        }
        draw_panel_text(frame, font, text, x, y + 18 * n, color);
    }
}

void StoryWindowApp::draw_header(Picture& frame, const StoryLayout& a, SDL_Point mouse) {
    frame.fill_rect({18, 17, a.width - 36, 72}, PANEL_COLOR, 8);
    frame.blit(header_icon_, 32, 33);
    draw_panel_text(frame, fonts_.heading, "VISUAL STORY", 85, 27, TEXT_COLOR);
    // The text starts at x 86 and may be agents_action.x - 100 wide, so it stops 14 pixels before
    // the button. The max keeps the width from going negative in a narrow window.
    draw_panel_text(frame, fonts_.tiny, fit_text(utf8_prefix(title, 105), fonts_.tiny, std::max(0, a.agents_action.x - 100)),
                    86, 58, MUTED_TEXT_COLOR);
    button(frame, a.agents_action, "AI Agents", mouse, agents_open);
    button(frame, a.close_action, "Close", mouse);
    draw_velt_rule(frame, 18, 93, a.width - 36);
}

void StoryWindowApp::draw_frame(Picture& frame, const StoryLayout& a, SDL_Point mouse) {
    // Taken once per frame and handed to both the directed panel and the preview, so the two show
    // the same point in time.
    const PreviewMoment moment = preview_moment();
    // A clip still set on the frame would cut off the background, which has to cover the window's
    // whole edge.
    frame.set_clip(std::nullopt);
    // The background everywhere but the preview, which is painted whole below.
    frame.fill_rect({0, 0, a.width, a.preview.y}, BACKGROUND_COLOR);
    frame.fill_rect({0, a.preview.y, a.preview.x, a.height - a.preview.y}, BACKGROUND_COLOR);
    frame.fill_rect({a.preview.right(), a.preview.y, a.width - a.preview.right(), a.height - a.preview.y},
                    BACKGROUND_COLOR);
    frame.fill_rect({a.preview.x, a.preview.bottom(), a.preview.w, a.height - a.preview.bottom()}, BACKGROUND_COLOR);
    draw_header(frame, a, mouse);
    frame.fill_rect(a.panel, PANEL_COLOR, 8);
    frame.draw_rect(a.panel, PANEL_BORDER_COLOR, 1, 8);
    frame.fill_rect(a.preview, PANEL_COLOR, 8);
    draw_panel_text(frame, fonts_.heading, "STORY CONTROLS", a.panel.x + 18, a.panel.y + 13, TEXT_COLOR);
    static const char* LABELS[3] = {"Procedural", "AI Directed", "AI Story"};
    static const char* MODES[3] = {"world", "directed", "ai"};
    for (int i = 0; i < 3; ++i) button(frame, a.modes[i], LABELS[i], mouse, view_mode == MODES[i]);

    // Scrolled rows may lie above or below the viewport; the clip keeps them off the mode buttons
    // and the panel's border. It must be lifted again before the scrollbar and the preview are
    // drawn.
    frame.set_clip(a.viewport);
    if (view_mode == "world") draw_panel_world(frame, a, mouse);
    else if (view_mode == "directed") draw_panel_directed(frame, a, mouse, moment);
    else draw_panel_ai(frame, a, mouse);
    frame.set_clip(std::nullopt);
    if (view_mode != "world") {
        const Rect track{a.panel.right() - 10, a.viewport.y + 4, 5, a.viewport.h - 8};
        frame.fill_rect(track, RAISED_PANEL_COLOR, 3);
        // The thumb's share of the track equals the visible share of the content: 486 * 494 / 1352
        // = 178 pixels in "directed" at a height of 800, never below 42. Its free travel is then
        // 486 - 178 = 308, so a scroll of 429 out of 858 puts it 154 pixels down.
        const int thumb_h = std::max(42, static_cast<int>(std::lrint(track.h * a.viewport.h / double(a.content_height))));
        const int thumb_y =
            track.y + static_cast<int>(std::lrint((track.h - thumb_h) * panel_scroll / double(std::max(1, a.scroll_limit))));
        frame.fill_rect({track.x, thumb_y, 5, thumb_h}, VELT_CYAN, 3);
    }
    draw_preview(frame, a, moment, mouse);
    frame.fill_rect({18, a.height - 60, a.width - 36, 43}, PANEL_COLOR, 6);
    draw_panel_text(frame, fonts_.body, utf8_prefix(status, 150), 32, a.height - 49, Rgb{220, 226, 245});
    // Drawn last so that it covers the panel and the preview, matching the routing, where it takes
    // presses before them.
    if (agents_open) draw_popover(frame, a, mouse);
}

void StoryWindowApp::draw_popover(Picture& frame, const StoryLayout& a, SDL_Point mouse) {
    const Rect& p = a.popover;
    Picture shadow(p.w + 18, p.h + 18);
    shadow.fill_rect({8, 8, p.w, p.h}, Rgba{0, 0, 0, 120}, 11);
    // The shape sits 8 pixels inside the shadow picture and the picture 5 pixels up and left,
    // which moves the shadow 3 pixels right and down.
    frame.blit(shadow, p.x - 5, p.y - 5);
    // The small pointer follows the button's centre, not the popover's, so it still points at the
    // button when the popover was pushed aside. Its base reaches 2 pixels into the box, which is
    // painted over it.
    const double cx = a.agents_action.center_x();
    frame.fill_polygon({{cx - 8, double(p.y + 2)}, {cx + 8, double(p.y + 2)}, {cx, double(p.y - 7)}}, PANEL_COLOR);
    frame.fill_rect(p, PANEL_COLOR, 9);
    frame.draw_rect(p, PANEL_BORDER_COLOR, 1, 9);
    const int px = p.x + 20;
    const int y = p.y;
    draw_panel_text(frame, fonts_.heading, "AI AGENTS", px, y + 14, TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "Configure keys for AI Directed and AI Story.", px, y + 51, MUTED_TEXT_COLOR);
    draw_velt_rule(frame, px, y + 83, p.w - 40);
    draw_panel_text(frame, fonts_.tiny, "PROVIDER", px, y + 104, MUTED_TEXT_COLOR);
    button(frame, a.pop_grok, "Grok", mouse, agent_provider == "grok");
    button(frame, a.pop_openai, "OpenAI", mouse, agent_provider == "openai");
    frame.draw_line({double(px), double(y + 183)}, {double(p.right() - 20), double(y + 183)}, PANEL_BORDER_COLOR, 1);
    draw_panel_text(frame, fonts_.tiny, ascii_upper(agent_provider) + " API KEY", px, y + 196, MUTED_TEXT_COLOR);
    key_field.draw(frame, fonts_.body, agent_provider);
    const std::string value = trimmed_key(key_field.values[agent_provider]);
    // The same trimming as on saving, so spaces around a stored key do not make it look changed. A
    // missing hash is empty and never equals a real SHA-256 text, so an unstored key falls to the
    // second case.
    if (!value.empty() && sha256_hex(value) == saved_key_hashes[agent_provider]) {
        draw_panel_text(frame, fonts_.tiny, "Securely saved in OS credential vault", px, y + 273, VELT_CYAN);
    } else if (!value.empty()) {
        draw_panel_text(frame, fonts_.tiny, "Unsaved key: available this session", px, y + 273, WARNING_COLOR);
    } else {
        draw_panel_text(frame, fonts_.tiny, "No key configured for this provider", px, y + 273, MUTED_TEXT_COLOR);
    }
    // Enabled exactly when the handler in route_popover would go on, since both test the trimmed
    // key.
    button(frame, a.pop_save, "Save / Update", mouse, false, !value.empty());
    button(frame, a.pop_clear, "Clear / Remove", mouse, false, !value.empty() || !saved_key_hashes[agent_provider].empty());
    draw_panel_text(frame, fonts_.tiny, "API keys stay masked and out of story files.", px, y + 360, MUTED_TEXT_COLOR);
    if (credential_store->available()) {
        wrapped_text(frame, "Save uses your OS keychain; Clear removes the saved key.", fonts_.tiny, MUTED_TEXT_COLOR, px,
                     y + 386, 386, 2);
    }
    button(frame, a.pop_close, "Close", mouse);
}

// ---- the process ----------------------------------------------------------------------------

int story_window_process_main(int, char**) {
    ChildWindowLink link = ChildWindowLink::connect();  // no process name of its own
    WindowIconData icon;
    try {
        const WindowMessage startup = link.read_startup();
        icon = icon_data_from_value(startup.get(story_field::ICON));
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Visual Story: %s\n", error.what());
        return 1;
    }
    int exit_code = 0;
    try {
        bool queue_ended = false;
        StoryWindowOptions options;
        options.command_fd = link.command_fd();
        StoryWindowApp app(
            [&]() -> std::optional<WindowMessage> {
                auto command = link.next_command();
                // Asked only when no command is waiting, so commands already received are
                // delivered first. The flag makes the close command come once; later calls return
                // nothing. The link and the flag are captured by reference and both outlive the
                // app.
                if (!command && link.broken() && !queue_ended) {
                    queue_ended = true;  // the main process has gone: end like on "close"
                    return story_close_command();
                }
                return command;
            },
            icon, std::move(options));
        app.run();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "Visual Story: %s\n", error.what());
        exit_code = 1;
    }
    link.finish(std::chrono::milliseconds(100));
    // Running jobs are daemons: the process ends under them instead of tearing down beside them.
    std::fflush(nullptr);
    // _Exit runs no static destructors or atexit handlers and need not flush C streams, which is
    // why the flush has to come before it.
    std::_Exit(exit_code);
}

}  // namespace arvolin
