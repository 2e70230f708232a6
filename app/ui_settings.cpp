#include "app/ui_settings.h"

#include <imgui.h>

#include <string>

#include "platform/own_files.h"

namespace tarn {

namespace {

constexpr const char* kSettingsFile = "imgui.ini";

}  // namespace

void load_ui_settings() {
    ImGuiIO& io = ImGui::GetIO();
    // Without a file name the library reads and writes nothing; it only says
    // when the settings are due to be saved.
    io.IniFilename = nullptr;
    std::string text;
    if (read_own_file(kSettingsFile, &text) && !text.empty()) {
        ImGui::LoadIniSettingsFromMemory(text.data(), text.size());
    }
}

void save_ui_settings_when_due() {
    if (ImGui::GetIO().WantSaveIniSettings) {
        save_ui_settings();
    }
}

void save_ui_settings() {
    std::size_t size = 0;
    const char* text = ImGui::SaveIniSettingsToMemory(&size);
    (void)replace_own_file(kSettingsFile, std::string(text, size));
    ImGui::GetIO().WantSaveIniSettings = false;
}

}  // namespace tarn
