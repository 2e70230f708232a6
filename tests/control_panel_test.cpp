// The control panel drawn headless: an ImGui context with no window and no GL.
// What the panel shows is read back through the library's own text logging,
// and clicks and typing go in through its input state, a press frame and a
// release frame apart as a real mouse gives them.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/control_panel.h"
#include "control/control_datagrams.h"
#include "core/session_state.h"
#include "session/disconnect.h"
#include "tests/support/test_support.h"

namespace tarn {
namespace {

constexpr std::uint64_t kMb = 1048576;
// The panel's warning colour (1.0, 0.4, 0.4, 1.0) as the library packs it.
const ImU32 kWarningColour = IM_COL32(255, 102, 102, 255);
constexpr const char* kLogFile = "panel-text.log";

struct ConnectCall {
    SessionState* session;
    std::string server_ip;
    std::uint16_t port;
};

class PanelTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;  // nothing from an earlier run moves the panel
        io.DisplaySize = ImVec2(1280.0f, 720.0f);
        unsigned char* pixels = nullptr;
        int width = 0;
        int height = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &width, &height);
        ImGui::StyleColorsDark();

        actions_.connect = [this](SessionState& s, const std::string& server_ip,
                                  std::uint16_t port) {
            connects_.push_back({&s, server_ip, port});
            if (on_connect_) {
                on_connect_(s);
            }
        };
        actions_.disconnect = [this](SessionState& s) { disconnects_.push_back(&s); };

        // A new window is laid out hidden on its first frame; let it settle.
        for (int i = 0; i < 3; ++i) {
            frame();
        }
    }

    void TearDown() override { ImGui::DestroyContext(); }

    // Runs one frame of the panel and returns the lines of text it drew.
    std::vector<std::string> frame() {
        ImGui::GetIO().DeltaTime = 1.0f / 60.0f;
        ImGui::NewFrame();
        // The panel's own End() finishes the log, so it goes to a file that
        // outlives it rather than to the library's buffer, which that clears.
        std::remove(kLogFile);
        ImGui::LogToFile(-1, kLogFile);
        ControlPanel(s_, actions_);
        ImGui::LogFinish();
        ImGui::Render();

        std::vector<std::string> lines;
        std::istringstream in(testing::read_file(kLogFile));
        for (std::string line; std::getline(in, line);) {
            if (!line.empty()) {
                lines.push_back(line);
            }
        }
        return lines;
    }

    // True when the last frame drew anything in `colour`.
    static bool drew_colour(ImU32 colour) {
        const ImDrawData* data = ImGui::GetDrawData();
        for (int i = 0; i < data->CmdListsCount; ++i) {
            for (const ImDrawVert& v : data->CmdLists[i]->VtxBuffer) {
                if (v.col == colour) {
                    return true;
                }
            }
        }
        return false;
    }

    static ImGuiWindow* panel() { return ImGui::FindWindowByName("VPN Control Panel"); }

    // Centres of the panel's first two rows, from its layout: the field on
    // the first, the two buttons side by side on the second.
    static ImVec2 field_centre() {
        const ImVec2 start = panel()->DC.CursorStartPos;
        return ImVec2(start.x + 20.0f, start.y + ImGui::GetFrameHeight() / 2);
    }
    static float button_width(const char* label) {
        return ImGui::CalcTextSize(label).x + 2 * ImGui::GetStyle().FramePadding.x;
    }
    static ImVec2 button_centre(int index) {
        const ImGuiStyle& style = ImGui::GetStyle();
        const ImVec2 start = panel()->DC.CursorStartPos;
        const float y = start.y + ImGui::GetFrameHeight() + style.ItemSpacing.y;
        float x = start.x;
        if (index == 1) {
            x += button_width("Connect") + style.ItemSpacing.x;
        }
        return ImVec2(x + button_width(index == 0 ? "Connect" : "Disconnect") / 2,
                      y + ImGui::GetFrameHeight() / 2);
    }
    static ImVec2 connect_centre() { return button_centre(0); }
    static ImVec2 disconnect_centre() { return button_centre(1); }

    // Moves there, presses in one frame and releases in the next; returns the
    // text of the release frame, the one in which a button acts.
    std::vector<std::string> click(ImVec2 where) {
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = where;
        frame();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        return frame();
    }

    void type(const std::u32string& text) {
        for (char32_t c : text) {
            ImGui::GetIO().AddInputCharacter(static_cast<unsigned int>(c));
        }
        frame();
    }

    void set_quota_status(const nlohmann::json& status) {
        std::lock_guard lock(s_.quota_mutex);
        s_.last_quota_status = status;
    }

    static bool has_line(const std::vector<std::string>& lines, const std::string& line) {
        for (const std::string& l : lines) {
            if (l == line) {
                return true;
            }
        }
        return false;
    }

    SessionState s_;
    PanelActions actions_;
    std::vector<ConnectCall> connects_;
    std::vector<SessionState*> disconnects_;
    std::function<void(SessionState&)> on_connect_;
};

