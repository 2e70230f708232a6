// The window on Win32 with a Direct3D 11 device and swap chain, and Dear
// ImGui's Win32 and Direct3D 11 backends on it.
#include "platform/window.h"

// clang-format off
#include <windows.h>
#include <d3d11.h>
#include <dxgi.h>
// clang-format on

#include <backends/imgui_impl_dx11.h>
#include <backends/imgui_impl_win32.h>
#include <imgui.h>

#include <string>

// The backend declares its handler only for those who ask for it.
extern IMGUI_IMPL_API LRESULT ImGui_ImplWin32_WndProcHandler(HWND hWnd, UINT msg, WPARAM wParam,
                                                             LPARAM lParam);

namespace tarn {

namespace {

constexpr const wchar_t* kClassName = L"VPNApp";

std::wstring wide_of(const char* text) {
    const int n = MultiByteToWideChar(CP_UTF8, 0, text, -1, nullptr, 0);
    if (n <= 1) {
        return {};
    }
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text, -1, out.data(), n);
    out.resize(static_cast<std::size_t>(n - 1));
    return out;
}

LRESULT WINAPI main_window_proc(HWND hwnd, UINT msg, WPARAM wparam, LPARAM lparam) {
    // The library sees every message first, but only while its context
    // exists: none during window creation, none once it is destroyed.
    if (ImGui::GetCurrentContext() != nullptr &&
        ImGui_ImplWin32_WndProcHandler(hwnd, msg, wparam, lparam) != 0) {
        return 1;
    }
    switch (msg) {
        case WM_DESTROY:
            PostQuitMessage(0);
            return 0;
        case WM_SIZE:
            // The swap chain keeps the size it was made with.
            return 0;
        case WM_SYSCOMMAND:
            // Alt and F10 would open the window menu and take the keyboard
            // away from the panel; the mouse still reaches the menu.
            if ((wparam & 0xFFF0) == SC_KEYMENU) {
                return 0;
            }
            break;
        default:
            break;
    }
    return DefWindowProcW(hwnd, msg, wparam, lparam);
}

}  // namespace

struct Window {
    WNDCLASSEXW wc{};
    HWND hwnd = nullptr;
    ID3D11Device* device = nullptr;
    ID3D11DeviceContext* device_context = nullptr;
    IDXGISwapChain* swap_chain = nullptr;
    ID3D11RenderTargetView* render_target_view = nullptr;
    bool quit = false;
};

namespace {

void create_render_target(Window* w) {
    ID3D11Texture2D* back_buffer = nullptr;
    w->swap_chain->GetBuffer(0, IID_PPV_ARGS(&back_buffer));
    if (back_buffer != nullptr) {
        w->device->CreateRenderTargetView(back_buffer, nullptr, &w->render_target_view);
        back_buffer->Release();
    }
}

template <typename T>
void release(T*& object) {
    if (object != nullptr) {
        object->Release();
        object = nullptr;
    }
}

void cleanup_device(Window* w) {
    release(w->render_target_view);
    release(w->swap_chain);
    release(w->device_context);
    release(w->device);
}

}  // namespace

