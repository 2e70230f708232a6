// The process: start-up, the frame loop and the ordered shut-down, all on the
// main thread, which is the user-interface thread.
#include <imgui.h>

#include "app/control_panel.h"
#include "platform/window.h"
#include "session/connect.h"
#include "session/disconnect.h"
#include "session/session_state.h"

namespace {

constexpr const char* kWindowTitle = "Tarn VPN FREE (AES-256 Encryption)";
constexpr int kWindowX = 100;
constexpr int kWindowY = 100;
constexpr int kWindowWidth = 500;  // outer size, frame included
constexpr int kWindowHeight = 300;
constexpr float kClearColour[4] = {0.1f, 0.1f, 0.1f, 1.0f};

}  // namespace

int main() {
    // The record outlives main: the workers are detached and may still read
    // it while the process ends, so it is never destroyed.
    static tarn::SessionState& session = *new tarn::SessionState;

    tarn::Window* window =
        tarn::window_open(kWindowTitle, kWindowX, kWindowY, kWindowWidth, kWindowHeight);
    if (window == nullptr) {
        return 1;
    }
    tarn::window_show(window);

    // The library's own defaults throughout: no configuration flags, its
    // built-in font, and its settings file "imgui.ini" in the working
    // directory, which keeps the panel's place between runs.
    ImGui::CreateContext();
    ImGui::StyleColorsDark();
    tarn::window_ui_attach(window);

    const tarn::PanelActions actions{tarn::connect, tarn::disconnect};
    for (;;) {
        // Pending events first; a close request ends the loop before drawing.
        tarn::window_poll_events(window);
        if (tarn::window_close_requested(window)) {
            break;
        }
        tarn::window_ui_new_frame(window);
        ImGui::NewFrame();
        tarn::ControlPanel(session, actions);
        ImGui::Render();
        tarn::window_clear(window, kClearColour[0], kClearColour[1], kClearColour[2],
                           kClearColour[3]);
        tarn::window_draw(window, ImGui::GetDrawData());
        tarn::window_present(window);
    }

    tarn::disconnect(session);
    tarn::window_ui_detach(window);
    ImGui::DestroyContext();  // writes "imgui.ini"
    tarn::window_close(window);
    return 0;
}