TEST_F(PanelTest, FreshStartShowsEveryLineInOrder) {
    const std::vector<std::string> expected = {
        "VPN Control Panel",        "{ 127.0.0.1 } Server IP",     "[ Connect ] [ Disconnect ]",
        "Status: Disconnected",     "Total VPN Users Online: 0",   "Uploaded:   0.00 MB",
        "Downloaded: 0.00 MB",      "Total Usage (0.00 / 500 MB)", "0%",
        "Remaining Quota: 0.00 MB", "Quota resets in: 0h 0m",
    };
    EXPECT_EQ(frame(), expected);
    EXPECT_FALSE(drew_colour(kWarningColour));

    // No close button, no window flags of the panel's own.
    ASSERT_NE(panel(), nullptr);
    EXPECT_FALSE(panel()->HasCloseButton);
    EXPECT_EQ(panel()->Flags, 0);
}

TEST_F(PanelTest, ByteFiguresShowInMegabytes) {
    struct Case {
        std::uint64_t bytes;
        const char* shown;
    };
    for (const Case c : {Case{1'572'864, "1.50"}, Case{1'000'000, "0.95"}, Case{0, "0.00"},
                         Case{5'368'709'120, "5120.00"}}) {
        SCOPED_TRACE(c.bytes);
        s_.quota_total_uploaded = c.bytes;
        s_.quota_total_downloaded = c.bytes;
        s_.quota_remaining = c.bytes;
        const auto lines = frame();
        EXPECT_TRUE(has_line(lines, std::string("Uploaded:   ") + c.shown + " MB"));
        EXPECT_TRUE(has_line(lines, std::string("Downloaded: ") + c.shown + " MB"));
        EXPECT_TRUE(has_line(lines, std::string("Remaining Quota: ") + c.shown + " MB"));
    }
}

TEST_F(PanelTest, UsageIsTheSumAgainst500AndTheBarStopsFull) {
    struct Case {
        std::uint64_t uploaded;
        std::uint64_t downloaded;
        const char* usage_line;
        const char* overlay;
    };
    for (const Case c : {
             Case{100 * kMb, 150 * kMb, "Total Usage (250.00 / 500 MB)", "50%"},
             Case{400 * kMb, 200 * kMb, "Total Usage (600.00 / 500 MB)", "100%"},
             Case{500 * kMb, 0, "Total Usage (500.00 / 500 MB)", "100%"},
         }) {
        SCOPED_TRACE(c.usage_line);
        s_.quota_total_uploaded = c.uploaded;
        s_.quota_total_downloaded = c.downloaded;
        const auto lines = frame();
        EXPECT_TRUE(has_line(lines, c.usage_line));
        EXPECT_TRUE(has_line(lines, c.overlay));
    }
}

TEST_F(PanelTest, ResetTimeShowsHoursMinutesAndMinutesSeconds) {
    struct Case {
        std::int32_t reset_in;
        const char* hours_line;
        const char* minutes_line;
    };
    for (const Case c : {
             Case{14400, "Quota resets in: 4h 0m", "Time until quota reset: 240:00"},
             Case{3661, "Quota resets in: 1h 1m", "Time until quota reset: 61:01"},
             Case{59, "Quota resets in: 0h 0m", "Time until quota reset: 00:59"},
         }) {
        SCOPED_TRACE(c.reset_in);
        // As the inbound pump stores a quota status: the figure and the document.
        s_.quota_reset_in = c.reset_in;
        set_quota_status({{"type", "quota_status"}, {"reset_in", c.reset_in}});
        const auto lines = frame();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.hours_line);
        EXPECT_EQ(lines.back(), c.minutes_line);
    }
}

TEST_F(PanelTest, MinutesAndSecondsLineReadsTheLastQuotaStatus) {
    // The document, not the atomic figure, feeds the second reset line; it
    // appears only once a quota status has arrived.
    s_.quota_reset_in = 7200;
    EXPECT_FALSE(has_line(frame(), "Time until quota reset: 120:00"));
    set_quota_status({{"type", "quota_status"}, {"remaining", 0}});
    EXPECT_TRUE(has_line(frame(), "Time until quota reset: 00:00"));
    set_quota_status({{"type", "quota_status"}, {"reset_in", 90.9}});
    EXPECT_TRUE(has_line(frame(), "Time until quota reset: 01:30"));
}

TEST(QuotaStatusResetIn, PanelReadsTheStoredStatusAsTheFiguresWere) {
    struct Case {
        nlohmann::json status;
        std::int32_t seconds;
    };
    const std::vector<Case> cases = {
        {{{"reset_in", 14400}}, 14400},
        {{{"reset_in", 14400u}}, 14400},
        {{{"reset_in", 59.99}}, 59},
        {{{"reset_in", -59.99}}, -59},
        {{{"reset_in", true}}, 1},
        {{{"reset_in", false}}, 0},
        {{{"type", "quota_status"}}, 0},
        // Never stored by the inbound pump; read as 0 rather than trapping.
        {{{"reset_in", "3600"}}, 0},
        {{{"reset_in", nullptr}}, 0},
        // Stored, held at the top of the range like `quota_reset_in` itself.
        {{{"reset_in", 1e300}}, std::numeric_limits<std::int32_t>::max()},
        {nlohmann::json::array({1, 2}), 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(quota_reset_seconds(c.status).value_or(0), c.seconds) << c.status.dump();
    }
}

TEST_F(PanelTest, WarningLineFollowsLimitInTheStatus) {
    struct Case {
        const char* status;
        bool warned;
    };
    for (const Case c : {
             Case{"Bandwidth limit : exceeded", true},
             Case{"limit :", true},
             Case{"first line\nupload limit : 500 MB", true},
             Case{"limit", false},
             Case{"limit:", false},
             Case{"Limit : reached", false},
             Case{"", false},
             Case{"VPN Connected", false},
         }) {
        SCOPED_TRACE(c.status);
        set_status(s_, c.status);
        const auto lines = frame();
        bool found = false;
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i] == "Bandwidth quota exceeded. Wait 4 hours.") {
                found = true;
                // Right under the users line.
                ASSERT_GT(i, 0u);
                EXPECT_EQ(lines[i - 1], "Total VPN Users Online: 0");
            }
        }
        EXPECT_EQ(found, c.warned);
        EXPECT_EQ(drew_colour(kWarningColour), c.warned);
    }
}

