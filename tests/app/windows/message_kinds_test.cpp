#include "app/windows/message_kinds.h"

#include <string>

#include <gtest/gtest.h>

#include "app/live_staff/live_staff_protocol.h"
#include "app/track_inspector/track_inspector_protocol.h"
#include "app/visualizer_settings/visualizer_settings_protocol.h"

namespace arvolin {
namespace {

// Every kind before `unknown` goes out under its name and comes back as itself; an empty or
// foreign name reads as `unknown`, never as the table's first kind.
template <typename Kind>
void expect_round_trip(const MessageKinds<Kind>& table) {
    ASSERT_EQ(table.names.size(), static_cast<std::size_t>(Kind::unknown));
    for (std::size_t value = 0; value < table.count; ++value) {
        const Kind kind = static_cast<Kind>(value);
        SCOPED_TRACE(std::string(table.name(kind)));
        EXPECT_FALSE(table.name(kind).empty());
        EXPECT_EQ(table.kind(table.name(kind)), kind);
    }
    EXPECT_EQ(table.kind(""), Kind::unknown);
    EXPECT_EQ(table.kind("no such message"), Kind::unknown);
    EXPECT_TRUE(table.name(Kind::unknown).empty());
}

TEST(MessageKinds, EveryTableNamesEachKindOnceAndReadsOthersAsUnknown) {
    expect_round_trip(INSPECTOR_COMMANDS);
    expect_round_trip(INSPECTOR_EVENTS);
    expect_round_trip(STAFF_MESSAGES);
    expect_round_trip(SETTINGS_MESSAGES);
}

}  // namespace
}  // namespace arvolin
