// test-labels: threads
// The story window as an object under SDL's dummy video driver, against a seeded story store in a
// temporary folder, with the web services pointed at the HTTPS stand-in.
#include <gtest/gtest.h>

#include <SDL.h>
#include <SDL_image.h>

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>

#include "render/drawing_kit.h"
#include "story/story_services_config.h"
#include "story/support/story_test_support.h"
#include "story/support/story_window_test_app.h"
#include "support/patience.h"
#include "support/pushed_events.h"
#include "story/window/story_window_app.h"
#include "support/installed.h"
#include "support/eventually.h"

namespace arvolin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

// Lays a note every 0.125 s, so 40 s give 320 notes. Each lasts 0.3 s and overlaps the next two.
// Pitches stay within 36 to 95 and velocities within 70 to 119; at t = 10 the note is 36 + 70 % 60
// = 46 with velocity 70 + 130 % 50 = 100.
NoteList dense_song(double seconds) {
    NoteList notes;
    for (double t = 0.0; t < seconds; t += 0.125) {
        PlayerNote note;
        note.note = 36 + static_cast<int>(t * 7) % 60;
        note.start = t;
        note.end = t + 0.3;
        note.velocity = 70 + static_cast<int>(t * 13) % 50;
        notes.push_back(note);
    }
    return notes;
}

// Encodes by saving and reading back. Each call overwrites the same picture.png in the folder,
// which is harmless to callers because they get the bytes and not the path.
std::string png_bytes(const fs::path& folder, Rgb color) {
    Picture picture(64, 36);
    picture.fill(color);
    const fs::path path = folder / "picture.png";
    picture.save_png(path.string());
    return test::read_text(path);
}

// Five chapters, to match the five scenes the window makes of the 40 s song; a plan with another
// number of chapters is refused on restore. Every palette starts as "azure", which the palette
// press in the plan test relies on.
json plan_json() {
    json plan = {{"title", "Night Road"}, {"story", "A river of light."}, {"chapters", json::array()}};
    for (int i = 0; i < 5; ++i) {
        plan["chapters"].push_back({{"title", "Chapter " + std::to_string(i + 1)}, {"beat", "Something moves."},
                                    {"biome", "forest"}, {"palette", "azure"}, {"terrain", "peaks"},
                                    {"atmosphere", "mist"}, {"event", "comets"}});
    }
    return plan;
}

// Gives each test its own folder, song and window. Tests put messages in commands_ or events in
// SDL's queue, and both wait there until run_frame() takes them. The member order matters: app_ is
// declared last and so destroyed first, while the queue its callback refers to and the folder it
// works in still exist.
class StoryWindowObject : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("SDL_VIDEODRIVER", "dummy", 1);
        midi_ = temp_.path() / "song.mid";
        // The process id makes the song's bytes differ between test processes.
        test::write_text(midi_, "not really a song, but bytes to fingerprint " + std::to_string(::getpid()));
        // The load message is built once and pushed again whenever a test wants the song loaded or
        // reloaded. Its "scenes" also serve to seed stories that fit the window's chapters.
        load_ = story_load_message(midi_.string(), dense_song(40.0), 40.0);
        midi_id_ = load_.get_string("midi_id");
        // A fatal failure here keeps GoogleTest from running the test body with an unusable id.
        ASSERT_TRUE(is_midi_id(midi_id_));
        // No ffmpeg path by default. Tests of the motion layer call make_app again with one.
        make_app("");
    }

    void make_app(const std::string& ffmpeg) {
        // The old window is destroyed before the new one is built; assigning alone would have both
        // alive for a moment. commands_ is not cleared, so messages still waiting go to the new
        // window.
        app_.reset();
        app_ = test::story_window_fed_by(commands_, temp_.path() / "stories", ffmpeg);
    }

    // Saves a "grok" story with a red picture for chapter 0, then an "openai" story with a green
    // one for chapter 2. They differ in prompt, provider, budget and chapter, so a test can tell
    // from any of these which one was restored. The list comes back with the older story first.
    std::vector<ListedStory> seed_two_stories() {
        StoryStore store(temp_.path() / "stories");
        const auto scenes = story_scenes_from_json(message_value_to_json(load_.get("scenes")));
        store.save_image(midi_id_, "song.mid", "first prompt", "grok", 3, scenes, 0, png_bytes(temp_.path(), {200, 40, 40}));
        // Keeps the two save times apart, so that the second story is clearly the newest.
        std::this_thread::sleep_for(5ms);
        store.save_image(midi_id_, "song.mid", "second prompt", "openai", 1, scenes, 2,
                         png_bytes(temp_.path(), {40, 200, 40}));
        return store.list_stories(midi_id_);
    }

    // Searches the whole history, because a later message in the same frame may already have
    // replaced the text in app_->status.
    bool contains_status(const std::string& text) const {
        for (const std::string& s : app_->status_history) {
            if (s == text) return true;
        }
        return false;
    }

    // SDL copies the event into its queue, so the address of the by-value parameter is good
    // enough. Nothing reacts until the next run_frame().
    void push(SDL_Event event) { SDL_PushEvent(&event); }
    void press(const Rect& r) { testing::push_left_press(r); }

    test::TempFolder temp_;
    fs::path midi_;
    WindowMessage load_;
    std::string midi_id_;
    std::deque<WindowMessage> commands_;
    std::unique_ptr<StoryWindowApp> app_;
};

// Checks the opening size first, then sends a resize below the minimum and expects the window to
// be brought back to it.
TEST_F(StoryWindowObject, OpensAtItsSizeAndKeepsTheMinimumOnResize) {
    EXPECT_EQ(app_->window_size(), (std::pair{STORY_WINDOW.width, STORY_WINDOW.height}));
    EXPECT_STREQ(SDL_GetWindowTitle(app_->window()), "Arvolin: Visual Story");
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Procedural World follows the MIDI. No API key or credits needed.");
    // The popover's right edge meets the AI Agents button's and hangs 11 pixels below it.
    StoryLayout areas = app_->layout();
    EXPECT_EQ(areas.popover.x, STORY_WINDOW.width - 568);
    EXPECT_EQ(areas.popover.y, 80);

    SDL_SetWindowSize(app_->window(), 800, 600);
    SDL_Event e = testing::window_event(SDL_WINDOWEVENT_RESIZED);
    // The event is filled in by hand with this window's own id and the new size, so the test does
    // not depend on the dummy driver reporting the resize.
    e.window.windowID = SDL_GetWindowID(app_->window());
    e.window.data1 = 800;
    e.window.data2 = 600;
    push(e);
    ASSERT_TRUE(app_->run_frame());
    // 800 by 600 is raised to 1120 by 760, and the frame drawn in the same pass already has the
    // raised width.
    EXPECT_EQ(app_->window_size(), (std::pair{1120, 760}));
    EXPECT_EQ(app_->last_frame().width(), 1120);
}

// All messages go into the queue before a single frame runs, so they are taken as one batch: the
// load, three states and a message of an unknown type.
TEST_F(StoryWindowObject, OnlyTheLastStateOfABatchCountsAndCloseEndsTheLoop) {
    commands_.push_back(load_);
    for (double p : {1.0, 1.1, 1.2}) {
        commands_.push_back(WindowMessage("state", {{"position", p}, {"playing", false}, {"activity", 0.5}}));
    }
    // An unknown type is passed over. The frame still succeeds and the load and states before it
    // still count.
    commands_.push_back(WindowMessage("mystery"));
    ASSERT_TRUE(app_->run_frame());
    // Of the positions 1.0, 1.1 and 1.2 the last one stands.
    EXPECT_DOUBLE_EQ(app_->position, 1.2);
    EXPECT_DOUBLE_EQ(app_->activity, 0.5);
    EXPECT_EQ(app_->scenes.size(), 5u);
    EXPECT_EQ(app_->title, "song.mid");
    EXPECT_EQ(app_->midi_id, midi_id_);

    commands_.push_back(WindowMessage("close"));
    EXPECT_TRUE(app_->run_frame());   // this frame is still finished
    EXPECT_FALSE(app_->run_frame());  // and the loop ends before the next
}

