// The Visual Story window process: one resizable window, one 30 fps loop on one thread, the
// story state beside it, and the background jobs that report through in-process queues.
#pragma once

#include <SDL.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "app/windows/child_window_shell.h"
#include "app/windows/window_message.h"
#include "render/canvas.h"
#include "render/text.h"
#include "render/window_surface.h"
#include "story/clip_frames.h"
#include "story/credentials.h"
#include "story/image_generation.h"
#include "story/motion_pilot.h"
#include "story/procedural_world.h"
#include "story/story_analysis.h"
#include "story/story_job_queue.h"
#include "story/story_store.h"
#include "story/world_plan_request.h"
#include "story/window/story_widgets.h"
#include "story/window/story_window_proxy.h"

namespace arvolin {

inline constexpr const char* STORY_WORLD_STATUS = "Procedural World follows the MIDI. No API key or credits needed.";

// Entry of `arvolin --arvolin-child visual-story`: the first command is {"type": "startup",
// "icon": ...}, then "load", "state" and "close".
int story_window_process_main(int argc, char** argv);

// The next command without waiting, or none.
using StoryCommandSource = std::function<std::optional<WindowMessage>()>;

struct StoryWindowOptions {
    std::optional<std::filesystem::path> story_root;     // none: default_story_root()
    std::unique_ptr<CredentialBackend> credential_backend;  // used when set
    bool system_credentials = true;                       // else no back-end without one given
    std::optional<std::string> ffmpeg;                    // none: ffmpeg_path()
    std::function<double()> monotonic;                    // seconds; none: the steady clock
    // Readable when a command arrives: at rest the window sleeps on it and its own input.
    int command_fd = -1;
};

// The number with `decimals` places, as "%.*f" writes it but never with a minus before a zero
// ("-0.0" after a stop at a time just below zero shows "0.0").
std::string fixed_text(double value, int decimals);

// Opens a folder with the desktop's opener (an argument vector, no shell), without waiting.
// False when the opener could not be started.
bool open_folder_with_desktop(const std::filesystem::path& folder);

struct StoryLayout {
    int width = 0;
    int height = 0;
    Rect panel, preview, viewport;
    Rect modes[3];
    Rect close_action, agents_action;
    Rect popover, pop_grok, pop_openai, pop_key, pop_save, pop_clear, pop_close;
    Rect layer_images, layer_motion;
    int content_height = 0;
    int scroll_limit = 0;
    int base = 0;  // viewport.y - panel_scroll
    int x = 0;     // panel.x + 18
    // "world"
    Rect response[3], camera;
    // "directed"
    Rect dir_provider[2], narrative, dir_generate, cards[5], settings[5], plan_prev, plan_next, plan_folder;
    // "ai"
    Rect clear, ai_provider[2], budget_presets[3], budget_minus, budget_field, budget_plus, generate;
    Rect duration_presets[3], duration_minus, duration_field, duration_plus, pilot, story_prev, story_next,
        story_folder, prompt;
};

// What a story-file job of the window tells the window when it is done.
struct StoryStoreReport {
    // "picture", "budget", or the image job's "status" (`text`) or "done" held behind the saves
    // handed over before it, so that the job's words keep their order with the saves' own.
    std::string kind;
    std::int64_t generation = 0;  // the image job's counter when the job was handed over
    std::string midi_id;          // the song it was for
    int chapter = 0;              // "picture": the chapter saved
    std::size_t images_shown = 0;  // "picture": pictures in `images` when it was handed over
    std::optional<std::string> failure;  // why the write failed; none when it was made
    // The song's stories listed again after the write (none when the listing failed).
    std::optional<std::vector<ListedStory>> stories;
    std::vector<SkippedStoryFile> skipped;
    std::string text;  // "status"
};
using StoryStoreReports = JobQueue<StoryStoreReport>;

class StoryWindowApp {
public:
    // Opens the window and loads the keys. Throws std::runtime_error when the window cannot open.
    StoryWindowApp(StoryCommandSource commands, const WindowIconData& icon, StoryWindowOptions options = {});
    ~StoryWindowApp();
    StoryWindowApp(const StoryWindowApp&) = delete;
    StoryWindowApp& operator=(const StoryWindowApp&) = delete;

    // One frame without the frame wait; false once the loop has ended.
    bool run_frame();
    // Whether the last frame was left undrawn with nothing of its own to wait for (no job or
    // decode running): the loop may then sleep until input, a command or a wake-up it asked for.
    bool at_rest() const { return at_rest_; }
    // Frames at 30 a second until the window closes.
    void run();

