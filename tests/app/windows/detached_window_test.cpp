#include "app/windows/detached_window.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/windows/event_hub.h"
#include "app/support/window_test_children.h"
#include "process/own_executable.h"
#include "support/eventually.h"
#include "support/window_events.h"

namespace arvolin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::eventually;

DetachedWindowOptions echo_window() {
    return {window_test::ECHO_KIND, "ArvolinTestEcho", own_executable_path()};
}

WindowMessage stubborn() {
    return WindowMessage("start", {{"ignore_close", true}});
}

using testing::next_of_type;

// True when the call returns true within the test's patience (a call that hangs fails the test).
template <typename Call>
bool answers(Call call) {
    auto answer = std::async(std::launch::async, call);
    return answer.wait_for(testing::PATIENCE) == std::future_status::ready && answer.get();
}

double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

class DetachedWindowTest : public ::testing::Test {
protected:
    EventQueue events{"test_events"};
};

TEST_F(DetachedWindowTest, StartsFreshWithItsStartupDataAndTagsItsEvents) {
    DetachedWindowProxy window(echo_window(), WindowMessage("start", {{"filename", "/tmp/ä.mid"}}), &events);
    EXPECT_TRUE(window.is_alive());
    EXPECT_TRUE(window.holds_child());
    ASSERT_TRUE(window.pid().has_value());
    EXPECT_NE(*window.pid(), ::getpid());

    const auto started = next_of_type(events, "started");
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(window.sent(*started));
    EXPECT_EQ(started->message.get("startup").find("filename")->as_string(), "/tmp/ä.mid");

    window.focus();  // a command the echo child ignores; the queue keeps working behind it
    ASSERT_TRUE(window.send(WindowMessage("echo", {{"n", 1}})));
    const auto echoed = next_of_type(events, "echoed");
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->message.get_int("n"), 1);
    EXPECT_TRUE(window.close(true));
}

TEST_F(DetachedWindowTest, TheChildKeepsOnlyItsQueuesAndShortNames) {
    const int stray = ::dup(2);  // inheritable in this process; must not reach the child
    ASSERT_GE(stray, 0);
    DetachedWindowProxy window(echo_window(), WindowMessage("start"), &events);
    ::close(stray);
    ASSERT_TRUE(next_of_type(events, "started"));
    ASSERT_TRUE(window.send(WindowMessage("report")));
    const auto report = next_of_type(events, "report");
    ASSERT_TRUE(report.has_value());

    std::set<std::int64_t> fds;
    for (const MessageValue& fd : *report->message.get("fds").list()) {
        fds.insert(fd.as_int());
    }
    EXPECT_TRUE(fds.count(CHILD_COMMAND_FD) && fds.count(CHILD_EVENT_FD));
    EXPECT_LE(*fds.rbegin(), CHILD_EVENT_FD) << "a descriptor beyond the queue pair leaked";

    EXPECT_EQ(report->message.get_string("comm"), "ArvolinTestEcho");
    bool has_queue_thread = false;
    for (const MessageValue& name : *report->message.get("threads").list()) {
        EXPECT_LE(name.as_string().size(), 15u);
        has_queue_thread = has_queue_thread || name.as_string() == "ArvolinEvtQueue";
    }
    EXPECT_TRUE(has_queue_thread);
    EXPECT_TRUE(window.close(true));
}

TEST_F(DetachedWindowTest, CloseWithoutWaitOnlyAsks) {
    DetachedWindowProxy window(echo_window(), WindowMessage("start"), &events);
    ASSERT_TRUE(next_of_type(events, "started"));
    EXPECT_FALSE(window.close(false));
    EXPECT_TRUE(window.holds_child());

    const auto closed = next_of_type(events, "closed");
    ASSERT_TRUE(closed.has_value());
    EXPECT_TRUE(window.sent(*closed));
    ASSERT_TRUE(eventually([&] { return !window.is_alive(); }));
    EXPECT_TRUE(window.close(false));  // a later close finishes the job
    EXPECT_FALSE(window.holds_child());
    EXPECT_TRUE(window.close(false));
    EXPECT_FALSE(window.send(WindowMessage("echo")));
    window.focus();
}