// Restoring brings back the prompt, provider, budget and pictures together, and the test checks
// each of them against the second seeded story.
TEST_F(StoryWindowObject, ALoadRestoresTheNewestOfTwoSavedStories) {
    const auto listed = seed_two_stories();
    ASSERT_EQ(listed.size(), 2u);
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Restored story 2/2: 1 image(s), 0 pilot shot(s).");
    // The status text counts stories from 1 and selected_story from 0, so story 2/2 is index 1.
    EXPECT_EQ(app_->selected_story, 1);
    EXPECT_EQ(app_->editor.text_utf8(), "second prompt");
    EXPECT_EQ(app_->provider, "openai");
    EXPECT_EQ(app_->image_budget, 1);
    ASSERT_EQ(app_->images.size(), 1u);
    // The first part of an images entry is the chapter index, here the 2 that the second story was
    // saved with.
    EXPECT_EQ(app_->images[0].first, 2);

    // "<" in AI Story goes to the older one; editing the prompt drops the selection and pictures.
    app_->change_view_mode("ai");
    app_->panel_scroll = 10000;  // the saved stories sit at the bottom of the panel
    // The layout is asked for after the mode and the scroll have been set, because the control's
    // place depends on both. A rectangle taken earlier would put the press somewhere else.
    press(app_->layout().story_prev);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Restored story 1/2: 1 image(s), 0 pilot shot(s).");
    EXPECT_EQ(app_->provider, "grok");
    // Text events reach the editor only while it has focus, so focus is set directly instead of by
    // a press.
    app_->editor.focused = true;
    push(testing::text_input("!"));
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Prompt updated. Generate AI to create new images.");
    // -1 means that no saved story is selected. The story's file stays on disk; only the window
    // lets go of it.
    EXPECT_EQ(app_->selected_story, -1);
    EXPECT_TRUE(app_->images.empty());
}

// Puts a script named xdg-open first in PATH. The script records its first argument, which shows
// both that the button started the opener and which folder it was given.
TEST_F(StoryWindowObject, TheFolderButtonRunsTheDesktopOpenerWithTheProjectFolder) {
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    const fs::path seen = temp_.path() / "opened.txt";
    // The script writes to a .tmp file and renames it, so once the loop below sees the file it is
    // complete. printf '%s' adds no line feed, which lets the text be compared exactly with the
    // path.
    test::write_script(bin / "xdg-open", "#!/bin/sh\nprintf '%s' \"$1\" > '" + seen.string() + ".tmp'\nmv '" +
                                             seen.string() + ".tmp' '" + seen.string() + "'\n");
    // PATH is put back right after the frame that handles the press, so that later tests in this
    // process do not find the script. An unset PATH is treated as empty, since std::string cannot
    // be built from a null pointer.
    const std::string old_path = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    app_->change_view_mode("ai");
    app_->panel_scroll = 10000;
    press(app_->layout().story_folder);
    ASSERT_TRUE(app_->run_frame());
    ::setenv("PATH", old_path.c_str(), 1);
    // The opener is a separate process, so its file may appear some time after the frame has
    // returned. The loop ends at the deadline too, and the comparison below then fails.
    for (const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
         !fs::exists(seen) && std::chrono::steady_clock::now() < deadline;) {
        std::this_thread::sleep_for(10ms);
    }
    const fs::path folder = temp_.path() / "stories" / midi_id_;
    EXPECT_EQ(test::read_text(seen), folder.string());
    // The folder exists although this test has saved no story for the song.
    EXPECT_TRUE(fs::is_directory(folder));
}

