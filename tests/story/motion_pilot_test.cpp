#include "story/motion_pilot.h"
#include "story/story_services_config.h"
#include "story/story_transport.h"
#include "story/support/story_test_support.h"
#include "support/patience.h"

#include <future>
#include <gtest/gtest.h>
#include <unistd.h>
#include <sys/wait.h>
#include <poll.h>
#include <sstream>

#include <cerrno>
#include <cstdio>
#include <csignal>
#include <fstream>

namespace arvolin {
namespace {

using nlohmann::json;

const char* FFMPEG = "/usr/bin/ffmpeg";

TEST(ContinuousPlan, ShotsOverlapAndCoverTheStart) {
    struct Case {
        double song, requested;
        std::vector<std::pair<double, int>> shots;   // start, duration
    };
    // Shots last up to 8 seconds and the next starts 0.5 s before the previous ends. For 20
    // seconds: 0 to 8, 7.5 to 15.5, 15 to 20, and then 19.5, where the half second left becomes a
    // shot of 1. In the 40-second case the last 2.5 seconds become 3. After a one-second shot the
    // overlap is 0.25 s, so the next starts at 0.75. A request for 20.9 seconds plans the same as
    // 20.
    const Case cases[] = {
        {100, 20, {{0, 8}, {7.5, 8}, {15, 5}, {19.5, 1}}},
        {100, 40, {{0, 8}, {7.5, 8}, {15, 8}, {22.5, 8}, {30, 8}, {37.5, 3}}},
        {100, 8, {{0, 8}, {7.5, 1}}},
        {100, 1, {{0, 1}, {0.75, 1}}},
        {0.5, 40, {{0, 1}}},
        {100, 20.9, {{0, 8}, {7.5, 8}, {15, 5}, {19.5, 1}}},
        {0, 40, {}},   // an end within 0.01 s of the start plans nothing
    };
    for (const Case& c : cases) {
        ShotPlan plan = continuous_plan(c.song, c.requested);
        ASSERT_EQ(plan.size(), c.shots.size()) << c.song << " " << c.requested;
        for (size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(plan[i].index, int(i));
            EXPECT_DOUBLE_EQ(plan[i].start, c.shots[i].first);
            EXPECT_EQ(plan[i].duration, c.shots[i].second);
            // A shot's end is its start plus its whole duration, so the last one can pass the
            // requested length: 19.5 + 1 = 20.5 for a request of 20.
            EXPECT_DOUBLE_EQ(plan[i].end, c.shots[i].first + c.shots[i].second);
        }
    }
}

TEST(MotionEstimate, RatePerSecondPlusARequestFee) {
    unsetenv("ARVOLIN_GROK_LITE_USD_PER_SECOND");
    // The plan has four shots of 8 + 8 + 5 + 1 = 22 seconds. At 0.03 a second that is 0.66, and
    // four requests at 0.01 add 0.04.
    EXPECT_NEAR(story_motion_estimate(continuous_plan(100, 20)), 0.70, 1e-12);
    setenv("ARVOLIN_GROK_LITE_USD_PER_SECOND", "0", 1);
    // A rate of zero is accepted and leaves only the request fees, while the negative rate below
    // falls back to the default.
    EXPECT_NEAR(story_motion_estimate(continuous_plan(100, 20)), 0.04, 1e-12);
    setenv("ARVOLIN_GROK_LITE_USD_PER_SECOND", "-2", 1);
    EXPECT_NEAR(story_motion_estimate(continuous_plan(100, 20)), 0.70, 1e-12);
    unsetenv("ARVOLIN_GROK_LITE_USD_PER_SECOND");
    // Without shots there are no requests, so no fee is due.
    EXPECT_EQ(story_motion_estimate({}), 0.0);
}

TEST(LastFramePng, RealClipGivesAPicture) {
    test::TempFolder folder;
    auto clip = test::make_test_clip(folder.path(), "shot.mp4", "320x180", 1.0);
    std::string png = last_frame_png(clip.string(), FFMPEG);
    ASSERT_GT(png.size(), 8u);
    EXPECT_EQ(png.substr(0, 8), std::string("\x89PNG\r\n\x1a\n", 8));
    // The picture keeps the clip's own size and is not scaled to another format.
    EXPECT_EQ(picture_dimensions(png), (std::pair<int, int>{320, 180}));
}

TEST(LastFramePng, FailuresOfFfmpeg) {
    test::TempFolder folder;
    // The two scripts fail in different ways: this one exits with 0 but prints something that is
    // not a PNG, and the next prints the start of a PNG but exits with 3. Both the output and the
    // exit status have to be checked to refuse them.
    auto not_png = test::write_script(folder / "not-png", "#!/bin/sh\nprintf 'GIF89a'\n");
    auto failing = test::write_script(folder / "failing", "#!/bin/sh\nprintf '\\211PNG'\nexit 3\n");
    try {
        last_frame_png("/x.mp4", not_png.string());
        FAIL();
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Could not extract the previous shot's last frame");
    }
    EXPECT_THROW(last_frame_png("/x.mp4", failing.string()), std::runtime_error);
    // A program that cannot be started gives the more specific system_error. That type derives
    // from runtime_error, so code that catches the latter handles both.
    EXPECT_THROW(last_frame_png("/x.mp4", (folder / "absent").string()), std::system_error);
}

TEST(LastFramePng, HangingFfmpegIsStoppedAndReaped) {
    test::TempFolder folder;
    auto pid_file = folder / "pid";
    // With exec the sleeping program takes over the shell's process id, so the id in the file is
    // that of the process that has to be stopped.
    auto hanging = test::write_script(folder / "hanging", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                                               "'\nexec sleep 1000\n");
    // The stand-in sleeps 1000 s: an answer within the test's patience is the time limit's.
    auto failed = std::async(std::launch::async, [&] {
        EXPECT_THROW(last_frame_png("/x.mp4", hanging.string(), 1.0), std::runtime_error);
    });
    // Running the call on another thread lets the test notice a missing time limit, instead of
    // hanging in the call itself.
    ASSERT_EQ(failed.wait_for(testing::PATIENCE), std::future_status::ready) << "ffmpeg was waited for";
    pid_t pid = std::stoi(test::read_text(pid_file));
    EXPECT_EQ(::kill(pid, 0), -1);
    // No process has this id any more, so it was both stopped and waited for; a zombie would still
    // be found.
    EXPECT_EQ(errno, ESRCH);
}

const std::string MIDI_ID(64, 'a');
const std::string PROMPT = "a fox in the snow";

// Five chapters of two seconds each, back to back from 0 to 10 seconds.
std::vector<StoryScene> scenes() {
    std::vector<StoryScene> out;
    for (int i = 0; i < 5; ++i) {
        StoryScene s;
        s.index = i;
        s.start = i * 2.0;
        s.end = s.start + 2.0;
        s.name = std::string(SCENE_NAMES[size_t(i)]);
        out.push_back(s);
    }
    return out;
}

// A story with one saved picture in a fresh store, a real clip to serve, and the stand-in.
class PilotTest : public ::testing::Test {
protected:
    // The order matters. The starting picture is taken from the clip, saving it creates the story,
    // and only then is the story's folder looked up. The request count is read last, so that it
    // marks where the test's own requests begin.
    void SetUp() override {
        shared = &test::shared_standin();
        store = std::make_unique<StoryStore>(folder.path() / "stories");
        clip = test::make_test_clip(folder.path(), "served.mp4", "320x180", 1.0);
        picture = last_frame_png(clip.string(), FFMPEG);
        store->save_image(MIDI_ID, "song", PROMPT, "grok", 3, scenes(), 0, picture);
        project = store->project(MIDI_ID, PROMPT, "grok");
        before = shared->standin.requests().size();
    }

