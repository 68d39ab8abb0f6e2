// The frame gate's decisions on real pictures: which frames are drawn, which are shown.
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include "render/frame_gate.h"
#include "support/pushed_events.h"

namespace arvolin {
namespace {

using testing::mouse_motion;
using testing::window_event;

// One loop turn: whether it drew and whether it showed.
struct Turn {
    bool drawn = false;
    bool shown = false;
    bool operator==(const Turn&) const = default;
};

class FrameGateTest : public ::testing::Test {
protected:
    Turn turn(Rgb color, bool present_ok = true) {
        Turn result;
        if (!gate.draw_due()) return result;
        result.drawn = true;
        picture.fill(color);
        picture.fill_rect({5, 7, 3, 2}, spot);
        result.shown = gate.present_due(picture);
        if (result.shown) gate.presented(present_ok);
        return result;
    }
    // Draws until a frame is not due (at most a few turns): the window at rest.
    void settle() {
        for (int i = 0; i < 4 && turn(color).drawn; ++i) {
        }
        ASSERT_EQ(turn(color), Turn{}) << "the gate never came to rest";
    }

    FrameGate gate;
    Picture picture{40, 30};
    Rgb color{10, 20, 30};
    Rgb spot{200, 0, 0};
    const Turn idle{false, false};
    const Turn drawn_not_shown{true, false};
    const Turn drawn_and_shown{true, true};
};

TEST_F(FrameGateTest, TheFirstFrameIsShownThenNothingIsDrawnUntilSomethingChanges) {
    EXPECT_EQ(turn(color), drawn_and_shown);
    EXPECT_EQ(turn(color), drawn_not_shown);  // the frame after a shown one settles
    for (int i = 0; i < 10; ++i) EXPECT_EQ(turn(color), idle);
    EXPECT_EQ(gate.draws(), 2);
    EXPECT_EQ(gate.presents(), 1);
}

TEST_F(FrameGateTest, AChangeDrawsButOnlyDifferentPixelsAreShown) {
    settle();
    // A command that changed nothing visible: drawn, not shown, then one frame more (what it
    // changed may show only once drawn again).
    gate.changed();
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), idle);
    // Changed state that shows only in the frame after: the settling frame shows it.
    gate.changed();
    EXPECT_EQ(turn(color), drawn_not_shown);
    spot = {0, 0, 200};
    EXPECT_EQ(turn(color), drawn_and_shown);
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), idle);
    // A command that changed one pixel row: shown, then one more frame is drawn.
    gate.changed();
    spot = {0, 200, 0};
    EXPECT_EQ(turn(color), drawn_and_shown);
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), idle);
    // A pointer motion over nothing that reacts: drawn, not shown.
    gate.note_event(mouse_motion(10, 10));
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), idle);
}

TEST_F(FrameGateTest, WindowEventsThatLoseThePixelsShowTheSameFrameAgain) {
    const struct {
        Uint8 kind;
        bool shown;
    } cases[] = {
        {SDL_WINDOWEVENT_EXPOSED, true},    {SDL_WINDOWEVENT_SHOWN, true},
        {SDL_WINDOWEVENT_SIZE_CHANGED, true}, {SDL_WINDOWEVENT_RESIZED, true},
        {SDL_WINDOWEVENT_RESTORED, true},   {SDL_WINDOWEVENT_MAXIMIZED, true},
        {SDL_WINDOWEVENT_FOCUS_GAINED, false}, {SDL_WINDOWEVENT_ENTER, false},
    };
    for (const auto& c : cases) {
        settle();
        gate.note_event(window_event(c.kind));
        EXPECT_EQ(turn(color), (Turn{true, c.shown})) << int(c.kind);
        EXPECT_EQ(turn(color), drawn_not_shown) << int(c.kind);
    }
}

TEST_F(FrameGateTest, AnAnimationDrawsEveryFrameAndShowsThoseThatMove) {
    settle();
    for (int i = 0; i < 6; ++i) {
        gate.animate();
        if (i % 2 == 0) color = {10, 20, static_cast<int>(31 + i)};  // moves every second frame
        const Turn t = turn(color);
        EXPECT_TRUE(t.drawn) << i;
        EXPECT_EQ(t.shown, i % 2 == 0) << i;
    }
    EXPECT_EQ(turn(color), drawn_not_shown);  // the frame after the animation's last
    EXPECT_EQ(turn(color), idle);
}

TEST_F(FrameGateTest, AWakeUpDrawsOnceItsTimeHasCome) {
    settle();
    const std::uint32_t now = SDL_GetTicks();
    gate.wake_at(now + 3'600'000);
    EXPECT_EQ(turn(color), idle);
    EXPECT_GT(gate.rest_ms(200), 0);
    EXPECT_LE(gate.rest_ms(200), 200);
    gate.wake_at(now);  // the earlier of two wake-ups counts
    EXPECT_EQ(gate.rest_ms(200), 0);
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), drawn_not_shown);
    EXPECT_EQ(turn(color), idle);
    EXPECT_EQ(gate.rest_ms(200), 200);
}

TEST_F(FrameGateTest, ASizeChangeOrAFailedPresentShowsTheNextFrame) {
    settle();
    gate.changed();
    picture = Picture(50, 30);
    EXPECT_EQ(turn(color), drawn_and_shown);
    settle();
    gate.changed();
    spot = {1, 2, 3};
    EXPECT_EQ(turn(color, false), drawn_and_shown);  // the window system refused it
    const std::int64_t presents = gate.presents();
    EXPECT_EQ(turn(color), drawn_and_shown);  // the same pixels, shown again
    EXPECT_EQ(gate.presents(), presents + 1);
}

// Showing only a frame's changed parts is safe only while the window still shows the last frame.
TEST_F(FrameGateTest, OnlyAWholeFrameIsShownAfterTheWindowMayHaveLostItsPixels) {
    EXPECT_TRUE(gate.whole_due()) << "nothing was shown yet";
    gate.presented_whole(true);
    EXPECT_FALSE(gate.whole_due());
    gate.presented(true);  // a frame's changed parts
    EXPECT_FALSE(gate.whole_due());
    for (Uint8 kind : {SDL_WINDOWEVENT_EXPOSED, SDL_WINDOWEVENT_SHOWN, SDL_WINDOWEVENT_SIZE_CHANGED,
                       SDL_WINDOWEVENT_RESTORED}) {
        SCOPED_TRACE(static_cast<int>(kind));
        gate.note_event(window_event(kind));
        EXPECT_TRUE(gate.whole_due());
        gate.presented_whole(false);  // refused: still due
        EXPECT_TRUE(gate.whole_due());
        gate.presented_whole(true);
        EXPECT_FALSE(gate.whole_due());
    }
    gate.note_event(mouse_motion(10, 10));
    EXPECT_FALSE(gate.whole_due()) << "input alone leaves the window's pixels as they are";
    gate.presented(false);
    EXPECT_TRUE(gate.whole_due()) << "after a failed present the window's pixels are unknown";
}

TEST(CaretFlip, TheNextTurnOfACaretThatIsOnForPartOfAPeriod) {
    const struct {
        std::uint32_t now, flip;
    } cases[] = {{0, 550}, {549, 550}, {550, 1000}, {999, 1000}, {1000, 1550}, {12'345, 12'550}};
    for (const auto& c : cases) EXPECT_EQ(next_caret_flip(c.now, 1000, 550), c.flip) << c.now;
}

}  // namespace
}  // namespace arvolin
