# The application shell: the window layer, the control panel, the executable
# and their tests.
pkg_check_modules(IMGUI REQUIRED IMPORTED_TARGET imgui)
pkg_check_modules(GLFW REQUIRED IMPORTED_TARGET glfw3)
find_package(OpenGL REQUIRED COMPONENTS OpenGL)

# The control panel; no window system, so it also runs headless.
add_library(tarn_panel STATIC app/control_panel.cpp)
target_link_libraries(tarn_panel PUBLIC tarn_control tarn_state PkgConfig::IMGUI)

# The window, its GL context and the library's GLFW and OpenGL 3 backends
# (both inside the packaged libimgui.a).
# Xlib itself for what GLFW does not cover: the end of a lost display
# connection, and a hide that reaches the server at once.
find_package(X11 REQUIRED)
add_library(tarn_window STATIC platform/linux/window_glfw.cpp)
target_link_libraries(tarn_window PUBLIC PkgConfig::IMGUI PkgConfig::GLFW OpenGL::GL X11::X11)

# When the frame loop draws; no window system either.
add_library(tarn_redraw STATIC app/redraw.cpp)
target_link_libraries(tarn_redraw PUBLIC PkgConfig::IMGUI)

# Termination signals into the close path.
add_library(tarn_close_signals STATIC platform/linux/close_signals.cpp)
target_link_libraries(tarn_close_signals PUBLIC Threads::Threads)

add_executable(tarn-vpn app/main.cpp app/ui_settings.cpp)
target_link_libraries(tarn-vpn PRIVATE tarn_panel tarn_redraw tarn_window tarn_session
                      tarn_host_platform tarn_sockets tarn_close_signals tarn_link_dns)
# The client loads its adapter library and runs its translators from beside itself.
add_dependencies(tarn-vpn wintun tarn_netsh tarn_route)

if(TARN_BUILD_TESTS)
  # What the client ships reads no test setting from anywhere.
  add_test(NAME shipped_files_test
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/shipped_files_test.sh ${TARN_RUNTIME_DIR}
                   $<TARGET_FILE:wintun_test>)

  tarn_add_test(NAME control_panel_test SOURCES tests/control_panel_test.cpp
                LIBS tarn_panel tarn_session)
  tarn_add_test(NAME redraw_test SOURCES tests/redraw_test.cpp LIBS tarn_redraw tarn_panel)

  # A display of a test's own and the client on it, seen and driven through Xlib.
  add_library(tarn_test_x11 STATIC tests/support/x_display.cpp)
  target_link_libraries(tarn_test_x11 PUBLIC X11::X11)

  tarn_add_test(NAME window_wake_test SOURCES tests/window_wake_test.cpp
                LIBS tarn_window tarn_test_x11 LABELS gl)
  tarn_add_test(NAME app_window_test SOURCES tests/app_window_test.cpp
                LIBS tarn_test_panel_layout LABELS gl)
  add_dependencies(app_window_test tarn-vpn)
endif()
