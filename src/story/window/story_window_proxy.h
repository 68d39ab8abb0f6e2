// The main process's controller of the Visual Story window: the child is started only when the
// user opens the window, each start gets a fresh command queue, the child answers nothing, and
// the playback state goes out at most ten times a second. The song is analysed here, so neither
// the MIDI file nor the note list ever reaches the story process. Its messages: story_protocol.h.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/json_document.h"

#include "app/player/background_load.h"
#include "app/windows/child_window_profile.h"
#include "app/windows/child_process.h"
#include "app/windows/message_queue.h"
#include "app/windows/window_message.h"
#include "engine/song.h"
#include "render/canvas.h"
#include "story/window/story_protocol.h"

namespace arvolin {

inline constexpr ChildWindowProfile STORY_WINDOW{
    .kind = "visual-story", .process_name = "",
    .title = "Arvolin: Visual Story",
    .width = 1400, .height = 870, .min_width = 1120, .min_height = 760, .fps = 30.0};
inline constexpr double STORY_STATE_INTERVAL_SECONDS = 0.1;

// The window icon as RGBA bytes (rows from the top, no padding) and its size.
struct WindowIconData {
    std::string rgba;
    int width = 0;
    int height = 0;
};
WindowIconData window_icon_data(const Picture& icon);
// The picture again; the empty picture when the bytes do not match the size.
Picture picture_from_icon_data(const WindowIconData& icon);
MessageMap icon_data_to_map(const WindowIconData& icon);
WindowIconData icon_data_from_value(const MessageValue& value);

// JSON at the edge of a window message and back (objects become text-keyed maps).
MessageValue json_to_message_value(const arvolin::OrderedJson& value);
arvolin::OrderedJson message_value_to_json(const MessageValue& value);

// A started story child and the command queue to it.
struct StoryChildLaunch {
    ChildProcess process;
    std::unique_ptr<MessageSender> commands;
};
// Starts our own executable as the story child, its command pipe on CHILD_COMMAND_FD.
// Throws ChildProcessError or QueueError.
StoryChildLaunch launch_story_child();

// The "load" command of a song. The fingerprint of an unreadable file is empty text.
WindowMessage story_load_message(const std::string& midi_path, const NoteList& notes, double duration);

class StoryWindow {
public:
    using Launcher = std::function<StoryChildLaunch()>;
    using Clock = std::function<double()>;  // monotonic seconds

    explicit StoryWindow(WindowIconData icon_data, Launcher launcher = launch_story_child,
                         Clock monotonic = {});
    ~StoryWindow();
    StoryWindow(const StoryWindow&) = delete;
    StoryWindow& operator=(const StoryWindow&) = delete;

    bool is_alive();
    // Starts a child when none runs (tidying an ended one first), then sends the song. Throws
    // ChildProcessError or QueueError when no child can be started.
    void open(const std::string& midi_path, const NoteList& notes, double duration);
    void load(const std::string& midi_path, const NoteList& notes, double duration);
    // The same with the analysis (fingerprint, scenes, world notes, brief, the message encoded)
    // on a thread of its own: the "load" goes out at the first poll() after it is ready, unless a
    // newer song was given meanwhile. The main window's way, so no song holds its frames.
    void open(const std::string& midi_path, SharedNotes notes, double duration);
    void load(const std::string& midi_path, SharedNotes notes, double duration);
    // Once a frame on the main thread: sends an analysis that is ready.
    void poll() { analysis_.poll(); }
    // Dropped unless 0.1 s passed since the last send (the first call always sends).
    void update(double position, bool playing, double activity = 0.0);
    // Whether update() would send now: the window runs and the interval has passed. Lets a
    // caller skip working out what to send on the frames in between.
    bool state_due();
    void close();

    // Command queues made so far (each opening makes one).
    int queues_made() const { return queues_made_; }
    const WindowIconData& icon_data() const { return icon_data_; }

private:
    void put(const WindowMessage& message);
    void start_child();

    WindowIconData icon_data_;
    Launcher launcher_;
    Clock monotonic_;
    std::optional<ChildProcess> process_;
    std::unique_ptr<MessageSender> commands_;
    std::optional<double> last_send_;
    int queues_made_ = 0;
    BackgroundLoads analysis_;  // last: its outcomes refer to this window
};

}  // namespace arvolin
