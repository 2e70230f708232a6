#pragma once
// Where the control panel and the widgets a test or the demo clicks lie in
// the client's window, read from the window's own pixels rather than from
// the library's layout rules, so a change of font or style moves the clicks
// with it.
//
// The panel is found by its title bar in the dark style's focused colour (a
// fresh panel has the focus); below the title bar, the first block that is
// not the panel's body colour is the "Server IP" field and the second is the
// row of buttons, Connect first, Disconnect beside it in the same colour.

#include <optional>
#include <string>

#include "tests/support/x_display.h"

namespace tarn::testing {

struct Point {
    int x = 0;
    int y = 0;
};

struct PanelLayout {
    Rect panel;            // border included
    Rect server_ip_field;  // the field's frame, without its label
    Rect connect_button;
    Rect disconnect_button;
    Point resize_grip;  // inside the grip at the panel's lower right corner
};

Point centre(const Rect& r);

// The layout seen in `image`, or nothing while the panel is not (yet) drawn.
std::optional<PanelLayout> find_panel_layout(const Image& image);

// The layout as shell assignments ("panel_x=60 panel_y=60 ..."), for scripts.
std::string shell_assignments(const PanelLayout& layout);

}  // namespace tarn::testing
