#include "tests/support/panel_layout.h"

#include <cstdlib>

namespace tarn::testing {

namespace {

// The dark style's colours as they land on the screen: a focused title bar
// of (0.16, 0.29, 0.48), and the body (0.06, 0.06, 0.06) at 0.94 over the
// client's clear colour.
const Rgb kTitleBar{41, 74, 122};
const Rgb kBody{16, 16, 16};
constexpr int kTolerance = 3;

bool near(const Rgb& a, const Rgb& b) {
    return std::abs(a.red - b.red) <= kTolerance && std::abs(a.green - b.green) <= kTolerance &&
           std::abs(a.blue - b.blue) <= kTolerance;
}

// The last x of the run of `colour` that starts at (x, y).
int run_end_x(const Image& image, int x, int y, const Rgb& colour) {
    while (x + 1 < image.width && near(image.at(x + 1, y), colour)) {
        ++x;
    }
    return x;
}

int run_end_y(const Image& image, int x, int y, const Rgb& colour) {
    while (y + 1 < image.height && near(image.at(x, y + 1), colour)) {
        ++y;
    }
    return y;
}

// A widget's frame: its top-left corner and colour are given, the rest is
// the run of that colour along its top row and down its left column (the
// frame padding keeps its label off both).
Rect frame_at(const Image& image, int x, int y) {
    const Rgb colour = image.at(x, y);
    const int right = run_end_x(image, x, y, colour);
    const int bottom = run_end_y(image, x, y, colour);
    return Rect{x, y, right - x + 1, bottom - y + 1};
}

// The first pixel, row by row from `top` between `left` and `right`, that is
// not the body colour.
std::optional<Point> first_non_body(const Image& image, int left, int right, int top, int bottom) {
    for (int y = top; y <= bottom; ++y) {
        for (int x = left; x <= right; ++x) {
            if (!near(image.at(x, y), kBody)) {
                return Point{x, y};
            }
        }
    }
    return std::nullopt;
}

}  // namespace

Point centre(const Rect& r) {
    return Point{r.x + r.width / 2, r.y + r.height / 2};
}

std::optional<PanelLayout> find_panel_layout(const Image& image) {
    if (image.width < 3 || image.height < 3) {
        return std::nullopt;
    }
    // The title bar's first pixel, row by row.
    std::optional<Point> title;
    for (int y = 1; y < image.height && !title; ++y) {
        for (int x = 1; x < image.width; ++x) {
            if (near(image.at(x, y), kTitleBar)) {
                title = Point{x, y};
                break;
            }
        }
    }
    if (!title) {
        return std::nullopt;
    }
    const int left = title->x;
    const int top = title->y;
    const int right = run_end_x(image, left, top, kTitleBar);
    const int title_bottom = run_end_y(image, left, top, kTitleBar);
    if (title_bottom + 1 >= image.height || !near(image.at(left, title_bottom + 1), kBody)) {
        return std::nullopt;  // a collapsed or half-drawn panel
    }
    const int bottom = run_end_y(image, left, title_bottom + 1, kBody);
    // The border, when the style draws one, is the ring just outside.
    const int border = near(image.at(left - 1, top), image.at(0, 0)) ? 0 : 1;

    PanelLayout layout;
    layout.panel = Rect{left - border, top - border, right - left + 1 + 2 * border,
                        bottom - top + 1 + 2 * border};
    layout.resize_grip = Point{right - 2, bottom - 2};

    // Inside the body, leaving out its right edge where a scrollbar may be.
    // The field and the buttons start at the body's left padding; their
    // blocks are looked for in the left half, as a scrollbar (the panel's
    // figures outgrow it once connected) begins at the body's top row.
    const int inner_right = right - 1;
    const int half = left + (right - left) / 2;
    const auto field = first_non_body(image, left, half, title_bottom + 1, bottom);
    if (!field) {
        return std::nullopt;
    }
    layout.server_ip_field = frame_at(image, field->x, field->y);
    const int below_field = layout.server_ip_field.y + layout.server_ip_field.height;
    const auto connect = first_non_body(image, left, half, below_field, bottom);
    if (!connect) {
        return std::nullopt;
    }
    layout.connect_button = frame_at(image, connect->x, connect->y);
    // Disconnect: the next block of the same colour on the same row.
    const Rgb button = image.at(connect->x, connect->y);
    for (int x = layout.connect_button.x + layout.connect_button.width; x <= inner_right; ++x) {
        if (near(image.at(x, connect->y), button)) {
            layout.disconnect_button = frame_at(image, x, connect->y);
            return layout;
        }
    }
    return std::nullopt;
}

std::string shell_assignments(const PanelLayout& l) {
    std::string out;
    auto add = [&out](const std::string& name, int value) {
        out += name + "=" + std::to_string(value) + "\n";
    };
    auto add_rect = [&](const std::string& name, const Rect& r) {
        add(name + "_x", r.x);
        add(name + "_y", r.y);
        add(name + "_width", r.width);
        add(name + "_height", r.height);
    };
    add_rect("panel", l.panel);
    add_rect("field", l.server_ip_field);
    add_rect("connect", l.connect_button);
    add_rect("disconnect", l.disconnect_button);
    add("grip_x", l.resize_grip.x);
    add("grip_y", l.resize_grip.y);
    return out;
}

}  // namespace tarn::testing
