// When the frame loop draws, checked two ways: the plan's decisions on a
// clock of the test's own, and the real control panel drawn headless, whose
// picture must settle within the frames the plan draws after an event and
// must change by itself only where the plan expects it to.
#include "app/redraw.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/control_panel.h"
#include "core/session_state.h"

namespace tarn {
namespace {

using namespace std::chrono_literals;

// --- The plan, on its own -------------------------------------------------

const RedrawClock::time_point kStart{};

// Runs the loop's decisions from one wake-up until the loop would wait,
// every frame reporting `activity`; returns the frames drawn.
int frames_until_wait(RedrawPlan& plan, bool events, bool changed, const UiActivity& activity,
                      int limit = 50) {
    int frames = 0;
    bool due = redraw_due(plan, events, changed, kStart);
    while (due && frames < limit) {
        ++frames;
        redraw_after_frame(plan, activity, kStart);
        due = redraw_wait_seconds(plan, kStart) == 0.0 && redraw_due(plan, false, false, kStart);
    }
    return frames;
}

TEST(RedrawPlan, DrawsWhatEachWakeUpNeedsThenWaitsWithoutLimit) {
    const UiActivity idle;
    const UiActivity held{true, std::nullopt};
    struct Case {
        const char* what;
        bool events;
        bool changed;
        int frames;
    };
    const Case cases[] = {
        {"a wake-up with nothing new (a late or doubled wake)", false, false, 0},
        {"an event: its frame, then the settling ones", true, false, 1 + kSettleFrames},
        {"a shown value changed: as an event, the layout may follow it", false, true,
         1 + kSettleFrames},
        {"both at once", true, true, 1 + kSettleFrames},
    };
    for (const Case& c : cases) {
        RedrawPlan plan;
        frames_until_wait(plan, false, false, idle);  // the first frames of the window
        EXPECT_EQ(frames_until_wait(plan, c.events, c.changed, idle), c.frames) << c.what;
        EXPECT_LT(redraw_wait_seconds(plan, kStart), 0.0) << c.what;
    }

    RedrawPlan fresh;
    EXPECT_EQ(redraw_wait_seconds(fresh, kStart), 0.0) << "a new window draws at once";
    EXPECT_EQ(frames_until_wait(fresh, false, false, idle), kSettleFrames);

    // A held button or key keeps every frame coming; the release is an event.
    RedrawPlan plan;
    frames_until_wait(plan, false, false, idle);
    EXPECT_EQ(frames_until_wait(plan, true, false, held, 40), 40);
    EXPECT_EQ(frames_until_wait(plan, true, false, idle), 1 + kSettleFrames);
}

TEST(RedrawPlan, ThePanelsOwnChangeIsDrawnAtItsTimeAndNotBefore) {
    RedrawPlan plan;
    frames_until_wait(plan, false, false, {});
    // A frame after which the text cursor blinks in 0.5 s.
    ASSERT_TRUE(redraw_due(plan, true, false, kStart));
    redraw_after_frame(plan, {false, 0.5}, kStart);
    for (int i = 0; i < kSettleFrames; ++i) {
        ASSERT_TRUE(redraw_due(plan, false, false, kStart));
        redraw_after_frame(plan, {false, 0.5}, kStart);
    }
    const double wait = redraw_wait_seconds(plan, kStart);
    EXPECT_GE(wait, 0.5);
    EXPECT_LT(wait, 0.51);
    // A wake-up before then with nothing new draws nothing and keeps the time.
    EXPECT_FALSE(redraw_due(plan, false, false, kStart + 300ms));
    const double rest = redraw_wait_seconds(plan, kStart + 300ms);
    EXPECT_GE(rest, 0.2);
    EXPECT_LT(rest, 0.21);
    EXPECT_TRUE(redraw_due(plan, false, false, kStart + 510ms));
    redraw_after_frame(plan, {}, kStart + 510ms);
    EXPECT_LT(redraw_wait_seconds(plan, kStart + 510ms), 0.0) << "the field has lost the focus";
}

// --- The real panel, headless -----------------------------------------------

// Public throughout: the cases below drive it through a reference.
class PanelPicture : public ::testing::Test {
  public:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;                 // nothing from an earlier run moves the panel
        io.DisplaySize = ImVec2(484.0f, 261.0f);  // the client area of the 500x300 window
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        ImGui::StyleColorsDark();
        session_ = std::make_unique<SessionState>();
        actions_.connect = [](SessionState& s, const std::string&, std::uint16_t) {
            set_status(s, "Starting VPN...");
        };
        actions_.disconnect = [](SessionState& s) { set_status(s, "Disconnected"); };
        // The window's first frames, as the plan draws them.
        for (int i = 0; i < kSettleFrames; ++i) {
            frame();
        }
    }

