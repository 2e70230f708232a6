// The process: start-up, the frame loop and the ordered shut-down, all on the
// main thread, which is the user-interface thread.
#include <imgui.h>

#include "app/control_panel.h"
#include "app/redraw.h"
#include "app/ui_settings.h"
#include "core/session_state.h"
#include "platform/close_signals.h"
#include "platform/command_runner.h"
#include "platform/host_dns.h"
#include "platform/sockets.h"
#include "platform/window.h"
#include "session/connect.h"
#include "session/disconnect.h"
#include "session/workers.h"

namespace {

constexpr const char* kWindowTitle = "Tarn VPN FREE (AES-256 Encryption)";
constexpr int kWindowX = 100;
constexpr int kWindowY = 100;
constexpr int kWindowWidth = 500;  // outer size, frame included
constexpr int kWindowHeight = 300;
constexpr float kClearColour[4] = {0.1f, 0.1f, 0.1f, 1.0f};

// What a lost display connection still lets the client do before the
// process ends: the session's teardown, as at a normal exit.
void end_session_before_exit(void* session) {
    auto* s = static_cast<tarn::SessionState*>(session);
    tarn::stop_close_signal_watch();
    tarn::disconnect(*s);
    tarn::wait_for_earlier_workers(*s);
}

// The whole run of the client; its result is the process's exit code.
int run_client() {
    // Before any thread exists: a termination request waits for the signal
    // thread below, and on Linux the command lines run our own netsh and
    // route, found beside the executable, whatever PATH sudo left us.
    tarn::block_close_signals();
    tarn::put_host_commands_first_on_path();
    // A client killed outright could not take back its adapter's DNS servers.
    tarn::revert_dns_of_vanished_links();
    if (!tarn::socket_library_start()) {
        tarn::show_start_failure("WSAStartup failed");
        return 1;
    }
    tarn::SessionState session;
    // Before any worker exists; the window layer makes a wake after the
    // window has gone harmless.
    session.wake_ui = tarn::window_post_wake;

    tarn::Window* window =
        tarn::window_open(kWindowTitle, kWindowX, kWindowY, kWindowWidth, kWindowHeight);
    if (window == nullptr) {
        tarn::socket_library_stop();
        return 1;
    }
    tarn::window_show(window);
    tarn::window_on_display_lost(window, end_session_before_exit, &session);
    tarn::start_close_signal_watch([window] { tarn::window_request_close(window); });

    // The library's own defaults throughout: no configuration flags, its
    // built-in font, and its settings in "imgui.ini" in the working
    // directory, which keeps the panel's place between runs (read and
    // written by the client itself, never through a link).
    ImGui::CreateContext();
    tarn::load_ui_settings();
    ImGui::StyleColorsDark();
    tarn::window_ui_attach(window);

    const tarn::PanelActions actions{tarn::connect, tarn::disconnect};
    tarn::RedrawPlan plan;
    for (;;) {
        // Events first, waiting for them while nothing needs drawing; a close
        // request ends the loop before drawing.
        const bool events = tarn::window_wait_events(
            window, tarn::redraw_wait_seconds(plan, tarn::RedrawClock::now()));
        if (tarn::window_close_requested(window)) {
            break;
        }
        if (!tarn::redraw_due(plan, events, tarn::take_shown_change(session),
                              tarn::RedrawClock::now())) {
            continue;
        }
        tarn::window_ui_new_frame(window);
        ImGui::NewFrame();
        tarn::ControlPanel(session, actions);
        ImGui::Render();
        tarn::save_ui_settings_when_due();
        tarn::window_clear(window, kClearColour[0], kClearColour[1], kClearColour[2],
                           kClearColour[3]);
        tarn::window_draw(window, ImGui::GetDrawData());
        tarn::window_present(window);
        tarn::redraw_after_frame(plan, tarn::read_ui_activity(), tarn::RedrawClock::now());
    }

    tarn::stop_close_signal_watch();
    // Off the screen first, as the window is gone before the teardown on
    // the host this comes from.
    tarn::window_hide(window);
    tarn::disconnect(session);
    // An inbound pump may be ending its own session right now; the process
    // ends only after it has, so no teardown is ever cut short.
    tarn::wait_for_earlier_workers(session);
    tarn::window_ui_detach(window);
    tarn::save_ui_settings();
    ImGui::DestroyContext();
    tarn::window_close(window);
    tarn::socket_library_stop();
    return 0;
}

}  // namespace

#ifdef _WIN32
// The Windows entry point. None of its four parameters is used (the window is
// shown as the system's default asks), so their types are only named here
// and the program needs no Windows header of its own.
struct HINSTANCE__;
extern "C" int __stdcall WinMain(HINSTANCE__* /*instance*/, HINSTANCE__* /*previous*/,
                                 char* /*command_line*/, int /*show*/) {
    return run_client();
}
#else
int main() {
    return run_client();
}
#endif
