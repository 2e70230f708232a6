# The long run under faults (scripts/soak.sh): the relay that stands between
# its clients and the server. The clients are tarn-vpn and tunnel_client.
if(TARN_BUILD_TESTS)
  add_executable(udp_relay tests/soak/udp_relay.cpp)
  set_target_properties(udp_relay PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
