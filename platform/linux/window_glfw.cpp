// The window on X11 (or whatever GLFW drives) with an OpenGL 3.0 context, and
// Dear ImGui's GLFW and OpenGL 3 backends on it.
#include "platform/window.h"

#include <GLFW/glfw3.h>
#include <X11/Xlib.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

// GLFW's own X11 accessor. Declared here, as glfw3native.h would pull in
// the headers of every X extension GLFW uses.
extern "C" Display* glfwGetX11Display(void);

namespace tarn {

namespace {

// GL 3.0 and its shading language: what the OpenGL 3 backend needs, and what
// Mesa's software renderer offers without a core profile.
constexpr int kGlMajor = 3;
constexpr int kGlMinor = 0;
constexpr const char* kGlslVersion = "#version 130";

// What a display that does not report its refresh rate is taken to run at.
constexpr int kFallbackRefreshHz = 60;

using Clock = std::chrono::steady_clock;

// Wakes come from the session's threads, also while the window closes; the
// lock keeps every post ahead of the window system's shut-down or out of it.
std::mutex wake_mutex;
bool wake_target_open = false;  // guarded by wake_mutex

}  // namespace

struct Window {
    GLFWwindow* glfw = nullptr;
    // Set from any thread; GLFW's own close flag is for its thread alone.
    std::atomic<bool> close_requested{false};
    Clock::duration frame_period{};
    Clock::time_point next_frame{};
    bool had_events = false;  // since the last window_wait_events began
};

namespace {

// Every event of the window says the picture may have to change. These are
// installed before the user-interface backend, which chains to them.
void note_event(GLFWwindow* glfw) {
    static_cast<Window*>(glfwGetWindowUserPointer(glfw))->had_events = true;
}
void on_key(GLFWwindow* glfw, int /*key*/, int /*scancode*/, int /*action*/, int /*mods*/) {
    note_event(glfw);
}
void on_char(GLFWwindow* glfw, unsigned int /*codepoint*/) {
    note_event(glfw);
}
void on_mouse_button(GLFWwindow* glfw, int /*button*/, int /*action*/, int /*mods*/) {
    note_event(glfw);
}
void on_position(GLFWwindow* glfw, double /*x*/, double /*y*/) {
    note_event(glfw);
}
void on_flag(GLFWwindow* glfw, int /*value*/) {
    note_event(glfw);
}
void on_size(GLFWwindow* glfw, int /*width*/, int /*height*/) {
    note_event(glfw);
}
void on_scale(GLFWwindow* glfw, float /*x*/, float /*y*/) {
    note_event(glfw);
}

void watch_events(GLFWwindow* glfw) {
    glfwSetKeyCallback(glfw, on_key);
    glfwSetCharCallback(glfw, on_char);
    glfwSetMouseButtonCallback(glfw, on_mouse_button);
    glfwSetCursorPosCallback(glfw, on_position);  // hover
    glfwSetScrollCallback(glfw, on_position);
    glfwSetCursorEnterCallback(glfw, on_flag);
    glfwSetWindowFocusCallback(glfw, on_flag);
    glfwSetWindowIconifyCallback(glfw, on_flag);
    glfwSetWindowMaximizeCallback(glfw, on_flag);
    glfwSetWindowSizeCallback(glfw, on_size);
    glfwSetFramebufferSizeCallback(glfw, on_size);
    glfwSetWindowContentScaleCallback(glfw, on_scale);
    glfwSetWindowRefreshCallback(glfw, note_event);  // exposed
    glfwSetWindowCloseCallback(glfw, note_event);
}

}  // namespace

Window* window_open(const char* title, int x, int y, int outer_width, int outer_height) {
    if (glfwInit() == GLFW_FALSE) {
        return nullptr;
    }
    // Hidden until the frame is known and the geometry set, so that a failure
    // below shows nothing and the first map already has the final geometry.
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, kGlMajor);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, kGlMinor);
    GLFWwindow* glfw = glfwCreateWindow(outer_width, outer_height, title, nullptr, nullptr);
    if (glfw == nullptr) {
        glfwTerminate();
        return nullptr;
    }
    glfwMakeContextCurrent(glfw);
    glfwSwapInterval(1);

    // GLFW sizes and places the client area; the window's outer rectangle is
    // that plus the frame the window manager adds (none without one).
    int left = 0;
    int top = 0;
    int right = 0;
    int bottom = 0;
    glfwGetWindowFrameSize(glfw, &left, &top, &right, &bottom);
    glfwSetWindowSize(glfw, std::max(1, outer_width - left - right),
                      std::max(1, outer_height - top - bottom));
    glfwSetWindowPos(glfw, x + left, y + top);

    auto* w = new Window;
    w->glfw = glfw;
    glfwSetWindowUserPointer(glfw, w);
    watch_events(glfw);
    int refresh_hz = 0;
    if (GLFWmonitor* monitor = glfwGetPrimaryMonitor()) {
        if (const GLFWvidmode* mode = glfwGetVideoMode(monitor)) {
            refresh_hz = mode->refreshRate;
        }
    }
    if (refresh_hz <= 0) {
        refresh_hz = kFallbackRefreshHz;
    }
    w->frame_period =
        std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(1)) / refresh_hz;
    w->next_frame = Clock::now();
    {
        std::lock_guard lock(wake_mutex);
        wake_target_open = true;
    }
    return w;
}