TEST_F(StoryWindowObject, GKeyMakesThePicturesAndSavesThem) {
    auto& shared = test::shared_standin();
    json answers = json::array();
    // One answer for each of the three pictures in the default budget, each in its own colour. Red
    // comes first and so belongs to chapter 0, which the preview check at the end uses.
    for (Rgb color : {Rgb{250, 0, 0}, Rgb{0, 250, 0}, Rgb{0, 0, 250}}) {
        answers.push_back({{"status", 200},
                           {"json", {{"data", json::array({{{"b64_json", base64_encode(png_bytes(temp_.path(), color))}}})}}}});
    }
    shared.standin.set_routes({{"POST /v1/images/generations", answers}});
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    app_->change_view_mode("ai");
    app_->key_field.values["grok"] = "made-up-test-key";
    // set_text does not focus the editor, so the "g" pushed next acts as the shortcut and is not
    // typed into the prompt.
    app_->editor.set_text("A lantern city under the sea");
    push(testing::key_press(SDLK_g));
    ASSERT_TRUE(app_->run_frame());
    EXPECT_TRUE(app_->generating);
    // Read from the history because the worker may have sent further texts by now. The estimate of
    // $0.120 for three pictures comes to $0.040 each.
    EXPECT_TRUE(contains_status("Preparing 3 GROK image(s); estimated image output $0.120 plus possible input charges..."));
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    // Frames have to keep running while the job works, since the window takes the worker's
    // messages in run_frame(). Merely sleeping would never see generating turn false.
    while (app_->generating && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(app_->run_frame());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(app_->generating);
    EXPECT_TRUE(contains_status("Chapter 5 saved locally. 3 image(s) ready for replay."));
    EXPECT_EQ(app_->images.size(), 3u);
    ASSERT_EQ(app_->selected_story, 0);
    const fs::path project = app_->saved_stories[0].project;
    // Three pictures are spread over five chapters as indexes 0, 2 and 4. File names count from 1,
    // which gives 01, 03 and 05.
    for (const char* name : {"chapter_01.png", "chapter_03.png", "chapter_05.png"}) {
        EXPECT_TRUE(fs::exists(project / name)) << name;
    }
    EXPECT_EQ(test::logged_header(shared.standin.requests().back(), "Authorization"), "Bearer made-up-test-key");
    // The key never reaches a story file.
    for (const auto& entry : fs::recursive_directory_iterator(temp_.path() / "stories")) {
        if (entry.is_regular_file()) {
            EXPECT_EQ(test::read_text(entry.path()).find("made-up-test-key"), std::string::npos) << entry.path();
        }
    }
    // The AI Story preview shows the picture of the current chapter (chapter 0 at 0 s: red).
    ASSERT_TRUE(app_->run_frame());
    const StoryLayout areas = app_->layout();
    // The bounds are loose on purpose: the middle only has to be clearly red, not exactly the 250,
    // 0, 0 of the picture that was sent.
    const Rgba middle = app_->last_frame().pixel(areas.preview.center_x(), areas.preview.center_y());
    EXPECT_GT(middle.r, 150);
    EXPECT_LT(middle.g, 90);
}

// Loads a song while a plan request is under way and checks that the late answer changes nothing.
// The same request is then run undisturbed, which shows that the answer itself was usable and that
// the load was what stopped it.
TEST_F(StoryWindowObject, ALoadDuringAPlanJobDropsItsMessages) {
    auto& shared = test::shared_standin();
    // The plan is sent as text inside the reply's "content", so it is JSON dumped into a JSON
    // string and has to be parsed a second time by the receiver.
    shared.standin.set_routes({{"POST /v1/chat/completions",
                                {{{"status", 200}, {"hang", 0.5},
                                  {"json", {{"choices", {{{"message", {{"content", plan_json().dump()}}}}}}}}}}}});
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    app_->change_view_mode("directed");
    app_->key_field.values["grok"] = "made-up-test-key";
    press(app_->layout().dir_generate);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_TRUE(app_->plan_busy);
    EXPECT_EQ(app_->status, "GROK is interpreting the MIDI...");
    // The request is out (the stand-in answers it 0.5 s late) before the new song comes.
    const std::size_t before = shared.standin.requests().size();
    for (const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
         shared.standin.requests().size() == before && std::chrono::steady_clock::now() < deadline;) {
        // No frames run during this wait, so the window cannot take the plan's answer before the
        // second load reaches it.
        std::this_thread::sleep_for(10ms);
    }
    ASSERT_GT(shared.standin.requests().size(), before);
    commands_.push_back(load_);  // a new song while the plan is being written
    ASSERT_TRUE(app_->run_frame());
    // The load itself ends the busy state; it does not wait for the cancelled request to finish.
    EXPECT_FALSE(app_->plan_busy);
    // Long enough for the cancelled job's answer (0.5 s late) to arrive and be dropped.
    for (int i = 0; i < 100; ++i) {
        // 100 rounds with a 20 ms pause take at least 2 s, four times the 0.5 s by which the
        // answer is delayed.
        ASSERT_TRUE(app_->run_frame());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(app_->directed_plan.has_value());
    EXPECT_FALSE(app_->plan_busy);
    EXPECT_EQ(app_->status, "Configure a key in AI Agents, then generate the World Narrative.");
    EXPECT_TRUE(app_->saved_world_plans.empty());

    // Without the second load the same answer is shown and saved.
    press(app_->layout().dir_generate);
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    // The body has to run once before the condition is tested: the press is still queued and
    // plan_busy is false until a frame handles it.
    do {
        ASSERT_TRUE(app_->run_frame());
        std::this_thread::sleep_for(20ms);
    } while (app_->plan_busy && std::chrono::steady_clock::now() < deadline);
    ASSERT_TRUE(app_->directed_plan.has_value());
    EXPECT_EQ(app_->status, "AI world saved: Night Road. Play or seek to explore.");
    // The narrative editor shows the plan's "story" text.
    EXPECT_EQ(app_->narrative_editor.text_utf8(), "A river of light.");
    ASSERT_EQ(app_->saved_world_plans.size(), 1u);
    EXPECT_EQ(app_->selected_world_plan, 0);

    // Leaving and entering AI Directed restores the newest saved plan of the provider.
    app_->change_view_mode("world");
    EXPECT_FALSE(app_->plan_busy);
    // Clearing the plan by hand proves that the one present after the mode change was restored
    // from the saved list and not just left over.
    app_->directed_plan.reset();
    app_->change_view_mode("directed");
    EXPECT_EQ(app_->status, "Restored AI world 1/1: Night Road");
    ASSERT_TRUE(app_->directed_plan.has_value());
    // A setting press cycles the selected chapter's palette and saves the plan.
    app_->panel_scroll = 1000;
    // Setting 1 is the palette. The plan starts with "azure" in every chapter, and one press moves
    // the selected chapter on to "violet".
    press(app_->layout().settings[1]);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Chapter 1 palette: violet.");
    // The window's own list of saved plans carries the change as well, so restoring from it would
    // not bring back the old palette.
    EXPECT_EQ(app_->saved_world_plans.at(0).manifest.world_plan["chapters"][0]["palette"], "violet");
}

// While the popover is open it takes presses and keys before the panel beneath it. The rectangles
// are taken once at the start and used throughout, as neither the window size nor the mode
// changes.
TEST_F(StoryWindowObject, ThePopoverOwnsInputAndKeysStayMasked) {
    ASSERT_TRUE(app_->run_frame());
    StoryLayout areas = app_->layout();
    press(areas.agents_action);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_TRUE(app_->agents_open);
    // The press and the text are handled in the order they were pushed, within one frame. The
    // press gives the key field the focus that the text needs.
    press(areas.pop_key);
    push(testing::text_input("xai-secret"));
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->key_field.values["grok"], "xai-secret");
    // Saving without a credential back-end fails visibly and keeps the key for this session.
    press(areas.pop_save);
    ASSERT_TRUE(app_->run_frame());
    // The fixture's window is made with system_credentials set to false, so saving fails here
    // whatever key store the machine has.
    EXPECT_EQ(app_->status, "Could not securely save GROK key: Secure credential storage unavailable on this system.");
    EXPECT_EQ(app_->key_field.values["grok"], "xai-secret");
    // Return only takes the key field's focus; Escape closes the popover even while it has focus.
    push(testing::key_press(SDLK_RETURN));
    ASSERT_TRUE(app_->run_frame());
    EXPECT_FALSE(app_->key_field.focused);
    EXPECT_TRUE(app_->agents_open);
    // Focus is given back first, because the earlier Return took it away and this step is about
    // Escape while the field has it.
    press(areas.pop_key);
    push(testing::key_press(SDLK_ESCAPE));
    ASSERT_TRUE(app_->run_frame());
    EXPECT_FALSE(app_->agents_open);
    EXPECT_FALSE(app_->key_field.focused);
    press(areas.agents_action);
    ASSERT_TRUE(app_->run_frame());
    ASSERT_TRUE(app_->agents_open);
    // A press over the panel only closes the popover.
    press(areas.modes[2]);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_FALSE(app_->agents_open);
    // modes[2] would have changed the mode if the press had reached the panel; the mode is still
    // the "world" the window opened with.
    EXPECT_EQ(app_->view_mode, "world");
}

// Presses one control after another and compares the status line each time. State carries over
// from step to step, so the order of the table and of the blocks after it matters.
TEST_F(StoryWindowObject, PanelPressesAndTheirStatusTexts) {
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    StoryLayout a = app_->layout();
    struct Step {
        std::string mode;
        // A pointer to a member and not a rectangle, so that each step finds its control in the
        // layout of that moment.
        Rect StoryLayout::*control;
        std::string status;
    };
    // Each press in its mode, and the status it leaves.
    const std::vector<Step> steps = {
        {"world", &StoryLayout::camera, "Camera travel off."},
        {"ai", &StoryLayout::budget_minus, "AI budget: 2 image(s) across 5 chapters."},
        {"ai", &StoryLayout::budget_minus, "AI budget: 1 image(s) across 5 chapters."},
        {"ai", &StoryLayout::budget_minus, "AI budget: 1 image(s) across 5 chapters."},
        {"ai", &StoryLayout::layer_images, "AI Story playback: Images Off  |  Motion Off."},
        {"directed", &StoryLayout::dir_generate, "Open AI Agents in the header to configure your GROK key."},
    };
    for (const Step& step : steps) {
        // The mode is changed only when it differs, so that repeated presses in one mode follow
        // each other directly. The three budget presses go from 3 to 2 to 1 and then stay at 1,
        // the minimum.
        if (app_->view_mode != step.mode) app_->change_view_mode(step.mode);
        app_->panel_scroll = 0;
        a = app_->layout();
        // The layout has just been read again, after the mode and scroll were set.
        press(a.*(step.control));
        ASSERT_TRUE(app_->run_frame());
        EXPECT_EQ(app_->status, step.status) << step.mode;
    }
    EXPECT_FALSE(app_->camera_motion);
    EXPECT_EQ(app_->image_budget, 1);

    app_->change_view_mode("world");
    a = app_->layout();
    press(a.response[2]);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "World response: Vivid.");
    // The third response button has index 2, and that index is what the window stores.
    EXPECT_EQ(app_->response, 2);

    // Without a plan the chapter settings do nothing; a provider change names the provider.
    app_->change_view_mode("directed");
    EXPECT_EQ(app_->status, "Configure a key in AI Agents, then generate the World Narrative.");
    app_->panel_scroll = 1000;
    a = app_->layout();
    press(a.settings[0]);
    ASSERT_TRUE(app_->run_frame());
    // The status is the one set on entering the mode, which shows that the press on a setting left
    // no message of its own.
    EXPECT_EQ(app_->status, "Configure a key in AI Agents, then generate the World Narrative.");
    app_->panel_scroll = 0;
    a = app_->layout();
    press(a.dir_provider[1]);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Provider: OPENAI.");
    EXPECT_EQ(app_->provider, "openai");

    // The duration: "+" says nothing, a preset and typing do.
    app_->change_view_mode("ai");
    app_->panel_scroll = 10000;
    a = app_->layout();
    // Remembered because "+" is expected to change the number without touching the status line.
    const std::string before = app_->status;
    press(a.duration_plus);
    ASSERT_TRUE(app_->run_frame());
    // The duration starts at 40, so one press gives 41, and the field's text follows the value.
    EXPECT_EQ(app_->pilot_seconds, 41);
    EXPECT_EQ(app_->duration_field.text, "41");
    EXPECT_EQ(app_->status, before);
    press(a.duration_presets[0]);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->status, "Continuous pilot: first 20 seconds (or whole song if shorter).");
    press(a.duration_field);
    // The press on the field selects its content, so the typed digits replace the 20 left by the
    // preset and are not added to it.
    push(testing::text_input("999"));
    ASSERT_TRUE(app_->run_frame());
    // The text stays as typed while the field has focus, but the value used is already limited to
    // 600. The field corrects its text when it loses focus.
    EXPECT_EQ(app_->duration_field.text, "999");
    EXPECT_EQ(app_->pilot_seconds, 600);
    EXPECT_EQ(app_->status, "Continuous pilot duration: 600 seconds (song length permitting).");
    // "g" while a field has focus types instead of generating.
    push(testing::key_press(SDLK_g));
    // The duration field still has focus from the press above, so the window does not treat this
    // "g" as the shortcut.
    ASSERT_TRUE(app_->run_frame());
    EXPECT_FALSE(app_->generating);
}

