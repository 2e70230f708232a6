// text_finder SCREENSHOT.ppm TEXT...
//
// Tells whether a line of text, drawn by the user-interface library in its
// built-in font and the default text colour, appears in a screenshot (binary
// PPM, as ImageMagick's `import` writes it). Each TEXT is looked for on its
// own; exit 0 when all are found, 1 when one is not, 2 on a bad screenshot.
//
// The built-in font is a bitmap font drawn at its own size, so every glyph
// lands on whole pixels: a glyph pixel is either lit (text colour) or not
// (background). The text's exact pattern of lit and unlit pixels, taken from
// the library's own font atlas, is searched for in the picture.
#include <imgui.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

struct Image {
    int width = 0;
    int height = 0;
    std::vector<unsigned char> rgb;
    int luma(int x, int y) const {
        const unsigned char* p = &rgb[(static_cast<std::size_t>(y) * width + x) * 3];
        return (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
    }
};

bool read_ppm(const char* path, Image& image) {
    std::ifstream in(path, std::ios::binary);
    std::string magic;
    int maxval = 0;
    in >> magic >> image.width >> image.height >> maxval;
    if (!in || magic != "P6" || maxval != 255 || image.width <= 0 || image.height <= 0) {
        return false;
    }
    in.get();
    image.rgb.resize(static_cast<std::size_t>(image.width) * image.height * 3);
    in.read(reinterpret_cast<char*>(image.rgb.data()),
            static_cast<std::streamsize>(image.rgb.size()));
    return static_cast<bool>(in);
}

// The text as the library lays it out: 1 where a glyph pixel is lit, 0 where
// it is clear, -1 where the atlas has a partial value (not compared).
struct Pattern {
    int width = 0;
    int height = 0;
    std::vector<signed char> cells;
};

Pattern render(const std::string& text) {
    ImGuiIO& io = ImGui::GetIO();
    unsigned char* atlas = nullptr;
    int aw = 0;
    int ah = 0;
    io.Fonts->GetTexDataAsAlpha8(&atlas, &aw, &ah);
    ImFont* font = io.Fonts->Fonts[0];
    Pattern p;
    p.height = static_cast<int>(font->FontSize);
    float pen = 0;
    for (const char c : text) {
        pen += font->FindGlyph(static_cast<ImWchar>(static_cast<unsigned char>(c)))->AdvanceX;
    }
    p.width = static_cast<int>(pen);
    p.cells.assign(static_cast<std::size_t>(p.width) * p.height, 0);
    pen = 0;
    for (const char c : text) {
        const ImFontGlyph* g = font->FindGlyph(static_cast<ImWchar>(static_cast<unsigned char>(c)));
        const int u0 = static_cast<int>(g->U0 * static_cast<float>(aw) + 0.5f);
        const int v0 = static_cast<int>(g->V0 * static_cast<float>(ah) + 0.5f);
        const int gw = static_cast<int>(g->X1 - g->X0);
        const int gh = static_cast<int>(g->Y1 - g->Y0);
        for (int y = 0; y < gh; ++y) {
            for (int x = 0; x < gw; ++x) {
                const int px = static_cast<int>(pen + g->X0) + x;
                const int py = static_cast<int>(g->Y0) + y;
                if (px < 0 || py < 0 || px >= p.width || py >= p.height) {
                    continue;
                }
                const unsigned char a = atlas[(v0 + y) * aw + (u0 + x)];
                p.cells[static_cast<std::size_t>(py) * p.width + px] =
                    a >= 250 ? 1 : (a == 0 ? 0 : -1);
            }
        }
        pen += g->AdvanceX;
    }
    return p;
}

bool matches_at(const Image& image, const Pattern& p, int ox, int oy) {
    for (int y = 0; y < p.height; ++y) {
        for (int x = 0; x < p.width; ++x) {
            const signed char want = p.cells[static_cast<std::size_t>(y) * p.width + x];
            if (want < 0) {
                continue;
            }
            const int l = image.luma(ox + x, oy + y);
            if (want == 1 ? l < 160 : l > 100) {
                return false;
            }
        }
    }
    return true;
}

bool find(const Image& image, const Pattern& p, int* at_x, int* at_y) {
    for (int y = 0; y + p.height <= image.height; ++y) {
        for (int x = 0; x + p.width <= image.width; ++x) {
            if (matches_at(image, p, x, y)) {
                *at_x = x;
                *at_y = y;
                return true;
            }
        }
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: text_finder SCREENSHOT.ppm TEXT...\n");
        return 2;
    }
    Image image;
    if (!read_ppm(argv[1], image)) {
        std::fprintf(stderr, "text_finder: %s is no binary PPM\n", argv[1]);
        return 2;
    }
    ImGui::CreateContext();
    ImGui::GetIO().Fonts->AddFontDefault();
    int status = 0;
    for (int i = 2; i < argc; ++i) {
        const Pattern p = render(argv[i]);
        int x = 0;
        int y = 0;
        if (find(image, p, &x, &y)) {
            std::printf("found \"%s\" at %d,%d\n", argv[i], x, y);
        } else {
            std::printf("not found: \"%s\"\n", argv[i]);
            status = 1;
        }
    }
    ImGui::DestroyContext();
    return status;
}
