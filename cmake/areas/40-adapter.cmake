# The virtual adapter: the adapter library the client loads at Connect (our
# own, over the kernel's TUN device, with the nine entry points), the layer
# that loads shared libraries, and the Connect steps that load the library and
# open the adapter.

# Loading shared libraries at run time.
add_library(tarn_dynlib STATIC platform/linux/dynlib.cpp)
target_link_libraries(tarn_dynlib PUBLIC ${CMAKE_DL_LIBS})

# The adapter library, libwintun.so, beside the client in bin/. Closing an
# adapter takes back its link's DNS servers through the link DNS layer of the
# host-network area; the version script keeps that layer's names (and every
# other but the nine entry points) inside the library.
add_library(tarn_packet_ring STATIC platform/linux/wintun/packet_ring.cpp)
set_target_properties(tarn_packet_ring PROPERTIES CXX_VISIBILITY_PRESET hidden
                                                  VISIBILITY_INLINES_HIDDEN ON)
add_library(wintun SHARED platform/linux/wintun/wintun.cpp)
target_link_libraries(wintun PRIVATE tarn_packet_ring tarn_link_dns Threads::Threads)
set(TARN_WINTUN_MAP ${CMAKE_SOURCE_DIR}/platform/linux/wintun/wintun.map)
target_link_options(wintun PRIVATE -Wl,--version-script=${TARN_WINTUN_MAP} -Wl,--no-undefined)
set_target_properties(wintun PROPERTIES CXX_VISIBILITY_PRESET hidden VISIBILITY_INLINES_HIDDEN ON
                                        LINK_DEPENDS ${TARN_WINTUN_MAP})

# Loading the adapter library and opening the adapter, for Connect. Whatever
# links it gets the adapter library built beside it.
add_library(tarn_adapter STATIC session/adapter.cpp)
target_link_libraries(tarn_adapter PUBLIC tarn_state tarn_dynlib tarn_process)
add_dependencies(tarn_adapter wintun)

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME packet_ring_test SOURCES tests/packet_ring_test.cpp LIBS tarn_packet_ring)

  # The adapter library as tests build it: the same code plus one entry point
  # that raises Receive's wait, which the shipped library takes from nowhere.
  add_library(wintun_test SHARED platform/linux/wintun/wintun.cpp)
  target_compile_definitions(wintun_test PRIVATE TARN_WINTUN_TEST_BUILD)
  target_link_libraries(wintun_test PRIVATE tarn_packet_ring tarn_link_dns Threads::Threads)
  set(TARN_WINTUN_TEST_MAP ${CMAKE_SOURCE_DIR}/platform/linux/wintun/wintun-test.map)
  target_link_options(wintun_test PRIVATE -Wl,--version-script=${TARN_WINTUN_TEST_MAP}
                      -Wl,--no-undefined)
  set_target_properties(wintun_test PROPERTIES CXX_VISIBILITY_PRESET hidden
                        VISIBILITY_INLINES_HIDDEN ON LINK_DEPENDS ${TARN_WINTUN_TEST_MAP}
                        OUTPUT_NAME wintun-test LIBRARY_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)

  # Stand-ins for a broken adapter library: each lacks one of the nine names.
  set(TARN_FAKE_WINTUN_DIR ${CMAKE_BINARY_DIR}/tests/fake-wintun)
  set(omit 1)
  foreach(name WintunCreateAdapter WintunOpenAdapter WintunStartSession WintunReceivePacket
               WintunReleaseReceivePacket WintunAllocateSendPacket WintunSendPacket
               WintunEndSession WintunCloseAdapter)
    add_library(fake_wintun_without_${name} MODULE tests/support/fake_wintun.cpp)
    target_compile_definitions(fake_wintun_without_${name} PRIVATE TARN_FAKE_WINTUN_OMIT=${omit})
    set_target_properties(fake_wintun_without_${name} PROPERTIES
                          OUTPUT_NAME wintun-without-${name}
                          LIBRARY_OUTPUT_DIRECTORY ${TARN_FAKE_WINTUN_DIR})
    list(APPEND TARN_FAKE_WINTUNS fake_wintun_without_${name})
    math(EXPR omit "${omit} + 1")
  endforeach()

  tarn_add_test(NAME adapter_loader_test SOURCES tests/adapter_loader_test.cpp LIBS tarn_adapter)
  target_compile_definitions(adapter_loader_test PRIVATE
                             TARN_FAKE_WINTUN_DIR="${TARN_FAKE_WINTUN_DIR}")
  add_dependencies(adapter_loader_test ${TARN_FAKE_WINTUNS})

  # Root, in a namespace of its own: a real TUN device, real routes, ping.
  # Its DNS cases run the client's own `netsh` as the shell runs it.
  tarn_add_test(NAME adapter_tun_test SOURCES tests/adapter_tun_test.cpp
                LIBS tarn_adapter tarn_host_network tarn_link_dns NETNS TIMEOUT 120)
  add_dependencies(adapter_tun_test tarn_netsh wintun_test)
endif()

if(TARN_BUILD_BENCH)
  add_executable(adapter_bench bench/adapter_bench.cpp)
  target_link_libraries(adapter_bench PRIVATE tarn_adapter benchmark::benchmark Threads::Threads)
  set_target_properties(adapter_bench PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bench)
endif()
