#pragma once
// The client's one top-level window: its graphics device (OpenGL on Linux,
// Direct3D 11 on Windows), the user-interface library's platform and renderer
// backends on it, a frame pace of at most one presented frame per refresh of
// the display, and the wait for the window's events between frames.
//
// All of it belongs to the user-interface thread, but for window_post_wake.

struct ImDrawData;

namespace tarn {

struct Window;

// Makes the window and its graphics device. The outer rectangle (window
// manager frame included, where there is one) is `outer_width` x
// `outer_height` at x, y. Returns null, with nothing shown, when there is no
// display or no device; the window system is then shut down again (on
// Windows the window class is unregistered; the hidden window is left to the
// end of the process).
Window* window_open(const char* title, int x, int y, int outer_width, int outer_height);

// Shows the window.
void window_show(Window* w);

// Connects the current user-interface context to the window: input from its
// events, display size and time from it, drawing through its GL context.
void window_ui_attach(Window* w);
// Undoes window_ui_attach: the renderer backend first, then the platform one.
void window_ui_detach(Window* w);

// Handles every event that is pending, without waiting.
void window_poll_events(Window* w);
// Waits until the window has events (input, a resize, an exposure, a close
// request), a wake is posted or `timeout_seconds` have passed, then handles
// every event that is pending. A negative timeout waits without limit, zero
// does not wait. True when the window had events; a posted wake is none.
// On Windows it handles the pending messages without waiting and answers
// true, so every turn draws and presenting at sync interval 1 paces it.
bool window_wait_events(Window* w, double timeout_seconds);
// Ends a window_wait_events under way, or the next one, at once. Any thread
// may call it at any time: before the window opens and after it has closed
// it does nothing. On Windows, where no event wait runs, it does nothing.
void window_post_wake();
// True once the user asked to close the window (close box, window menu,
// keyboard shortcut of the window manager), or window_request_close ran.
bool window_close_requested(const Window* w);
// Asks for the window to close as its close box does, and wakes an event
// wait. The one window call that any thread may make.
void window_request_close(Window* w);
// Takes the window off the screen (it stays alive until window_close), so
// that nothing frozen is left showing while the shut-down runs.
void window_hide(Window* w);
// Runs `handler(context)` on the thread that finds the connection to the
// display lost, before the window system ends the process (it does not let
// the process go on without its display). On Windows, where no display
// connection can be lost, the handler never runs.
void window_on_display_lost(Window* w, void (*handler)(void*), void* context);

// The backends' part of a new user-interface frame.
void window_ui_new_frame(Window* w);
// Clears the whole drawable to the colour.
void window_clear(Window* w, float red, float green, float blue, float alpha);
// Draws the library's draw data of this frame.
void window_draw(Window* w, ImDrawData* draw_data);
// Presents the frame at most once per refresh of the display. On Linux the
// layer then waits until the next frame is due (60 Hz when the display does
// not say), even where presenting does not wait for the vertical blank; on
// Windows presenting at sync interval 1 waits for the vertical blank itself.
void window_present(Window* w);

// Destroys the graphics device and the window and shuts the window system
// down.
void window_close(Window* w);

// Reports a failure of the start-up before any window exists, where the
// window system has a way to (Windows: a modal "Error" box that returns once
// dismissed); elsewhere nothing is shown.
void show_start_failure(const char* text);

}  // namespace tarn
