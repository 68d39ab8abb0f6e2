// The story window's state: the main process's commands, the song reset, restores of saved
// stories and world plans, edits, the budget, and the three background jobs.
#include "engine/json_document.h"
#include "engine/text.h"
#include "story/window/story_window_app.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

#include "engine/utf8.h"
#include "story/story_services_config.h"
#include "story/story_transport.h"
#include "story/stored_json.h"

namespace arvolin {

namespace {

// A stored whole number: numbers are truncated; texts and other kinds keep the default.
long long stored_whole(const arvolin::OrderedJson& record, const char* key, long long fallback) {
    // On anything but a JSON object find() gives end(), so a malformed record also yields the
    // fallback.
    const auto found = record.find(key);
    if (found == record.end()) return fallback;
    if (found->is_number_integer()) return found->get<long long>();
    if (found->is_number_float()) {
        const double v = found->get<double>();
        // Infinity and NaN cannot be converted to a whole number, so they count as absent. Finite
        // values are cut and limited first: 3.9 gives 3, -2.5 gives -2, and 1e12 gives 1e9.
        if (!std::isfinite(v)) return fallback;
        return static_cast<long long>(std::clamp(std::trunc(v), -1e9, 1e9));
    }
    return fallback;
}

// A picture decoded only within the size caps, and only whole.
std::optional<Picture> decode_picture(const std::string& bytes) {
    if (!picture_within_limits(bytes) || !picture_data_complete(bytes)) return std::nullopt;
    // A decoder error becomes "no picture", so one damaged file does not stop a restore or the
    // rest of an image job.
    try {
        return Picture::load_from_memory(bytes.data(), bytes.size());
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

// This trimmed text is what gets saved and compared with a story's prompt, so blanks at either end
// do not make a different story.
std::string StoryWindowApp::current_prompt() const { return std::string(ascii_trimmed(editor.text_utf8())); }

// Empty text means no key is set. Each job asks for that before it starts and sends the user to
// the settings instead.
std::string StoryWindowApp::key_for(const std::string& which) const {
    const auto found = key_field.values.find(which);
    return found == key_field.values.end() ? std::string() : trimmed_key(found->second);
}

void StoryWindowApp::take_commands() {
    std::optional<WindowMessage> last_state;
    // The limit keeps a long backlog from holding up the frame; what is left waits for the next
    // call.
    for (int taken = 0; taken < 256; ++taken) {
        std::optional<WindowMessage> command = commands_ ? commands_() : std::nullopt;
        if (!command) break;
        // The player sends its state ten times a second even while it stands still: a state
        // changes the frame only when it differs from the one shown.
        if (STORY_MESSAGES.kind(command->type()) != StoryMessage::state) shell_.gate().changed();
        apply_command(*command, last_state);
    }
    // Of several states in one batch only the last is applied, since each one replaces the one
    // before it.
    if (last_state) {
        const StoryPlaybackState state = story_state_from_command(*last_state);
        // A NaN would spread into the drawing and, being unequal even to itself, would mark every
        // frame as changed. Such values become 0.
        const double new_position = std::isfinite(state.position) ? state.position : 0.0;
        const double new_activity = std::isfinite(state.activity) ? state.activity : 0.0;
        if (new_position != position || state.playing != playing || new_activity != activity) shell_.gate().changed();
        position = new_position;
        playing = state.playing;
        activity = new_activity;
        // Renewed even by a state that changes nothing, because preview_moment() carries the
        // position on from this time.
        state_received = now_seconds();
    }
}

// A close only lowers the running flag and a load resets the song at once, but a state is merely
// kept for take_commands() to apply after its loop.
void StoryWindowApp::apply_command(const WindowMessage& command, std::optional<WindowMessage>& last_state) {
    const StoryMessage kind = STORY_MESSAGES.kind(command.type());
    if (kind == StoryMessage::close) running = false;
    else if (kind == StoryMessage::load) song_reset(command);
    else if (kind == StoryMessage::state) last_state = command;
}

// The scaled copies are keyed by chapter and size, not by story, so they must go together with the
// pictures they were made from. Both clip caches are emptied too, so no frame of the old story
// stays.
void StoryWindowApp::clear_visuals() {
    images.clear();
    scaled_images.clear();
    clip_cache->clear();
    next_clip_cache->clear();
}

// The event asks the worker to stop, but its thread is detached and may still send a message. The
// raised token makes drain_workers() pass over such a message, so a new job can begin at once
// without waiting.
void StoryWindowApp::cancel_plan_job() {
    plan_cancel->set();
    ++plan_token;
    plan_busy = false;
}

// Works like cancel_plan_job(), with generation as the token. It also rules out status and done
// reports still in the store queue, while a picture already being saved is finished and still
// updates the story list.
void StoryWindowApp::cancel_image_job() {
    generation_cancel->set();
    ++generation;
    generating = false;
}

namespace {

// The status text of the files a listing passed over; empty for none.
std::string skipped_files_text(const std::vector<SkippedStoryFile>& skipped) {
    // Names the first file and counts the others: three skipped files give its text and "(and 2
    // more)".
    if (skipped.empty()) return {};
    std::string text = skipped_story_file_text(skipped.front());
    if (skipped.size() > 1) text += " (and " + std::to_string(skipped.size() - 1) + " more)";
    return text;
}

// Status and done reports carry no song and are judged by their generation. Budget and picture
// reports are matched by song first.
StoryStoreReport store_report(std::string kind, std::int64_t generation, std::string midi_id) {
    StoryStoreReport report;
    report.kind = std::move(kind);
    report.generation = generation;
    report.midi_id = std::move(midi_id);
    return report;
}

}  // namespace

// Without a song identity the store is not asked and the list becomes empty. A store error passes
// to the caller, with the old list still in place.
void StoryWindowApp::relist_stories() {
    std::vector<SkippedStoryFile> skipped;
    take_listing(midi_id.empty() ? std::vector<ListedStory>{} : story_store->list_stories(midi_id, &skipped), skipped);
}

// Replaces the whole list, so a pointer from selected_project() is dead afterwards and
// selected_story may mean another story. Callers note the selection before and find it again
// after.
void StoryWindowApp::take_listing(std::vector<ListedStory> stories, const std::vector<SkippedStoryFile>& skipped) {
    saved_stories = std::move(stories);
    listing_note = skipped_files_text(skipped);
    if (!listing_note.empty()) set_status(listing_note);
}

void StoryWindowApp::relist_world_plans() {
    saved_world_plans.clear();
    if (midi_id.empty()) return;
    std::vector<SkippedStoryFile> skipped;
    for (ListedWorldPlan& plan : story_store->list_world_plans(midi_id, &skipped)) {
        // Plans saved under another prompt are left out, so indexes into this list are not indexes
        // into the store's listing.
        if (plan.manifest.prompt == AUTO_WORLD_PROMPT) saved_world_plans.push_back(std::move(plan));
    }
    if (const std::string note = skipped_files_text(skipped); !note.empty()) {
        // Adds to the note that take_listing() wrote, so a song load must list the stories first
        // and the plans second.
        listing_note = listing_note.empty() ? note : listing_note + "; " + note;
        set_status(note);
    }
}

// A relisting can move a plan to another number, so the folder serves as its identity. The result
// is -1 when it is not listed.
int StoryWindowApp::world_plan_index_of(const std::filesystem::path& folder) const {
    for (int i = 0; i < static_cast<int>(saved_world_plans.size()); ++i) {
        if (saved_world_plans[i].project == folder) return i;
    }
    return -1;
}

void StoryWindowApp::song_reset(const WindowMessage& load) {
    // Both jobs are cancelled before anything of the new song is read, so that late results for
    // the old one carry outdated tokens. The motion job is not cancelled; its messages are matched
    // by song instead.
    cancel_image_job();
    cancel_plan_job();
    directed_plan.reset();
    narrative_editor.clear();
    narrative_editor.focused = false;
    narrative_dirty = false;
    selected_world_plan = -1;
    selected_world_chapter = 0;
    clear_visuals();
    const auto as_json = [&](const char* key) { return message_value_to_json(load.get(key)); };
    scenes = story_scenes_from_json(as_json(story_field::SCENES));
    world_notes = world_notes_from_json(as_json(story_field::WORLD_NOTES));
    // Note starts and terrain are derived from the notes and scenes just read, so they must be
    // rebuilt after them on each load.
    world_starts = world_note_starts(world_notes);
    world_terrain = build_world_terrain(world_notes, scenes.empty() ? 0.0 : scenes.back().end);
    world_brief = world_brief_from_json(as_json(story_field::WORLD_BRIEF));
    title = load.get_string(story_field::TITLE, STORY_DEFAULT_TITLE);
    midi_id = load.get_string(story_field::MIDI_ID, "");
    if (!is_midi_id(midi_id)) midi_id.clear();  // anything else is no identity
    // Taken from the fingerprint after it was checked, so the same MIDI file gives the same world
    // each time.
    world_seed = world_seed_from_fingerprint(midi_id);
    position = 0.0;
    state_received = now_seconds();
    // An unreadable store leaves both lists empty and the song loads all the same; only the saved
    // work is not offered.
    try {
        relist_stories();
        relist_world_plans();
    } catch (const std::exception&) {
        saved_stories.clear();
        saved_world_plans.clear();
    }
    selected_story = -1;
    // Outside the directed view the last listed story is restored, which also fills the prompt,
    // the provider and the pictures. Otherwise the editor starts empty and the fields lose their
    // focus.
    if (!saved_stories.empty() && view_mode != "directed") {
        restore_story(static_cast<int>(saved_stories.size()) - 1);
    } else {
        editor.clear();
        editor.focused = false;
        key_field.focused = false;
        backspace_next.reset();
        set_status(view_mode == "world" ? STORY_WORLD_STATUS : "MIDI chapters ready. Edit prompt and press Generate AI.");
    }
    // A plan is restored only if it came from the current provider, which may leave none even when
    // plans are listed.
    if (view_mode == "directed") {
        const int newest = newest_world_plan();
        if (newest >= 0) restore_world_plan(newest);
        else set_status("Configure a key in AI Agents, then generate the World Narrative.");
    }
    // What the listings passed over is the news of this load.
    if (!listing_note.empty()) set_status(listing_note);
}

// Pictures, plan and selection belong to the old prompt, so they are dropped from the window.
// Saved files are left alone.
void StoryWindowApp::prompt_changed(const std::string& message) {
    cancel_image_job();
    cancel_plan_job();
    directed_plan.reset();
    selected_world_plan = -1;
    clear_visuals();
    selected_story = -1;
    set_status(message);
}

void StoryWindowApp::restore_world_plan(int selection) {
    if (selection < 0 || selection >= static_cast<int>(saved_world_plans.size())) return;
    const ListedWorldPlan& listed = saved_world_plans[selection];
    WorldPlan plan;
    try {
        // The plan is checked against the loaded chapters before anything is cancelled or
        // replaced. A plan that does not fit therefore leaves the running jobs and the world on
        // show as they were.
        plan = validate_world_plan(listed.manifest.world_plan, scenes);
    } catch (const std::exception&) {
        set_status("Saved world plan does not match this MIDI. Generate another.");
        return;
    }
    cancel_plan_job();
    cancel_image_job();
    selected_world_plan = selection;
    selected_world_chapter = 0;
    directed_plan = plan;
    narrative_editor.clear();
    narrative_editor.set_text(plan.story);
    // Puts the cursor after the last character, so typing continues the text.
    narrative_editor.cursor = narrative_editor.text.size();
    narrative_editor.focused = false;
    narrative_dirty = false;
    key_field.focused = false;
    // The provider follows the plan, so the next generation and the next save go under the name it
    // came from. An empty name keeps the present one.
    if (!listed.manifest.provider.empty()) provider = listed.manifest.provider;
    clear_visuals();
    set_status("Restored AI world " + std::to_string(selection + 1) + "/" + std::to_string(saved_world_plans.size()) +
               ": " + utf8_prefix(plan.title, 60));
}

void StoryWindowApp::restore_story(int selection) {
    if (selection < 0 || selection >= static_cast<int>(saved_stories.size())) return;
    // A job still running would add its pictures to the story about to be shown.
    cancel_image_job();
    selected_story = selection;
    const ListedStory& listed = saved_stories[selection];
    const StoryManifest& manifest = listed.manifest;
    editor.clear();
    // selected_project() compares the editor and the provider with the manifest, so both are set
    // from it here. If either differed, the story would not count as selected and its video would
    // not be drawn.
    editor.set_text(manifest.prompt);
    editor.cursor = editor.text.size();
    editor.focused = false;
    key_field.focused = false;
    if (!manifest.provider.empty()) provider = manifest.provider;
    pilot_seconds = pilot_seconds_to_restore(manifest);
    // A stored 9 becomes 5 and a stored 0 becomes 1. A missing entry, or one kept as text, gives
    // 3.
    image_budget = std::clamp<long long>(stored_whole(manifest.raw, "image_budget", 3), 1, 5);
    duration_field.set(pilot_seconds);
    budget_field.set(image_budget);
    clear_visuals();
    std::vector<StoredPicture> pictures;
    // If the pictures cannot be read the story is still restored, with its prompt and settings but
    // without images.
    try {
        pictures = story_store->load_images(listed.project, manifest);
    } catch (const std::exception&) {
        pictures.clear();
    }
    // One decode per picture file, however many chapters name it; the stored order is kept.
    std::map<std::string, std::optional<Picture>> decoded;
    for (const StoredPicture& stored : pictures) {
        // A failed decode is remembered as well, so a bad file is tried once. If chapters 0, 1 and
        // 2 name files A, B and A, there are two decodes and three images.
        auto [slot, fresh] = decoded.try_emplace(stored.file);
        if (fresh) {
            slot->second = decode_picture(stored.bytes);
            ++stored_pictures_decoded;
        }
        if (slot->second) images.emplace_back(stored.chapter, *slot->second);
    }
    // Asks for the frame at 0.0 now, so the clip at the song's start is already in the cache when
    // the preview first wants it. The first pilot shot comes before the chapter clip, as in
    // draw_motion_layer(), and the frame returned is not used.
    if (show_story_motion && !ffmpeg.empty()) {
        const auto& pilot_clips = manifest.pilot.pilot_clips;
        if (const auto shot = pilot_clips.find(pilot_shot_key(pilot_seconds, 0)); shot != pilot_clips.end()) {
            if (shot->second.file == pilot_clip_file_name(pilot_seconds, 0)) {
                clip_cache->frame((listed.project / pilot_clip_file_name(pilot_seconds, 0)).string(), 0.0);
            }
        } else if (const auto chapter = manifest.clips.find(0); chapter != manifest.clips.end()) {
            const std::string first = chapter_file_stem(0) + ".mp4";
            if (chapter->second.file == first) clip_cache->frame((listed.project / first).string(), 0.0);
        }
    }
    set_status("Restored story " + std::to_string(selection + 1) + "/" + std::to_string(saved_stories.size()) + ": " +
               std::to_string(images.size()) + " image(s), " + std::to_string(manifest.pilot.pilot_clips.size()) +
               " pilot shot(s).");
}

void StoryWindowApp::update_image_budget(long long value) {
    // Any number can be typed in, and the field then shows what was taken: 0 becomes 1 and 12
    // becomes 5.
    image_budget = static_cast<int>(std::clamp<long long>(value, 1, 5));
    budget_field.set(image_budget);
    set_status("AI budget: " + std::to_string(image_budget) + " image(s) across " +
               std::to_string(STORY_CHAPTER_COUNT) + " chapters.");
    if (midi_id.empty()) return;
    // The worker gets copies of everything it needs, because the window's own values may change
    // before the task runs. The list is read after the update, so it holds the new budget.
    run_on_store_worker([store = story_store, id = midi_id, prompt = current_prompt(), which = provider,
                         budget = image_budget] {
        StoryStoreReport report = store_report("budget", 0, id);
        try {
            store->update_budget(id, prompt, which, budget);
            report.stories = store->list_stories(id, &report.skipped);
        } catch (const std::exception& error) {
            report.failure = error.what();
        }
        return report;
    });
}

void StoryWindowApp::run_on_store_worker(std::function<StoryStoreReport()> task) {
    // Counted before the task is posted, so image_job_status() sees it at once. Each task puts
    // exactly one report, even after an exception, and that report takes the count down again.
    ++store_jobs_pending;
    store_worker_->post([task = std::move(task), reports = store_reports] {
        StoryStoreReport report;
        try {
            report = task();
        } catch (const std::exception& error) {
            report.failure = error.what();  // no kind: the window only counts it
        }
        reports->put(std::move(report));
    });
}

void StoryWindowApp::take_store_report(StoryStoreReport report) {
    // Done before any early return, so reports of cancelled jobs and earlier songs are counted off
    // too. If one were missed, later job messages would keep going through the worker.
    store_jobs_pending = std::max(0, store_jobs_pending - 1);
    if (report.kind == "status" || report.kind == "done") {
        if (report.generation != generation) return;  // a cancelled job's word
        if (report.kind == "status") set_status(std::move(report.text));
        else if (generating) finish_image_job();
        return;
    }
    // Another song is loaded since: its reset listed its own stories.
    if (report.midi_id.empty() || report.midi_id != midi_id) return;
    if (report.kind == "budget") {
        // The list is replaced only when the update and the listing both worked; otherwise the old
        // one stays.
        if (report.failure || !report.stories) {
            set_status("Budget changed; could not update saved story.");
            return;
        }
        const int kept = selected_story;
        take_listing(std::move(*report.stories), report.skipped);
        selected_story = kept < static_cast<int>(saved_stories.size()) ? kept : -1;
    } else if (report.kind == "picture") {
        // A picture whose job was cancelled meanwhile has still been saved, so the list is
        // refreshed for it, but the status line is left to newer work.
        const bool current = report.generation == generation;
        if (report.failure) {
            if (current) set_status("Image ready, but could not save it: " + utf8_prefix(*report.failure, 90));
            return;
        }
        // The folder is noted before take_listing() replaces the list, because afterwards the
        // index may point to another story.
        const std::optional<std::filesystem::path> before =
            selected_story >= 0 && selected_story < static_cast<int>(saved_stories.size())
                ? std::optional(saved_stories[selected_story].project)
                : std::nullopt;
        // A save can succeed while the listing after it fails. There is no list then, and the
        // present one is searched.
        if (report.stories) take_listing(std::move(*report.stories), report.skipped);
        selected_story = -1;
        for (int i = 0; i < static_cast<int>(saved_stories.size()); ++i) {
            // The current job's picture selects its story; a cancelled one's keeps the selection.
            const ListedStory& listed = saved_stories[i];
            const bool match = current ? listed.manifest.prompt == current_prompt() && listed.manifest.provider == provider
                                       : before && listed.project == *before;
            if (match) {
                selected_story = i;
                break;
            }
        }
        if (current) {
            set_status("Chapter " + std::to_string(report.chapter + 1) + " saved locally. " +
                       std::to_string(report.images_shown) + " image(s) ready for replay.");
        }
    }
}

void StoryWindowApp::finish_image_job() {
    // From here generate() and generate_motion() accept a new start.
    generating = false;
    if (undecodable_images > 0) {
        // The job's own last word cannot tell that its pictures were of no use.
        set_status(std::to_string(undecodable_images) + " AI image(s) could not be decoded and are not shown; "
                   "local visuals remain available.");
    }
    // Cleared for the next job, also when nothing had failed.
    undecodable_images = 0;
}

// Shows the text at once when no store job is waiting; otherwise sends it through the store worker
// behind the saves. If picture 1 is still being saved when a text about picture 2 arrives, the
// "saved" message for picture 1 comes first. The generation sent with it lets a cancelled job's
// text be dropped on return.
void StoryWindowApp::image_job_status(std::string text) {
    if (store_jobs_pending == 0) {
        set_status(std::move(text));
        return;
    }
    run_on_store_worker([token = generation, text = std::move(text)] {
        StoryStoreReport report = store_report("status", token, {});
        report.text = text;
        return report;
    });
}

int StoryWindowApp::newest_world_plan() const {
    // Walks from the back, so the last listed match wins: three plans are tried as 2, 1, 0. An
    // empty list ends the loop before its first pass and gives -1.
    for (int i = static_cast<int>(saved_world_plans.size()); i-- > 0;) {
        if (saved_world_plans[i].manifest.provider == provider) return i;
    }
    return -1;
}

// The selected story, but only while the editor and provider still match it, so editing the prompt
// hides its video. The pointer leads into saved_stories and is good until the next listing.
const ListedStory* StoryWindowApp::selected_project() const {
    if (selected_story < 0 || selected_story >= static_cast<int>(saved_stories.size())) return nullptr;
    const ListedStory& listed = saved_stories[selected_story];
    if (listed.manifest.prompt != current_prompt() || listed.manifest.provider != provider) return nullptr;
    return &listed;
}

// Plans the shots for the whole song and leaves out those already saved at the present shot
// length. Shots with a request still pending are included, which is how generate_motion() comes to
// resume them.
std::vector<PilotShot> StoryWindowApp::motion_targets() const {
    const auto project = selected_project();
    if (!project) return {};
    const double end = scenes.empty() ? 0.0 : scenes.back().end;
    std::vector<PilotShot> out;
    const auto& saved = project->manifest.pilot.pilot_clips;
    for (const PilotShot& shot : continuous_plan(end, pilot_seconds)) {
        if (!saved.count(pilot_shot_key(pilot_seconds, shot.index))) out.push_back(shot);
    }
    return out;
}

void StoryWindowApp::change_provider(const std::string& next) {
    if (next == provider) return;
    // The directed view drops its plan and text, the AI view its pictures and selection. The world
    // view depends on no provider, so only the name changes there.
    if (view_mode == "directed") {
        cancel_plan_job();
        directed_plan.reset();
        narrative_editor.clear();
        narrative_dirty = false;
        selected_world_plan = -1;
        set_status("Provider: " + ascii_upper(next) + ".");
    } else if (view_mode == "ai") {
        prompt_changed("Provider: " + ascii_upper(next) + ".");
    }
    provider = next;
    // Must come after the new name is set, because newest_world_plan() searches by it.
    if (view_mode == "directed") {
        const int newest = newest_world_plan();
        if (newest >= 0) restore_world_plan(newest);
    }
}

void StoryWindowApp::narrative_edited() {
    // A plan arriving later would overwrite the text just typed, so the running job is cancelled.
    if (plan_busy) cancel_plan_job();
    narrative_dirty = true;
    set_status("Narrative edited. Apply it to update all five chapters.");
}

void StoryWindowApp::change_chapter_setting(const std::string& setting) {
    if (!directed_plan || selected_world_chapter < 0 ||
        selected_world_chapter >= static_cast<int>(directed_plan->chapters.size())) {
        return;
    }
    WorldChapter& chapter = directed_plan->chapters[selected_world_chapter];
    // Steps to the next entry and from the last back to the first: in a table of three, the third
    // is followed by the first. A value that is not in the table also leads to the first.
    const auto next_of = [](const auto& table, const std::string& value) {
        for (std::size_t i = 0; i < table.size(); ++i) {
            if (table[i] == value) return std::string(table[(i + 1) % table.size()]);
        }
        return std::string(table[0]);
    };
    std::string* field = nullptr;
    std::string value;
    if (setting == "biome") value = next_of(WORLD_BIOMES, *(field = &chapter.biome));
    else if (setting == "palette") value = next_of(WORLD_PALETTE_NAMES, *(field = &chapter.palette));
    else if (setting == "terrain") value = next_of(WORLD_TERRAINS, *(field = &chapter.terrain));
    else if (setting == "atmosphere") value = next_of(WORLD_ATMOSPHERES, *(field = &chapter.atmosphere));
    else if (setting == "event") value = next_of(WORLD_EVENTS, *(field = &chapter.event));
    // An unknown setting name has matched no branch, so nothing is changed or saved.
    if (!field) return;
    *field = value;
    set_status("Chapter " + std::to_string(selected_world_chapter + 1) + " " + setting + ": " + value + ".");
    // Without a song identity the change lives only in this window, until another song or plan
    // replaces it.
    if (midi_id.empty()) return;
    try {
        const auto folder =
            story_store->save_world_plan(midi_id, title, AUTO_WORLD_PROMPT, provider, *directed_plan, scenes);
        relist_world_plans();
        // The save may have made or moved an entry, so the selection is found again by folder.
        selected_world_plan = world_plan_index_of(folder);
    } catch (const std::exception& error) {
        set_status("World changed but could not save: " + utf8_prefix(story_network_message(error), 80));
    }
}

// ---- jobs -----------------------------------------------------------------------------------

void StoryWindowApp::generate_directed(std::optional<std::string> edited_narrative) {
    if (scenes.empty() || plan_busy) return;
    const std::string key = key_for(provider);
    if (key.empty()) {
        set_status("Open AI Agents in the header to configure your " + ascii_upper(provider) + " key.");
        return;
    }
    if (edited_narrative) {
        const std::string text(ascii_trimmed(*edited_narrative));
        if (text.empty()) {
            set_status("World Narrative cannot be empty.");
            return;
        }
        // The limit counts characters, not bytes, so an accented letter counts once although UTF-8
        // stores it in two bytes.
        if (utf8_length(text) > WORLD_STORY_MAX) {
            set_status("World Narrative must be at most 1600 characters.");
            return;
        }
        edited_narrative = text;
    }
    plan_cancel->set();
    // A new event is needed, since the old one stays set and would stop this job at once. Any
    // earlier worker keeps the old event and remains cancelled.
    plan_cancel = std::make_shared<CancelEvent>();
    ++plan_token;
    plan_busy = true;
    set_status(ascii_upper(provider) + (edited_narrative ? " is updating five world chapters..." : " is interpreting the MIDI..."));
    // The thread is detached and nobody waits for it, so it holds its own copies and shared
    // handles and never the window. Its answers come back through the queue and are read in
    // drain_workers().
    std::thread([which = provider, key, brief = world_brief, chapters = scenes, queue = plan_messages,
                 token = plan_token, cancel = plan_cancel, edited_narrative] {
        generate_world_plan(which, key, brief, chapters, *queue, token, *cancel, edited_narrative);
    }).detach();
}

void StoryWindowApp::generate() {
    // Images and motion clips are not made at the same time, because a motion job starts from the
    // story's saved pictures.
    if (scenes.empty() || generating || clip_generating) return;
    const std::string prompt = current_prompt();
    if (prompt.empty()) {
        set_status("Write a story prompt before generating images.");
        editor.focused = true;
        return;
    }
    // The new number is taken before the checks below, so each of their early returns has to lower
    // the generating flag again.
    ++generation;
    generation_cancel = std::make_shared<CancelEvent>();
    generating = true;
    undecodable_images = 0;
    std::vector<StoryScene> missing;
    // The budget decides which chapters should have a picture, and only those without one are
    // requested. With targets 0, 2 and 4 and a picture for 2, chapters 0 and 4 are paid for, so
    // raising the budget later does not repeat earlier work.
    const std::vector<int> targets = story_keyframes(static_cast<int>(scenes.size()), image_budget);
    for (const StoryScene& scene : scenes) {
        const bool target = std::find(targets.begin(), targets.end(), scene.index) != targets.end();
        const bool have = std::any_of(images.begin(), images.end(), [&](const auto& item) { return item.first == scene.index; });
        if (target && !have) missing.push_back(scene);
    }
    if (missing.empty()) {
        generating = false;
        set_status("All AI scenes are ready. Play or seek to review them.");
        return;
    }
    const std::string key = key_for(provider);
    if (key.empty()) {
        generating = false;
        set_status("Open AI Agents in the header to configure your " + ascii_upper(provider) + " key.");
        return;
    }
    // The estimate is the number of missing pictures times the provider's unit price, shown before
    // the job starts.
    set_status("Preparing " + std::to_string(missing.size()) + " " + ascii_upper(provider) + " image(s); estimated image output $" +
               fixed_text(missing.size() * story_image_unit_cost(provider), 3) + " plus possible input charges...");
    std::thread([which = provider, key, prompt, missing, queue = image_messages, token = generation,
                 cancel = generation_cancel, total = static_cast<int>(scenes.size())] {
        generate_images(which, key, prompt, missing, *queue, token, *cancel, total);
    }).detach();
}

// Each condition is tested in turn, and the first that fails is named in the status. Nothing is
// marked as running until all have passed, so none of these returns has anything to undo.
void StoryWindowApp::generate_motion() {
    if (clip_generating || generating) return;
    if (ffmpeg.empty()) {
        set_status("Install ffmpeg (the video component) to play and make motion clips, then try again.");
        return;
    }
    const auto project = selected_project();
    if (!project || provider != "grok" || midi_id.empty()) {
        set_status("Save Grok story images first; motion clips use the Grok key.");
        return;
    }
    const std::vector<PilotShot> missing = motion_targets();
    if (missing.empty()) {
        set_status("Continuous pilot is saved. Play or seek to review it.");
        return;
    }
    const std::string key = key_for("grok");
    if (key.empty()) {
        set_status("Open AI Agents in the header to configure your Grok key.");
        return;
    }
    // Read from the store because the request needs the encoded file, while images holds only
    // decoded pictures.
    std::vector<StoredPicture> pictures;
    try {
        pictures = story_store->load_images(project->project, project->manifest);
    } catch (const std::exception&) {
        pictures.clear();
    }
    if (pictures.empty()) {
        set_status("Generate at least one story image before making motion clips.");
        return;
    }
    const double end = scenes.empty() ? 0.0 : scenes.back().end;
    const ShotPlan shots = continuous_plan(end, pilot_seconds);
    // Only shots without a pending request count as new cost. With five missing and two of those
    // pending, the estimate covers three, although the status speaks of five.
    std::vector<PilotShot> fresh;
    for (const PilotShot& shot : missing) {
        if (!project->manifest.pilot.pilot_pending.count(pilot_shot_key(pilot_seconds, shot.index))) fresh.push_back(shot);
    }
    clip_generating = true;
    // The clip job has no token, so this identity is how its messages are later told from those of
    // another song.
    clip_job_midi_id = midi_id;
    set_status("Starting/resuming " + std::to_string(missing.size()) +
               " continuous shot(s). Estimated new requests: $" + fixed_text(story_motion_estimate(fresh), 2) +
               " (planning rate).");
    // The picture of the earliest chapter opens the film. The list was found not to be empty
    // above, so there is an element to point to, and its bytes are copied into the thread below.
    const auto lowest = std::min_element(pictures.begin(), pictures.end(),
                                         [](const StoredPicture& a, const StoredPicture& b) { return a.chapter < b.chapter; });
    std::thread([store = story_store, id = midi_id, prompt = project->manifest.prompt, which = provider, key, shots,
                 seconds = pilot_seconds, first = lowest->bytes, exe = ffmpeg, queue = clip_messages] {
        generate_pilot(*store, id, prompt, which, key, shots, seconds, first, exe, *queue);
    }).detach();
}

// Takes the workers' results into the window on its own thread, so workers never write to its
// state. Each queue gives at most eight messages a call, which bounds the time spent in one frame;
// the rest wait for the next.
void StoryWindowApp::drain_workers() {
    for (int taken = 0; taken < 8; ++taken) {
        auto message = plan_messages->try_get();
        if (!message) break;
        shell_.gate().changed();
        if (message->token != plan_token) continue;  // a cancelled job's word
        if (message->kind == "plan") {
            const WorldPlan* plan = std::get_if<WorldPlan>(&message->value);
            if (!plan) continue;
            // The plan is shown before it is saved, so a failed save costs only the file and not
            // the world on screen.
            directed_plan = *plan;
            narrative_editor.clear();
            narrative_editor.set_text(plan->story);
            narrative_editor.cursor = narrative_editor.text.size();
            narrative_dirty = false;
            selected_world_chapter = 0;
            if (!midi_id.empty()) {
                try {
                    const auto folder = story_store->save_world_plan(midi_id, title, AUTO_WORLD_PROMPT, provider, *plan, scenes);
                    relist_world_plans();
                    selected_world_plan = world_plan_index_of(folder);
                    set_status("AI world saved: " + utf8_prefix(plan->title, 65) + ". Play or seek to explore.");
                } catch (const std::exception& error) {
                    set_status("World ready but could not save it: " + utf8_prefix(story_network_message(error), 80));
                }
            }
        } else if (message->kind == "status") {
            if (const std::string* text = message->text()) set_status(*text);
        } else if (message->kind == "done") {
            // The job counts as busy until its last word, not just until its plan arrives.
            plan_busy = false;
        }
    }
    for (int taken = 0; taken < 8; ++taken) {
        auto message = image_messages->try_get();
        if (!message) break;
        shell_.gate().changed();
        if (message->token != generation) continue;
        // The job's words wait for the saves handed over before them, so they keep their order.
        if (message->kind == "status") {
            if (const std::string* text = message->text()) image_job_status(*text);
        } else if (message->kind == "done") {
            // With saves still waiting, the end of the job goes through the store worker as well.
            // The generating flag therefore stays up until the reports before it have been
            // handled.
            if (store_jobs_pending == 0) finish_image_job();
            else run_on_store_worker([token = generation] { return store_report("done", token, {}); });
        } else if (message->kind == "image") {
            StoryImageResult* result = std::get_if<StoryImageResult>(&message->value);
            if (!result) continue;
            // Decoded before the old entry is removed, so a damaged picture leaves the chapter's
            // present one in place.
            std::optional<Picture> picture = decode_picture(result->bytes);
            if (!picture) {
                ++undecodable_images;
                image_job_status("Could not decode an AI image; local visuals remain available.");
                continue;
            }
            // Keeps one picture for each chapter: the new one replaces the old and goes to the end
            // of the list.
            images.erase(std::remove_if(images.begin(), images.end(),
                                        [&](const auto& item) { return item.first == result->chapter; }),
                         images.end());
            images.emplace_back(result->chapter, *picture);
            // The cached copies know only the chapter number, so without this the old picture
            // would go on being shown.
            scaled_images.clear();
            if (midi_id.empty()) continue;
            // The story file is read and written on the store worker, never on this thread.
            run_on_store_worker([store = story_store, id = midi_id, name = title, prompt = current_prompt(),
                                 which = provider, budget = image_budget, chapters = scenes, chapter = result->chapter,
                                 bytes = std::move(result->bytes), token = generation, shown = images.size()] {
                StoryStoreReport report = store_report("picture", token, id);
                report.chapter = chapter;
                report.images_shown = shown;
                // A failed save ends the task here, with the reason in its report and no list. The
                // window then keeps the picture on screen and says that it was not saved.
                try {
                    store->save_image(id, name, prompt, which, budget, chapters, chapter, bytes);
                } catch (const std::exception& error) {
                    report.failure = story_network_message(error);
                    return report;
                }
                // The picture is already stored at this point, so an error in listing is not
                // reported as a failed save. The report simply carries no list.
                try {
                    report.stories = store->list_stories(id, &report.skipped);
                } catch (const std::exception&) {
                }
                return report;
            });
        }
    }
    // Comes after the image messages, so a report that is ready already can be taken in the same
    // call.
    for (int taken = 0; taken < 8; ++taken) {
        auto report = store_reports->try_get();
        if (!report) break;
        shell_.gate().changed();
        take_store_report(std::move(*report));
    }
    for (int taken = 0; taken < 8; ++taken) {
        auto message = clip_messages->try_get();
        if (!message) break;
        shell_.gate().changed();
        if (message->kind == "status") {
            // The motion job runs on when another song is loaded, and its progress is then kept
            // out of that song's status line.
            if (midi_id == clip_job_midi_id) {
                if (const std::string* text = message->text()) set_status(*text);
            }
        } else if (message->kind == "saved") {
            if (midi_id.empty() || midi_id != clip_job_midi_id) continue;
            // Relisting replaces the list, so the selected story's folder is noted first and
            // looked up again below. If the listing fails, the search runs over the old list and
            // finds the same story.
            const std::optional<std::filesystem::path> before =
                selected_story >= 0 && selected_story < static_cast<int>(saved_stories.size())
                    ? std::optional(saved_stories[selected_story].project)
                    : std::nullopt;
            try {
                relist_stories();
            } catch (const std::exception&) {
            }
            selected_story = -1;
            if (before) {
                for (int i = 0; i < static_cast<int>(saved_stories.size()); ++i) {
                    if (saved_stories[i].project == *before) selected_story = i;
                }
            }
            // Shots count from zero and are shown from one. A message without a number is shown as
            // shot 1.
            const int* index = std::get_if<int>(&message->value);
            set_status("Motion shot " + std::to_string((index ? *index : 0) + 1) + " saved.");
        } else if (message->kind == "done") {
            // Not tied to the song, because the flag blocks both kinds of generation and must fall
            // even if another song has been loaded meanwhile.
            clip_generating = false;
        }
    }
}

}  // namespace arvolin
