// The main window: start-up, the 60 fps loop and the ordered shutdown.
#include <SDL.h>
#include <SDL_ttf.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <memory>
#include <thread>

#include "main_window/entry.h"
#include "app/player/configuration.h"
#include "app/windows/event_hub.h"
#include "app/live_staff/live_staff_window.h"
#include "app/track_inspector/track_inspector_hub.h"
#include "app/visualizer_settings/visualizer_settings.h"
#include "app/dialogs/dialogs.h"
#include "main_window/main_controller.h"
#include "main_window/main_frame.h"
#include "story/window/story_window_proxy.h"
#include "app/player/player_application.h"
#include "engine/synth_fluid.h"
#include "render/drawing_kit.h"
#include "render/frame_gate.h"
#include "render/window_surface.h"
#include "sheet/manager/sheet_review_hub.h"

namespace arvolin {

namespace {

using Clock = std::chrono::steady_clock;

double milliseconds_since(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Frame timings for measurements, written only when ARVOLIN_FRAME_LOG names a file: one line per
// frame, "frame-work-ms" for a frame drawn, "frame-rest-ms" for one that had nothing to draw.
class FrameLog {
public:
    FrameLog() {
        if (const char* path = std::getenv("ARVOLIN_FRAME_LOG"); path && *path) out_.open(path);
    }
    void line(const std::string& text) {
        if (out_) out_ << text << '\n' << std::flush;
    }

private:
    std::ofstream out_;
};

struct SdlSession {
    SDL_Window* window = nullptr;
    ~SdlSession() {
        if (window) SDL_DestroyWindow(window);
        if (TTF_WasInit()) TTF_Quit();
        SDL_Quit();
    }
};

}  // namespace

int run_player_application(PlayerRunHooks* run_hooks) {
    const Clock::time_point started = Clock::now();
    FrameLog log;
    SdlSession sdl;
    // Frames are drawn on the CPU; hand them to the window system directly rather than through a
    // GL texture (with a software GL that costs more than drawing the frame).
    SDL_SetHint(SDL_HINT_FRAMEBUFFER_ACCELERATION, "0");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_TIMER | SDL_INIT_EVENTS) != 0) {
        std::printf("Could not start the window toolkit: %s\n", SDL_GetError());
        return 1;
    }
    sdl.window = SDL_CreateWindow(WINDOW_TITLE, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, WINDOW_WIDTH,
                                  WINDOW_HEIGHT, SDL_WINDOW_SHOWN);
    if (!sdl.window) {
        std::printf("Could not open the main window: %s\n", SDL_GetError());
        return 1;
    }
    apply_window_icon(sdl.window);  // a window without an icon still works

    std::unique_ptr<MainWindowResources> resources;
    std::unique_ptr<FluidSynthBackend> synth;
    try {
        resources = std::make_unique<MainWindowResources>();
    } catch (const std::exception& error) {
        std::printf("Could not prepare the main window: %s\n", error.what());
        return 1;
    }
    try {
        synth = FluidSynthBackend::create(run_hooks && run_hooks->synth ? *run_hooks->synth : FluidSynthOptions{});
        set_synth_gain_multiplier(*synth, INITIAL_GAIN_MULTIPLIER);
    } catch (const std::exception& error) {
        std::printf("Could not start FluidSynth: %s\n", error.what());
        std::fflush(stdout);
        return 1;
    }

    auto player = std::make_unique<PlayerApplication>(*synth);
    player->read_songs_in_background = true;  // a large file never holds the window's frames
    std::unique_ptr<DialogService> native_dialogs;
    if (!run_hooks || !run_hooks->dialogs) native_dialogs = make_native_dialog_service();
    DialogService* dialogs = native_dialogs ? native_dialogs.get() : run_hooks->dialogs;
    // The event queues of the detached windows, made once and kept for the whole run.
    WindowEventQueues queues;
    auto inspector = std::make_unique<TrackInspectorHub>(*player, queues);
    auto staff = std::make_unique<LiveGrandStaffHub>(*player, queues);
    auto settings = std::make_unique<VisualizerSettingsHub>(*player, queues, *staff);
    // Also makes the score preview player on the synthesizer.
    // The manager's choosers run in this loop too: the main window waits for them as for its own.
    AfterDialogService sheet_dialogs(*dialogs, [&player] { end_main_window_input_after_dialog(*player); });
    auto sheet = std::make_unique<SheetMusicReviewHub>(*player, queues, sheet_dialogs);
    // Made once, without a child: the window starts when the user opens it.
    auto story = std::make_unique<StoryWindow>(window_icon_data(create_dravik_window_icon()));
    // The story's analysis of a song runs off the main thread; it goes out once ready.
    player->on_song_loaded = [&story, previous = player->on_song_loaded](const std::string& path,
                                                                         const SharedNotes& notes, double length) {
        if (previous) previous(path, notes, length);
        story->load(path, notes, length);
    };
    MainWindowHooks hooks;
    hooks.open_visual_story = [&story, &player] {
        if (!player->midi_filename) return false;
        try {
            story->open(*player->midi_filename, player->notes, player->song_length);
            return true;
        } catch (const std::exception& error) {
            player->set_status(std::string("Could not open the Visual Story: ") + error.what(), ERROR_COLOR);
            return false;
        }
    };
    hooks.visual_story_alive = [&story] { return story->is_alive(); };
    hooks.open_track_inspector = [&inspector] { inspector->open_current_track_inspector(); };
    hooks.open_visualizer_settings = [&settings] { settings->open_visualizer_settings(); };
    hooks.visualizer_settings_alive = [&settings] { return settings->alive(); };
    hooks.staff_window_exists = [&staff] { return staff->exists(); };
    hooks.close_live_grand_staff = [&staff] { staff->close_live_grand_staff_window(false); };
    hooks.feed_detached_staff = [&staff](const NoteList& display_notes) { staff->feed_frame(display_notes); };
    hooks.save_configuration = [&player](const std::string& file) { begin_save_configuration(*player, file); };
    hooks.load_configuration = [&player](const std::string& file) { begin_load_configuration(*player, file); };
    hooks.open_sheet_music_editor = [&sheet] { sheet->open_sheet_music_review(); };
    hooks.sheet_music_manager_alive = [&sheet] { return sheet->alive(); };
    MainWindowController controller(*player, *dialogs, std::move(hooks));
    WindowFrame window_frame(sdl.window, WINDOW_WIDTH, WINDOW_HEIGHT);
    MainFrameCache frame_cache;