TEST_F(DetachedWindowTest, CloseOfAnEndedChildAnswersAtOnce) {
    DetachedWindowProxy window(echo_window(), WindowMessage("start"), &events);
    ASSERT_TRUE(next_of_type(events, "started"));
    ::kill(*window.pid(), SIGKILL);
    ASSERT_TRUE(eventually([&] { return !window.is_alive(); }));
    EXPECT_FALSE(window.send(WindowMessage("echo")));
    // With an hour's wait allowed, an answer within the test's patience is one given at once.
    EXPECT_TRUE(answers([&] { return window.close(true, 3600.0); }));
    EXPECT_TRUE(answers([&] { return window.close(true, 3600.0); }));
    EXPECT_FALSE(window.holds_child());
}

TEST_F(DetachedWindowTest, AChildThatIgnoresCloseIsTerminatedWithinTheBoundedWait) {
    struct Case {
        double timeout;
        double first_wait;  // what the close waits before terminating
    };
    for (const Case c : {Case{0.3, 0.3}, Case{0.0, 0.1}}) {
        SCOPED_TRACE(c.timeout);
        DetachedWindowProxy window(echo_window(), stubborn(), &events);
        ASSERT_TRUE(next_of_type(events, "started"));
        const auto start = Clock::now();
        // The child would run forever: an answer at all means it was terminated.
        EXPECT_TRUE(answers([&] { return window.close(true, c.timeout); }));
        EXPECT_GE(seconds_since(start), c.first_wait - 0.02);
        EXPECT_FALSE(window.is_alive());
        EXPECT_FALSE(window.holds_child());
    }
}

TEST_F(DetachedWindowTest, CloseAndReleaseAlwaysLetsGo) {
    DetachedWindowProxy window(echo_window(), stubborn(), &events);
    ASSERT_TRUE(next_of_type(events, "started"));
    EXPECT_TRUE(answers([&] {
        window.close_and_release(0.2);
        return true;
    }));
    EXPECT_FALSE(window.holds_child());
    EXPECT_FALSE(window.is_alive());
    window.close_and_release();  // nothing held: nothing happens
}

TEST_F(DetachedWindowTest, AChildKilledMidMessageLeavesTheQueueUsable) {
    auto first = std::make_unique<DetachedWindowProxy>(echo_window(), WindowMessage("start"), &events);
    ASSERT_TRUE(next_of_type(events, "started"));
    ASSERT_TRUE(first->send(WindowMessage("die-mid-frame")));
    ASSERT_TRUE(eventually([&] { return !first->is_alive(); }));
    // Its half message never surfaces, and the dead-child rule forgets it.
    EXPECT_FALSE(events.get(200ms).has_value());
    EXPECT_TRUE(forget_dead_window(first));
    EXPECT_EQ(first, nullptr);
    EXPECT_EQ(events.channel_count(), 0u);

    DetachedWindowProxy second(echo_window(), WindowMessage("start"), &events);
    const auto started = next_of_type(events, "started");
    ASSERT_TRUE(started.has_value());
    EXPECT_TRUE(second.sent(*started));
    ASSERT_TRUE(second.send(WindowMessage("echo", {{"text", "intact"}})));
    const auto echoed = next_of_type(events, "echoed");
    ASSERT_TRUE(echoed.has_value());
    EXPECT_EQ(echoed->message.get_string("text"), "intact");
    EXPECT_TRUE(second.close(true));
}

// A hub in the manner of the main window's: "closed" forgets the proxy only when it came from
// the child that proxy holds.
TEST_F(DetachedWindowTest, ALateClosedFromAReplacedWindowDoesNotCloseTheNewOne) {
    WindowEventQueues queues;
    WindowEventPump pump(queues);
    std::unique_ptr<DetachedWindowProxy> window;
    int forgotten = 0;
    bool new_one_started = false;
    pump.set_drain(WindowKind::visualizer_settings,
                   {[&](const WindowEvent& event) {
                        if (event.message.type() == "started" && window && window->sent(event)) new_one_started = true;
                        if (event.message.type() == "closed" && window && window->sent(event)) {
                            window->close(true);
                            window.reset();
                            ++forgotten;
                        }
                    },
                    [&] {
                        if (forget_dead_window(window)) ++forgotten;
                    }});
    EventQueue& settings = queues.settings_window_events;

    window = std::make_unique<DetachedWindowProxy>(echo_window(), WindowMessage("start"), &settings);
    ASSERT_TRUE(eventually([&] { return settings.channel_count() == 1; }));
    // The old window is asked to close; before its "closed" is read it gets replaced.
    EXPECT_FALSE(window->close(false));
    ASSERT_TRUE(eventually([&] { return !window->is_alive(); }));
    window->close(true);
    window = std::make_unique<DetachedWindowProxy>(echo_window(), WindowMessage("start"), &settings);
    // Drained until the old window's words are all read (its channel is gone) and the new one has
    // said it started.
    ASSERT_TRUE(eventually([&] {
        pump.drain_all();
        return forgotten > 0 || (settings.channel_count() == 1 && new_one_started);
    }));
    EXPECT_EQ(forgotten, 0);
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->is_alive());

    EXPECT_FALSE(window->close(false));
    ASSERT_TRUE(eventually([&] {
        pump.drain_all();
        return window == nullptr;
    }));
    EXPECT_EQ(forgotten, 1);
}

