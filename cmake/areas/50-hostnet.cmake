# The host's network as the session sees it: the routing table, the adapter
# list and the command runner (platform), the gateway, the interface lookup
# and the fourteen command lines (session), and the client's own `netsh` and
# `route`, which apply those command lines on Linux.

add_library(tarn_host_platform STATIC
            platform/linux/route_table.cpp
            platform/linux/adapter_list.cpp
            platform/linux/ipv4_text.cpp
            platform/linux/command_runner.cpp)
target_link_libraries(tarn_host_platform PUBLIC tarn_process)

add_library(tarn_host_network STATIC session/host_network.cpp)
target_link_libraries(tarn_host_network PUBLIC tarn_state tarn_host_platform)

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME host_network_test SOURCES tests/host_network_test.cpp LIBS tarn_host_network)
endif()