void window_show(Window* w) {
    glfwShowWindow(w->glfw);
}

void window_ui_attach(Window* w) {
    ImGui_ImplGlfw_InitForOpenGL(w->glfw, true);
    ImGui_ImplOpenGL3_Init(kGlslVersion);
}

void window_ui_detach(Window* /*w*/) {
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
}

void window_poll_events(Window* /*w*/) {
    glfwPollEvents();
}

bool window_wait_events(Window* w, double timeout_seconds) {
    w->had_events = false;
    if (timeout_seconds < 0.0) {
        glfwWaitEvents();
    } else if (timeout_seconds == 0.0) {
        glfwPollEvents();
    } else {
        glfwWaitEventsTimeout(timeout_seconds);
    }
    return w->had_events;
}

void window_post_wake() {
    std::lock_guard lock(wake_mutex);
    if (wake_target_open) {
        glfwPostEmptyEvent();
    }
}

bool window_close_requested(const Window* w) {
    return w->close_requested.load() || glfwWindowShouldClose(w->glfw) != 0;
}

void window_request_close(Window* w) {
    w->close_requested.store(true);
    // Through the guarded wake: a signal may arrive while the window closes.
    window_post_wake();
}

void window_hide(Window* w) {
    glfwHideWindow(w->glfw);
    // Taken off the screen now, not at the next round trip to the server.
    if (Display* display = glfwGetX11Display()) {
        XSync(display, False);
    }
}

namespace {

struct DisplayLost {
    void (*handler)(void*) = nullptr;
    void* context = nullptr;
};
DisplayLost g_display_lost;

// Xlib's own handler would end the process at once; this one says what
// Xlib says and returns, so that Xlib goes on to the exit handler below.
int on_io_error(Display* display) {
    std::fprintf(stderr, "X connection to %s broken (explicit kill or server shutdown).\n",
                 DisplayString(display));
    return 0;
}

// The last thing Xlib calls about a lost connection. The process cannot go
// on without its display, so it ends here, once the handler is through.
void on_io_error_exit(Display* /*display*/, void* /*unused*/) {
    if (g_display_lost.handler != nullptr) {
        g_display_lost.handler(g_display_lost.context);
    }
    std::exit(1);
}

}  // namespace

void window_on_display_lost(Window* /*w*/, void (*handler)(void*), void* context) {
    g_display_lost = {handler, context};
    if (Display* display = glfwGetX11Display()) {
        XSetIOErrorHandler(on_io_error);
        XSetIOErrorExitHandler(display, on_io_error_exit, nullptr);
    }
}

void window_ui_new_frame(Window* /*w*/) {
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
}

void window_clear(Window* w, float red, float green, float blue, float alpha) {
    int width = 0;
    int height = 0;
    glfwGetFramebufferSize(w->glfw, &width, &height);
    glViewport(0, 0, width, height);
    glClearColor(red, green, blue, alpha);
    glClear(GL_COLOR_BUFFER_BIT);
}

void window_draw(Window* /*w*/, ImDrawData* draw_data) {
    ImGui_ImplOpenGL3_RenderDrawData(draw_data);
}

void window_present(Window* w) {
    glfwSwapBuffers(w->glfw);
    // Swap interval 1 waits for the vertical blank only where there is one: an
    // X server without a real display (Xvfb) returns at once, and the loop
    // would draw hundreds of frames a second. Sleeping to the next frame slot
    // holds it to the refresh rate; where the swap did wait, the slot has
    // come already or nearly so.
    const Clock::time_point now = Clock::now();
    w->next_frame += w->frame_period;
    if (w->next_frame <= now) {
        // Late (a long Connect, a stalled display): start the pace anew from
        // here instead of drawing a burst of frames to catch up.
        w->next_frame = now;
        return;
    }
    std::this_thread::sleep_until(w->next_frame);
}

void window_close(Window* w) {
    {
        std::lock_guard lock(wake_mutex);
        wake_target_open = false;
    }
    glfwDestroyWindow(w->glfw);
    glfwTerminate();
    delete w;
}

// Before the window exists there is nowhere to show it; the exit code tells.
void show_start_failure(const char* /*text*/) {}

}  // namespace tarn