    void TearDown() override { ImGui::DestroyContext(); }

    // Draws one frame `dt` seconds after the last; returns its picture: every
    // vertex, index and command of the draw data, folded into one number.
    std::uint64_t frame(float dt = 1.0f / 60.0f) {
        ImGui::GetIO().DeltaTime = dt;
        ImGui::NewFrame();
        ControlPanel(*session_, actions_);
        ImGui::Render();
        std::uint64_t h = 14695981039346656037ull;
        auto fold = [&h](const void* data, std::size_t size) {
            const auto* bytes = static_cast<const unsigned char*>(data);
            for (std::size_t i = 0; i < size; ++i) {
                h = (h ^ bytes[i]) * 1099511628211ull;
            }
        };
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            const ImDrawList* list = data->CmdLists[i];
            for (const ImDrawVert& v : list->VtxBuffer) {
                fold(&v.pos, sizeof v.pos);
                fold(&v.uv, sizeof v.uv);
                fold(&v.col, sizeof v.col);
            }
            fold(list->IdxBuffer.Data,
                 sizeof(ImDrawIdx) * static_cast<std::size_t>(list->IdxBuffer.Size));
            for (const ImDrawCmd& cmd : list->CmdBuffer) {
                fold(&cmd.ClipRect, sizeof cmd.ClipRect);
                fold(&cmd.ElemCount, sizeof cmd.ElemCount);
                fold(&cmd.IdxOffset, sizeof cmd.IdxOffset);
            }
        }
        return h;
    }

    static ImGuiWindow* panel() { return ImGui::FindWindowByName("VPN Control Panel"); }
    static ImVec2 field_point() {
        const ImVec2 start = panel()->DC.CursorStartPos;
        return ImVec2(start.x + 20.0f, start.y + ImGui::GetFrameHeight() / 2);
    }
    static ImVec2 connect_point() {
        const ImVec2 start = panel()->DC.CursorStartPos;
        return ImVec2(start.x + 10.0f,
                      start.y + ImGui::GetFrameHeight() * 1.5f + ImGui::GetStyle().ItemSpacing.y);
    }
    static ImVec2 title_point() {
        return ImVec2(panel()->Pos.x + 60.0f, panel()->Pos.y + ImGui::GetFrameHeight() / 2);
    }

    std::unique_ptr<SessionState> session_;  // a fresh one for every case
    PanelActions actions_;
};

TEST_F(PanelPicture, LeftAloneItNeverChangesAndAsksForNothing) {
    const std::uint64_t picture = frame();
    for (const float dt : {1.0f / 60.0f, 1.0f, 60.0f, 3600.0f}) {
        EXPECT_EQ(frame(dt), picture) << "after " << dt << " s";
        const UiActivity activity = read_ui_activity();
        EXPECT_FALSE(activity.input_held);
        EXPECT_FALSE(activity.changes_in.has_value());
    }
}

