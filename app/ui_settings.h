#pragma once
// The user-interface library's settings file "imgui.ini" in the working
// directory. The library would open it with plain fopen, which follows a link
// planted under the name; the client, running as root, reads and writes it
// itself instead, never through a link.

namespace tarn {

// After the library's context exists: reads "imgui.ini", when it is a
// regular file, and takes over its writing from the library.
void load_ui_settings();
// Once per frame: writes the settings when the library says they are due.
void save_ui_settings_when_due();
// At the end, before the context goes: writes the settings.
void save_ui_settings();

}  // namespace tarn