    SDL_Window* window() const { return shell_.window(); }
    // The frame drawn last (the window's own pixels where it allows that).
    const Picture& last_frame() { return last_frame_; }
    // Decides which frames are drawn and shown; counts them.
    const FrameGate& frame_gate() { return shell_.gate(); }
    std::pair<int, int> window_size() const { return shell_.size(); }

    // ---- operations (window thread) ----
    void set_status(std::string text);
    void take_commands();
    void apply_command(const WindowMessage& command, std::optional<WindowMessage>& last_state);
    void song_reset(const WindowMessage& load);
    void prompt_changed(const std::string& message = "Prompt updated. Generate AI to create new images.");
    void restore_world_plan(int selection);
    void restore_story(int selection);
    void update_image_budget(long long value);
    // The last saved world plan of the provider in use; -1 when there is none.
    int newest_world_plan() const;
    // The saved story that matches the prompt and provider in use; points into saved_stories.
    const ListedStory* selected_project() const;
    std::vector<PilotShot> motion_targets() const;
    void change_provider(const std::string& next);
    void narrative_edited();
    void change_chapter_setting(const std::string& setting);
    void change_view_mode(const std::string& mode);
    void cancel_plan_job();
    void cancel_image_job();
    void generate_directed(std::optional<std::string> edited_narrative = std::nullopt);
    void generate();
    void generate_motion();
    void drain_workers();
    void open_midi_folder(const std::string& failure_prefix);
    StoryLayout layout();

    // ---- state ----
    std::string view_mode = "world";
    bool agents_open = false;
    std::string agent_provider = "grok";
    std::map<std::string, std::string> saved_key_hashes;
    StoryKeyField key_field;
    int panel_scroll = 0;
    bool panel_drag = false;
    std::optional<Uint32> backspace_next;
    bool running = true;
    std::string status = STORY_WORLD_STATUS;
    std::vector<std::string> status_history;  // every status shown, newest last (the last 200)

    std::vector<StoryScene> scenes;
    std::vector<WorldNote> world_notes;
    std::vector<double> world_starts;
    WorldTerrain world_terrain;
    WorldBrief world_brief;
    std::uint64_t world_seed = 0;
    std::string title = "No MIDI selected";
    std::string midi_id;
    double position = 0.0;
    bool playing = false;
    double activity = 0.0;
    double state_received = 0.0;
    std::string provider = "grok";
    int image_budget = 3;
    int pilot_seconds = 40;
    StoryPromptEditor editor;
    StoryPromptEditor narrative_editor;
    bool narrative_dirty = false;
    StoryNumberField budget_field{3, 1, 5};
    StoryNumberField duration_field{40, 1, 600};
    std::shared_ptr<StoryStore> story_store;
    std::unique_ptr<StoryCredentials> credential_store;
    std::vector<ListedStory> saved_stories;
    int selected_story = -1;
    std::vector<ListedWorldPlan> saved_world_plans;
    int selected_world_plan = -1;
    std::optional<WorldPlan> directed_plan;
    int selected_world_chapter = 0;
    std::vector<std::pair<int, Picture>> images;  // insertion order
    std::map<std::tuple<int, int, int>, Picture> scaled_images;
    std::size_t stored_pictures_decoded = 0;  // decodes of saved picture files, over the window's life
    std::string ffmpeg;
    std::unique_ptr<ClipFrameCache> clip_cache;
    std::unique_ptr<ClipFrameCache> next_clip_cache;
    int response = 1;
    bool camera_motion = true;
    bool show_story_images = true;
    bool show_story_motion = false;