TEST_F(PanelPicture, SettlesWithinTheFramesDrawnAfterAnEventOrAChange) {
    // Each case gives its input in frames of its own, as the window's events
    // come; the last of them is the frame the plan draws for the last event.
    struct Case {
        const char* what;
        std::function<void(PanelPicture&)> act;
    };
    auto move = [](ImVec2 (*where)()) {
        return [where](PanelPicture& t) {
            ImGui::GetIO().MousePos = where();
            t.frame();
        };
    };
    auto click = [](ImVec2 (*where)()) {
        return [where](PanelPicture& t) {
            ImGuiIO& io = ImGui::GetIO();
            io.MousePos = where();
            t.frame();
            io.MouseDown[0] = true;
            t.frame();
            io.MouseDown[0] = false;
            t.frame();
        };
    };
    const Case cases[] = {
        {"the pointer onto Connect", move(connect_point)},
        {"a click on Connect", click(connect_point)},
        {"a click into the field", click(field_point)},
        {"a key typed into the field",
         [click](PanelPicture& t) {
             click(field_point)(t);
             ImGui::GetIO().AddInputCharacter('7');
             t.frame();
         }},
        {"a double click on the title bar (collapse)",
         [click](PanelPicture& t) {
             click(title_point)(t);
             click(title_point)(t);
         }},
        {"the panel dragged by its title bar",
         [](PanelPicture& t) {
             ImGuiIO& io = ImGui::GetIO();
             io.MousePos = title_point();
             t.frame();
             io.MouseDown[0] = true;
             t.frame();
             for (int i = 0; i < 5; ++i) {
                 io.MousePos.x += 7.0f;
                 io.MousePos.y += 3.0f;
                 t.frame();
             }
             io.MouseDown[0] = false;
             t.frame();
         }},
        {"a worker's status of many lines (a scroll bar follows)",
         [](PanelPicture& t) {
             std::string lines = "netsh failed:";
             for (int i = 0; i < 30; ++i) {
                 lines += "\noutput line " + std::to_string(i);
             }
             set_status(*t.session_, lines);
             t.frame();
         }},
        {"a worker's user count",
         [](PanelPicture& t) {
             t.session_->users_online = 42;
             t.frame();
         }},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        ImGui::GetIO().MousePos = ImVec2(-1.0f, -1.0f);
        const std::uint64_t before = frame();
        c.act(*this);
        std::uint64_t settled = 0;
        for (int i = 0; i < kSettleFrames; ++i) {
            settled = frame();
        }
        EXPECT_NE(settled, before) << c.what << ": showed nothing, the case proves nothing";
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(frame(), settled)
                << c.what << ": still changing " << i + 1 << " frames after the settling ones";
        }
    }
}

TEST_F(PanelPicture, TheTextCursorBlinksExactlyWhenThePlanExpects) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = field_point();
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    std::uint64_t picture = frame();
    // Through several edges: shown after the click, hidden, shown again, ...
    for (int edge = 0; edge < 5; ++edge) {
        const UiActivity activity = read_ui_activity();
        ASSERT_TRUE(activity.changes_in.has_value()) << "edge " << edge;
        const double in = *activity.changes_in;
        EXPECT_GT(in, 0.0);
        EXPECT_LE(in, 1.1);
        EXPECT_EQ(frame(static_cast<float>(in - 0.02)), picture) << "early at edge " << edge;
        const std::uint64_t after = frame(0.04f);
        EXPECT_NE(after, picture) << "no blink at edge " << edge;
        picture = after;
    }

    // Focus elsewhere (a click on the panel's empty space): no timer any more.
    io.MousePos =
        ImVec2(panel()->Pos.x + panel()->Size.x - 20.0f, panel()->Pos.y + panel()->Size.y - 30.0f);
    frame();
    io.MouseDown[0] = true;
    frame();
    io.MouseDown[0] = false;
    frame();
    EXPECT_FALSE(read_ui_activity().changes_in.has_value());
}

TEST_F(PanelPicture, HeldButtonsAndKeysAskForEveryFrame) {
    ImGuiIO& io = ImGui::GetIO();
    io.MousePos = connect_point();
    io.MouseDown[0] = true;
    frame();
    EXPECT_TRUE(read_ui_activity().input_held);
    io.MouseDown[0] = false;
    frame();
    EXPECT_FALSE(read_ui_activity().input_held);
    io.KeysDown[65] = true;
    frame();
    EXPECT_TRUE(read_ui_activity().input_held);
    io.KeysDown[65] = false;
    frame();
    EXPECT_FALSE(read_ui_activity().input_held);
}

}  // namespace
}  // namespace tarn
