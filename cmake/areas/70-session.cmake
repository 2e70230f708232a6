# Connect, Disconnect and the workers' lifecycle.
add_library(tarn_session STATIC session/connect.cpp session/disconnect.cpp session/workers.cpp)
target_link_libraries(tarn_session PUBLIC tarn_datapath tarn_adapter tarn_host_network tarn_control
                      tarn_crypto tarn_state)

if(TARN_BUILD_TESTS)
  add_library(tarn_session_fixture STATIC tests/support/session_fixture.cpp)
  target_link_libraries(tarn_session_fixture PUBLIC tarn_session tarn_test_fakes tarn_test_support
                        OpenSSL::Crypto ${CMAKE_DL_LIBS})
  tarn_add_test(NAME connect_test NETNS SOURCES tests/connect_test.cpp
                LIBS tarn_session_fixture)
  add_dependencies(connect_test fakewintun)
endif()

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME session_stress_test NETNS SOURCES tests/session_stress_test.cpp
                LIBS tarn_session_fixture TIMEOUT 900)
  add_dependencies(session_stress_test fakewintun)
endif()

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME tunnel_e2e_test NETNS SOURCES tests/tunnel_e2e_test.cpp
                LIBS tarn_session_fixture tarn_host_platform)
  add_dependencies(tunnel_e2e_test tunnel_peer wintun wintun_test tarn_netsh tarn_route)
endif()
