// The window layer's wait and wake, in this process, on a display of the
// test's own: a wake from another thread ends a wait and does not count as
// the window's events, the window's own events do, and wakes before the
// window opens, while it closes and after it has gone do nothing.
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/window.h"
#include "tests/support/x_display.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;
using testing::Xvfb;

// Hang guards only: a wait that works ends long before.
constexpr double kLongWait = 60.0;

// What GLFW reports: a wake that reaches it once it has shut down is an
// error of its own ("not initialized"), from whichever thread posted it.
std::atomic<int> glfw_errors{0};
void count_glfw_error(int /*code*/, const char* /*description*/) {
    glfw_errors.fetch_add(1);
}

class WindowWake : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_FALSE(server_.display().empty()) << "Xvfb did not start";
        setenv("DISPLAY", server_.display().c_str(), 1);
    }
    Xvfb server_;
};

TEST_F(WindowWake, AWakeFromAnotherThreadEndsTheWaitAndIsNoEvent) {
    window_post_wake();  // no window yet: nothing to wake, nothing breaks
    Window* w = window_open("wake test", 10, 10, 200, 100);
    ASSERT_NE(w, nullptr);
    // Never shown: the window itself has nothing to say.
    while (window_wait_events(w, 0.0)) {
    }

    std::thread waker([] {
        std::this_thread::sleep_for(100ms);
        window_post_wake();
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(window_wait_events(w, kLongWait));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s) << "the wake did not end the wait";
    waker.join();

    // A wake posted while nobody waits ends the next wait at once.
    window_post_wake();
    EXPECT_FALSE(window_wait_events(w, kLongWait));

    // Shown, the window has events of its own (its mapping, its exposure).
    window_show(w);
    bool events = false;
    for (int i = 0; i < 100 && !events; ++i) {
        events = window_wait_events(w, 0.1);
    }
    EXPECT_TRUE(events);
    window_close(w);
    window_post_wake();
}

TEST_F(WindowWake, WakesWhileTheWindowClosesAreHarmless) {
    // A liveness Disconnect on the inbound pump may set the status, and so
    // post a wake, at any point of the shut-down.
    glfwSetErrorCallback(count_glfw_error);
    glfw_errors = 0;
    for (int round = 0; round < 3; ++round) {
        Window* w = window_open("wake test", 10, 10, 200, 100);
        ASSERT_NE(w, nullptr);
        std::atomic<bool> stop{false};
        std::thread waker([&] {
            // Often, but not in a tight loop: a worker posts at most once
            // per frame, and a spinning poster would keep the close from
            // ever getting the wake lock.
            while (!stop.load()) {
                window_post_wake();
                std::this_thread::sleep_for(50us);
            }
        });
        window_wait_events(w, kLongWait);
        window_close(w);
        std::this_thread::sleep_for(20ms);
        stop = true;
        waker.join();
    }
    window_post_wake();
    EXPECT_EQ(glfw_errors.load(), 0) << "wakes reached the window system after it shut down";
    glfwSetErrorCallback(nullptr);
}

}  // namespace
}  // namespace tarn