    std::shared_ptr<StoryJobQueue> plan_messages = std::make_shared<StoryJobQueue>();
    std::int64_t plan_token = 0;
    std::shared_ptr<CancelEvent> plan_cancel = std::make_shared<CancelEvent>();
    bool plan_busy = false;
    std::shared_ptr<StoryJobQueue> image_messages = std::make_shared<StoryJobQueue>();
    std::int64_t generation = 0;
    std::shared_ptr<CancelEvent> generation_cancel = std::make_shared<CancelEvent>();
    bool generating = false;
    int undecodable_images = 0;  // pictures of the current image job that did not decode
    std::shared_ptr<PilotJobQueue> clip_messages = std::make_shared<PilotJobQueue>();
    bool clip_generating = false;
    std::string clip_job_midi_id;
    // Every read and write of a story file the window asks for runs on the store worker, one at a
    // time in the order asked; its reports come back here.
    std::shared_ptr<StoryStoreReports> store_reports = std::make_shared<StoryStoreReports>();
    int store_jobs_pending = 0;  // handed to the store worker, report not yet taken

private:
    struct Fonts {
        Font heading{"Arial", 25, true};
        Font body{"Arial", 17};
        Font tiny{"Arial", 14};
        Font button{"Arial", 15, true};
    };
    // Positions of one frame (Part of the preview's work, before drawing).
    struct PreviewMoment {
        double world_position = 0.0;
        double procedural_position = 0.0;
        double chapter_position = 0.0;
        const StoryScene* scene = nullptr;
        int index = 0;
        double energy = 0.25;
        WorldColors colors{};
        const WorldChapter* style = nullptr;
        const WorldChapter* previous_style = nullptr;
    };

    double now_seconds() const;
    // What makes frames change without an event, command or message: playback, a held
    // Backspace, clip decodes and a focused editor's caret.
    void request_frames();
    void route_event(const SDL_Event& event, StoryLayout& areas, bool& stop_routing);
    void route_popover(const SDL_Event& event, const StoryLayout& areas);
    void press_world(int x, int y, const StoryLayout& areas);
    bool press_directed(int x, int y, const StoryLayout& areas);
    bool press_ai(int x, int y, const StoryLayout& areas);
    void number_fields_take(const SDL_Event& event);
    StoryPromptEditor* active_editor();
    void active_editor_takes(const SDL_Event& event);
    void repeat_backspace();
    void clear_visuals();
    // Each puts a file it passed over for its size in the status line, and keeps the text in
    // `listing_note` (empty when none was) so that a song load can show it after its own status.
    void relist_stories();
    void relist_world_plans();
    // Takes a listing the store worker made.
    void take_listing(std::vector<ListedStory> stories, const std::vector<SkippedStoryFile>& skipped);
    // Hands a task to the store worker; its report comes back through `store_reports`.
    void run_on_store_worker(std::function<StoryStoreReport()> task);
    void take_store_report(StoryStoreReport report);
    // The image job's "done": `generating` ends, with the word on undecodable pictures.
    void finish_image_job();
    // A status of the image job: shown now, or after the saves still on the store worker.
    void image_job_status(std::string text);
    std::string listing_note;
    int world_plan_index_of(const std::filesystem::path& folder) const;
    std::string current_prompt() const;
    std::string key_for(const std::string& which) const;
    PreviewMoment preview_moment() const;

    void draw_frame(Picture& frame, const StoryLayout& areas, SDL_Point mouse);
    void draw_header(Picture& frame, const StoryLayout& areas, SDL_Point mouse);
    void draw_panel_world(Picture& frame, const StoryLayout& areas, SDL_Point mouse);
    void draw_panel_directed(Picture& frame, const StoryLayout& areas, SDL_Point mouse, const PreviewMoment& moment);
    void draw_panel_ai(Picture& frame, const StoryLayout& areas, SDL_Point mouse);
    void draw_preview(Picture& frame, const StoryLayout& areas, const PreviewMoment& moment, SDL_Point mouse);
    void draw_motion_layer(Picture& frame, const Rect& preview, const PreviewMoment& moment);
    void draw_popover(Picture& frame, const StoryLayout& areas, SDL_Point mouse);
    void button(Picture& frame, const Rect& rect, const std::string& label, SDL_Point mouse, bool active = false,
                bool enabled = true);
    void wrapped_text(Picture& frame, const std::string& value, const Font& font, Rgb color, int x, int y, int width,
                      int limit = 2);
    std::string fit_text(const std::string& text, const Font& font, int width) const;

    StoryCommandSource commands_;
    std::function<double()> monotonic_;
    ChildWindowShell shell_;
    Fonts fonts_;
    Picture header_icon_;
    std::unique_ptr<WindowFrame> window_frame_;
    Picture last_frame_;
    bool decoding_ = false;  // a clip decode ran at the last frame
    bool at_rest_ = false;
    int command_fd_ = -1;
    FrameWorkLog frame_log_{"ARVOLIN_STORY_FRAME_LOG"};
    FramePacer pacer_{STORY_WINDOW.fps};
    std::unique_ptr<JobWorker> store_worker_ = std::make_unique<JobWorker>();
};

}  // namespace arvolin