// Covers two kinds of stored data that cannot be used as they are: numbers out of range are
// brought into range, while a plan for other chapters is refused as a whole.
TEST_F(StoryWindowObject, RestoringClampsStoredNumbersAndRefusesAPlanOfAnotherSong) {
    const auto listed = seed_two_stories();
    // A hand-edited story file: budget 9, pilot seconds 0.
    const fs::path manifest = listed[1].project / "story.json";
    json record = json::parse(test::read_text(manifest));
    record["image_budget"] = 9;
    record["pilot_seconds"] = 0;
    test::write_text(manifest, record.dump());
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    // A budget of 9 becomes 5, the number of chapters, and 0 pilot seconds become 1. The two
    // number fields must show the limited values too, not the stored ones.
    EXPECT_EQ(app_->image_budget, 5);
    EXPECT_EQ(app_->pilot_seconds, 1);
    EXPECT_EQ(app_->budget_field.text, "5");
    EXPECT_EQ(app_->duration_field.text, "1");

    // A saved plan written for chapters that no longer match is refused and changes nothing.
    StoryStore store(temp_.path() / "stories");
    // A copy, so that the full list can be put back after a chapter has been removed below.
    auto scenes = app_->scenes;
    store.save_world_plan(midi_id_, "song.mid", AUTO_WORLD_PROMPT, "grok", plan_json(), scenes);
    app_->saved_world_plans = store.list_world_plans(midi_id_);
    // Leaves four scenes against the five chapters of the saved plan, which is enough for a
    // refusal.
    app_->scenes.pop_back();
    app_->restore_world_plan(0);
    EXPECT_EQ(app_->status, "Saved world plan does not match this MIDI. Generate another.");
    EXPECT_FALSE(app_->directed_plan.has_value());
    // With the scenes back in place the same call succeeds, so the refusal came from the mismatch
    // and not from the saved file.
    app_->scenes = scenes;
    app_->restore_world_plan(0);
    EXPECT_EQ(app_->status, "Restored AI world 1/1: Night Road");
    app_->restore_world_plan(5);  // outside the list: nothing
    EXPECT_EQ(app_->status, "Restored AI world 1/1: Night Road");
}

// Compares the preview before and after the motion layer is switched on. Decoding runs alongside
// the frames, so the test keeps drawing until frames have arrived.
TEST_F(StoryWindowObject, TheMotionLayerPlaysASavedShotAndIgnoresAStrangeFileName) {
    ARVOLIN_NEEDS_INSTALLED(testing::missing_installed({"/usr/bin/ffmpeg"}));
    make_app("/usr/bin/ffmpeg");
    StoryStore store(temp_.path() / "stories");
    const auto scenes = story_scenes_from_json(message_value_to_json(load_.get("scenes")));
    const fs::path project =
        store.save_image(midi_id_, "song.mid", "glass forest", "grok", 3, scenes, 0, png_bytes(temp_.path(), {200, 40, 40}));
    test::make_test_clip(project, "pilot_40_01.mp4", "640x480", 3.0);
    const fs::path manifest = project / "story.json";
    json record = json::parse(test::read_text(manifest));
    // The key "40:0" joins the pilot length in seconds and the shot index from 0, while the file
    // name counts shots from 1: shot 0 of the 40 s pilot is pilot_40_01.mp4.
    record["pilot_clips"] = {{"40:0", {{"file", "pilot_40_01.mp4"}, {"start", 0.0}, {"duration_s", 6},
                                        {"provider", "grok-video"}, {"pilot_seconds", 40}}}};
    test::write_text(manifest, record.dump());

    commands_.push_back(load_);
    // Position 1.0 lies inside the shot, which starts at 0.0, and the song is paused so that both
    // pictures are taken at the same place.
    commands_.push_back(WindowMessage("state", {{"position", 1.0}, {"playing", false}, {"activity", 0.0}}));
    ASSERT_TRUE(app_->run_frame());
    ASSERT_EQ(app_->selected_story, 0);
    app_->change_view_mode("ai");
    ASSERT_TRUE(app_->run_frame());
    const StoryLayout areas = app_->layout();
    // last_frame() gives a reference to a picture that later frames change, so the still has to be
    // cloned to be compared afterwards.
    const Picture still = app_->last_frame().clone();
    press(areas.layer_motion);
    const auto deadline = std::chrono::steady_clock::now() + testing::PATIENCE;
    do {
        // Frames are drawn until the cache holds at least one decoded frame. The first pass also
        // handles the press that switches the layer on.
        ASSERT_TRUE(app_->run_frame());
        std::this_thread::sleep_for(20ms);
    } while (app_->clip_cache->frame_count() == 0 && std::chrono::steady_clock::now() < deadline);
    ASSERT_GT(app_->clip_cache->frame_count(), 0u) << app_->clip_cache->error().value_or("");
    EXPECT_EQ(app_->clip_cache->path(), (project / "pilot_40_01.mp4").string());
    // One more frame, so that what has been decoded is certain to have had a chance to be drawn.
    ASSERT_TRUE(app_->run_frame());
    int changed = 0;
    const Picture& moving = app_->last_frame();
    // Looks at every fourth pixel in both directions and leaves out 80 pixels at the top and
    // bottom and 10 at the sides, away from the preview's edges.
    for (int y = areas.preview.y + 80; y < areas.preview.bottom() - 80; y += 4) {
        for (int x = areas.preview.x + 10; x < areas.preview.right() - 10; x += 4) {
            const Rgba a = still.pixel(x, y);
            const Rgba b = moving.pixel(x, y);
            // A sample counts when its three channel differences add up to more than 90, so slight
            // changes of shade do not. The 2000 samples asked for below stand for about 32,000
            // pixels, at 16 pixels each.
            changed += std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b) > 90;
        }
    }
    EXPECT_GT(changed, 2000) << "the shot's frames should cover the picture";

    // An entry naming another file is never opened.
    record["pilot_clips"]["40:0"]["file"] = "../../elsewhere.mp4";
    // The edited file takes effect only through the load pushed next, which makes the window list
    // and restore the story again.
    test::write_text(manifest, record.dump());
    commands_.push_back(load_);
    commands_.push_back(WindowMessage("state", {{"position", 1.0}, {"playing", false}, {"activity", 0.0}}));
    // Taken before any frame handles the reload. Both caches are added up, so a decode started
    // early for a following shot would be noticed as well.
    const std::size_t decodes = app_->clip_cache->decodes_started() + app_->next_clip_cache->decodes_started();
    for (int i = 0; i < 5; ++i) ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->clip_cache->decodes_started() + app_->next_clip_cache->decodes_started(), decodes);
    // The cache has also let go of the earlier shot, so the old clip cannot go on playing for the
    // entry that was refused.
    EXPECT_FALSE(app_->clip_cache->path().has_value());
}