    // The job runs on the calling thread and has ended when it returns, so the queue then holds
    // all its messages and can be emptied without waiting. The default timing is short enough for
    // tests but leaves ffmpeg 30 seconds.
    std::vector<PilotJobMessage> run(const ShotPlan& shots, int plan_seconds, const std::string& ffmpeg = FFMPEG,
                                     PilotTiming timing = {0.02, 20, 30.0}) {
        PilotJobQueue queue;
        generate_pilot(*store, MIDI_ID, PROMPT, "grok", "k", shots, plan_seconds, picture, ffmpeg, queue, timing);
        std::vector<PilotJobMessage> out;
        while (auto message = queue.try_get()) out.push_back(std::move(*message));
        return out;
    }
    std::vector<json> new_requests() const {
        // The log also contains requests from earlier tests; those before the remembered count are
        // cut off.
        auto all = shared->standin.requests();
        return std::vector<json>(all.begin() + long(before), all.end());
    }
    // Turns messages into one line each for easy comparison: a status gives its text, a saved shot
    // gives its index counted from zero, and other kinds give their name.
    static std::vector<std::string> texts(const std::vector<PilotJobMessage>& messages) {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(m.kind == "status" ? *m.text() : m.kind == "saved" ? "saved " + std::to_string(std::get<int>(m.value)) : m.kind);
        return out;
    }
    // Changes the story file on disk without going through the store, as another program might.
    // The next job has to read the file again to see the change.
    void edit_manifest(const std::function<void(json&)>& change) {
        json manifest = json::parse(test::read_text(project / "story.json"));
        change(manifest);
        test::write_text(project / "story.json", manifest.dump(2));
    }
    // The status answer of a finished video, with the address from which to download it.
    json done_status(const std::string& url) { return {{"status", 200}, {"json", {{"status", "done"}, {"video", {{"url", url}}}}}}; }