    const auto frame_period = std::chrono::microseconds(1'000'000 / FPS);
    Clock::time_point next_frame = Clock::now();
    bool first_frame = true;
    std::string last_signature;
    // What decides whether a frame is drawn and shown: whatever may change the frame tells it
    // (`gate.changed()`), input events and playback included.
    FrameGate gate;
    MainWindowRun run{*player, controller, queues, *settings, gate};
    while (controller.running) {
        if (run_hooks && run_hooks->frame && !run_hooks->frame(run)) break;
        // 1. Frame limiter.
        const Clock::time_point now = Clock::now();
        if (next_frame > now) std::this_thread::sleep_until(next_frame);
        next_frame = std::max(next_frame + frame_period, Clock::now() - frame_period);
        const Clock::time_point work_start = Clock::now();

        SDL_Point mouse{0, 0};
        SDL_GetMouseState(&mouse.x, &mouse.y);
        // 2. The detached windows' events, in their fixed order.
        inspector->process_track_inspector_events();
        staff->process_staff_window_events();
        settings->process_visualizer_settings_events();
        sheet->process_sheet_review_events();
        // 3. What the loads off the main thread have made ready; a running sheet import's
        // progress and outcome.
        player->poll_background_loads();
        story->poll();
        sheet->poll_sheet_import();
        // 4. A hidden staff has no window.
        if (!player->show_grand_staff && controller.hooks.staff_window_exists &&
            controller.hooks.staff_window_exists() && controller.hooks.close_live_grand_staff) {
            controller.hooks.close_live_grand_staff();
        }
        const FrameInputs inputs = controller.frame_inputs(mouse);
        SDL_Event event;
        while (SDL_PollEvent(&event)) {
            gate.note_event(event);
            controller.handle_event(event, inputs);
        }
        player->update_preroll();
        player->settle_view_time();
        if (story->state_due()) {  // the sounding notes are counted only when they are sent
            const double now = player->current_time;
            const std::size_t sounding =
                now >= 0.0 && player->track_runtime ? player->track_runtime->active_entries_at(now).size() : 0;
            story->update(std::max(0.0, now), player->playback_state == PlaybackState::playing,
                          std::min(1.0, sounding / 8.0));
        }
        player->check_end_of_song();

        // Playing moves the frame on its own; at rest it changes only with what it shows (the
        // messages, the import and the clock act on that), and the last frame still stands.
        const bool moving = player->playback_state == PlaybackState::playing ||
                            player->playback_state == PlaybackState::preroll;
        if (moving) gate.animate();
        std::string signature = moving ? std::string() : idle_frame_signature(*player, controller, mouse);
        if (signature != last_signature) gate.changed();
        last_signature = std::move(signature);
        if (!gate.draw_due()) {
            log.line("frame-rest-ms " + std::to_string(milliseconds_since(work_start)));
            continue;
        }
        Picture& frame = window_frame.begin();
        if (!window_frame.kept()) frame_cache.invalidate();
        bool drawn = false;
        try {
            compose_main_frame(frame, *resources, *player, controller, inputs, &frame_cache);
            drawn = true;
        } catch (const std::exception& error) {
            // A drawing failure must not take the player down; show it and go on.
            player->set_status(std::string("Drawing failed: ") + error.what(), ERROR_COLOR);
            frame_cache.invalidate();
        }
        const double work_ms = milliseconds_since(work_start);  // the wait for the display is not work
        if (moving ? gate.present_unchecked() : gate.present_due(frame)) {
            // Only the parts that changed go to the window, unless it may have lost the rest.
            if (drawn && !gate.whole_due()) {
                gate.presented(window_frame.present(frame_cache.damage));
            } else {
                gate.presented_whole(window_frame.present());
            }
        } else {
            window_frame.keep_shown();
        }
        if (first_frame) {
            log.line("first-frame-ms " + std::to_string(milliseconds_since(started)));
            first_frame = false;
        }
        log.line("frame-work-ms " + std::to_string(work_ms));
    }

    // Shutdown: the windows close first (each waits for its child), then their queues; the
    // scheduler thread stops and the track channels fall silent before the synthesizer goes,
    // which is deleted last under its lock.
    inspector->close();
    settings->shutdown();
    staff->shutdown();
    // The preview thread and a pending audition release are done with the synthesizer before
    // the manager window closes; the synthesizer itself goes last.
    sheet->shutdown();
    queues.close_all();
    story->close();
    sheet.reset();
    settings.reset();
    staff.reset();
    inspector.reset();
    log.line("windows-closed");
    wait_for_configuration_saves();
    player->shutdown_audio();
    player.reset();
    {
        std::lock_guard guard(SYNTH_LOCK);
        synth.reset();
    }
    log.line("shutdown-complete");
    return 0;
}

}  // namespace arvolin