TEST_F(DetachedWindowTest, TheEndOfTheCommandQueueEndsTheChild) {
    MessagePipe commands = make_message_pipe();
    EventQueue::Channel channel = events.open_channel();
    ChildSpawnRequest request;
    request.executable = own_executable_path();
    request.arguments = child_kind_arguments(window_test::ECHO_KIND);
    request.descriptors = {{commands.read_end.get(), CHILD_COMMAND_FD}, {channel.child_end.get(), CHILD_EVENT_FD}};
    ChildProcess child = ChildProcess::spawn(request);
    commands.read_end.reset();
    channel.child_end.reset();
    {
        MessageSender sender(std::move(commands.write_end));
        sender.put(WindowMessage("start"));
        ASSERT_TRUE(next_of_type(events, "started"));
    }  // the pipe closes as a crashed main process would leave it
    EXPECT_TRUE(child.wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(testing::PATIENCE)));
    EXPECT_EQ(child.exit_code(), 3);
}

TEST_F(DetachedWindowTest, KillingTheMainProcessEndsEveryChild) {
    // Orphaned windows come to this process, so their end can be seen and reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    // Windows that never read their commands can only be ended by the death signal; killed while
    // still starting, they must notice that the main process has gone already.
    for (const bool all_started : {true, false}) {
        SCOPED_TRACE(all_started ? "every window started" : "some windows still starting");
        DetachedWindowProxy stand_in(
            {window_test::MAIN_KIND, "ArvolinTestMain", own_executable_path()},
            WindowMessage("start", {{"count", 3}, {"silent", 2}, {"await_silent", all_started}}), &events);
        const auto children = next_of_type(events, "children", 30s);
        ASSERT_TRUE(children.has_value());
        ASSERT_EQ(children->message.get_int("started"), all_started ? 5 : 3);
        std::vector<pid_t> pids;
        for (const MessageValue& pid : *children->message.get("pids").list()) {
            pids.push_back(static_cast<pid_t>(pid.as_int()));
            ASSERT_EQ(::kill(pids.back(), 0), 0);
        }
        ASSERT_EQ(pids.size(), 5u);

        ::kill(*stand_in.pid(), SIGKILL);  // a crash: nothing gets closed
        const auto start = Clock::now();
        std::set<pid_t> ended;
        // Without the death signal they would run for ever, so the limit is one for a hang.
        while (ended.size() < pids.size() && Clock::now() - start < testing::PATIENCE) {
            for (pid_t pid : pids) {
                int status = 0;
                if (!ended.count(pid) && ::waitpid(pid, &status, WNOHANG) == pid) {
                    ended.insert(pid);
                }
            }
            std::this_thread::sleep_for(2ms);
        }
        EXPECT_EQ(ended.size(), pids.size()) << "a window outlived the main process";
        for (pid_t pid : pids) {
            if (!ended.count(pid)) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        }
        EXPECT_TRUE(stand_in.close(true));
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
}

TEST_F(DetachedWindowTest, StartFailuresAreReportedAndLeaveNothingBehind) {
    EXPECT_THROW(DetachedWindowProxy({window_test::ECHO_KIND, "ArvolinTestEcho", "/nonexistent/arvolin"},
                                     WindowMessage("start"), &events),
                 ChildProcessError);
    MessageValue too_deep = 1;  // start-up data that cannot be encoded
    for (int i = 0; i < 1000; ++i) too_deep = MessageList{too_deep};
    EXPECT_THROW(DetachedWindowProxy(echo_window(), WindowMessage("start", {{"t", too_deep}}), &events),
                 MessageFormatError);
    EXPECT_FALSE(events.get(300ms).has_value());
    EXPECT_EQ(events.channel_count(), 0u);
}

TEST_F(DetachedWindowTest, ShutdownPathsNeverThrow) {
    WindowEventQueues queues;
    DetachedWindowProxy window(echo_window(), WindowMessage("start"), &queues.staff_window_events);
    ASSERT_TRUE(eventually([&] { return window.is_alive(); }));
    queues.close_all();  // queues closed under a running child
    queues.close_all();
    EXPECT_TRUE(window.close(true, 0.5));
    EXPECT_TRUE(window.close(true));
    EXPECT_THROW(DetachedWindowProxy(echo_window(), WindowMessage("start"), &queues.staff_window_events),
                 QueueClosedError);
}

TEST(WindowEventPump, DrainsInTheMainWindowsOrderAndEachQueueInArrivalOrder) {
    WindowEventQueues queues;
    std::vector<std::unique_ptr<MessageSender>> writers;
    for (WindowKind kind : {WindowKind::sheet_music_manager, WindowKind::visualizer_settings,
                            WindowKind::live_grand_staff, WindowKind::track_inspector}) {
        EventQueue::Channel channel = queues.of(kind).open_channel();
        writers.push_back(std::make_unique<MessageSender>(std::move(channel.child_end)));
        for (int i = 0; i < 3; ++i) {
            writers.back()->put(WindowMessage(queues.of(kind).name(), {{"i", i}}));
        }
        ASSERT_TRUE(writers.back()->flush(testing::PATIENCE));
        // Arrived: read and decoded by the queue's reader, waiting for the main thread.
        ASSERT_TRUE(eventually([&] { return queues.of(kind).last_serial() == 3; }));
    }
    std::vector<std::string> applied;
    WindowEventPump pump(queues);
    for (WindowKind kind : EVENT_DRAIN_ORDER) {
        pump.set_drain(kind, {[&](const WindowEvent& event) {
                                  applied.push_back(event.message.type() + "#" +
                                                    std::to_string(event.message.get_int("i")));
                              },
                              [&, kind] { applied.push_back("after " + queues.of(kind).name()); }});
    }
    // Each drain has a time budget, which a busy machine may spend after one event: the frames go
    // on until every event is in (on a quiet machine the first frame takes them all).
    std::vector<std::vector<std::string>> frames;
    std::size_t events = 0;
    while (events < 12 && frames.size() < 1000) {
        applied.clear();
        pump.drain_all();
        for (const std::string& entry : applied) events += entry.rfind("after ", 0) != 0;
        frames.push_back(applied);
    }
    ASSERT_EQ(events, 12u);
    std::vector<std::string> names;
    for (WindowKind kind : EVENT_DRAIN_ORDER) names.push_back(queues.of(kind).name());
    std::map<std::string, std::vector<std::string>> arrived;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        SCOPED_TRACE(f);
        // Every frame: the queues in the main window's order, each one's events and then its step.
        std::vector<std::string> shape;
        for (const std::string& entry : frames[f]) {
            if (entry.rfind("after ", 0) == 0) {
                shape.push_back(entry);
            } else {
                const std::string name = entry.substr(0, entry.find('#'));
                if (shape.empty() || shape.back() != name) shape.push_back(name);
                arrived[name].push_back(entry);
            }
        }
        std::vector<std::string> expected_shape;
        for (const std::string& name : names) {
            if (f == 0) expected_shape.push_back(name);  // a drain takes at least one event
            else if (std::find(shape.begin(), shape.end(), name) != shape.end()) expected_shape.push_back(name);
            expected_shape.push_back("after " + name);
        }
        EXPECT_EQ(shape, expected_shape);
    }
    for (const std::string& name : names) {
        EXPECT_EQ(arrived[name], (std::vector<std::string>{name + "#0", name + "#1", name + "#2"}));
    }
    applied.clear();
    pump.drain_all();  // nothing left: only the after-steps run
    EXPECT_EQ(applied.size(), 4u);
}

TEST(WindowEventPump, TheDeadChildRuleKeepsARunningWindow) {
    EventQueue events("test_events");
    auto window = std::make_unique<DetachedWindowProxy>(echo_window(), WindowMessage("start"), &events);
    EXPECT_FALSE(forget_dead_window(window));
    ASSERT_NE(window, nullptr);
    std::unique_ptr<DetachedWindowProxy> none;
    EXPECT_FALSE(forget_dead_window(none));
    EXPECT_TRUE(window->close(true));
}

}  // namespace
}  // namespace arvolin

int main(int argc, char** argv) {
    if (auto code = arvolin::window_test::run_window_test_child(argc, argv)) {
        return *code;
    }
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
