/*
 * Plans, prices and runs a chain of video shots over the opening of a song, each one starting on a
 * picture taken from the end of the one before. continuous_plan cuts the time into overlapping
 * shots, and generate_pilot takes them in order: submit, poll, download, save. The stored manifest
 * is the state that links runs: finished clips are skipped and a pending request id is polled
 * again instead of being submitted anew. Progress and caught failures leave as queue messages, so
 * the job thread reports problems without throwing them on.
 */
#include "story/motion_pilot.h"

#include "story/story_services_config.h"
#include "story/story_subprocess.h"
#include "story/story_transport.h"

#include "engine/json_document.h"
#include "engine/regular_file.h"
#include "engine/text.h"
#include "story/stored_json.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace arvolin {

// The plan ends at the shorter of the song and the request, which counts as at least 1 second. A
// song length that is not finite, or not positive, becomes 0.001; that is below the 0.01 tolerance
// of the loop, so the plan is empty.
ShotPlan continuous_plan(double song_length, double requested_seconds) {
    double length = std::isfinite(song_length) ? song_length : 0.001;
    double requested = std::isfinite(requested_seconds) ? std::trunc(requested_seconds) : 1.0;
    double end = std::min(std::max(0.001, length), std::max(1.0, requested));
    ShotPlan plan;
    double start = 0.0;
    // Example for a long song and 20 requested seconds: shots run 0 to 8, 7.5 to 15.5, 15 to 20
    // and 19.5 to 20.5. The rounding up to whole seconds lets the last shot pass the end.
    while (start < end - 0.01) {
        int duration = int(std::min(8.0, std::max(1.0, std::ceil(end - start))));
        PilotShot shot;
        shot.index = int(plan.size());
        shot.start = round_decimals(start, 3);
        shot.duration = duration;
        shot.end = round_decimals(start + duration, 3);
        plan.push_back(shot);
        // Neighbours overlap by half a second, or by a quarter of the duration when that is less:
        // a 1-second shot overlaps by 0.25. The step is therefore at least 0.75 and the loop moves
        // forward.
        start += duration - std::min(0.5, duration / 4.0);
    }
    return plan;
}

// Overlapping seconds are counted in both shots, and each shot adds a flat 0.01. The 20-second
// example above has 22 shot seconds in 4 shots, so at 0.03 it comes to 0.70.
double story_motion_estimate(const std::vector<PilotShot>& shots) {
    double rate = environment_cost("ARVOLIN_GROK_LITE_USD_PER_SECOND").value_or(0.03);
    double total = 0.0;
    for (const PilotShot& shot : shots) total += shot.duration * rate + 0.01;
    return total;
}

namespace {
constexpr size_t LAST_FRAME_OUTPUT_LIMIT = 64u << 20;

bool is_png(std::string_view bytes) {
    return bytes.size() >= 4 && static_cast<unsigned char>(bytes[0]) == 0x89 && bytes.substr(1, 3) == "PNG";
}
}  // namespace

// Seeks to 0.15 seconds before the end of the clip and writes one picture from there to standard
// output, so no temporary file is needed. Any failure is thrown as a std::runtime_error.
std::string last_frame_png(const std::string& path, const std::string& ffmpeg_exe, double timeout_seconds) {
    if (!refuse_non_regular_file(path).empty()) throw std::runtime_error("The previous shot is not a regular file.");
    ProgramOutput result = run_program({ffmpeg_exe, "-nostdin", "-loglevel", "error", "-sseof", "-0.15", "-i",
                                        ffmpeg_input_path(path), "-frames:v", "1", "-f", "image2pipe", "-vcodec",
                                        "png", "pipe:1"},
                                       timeout_seconds, LAST_FRAME_OUTPUT_LIMIT);
    if (result.exit_status != 0) throw std::runtime_error("The video clip could not be read.");
    // An exit status of zero does not prove that a picture was written, so the bytes themselves
    // are checked before they become the next shot's first frame.
    if (!is_png(result.output) || !picture_within_limits(result.output))
        throw std::runtime_error("Could not extract the previous shot's last frame");
    // The move is needed because a member of a local object is not moved on return by itself;
    // without it the picture would be copied.
    return std::move(result.output);
}

