# The client driven through its own window: the end-to-end window test
# against the project's tunnel peer, the small X tool the demo and the
# measuring script use for what xdotool cannot do, and the demo's own test.

if(TARN_BUILD_TESTS)
  # The control panel's layout, read from the window's pixels.
  add_library(tarn_test_panel_layout STATIC tests/support/panel_layout.cpp)
  target_link_libraries(tarn_test_panel_layout PUBLIC tarn_test_x11)

  add_executable(x_window tests/support/x_window_tool.cpp)
  target_link_libraries(x_window PRIVATE tarn_test_panel_layout)
  set_target_properties(x_window PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  # Root: the client's side is the test's own namespace, the server's side a
  # namespace the test adds.
  tarn_add_test(NAME app_session_test SOURCES tests/app_session_test.cpp
                LIBS tarn_test_panel_layout nlohmann_json::nlohmann_json NETNS LABELS gl
                TIMEOUT 300)
  add_dependencies(app_session_test tarn-vpn tunnel_peer)
endif()

# The headless demo (scripts/demo.sh) run against this tree: the web page
# through the tunnel, the screenshot, and nothing left behind. Root; its
# namespaces carry the test's pid.
if(TARN_BUILD_TESTS)
  set(demo_workdir ${CMAKE_BINARY_DIR}/test-work/demo_test)
  file(MAKE_DIRECTORY ${demo_workdir})
  add_test(NAME demo_test
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/demo_test.sh ${CMAKE_SOURCE_DIR} ${CMAKE_BINARY_DIR}
           WORKING_DIRECTORY ${demo_workdir})
  set_tests_properties(demo_test PROPERTIES SKIP_RETURN_CODE 77 LABELS "gl;root" TIMEOUT 300)
endif()
