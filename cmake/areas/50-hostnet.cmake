# The host's network as the session sees it: the routing table, the adapter
# list and the command runner (platform), the gateway, the interface lookup
# and the fourteen command lines (session), and the client's own `netsh` and
# `route`, which apply those command lines on Linux.

add_library(tarn_host_platform STATIC
            platform/linux/route_table.cpp
            platform/linux/adapter_list.cpp
            platform/linux/ipv4_text.cpp
            platform/linux/command_runner.cpp
            platform/linux/own_files.cpp)
target_link_libraries(tarn_host_platform PUBLIC tarn_process tarn_sockets)

add_library(tarn_host_network STATIC session/host_network.cpp)
target_link_libraries(tarn_host_network PUBLIC tarn_state tarn_host_platform)

# Running the host's tools without a shell; shared by the translators and by
# the link DNS layer, which the adapter's close can call to take DNS back.
add_library(tarn_host_tools STATIC platform/linux/host_tools.cpp)
target_link_libraries(tarn_host_tools PUBLIC tarn_host_platform)
add_library(tarn_link_dns STATIC platform/linux/link_dns.cpp)
target_link_libraries(tarn_link_dns PUBLIC tarn_host_tools)

# The translators live in the client's private libexec/ and nowhere on the
# system's PATH: the client puts that directory first on its own PATH at
# start-up, and the host's net-tools `route` must stay what it is for others.
# Their work is a library of functions of the arguments and of the host, so
# that it can also run against a host that only records.
add_library(tarn_translators STATIC
            platform/linux/translators/translator_host.cpp
            platform/linux/translators/netsh_command.cpp
            platform/linux/translators/route_command.cpp)
target_link_libraries(tarn_translators PUBLIC tarn_link_dns tarn_host_tools)
add_executable(tarn_netsh platform/linux/translators/netsh.cpp)
target_link_libraries(tarn_netsh PRIVATE tarn_translators)
add_executable(tarn_route platform/linux/translators/route.cpp)
target_link_libraries(tarn_route PRIVATE tarn_translators)
set_target_properties(tarn_netsh PROPERTIES OUTPUT_NAME netsh RUNTIME_OUTPUT_DIRECTORY ${TARN_LIBEXEC_DIR})
set_target_properties(tarn_route PROPERTIES OUTPUT_NAME route RUNTIME_OUTPUT_DIRECTORY ${TARN_LIBEXEC_DIR})

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME host_network_test SOURCES tests/host_network_test.cpp LIBS tarn_host_network)
  tarn_add_test(NAME host_network_netns_test SOURCES tests/host_network_netns_test.cpp
                LIBS tarn_host_network NETNS)
  tarn_add_test(NAME route_dump_test SOURCES tests/route_dump_test.cpp LIBS tarn_host_platform)
  tarn_add_test(NAME translator_args_test SOURCES tests/translator_args_test.cpp
                LIBS tarn_translators)
  tarn_add_test(NAME host_translators_test SOURCES tests/host_translators_test.cpp
                LIBS tarn_link_dns tarn_host_platform NETNS)
  add_dependencies(host_network_netns_test tarn_netsh tarn_route)
  add_dependencies(host_translators_test tarn_netsh tarn_route)
endif()
