# The time Disconnect takes, from the button to "Disconnected", with the real
# adapter library, the client's own translators and the route commands:
# printed by scripts/measure-disconnect.sh, which runs it as root in a network
# namespace of its own.
if(TARN_BUILD_BENCH)
  add_executable(disconnect_bench bench/disconnect_bench.cpp)
  target_link_libraries(disconnect_bench PRIVATE tarn_session tarn_host_platform OpenSSL::Crypto
                        Threads::Threads)
  set_target_properties(disconnect_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
  add_dependencies(disconnect_bench wintun tarn_netsh tarn_route)
endif()
