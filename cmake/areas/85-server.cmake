# The tunnel server, tarn-server, installed beside the client in bin/: its
# platform layer (TUN, batched UDP, signals and the clock), its core (which
# makes no system call, so tests, fuzzers and benchmarks drive it directly),
# the SQLite ledger, and the executable.
find_package(SQLite3 REQUIRED)

add_library(tarn_server_platform STATIC
            platform/linux/tun_device.cpp
            platform/linux/udp_batch.cpp
            platform/linux/event_wait.cpp
            platform/linux/private_file.cpp)
target_link_libraries(tarn_server_platform PUBLIC tarn_sockets)

add_library(tarn_server_core STATIC
            server/address_pool.cpp
            server/cipher_cache.cpp
            server/ipv4_packet.cpp
            server/key_directory.cpp
            server/key_limiter.cpp
            server/log.cpp
            server/options.cpp
            server/quota.cpp
            server/server.cpp)
target_link_libraries(tarn_server_core PUBLIC tarn_crypto tarn_control tarn_sockets
                      tarn_server_platform OpenSSL::Crypto)

add_library(tarn_ledger STATIC server/ledger_sqlite.cpp)
target_link_libraries(tarn_ledger PUBLIC SQLite::SQLite3)

add_executable(tarn-server server/main.cpp server/event_loop.cpp)
target_link_libraries(tarn-server PRIVATE tarn_server_core tarn_ledger tarn_host_platform)

if(TARN_BUILD_TESTS)
  # The client's session code without its window: the tests run several of
  # these at once, each in a namespace of its own.
  add_executable(tunnel_client tests/peer/tunnel_client.cpp)
  target_link_libraries(tunnel_client PRIVATE tarn_session tarn_host_platform)
  set_target_properties(tunnel_client PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  add_dependencies(tunnel_client wintun tarn_netsh tarn_route)
endif()

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME server_packet_test SOURCES tests/server_packet_test.cpp LIBS tarn_server_core)
endif()

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME server_core_test SOURCES tests/server_core_test.cpp
                LIBS tarn_server_core tarn_ledger)
endif()

if(TARN_BUILD_TESTS)
  # Root: namespaces of the test's own for the server, an internet host and
  # two clients.
  tarn_add_test(NAME server_e2e_test SOURCES tests/server_e2e_test.cpp NETNS TIMEOUT 300)
  add_dependencies(server_e2e_test tarn-server tunnel_client wintun tarn_netsh tarn_route)
endif()

if(TARN_BUILD_TESTS)
  # Root: the server's TUN and routes in the test's own namespace.
  tarn_add_test(NAME server_cli_test SOURCES tests/server_cli_test.cpp LIBS tarn_crypto
                OpenSSL::Crypto NETNS TIMEOUT 120)
  add_dependencies(server_cli_test tarn-server)
endif()

if(TARN_BUILD_BENCH)
  add_executable(server_bench bench/server_bench.cpp)
  target_link_libraries(server_bench PRIVATE tarn_server_core benchmark::benchmark OpenSSL::Crypto)
  set_target_properties(server_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()

if(TARN_BUILD_BENCH)
  # The simulated clients of scripts/server-bench.sh.
  add_executable(server_load bench/server_load.cpp)
  target_link_libraries(server_load PRIVATE tarn_server_core tarn_control OpenSSL::Crypto)
  set_target_properties(server_load PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
