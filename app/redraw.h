#pragma once
// When the frame loop draws. With Mesa's software renderer a frame costs
// some 2 ms of a core (a sixth of a core at 60 frames a second), and the
// panel looks the same until something happens, so the loop waits and draws
// only:
//  - for the window's events (input, a resize, an exposure), and for
//    kSettleFrames frames after them, which the user-interface library needs
//    to settle hover and active-widget state and a layout that has changed;
//  - while a mouse button or a key is held, since the library times key
//    repeat and held buttons by its own clock, from frame to frame;
//  - when the session record marks a shown value as changed, settling after
//    it as after an event;
//  - when the panel changes by itself: the text cursor's blink while the
//    "Server IP" field has the focus.
// No clock of its own: the loop passes the time in, tests pass theirs.

#include <chrono>
#include <optional>

namespace tarn {

using RedrawClock = std::chrono::steady_clock;

// Frames drawn after the one that took an event or a change.
inline constexpr int kSettleFrames = 3;

struct RedrawPlan {
    // Frames still to draw whatever happens. The first frames count as
    // settling: a new panel shows from its second frame on.
    int settle_frames = kSettleFrames;
    // When the panel next changes by itself; nothing when it does not.
    std::optional<RedrawClock::time_point> due;
};

// What the user-interface library's state after a frame asks of the loop.
struct UiActivity {
    bool input_held = false;
    // Seconds from the end of the frame until the panel changes by itself.
    std::optional<double> changes_in;
};

// How long the loop may wait for events before it draws: 0 when a frame is
// due now, negative when only an event or a wake can make one due.
double redraw_wait_seconds(const RedrawPlan& plan, RedrawClock::time_point now);
// Whether to draw now, given what the wait brought: the window's events, a
// marked change of a shown value, or just the time.
bool redraw_due(RedrawPlan& plan, bool window_events, bool shown_changed,
                RedrawClock::time_point now);
// After a frame: takes in what the library's state asks of the next wait.
void redraw_after_frame(RedrawPlan& plan, const UiActivity& activity, RedrawClock::time_point now);

// Reads the current user-interface context after ImGui::Render.
UiActivity read_ui_activity();

}  // namespace tarn