// Calls the two actions directly, without buttons, to check the conditions they test before
// starting a job. Neither leaves a job running.
TEST_F(StoryWindowObject, ThePilotRefusesWithoutASavedGrokStory) {
    make_app("/usr/bin/ffmpeg");
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    app_->change_view_mode("ai");
    app_->generate_motion();
    EXPECT_EQ(app_->status, "Save Grok story images first; motion clips use the Grok key.");
    EXPECT_FALSE(app_->clip_generating);
    app_->generate();
    EXPECT_EQ(app_->status, "Write a story prompt before generating images.");
    // The refusal also moves the focus to the prompt, ready for typing.
    EXPECT_TRUE(app_->editor.focused);
}

// Puts messages into the window's queues by hand, in place of the workers. Picture messages carry
// a counter that is compared with the current job's; pilot messages are judged by the song their
// job was started for.
TEST_F(StoryWindowObject, WorkerMessagesCountOnlyWhileTheirJobIsCurrent) {
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    // Pictures: a message with an old counter is dropped, its "done" included.
    app_->generating = true;
    const std::int64_t old = app_->generation;
    // Cancelling moves the counter on, so messages stamped with the old value no longer belong to
    // the current job.
    app_->cancel_image_job();
    app_->generating = true;  // as if a new job had started
    app_->image_messages->put(StoryJobMessage::status(old, "stale text"));
    app_->image_messages->put(StoryJobMessage::done(old));
    // Carries the current counter but bytes that are no picture. It is therefore taken up and
    // reported, unlike the two stale messages before it.
    app_->image_messages->put({app_->generation, "image", StoryImageResult{1, "not a picture"}});
    ASSERT_TRUE(app_->run_frame());
    // Had the stale "done" been accepted, the new job would now appear finished while its worker
    // was still running.
    EXPECT_TRUE(app_->generating);
    EXPECT_FALSE(contains_status("stale text"));
    EXPECT_EQ(app_->status, "Could not decode an AI image; local visuals remain available.");
    EXPECT_TRUE(app_->images.empty());
    app_->image_messages->put(StoryJobMessage::done(app_->generation));
    ASSERT_TRUE(app_->run_frame());
    EXPECT_FALSE(app_->generating);

    // The pilot: its words count only for its own song, its "done" always.
    app_->clip_generating = true;
    // An id of the same kind that differs from the loaded song's, as if the user had changed songs
    // while the pilot was running.
    app_->clip_job_midi_id = std::string(64, 'a');
    app_->clip_messages->put({"status", std::string("other song's shot")});
    app_->clip_messages->put({"saved", 0});
    app_->clip_messages->put({"done", std::monostate{}});
    ASSERT_TRUE(app_->run_frame());
    EXPECT_FALSE(contains_status("other song's shot"));
    EXPECT_FALSE(contains_status("Motion shot 1 saved."));
    EXPECT_FALSE(app_->clip_generating);
    app_->clip_job_midi_id = midi_id_;
    app_->clip_messages->put({"status", std::string("Shot 2 of 7 submitted")});
    // The message carries the shot index from 0 and the status text counts from 1, so 1 is shown
    // as shot 2.
    app_->clip_messages->put({"saved", 1});
    ASSERT_TRUE(app_->run_frame());
    EXPECT_TRUE(contains_status("Shot 2 of 7 submitted"));
    EXPECT_EQ(app_->status, "Motion shot 2 saved.");
    // While the pilot runs no pictures start, whatever song is loaded.
    app_->clip_generating = true;
    // A prompt is set so that an empty one cannot be the reason for the refusal.
    app_->editor.set_text("a prompt");
    app_->generate();
    EXPECT_FALSE(app_->generating);
}

// A JPEG of one colour, as a service might send it.
std::string jpeg_bytes(const fs::path& folder, Rgb color) {
    // Goes through an SDL surface because the picture has to be a JPEG, while png_bytes can only
    // make PNG data. The surface is freed once the file is written, before the bytes are read
    // back.
    SDL_Surface* surface = SDL_CreateRGBSurfaceWithFormat(0, 96, 54, 32, SDL_PIXELFORMAT_RGB888);
    EXPECT_NE(surface, nullptr);
    SDL_FillRect(surface, nullptr, SDL_MapRGB(surface->format, static_cast<Uint8>(color.r),
                                              static_cast<Uint8>(color.g), static_cast<Uint8>(color.b)));
    const fs::path path = folder / "picture.jpg";
    EXPECT_EQ(IMG_SaveJPG(surface, path.c_str(), 90), 0) << IMG_GetError();
    SDL_FreeSurface(surface);
    return test::read_text(path);
}

// A JPEG cut short decodes, in part, into grey: it counts as a picture that could not be decoded,
// and is neither shown nor kept; a whole one beside it is.
TEST_F(StoryWindowObject, APictureCutShortIsNeitherShownNorStored) {
    const std::string whole = jpeg_bytes(temp_.path(), {230, 30, 30});
    ASSERT_GT(whole.size(), 200u);
    // One cut loses half the data. The other loses just the last two bytes, the end marker that
    // closes a JPEG, so even a file with all its picture data counts as incomplete without it.
    for (const std::size_t cut : {whole.size() / 2, whole.size() - 2}) {
        EXPECT_FALSE(picture_data_complete(whole.substr(0, cut))) << cut << " of " << whole.size() << " bytes";
    }
    EXPECT_TRUE(picture_data_complete(whole));
    EXPECT_TRUE(picture_data_complete(whole + "trailing bytes after the end"));

    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    app_->change_view_mode("ai");
    app_->editor.set_text("A lantern city under the sea");
    // Stands in for a running job, so that the messages put below with the current counter are
    // accepted.
    app_->generating = true;
    app_->image_messages->put({app_->generation, "image", StoryImageResult{0, whole}});
    // The broken picture is meant for chapter 2 and the whole one for chapter 0, so the files and
    // the images list show which of them was kept.
    app_->image_messages->put({app_->generation, "image", StoryImageResult{2, whole.substr(0, whole.size() / 2)}});
    app_->image_messages->put(StoryJobMessage::done(app_->generation));
    // The saved picture's story file is written on the store worker; the job ends behind it.
    ASSERT_TRUE(testing::eventually([&] { return app_->run_frame() && !app_->generating; }));
    EXPECT_TRUE(contains_status("Could not decode an AI image; local visuals remain available."));
    // The closing text replaces whatever came before and gives the number of failures, so that the
    // loss is still visible once the job is over.
    EXPECT_EQ(app_->status, "1 AI image(s) could not be decoded and are not shown; local visuals remain available.");
    ASSERT_EQ(app_->images.size(), 1u);
    EXPECT_EQ(app_->images[0].first, 0);
    ASSERT_EQ(app_->saved_stories.size(), 1u);
    const fs::path project = app_->saved_stories[0].project;
    EXPECT_TRUE(fs::exists(project / "chapter_01.jpg"));
    // All three endings are checked, since the stored name follows the kind of picture and the
    // broken one must leave no file under any of them.
    for (const char* name : {"chapter_03.jpg", "chapter_03.png", "chapter_03.webp"}) {
        EXPECT_FALSE(fs::exists(project / name)) << name;
    }
}

