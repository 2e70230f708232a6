#pragma once
// The client's one top-level window: its graphics device (OpenGL on Linux,
// Direct3D 11 on Windows), the user-interface library's platform and renderer
// backends on it, and a frame pace of at most one presented frame per refresh
// of the display.
//
// All of it belongs to the user-interface thread.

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
// True once the user asked to close the window (close box, window menu,
// keyboard shortcut of the window manager).
bool window_close_requested(const Window* w);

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
