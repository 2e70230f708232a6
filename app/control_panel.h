#pragma once
// The control panel: the client's whole user interface, one window drawn anew
// in every frame from the session record. It keeps no state of its own.

#include <cstdint>
#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "core/session_state.h"

namespace tarn {

// What the panel's buttons start. The client binds them to Connect and
// Disconnect; tests bind recorders, so no headless test brings a tunnel up.
struct PanelActions {
    std::function<void(SessionState& s, const std::string& server_ip, std::uint16_t port)> connect;
    std::function<void(SessionState& s)> disconnect;
};

// Draws the "VPN Control Panel" window; call between ImGui::NewFrame and
// ImGui::Render on the user-interface thread. A clicked button's action runs
// to its end inside this call.
void ControlPanel(SessionState& s, const PanelActions& actions);

}  // namespace tarn