// A position a hair below zero (as after Stop and Play) shows as 0.0 in the preview's time strip,
// never as -0.0.
TEST_F(StoryWindowObject, TimesNeverShowAMinusZero) {
    struct Case {
        double value;
        int decimals;
        const char* text;
    };
    // A sign is dropped only when every digit shown is zero: -0.04 gives "0.0" but -0.06 rounds to
    // "-0.1". 12.25 lies exactly between two results and goes to the even digit, "12.2".
    const Case cases[] = {{-0.0, 1, "0.0"},  {-0.04, 1, "0.0"}, {0.04, 1, "0.0"},   {-0.06, 1, "-0.1"},
                          {-3.5, 1, "-3.5"}, {12.25, 1, "12.2"}, {-1e-9, 3, "0.000"}, {-0.004, 2, "0.00"}};
    for (const Case& c : cases) EXPECT_EQ(fixed_text(c.value, c.decimals), c.text) << c.value;

    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    for (const char* mode : {"world", "ai"}) {
        SCOPED_TRACE(mode);
        app_->change_view_mode(mode);
        // Declared inside the mode loop, so each mode is compared with its own picture at 0.0 and
        // not with that of the other mode.
        std::optional<Picture> at_zero;
        for (const double position : {0.0, -0.0, -0.04}) {
            commands_.push_back(WindowMessage("state", {{"position", position}, {"playing", false}, {"activity", 0.0}}));
            ASSERT_TRUE(app_->run_frame());
            ASSERT_TRUE(app_->run_frame());
            // The first position, 0.0, supplies the reference picture. Only -0.0 and -0.04 are
            // compared with it.
            if (!at_zero) {
                at_zero = app_->last_frame().clone();
                continue;
            }
            // The preview's time strip (the world above it moves with the clock of its own).
            const Rect preview = app_->layout().preview;
            // The strip starts 65 pixels above the preview's bottom and is 50 high, so it ends 15
            // above it; 12 pixels are left out on either side.
            const Rect strip{preview.x + 12, preview.bottom() - 65, preview.w - 24, 50};
            const Picture& shown = app_->last_frame();
            int differing = 0;
            for (int y = strip.y; y < strip.bottom(); ++y) {
                for (int x = strip.x; x < strip.right(); ++x) differing += !(shown.pixel(x, y) == at_zero->pixel(x, y));
            }
            EXPECT_EQ(differing, 0) << "position " << position;
        }
    }
}

// One saved story for the song with a red picture for chapter 0; returns its folder.
fs::path seed_story(const fs::path& root, const WindowMessage& load, const std::string& midi_id, const fs::path& work,
                    const std::string& prompt = "glass forest") {
    StoryStore store(root);
    const auto scenes = story_scenes_from_json(message_value_to_json(load.get("scenes")));
    // Budget 3 and provider "grok" are fixed here, and tests that call this rely on them. The
    // picture is stored as chapter_01.png.
    return store.save_image(midi_id, "song.mid", prompt, "grok", 3, scenes, 0, png_bytes(work, {200, 40, 40}));
}

// Edits keep the stored key order.
using ordered = arvolin::OrderedJson;
// Reads the whole story.json, lets the caller change it and writes it back, past the store's own
// checks. This is how the tests produce files the store itself would not write.
void edit_story(const fs::path& project, const std::function<void(ordered&)>& change) {
    ordered record = ordered::parse(test::read_text(project / "story.json"));
    change(record);
    test::write_text(project / "story.json", record.dump());
}

// Every stored field with a wrong type: the window restores what it can, keeps running and draws
// every mode with both playback layers on.
TEST_F(StoryWindowObject, WronglyTypedStoredFieldsNeverEndTheWindow) {
    make_app("/nonexistent/ffmpeg");  // a known ffmpeg path lets the motion layer read the entries
    struct Case {
        const char* field;
        const char* value;
        bool listed;  // the story still lists (and is restored)
    };
    const Case cases[] = {
        {"pilot_clips", R"({"40:0": {"file": 5}})", true},
        {"pilot_clips", R"({"40:0": {"file": null, "start": "x"}, "40:1": 3})", true},
        {"pilot_clips", R"("forty")", true},
        {"clips", R"({"0": {"file": null}})", true},
        {"clips", R"({"0": {"file": "chapter_01.mp4", "duration_s": "long"}})", true},
        {"clips", R"([{"file": "chapter_01.mp4"}])", true},
        {"images", R"({"0": 5, "1": null})", true},
        {"images", R"(["chapter_01.png"])", true},
        {"pilot_pending", R"({"40:0": {"id": 1}})", true},
        {"pilot_seconds", R"("forty")", true},
        {"image_budget", R"(null)", true},
        {"scenes", R"({"0": 1})", true},
        {"updated_ns", R"("soon")", true},
        {"prompt", R"(5)", false},
        {"provider", R"(["grok"])", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " = " + c.value);
        // A new folder for every case, so that a damaged story from one case is not listed or
        // restored in the next.
        test::TempFolder work;
        const fs::path root = work.path() / "stories";
        app_.reset();
        // Built here and not with make_app, which would use the fixture's folder instead of this
        // case's.
        app_ = test::story_window_fed_by(commands_, root, "/nonexistent/ffmpeg");
        const fs::path project = seed_story(root, load_, midi_id_, work.path());
        // Replaces one field and leaves the rest of the story valid, so a failure points at the
        // field named in the trace.
        edit_story(project, [&](ordered& record) { record[c.field] = ordered::parse(c.value); });
        commands_.push_back(load_);
        commands_.push_back(WindowMessage("state", {{"position", 1.0}, {"playing", true}, {"activity", 0.5}}));
        ASSERT_TRUE(app_->run_frame());
        // A story whose prompt or provider is not text is left out of the list. With the other
        // fields damaged it is still listed.
        EXPECT_EQ(app_->saved_stories.size(), c.listed ? 1u : 0u);
        app_->change_view_mode("ai");
        ASSERT_TRUE(app_->run_frame());
        press(app_->layout().layer_motion);
        ASSERT_TRUE(app_->run_frame());
        EXPECT_TRUE(app_->show_story_motion);
        if (c.listed) app_->restore_story(0);  // again, now with the motion layer on
        // Each mode is entered and drawn with the restored data, and "ai" comes a second time to
        // cover coming back to it.
        for (const char* mode : {"ai", "directed", "world", "ai"}) {
            app_->change_view_mode(mode);
            ASSERT_TRUE(app_->run_frame()) << mode;
            EXPECT_EQ(app_->last_frame().width(), STORY_WINDOW.width);
        }
        EXPECT_TRUE(app_->running);
    }
}

// A story.json or world_plan.json with an unknown key nested 100,000 deep is passed over; the
// window goes on.
TEST_F(StoryWindowObject, DeeplyNestedStoryFilesAreSkipped) {
    const fs::path project = seed_story(temp_.path() / "stories", load_, midi_id_, temp_.path());
    StoryStore store(temp_.path() / "stories");
    const auto scenes = story_scenes_from_json(message_value_to_json(load_.get("scenes")));
    const fs::path plan = store.save_world_plan(midi_id_, "song.mid", AUTO_WORLD_PROMPT, "grok", plan_json(), scenes);
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    for (const fs::path& file : {project / "story.json", plan / "world_plan.json"}) {
        std::string text = test::read_text(file);
        // The last closing brace ends the outermost object. The text is cut there, the new key is
        // added and the brace is put back: {"a":1} becomes {"a":1, "unknown": [[...]]}.
        text = text.substr(0, text.rfind('}')) + ", \"unknown\": " + deep + "}";
        test::write_text(file, text);
    }
    // The song is loaded once in each mode, so a file that is passed over is met from every mode's
    // way of restoring.
    for (const char* mode : {"world", "ai", "directed"}) {
        app_->change_view_mode(mode);
        commands_.push_back(load_);
        ASSERT_TRUE(app_->run_frame()) << mode;
        EXPECT_TRUE(app_->saved_stories.empty());
        EXPECT_TRUE(app_->saved_world_plans.empty());
    }
    // "directed" was the last mode, and this is its text for having no saved plan, not an error
    // about the file.
    EXPECT_EQ(app_->status, "Configure a key in AI Agents, then generate the World Narrative.");
}

