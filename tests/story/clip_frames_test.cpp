// test-labels: threads
#include "story/clip_frames.h"
#include "story/motion_pilot.h"
#include "story/support/story_test_support.h"
#include "support/patience.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <thread>

#include <sys/stat.h>

namespace arvolin {
namespace {

const char* FFMPEG = "/usr/bin/ffmpeg";

// The first call only starts the decode and may return nothing; the second, made once the cache is
// idle, returns the result. After a failed decode the returned frame is empty, which the failure
// tests rely on.
ClipFrame decoded_frame(ClipFrameCache& cache, const std::string& path, double seconds) {
    cache.frame(path, seconds);
    EXPECT_TRUE(cache.wait_idle(60));
    return cache.frame(path, seconds);
}

// Largest channel value in a column of a frame.
int column_peak(const std::string& frame, int x) {
    // Pixels are stored row by row with three bytes each, so channel c of column x in row y is at
    // (y * width + x) * 3 + c. The cast to unsigned char matters where char is signed: a full 255
    // would otherwise count as -1 and lose to the starting 0.
    int peak = 0;
    for (int y = 0; y < CLIP_FRAME_HEIGHT; ++y)
        for (int c = 0; c < 3; ++c)
            peak = std::max(peak, int(static_cast<unsigned char>(frame[(size_t(y) * CLIP_FRAME_WIDTH + x) * 3 + c])));
    return peak;
}

TEST(ClipFrameCache, FourByThreeClipIsCentredBetweenBlackBars) {
    test::TempFolder folder;
    // A colon in a folder name must not be read as a protocol by ffmpeg.
    std::filesystem::create_directories(folder / "take:1");
    auto clip = test::make_test_clip(folder.path() / "take:1", "clip.mp4", "640x480", 2.0);
    ClipFrameCache cache(FFMPEG);
    ClipFrame frame = decoded_frame(cache, clip.string(), 0.5);
    ASSERT_TRUE(frame) << cache.error().value_or("");
    // 640 x 360 pixels at three bytes each make 691200 bytes.
    EXPECT_EQ(frame->size(), 691200u);
    // Two seconds give 40 frames, so frames are 0.05 s apart.
    EXPECT_EQ(cache.frame_count(), 40u);
    // A 4:3 picture scaled to 360 rows is 480 columns wide, leaving (640 - 480) / 2 = 80 black
    // columns on each side. Columns 79 and 560 are the innermost ones of the bars. The peak may
    // reach 2 because video coding need not keep black at exactly 0.
    for (int x : {0, 40, 79, 560, 600, 639}) EXPECT_LE(column_peak(*frame, x), 2) << "column " << x;
    // Columns 81 and 558 lie one inside the picture's edges at 80 and 559, where scaling may blend
    // picture and bar.
    for (int x : {81, 320, 558}) EXPECT_GT(column_peak(*frame, x), 50) << "column " << x;
    EXPECT_FALSE(cache.error());
}

TEST(ClipFrameCache, WideClipFillsTheFrame) {
    test::TempFolder folder;
    auto clip = test::make_test_clip(folder.path(), "wide.mp4", "1280x720", 1.0);
    ClipFrameCache cache(FFMPEG);
    ClipFrame frame = decoded_frame(cache, clip.string(), 0.0);
    ASSERT_TRUE(frame);
    // A 16:9 clip has the frame's own shape, so even the outermost columns carry picture.
    for (int x : {0, 639}) EXPECT_GT(column_peak(*frame, x), 50) << "column " << x;
}

TEST(ClipFrameCache, LongClipStopsAtTwoHundredFramesAndTimesClamp) {
    test::TempFolder folder;
    auto clip = test::make_test_clip(folder.path(), "long.mp4", "320x180", 12.0);
    ClipFrameCache cache(FFMPEG);
    EXPECT_FALSE(cache.frame(clip.string(), 0.0)) << "no frame while decoding";
    ASSERT_TRUE(cache.wait_idle(60));
    // Twelve seconds would be 240 frames at 0.05 s each; the cache stops at 200, which covers the
    // first 10 seconds.
    ASSERT_EQ(cache.frame_count(), 200u);
    const std::string path = clip.string();
    // A time selects the frame whose 0.05 s slot holds it: 0.049 falls in frame 0, while 0.05 and
    // 0.099 fall in frame 1. Negative times give frame 0. The last frame, 199, starts at 9.95 and
    // also answers for later times such as 30.
    EXPECT_EQ(cache.frame(path, 0.049), cache.frame(path, 0.0));
    EXPECT_NE(cache.frame(path, 0.05), cache.frame(path, 0.0));
    EXPECT_EQ(cache.frame(path, 0.05), cache.frame(path, 0.099));
    EXPECT_EQ(cache.frame(path, -3.0), cache.frame(path, 0.0));
    EXPECT_EQ(cache.frame(path, 9.95), cache.frame(path, 30.0));
    EXPECT_NE(cache.frame(path, 9.9), cache.frame(path, 9.95));
    EXPECT_EQ(cache.decodes_started(), 1u) << "the same path is decoded once";
}

TEST(ClipFrameCache, AnotherPathAndBackDecodesAgain) {
    test::TempFolder folder;
    auto a = test::make_test_clip(folder.path(), "a.mp4", "320x180", 0.5).string();
    auto b = test::make_test_clip(folder.path(), "b.mp4", "320x180", 0.5).string();
    ClipFrameCache cache(FFMPEG);
    cache.frame(a, 0);
    cache.frame(a, 0);
    EXPECT_EQ(cache.decodes_started(), 1u);
    // The cache holds one path at a time, so asking for b drops a, and going back to a costs a
    // third decode. The counter rises when a decode is requested, so it can be checked before
    // waiting.
    cache.frame(b, 0);
    cache.frame(a, 0);
    EXPECT_EQ(cache.decodes_started(), 3u);
    ASSERT_TRUE(cache.wait_idle(60));
    EXPECT_TRUE(cache.frame(a, 0));
    EXPECT_EQ(cache.path(), a);
}

TEST(ClipFrameCache, FailuresLeaveNoFramesAndAnError) {
    test::TempFolder folder;
    test::write_text(folder / "not-a-video.mp4", "just some text, no video here");
    ClipFrameCache cache(FFMPEG);
    EXPECT_FALSE(decoded_frame(cache, (folder / "not-a-video.mp4").string(), 0));
    EXPECT_EQ(cache.error(), "Could not decode saved clip");

    // Here the program itself cannot be started, and the system's own reason must reach the error
    // text. In the case above, ffmpeg runs but finds no video.
    ClipFrameCache missing((folder / "no-ffmpeg-here").string());
    EXPECT_FALSE(decoded_frame(missing, (folder / "not-a-video.mp4").string(), 0));
    ASSERT_TRUE(missing.error());
    EXPECT_NE(missing.error()->find("No such file or directory"), std::string::npos) << *missing.error();

    // A FIFO named like a clip is never handed to ffmpeg, which would wait on it for ever.
    ASSERT_EQ(::mkfifo((folder / "pilot_40_01.mp4").c_str(), 0600), 0);
    ClipFrameCache fifo(FFMPEG);
    EXPECT_FALSE(decoded_frame(fifo, (folder / "pilot_40_01.mp4").string(), 0));
    EXPECT_EQ(fifo.error(), "Could not decode saved clip: not a regular file");
    // Extracting the last frame must refuse the FIFO too, rather than wait on it.
    EXPECT_THROW(last_frame_png((folder / "pilot_40_01.mp4").string(), FFMPEG, 5.0), std::runtime_error);
}

TEST(ClipFrameCache, ClearDuringADecodePublishesNothing) {
    test::TempFolder folder;
    auto clip = test::make_test_clip(folder.path(), "long.mp4", "320x180", 12.0);
    ClipFrameCache cache(FFMPEG);
    cache.frame(clip.string(), 0);
    // The clear arrives while the decode is under way. Waiting for idle afterwards gives the
    // abandoned decode its chance to publish, so the checks below would catch late frames, a path
    // or an error.
    cache.clear();
    ASSERT_TRUE(cache.wait_idle(60));
    EXPECT_EQ(cache.frame_count(), 0u);
    EXPECT_FALSE(cache.path());
    EXPECT_FALSE(cache.error());
}

TEST(ClipFrameCache, HangingFfmpegIsKilledAndReaped) {
    test::TempFolder folder;
    auto pid_file = folder / "pid";
    // The script writes its own process id and then uses exec, so the sleeping program keeps that
    // id. The few bytes it prints are far less than a whole frame and must not count as one.
    auto fake = test::write_script(folder / "fake-ffmpeg", "#!/bin/sh\necho $$ > '" + pid_file.string() +
                                                               "'\nprintf 'partial'\nexec sleep 1000\n");
    // The second argument limits the decode to one second.
    ClipFrameCache cache(fake.string(), 1.0);
    cache.frame("/any/clip.mp4", 0);
    // The stand-in sleeps 1000 s: idle within the test's patience means its limit stopped it.
    ASSERT_TRUE(cache.wait_idle(std::chrono::duration<double>(testing::PATIENCE).count()));
    EXPECT_EQ(cache.frame_count(), 0u);
    ASSERT_TRUE(cache.error());
    pid_t pid = std::stoi(test::read_text(pid_file));
    // Reaped: not even a zombie is left.
    EXPECT_EQ(::kill(pid, 0), -1);
    // ESRCH means that no such process exists. A killed child that nobody had waited for would
    // still be found, and kill would return 0.
    EXPECT_EQ(errno, ESRCH);
}

TEST(FfmpegPath, FoundOnTheSearchPath) {
    std::string path = ffmpeg_path();
    EXPECT_FALSE(path.empty());
    EXPECT_EQ(path.front(), '/');
    // The value is copied because setenv may invalidate the pointer that getenv returned. PATH
    // belongs to the whole process, so it is put back for the tests that follow.
    std::string saved = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", "/nonexistent", 1);
    EXPECT_EQ(ffmpeg_path(), "");
    setenv("PATH", saved.c_str(), 1);
}

}  // namespace
}  // namespace arvolin
