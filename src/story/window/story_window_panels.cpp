// The control panel of the three view modes: what is drawn where, and what a press does.
#include "story/window/story_window_app.h"

#include <algorithm>
#include <cstdio>

#include "engine/palette.h"
#include "render/drawing_kit.h"
#include "engine/utf8.h"

namespace arvolin {

namespace {

// Upper-cases the first letter of each word and lower-cases the rest, for the setting buttons:
// "NEON city" becomes "Neon City". Only whitespace starts a new word, so "low-poly" becomes
// "Low-poly". An empty text comes back empty.
std::string title_case(const std::string& text) {
    std::string out = text;
    bool start = true;
    for (char& c : out) {
        // The character functions are undefined for a negative char, which a byte of 128 or more
        // can be where char is signed, so each byte goes through unsigned char first.
        const unsigned char u = static_cast<unsigned char>(c);
        if (std::isspace(u)) {
            start = true;
        } else {
            c = static_cast<char>(start ? std::toupper(u) : std::tolower(u));
            start = false;
        }
    }
    return out;
}

// The order is shared with the `settings` rectangles and with the `values` array in
// draw_panel_directed; a change in one place alone would put a name beside another setting's
// value. The lower-case names are also what change_chapter_setting receives.
constexpr const char* SETTING_NAMES[5] = {"biome", "palette", "terrain", "atmosphere", "event"};
// The index is the value kept in `response`, so its default of 1 is "Balanced".
constexpr const char* RESPONSES[3] = {"Calm", "Balanced", "Vivid"};

}  // namespace

// ---- presses --------------------------------------------------------------------------------

void StoryWindowApp::press_world(int x, int y, const StoryLayout& a) {
    // A press outside the viewport does nothing here, even where a button's rectangle reaches past
    // it.
    if (!a.viewport.contains(x, y)) return;
    for (int i = 0; i < 3; ++i) {
        if (a.response[i].contains(x, y)) {
            response = i;
            set_status(std::string("World response: ") + RESPONSES[i] + ".");
            return;
        }
    }
    if (a.camera.contains(x, y)) {
        // The flag is flipped first, so the status names the new state.
        camera_motion = !camera_motion;
        set_status(camera_motion ? "Camera travel on." : "Camera travel off.");
    }
}

// Tests the rectangles of the directed panel in turn and acts on the first that holds the point.
// The result is false on every path, unlike press_ai, which returns true for Clear.
bool StoryWindowApp::press_directed(int x, int y, const StoryLayout& a) {
    static const char* PROVIDERS[2] = {"grok", "openai"};
    for (int i = 0; i < 2; ++i) {
        if (a.dir_provider[i].contains(x, y)) {
            change_provider(PROVIDERS[i]);
            return false;
        }
    }
    if (a.dir_generate.contains(x, y)) {
        // Drawing the button as disabled does not stop a press from arriving, so a running plan
        // job is tested again here. The press still ends at this button.
        if (plan_busy) return false;
        // Edited text is sent only when a plan exists and its narrative was changed; otherwise the
        // call has no argument and starts from the MIDI. The caption in draw_panel_directed is
        // chosen from the same two flags, so change both places together.
        if (directed_plan && narrative_dirty) generate_directed(narrative_editor.text_utf8());
        else generate_directed();
        return false;
    }
    if (directed_plan) {
        // There are five card rectangles but perhaps fewer scenes: with three scenes only cards 0
        // to 2 are tested, as only those are drawn. Without a plan neither cards nor settings
        // react.
        for (int i = 0; i < static_cast<int>(std::min<std::size_t>(5, scenes.size())); ++i) {
            if (a.cards[i].contains(x, y)) {
                selected_world_chapter = i;
                set_status("Editing chapter " + std::to_string(i + 1) + ".");
                return false;
            }
        }
        for (int i = 0; i < 5; ++i) {
            if (a.settings[i].contains(x, y)) {
                change_chapter_setting(SETTING_NAMES[i]);
                return false;
            }
        }
    }
    if (a.plan_prev.contains(x, y)) {
        restore_world_plan(selected_world_plan - 1);
    } else if (a.plan_next.contains(x, y)) {
        // With no plan selected the index is -1, so this asks for index 0, the first in the list.
        restore_world_plan(selected_world_plan + 1);
    } else if (a.plan_folder.contains(x, y) && !midi_id.empty()) {
        open_midi_folder("Saved worlds: ");
    }
    return false;
}

// Works through the AI panel's controls and acts on the press. True is returned only for Clear,
// the one control here that gives the prompt editor the focus.
bool StoryWindowApp::press_ai(int x, int y, const StoryLayout& a) {
    if (a.clear.contains(x, y)) {
        // An already empty prompt is not reported as changed, so the status line stays as it was;
        // the editor takes the focus either way.
        if (!editor.text.empty()) {
            editor.clear();
            prompt_changed("Story prompt cleared.");
        }
        editor.focused = true;
        // The key field gives up its focus so that two text fields are not focused at once.
        key_field.focused = false;
        // Drops any repeat still due from a held Backspace, so it does not carry over into the
        // newly focused editor.
        backspace_next.reset();
        return true;
    }
    static const char* PROVIDERS[2] = {"grok", "openai"};
    for (int i = 0; i < 2; ++i) {
        if (a.ai_provider[i].contains(x, y)) {
            change_provider(PROVIDERS[i]);
            return false;
        }
    }
    if (a.generate.contains(x, y)) {
        generate();
    } else if (a.pilot.contains(x, y)) {
        generate_motion();
    } else if (a.story_prev.contains(x, y)) {
        restore_story(selected_story - 1);
    } else if (a.story_next.contains(x, y)) {
        restore_story(selected_story + 1);
    } else if (a.story_folder.contains(x, y)) {
        if (!midi_id.empty()) open_midi_folder("Saved stories: ");
    } else if (a.budget_minus.contains(x, y)) {
        // The budget is not clamped here, unlike the duration below: at 1 this passes 0, and the
        // plus button at 5 passes 6. update_image_budget therefore has to cope with values just
        // outside 1 to 5.
        update_image_budget(image_budget - 1LL);
    } else if (a.budget_plus.contains(x, y)) {
        update_image_budget(image_budget + 1LL);
    } else if (a.duration_minus.contains(x, y)) {
        // The limits 1 and 600 are those given to `duration_field` in the class; keep them equal.
        pilot_seconds = std::max(1, pilot_seconds - 1);
        // The field must follow every change made by a button. If `pilot_seconds` went from 40 to
        // 41 while the field still held 40, the next event in number_fields_take would see a
        // difference and set it back to 40.
        duration_field.set(pilot_seconds);
    } else if (a.duration_plus.contains(x, y)) {
        pilot_seconds = std::min(600, pilot_seconds + 1);
        duration_field.set(pilot_seconds);
    } else {
        // These values are listed again in draw_panel_ai, which writes the labels and lights the
        // matching preset. Both lists must stay in the same order as the rectangles.
        static const int DURATIONS[3] = {20, 40, 60};
        static const int BUDGETS[3] = {1, 3, 5};
        for (int i = 0; i < 3; ++i) {
            if (a.duration_presets[i].contains(x, y)) {
                pilot_seconds = DURATIONS[i];
                duration_field.set(pilot_seconds);
                set_status("Continuous pilot: first " + std::to_string(pilot_seconds) +
                           " seconds (or whole song if shorter).");
            } else if (a.budget_presets[i].contains(x, y)) {
                update_image_budget(BUDGETS[i]);
            }
        }
    }
    return false;
}

// Hands the event to both number fields, then compares their values with the window's state. Only
// a difference has an effect, so events that leave the numbers alone do not overwrite the status
// line.
void StoryWindowApp::number_fields_take(const SDL_Event& event) {
    budget_field.handle(event);
    duration_field.handle(event);
    const int budget = budget_field.value();
    const int seconds = duration_field.value();
    // A typed budget takes the same route as the budget buttons, while the duration is stored
    // directly below.
    if (budget != image_budget) update_image_budget(budget);
    if (seconds != pilot_seconds) {
        pilot_seconds = seconds;
        set_status("Continuous pilot duration: " + std::to_string(seconds) + " seconds (song length permitting).");
    }
}

// ---- drawing --------------------------------------------------------------------------------

void StoryWindowApp::draw_panel_world(Picture& frame, const StoryLayout& a, SDL_Point mouse) {
    const int x = a.x;
    const int y = a.viewport.y;
    draw_panel_text(frame, fonts_.body, "VORA RIDADIR", x, y + 18, TEXT_COLOR);
    static const char* LINES[4] = {"Bass notes raise the ridges and terrain.", "C5+ and high accents launch fireworks.",
                                   "Strong low notes send ground shockwaves.", "Seek or pause to explore any moment."};
    for (int i = 0; i < 4; ++i) draw_panel_text(frame, fonts_.tiny, LINES[i], x, y + 58 + 24 * i, MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "WORLD RESPONSE", x, y + 163, MUTED_TEXT_COLOR);
    for (int i = 0; i < 3; ++i) button(frame, a.response[i], RESPONSES[i], mouse, response == i);
    draw_panel_text(frame, fonts_.tiny, "CAMERA TRAVEL", x, y + 265, MUTED_TEXT_COLOR);
    button(frame, a.camera, camera_motion ? "On" : "Off", mouse, camera_motion);
    draw_panel_text(frame, fonts_.tiny, "Runs locally without an API key or charges.", x, y + 363, MUTED_TEXT_COLOR);
}

// Draws the directed panel from `base`, which is the viewport's top less the scroll: with a top of
// 100 and a scroll of 60, the heading lands at y = 60. The labels' offsets are fixed numbers here
// while the buttons come from layout(), so moving a section means changing both.
void StoryWindowApp::draw_panel_directed(Picture& frame, const StoryLayout& a, SDL_Point mouse,
                                         const PreviewMoment& moment) {
    const int x = a.x;
    const int b = a.base;
    // Text starts 18 pixels inside the panel, so this width ends it 28 pixels before the right
    // edge.
    const int wrap = a.panel.w - 46;
    draw_panel_text(frame, fonts_.body, "MIDI DIRECTED STORY", x, b + 20, TEXT_COLOR);
    wrapped_text(frame, "Five sections of this MIDI guide the story and world.", fonts_.tiny, MUTED_TEXT_COLOR, x, b + 51,
                 wrap, 2);
    draw_panel_text(frame, fonts_.tiny, "TEXT PROVIDER", x, b + 79, MUTED_TEXT_COLOR);
    button(frame, a.dir_provider[0], "Grok", mouse, provider == "grok");
    button(frame, a.dir_provider[1], "OpenAI", mouse, provider == "openai");
    draw_panel_text(frame, fonts_.body, "WORLD NARRATIVE", x, b + 170, TEXT_COLOR);
    // The editor is shown only once there is a plan to edit; before that a plain box with a hint
    // fills the same rectangle.
    if (directed_plan) {
        narrative_editor.draw(frame, fonts_.body);
    } else {
        frame.fill_rect(a.narrative, Rgb{14, 22, 42}, 5);
        frame.draw_rect(a.narrative, BUTTON_BORDER_COLOR, 1, 5);
        wrapped_text(frame,
                     plan_busy ? "Interpreting MIDI..." : "Configure a key in AI Agents, then Generate World Narrative.",
                     fonts_.tiny, MUTED_TEXT_COLOR, x + 10, b + 222, 354, 3);
    }
    // The order matters: a running job hides the other captions, and an edited narrative comes
    // before the plain regenerate case.
    const std::string caption = plan_busy                       ? "Updating chapters..."
                                : directed_plan && narrative_dirty ? "Apply Narrative"
                                : directed_plan                    ? "Regenerate from MIDI"
                                                                   : "Generate World Narrative";
    button(frame, a.dir_generate, caption, mouse, false, !scenes.empty() && !plan_busy);
    wrapped_text(frame,
                 directed_plan ? "Apply sends one text request; edits save with this MIDI."
                               : "Generation starts when clicked; API charges may apply.",
                 fonts_.tiny, MUTED_TEXT_COLOR, x, b + 512, wrap, 2);
    draw_panel_text(frame, fonts_.tiny, "FIVE CHAPTERS  /  MIDI TIMELINE", x, b + 537, MUTED_TEXT_COLOR);
    for (int i = 0; i < static_cast<int>(std::min<std::size_t>(5, scenes.size())); ++i) {
        const Rect& card = a.cards[i];
        // The fill marks the chapter at the current moment and the outline below marks the one
        // being edited, which may be different cards. The index defaults to 0, so without the test
        // on `scene` the first card would light up when there is no scene.
        frame.fill_rect(card, moment.scene && moment.index == i ? Rgb{24, 52, 81} : Rgb{27, 36, 63}, 4);
        if (directed_plan && i == selected_world_chapter) frame.draw_rect(card, VELT_CYAN, 1, 4);
        // A plan may hold fewer chapters than there are scenes; a card beyond its end shows the
        // scene's name and no second line.
        const bool planned = directed_plan && i < static_cast<int>(directed_plan->chapters.size());
        const std::string first = std::to_string(i + 1) + ". " + (planned ? directed_plan->chapters[i].title : scenes[i].name);
        wrapped_text(frame, first, fonts_.tiny, TEXT_COLOR, x + 8, card.y + 3, 360, 1);
        if (planned) {
            const WorldChapter& c = directed_plan->chapters[i];
            // The escaped bytes are a bullet in UTF-8. A hex escape takes in every hex digit after
            // it, so the space that follows also ends it.
            wrapped_text(frame, c.biome + " \xE2\x80\xA2 " + c.terrain + " \xE2\x80\xA2 " + c.event, fonts_.tiny,
                         Rgb{150, 212, 229}, x + 8, card.y + 23, 360, 1);
        }
    }
    draw_panel_text(frame, fonts_.tiny, "SELECTED CHAPTER BEAT", x, b + 822, MUTED_TEXT_COLOR);
    // Null without a plan or when the selected index is past its chapters. It points into
    // `directed_plan`, so it holds only while that plan is left in place.
    const WorldChapter* selected = directed_plan && selected_world_chapter < static_cast<int>(directed_plan->chapters.size())
                                       ? &directed_plan->chapters[selected_world_chapter]
                                       : nullptr;
    if (selected) wrapped_text(frame, selected->beat, fonts_.tiny, Rgb{220, 226, 245}, x, b + 844, wrap, 3);
    draw_panel_text(frame, fonts_.tiny, "CLICK A SETTING TO CHANGE THIS CHAPTER", x, b + 952, MUTED_TEXT_COLOR);
    for (int i = 0; i < 5; ++i) {
        std::string value = "Generate a plan first";
        if (selected) {
            // Same order as SETTING_NAMES: index 2 with the terrain "rocky hills" gives "Terrain:
            // Rocky Hills". Without a selected chapter the hint passes through title_case too and
            // reads "Generate A Plan First" on a disabled button.
            const std::string* values[5] = {&selected->biome, &selected->palette, &selected->terrain, &selected->atmosphere,
                                            &selected->event};
            value = *values[i];
        }
        button(frame, a.settings[i], title_case(SETTING_NAMES[i]) + ": " + title_case(value), mouse, false,
               selected != nullptr);
    }
    draw_panel_text(frame, fonts_.tiny, "Changes save to this MIDI's world plan.", x, b + 1238, MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "SAVED WORLD PLANS", x, b + 1260, MUTED_TEXT_COLOR);
    // A signed count keeps the comparison for the next button right on an empty list: -1 < -1 is
    // false, whereas an unsigned size less one would wrap to a huge number.
    const int count = static_cast<int>(saved_world_plans.size());
    button(frame, a.plan_prev, "<", mouse, false, selected_world_plan > 0);
    // The position counts from 1, and 0 means none selected: index 2 of four plans shows "3/4", no
    // selection "0/4".
    draw_panel_text(frame, fonts_.body,
                    (selected_world_plan >= 0 ? std::to_string(selected_world_plan + 1) : std::string("0")) + "/" +
                        std::to_string(count),
                    x + 61, a.plan_prev.y + 5, TEXT_COLOR);
    button(frame, a.plan_next, ">", mouse, false, selected_world_plan < count - 1);
    button(frame, a.plan_folder, "Open plan folder", mouse, false, !midi_id.empty());
}

void StoryWindowApp::draw_panel_ai(Picture& frame, const StoryLayout& a, SDL_Point mouse) {
    const int x = a.x;
    const int b = a.base;
    draw_panel_text(frame, fonts_.tiny, "STORY PROMPT", x, b + 20, MUTED_TEXT_COLOR);
    button(frame, a.clear, "Clear", mouse, false, !editor.text.empty());
    editor.draw(frame, fonts_.body);
    draw_panel_text(frame, fonts_.tiny,
                    std::to_string(editor.text.size()) + " characters \xE2\x80\xA2 Paste, edit, and scroll", x,
                    a.prompt.bottom() + 5, MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "IMAGE PROVIDER", x, b + 300, MUTED_TEXT_COLOR);
    button(frame, a.ai_provider[0], "Grok", mouse, provider == "grok");
    button(frame, a.ai_provider[1], "OpenAI", mouse, provider == "openai");
    draw_panel_text(frame, fonts_.tiny, "IMAGE BUDGET", x, b + 393, MUTED_TEXT_COLOR);
    static const int BUDGETS[3] = {1, 3, 5};
    for (int i = 0; i < 3; ++i) {
        button(frame, a.budget_presets[i], std::to_string(BUDGETS[i]) + (BUDGETS[i] == 1 ? " image" : " images"), mouse,
               image_budget == BUDGETS[i]);
    }
    button(frame, a.budget_minus, "-", mouse, false, image_budget > 1);
    budget_field.draw(frame, fonts_.body);
    button(frame, a.budget_plus, "+", mouse, false, image_budget < 5);
    draw_panel_text(frame, fonts_.tiny, "Custom  |  max 5 images", x + 230, a.budget_field.y + 9, MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "STORY IMAGES", x, b + 526, MUTED_TEXT_COLOR);
    button(frame, a.generate, generating ? "Generating..." : "Generate AI images", mouse, false,
           !scenes.empty() && !generating && !clip_generating);
    // Before a song is loaded the usual chapter count stands in, so a price can still be shown.
    const int scene_count = scenes.empty() ? STORY_CHAPTER_COUNT : static_cast<int>(scenes.size());
    int fresh = 0;
    for (int chapter : story_keyframes(scene_count, image_budget)) {
        // Adds 1 for each chapter due a picture that has none in `images`. If three chapters are
        // chosen and one is already there, `fresh` is 2 and the price is twice the provider's unit
        // cost.
        fresh += std::none_of(images.begin(), images.end(), [&](const auto& item) { return item.first == chapter; });
    }
    draw_panel_text(frame, fonts_.tiny,
                    "Before generating: " + std::to_string(fresh) + " new image(s) ~$" +
                        fixed_text(fresh * story_image_unit_cost(provider), 3) + "*",
                    x, a.generate.bottom() + 9, VELT_CYAN);
    draw_panel_text(frame, fonts_.tiny, "*Planning estimate; input charges may add cost.", x, a.generate.bottom() + 29,
                    MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts_.body, "CONTINUOUS MOTION PILOT", x, b + 659, TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "GROK LITE  \xE2\x80\xA2  PILOT DURATION", x, b + 692, MUTED_TEXT_COLOR);
    static const int DURATIONS[3] = {20, 40, 60};
    for (int i = 0; i < 3; ++i) {
        button(frame, a.duration_presets[i], std::to_string(DURATIONS[i]) + " sec", mouse, pilot_seconds == DURATIONS[i]);
    }
    button(frame, a.duration_minus, "-", mouse, false, pilot_seconds > 1);
    duration_field.draw(frame, fonts_.body);
    button(frame, a.duration_plus, "+", mouse, false, pilot_seconds < 600);
    draw_panel_text(frame, fonts_.tiny, "Custom  |  seconds", x + 230, a.duration_field.y + 9, MUTED_TEXT_COLOR);
    // May be null, and points into `saved_stories`, so it must not be kept past a new listing. The
    // pilot button needs this match as well as the Grok provider and an ffmpeg path.
    const ListedStory* project = selected_project();
    button(frame, a.pilot, clip_generating ? "Generating pilot..." : "Generate continuous pilot", mouse, false,
           project && provider == "grok" && !ffmpeg.empty() && !clip_generating);
    std::string estimate;
    if (project) {
        std::vector<PilotShot> fresh_shots;
        for (const PilotShot& shot : motion_targets()) {
            // Shots already entered in the manifest are left out of the price: six targets with
            // two entered give "4 new shots". The key is made from the duration as well as the
            // shot's index, so changing the duration looks up other entries.
            if (!project->manifest.pilot.pilot_pending.count(pilot_shot_key(pilot_seconds, shot.index))) {
                fresh_shots.push_back(shot);
            }
        }
        estimate = std::to_string(fresh_shots.size()) + " new shots ~$" + fixed_text(story_motion_estimate(fresh_shots), 2);
    } else {
        // Without a matching story the whole pilot is priced, planned from the last scene's end
        // and the chosen duration. The empty case comes first because back() on an empty vector is
        // undefined; it gives a plan of 0 shots.
        const ShotPlan all = scenes.empty() ? ShotPlan{} : continuous_plan(scenes.back().end, pilot_seconds);
        estimate = "Full pilot " + std::to_string(all.size()) + " shots ~$" + fixed_text(story_motion_estimate(all), 2);
    }
    draw_panel_text(frame, fonts_.tiny, "Before generating: " + estimate + "*", x, a.pilot.bottom() + 10, VELT_CYAN);
    draw_panel_text(frame, fonts_.tiny, "*Estimate only; provider rates may change.", x, a.pilot.bottom() + 28,
                    MUTED_TEXT_COLOR);
    draw_panel_text(frame, fonts_.tiny, "SAVED STORIES  /  Browse earlier prompts", x, b + 939, MUTED_TEXT_COLOR);
    const int count = static_cast<int>(saved_stories.size());
    button(frame, a.story_prev, "<", mouse, false, selected_story > 0);
    const std::string marker = count == 0 ? "0/0"
                                          : (selected_story >= 0 ? std::to_string(selected_story + 1) : std::string("0")) +
                                                "/" + std::to_string(count);
    draw_panel_text(frame, fonts_.body, marker, x + 61, a.story_prev.y + 5, TEXT_COLOR);
    // Unlike the plan list, this needs a selection to step from: with three stories and none
    // selected the marker reads "0/3" and both arrows are disabled.
    button(frame, a.story_next, ">", mouse, false, selected_story >= 0 && selected_story < count - 1);
    button(frame, a.story_folder, "Open story folder", mouse, false, !midi_id.empty());
}

}  // namespace arvolin
