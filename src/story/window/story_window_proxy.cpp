/*
 * Runs the story window as a child process: it spawns the child, turns a song into one load
 * message and sends commands through a pipe. open() makes sure a child runs and then calls load(),
 * which analyses the song either on the spot or on a background thread whose result goes out at
 * poll(). update() passes on the playback state at a limited rate, and close() asks the child to
 * end before it forces it. Each send first checks that the child still runs, so calls for an ended
 * window do nothing. The picture and JSON conversions serve both ends of the pipe.
 */
#include "story/window/story_window_proxy.h"
#include "engine/json_document.h"

#include <cairo.h>

#include <chrono>
#include <filesystem>

#include "app/windows/detached_window.h"
#include "story/story_analysis.h"
#include "story/story_services_config.h"
#include "story/story_store.h"

namespace arvolin {

namespace {

// A steady clock does not jump when the system time is set, and only differences between its
// readings are used.
double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reads through pixel(), so any row padding in the picture stays out of the bytes: a 2 x 3 icon
// gives exactly 24.
WindowIconData window_icon_data(const Picture& icon) {
    WindowIconData data;
    data.width = icon.width();
    data.height = icon.height();
    data.rgba.reserve(std::size_t(data.width) * data.height * 4);
    for (int y = 0; y < data.height; ++y) {
        for (int x = 0; x < data.width; ++x) {
            const Rgba p = icon.pixel(x, y);
            data.rgba += static_cast<char>(p.r);
            data.rgba += static_cast<char>(p.g);
            data.rgba += static_cast<char>(p.b);
            data.rgba += static_cast<char>(p.a);
        }
    }
    return data;
}

Picture picture_from_icon_data(const WindowIconData& icon) {
    // The loop below trusts these sizes, so the byte count must match exactly. The cap of 4096 is
    // tested before the multiplication and limits it to 64 MiB.
    if (icon.width <= 0 || icon.height <= 0 || icon.width > 4096 || icon.height > 4096 ||
        icon.rgba.size() != std::size_t(icon.width) * icon.height * 4) {
        return Picture();
    }
    Picture picture(icon.width, icon.height);
    cairo_surface_t* surface = picture.surface();
    cairo_surface_flush(surface);
    unsigned char* pixels = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    const auto* src = reinterpret_cast<const unsigned char*>(icon.rgba.data());
    for (int y = 0; y < icon.height; ++y) {
        auto* row = reinterpret_cast<std::uint32_t*>(pixels + std::size_t(y) * stride);
        for (int x = 0; x < icon.width; ++x) {
            const unsigned char* p = src + (std::size_t(y) * icon.width + x) * 4;
            const unsigned a = p[3];
            // Cairo wants colours already multiplied by alpha; adding 127 rounds to the nearest
            // value. A channel of 200 at alpha 128 becomes 100, and full alpha leaves it
            // unchanged.
            const auto pre = [a](unsigned c) { return (c * a + 127) / 255; };
            row[x] = (a << 24) | (pre(p[0]) << 16) | (pre(p[1]) << 8) | pre(p[2]);
        }
    }
    cairo_surface_mark_dirty(surface);
    return picture;
}

// The bytes travel as base64 text, a third longer than the raw data; icon_data_from_value() undoes
// it.
MessageMap icon_data_to_map(const WindowIconData& icon) {
    return message_map({{story_field::RGBA, base64_encode(icon.rgba)},
                        {story_field::SIZE, MessageList{MessageValue(icon.width), MessageValue(icon.height)}}});
}

// A missing or malformed field leaves its default, empty bytes or a zero size.
// picture_from_icon_data() turns that into the empty picture, so the caller needs no check of its
// own.
WindowIconData icon_data_from_value(const MessageValue& value) {
    WindowIconData icon;
    if (const MessageValue* rgba = value.find(story_field::RGBA)) {
        if (auto bytes = base64_decode(rgba->as_string())) icon.rgba = std::move(*bytes);
    }
    if (const MessageValue* size = value.find(story_field::SIZE); size && size->list() && size->list()->size() == 2) {
        icon.width = static_cast<int>((*size->list())[0].as_int());
        icon.height = static_cast<int>((*size->list())[1].as_int());
    }
    return icon;
}

// Converts nested arrays and objects by calling itself. Null, and any kind not listed, becomes an
// empty value, which message_value_to_json() turns back into null.
MessageValue json_to_message_value(const arvolin::OrderedJson& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::boolean: return MessageValue(value.get<bool>());
        case nlohmann::json::value_t::number_integer: return MessageValue(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_unsigned: return MessageValue(value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return MessageValue(value.get<double>());
        case nlohmann::json::value_t::string: return MessageValue(value.get<std::string>());
        case nlohmann::json::value_t::array: {
            MessageList list;
            list.reserve(value.size());
            for (const auto& item : value) list.push_back(json_to_message_value(item));
            return MessageValue(std::move(list));
        }
        case nlohmann::json::value_t::object: {
            MessageMap map;
            for (const auto& [key, item] : value.items()) map.emplace(MessageKey(key), json_to_message_value(item));
            return MessageValue(std::move(map));
        }
        default: return MessageValue();
    }
}

arvolin::OrderedJson message_value_to_json(const MessageValue& value) {
    if (value.is_bool()) return value.as_bool();
    if (value.is_int()) return value.as_int();
    if (value.is_double()) return value.as_double();
    if (value.is_string()) return value.as_string();
    if (const MessageList* list = value.list()) {
        arvolin::OrderedJson out = arvolin::OrderedJson::array();
        for (const MessageValue& item : *list) out.push_back(message_value_to_json(item));
        return out;
    }
    if (const MessageMap* map = value.map()) {
        arvolin::OrderedJson out = arvolin::OrderedJson::object();
        for (const auto& [key, item] : *map) {
            // JSON keys are text, so a whole-number key such as 7 is written as "7" and would come
            // back as text.
            const std::string name = std::holds_alternative<std::string>(key) ? std::get<std::string>(key)
                                                                              : std::to_string(std::get<std::int64_t>(key));
            out[name] = message_value_to_json(item);
        }
        return out;
    }
    return nullptr;
}

StoryChildLaunch launch_story_child() {
    // Writing to a child that has ended would otherwise raise a signal that by default ends this
    // process too.
    ignore_broken_pipe_signal();
    MessagePipe pipe = make_message_pipe();
    StoryChildLaunch launch;
    launch.commands = std::make_unique<MessageSender>(std::move(pipe.write_end), "ArvolinStoryCmd");
    ChildSpawnRequest request;
    request.arguments = child_kind_arguments(STORY_WINDOW.kind);
    request.descriptors.emplace_back(pipe.read_end.get(), CHILD_COMMAND_FD);
    launch.process = ChildProcess::spawn(request);
    // With no reader left in this process, writes start to fail once the child is gone, instead of
    // filling a pipe nobody empties.
    pipe.read_end.reset();  // only the child holds it now
    return launch;
}

// Works only from its arguments and touches no window, which is what lets load() run it on another
// thread. The brief is built last because it needs both the scenes and the world notes.
WindowMessage story_load_message(const std::string& midi_path, const NoteList& notes, double duration) {
    std::string midi_id;
    try {
        midi_id = midi_fingerprint(midi_path);
    } catch (const std::exception&) {
        midi_id.clear();  // unreadable: the window works without its store
    }
    const std::vector<StoryScene> scenes = build_story_scenes(notes, duration);
    const std::vector<WorldNote> world_notes = build_world_notes(notes);
    const WorldBrief brief = build_world_story_brief(world_notes, scenes);
    WindowMessage message(STORY_MESSAGES.name(StoryMessage::load));
    // Only the file name goes to the child, not the folder it lies in.
    message.set(story_field::TITLE, std::filesystem::path(midi_path).filename().string());
    message.set(story_field::MIDI_ID, midi_id);
    message.set(story_field::SCENES, json_to_message_value(story_scenes_to_json(scenes)));
    message.set(story_field::WORLD_NOTES, json_to_message_value(world_notes_to_json(world_notes)));
    message.set(story_field::WORLD_BRIEF, json_to_message_value(world_brief_to_json(brief)));
    return message;
}

StoryWindow::StoryWindow(WindowIconData icon_data, Launcher launcher, Clock monotonic)
    : icon_data_(std::move(icon_data)), launcher_(std::move(launcher)), monotonic_(std::move(monotonic)) {
    if (!monotonic_) monotonic_ = steady_seconds;
}

StoryWindow::~StoryWindow() { close(); }

// Asks the process each time, because the child can end by itself while process_ is still set.
bool StoryWindow::is_alive() { return process_ && process_->valid() && process_->is_running(); }

void StoryWindow::put(const WindowMessage& message) {
    if (commands_) commands_->try_put(message);
}

void StoryWindow::start_child() {
    if (!is_alive()) {
        // Clears the handle and the sender of an ended child first. If the launcher then throws,
        // both stay empty and the exception reaches the caller of open().
        close();
        StoryChildLaunch launch = launcher_();
        ++queues_made_;
        process_ = std::move(launch.process);
        commands_ = std::move(launch.commands);
        // Start-up data is the first message, never the command line.
        WindowMessage startup(STORY_MESSAGES.name(StoryMessage::startup));
        startup.set(story_field::ICON, icon_data_to_map(icon_data_));
        put(startup);
    }
}

void StoryWindow::open(const std::string& midi_path, const NoteList& notes, double duration) {
    start_child();
    load(midi_path, notes, duration);
}

void StoryWindow::load(const std::string& midi_path, const NoteList& notes, double duration) {
    if (!is_alive()) return;
    // Both kinds of load use this one lane, so a direct load also withdraws one still being
    // analysed.
    analysis_.cancel(LoadLane::story_analysis);  // an older song's analysis must not follow this one
    put(story_load_message(midi_path, notes, duration));
}

void StoryWindow::open(const std::string& midi_path, SharedNotes notes, double duration) {
    start_child();
    load(midi_path, std::move(notes), duration);
}

void StoryWindow::load(const std::string& midi_path, SharedNotes notes, double duration) {
    if (!is_alive()) return;
    // A null list counts as a song without notes, so the worker can dereference it freely.
    if (!notes) notes = std::make_shared<const NoteList>();
    try {
        // The worker uses only what it captured. The window is touched in the returned finish
        // alone, which poll() runs on the main thread.
        analysis_.start(
            LoadLane::story_analysis,
            [this, midi_path, notes = std::move(notes), duration]() -> BackgroundLoads::Finish {
                std::shared_ptr<EncodedWindowMessage> message;
                try {
                    // Encoding happens here as well, so the main thread has only to queue the
                    // finished bytes.
                    message = std::make_shared<EncodedWindowMessage>(story_load_message(midi_path, *notes, duration));
                } catch (const std::exception&) {
                    return {};  // a song the window cannot be told of: it keeps the last one
                }
                return [this, message] {
                    // The window may have been closed while the song was analysed, so this is
                    // asked again.
                    if (is_alive() && commands_) commands_->try_put(std::move(*message));
                };
            },
            "ArvolinStoryLoad");
    } catch (const std::exception&) {
        // No thread for it: the window keeps the song it has.
    }
}

bool StoryWindow::state_due() {
    return is_alive() && (!last_send_ || monotonic_() - *last_send_ >= STORY_STATE_INTERVAL_SECONDS);
}

void StoryWindow::update(double position, bool playing, double activity) {
    if (!is_alive()) return;
    const double now = monotonic_();
    if (last_send_ && now - *last_send_ < STORY_STATE_INTERVAL_SECONDS) return;
    put(story_state_command({position, playing, activity}));
    // Noted even if the queue did not take the message, so the next try also waits for the
    // interval. After a send at 5.00, a call at 5.05 is dropped and one at 5.12 goes out.
    last_send_ = now;
}

void StoryWindow::close() {
    // Comes first, so that no finished analysis can follow the close command.
    analysis_.cancel(LoadLane::story_analysis);
    if (!process_) {
        if (commands_) {
            commands_->close(std::chrono::milliseconds(1000));
            commands_.reset();
        }
        return;
    }
    if (process_->valid() && process_->is_running()) {
        put(story_close_command());
        // The child gets two seconds to leave by itself and one more after being terminated, so
        // this call can hold its thread for about three seconds.
        if (!process_->wait_for(std::chrono::seconds(2))) {
            process_->terminate();
            process_->wait_for(std::chrono::seconds(1));
        }
    }
    process_.reset();
    // The sender is closed only after the child is done with, because the close command had to
    // travel through it.
    if (commands_) {
        commands_->close(std::chrono::milliseconds(1000));
        commands_.reset();
    }
}

}  // namespace arvolin