// Bytes this thread has read through system calls so far.
std::uint64_t bytes_read_by_this_thread() {
    // Linux counts here what this one thread has read, including data served from the page cache.
    // A file the store worker has just read or written would therefore still show up if the
    // window's thread read it.
    std::ifstream io("/proc/thread-self/io");
    std::string name;
    std::uint64_t value = 0;
    while (io >> name >> value) {
        // The file holds pairs such as "rchar: 1234", so the name is compared with its colon.
        if (name == "rchar:") return value;
    }
    ADD_FAILURE() << "/proc/thread-self/io tells no rchar";
    return 0;
}

// A budget change and a saved picture read and write the story file on the store worker: the
// window's thread reads none of a 900 kB story.json, and the listing made after the writes
// reaches the window all the same.
TEST_F(StoryWindowObject, StoryFilesAreReadAndWrittenOffTheWindowThread) {
    const fs::path project = seed_story(temp_.path() / "stories", load_, midi_id_, temp_.path());
    // The padding makes one reading of the file stand out against the small reads a frame may do.
    // It stays under the size limit, so the store still accepts the file.
    edit_story(project, [](ordered& record) { record["notes"] = std::string(900000, 'n'); });
    const std::uintmax_t size = fs::file_size(project / "story.json");
    ASSERT_LT(size, MAX_STORY_FILE_BYTES);
    app_->change_view_mode("ai");
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    ASSERT_EQ(app_->selected_story, 0);
    ASSERT_EQ(app_->image_budget, 3);
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(app_->run_frame());  // drawn once with every font

    // A budget change, then a picture of the current job, its progress text and its end.
    const auto change_and_save = [&](int budget, int chapter) {
        app_->update_image_budget(budget);
        // The new budget is reported at once, before the store worker has written it.
        EXPECT_EQ(app_->status, "AI budget: " + std::to_string(budget) + " image(s) across 5 chapters.");
        // The test plays the picture worker: it marks a job as running and then sends the picture,
        // a progress text and the end in the order a worker would.
        app_->generating = true;
        app_->image_messages->put(
            {app_->generation, "image", StoryImageResult{chapter, png_bytes(temp_.path(), {40, 40, 220})}});
        app_->image_messages->put(StoryJobMessage::status(app_->generation, "Image 1/1 ready"));
        app_->image_messages->put(StoryJobMessage::done(app_->generation));
        // generating turns false only when the end message is handled, and that waits for the
        // save, so the file can be read as soon as this returns.
        return testing::eventually([&] { return app_->run_frame() && !app_->generating; });
    };
    // The first round draws every text once (the fonts read their glyphs as they are first drawn).
    ASSERT_TRUE(change_and_save(2, 1));
    const std::uint64_t before = bytes_read_by_this_thread();
    ASSERT_TRUE(change_and_save(4, 3));
    const std::uint64_t read = bytes_read_by_this_thread() - before;
    // A quarter of the file is about 225 kB, so a single full reading on this thread would go over
    // it. The allowance covers small reads such as the one png_bytes does here itself.
    EXPECT_LT(read, size / 4) << "the window's thread read " << read << " bytes";

    const ordered record = ordered::parse(test::read_text(project / "story.json"));
    EXPECT_EQ(record["image_budget"], 4);
    // Keys are chapter indexes and file names count from 1. The first round saved chapter 1 and
    // the second chapter 3, and together with the seeded chapter 0 that makes three pictures.
    EXPECT_EQ(record["images"]["1"], "chapter_02.png");
    EXPECT_EQ(record["images"]["3"], "chapter_04.png");
    // A field the window does not know must survive both rounds of rewriting in full.
    EXPECT_EQ(record["notes"].get<std::string>().size(), 900000u);
    ASSERT_EQ(app_->saved_stories.size(), 1u);
    EXPECT_EQ(app_->saved_stories[0].manifest.image_budget, 4);
    EXPECT_EQ(app_->saved_stories[0].manifest.images.size(), 3u);
    EXPECT_EQ(app_->selected_story, 0);
    EXPECT_EQ(app_->images.size(), 3u);
    // The job's words keep their order behind the save.
    ASSERT_GE(app_->status_history.size(), 2u);
    // The progress text was sent after the picture but arrives while the save is still under way.
    // It is held back until the save has been reported, which is why it comes last.
    EXPECT_EQ(app_->status_history[app_->status_history.size() - 2], "Chapter 4 saved locally. 3 image(s) ready for replay.");
    EXPECT_EQ(app_->status, "Image 1/1 ready");
}

// A story.json of 50,000 "images" keys (1.2 MB, over the size limit): the load names it in the
// status line, a budget change and a saved picture refuse it with a plain sentence, and the file
// and its folder stay as they were.
TEST_F(StoryWindowObject, AStoryFileOverTheSizeLimitIsNamedAndKept) {
    const fs::path project = seed_story(temp_.path() / "stories", load_, midi_id_, temp_.path());
    edit_story(project, [](ordered& record) {
        ordered images = ordered::object();
        // Counts down from 49999 to 0. An entry such as "49999":"chapter_01.png" with its comma
        // takes 25 bytes, and 50,000 of them give roughly 1.2 MB.
        for (int i = 50000; i-- > 0;) images[std::to_string(i)] = "chapter_01.png";
        record["images"] = std::move(images);
    });
    const fs::path manifest = project / "story.json";
    const std::uintmax_t size = fs::file_size(manifest);
    ASSERT_GT(size, MAX_STORY_FILE_BYTES);
    const std::string before = test::read_text(manifest);
    char megabytes[32];
    // Formats the size as the window's messages do, in millions of bytes with one decimal, so the
    // expected texts below follow the actual file.
    std::snprintf(megabytes, sizeof megabytes, "%.1f MB", static_cast<double>(size) / 1e6);

    app_->change_view_mode("ai");
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_TRUE(app_->saved_stories.empty());
    EXPECT_EQ(app_->status, "Skipped a saved story file of " + std::string(megabytes) + " (larger than 1 MB): " +
                                manifest.string());

    // The same prompt as the seeded story, so the budget change and the picture are meant for the
    // story whose file is too large.
    app_->editor.set_text("glass forest");
    app_->update_image_budget(2);
    // The refusal comes from the store worker, so frames are run until its text shows up. The
    // plain budget message may be seen first.
    ASSERT_TRUE(testing::eventually([&] {
        return app_->run_frame() && app_->status == "Budget changed; could not update saved story.";
    })) << app_->status;
    app_->generating = true;
    app_->image_messages->put({app_->generation, "image", StoryImageResult{1, png_bytes(temp_.path(), {40, 40, 220})}});
    const std::string refused = "Image ready, but could not save it: The saved story file of " + std::string(megabytes) +
                                " is larger than 1 MB.";
    ASSERT_TRUE(testing::eventually([&] { return app_->run_frame() && app_->status == refused; })) << app_->status;
    EXPECT_EQ(app_->images.size(), 1u);  // shown all the same
    EXPECT_EQ(test::read_text(manifest), before);
    // The picture file must not be left behind when the story file that should name it cannot be
    // updated.
    EXPECT_FALSE(fs::exists(project / "chapter_02.png"));
    EXPECT_TRUE(app_->running);
}