    test::SharedStandin* shared = nullptr;
    // Declared before the store, so it is destroyed after it and the folder outlives the store
    // that uses it.
    test::TempFolder folder;
    std::unique_ptr<StoryStore> store;
    std::filesystem::path clip, project;
    std::string picture;
    // Length of the server's request log at the end of SetUp.
    size_t before = 0;
};

TEST_F(PilotTest, FreshRunSubmitsPollsDownloadsAndChainsShots) {
    const std::string base = shared->standin.url();
    // The answers of a route are served in turn and the last one repeats. The first poll therefore
    // says pending and later ones say done, which is why the second shot has no line about
    // generating.
    shared->standin.set_routes({
        {"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "req-1"}}}}}},
        {"GET /v1/videos/req-1",
         {{{"status", 200}, {"json", {{"status", "pending"}}}}, done_status(base + "/files/shot.mp4")}},
        {"GET /files/shot.mp4", {{{"status", 200}, {"file", clip.string()}}}},
    });
    auto messages = run(continuous_plan(100, 8), 8);
    EXPECT_EQ(texts(messages), (std::vector<std::string>{
                                   "Submitting shot 1/2 at 0.0s...", "Generating continuous shot 1/2...",
                                   "Downloading and saving shot 1/2...", "saved 0", "Submitting shot 2/2 at 7.5s...",
                                   "Downloading and saving shot 2/2...", "saved 1", "done"}));
    auto requests = new_requests();
    // The first shot takes a submission, two polls and a download, requests 0 to 3. The second
    // needs one poll, so it takes a submission, a poll and a download, requests 4 to 6.
    ASSERT_EQ(requests.size(), 7u);
    for (const json& request : requests) {
        // The key goes to the service's own calls but must not be sent to the download address.
        // The second check separates a header that is absent from one that is merely empty.
        bool download = request["path"] == "/files/shot.mp4";
        EXPECT_EQ(test::logged_header(request, "Authorization"), download ? "" : "Bearer k") << request["path"];
        EXPECT_EQ(test::has_header(request, "Authorization"), !download);
    }
    json first = json::parse(requests[0]["body"].get<std::string>());
    EXPECT_EQ(first["model"], "grok-imagine-video-1.5-lite");
    EXPECT_EQ(first["duration"], 8);
    // The first shot has no predecessor, so it starts from the picture given to the job.
    EXPECT_EQ(first["image"]["url"], image_data_url("image/png", picture));
    EXPECT_EQ(first["prompt"].get<std::string>().rfind("Continue this coherent cinematic story: a fox in the snow. Shot 1 of 2.", 0), 0u);
    json second = json::parse(requests[4]["body"].get<std::string>());
    EXPECT_EQ(second["duration"], 1);
    // The second shot starts from the last frame of the first, as saved.
    EXPECT_EQ(second["image"]["url"], image_data_url("image/png", last_frame_png((project / "pilot_08_01.mp4").string(), FFMPEG)));

    StoryManifest manifest = store->pilot_manifest(MIDI_ID, PROMPT, "grok");
    EXPECT_TRUE(manifest.pilot.pilot_pending.empty());
    ASSERT_EQ(manifest.pilot.pilot_clips.size(), 2u);
    // The key joins the planned seconds and the index counted from zero, while the file name
    // counts shots from one: 8:1 is stored in pilot_08_02.mp4.
    EXPECT_EQ(manifest.pilot.pilot_clips.at("8:1").file, "pilot_08_02.mp4");
    EXPECT_EQ(test::read_text(project / "pilot_08_02.mp4"), test::read_text(clip));
}

TEST_F(PilotTest, PendingShotResumesWithoutANewSubmission) {
    ShotPlan plan = continuous_plan(100, 8);
    // Leaves the state of an earlier run that submitted the shot and stopped before fetching it.
    store->mark_pilot_pending(MIDI_ID, PROMPT, "grok", plan[0], "req-9", 8);
    shared->standin.set_routes({
        {"GET /v1/videos/req-9", {done_status(shared->standin.url() + "/files/shot.mp4")}},
        {"GET /files/shot.mp4", {{{"status", 200}, {"file", clip.string()}}}},
    });
    auto messages = run({plan[0]}, 8);
    EXPECT_EQ(texts(messages), (std::vector<std::string>{"Resuming shot 1/1...", "Downloading and saving shot 1/1...",
                                                         "saved 0", "done"}));
    // Submitting again would pay for the same shot twice, so the stored id must be polled instead.
    // That leaves two requests, the status and the download.
    for (const json& request : new_requests()) EXPECT_NE(request["method"], "POST");
    EXPECT_EQ(new_requests().size(), 2u);
}

// A story.json grown past the size limit (by hand or by another program) stops the job before it
// asks the service for anything, and stays as it was.
TEST_F(PilotTest, AStoryFileOverTheSizeLimitStopsTheJobBeforeAnyRequest) {
    // The filler alone is as long as the limit, so the file as a whole is over it.
    edit_manifest([](json& manifest) { manifest["notes"] = std::string(MAX_STORY_FILE_BYTES, 'n'); });
    const std::string kept = test::read_text(project / "story.json");
    char megabytes[32];
    // The message gives the size in millions of bytes with one decimal, so the expected text is
    // worked out from the real file and not fixed here.
    std::snprintf(megabytes, sizeof megabytes, "%.1f MB", static_cast<double>(kept.size()) / 1e6);
    auto messages = run(continuous_plan(100, 8), 8);
    EXPECT_EQ(texts(messages), (std::vector<std::string>{"Pilot stopped: The saved story file of " +
                                                             std::string(megabytes) + " is larger than 1 MB.",
                                                         "done"}));
    EXPECT_TRUE(new_requests().empty());
    EXPECT_EQ(test::read_text(project / "story.json"), kept);
}

TEST_F(PilotTest, StopsWithTheirTexts) {
    const std::string base = shared->standin.url();
    ShotPlan plan = continuous_plan(100, 8);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        ShotPlan shots;
        std::vector<std::string> expected;
    };
    // Builds a step that stores an id for the first shot of an 8-second plan, as if an earlier run
    // had submitted it. The id is copied because the step runs later, in the loop below.
    auto pending = [&](const std::string& id) {
        return [this, id] { edit_manifest([&](json& m) { m["pilot_pending"] = {{"8:0", id}}; m["pilot_seconds"] = 8; }); };
    };
    // The routes are copied into the step and take effect only when their case runs.
    auto routes = [&](json r) { return [this, r] { shared->standin.set_routes(r); }; };
    // Each case expects the exact messages, which also show how far the job came. Bad pending ids
    // stop it before the resuming line, and bad addresses stop it before or during the download.
    // The oversized file is one byte over 200 x 1048576 = 209715200. The case that runs out of
    // polls has to stay last, because the check after the loop reads the id it leaves behind.
    const Case cases[] = {
        {"slash in the pending id", pending("bad/id"), {plan[0]}, {"Pilot stopped: Invalid video request ID", "done"}},
        {"pending id too long", pending(std::string(101, 'x')), {plan[0]}, {"Pilot stopped: Invalid video request ID", "done"}},
        {"previous shot names another file",
         [this] {
             // The stored clip names a file outside the story's folder instead of the shot's own
             // file. It does not count as finished, so the job stops without submitting the shot
             // that should follow it.
             edit_manifest([](json& m) {
                 m["pilot_clips"] = {{"8:0", {{"file", "../escape.mp4"}, {"start", 0}, {"duration_s", 8}, {"provider", "v"}, {"pilot_seconds", 8}}}};
             });
         },
         plan,
         {"Pilot stopped: Previous shot must finish before the next can start", "done"}},
        {"plain http download address",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r1"}}}}}},
                 {"GET /v1/videos/r1", {done_status("http://127.0.0.1/x.mp4")}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Pilot stopped: Unexpected video download URL", "done"}},
        {"provider reports failure",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r2"}}}}}},
                 {"GET /v1/videos/r2", {{{"status", 200}, {"json", {{"status", "failed"}}}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Pilot stopped: Shot 1 failed at the video provider", "done"}},
        {"download over 200 MB",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r3"}}}}}},
                 {"GET /v1/videos/r3", {done_status(base + "/big.mp4")}},
                 {"GET /big.mp4", {{{"status", 200}, {"size", 209715201}, {"prefix", "\x01\x02\x03\x04" "ftypisom"}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Downloading and saving shot 1/1...",
          "Pilot stopped: Video exceeds 200 MB download limit", "done"}},
        {"billing error from the video service",
         routes({{"POST /v1/videos/generations", {{{"status", 402}, {"json", {{"error", {{"code", "credit_limit"}}}}}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Grok API credits or billing limit reached. Check the xAI Console.", "done"}},
        {"redirect of the download to plain http",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r7"}}}}}},
                 {"GET /v1/videos/r7", {done_status(base + "/moved.mp4")}},
                 {"GET /moved.mp4", {{{"status", 302}, {"headers", {{"Location", "http://127.0.0.1:9/x.mp4"}}}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Downloading and saving shot 1/1...",
          "Pilot stopped: The video address is not an https address.", "done"}},
        {"submission answer without a request id",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", 12}}}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Pilot stopped: The video answer has no request id.", "done"}},
        {"status answer that is not JSON",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r8"}}}}}},
                 {"GET /v1/videos/r8", {{{"status", 200}, {"body", "<html>"}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Pilot stopped: The video status answer is not valid JSON.", "done"}},
        {"done without a video address",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r9"}}}}}},
                 {"GET /v1/videos/r9", {{{"status", 200}, {"json", {{"status", "done"}, {"video", {{"url", 5}}}}}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Pilot stopped: The video status answer has no video address.", "done"}},
        {"polls run out",
         routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r4"}}}}}},
                 {"GET /v1/videos/r4", {{{"status", 200}, {"json", {{"status", "queued"}}}}}}}),
         {plan[0]},
         {"Submitting shot 1/1 at 0.0s...", "Generating continuous shot 1/1...",
          "Pilot stopped: Shot generation timed out; resume with the same key", "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears what the previous case left, since a stored id would make the next case resume
        // that shot instead of submitting a new one.
        edit_manifest([](json& m) {
            m["pilot_pending"] = json::object();
            m["pilot_clips"] = json::object();
        });
        c.arrange();
        EXPECT_EQ(texts(run(c.shots, 8, FFMPEG, {0.01, 3, 30.0})), c.expected);
    }
    StoryManifest manifest = store->pilot_manifest(MIDI_ID, PROMPT, "grok");
    // Keeping the id is what lets a later run resume the shot without submitting it again.
    EXPECT_EQ(manifest.pilot.pilot_pending.at("8:0"), "r4") << "a timed-out shot stays pending";
    // Downloads are written to a temporary name first, and the cases that break off must not leave
    // such a file.
    for (const auto& entry : std::filesystem::directory_iterator(project))
        EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

TEST_F(PilotTest, ADownloadThatTricklesEndsAtItsDeadline) {
    // The body keeps arriving a little at a time, so the limit has to cover the download as a
    // whole, not just a silent connection.
    shared->standin.set_routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r10"}}}}}},
                                {"GET /v1/videos/r10", {done_status(shared->standin.url() + "/slow.mp4")}},
                                {"GET /slow.mp4", {{{"status", 200}, {"drip", 0.5}, {"body", std::string(400, 'v')}}}}});
    PilotTiming timing{0.01, 3, 30.0};
    // This limit of 2 seconds is the one named in the expected message.
    timing.download_timeout_seconds = 2.0;
    EXPECT_EQ(texts(run({continuous_plan(100, 8)[0]}, 8, FFMPEG, timing)),
              (std::vector<std::string>{"Submitting shot 1/1 at 0.0s...", "Downloading and saving shot 1/1...",
                                        "Pilot stopped: The service did not answer within 2 seconds.", "done"}));
    EXPECT_FALSE(std::filesystem::exists(project / "pilot_08_01.mp4.tmp"));
}

// Kilobytes of a "/proc/self/status" line ("VmRSS:", "VmHWM:"), or -1.
long status_kilobytes(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        // strtol skips the blanks after the field name and stops at the unit, so only the number
        // is read.
        if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
    }
    return -1;
}

TEST_F(PilotTest, A200MegabyteShotGoesToDiskNotMemory) {
    // A file of exactly the limit is still accepted; the one refused in the stop cases is a single
    // byte larger.
    const long limit = STORY_VIDEO_DOWNLOAD_LIMIT;
    shared->standin.set_routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r11"}}}}}},
                                {"GET /v1/videos/r11", {done_status(shared->standin.url() + "/huge.mp4")}},
                                {"GET /huge.mp4", {{{"status", 200}, {"size", limit}, {"prefix", "\x01\x02\x03\x04" "ftypisom"}}}}});
    // A child process runs the job, so its peak resident memory is the job's alone.
    int report[2];
    // The pipe is made before the fork so that both processes share it. The child sends its
    // figures and messages through it, because its memory is not visible to the parent.
    ASSERT_EQ(::pipe(report), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has to leave through _exit. Returning from here would run the fixture's clean-up
    // and the rest of the test program a second time.
    if (child == 0) {
        ::close(report[0]);
        { std::ofstream("/proc/self/clear_refs") << "5"; }  // the peak starts again from here
        // VmRSS is the memory in use now and VmHWM the highest since the reset. Their difference
        // is what the job added, without the memory the child took over from its parent.
        const long start = status_kilobytes("VmRSS:");
        const auto messages = texts(run({continuous_plan(100, 8)[0]}, 8));
        const long peak = status_kilobytes("VmHWM:");
        // The growth goes on the first line and the job's messages follow, which is the order in
        // which the parent reads them.
        std::string line = std::to_string(peak - start) + "\n";
        for (const std::string& text : messages) line += text + "\n";
        (void)!::write(report[1], line.data(), line.size());
        ::_exit(0);
    }
    ::close(report[1]);
    std::string got;
    char block[4096];
    // Reads until the child's end of the pipe closes. The parent has closed its own write end, as
    // otherwise the end would never be seen. One read may return only part of the text, so the
    // pieces are joined.
    for (;;) {
        pollfd wait{report[0], POLLIN, 0};
        // The limit is 300000 ms, five minutes for each wait. A timeout and an error both end the
        // loop, and the checks below then fail on the missing text.
        if (::poll(&wait, 1, 300000) <= 0) break;  // a generous limit for a busy machine
        const ssize_t n = ::read(report[0], block, sizeof block);
        if (n <= 0) break;
        got.append(block, std::size_t(n));
    }
    ::close(report[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    std::istringstream lines(got);
    // Starts at -1 so that a child that sent nothing fails the check for a growth of at least
    // zero.
    long growth_kb = -1;
    lines >> growth_kb;
    EXPECT_NE(got.find("saved 0"), std::string::npos) << got;
    EXPECT_GE(growth_kb, 0) << got;
    // A sanitizer's allocator keeps freed blocks in quarantine: there the peak measures it, not the
    // download, so only the file is checked.
#ifndef ARVOLIN_TEST_UNDER_SANITIZER
    EXPECT_LT(growth_kb, 16 * 1024) << "kilobytes of peak resident growth for a 200 MB shot";
#endif
    // Stored in the test report, so the figure can be followed even while the test passes.
    RecordProperty("peak_growth_kb", std::to_string(growth_kb));
    // The full size on disk shows that the small memory figure does not come from a shortened
    // download.
    EXPECT_EQ(std::filesystem::file_size(project / "pilot_08_01.mp4"), std::uintmax_t(limit));
}

TEST_F(PilotTest, FailedShotLosesItsPendingId) {
    shared->standin.set_routes({{"POST /v1/videos/generations", {{{"status", 200}, {"json", {{"request_id", "r5"}}}}}},
                                {"GET /v1/videos/r5", {{{"status", 200}, {"json", {{"status", "failed"}}}}}}});
    run({continuous_plan(100, 8)[0]}, 8);
    // A shot the provider has failed cannot be resumed, so its id is dropped. A shot that merely
    // ran out of polls keeps its id.
    EXPECT_TRUE(store->pilot_manifest(MIDI_ID, PROMPT, "grok").pilot.pilot_pending.empty());
}

TEST_F(PilotTest, HangingFfmpegOnTheLastFrameStopsTheJob) {
    ShotPlan plan = continuous_plan(100, 8);
    // With the first shot already saved, the job's next step is to take that clip's last frame for
    // the second shot, which is where the hanging program is called.
    test::save_pilot_clip(*store, MIDI_ID, PROMPT, "grok", plan[0], test::read_text(clip), 8, "model");
    auto hanging = test::write_script(folder / "hanging", "#!/bin/sh\nexec sleep 1000\n");
    // The last timing value gives ffmpeg one second here. The job runs on another thread, so a
    // missing limit shows up as a failure and not as a hang.
    auto job = std::async(std::launch::async, [&] { return texts(run(plan, 8, hanging.string(), {0.01, 3, 1.0})); });
    ASSERT_EQ(job.wait_for(testing::PATIENCE), std::future_status::ready) << "ffmpeg was waited for";
    auto messages = job.get();
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].rfind("Pilot stopped: ", 0), 0u) << messages[0];
    EXPECT_EQ(messages[1], "done");
    // The frame is needed for the submission, so when it cannot be made nothing has been sent to
    // the service.
    EXPECT_TRUE(new_requests().empty());
}

}  // namespace
}  // namespace arvolin
