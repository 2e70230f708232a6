# The pumps between the adapter and the socket, and the usage reporter.
add_library(tarn_datapath STATIC
  datapath/rate_window.cpp
  datapath/outbound_pump.cpp
  platform/linux/adapter_event.cpp
  datapath/inbound_pump.cpp
  control/usage_reporter.cpp)
target_link_libraries(tarn_datapath PUBLIC tarn_crypto tarn_control tarn_sockets tarn_state)

if(TARN_BUILD_TESTS OR TARN_BUILD_BENCH)
  # The in-memory adapter and the driven clock, linked into tests...
  add_library(tarn_test_fakes STATIC tests/support/memory_adapter.cpp tests/support/manual_clock.cpp
              tests/support/udp_peer.cpp)
  target_link_libraries(tarn_test_fakes PUBLIC tarn_state Threads::Threads)
  # ...and the same adapter as a library that Connect can load by path.
  add_library(fakewintun SHARED tests/support/memory_adapter.cpp)
  set_target_properties(fakewintun PROPERTIES LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME outbound_pump_test SOURCES tests/outbound_pump_test.cpp
                LIBS tarn_datapath tarn_test_fakes)
  tarn_add_test(NAME inbound_pump_test SOURCES tests/inbound_pump_test.cpp
                LIBS tarn_datapath tarn_test_fakes)
  tarn_add_test(NAME usage_reporter_test SOURCES tests/usage_reporter_test.cpp
                LIBS tarn_datapath tarn_test_fakes)
endif()

if(TARN_BUILD_BENCH)
  add_executable(pump_bench bench/pump_bench.cpp)
  target_link_libraries(pump_bench PRIVATE tarn_datapath tarn_test_fakes benchmark::benchmark
                        OpenSSL::Crypto)
endif()

if(TARN_BUILD_TESTS)
  # The tunnel server that end-to-end tests and the demo run against.
  add_executable(tunnel_peer tests/peer/tunnel_peer.cpp)
  target_link_libraries(tunnel_peer PRIVATE tarn_crypto tarn_control OpenSSL::Crypto)
  set_target_properties(tunnel_peer PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
endif()