TEST_F(PanelTest, StatusOfSeveralLinesShowsThemAll) {
    set_status(s_, "Failed to set adapter address:\nThe object already exists.\n(exit 1)");
    s_.users_online = 42;
    const auto lines = frame();
    const std::vector<std::string> middle(lines.begin() + 3, lines.begin() + 7);
    const std::vector<std::string> expected = {
        "Status: Failed to set adapter address:",
        "The object already exists.",
        "(exit 1)",
        "Total VPN Users Online: 42",
    };
    EXPECT_EQ(middle, expected);
}

TEST_F(PanelTest, ButtonsReachConnectAndDisconnect) {
    write_server_ip(s_, "10.20.30.40");
    // The status is read after the buttons: a click shows its outcome at once.
    on_connect_ = [](SessionState& s) { set_status(s, "Starting VPN..."); };

    const auto after_connect = click(connect_centre());
    ASSERT_EQ(connects_.size(), 1u);
    EXPECT_EQ(connects_[0].session, &s_);
    EXPECT_EQ(connects_[0].server_ip, "10.20.30.40");
    EXPECT_EQ(connects_[0].port, 5555);
    EXPECT_TRUE(disconnects_.empty());
    EXPECT_TRUE(has_line(after_connect, "Status: Starting VPN..."));

    click(disconnect_centre());
    EXPECT_EQ(connects_.size(), 1u);
    ASSERT_EQ(disconnects_.size(), 1u);
    EXPECT_EQ(disconnects_[0], &s_);
}

