#include "app/view/view_options.h"

#include <gtest/gtest.h>

#include <string>

namespace arvolin {
namespace {

// What each row's effect does after a change, with the staff shown and hidden: the main window
// and the Visualizer Settings hub both run these.
TEST(ViewOptionEffects, EachRowActsOnlyOnWhatItsChangeConcerns) {
    struct Case {
        std::string_view key;
        bool clears_impacts;
        bool closes_staff_when_hidden;
    } cases[] = {
        {"show_keyboard_vfx", true, false},
        {"keyboard_vfx_preset", true, false},
        {"show_grand_staff", false, true},
    };
    for (const ViewOption& option : VIEW_OPTIONS) {
        bool clears = false, closes = false;
        for (const Case& c : cases) {
            if (c.key == option.key) {
                clears = c.clears_impacts;
                closes = c.closes_staff_when_hidden;
            }
        }
        for (const bool staff_shown : {true, false}) {
            SCOPED_TRACE(std::string(option.key) + (staff_shown ? ", staff shown" : ", staff hidden"));
            PlayerView view;
            view.show_grand_staff = staff_shown;
            int cleared = 0, closed = 0;
            carry_out_view_option_effect(option, {view, [&] { ++cleared; }, [&] { ++closed; }});
            EXPECT_EQ(cleared, clears ? 1 : 0);
            EXPECT_EQ(closed, closes && !staff_shown ? 1 : 0);
        }
    }
}

}  // namespace
}  // namespace arvolin