Window* window_open(const char* title, int x, int y, int outer_width, int outer_height) {
    auto* w = new Window;
    w->wc.cbSize = sizeof w->wc;
    w->wc.style = CS_CLASSDC;
    w->wc.lpfnWndProc = main_window_proc;
    w->wc.cbClsExtra = 0;
    w->wc.cbWndExtra = 0;
    w->wc.hInstance = GetModuleHandleW(nullptr);
    w->wc.lpszClassName = kClassName;
    RegisterClassExW(&w->wc);
    const std::wstring wide_title = wide_of(title);
    // Win32 sizes a window by its outer rectangle, frame and caption included.
    w->hwnd =
        CreateWindowExW(0, kClassName, wide_title.c_str(), WS_OVERLAPPEDWINDOW, x, y, outer_width,
                        outer_height, nullptr, nullptr, w->wc.hInstance, nullptr);

    DXGI_SWAP_CHAIN_DESC sd{};
    sd.BufferDesc.Width = 0;
    sd.BufferDesc.Height = 0;
    sd.BufferDesc.RefreshRate.Numerator = 0;
    sd.BufferDesc.RefreshRate.Denominator = 0;
    sd.BufferDesc.Format = DXGI_FORMAT_R8G8B8A8_UNORM;
    sd.BufferDesc.ScanlineOrdering = DXGI_MODE_SCANLINE_ORDER_UNSPECIFIED;
    sd.BufferDesc.Scaling = DXGI_MODE_SCALING_UNSPECIFIED;
    sd.SampleDesc.Count = 1;
    sd.SampleDesc.Quality = 0;
    sd.BufferUsage = DXGI_USAGE_RENDER_TARGET_OUTPUT;
    sd.BufferCount = 2;
    sd.OutputWindow = w->hwnd;
    sd.Windowed = TRUE;
    sd.SwapEffect = DXGI_SWAP_EFFECT_DISCARD;
    sd.Flags = 0;
    const HRESULT made = D3D11CreateDeviceAndSwapChain(
        nullptr, D3D_DRIVER_TYPE_HARDWARE, nullptr, 0, nullptr, 0, D3D11_SDK_VERSION, &sd,
        &w->swap_chain, &w->device, nullptr, &w->device_context);
    if (FAILED(made)) {
        // Silent: the window was never shown and stays to the end of the
        // process; only the class goes.
        cleanup_device(w);
        UnregisterClassW(kClassName, w->wc.hInstance);
        delete w;
        return nullptr;
    }
    return w;
}

void window_show(Window* w) {
    ShowWindow(w->hwnd, SW_SHOWDEFAULT);
    UpdateWindow(w->hwnd);
}

void window_ui_attach(Window* w) {
    ImGui_ImplWin32_Init(w->hwnd);
    ImGui_ImplDX11_Init(w->device, w->device_context);
    create_render_target(w);
}

void window_ui_detach(Window* /*w*/) {
    ImGui_ImplDX11_Shutdown();
    ImGui_ImplWin32_Shutdown();
}

void window_poll_events(Window* w) {
    // One message at a time until the queue is empty; the quit message, too,
    // is dispatched before it ends the loop.
    MSG msg{};
    while (PeekMessageW(&msg, nullptr, 0U, 0U, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
        if (msg.message == WM_QUIT) {
            w->quit = true;
            return;
        }
    }
}

// No wait here: the loop draws every turn and Present(1) paces it, as the
// client always ran on Windows.
bool window_wait_events(Window* w, double /*timeout_seconds*/) {
    window_poll_events(w);
    return true;
}

// Nothing waits for events, so there is nothing to wake.
void window_post_wake() {}

bool window_close_requested(const Window* w) {
    return w->quit;
}

void window_request_close(Window* w) {
    // PostMessage may come from any thread; the close then runs on the
    // window's own as the close box's does.
    PostMessageW(w->hwnd, WM_CLOSE, 0, 0);
}

void window_hide(Window* w) {
    // Closing the window has already destroyed it.
    if (IsWindow(w->hwnd) != FALSE) {
        ShowWindow(w->hwnd, SW_HIDE);
    }
}

// A Windows desktop cannot go away under a running process.
void window_on_display_lost(Window* /*w*/, void (* /*handler*/)(void*), void* /*context*/) {}

void window_ui_new_frame(Window* /*w*/) {
    ImGui_ImplDX11_NewFrame();
    ImGui_ImplWin32_NewFrame();
}

void window_clear(Window* w, float red, float green, float blue, float alpha) {
    const float colour[4] = {red, green, blue, alpha};
    w->device_context->OMSetRenderTargets(1, &w->render_target_view, nullptr);
    w->device_context->ClearRenderTargetView(w->render_target_view, colour);
}

void window_draw(Window* /*w*/, ImDrawData* draw_data) {
    ImGui_ImplDX11_RenderDrawData(draw_data);
}

void window_present(Window* w) {
    // Sync interval 1: presentation waits for the vertical blank and so paces
    // the loop, which never sleeps.
    w->swap_chain->Present(1, 0);
}

void window_close(Window* w) {
    cleanup_device(w);
    // Already gone when the user closed it; then this does nothing.
    DestroyWindow(w->hwnd);
    UnregisterClassW(kClassName, w->wc.hInstance);
    delete w;
}

void show_start_failure(const char* text) {
    MessageBoxA(nullptr, text, "Error", MB_ICONERROR);
}

}  // namespace tarn