TEST_F(PanelTest, ConnectWhileLiveIsLeftToConnect) {
    // The panel has no idea of its own about a live session: it hands every
    // click on, and the session stays as Connect leaves it.
    s_.running = true;
    set_status(s_, "VPN Connected");
    click(connect_centre());
    ASSERT_EQ(connects_.size(), 1u);
    EXPECT_EQ(connects_[0].server_ip, "127.0.0.1");
    EXPECT_TRUE(s_.running);
    EXPECT_EQ(read_status(s_), "VPN Connected");
}

TEST_F(PanelTest, DisconnectWhileIdleChangesNothing) {
    actions_.disconnect = disconnect;
    set_status(s_, "Failed to open adapter");
    const auto lines = click(disconnect_centre());
    EXPECT_FALSE(s_.running);
    EXPECT_TRUE(has_line(lines, "Status: Failed to open adapter"));
}

TEST_F(PanelTest, ServerIpFieldTakesAnyTextUpTo255Bytes) {
    write_server_ip(s_, "");
    click(field_centre());
    type(U"vpn.example / 10.0.0.1 ? *é");
    EXPECT_EQ(read_server_ip(s_), "vpn.example / 10.0.0.1 ? *\xC3\xA9");
    click(connect_centre());
    ASSERT_EQ(connects_.size(), 1u);
    EXPECT_EQ(connects_[0].server_ip, "vpn.example / 10.0.0.1 ? *\xC3\xA9");

    write_server_ip(s_, "");
    click(field_centre());
    type(std::u32string(300, U'7'));
    EXPECT_EQ(read_server_ip(s_), std::string(255, '7'));
    EXPECT_EQ(s_.server_ip[255], '\0');
    click(connect_centre());
    ASSERT_EQ(connects_.size(), 2u);
    EXPECT_EQ(connects_[1].server_ip, std::string(255, '7'));
}

TEST_F(PanelTest, DrawsWhileWorkersUpdateTheRecord) {
    // The inbound pump and the usage reporter touch the record on their own
    // threads while the panel draws and the user types: under ThreadSanitizer
    // any unguarded access shows up here.
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        for (std::uint64_t i = 0; !stop; ++i) {
            set_status(s_, i % 2 ? "VPN Connected" : "Bandwidth limit : exceeded");
            s_.users_online = static_cast<std::int32_t>(i % 100);
            s_.quota_total_uploaded = i * kMb;
            s_.quota_reset_in = static_cast<std::int32_t>(i % 14400);
            nlohmann::json status = {{"type", "quota_status"}, {"reset_in", i % 14400}};
            std::lock_guard lock(s_.quota_mutex);
            s_.last_quota_status.swap(status);
        }
    });
    std::thread reporter([&] {
        while (!stop) {
            EXPECT_LE(read_server_ip(s_).size(), 255u);
        }
    });
    click(field_centre());
    for (int i = 0; i < 150; ++i) {
        type(U"1.");
    }
    stop = true;
    pump.join();
    reporter.join();
    EXPECT_EQ(read_server_ip(s_).size(), 255u);
}

}  // namespace
}  // namespace tarn
