// The manager window's frame: input passes and drawing of the header, progress display, tabs,
// Library tab, score tab (score view, inspector, navigation) and status panel.
#include <algorithm>
#include <cmath>
#include <filesystem>

#include "engine/pitch.h"
#include "render/clipboard.h"
#include "render/drawing_kit.h"
#include "sheet/manager/manager_window_app.h"

namespace arvolin {

namespace fs = std::filesystem;

namespace {

// Empty text is skipped before anything is rendered or blitted, so callers may pass names and
// messages that can be empty. Here x and y are the top left corner of the text, unlike in
// text_centre_y below.
void text_at(Picture& surface, const Font& font, const std::string& text, Rgb color, int x, int y) {
    if (text.empty()) return;
    surface.blit(render_text_cached(font, text, color), x, y);
}
// Here cy is the middle of the line, so labels in fonts of different heights line up with a button
// or row. A picture 17 pixels high at cy 168 starts at 168 - 8 = 160.
void text_centre_y(Picture& surface, const Font& font, const std::string& text, Rgb color, int x, int cy) {
    if (text.empty()) return;
    Picture picture = render_text_cached(font, text, color);
    surface.blit(picture, x, cy - picture.height() / 2);
}
bool left_press(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_LEFT; }
bool right_press(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONDOWN && e.button.button == SDL_BUTTON_RIGHT; }
// The second or a later press of a double click.
bool repeated_press(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONDOWN && e.button.clicks >= 2; }
bool left_release(const SDL_Event& e) { return e.type == SDL_MOUSEBUTTONUP && e.button.button == SDL_BUTTON_LEFT; }
// Tests the position in the part of the event that its type fills in: button for presses and
// releases, motion for moves. Keys, text and wheel events carry no position that is looked at here
// and count as inside, so draw_inspector passes them on unchanged.
bool pointer_outside(const SDL_Event& e, const Rect& area) {
    if (e.type == SDL_MOUSEBUTTONDOWN || e.type == SDL_MOUSEBUTTONUP) return !area.contains(e.button.x, e.button.y);
    if (e.type == SDL_MOUSEMOTION) return !area.contains(e.motion.x, e.motion.y);
    return false;
}
// Gives a copy of a pointer event moved to where no control lies, with its type, button and click
// count kept, so a control still learns that a press happened elsewhere. Call it only for mouse
// motion, press and release: any other type would take the else branch and have its own data
// overwritten, as SDL_Event is a union.
SDL_Event far_pointer_event(SDL_Event e) {
    constexpr int FAR = -1'000'000;
    if (e.type == SDL_MOUSEMOTION) {
        e.motion.x = FAR;
        e.motion.y = FAR;
    } else {
        e.button.x = FAR;
        e.button.y = FAR;
    }
    return e;
}

// The status entries as drawn: each a stamp and its words, wrapped at `wrap` pixels.
std::vector<std::string> wrap_status_lines(const Font& font, const std::vector<StatusEntry>& entries, int wrap) {
    std::vector<std::string> lines;
    for (const StatusEntry& entry : entries) {
        // The first word of an entry goes behind the stamp whatever its width, so a stamp never
        // stands alone while its message has words. It also needs no extra space, because the
        // stamp already ends in two.
        bool first = true;
        std::string word;
        std::vector<std::string> words;
        for (char c : entry.message) {
            if (c == ' ') {
                if (!word.empty()) words.push_back(word);
                word.clear();
            } else {
                word += c;
            }
        }
        // The loop stores a word only when it meets a space, so the last word is added here. Runs
        // of spaces give no empty words, and an entry without words still yields one line with its
        // stamp.
        if (!word.empty()) words.push_back(word);
        std::string line = entry.stamp + "  ";
        for (const std::string& w : words) {
            const std::string candidate = first ? line + w : line + " " + w;
            if (first || font.text_width(candidate) <= wrap) {
                line = candidate;
            } else {
                lines.push_back(line);
                // Continuation lines are indented by four spaces to set them apart from lines that
                // start with a stamp. A single word wider than the wrap width is not cut: it gets
                // a line of its own, and the clip in draw_status_panel ends it at the view's edge.
                line = "    " + w;
            }
            first = false;
        }
        lines.push_back(line);
    }
    return lines;
}

// The thumb's share of the track is the view's share of the content, but at least min_thumb and at
// most the track; its position is scroll / largest of the room left. With a track and view of 200,
// content 800, scroll 300 and largest 600, the thumb is 50 high and starts 75 below the top. The
// std::max(1, ...) guards keep empty content or a zero range from dividing by zero.
void draw_scrollbar(Picture& surface, const Rect& track, int view_height, int content, int scroll, int largest,
                    int min_thumb, int radius = 3) {
    surface.fill_rect(track, RAISED_PANEL_COLOR, radius);
    const int thumb_h = std::min(track.h, std::max(min_thumb, static_cast<int>(track.h * static_cast<double>(view_height) /
                                                                             std::max(1, content))));
    const int thumb_y = track.y + static_cast<int>((track.h - thumb_h) * static_cast<double>(scroll) / std::max(1, largest));
    surface.fill_rect({track.x, thumb_y, track.w, thumb_h}, VELT_CYAN, radius);
}

}  // namespace

std::string fit_text_with_ellipsis(const Font& font, const std::string& text, int width) {
    // No room even for the ellipsis: the whole text or nothing.
    if (width <= font.text_width("...")) return font.text_width(text) <= width ? text : "";
    return fit_text(font, text, width);  // measured once per text and width, not every frame
}

// Works in two stages: the value is split at white space and long words are cut into pieces, then
// the pieces are put on lines greedily by measured width. A word of 50 characters becomes pieces
// of 42 and 8, which the second stage places like two separate words.
std::vector<std::string> wrap_detail_value(const Font& font, const std::string& value, int width) {
    std::vector<std::string> pieces;
    std::string word;
    auto flush_word = [&] {
        // Pieces of at most 42 characters (whole UTF-8 characters).
        std::string piece;
        int count = 0;
        for (std::size_t i = 0; i < word.size();) {
            std::size_t len = 1;
            const unsigned char c = static_cast<unsigned char>(word[i]);
            // The lead byte tells how many bytes the character has, so a cut never falls inside
            // one and the count of 42 is in characters, not bytes. If the last character is
            // incomplete, substr stops at the end of the word and the loop ends.
            if (c >= 0xF0) len = 4;
            else if (c >= 0xE0) len = 3;
            else if (c >= 0xC0) len = 2;
            piece += word.substr(i, len);
            i += len;
            if (++count == 42) {
                pieces.push_back(piece);
                piece.clear();
                count = 0;
            }
        }
        if (!piece.empty()) pieces.push_back(piece);
        word.clear();
    };
    for (char c : value) {
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') flush_word();
        else word += c;
    }
    flush_word();
    std::vector<std::string> lines;
    // An empty or blank value is shown as "--". The result therefore has at least one line, and a
    // label in the details panel never stands without a value.
    if (pieces.empty()) return {"--"};
    std::string line;
    for (const std::string& piece : pieces) {
        // Only joining is checked against the width. A piece that is too wide on its own still
        // becomes a line, so callers clip or leave room for it.
        if (line.empty()) line = piece;
        else if (font.text_width(line + " " + piece) <= width) line += " " + piece;
        else {
            lines.push_back(line);
            line = piece;
        }
    }
    lines.push_back(line);
    return lines;
}

// The transcript is taken before the success message is recorded, so the copied text does not
// contain that message. The "Copy Log" button passes true and reports a failure; the keyboard
// shortcut passes false and leaves the log as it was.
void ManagerWindowApp::copy_log(bool report_failure) {
    if (clipboard_set_text(status_transcript())) {
        record_status("Status log copied to clipboard.");
    } else if (report_failure) {
        record_status("Clipboard unavailable; Ctrl+C can be retried.");
    }
}

// Both the input pass in frame and draw_discard_question take their rectangles from here, so what
// is drawn and what can be pressed stay the same. For a window of 1280 by 800, if that is not
// below the minimum, the box is at 280, 315, "Keep Editing" at 834, 435 and "Discard Edit" at 672,
// 435, with 12 pixels between the buttons.
DiscardQuestionLayout review_discard_question_layout(int window_width, int window_height) {
    const int width = std::max(SHEET_MUSIC_MANAGER_WINDOW.min_width, window_width);
    const int height = std::max(SHEET_MUSIC_MANAGER_WINDOW.min_height, window_height);
    DiscardQuestionLayout l;
    l.box = {(width - 720) / 2, (height - 170) / 2, 720, 170};
    l.keep = {l.box.right() - 166, l.box.bottom() - 50, 150, 34};
    l.discard = {l.keep.x - 162, l.keep.y, 150, 34};
    return l;
}

// The order within a frame matters: the discard question filters the input, the tabs are switched,
// the layout is taken, and a second pass handles toolbars, status panel and score. Only then is
// the window drawn, and the panel functions handle the events left over while they draw. The
// return value is false once a close is accepted, but the frame is still completed.
bool ManagerWindowApp::frame(Picture& surface, const std::vector<SDL_Event>& all_events, SDL_Point pointer) {
    // The fonts are loaded at the first frame and not in the constructor, because the child
    // process builds this object before its window shell exists. After release_fonts a further
    // frame would load them again.
    if (!fonts_) {
        fonts_ = std::make_unique<ManagerFonts>();
        Picture icon = create_dravik_window_icon();
        if (!icon.empty()) header_icon_ = icon.scaled(42, 42);
    }
    const ManagerFonts& f = *fonts_;
    bool running = true;

    // The same rectangle is built again in draw_header. Change both together, or the Close button
    // leaves the header it is drawn on.
    const Rect header{18, 17, width - 36, 72};
    const UIButton close_button(header.right() - 126, header.y + 20, 108, 32, "Close");
    const UIButton library_tab(20, 105, 150, 32, "Library / Files");
    const UIButton score_tab(176, 105, 170, 32, "Recognized Score");

    // The guard hears of every event before any control is tested, including those that an open
    // question then swallows.
    for (const SDL_Event& e : all_events) click_guard_.arrive(e);
    // While the question about an unsaved edit is open, only its buttons take input; the window's
    // own events (a resize, a close request) pass.
    std::vector<SDL_Event> unasked;
    // Fixed before the loop, because an answer inside it clears discard_question. The choice
    // between unasked and all_events below must still know that the question was open when the
    // frame began.
    const bool asking = discard_question.has_value();
    if (asking) {
        const DiscardQuestionLayout q = review_discard_question_layout(width, height);
        const UIButton discard_button(q.discard.x, q.discard.y, q.discard.w, q.discard.h, DISCARD_EDIT_LABEL);
        const UIButton keep_button(q.keep.x, q.keep.y, q.keep.w, q.keep.h, KEEP_EDIT_LABEL);
        for (const SDL_Event& e : all_events) {
            // Once the question has been answered, the rest of this frame's events go on to the
            // normal passes instead of being dropped. Before the answer, anything but the two
            // buttons and the window's own events is discarded here.
            if (!discard_question) {
                unasked.push_back(e);
            } else if (click_guard_.clicked(discard_button, e, "question:discard")) {
                // The answer returns true only when the action it carries out is closing the
                // window; for the other actions the frame goes on as usual.
                if (answer_discard_question(true)) running = false;
            } else if (click_guard_.clicked(keep_button, e, "question:keep")) {
                answer_discard_question(false);
            } else if (e.type == SDL_QUIT || e.type == SDL_WINDOWEVENT) {
                unasked.push_back(e);
            }
        }
    }
    const std::vector<SDL_Event>& events = asking ? unasked : all_events;
    // First pass: tabs.
    for (const SDL_Event& e : events) {
        // Tabs are handled in a pass of their own because the panels depend on the active tab. A
        // press that follows a tab press in the same frame is then tested against the new tab's
        // controls. The score tab cannot be chosen while no project is loaded.
        if (click_guard_.clicked(library_tab, e, "tab:library")) active_tab = "library";
        else if (click_guard_.clicked(score_tab, e, "tab:score", project_loaded)) active_tab = "score";
    }

    // Taken after the tab pass, and used to place and test this frame's toolbar and navigation
    // buttons. It is taken once more after the second pass, since that pass can change it.
    ManagerPanelLayout l = layout();
    // Decided once, so that input and drawing of this frame treat the same tab as shown even if an
    // action changes active_tab on the way. With "score" active but no project loaded, the Library
    // tab is used.
    const bool on_score = active_tab == "score" && project_loaded;
    // Must equal the view in draw_status_panel, which works out the same rectangle; otherwise the
    // log would take focus from presses outside the area where it is drawn.
    const Rect status_view{l.status.x + 10, l.status.y + 42, std::max(30, l.status.w - 28), std::max(1, l.status.h - 52)};
    const UIButton toggle(l.status.right() - 185, l.status.y + 7, 80, 26, status_panel_open ? "Hide" : "Show");
    const UIButton copy_button(l.status.right() - 99, l.status.y + 7, 89, 26, "Copy Log");

    // Library toolbar.
    const int column = (l.right.w - 12) / 3;
    // The third button takes what the division by three leaves over, so the row ends flush with
    // the panel. With a panel 400 wide, column is 129 and the last button is 400 - 258 - 12 = 130.
    const UIButton import_button(l.right.x, 149, column, 32, "Import Sheet");
    const UIButton open_button(l.right.x + column + 6, 149, column, 32, "Open Sheet");
    const UIButton refresh_button(l.right.x + 2 * column + 12, 149, l.right.w - 2 * column - 12, 32, "Refresh Library");
    // Score toolbar.
    const bool durations_at_start = show_note_durations;
    const UIButton preview_button(20, 149, 100, 32, "Preview");
    const UIButton pause_button(126, 149, 90, 32, "Pause");
    const UIButton stop_button(222, 149, 90, 32, "Stop");
    // The label and, further down, the lit state both use the value from before this frame's
    // input, so they agree with each other. The score itself is drawn with the new value at once,
    // and the button follows in the next frame.
    const UIButton durations_button(320, 149, 138, 32, durations_at_start ? "Durations ON" : "Durations OFF");
    // Navigation buttons.
    std::vector<UIButton> nav_buttons;
    // Without a navigation panel the buttons are built around an empty rectangle. That has no
    // effect on the Library tab, since they are offered and drawn only on the score tab.
    const Rect nav = l.navigation.value_or(Rect{});
    {
        const int row1 = nav.y + 9;
        int x = nav.x + 88;
        // The order is fixed: a button's index in nav_buttons selects its action in the switch
        // below, with the three zoom buttons following as 6, 7 and 8. A new button in this row
        // shifts all indexes after it.
        const std::pair<const char*, int> row[] = {{"Prev Measure", 118}, {"-4 Beats", 82}, {"-1 Beat", 76},
                                                   {"+1 Beat", 76},       {"+4 Beats", 82}, {"Next Measure", 118}};
        for (const auto& [label, w] : row) {
            nav_buttons.emplace_back(x, row1, w, 26, label);
            x += w + 6;
        }
        const int row2 = nav.y + 43;
        // The zoom group starts 246 pixels before the panel's right edge: three buttons of 74 at
        // steps of 80 end at 234, which leaves a margin of 12. draw_navigation and seek_to_x use
        // the same 246 to end the seek bar before the group, so all three places must change
        // together.
        const int zoom_left = nav.right() - 246;
        nav_buttons.emplace_back(zoom_left, row2, 74, 26, "Zoom -");
        nav_buttons.emplace_back(zoom_left + 80, row2, 74, 26, zoom_label());
        nav_buttons.emplace_back(zoom_left + 160, row2, 74, 26, "Zoom +");
    }

    // Second pass. What a control of this pass takes is offered to no later one: a press on "Hide"
    // never reaches the inspector button that the closing panel uncovers beneath it.
    std::vector<bool> consumed(events.size(), false);
    for (std::size_t index = 0; index < events.size(); ++index) {
        const SDL_Event& e = events[index];
        // Marks the event so that it is left out of the list handed to the panel functions.
        // Branches that continue without calling it, such as the resize and the wheel, leave the
        // event in that list.
        const auto take = [&] { consumed[index] = true; };
        if (e.type == SDL_QUIT || (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_CLOSE) ||
            click_guard_.clicked(close_button, e, "close")) {
            // With an unsaved edit this opens the question and the window stays; otherwise the
            // frame ends the loop in the child process. The remaining events are handled in either
            // case.
            if (!ask_before_discarding(DiscardQuestion::Action::close)) running = false;
            take();
            continue;
        }
        if (e.type == SDL_WINDOWEVENT && e.window.event == SDL_WINDOWEVENT_RESIZED) {
            resize(e.window.data1, e.window.data2);
            continue;
        }
        if (click_guard_.clicked(toggle, e, "status-toggle")) {
            status_panel_open = !status_panel_open;
            // Focus is dropped with every toggle, so Ctrl+C does not go on copying from a log that
            // is hidden.
            status_focused = false;
            take();
            continue;
        }
        if (click_guard_.clicked(copy_button, e, "copy-log")) {
            copy_log(true);
            take();
            continue;
        }
        // This press is not consumed and has no continue: a press outside the panel takes the
        // focus from the log and still works the control it hit. A press on the panel's title
        // strip, inside the panel but outside the open log, leaves the focus as it is.
        if (left_press(e)) {
            if (status_panel_open && status_view.contains(e.button.x, e.button.y)) {
                if (click_guard_.take(e, "status-log", true)) status_focused = true;
            } else if (!l.status.contains(e.button.x, e.button.y)) status_focused = false;
        }
        // Ctrl or the platform's command key with C copies the log only while the log has focus.
        // The key is consumed, so no inspector field handles the same keystroke as well.
        if (e.type == SDL_KEYDOWN && status_focused && e.key.keysym.sym == SDLK_c &&
            (e.key.keysym.mod & (KMOD_CTRL | KMOD_GUI))) {
            copy_log(false);
            take();
            continue;
        }
        // The wheel goes to the panel under this frame's pointer, with the status panel tested
        // first. A positive wheel.y means away from the user, so it is subtracted to move towards
        // the top.
        if (e.type == SDL_MOUSEWHEEL) {
            if (status_panel_open && l.status.contains(pointer.x, pointer.y)) {
                // Only the lower end is limited here. The upper end depends on the number of
                // wrapped lines, which draw_status_panel knows, so that function clamps the value
                // before it draws.
                status_scroll = std::max(0, status_scroll - e.wheel.y * 28);
                // A jump to the newest entry may still be waiting for the next drawing; without
                // this it would undo the user's scrolling.
                log_scroll_to_end_ = false;
            } else if (!on_score && l.right.contains(pointer.x, pointer.y)) {
                // The limit is the one measured when the details were last drawn, which matches
                // what the user was looking at when turning the wheel.
                library_details_scroll =
                    std::clamp(library_details_scroll - e.wheel.y * 34, 0, library_details_max_scroll);
            } else if (on_score && l.right.contains(pointer.x, pointer.y)) {
                inspector_scroll = std::clamp(inspector_scroll - e.wheel.y * 34, 0, inspector_max_scroll);
            }
            continue;
        }
        // On the Library tab only the toolbar is handled here. Rows and their "Open" buttons get
        // their input in draw_library, where their rectangles are worked out, and the continue
        // keeps the score controls below out of reach.
        if (!on_score) {
            if (click_guard_.clicked(import_button, e, "import")) request_import(), take();
            else if (click_guard_.clicked(open_button, e, "open")) request_open(), take();
            else if (click_guard_.clicked(refresh_button, e, "refresh")) request_refresh_library(), take();
            continue;
        }
        if (click_guard_.clicked(preview_button, e, "preview")) { preview(); take(); continue; }
        if (click_guard_.clicked(pause_button, e, "pause")) { pause(); take(); continue; }
        if (click_guard_.clicked(stop_button, e, "stop")) { stop_preview(); take(); continue; }
        if (click_guard_.clicked(durations_button, e, "durations")) {
            show_note_durations = !show_note_durations;
            take();
            continue;
        }
        bool taken = false;
        for (std::size_t i = 0; i < nav_buttons.size() && !taken; ++i) {
            // The index is part of the name given to the guard, so each navigation button counts
            // as a control of its own. The loop stops at the first button that takes the event.
            if (!click_guard_.clicked(nav_buttons[i], e, "navigation:" + std::to_string(i))) continue;
            taken = true;
            switch (i) {
                case 0: prev_measure(); break;
                case 1: step_beats(-4); break;
                case 2: step_beats(-1); break;
                case 3: step_beats(1); break;
                case 4: step_beats(4); break;
                case 5: next_measure(); break;
                case 6: zoom_out(); break;
                case 7: zoom_reset(); break;
                default: zoom_in(); break;
            }
        }
        if (taken) {
            take();
            continue;
        }
        if (right_press(e) && l.left.contains(e.button.x, e.button.y)) {
            // A right press adds a note only where staff_from_click_y names a staff; elsewhere in
            // the score panel it does nothing.
            const auto staff = staff_from_click_y(e.button.y);
            if (staff && click_guard_.take(e, "staff:" + std::to_string(*staff), true)) {
                add_note_at_staff_click(e.button.x, e.button.y, *staff);
            }
        } else if (left_press(e) && l.left.contains(e.button.x, e.button.y)) {
            // The hit regions come from the last time the score was drawn, which is the picture
            // the user pressed on. This frame replaces them only when it draws the score further
            // down.
            const ReviewHitRegion* hit = find_review_hit(hit_regions, e.button.x, e.button.y);
            // The top head names the control: a double click on a shared head goes on to the next note.
            if (hit && click_guard_.take(e, "note:" + std::to_string(hit->note.note_id), true)) {
                select_note(review_hit_to_select(hit_regions, e.button.x, e.button.y, selected_note_id)->note.note_id);
            }
        } else if (e.type == SDL_MOUSEMOTION && dragging_note_id && (e.motion.state & SDL_BUTTON_LMASK) &&
                   l.left.contains(e.motion.x, e.motion.y)) {
            // A move outside the score panel is ignored but does not end the drag, so the note
            // follows again when the pointer returns with the button still held.
            drag_to(e.motion.y);
        } else if (left_release(e) && dragging_note_id) {
            // The release is accepted wherever the pointer is, also outside the score panel;
            // otherwise a drag could outlast the held button.
            release_drag();
        }
    }
    // What the second pass did not consume, in its original order, goes to the panel functions.
    // They handle it after drawing, so that they test against the rectangles of this very frame.
    std::vector<SDL_Event> later;
    later.reserve(events.size());
    for (std::size_t index = 0; index < events.size(); ++index) {
        if (!consumed[index]) later.push_back(events[index]);
    }
    l = layout();  // a resize or the status toggle may have changed it

    // Draw.
    surface.fill(BACKGROUND_COLOR);
    draw_header(surface, pointer);
    close_button.draw(surface, f.button, pointer);
    if (operation_active) draw_progress(surface);
    library_tab.draw(surface, f.button, pointer, true, active_tab == "library");
    score_tab.draw(surface, f.button, pointer, project_loaded, on_score);
    if (on_score) {
        const std::string name = !source_filename.empty() ? shown_file_name(source_filename) : shown_file_name(score_filename);
        // The name starts at x = 366, so a width of width - 394 ends it 28 pixels before the
        // window's right edge, however long the file name is.
        const std::string fitted = fit_text_with_ellipsis(f.tiny, name, width - 394);
        text_centre_y(surface, f.tiny, fitted, MUTED_TEXT_COLOR, 366, 121);
        preview_button.draw(surface, f.button, pointer, true, preview_playing);
        pause_button.draw(surface, f.button, pointer);
        stop_button.draw(surface, f.button, pointer);
        durations_button.draw(surface, f.button, pointer, true, durations_at_start);
        // Besides drawing, this renews the hit regions for the presses of later frames. The
        // inspector handles its buttons after this call, so an edit made there appears in the
        // score from the next frame on.
        hit_regions = draw_review_recognized_score(surface, l.left, score, view_tick, score_zoom, selected_note_id,
                                                   {f.tiny, f.score_title, f.detail}, preview_playing,
                                                   show_note_durations, &score_reach);
        draw_inspector(surface, later, pointer);
        draw_navigation(surface, later, pointer);
        for (const UIButton& button : nav_buttons) button.draw(surface, f.button, pointer);
    } else {
        import_button.draw(surface, f.button, pointer);
        open_button.draw(surface, f.button, pointer);
        refresh_button.draw(surface, f.button, pointer);
        draw_library(surface, later, pointer);
    }
    // Stands after the tab's input and before the panel is drawn, so a message set during this
    // frame can already be seen in it.
    record_status(status_message);
    // The status panel and its two buttons are drawn after the tab's content so that they lie on
    // top where they overlap. The question comes last of all and covers them too, including one
    // that was raised by this frame's input.
    draw_status_panel(surface, pointer);
    toggle.draw(surface, f.tiny, pointer);
    copy_button.draw(surface, f.tiny, pointer);
    if (discard_question) draw_discard_question(surface, pointer);
    return running;
}

void ManagerWindowApp::draw_discard_question(Picture& surface, SDL_Point pointer) {
    const ManagerFonts& f = *fonts_;
    const DiscardQuestionLayout q = review_discard_question_layout(width, height);
    // The window behind is dimmed: nothing there takes a press until the question is answered.
    surface.blend_rect(surface.rect(), Rgba(BACKGROUND_COLOR, 150));
    surface.fill_rect(q.box, RAISED_PANEL_COLOR, 8);
    surface.draw_rect(q.box, WARNING_COLOR, 1, 8);
    text_at(surface, f.panel_title, "UNSAVED EDIT", WARNING_COLOR, q.box.x + 16, q.box.y + 12);
    int y = q.box.y + 46;
    for (const std::string& line : wrap_detail_value(f.small, discard_question->text, q.box.w - 32)) {
        // Text stops before it would run into the buttons. They start 120 pixels below the top of
        // the box and lines start at 46 with steps of 20, so three lines fit, at 46, 66 and 86; a
        // fourth would end at 126.
        if (y + 20 > q.discard.y) break;
        text_at(surface, f.small, line, TEXT_COLOR, q.box.x + 16, y);
        y += 20;
    }
    UIButton(q.discard.x, q.discard.y, q.discard.w, q.discard.h, DISCARD_EDIT_LABEL).draw(surface, f.button, pointer);
    UIButton(q.keep.x, q.keep.y, q.keep.w, q.keep.h, KEEP_EDIT_LABEL).draw(surface, f.button, pointer);
}

void ManagerWindowApp::request_frames(FrameGate& gate) const {
    // Work without a usable fraction is shown as a moving block, which needs a new frame all the
    // time. With a finite fraction the bar changes only when the value does, so the window may
    // rest. The test must match the one in draw_progress, or the block would stand still.
    if (operation_active && !(operation_progress && std::isfinite(*operation_progress))) gate.animate();
    if (active_tab != "score" || !project_loaded) return;  // the fields are drawn on the score tab only
    for (const ArvolinTextField* field :
         {&note_name_field, &pitch_field, &start_field, &end_field, &velocity_field, &tempo_field}) {
        // The caret turns on or off at the first frame drawn over 500 ms after its last turn.
        if (field->active) gate.wake_at(field->last_blink + 501);
    }
}

void ManagerWindowApp::draw_header(Picture& surface, SDL_Point) {
    const ManagerFonts& f = *fonts_;
    const Rect header{18, 17, width - 36, 72};
    surface.fill_rect(header, PANEL_COLOR, 8);
    if (!header_icon_.empty()) surface.blit(header_icon_, 32, 33);
    text_at(surface, f.heading, "SHEET MUSIC MANAGER", TEXT_COLOR, 85, 27);
    text_at(surface, f.caption, "Import, review and edit recognized notation", MUTED_TEXT_COLOR, 86, 58);
    const Rgb colors[4] = {VELT_CYAN, ELECTRIC_BLUE, ELECTRIC_VIOLET, VELT_MAGENTA};
    for (int k = 0; k < 4; ++k) {
        // Both ends are worked out from the full width, so the four strips meet without gaps and
        // the last absorbs the rounding. A header 1001 wide gives strips of 250, 250, 250 and 251.
        const int x0 = header.x + header.w * k / 4;
        const int x1 = header.x + header.w * (k + 1) / 4;
        surface.fill_rect({x0, 93, x1 - x0, 2}, colors[k]);
    }
}

void ManagerWindowApp::draw_progress(Picture& surface) {
    const ManagerFonts& f = *fonts_;
    const Rect panel{20, 149, std::max(500, width - 460), 38};
    surface.fill_rect(panel, PANEL_COLOR, 6);
    surface.draw_rect(panel, PANEL_BORDER_COLOR, 1, 6);
    text_centre_y(surface, f.tiny, operation_message.empty() ? "Working..." : operation_message, TEXT_COLOR, 32, 168);
    // The track begins at a fixed x, leaving room for the message, and ends 20 pixels inside the
    // panel. At a window width of 1280 the panel is 820 wide and ends at 840, so the track runs
    // from 300 to 820.
    const Rect track{300, 160, std::max(180, panel.right() - 320), 12};
    surface.fill_rect(track, BUTTON_DISABLED_COLOR, 4);
    if (operation_progress && std::isfinite(*operation_progress)) {
        // A fraction outside 0 to 1 is clamped, so the bar never leaves its track, and at zero no
        // bar is drawn. NaN and infinity never get here; they show the moving block instead.
        const int w = static_cast<int>(track.w * std::clamp(*operation_progress, 0.0, 1.0));
        if (w > 0) surface.fill_rect({track.x, track.y, w, track.h}, ELECTRIC_BLUE, 4);
    } else {
        const double seconds = SDL_GetTicks() / 1000.0;
        // The block's place comes from the clock and not from a frame count, so its speed is 180
        // pixels a second at any frame rate. On a track 520 wide, after 10 seconds it is at 1800
        // mod 520 = 240.
        const int left = track.x + static_cast<int>(std::fmod(seconds * 180.0, track.w));
        Picture& s = surface;
        const std::optional<Rect> clip = s.clip();
        // The clip cuts the block at the track's ends, within any clip that was already set; that
        // earlier clip is put back afterwards.
        s.set_clip(track.intersection(clip.value_or(s.rect())));
        s.fill_rect({left, track.y, 80, track.h}, VELT_CYAN, 4);
        // While the block runs over the right end, a second copy one track width to the left shows
        // the part that comes in again. On a track of 520 with the block at 480, 40 pixels show at
        // the right and 40 at the left.
        if (left + 80 > track.right()) s.fill_rect({left - track.w, track.y, 80, track.h}, VELT_CYAN, 4);
        s.set_clip(clip);
    }
}


void ManagerWindowApp::draw_status_panel(Picture& surface, SDL_Point) {
    const ManagerFonts& f = *fonts_;
    const ManagerPanelLayout l = layout();
    surface.fill_rect(l.status, PANEL_COLOR, 6);
    surface.draw_rect(l.status, PANEL_BORDER_COLOR, 1, 6);
    text_at(surface, f.panel_title, "STATUS PANEL", TEXT_COLOR, l.status.x + 12, l.status.y + 9);
    // A closed panel is only its title strip. The scroll position and a waiting jump to the end
    // stay untouched and take effect when the panel is opened again.
    if (!status_panel_open) return;
    const Rect view{l.status.x + 10, l.status.y + 42, std::max(30, l.status.w - 28), std::max(1, l.status.h - 52)};
    surface.fill_rect(view, BACKGROUND_COLOR, 4);
    const int wrap = std::max(80, view.w - 54);
    // Wrapped again only when an entry was added or the width or font changed.
    if (status_lines_revision_ != status_revision_ || status_lines_wrap_ != wrap ||
        status_lines_font_ != f.tiny.serial()) {
        // The stored width starts at -1 while wrap is at least 80, so the first drawing always
        // wraps. Any new input to the wrapping needs a stored key of its own, or old lines would
        // stay on screen.
        status_lines_ = wrap_status_lines(f.tiny, status_history, wrap);
        status_lines_revision_ = status_revision_;
        status_lines_wrap_ = wrap;
        status_lines_font_ = f.tiny.serial();
    }
    const std::vector<std::string>& lines = status_lines_;
    // Each line takes 18 pixels, plus 8 of padding, and the content is never less than the view,
    // so largest cannot be negative. A view of 120 with 10 lines has content 188 and can scroll by
    // 68.
    const int content = std::max(view.h, static_cast<int>(lines.size()) * 18 + 8);
    const int largest = content - view.h;
    // The request to show the newest entry waits until here because the end is known only after
    // wrapping. It is then cleared, so the user can scroll back up.
    if (log_scroll_to_end_) {
        status_scroll = largest;
        log_scroll_to_end_ = false;
    }
    status_scroll = std::clamp(status_scroll, 0, largest);
    const std::optional<Rect> clip = surface.clip();
    surface.set_clip(view.intersection(clip.value_or(surface.rect())));
    for (std::size_t i = 0; i < lines.size(); ++i) {
        const int y = view.y + 5 - status_scroll + static_cast<int>(i) * 18;
        // Lines wholly above or below the view are skipped, so a long log costs little to draw;
        // the clip cuts those that are partly visible.
        if (y + 18 < view.y || y > view.bottom()) continue;
        text_at(surface, f.tiny, lines[i], MUTED_TEXT_COLOR, view.x + 8, y);
    }
    surface.set_clip(clip);
    if (largest > 0) {
        draw_scrollbar(surface, {l.status.right() - 11, view.y, 5, view.h}, view.h, content, status_scroll, largest, 42);
    }
    if (status_focused) surface.draw_rect(view, VELT_CYAN, 1, 4);
}

void ManagerWindowApp::draw_library(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point pointer) {
    const ManagerFonts& f = *fonts_;
    const ManagerPanelLayout l = layout();
    const Rect& left = l.left;
    const Rect& right = l.right;
    surface.fill_rect(left, PANEL_COLOR, 6);
    surface.draw_rect(left, PANEL_BORDER_COLOR, 1, 6);
    surface.fill_rect(right, PANEL_COLOR, 6);
    surface.draw_rect(right, PANEL_BORDER_COLOR, 1, 6);
    text_at(surface, f.panel_title, "SHEET MUSIC LIBRARY", TEXT_COLOR, left.x + 12, left.y + 10);

    // The number of rows follows from the panel's height, with 60 pixels for heading and margins
    // and 36 for each row. A panel 500 high has room for 440 / 36 = 12 rows. At least one row is
    // allowed, but never more than there are entries.
    const int rows = std::min(static_cast<int>(library_entries.size()), std::max(1, (left.h - 60) / 36));
    for (int i = 0; i < rows; ++i) {
        const SheetLibraryEntry& entry = library_entries[i];
        const Rect row{left.x + 8, left.y + 48 + 36 * i, left.w - 16, 32};
        if (i == selected_library) surface.fill_rect(row, BUTTON_ACTIVE_COLOR, 5);
        else if (row.contains(pointer.x, pointer.y)) surface.fill_rect(row, BUTTON_HOVER_COLOR, 5);
        surface.draw_rect(row, BUTTON_BORDER_COLOR, 1, 5);
        const UIButton open(row.right() - 86, row.y + 3, 76, 26, "Open");
        // An entry without a project file cannot be opened, so its button is drawn disabled and
        // refuses presses. Such a press then counts as one on the row itself.
        const bool enabled = !entry.manifest.empty();
        open.draw(surface, f.tiny, pointer, enabled);
        text_centre_y(surface, f.tiny, std::to_string(entry.note_count) + " notes", MUTED_TEXT_COLOR, open.rect.x - 111,
                      row.center_y());
        std::string name = shown_file_name(entry.source);
        if (name.empty()) name = shown_file_name(entry.manifest);
        if (name.empty()) name = "Untitled Sheet";
        // The name starts 9 pixels into the row and must end before the note count, which begins
        // 111 pixels left of "Open". Taking off 21 leaves a gap of 12 between the two.
        const int fit = std::max(25, open.rect.x - 111 - row.x - 21);
        text_centre_y(surface, f.small, fit_text_with_ellipsis(f.small, name, fit), TEXT_COLOR, row.x + 9, row.center_y());
        // A row is named by its entry, so a list that changed between two presses is no double click.
        const std::string id = std::to_string(i) + ":" + entry.manifest + ":" + entry.source;
        for (const SDL_Event& e : events) {
            if (click_guard_.clicked(open, e, "library-open:" + id, enabled)) {
                open_library_row(i);
            } else if (click_guard_.take(e, "library-row:" + id,
                                         left_press(e) && row.contains(e.button.x, e.button.y))) {
                // The click count comes from SDL, so the second press of a double click on a row
                // arrives here as a press of its own with double_click true.
                press_library_row(i, e.button.clicks >= 2);
            }
        }
    }

    text_at(surface, f.panel_title, "SELECTED PROJECT", TEXT_COLOR, right.x + 12, right.y + 10);
    // No selection, or one past the end of a list that has become shorter, shows only the heading.
    // Both scroll values are reset, so the wheel has nothing to move and the next selection starts
    // at the top.
    if (selected_library < 0 || selected_library >= static_cast<int>(library_entries.size())) {
        library_details_scroll = 0;
        library_details_max_scroll = 0;
        return;
    }
    const SheetLibraryEntry& entry = library_entries[selected_library];
    fs::path folder = !entry.project_dir.empty() ? fs::absolute(entry.project_dir)
                                                 : fs::absolute(entry.manifest).parent_path();
    folder = folder.lexically_normal();
    // A path that ends in a separator has an empty file name, which would leave "Project Folder"
    // blank. For "/music/song/" this step gives "/music/song", so the panel shows "/music" as
    // parent and "song" as project folder.
    if (folder.has_filename() == false) folder = folder.parent_path();
    const std::pair<std::string, std::string> pairs[] = {
        {"Parent Folder", valid_utf8_text(folder.parent_path().string())},
        {"Project Folder", valid_utf8_text(folder.filename().string())},
        {"Project File", shown_file_name(entry.manifest)},     {"Source", shown_file_name(entry.source)},
        {"MusicXML", shown_file_name(entry.musicxml)},         {"Edited Score", shown_file_name(entry.score)},
        {"Generated MIDI", shown_file_name(entry.midi)}};
    const Rect view{right.x + 8, right.y + 44, right.w - 16, std::max(1, right.h - 56)};
    const std::optional<Rect> clip = surface.clip();
    surface.set_clip(view.intersection(clip.value_or(surface.rect())));
    int y = right.y + 52 - library_details_scroll;
    for (const auto& [label, value] : pairs) {
        text_at(surface, f.tiny, label, MUTED_TEXT_COLOR, right.x + 12, y);
        y += 17;
        for (const std::string& line : wrap_detail_value(f.small, value, right.w - 34)) {
            text_at(surface, f.small, line, TEXT_COLOR, right.x + 12, y);
            y += 20;
        }
        y += 8;
    }
    surface.set_clip(clip);
    // Adding the scroll back gives the content's end as if unscrolled, so the limit does not
    // depend on the current position. With y ending at 560, a scroll of 40 and the view's bottom
    // at 500, the limit is 560 + 40 - 500 + 6 = 106. The scroll is clamped after drawing, so a
    // shorter text corrects it for the next frame.
    library_details_max_scroll = std::max(0, y + library_details_scroll - view.bottom() + 6);
    library_details_scroll = std::clamp(library_details_scroll, 0, library_details_max_scroll);
    if (library_details_max_scroll > 0) {
        const Rect track{right.right() - 10, view.y + 2, 5, std::max(1, view.h - 4)};
        draw_scrollbar(surface, track, view.h, view.h + library_details_max_scroll, library_details_scroll,
                       library_details_max_scroll, 36);
    }
}

// Draws the controls from top to bottom with one running y, giving each its rectangle on the way,
// then measures the height for scrolling and finally handles input against those rectangles. A new
// control must advance y by its own height, or all below it overlap.
void ManagerWindowApp::draw_inspector(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point pointer) {
    const ManagerFonts& f = *fonts_;
    const Rect panel = layout().right;
    surface.fill_rect(panel, PANEL_COLOR, 6);
    surface.draw_rect(panel, PANEL_BORDER_COLOR, 1, 6);
    const Rect view{panel.x + 1, panel.y + 16, std::max(1, panel.w - 2), std::max(1, panel.h - 32)};
    // Clamped first with the limit of the last drawing, so the controls are not placed beyond it,
    // and again at the end with the limit measured now.
    inspector_scroll = std::clamp(inspector_scroll, 0, inspector_max_scroll);
    const std::optional<Rect> clip = surface.clip();
    surface.set_clip(view.intersection(clip.value_or(surface.rect())));
    const int x = panel.x + 12;
    int y = view.y + 12 - inspector_scroll;
    text_at(surface, f.panel_title, "SELECTED NOTE", TEXT_COLOR, x, y);
    y += 38;
    const ScoreNote* selected = selected_note_id ? note_by_id(*selected_note_id) : nullptr;
    if (selected) {
        char beat[32];
        std::snprintf(beat, sizeof beat, "%.2f", selected->beat.value_or(0.0));
        text_at(surface, f.tiny,
                review_spelling_name(review_note_spelling(*selected)) + "  |  Measure " + selected->measure.value_or("?") + "  Beat " +
                    (selected->beat ? std::string(beat) : std::string("?")),
                MUTED_TEXT_COLOR, x, y);
    } else {
        text_at(surface, f.tiny, "Click a notehead in the score.", MUTED_TEXT_COLOR, x, y);
    }
    y += 30;
    struct Control {
        const char* label;
        ArvolinTextField* field;
        ArvolinDropdown* dropdown;
    };
    // Exactly one of the two pointers is set in each row, and the loop below relies on it: without
    // a field it uses the dropdown unchecked.
    const Control controls[] = {{"Note (e.g. C4)", &note_name_field, nullptr}, {"MIDI Pitch", &pitch_field, nullptr},
                                {"Start Tick", &start_field, nullptr},          {"End Tick", &end_field, nullptr},
                                {"Velocity", &velocity_field, nullptr},         {"Staff", nullptr, &staff_field},
                                {"Voice", nullptr, &voice_field},               {"Notation Type", nullptr, &type_field},
                                {"Dots", nullptr, &dots_field}};
    for (const Control& c : controls) {
        text_at(surface, f.tiny, c.label, MUTED_TEXT_COLOR, x, y);
        const Rect r{x + 132, y - 6, panel.w - 158, 30};
        if (c.field) {
            // The rectangle is set anew in each frame because it moves with the scroll and the
            // panel's width. Input further down tests against it, so it must be set before any
            // event is offered.
            c.field->rect = r;
            c.field->draw(surface, f.button);
        } else {
            c.dropdown->rect = r;
            c.dropdown->draw(surface, f.button, pointer);
        }
        y += 40;
    }
    const int action_y = y + 4;
    // The 42 pixels are two margins of 12 and three gaps of 6. A panel 442 wide gives four buttons
    // of 100; in a narrow one they keep at least 72.
    const int bw = std::max(72, (panel.w - 42) / 4);
    const char* action_labels[] = {"Update Note", "Play Note", "Revert Note", "Delete"};
    std::vector<UIButton> actions;
    for (int k = 0; k < 4; ++k) {
        actions.emplace_back(x + k * (bw + 6), action_y, bw, 32, action_labels[k]);
        actions.back().draw(surface, f.tiny, pointer, selected != nullptr);
    }
    y = action_y + 52;
    surface.fill_rect({x, y, panel.right() - 12 - x, 1}, PANEL_BORDER_COLOR);
    y += 16;
    text_at(surface, f.panel_title, "TEMPO", TEXT_COLOR, x, y);
    y += 40;
    // An empty tempo field is filled from the score's first tempo event, or with 120.00 if there
    // is none. It is left alone while focused, so the user can clear it and type a new value.
    if (!tempo_field.active && tempo_field.value.empty()) {
        char bpm[32];
        std::snprintf(bpm, sizeof bpm, "%.2f", score.tempo_events.empty() ? 120.0 : score.tempo_events.front().bpm);
        tempo_field.set(bpm);
    }
    text_at(surface, f.tiny, "Effective quarter BPM", MUTED_TEXT_COLOR, x, y);
    tempo_field.rect = {x + 155, y - 6, panel.w - 179, 30};
    tempo_field.draw(surface, f.button);
    y += 42;
    const UIButton tempo_button(x, y, panel.w - 24, 32, "Apply Tempo");
    y += 48;
    const UIButton apply_button(x, y, panel.w - 24, 32, "Apply & Load Arvolin");
    y += 38;
    // While a reset can be undone its button offers that in its place.
    const bool undo = score_before_reset.has_value();
    // The value of undo is fixed before input is handled, so the label drawn in this frame and the
    // action of a press handled in it belong together.
    const UIButton reset_button(x, y, panel.w - 24, 32, undo ? "Undo Reset" : "Reset All OMR Edits");
    y += 45;
    tempo_button.draw(surface, f.button, pointer);
    apply_button.draw(surface, f.button, pointer);
    reset_button.draw(surface, f.button, pointer);
    // An open dropdown is drawn a second time after everything else, because its menu hangs over
    // controls that were drawn later than its first drawing.
    for (ArvolinDropdown* d : {&staff_field, &voice_field, &type_field, &dots_field}) {
        if (d->open) d->draw(surface, f.button, pointer);
    }
    surface.set_clip(clip);
    // The scroll is added back so that the height is the same at every position. With view.y 200,
    // a scroll of 50 and y ending at 800, the content is 650 high; in a view of 500 the limit is
    // 650 - 500 + 12 = 162.
    const int content = std::max(0, y + inspector_scroll - view.y);
    inspector_max_scroll = std::max(0, content - view.h + 12);
    inspector_scroll = std::clamp(inspector_scroll, 0, inspector_max_scroll);
    if (inspector_max_scroll > 0) {
        const Rect track{panel.right() - 10, view.y + 3, 5, std::max(1, view.h - 6)};
        draw_scrollbar(surface, track, view.h, view.h + inspector_max_scroll, inspector_scroll, inspector_max_scroll, 42);
    }

    // Input after drawing: every control sees every event, then the buttons. A pointer event
    // outside the visible view reaches them as one far from all of them, so a control scrolled
    // out of sight (or lying under the status panel) never reacts, and a focused field still
    // loses its focus. A press on an open menu is the menu's alone: the controls it covers
    // ("Delete" under the Voice menu) see it as one far away.
    const Rect visible = view.intersection(clip.value_or(surface.rect()));
    for (const SDL_Event& original : events) {
        const SDL_Event e = pointer_outside(original, visible) ? far_pointer_event(original) : original;
        // Holds the address of the dropdown whose open menu was pressed. It is an untyped pointer
        // so that offer can compare it with text fields and dropdowns alike. Only presses are
        // looked up; moves and releases reach all controls as they are.
        const void* menu = nullptr;
        if (e.type == SDL_MOUSEBUTTONDOWN) {
            for (const ArvolinDropdown* d : {&staff_field, &voice_field, &type_field, &dots_field}) {
                if (d->open && d->menu_rect().contains(e.button.x, e.button.y)) menu = d;
            }
        }
        const SDL_Event beneath = menu ? far_pointer_event(e) : e;
        // The owner of the pressed menu gets the event itself, every other control the one moved
        // far away. The guard is asked before the control and told afterwards only if the control
        // reports that it handled the event, so an event nobody used is not booked under a name.
        const auto offer = [&](auto& control, const char* id) {
            const SDL_Event& mine = menu == static_cast<const void*>(&control) ? e : beneath;
            if (control.handle(click_guard_.offered(mine, id))) click_guard_.took(mine, id);
        };
        offer(note_name_field, "note_name");
        offer(pitch_field, "pitch");
        offer(start_field, "start");
        offer(end_field, "end");
        offer(velocity_field, "velocity");
        offer(staff_field, "staff");
        offer(voice_field, "voice");
        offer(type_field, "type");
        offer(dots_field, "dots");
        offer(tempo_field, "tempo");
        const bool has_note = selected_note_id.has_value();
        // The fields above have seen each event before the buttons do, so text typed earlier in
        // the same frame is in them before a button's action runs. The chain lets one event press
        // at most one button.
        if (click_guard_.clicked(actions[0], beneath, "update", has_note)) apply_note_update();
        else if (click_guard_.clicked(actions[1], beneath, "play", has_note)) play_selected_note();
        else if (click_guard_.clicked(actions[2], beneath, "revert", has_note)) revert_selected();
        else if (click_guard_.clicked(actions[3], beneath, "delete", has_note)) delete_selected();
        else if (click_guard_.clicked(tempo_button, beneath, "apply-tempo")) apply_tempo();
        else if (click_guard_.clicked(apply_button, beneath, "apply-and-load")) apply_and_load();
        else if (click_guard_.clicked(reset_button, beneath, undo ? "undo-reset" : "reset-all",
                                      !undo || !repeated_press(beneath))) {
            // "Undo Reset" takes the place of the button that was pressed: the rest of a double
            // click on "Reset All OMR Edits" never undoes it.
            if (undo) undo_reset();
            else reset_all();
        }
    }
}

void ManagerWindowApp::draw_navigation(Picture& surface, const std::vector<SDL_Event>& events, SDL_Point) {
    const ManagerFonts& f = *fonts_;
    const std::optional<Rect> nav = layout().navigation;
    if (!nav) return;
    const Rect panel = *nav;
    surface.fill_rect(panel, PANEL_COLOR, 6);
    surface.draw_rect(panel, PANEL_BORDER_COLOR, 1, 6);
    const int row1 = panel.y + 9, row2 = panel.y + 43;
    text_centre_y(surface, f.tiny, "MEASURE", MUTED_TEXT_COLOR, panel.x + 12, row1 + 13);
    text_centre_y(surface, f.tiny, "SEEK", MUTED_TEXT_COLOR, panel.x + 12, row2 + 13);
    const int zoom_left = panel.right() - 246;
    // seek_to_x works out the same start and width, and both must agree or a press would not land
    // where the knob is drawn. For a panel at x = 20 with a width of 900, the zoom group starts at
    // 674 and the bar at 88, which makes it 674 - 16 - 88 = 570 wide.
    const Rect bar{panel.x + 68, row2 + 8, std::max(80, zoom_left - 16 - (panel.x + 68)), 10};
    surface.fill_rect(bar, BUTTON_DISABLED_COLOR, 4);
    surface.draw_rect(bar, BUTTON_BORDER_COLOR, 1, 4);
    // An empty score has max_tick 0, so the divisor is at least 1 and the knob stays at the left
    // end. The clamp keeps the knob on the bar if the view lies beyond the last tick.
    const double ratio = std::clamp(view_tick / std::max<double>(1, max_tick), 0.0, 1.0);
    const int knob = bar.x + static_cast<int>(bar.w * ratio);
    if (knob > bar.x) surface.fill_rect({bar.x, bar.y, knob - bar.x, bar.h}, BUTTON_ACTIVE_COLOR, 4);
    surface.fill_circle({static_cast<double>(knob), bar.y + bar.h / 2.0}, 6, STATUS_COLOR);
    // The area that takes a press is 6 pixels taller than the bar on both sides, 22 instead of 10,
    // which also covers the knob's height.
    const Rect grown{bar.x, bar.y - 6, bar.w, bar.h + 12};
    for (const SDL_Event& e : events) {
        if (click_guard_.take(e, "seek", left_press(e) && grown.contains(e.button.x, e.button.y))) {
            seek_to_x(e.button.x);
        }
    }
}

// The reverse of the knob's placing in draw_navigation: the distance along the bar becomes a share
// of max_tick. With a bar from 88 that is 570 wide and max_tick 5700, x = 373 gives 285 / 570 *
// 5700 = 2850. Positions beyond either end are clamped to the first or last tick.
void ManagerWindowApp::seek_to_x(double x) {
    const std::optional<Rect> nav = layout().navigation;
    if (!nav) return;
    const int zoom_left = nav->right() - 246;
    const int bar_x = nav->x + 68;
    const int bar_w = std::max(80, zoom_left - 16 - bar_x);
    view_tick = std::clamp((x - bar_x) / std::max(1, bar_w) * static_cast<double>(max_tick), 0.0,
                           static_cast<double>(max_tick));
    // The view is moved first and the preview then stopped with a message of its own, in place of
    // the usual "Preview stopped.", so that the log tells why it ended.
    stop_preview("Preview position changed.");
}

}  // namespace arvolin