namespace {

// A stop of the job with its own text (after "Pilot stopped: ").
class PilotStop : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// Runs the shots strictly one after another, since each needs the saved clip of its predecessor.
// plan_seconds is part of every shot key and clip name, so a run finds earlier work only when it
// is given the same value.
void generate_pilot(StoryStore& store, const std::string& midi_id, const std::string& prompt,
                    const std::string& provider, const std::string& key, const ShotPlan& shots, int plan_seconds,
                    const std::string& first_image, const std::string& ffmpeg_exe, PilotJobQueue& output,
                    const PilotTiming& timing) {
    auto status = [&](std::string text) { output.put({"status", std::move(text)}); };
    try {
        StoryServicesConfig config = story_services_config();
        std::string base = service_base_url(config, "grok");
        std::string model = story_video_model();
        const std::string total = std::to_string(shots.size());
        std::filesystem::path folder = store.project(midi_id, prompt, provider);
        for (const PilotShot& shot : shots) {
            const std::string n = std::to_string(shot.index + 1);
            // Read again for each shot, because the previous pass has just stored its clip and the
            // check for a predecessor below must see it.
            StoryManifest manifest = store.pilot_manifest(midi_id, prompt, provider);
            const std::string shot_key = pilot_shot_key(plan_seconds, shot.index);
            if (manifest.pilot.pilot_clips.count(shot_key)) continue;

            std::string start_image;
            if (shot.index == 0) {
                start_image = first_image;
            } else {
                auto previous = manifest.pilot.pilot_clips.find(pilot_shot_key(plan_seconds, shot.index - 1));
                std::string expected = pilot_clip_file_name(plan_seconds, shot.index - 1);
                // The entry must exist and carry exactly the name computed here. The path that is
                // opened is then built from the computed name, not from the manifest text.
                if (previous == manifest.pilot.pilot_clips.end() || previous->second.file != expected)
                    throw PilotStop("Previous shot must finish before the next can start");
                start_image = last_frame_png((folder / expected).string(), ffmpeg_exe, timing.ffmpeg_timeout_seconds);
            }

            std::string request_id;
            if (auto pending = manifest.pilot.pilot_pending.find(shot_key); pending != manifest.pilot.pilot_pending.end()) {
                if (!is_video_request_id(pending->second)) throw PilotStop("Invalid video request ID");
                request_id = pending->second;
                status("Resuming shot " + n + "/" + total + "...");
            } else {
                status("Submitting shot " + n + "/" + total + " at " + decimal_text(shot.start, 1) + "s...");
                std::string shot_prompt = "Continue this coherent cinematic story: " + prompt + ". Shot " + n + " of " +
                                          total +
                                          ". Keep the same subject, setting, palette and camera direction as the "
                                          "first frame. Sustained natural motion, no cuts, no text, no soundtrack.";
                StoryRequest submit;
                submit.method = "POST";
                submit.url = base + VIDEO_GENERATIONS_PATH;
                submit.headers = {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
                // Text that is not valid UTF-8 would make the JSON writer throw; the replace
                // handler puts a substitute character in its place and the submission goes on.
                submit.body = video_submission_body(model, shot_prompt,
                                                    image_data_url(picture_mime_type(start_image), start_image),
                                                    shot.duration)
                                  .dump(-1, ' ', false, arvolin::OrderedJson::error_handler_t::replace);
                StoryAnswer answer = story_urlopen(submit, timing.submit_timeout_seconds);
                const std::optional<arvolin::OrderedJson> parsed = parse_json_document(answer.body);
                if (!parsed) throw PilotStop("The video answer is not valid JSON.");
                const std::string* id = json_text_field(*parsed, "request_id");
                if (!id) throw PilotStop("The video answer has no request id.");
                request_id = *id;
                // Stored before the first poll: if the run stops from here on, the next one finds
                // the id and goes on polling the same request.
                store.mark_pilot_pending(midi_id, prompt, provider, shot, request_id, plan_seconds);
            }

            bool finished = false;
            // With the default timing this allows 180 polls 5 seconds apart, about 15 minutes of
            // waiting per shot plus the time the requests take.
            for (int poll = 1; poll <= timing.poll_count && !finished; ++poll) {
                StoryRequest check;
                check.url = base + video_status_path(request_id);
                check.headers = {{"Authorization", "Bearer " + key}};
                StoryAnswer answer = story_urlopen(check, timing.status_timeout_seconds);
                const std::optional<arvolin::OrderedJson> parsed = parse_json_document(answer.body);
                if (!parsed) throw PilotStop("The video status answer is not valid JSON.");
                const std::string state = json_text(*parsed, "status");
                if (state == "done") {
                    const arvolin::OrderedJson* video = json_object_field(*parsed, "video");
                    const std::string* url = video ? json_text_field(*video, "url") : nullptr;
                    if (!url) throw PilotStop("The video status answer has no video address.");
                    if (url->rfind("https://", 0) != 0) throw PilotStop("Unexpected video download URL");
                    status("Downloading and saving shot " + n + "/" + total + "...");
                    // The bytes go to the clip's temporary file as they arrive; the cap is checked
                    // on the way, so a 200 MB clip never sits in memory.
                    std::unique_ptr<PilotClipWriter> clip =
                        store.begin_pilot_clip(midi_id, prompt, provider, shot, plan_seconds);
                    StoryRequest download;
                    download.url = *url;   // no key goes to the download address
                    // Redirects may lead away from the address tested above, so a transport
                    // failure of kind not_https gets its own text below. Other network failures
                    // are thrown on to the outer handler.
                    download.follow_redirects = true;
                    download.max_body_bytes = STORY_VIDEO_DOWNLOAD_LIMIT;
                    download.body_sink = [&clip](std::string_view bytes) { clip->write(bytes); };
                    try {
                        story_urlopen(download, timing.download_timeout_seconds);
                    } catch (const StoryAnswerTooLarge&) {
                        throw PilotStop("Video exceeds 200 MB download limit");
                    } catch (const StoryNetworkError& error) {
                        if (error.kind == StoryNetworkFailure::not_https)
                            throw PilotStop("The video address is not an https address.");
                        throw;
                    }
                    // Reached only when the whole download returned without an exception, so a
                    // broken or oversized transfer is not recorded as a finished clip.
                    store.finish_pilot_clip(*clip, midi_id, prompt, provider, shot, plan_seconds, model);
                    output.put({"saved", shot.index});
                    finished = true;
                } else if (state == "failed") {
                    // The failed request can give no clip any more. Dropping its id makes the next
                    // run submit the shot again instead of polling a dead request.
                    store.clear_pilot_pending(midi_id, prompt, provider, shot_key);
                    throw PilotStop("Shot " + n + " failed at the video provider");
                } else {
                    // Polls 1, 7, 13 and so on report, which is about every 30 seconds at the
                    // default interval.
                    if ((poll - 1) % 6 == 0) status("Generating continuous shot " + n + "/" + total + "...");
                    std::this_thread::sleep_for(std::chrono::duration<double>(timing.poll_interval_seconds));
                }
            }
            // The pending id stays in the manifest here, unlike after a failure, so the next run
            // picks up the same request.
            if (!finished) throw PilotStop("Shot generation timed out; resume with the same key");
        }
    } catch (const StoryHttpError& error) {
        status(explain_api_error(error, "grok").message);
    } catch (const std::exception& error) {
        // The prefix has 15 characters, so the whole message is at most 120. Cutting by code
        // points keeps a multi-byte character from being split.
        status("Pilot stopped: " + first_code_points(story_network_message(error), 105));
    }
    // Posted after the handlers, so success, an early stop and a provider error all end with the
    // same message and the receiver can rely on it to finish.
    output.put({"done", std::monostate{}});
}

}  // namespace arvolin
