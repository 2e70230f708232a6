#include "app/control_panel.h"

#include <imgui.h>

#include <mutex>

#include "control/control_datagrams.h"

namespace tarn {

namespace {

// Every byte figure is shown in MB of 2^20 bytes.
constexpr float kBytesToMb = 1.0f / 1048576.0f;
// The usage quota the bar measures against: a constant of the panel, not a
// figure the server sends.
constexpr float kQuotaMb = 500.0f;
constexpr float kProgressBarHeight = 20.0f;
const ImVec4 kWarningColour(1.0f, 0.4f, 0.4f, 1.0f);

}  // namespace

void ControlPanel(SessionState& s, const PanelActions& actions) {
    ImGui::Begin("VPN Control Panel", nullptr, 0);

    // One load per figure per frame; every line below uses these values.
    const std::uint64_t remaining = s.quota_remaining.load();
    const std::uint64_t total_uploaded = s.quota_total_uploaded.load();
    const std::uint64_t total_downloaded = s.quota_total_downloaded.load();
    const std::int32_t reset_in = s.quota_reset_in.load();
    const float uploaded_mb = static_cast<float>(total_uploaded) * kBytesToMb;
    const float downloaded_mb = static_cast<float>(total_downloaded) * kBytesToMb;
    const float remaining_mb = static_cast<float>(remaining) * kBytesToMb;
    const float usage_mb = downloaded_mb + uploaded_mb;
    float fraction = usage_mb / kQuotaMb;
    if (fraction > 1.0f) {
        fraction = 1.0f;
    }
    const int reset_hours = reset_in / 3600;
    const int reset_minutes = (reset_in % 3600) / 60;

    {
        // The usage reporter reads the address on its own thread.
        std::lock_guard lock(s.server_ip_mutex);
        ImGui::InputText("Server IP", s.server_ip, kServerIpCapacity, 0);
    }
    if (ImGui::Button("Connect") && actions.connect) {
        actions.connect(s, read_server_ip(s), kServerPort);
    }
    ImGui::SameLine();
    if (ImGui::Button("Disconnect") && actions.disconnect) {
        actions.disconnect(s);
    }

    // Read after the buttons, so a click shows its outcome in the same frame.
    ImGui::Text("Status: %s", read_status(s).c_str());
    ImGui::Text("Total VPN Users Online: %d", s.users_online.load());
    if (read_status(s).find("limit :") != std::string::npos) {
        ImGui::TextColored(kWarningColour, "Bandwidth quota exceeded. Wait 4 hours.");
    }
    ImGui::Text("Uploaded:   %.2f MB", static_cast<double>(uploaded_mb));
    ImGui::Text("Downloaded: %.2f MB", static_cast<double>(downloaded_mb));
    ImGui::Text("Total Usage (%.2f / %.0f MB)", static_cast<double>(usage_mb),
                static_cast<double>(kQuotaMb));
    ImGui::ProgressBar(fraction, ImVec2(0.0f, kProgressBarHeight));
    ImGui::Text("Remaining Quota: %.2f MB", static_cast<double>(remaining_mb));
    ImGui::Text("Quota resets in: %dh %dm", reset_hours, reset_minutes);

    {
        std::lock_guard lock(s.quota_mutex);
        if (!s.last_quota_status.is_null()) {
            const std::int32_t left = quota_reset_seconds(s.last_quota_status).value_or(0);
            ImGui::Text("Time until quota reset: %02d:%02d", left / 60, left % 60);
        }
    }

    ImGui::End();
}

}  // namespace tarn
