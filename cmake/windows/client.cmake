# The Windows client and its tests, cross-built with MinGW-w64.
#
# Third-party code comes from TARN_WINDOWS_DEPS, which scripts/windows-build.sh
# fills from Debian's source packages: Dear ImGui 1.86's sources and a static
# libcrypto cross-built for mingw64. nlohmann/json is header-only and is
# taken from the host's package, through an include directory that holds it
# alone, so no other host header can reach the cross-build.

set(TARN_WINDOWS_DEPS "/var/cache/tarn-vpn" CACHE PATH
    "Sources and cross-built libraries for the Windows client")
set(TARN_IMGUI_DIR ${TARN_WINDOWS_DEPS}/src/imgui-1.86+ds)
set(TARN_OPENSSL_DIR ${TARN_WINDOWS_DEPS}/openssl-mingw64)
foreach(needed ${TARN_IMGUI_DIR}/imgui.cpp ${TARN_OPENSSL_DIR}/lib/libcrypto.a)
  if(NOT EXISTS ${needed})
    message(FATAL_ERROR "${needed} is missing: run scripts/windows-build.sh, which fetches and "
                        "builds the Windows dependencies")
  endif()
endforeach()

# The system libraries, by name: MinGW ignores #pragma comment(lib).
set(TARN_WINDOWS_SYSTEM_LIBS bcrypt ws2_32 iphlpapi d3d11 d3dcompiler dxgi dwmapi gdi32 imm32)

set(TARN_JSON_INCLUDE ${CMAKE_BINARY_DIR}/json-include)
file(COPY /usr/include/nlohmann DESTINATION ${TARN_JSON_INCLUDE})
add_library(tarn_json INTERFACE)
target_include_directories(tarn_json SYSTEM INTERFACE ${TARN_JSON_INCLUDE})

add_library(tarn_libcrypto INTERFACE)
target_include_directories(tarn_libcrypto SYSTEM INTERFACE ${TARN_OPENSSL_DIR}/include)
target_link_libraries(tarn_libcrypto INTERFACE ${TARN_OPENSSL_DIR}/lib/libcrypto.a ws2_32 gdi32
                      crypt32 user32 advapi32)

# Dear ImGui's core and its Win32 and Direct3D 11 backends, as the library's
# authors wrote them: their own warnings are not ours to fix.
add_library(tarn_imgui STATIC
            ${TARN_IMGUI_DIR}/imgui.cpp ${TARN_IMGUI_DIR}/imgui_draw.cpp
            ${TARN_IMGUI_DIR}/imgui_tables.cpp ${TARN_IMGUI_DIR}/imgui_widgets.cpp
            ${TARN_IMGUI_DIR}/backends/imgui_impl_win32.cpp
            ${TARN_IMGUI_DIR}/backends/imgui_impl_dx11.cpp)
target_include_directories(tarn_imgui SYSTEM PUBLIC ${TARN_IMGUI_DIR})
target_compile_options(tarn_imgui PRIVATE -w)
target_link_libraries(tarn_imgui PUBLIC d3d11 d3dcompiler dxgi dwmapi gdi32 imm32)

# The Windows layers beneath everything: CNG, Winsock, IP Helper, the loader,
# the command interpreter.
add_library(tarn_platform STATIC
            platform/windows/aes.cpp
            platform/windows/sockets.cpp
            platform/windows/dynlib.cpp
            platform/windows/process.cpp
            platform/windows/ipv4_text.cpp
            platform/windows/command_runner.cpp
            platform/windows/route_table.cpp
            platform/windows/adapter_list.cpp
            platform/windows/adapter_event.cpp
            platform/windows/close_signals.cpp
            platform/windows/host_dns.cpp
            platform/windows/own_files.cpp)
target_link_libraries(tarn_platform PUBLIC bcrypt ws2_32 iphlpapi)

# The shared client: one source for both hosts.
add_library(tarn_client_core STATIC
            core/session_state.cpp
            core/packet_cipher.cpp
            control/control_datagrams.cpp
            control/key_exchange.cpp
            control/usage_reporter.cpp
            datapath/rate_window.cpp
            datapath/outbound_pump.cpp
            datapath/inbound_pump.cpp
            session/adapter.cpp
            session/host_network.cpp
            session/connect.cpp
            session/disconnect.cpp
            session/workers.cpp)
target_link_libraries(tarn_client_core PUBLIC tarn_platform tarn_json tarn_libcrypto)

add_library(tarn_panel STATIC app/control_panel.cpp)
target_link_libraries(tarn_panel PUBLIC tarn_client_core tarn_imgui)

add_library(tarn_window STATIC platform/windows/window_d3d11.cpp)
target_link_libraries(tarn_window PUBLIC tarn_imgui)

# When the frame loop draws; no window system either.
add_library(tarn_redraw STATIC app/redraw.cpp)
target_link_libraries(tarn_redraw PUBLIC tarn_imgui)

# The client, left at bin/tarn-vpn.exe so it can be taken to a Windows
# machine as it is; a GUI program (no console), with its manifest.
enable_language(RC)
add_executable(tarn-vpn WIN32 app/main.cpp app/ui_settings.cpp platform/windows/tarn-vpn.rc)
target_link_libraries(tarn-vpn PRIVATE tarn_panel tarn_redraw tarn_window tarn_client_core
                      ${TARN_WINDOWS_SYSTEM_LIBS})
set_property(SOURCE platform/windows/tarn-vpn.rc APPEND PROPERTY OBJECT_DEPENDS
             ${CMAKE_SOURCE_DIR}/platform/windows/tarn-vpn.manifest)

if(TARN_BUILD_TESTS)
  include(cmake/windows/tests.cmake)
endif()
