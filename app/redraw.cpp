#include "app/redraw.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>

namespace tarn {

namespace {

// The library's text cursor (1.86, InputTextEx): shown while its timer is at
// most 0 (just after a key or a click), then shown for the first 0.8 s of
// every 1.2 s.
constexpr float kBlinkPeriod = 1.2f;
constexpr float kBlinkShown = 0.8f;
// Past the edge by this much, so the frame's timer has surely crossed it.
constexpr double kPastEdge = 0.002;

// Seconds until the timer `anim` crosses the next edge of the blink.
double until_blink_edge(float anim) {
    if (anim < 0.0f) {
        return static_cast<double>(kBlinkShown - anim);
    }
    const float phase = std::fmod(anim, kBlinkPeriod);
    return static_cast<double>(phase <= kBlinkShown ? kBlinkShown - phase : kBlinkPeriod - phase);
}

}  // namespace

double redraw_wait_seconds(const RedrawPlan& plan, RedrawClock::time_point now) {
    if (plan.settle_frames > 0) {
        return 0.0;
    }
    if (!plan.due) {
        return -1.0;
    }
    return std::max(0.0, std::chrono::duration<double>(*plan.due - now).count());
}

bool redraw_due(RedrawPlan& plan, bool window_events, bool shown_changed,
                RedrawClock::time_point now) {
    // A changed value can change the layout as input does (a longer status
    // brings a scroll bar in the next frame), so it settles the same way.
    if (window_events || shown_changed) {
        plan.settle_frames = kSettleFrames;
        return true;
    }
    if (plan.settle_frames > 0) {
        --plan.settle_frames;
        return true;
    }
    return plan.due && now >= *plan.due;
}

void redraw_after_frame(RedrawPlan& plan, const UiActivity& activity, RedrawClock::time_point now) {
    if (activity.input_held) {
        plan.settle_frames = std::max(plan.settle_frames, 1);
    }
    plan.due.reset();
    if (activity.changes_in) {
        plan.due = now + std::chrono::duration_cast<RedrawClock::duration>(
                             std::chrono::duration<double>(*activity.changes_in + kPastEdge));
    }
}

UiActivity read_ui_activity() {
    const ImGuiContext& g = *GImGui;
    const ImGuiIO& io = g.IO;
    UiActivity out;
    out.input_held =
        std::any_of(std::begin(io.MouseDown), std::end(io.MouseDown),
                    [](bool down) { return down; }) ||
        std::any_of(std::begin(io.KeysDown), std::end(io.KeysDown), [](bool down) { return down; });
    // The text cursor is drawn, and its timer runs, only while a text field
    // is the active widget.
    const ImGuiInputTextState& text = g.InputTextState;
    if (io.ConfigInputTextCursorBlink && g.ActiveId != 0 && g.ActiveId == text.ID) {
        out.changes_in = until_blink_edge(text.CursorAnim);
    }
    return out;
}

}  // namespace tarn