// The stored length, 10 s, has no saved shots, while 8 s and 9 s have two each. The restore is
// expected to settle on 9, so that there is something to play.
TEST_F(StoryWindowObject, ARestoreAfterAFailedPilotShowsALengthWithSavedShots) {
    ARVOLIN_NEEDS_INSTALLED(testing::missing_installed({"/usr/bin/ffmpeg"}));
    make_app("/usr/bin/ffmpeg");
    const fs::path project = seed_story(temp_.path() / "stories", load_, midi_id_, temp_.path());
    // Of the four entries written below, this is the one whose file really exists. It is the
    // opening shot of the 9 s pilot.
    test::make_test_clip(project, "pilot_09_01.mp4", "640x480", 2.0);
    edit_story(project, [](ordered& record) {
        // 8 s and 9 s pilots were saved; a 10 s run failed after storing its length.
        record["pilot_seconds"] = 10;
        record["pilot_pending"] = {{"10:0", "req-1"}};
        record["pilot_clips"] = ordered::object();
        for (int seconds : {8, 9}) {
            for (int shot : {0, 1}) {
                // Makes the keys 8:0, 8:1, 9:0 and 9:1. Shot 0 starts at 0 s and shot 1 at 7.5 s,
                // and the file names come from the same helper the program uses.
                record["pilot_clips"][pilot_shot_key(seconds, shot)] = {
                    {"file", pilot_clip_file_name(seconds, shot)}, {"start", shot * 7.5}, {"duration_s", shot ? 1 : 8},
                    {"provider", "video"}, {"pilot_seconds", seconds}};
            }
        }
    });
    // Switched on before the load, so that the restore leads straight to decoding and the cache's
    // path can be checked after one frame.
    app_->show_story_motion = true;
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    EXPECT_EQ(app_->pilot_seconds, 9);
    EXPECT_EQ(app_->duration_field.text, "9");
    // The count takes in the shots of both lengths, not just those of the length shown.
    EXPECT_EQ(app_->status, "Restored story 1/1: 1 image(s), 4 pilot shot(s).");
    // The opening shot of that length is what the motion layer decodes.
    EXPECT_EQ(app_->clip_cache->path(), (project / "pilot_09_01.mp4").string());
}

// Pilot entries the story reader drops (not records) are neither counted as saved shots nor
// skipped as made: the window sees the shots the pilot itself sees.
TEST_F(StoryWindowObject, PilotEntriesThatAreNoRecordsAreNeitherCountedNorTakenAsMade) {
    const fs::path project = seed_story(temp_.path() / "stories", load_, midi_id_, temp_.path());
    edit_story(project, [](ordered& record) {
        record["pilot_seconds"] = 40;
        // One proper record, followed by a number, a bare file name and a null. Only the first may
        // count as a saved shot.
        record["pilot_clips"] = {{"40:0", {{"file", pilot_clip_file_name(40, 0)}, {"start", 0.0}, {"duration_s", 8},
                                           {"provider", "video"}, {"pilot_seconds", 40}}},
                                 {"40:1", 3},
                                 {"40:2", pilot_clip_file_name(40, 2)},
                                 {"40:3", nullptr}};
    });
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    ASSERT_EQ(app_->selected_story, 0);
    EXPECT_EQ(app_->status, "Restored story 1/1: 1 image(s), 1 pilot shot(s).");

    const StoryManifest& manifest = app_->saved_stories[0].manifest;
    const ShotPlan plan = continuous_plan(app_->scenes.back().end, 40);
    // Makes sure that shots 0 to 3, the ones with entries, are all part of the plan; otherwise the
    // count below would prove little.
    ASSERT_GT(plan.size(), 4u);
    std::vector<int> wanted;
    for (const PilotShot& shot : app_->motion_targets()) {
        wanted.push_back(shot.index);
        EXPECT_FALSE(manifest.pilot.pilot_clips.count(pilot_shot_key(40, shot.index)));
    }
    // Every shot but number 0 is still to be made, including 1, 2 and 3 whose entries are not
    // records.
    ASSERT_EQ(wanted.size(), plan.size() - 1);
    EXPECT_EQ(wanted.front(), 1);
}

// The stored order decides which picture is shown when two are equally near, so it must survive
// reading. The second half checks that a file named many times is decoded once.
TEST_F(StoryWindowObject, RestoredPicturesKeepTheirStoredOrderAndEachFileIsDecodedOnce) {
    const fs::path project = seed_story(temp_.path() / "stories", load_, midi_id_, temp_.path());
    // Written by hand because seed_story saves a picture for chapter 0 only. It is blue, to be
    // told from the red one.
    test::write_text(project / "chapter_05.png", png_bytes(temp_.path(), {40, 40, 220}));
    edit_story(project, [](ordered& record) {
        // Chapter 4 stored first; chapters 0 and 4 are equally near chapter 2, so it shows chapter 4's.
        record["images"] = {{"4", "chapter_05.png"}, {"0", "chapter_01.png"}};
    });
    const auto scenes = story_scenes_from_json(message_value_to_json(load_.get("scenes")));
    app_->change_view_mode("ai");
    commands_.push_back(load_);
    // 0.2 s into chapter 2, which has no picture of its own and lies two chapters away from both 0
    // and 4.
    commands_.push_back(WindowMessage("state", {{"position", scenes[2].start + 0.2}, {"playing", false}, {"activity", 0.0}}));
    ASSERT_TRUE(app_->run_frame());
    ASSERT_EQ(app_->images.size(), 2u);
    EXPECT_EQ(app_->images[0].first, 4);
    EXPECT_EQ(app_->images[1].first, 0);
    ASSERT_TRUE(app_->run_frame());
    const StoryLayout areas = app_->layout();
    const Rgba middle = app_->last_frame().pixel(areas.preview.center_x(), areas.preview.center_y());
    // Blue means chapter 4's picture was chosen. Red would mean the entries had been sorted by
    // number.
    EXPECT_GT(middle.b, 150);
    EXPECT_LT(middle.r, 100);

    // Ten entries naming one picture: only chapters 0 to 4 are read, and the file is decoded once.
    edit_story(project, [](ordered& record) {
        record["images"] = ordered::object();
        for (int i = 0; i < 10; ++i) record["images"][std::to_string(i)] = "chapter_01.png";
    });
    // The counter runs for the life of the window, so the difference is checked and not the total.
    const std::size_t before = app_->stored_pictures_decoded;
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    // Entries 5 to 9 name chapters the song does not have and are passed over, which leaves five
    // of the ten.
    EXPECT_EQ(app_->images.size(), 5u);
    EXPECT_EQ(app_->stored_pictures_decoded, before + 1);
    EXPECT_EQ(app_->status, "Restored story 1/1: 5 image(s), 0 pilot shot(s).");
}

// The service answers properly, but what it sends is no picture. The job itself then ends without
// an error, so the window has to report the failures on its own.
TEST_F(StoryWindowObject, AJobWhosePicturesAllFailToDecodeSaysSo) {
    auto& shared = test::shared_standin();
    const json broken = {{"status", 200}, {"json", {{"data", json::array({{{"b64_json", base64_encode("not a picture")}}})}}}};
    // The route holds one answer, yet all three requests of the default budget get it, as the
    // count in the last status shows.
    shared.standin.set_routes({{"POST /v1/images/generations", json::array({broken})}});
    commands_.push_back(load_);
    ASSERT_TRUE(app_->run_frame());
    app_->change_view_mode("ai");
    app_->key_field.values["grok"] = "made-up-test-key";
    app_->editor.set_text("A lantern city under the sea");
    app_->generate();
    ASSERT_TRUE(app_->generating);
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (app_->generating && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(app_->run_frame());
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(app_->generating);
    EXPECT_TRUE(app_->images.empty());
    // The worker's own closing text is still in the history. The window puts the number of failed
    // pictures after it, so that the success message is not the last word.
    EXPECT_TRUE(contains_status("AI story ready. Scenes follow the MIDI playhead."));
    EXPECT_EQ(app_->status, "3 AI image(s) could not be decoded and are not shown; local visuals remain available.");
}

}  // namespace
}  // namespace arvolin
