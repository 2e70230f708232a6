# libFuzzer targets for everything that reads bytes or text from outside. They
# need clang; the `fuzz` preset builds them (and every library beneath them)
# with coverage, AddressSanitizer and UndefinedBehaviorSanitizer. Each target
# keeps its seed corpus beside its source, in fuzz/corpus/<target>/;
# scripts/fuzz.sh runs them all.
option(TARN_BUILD_FUZZ "Build the libFuzzer targets (clang only)" OFF)

if(TARN_BUILD_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "The fuzz targets need clang: configure with the `fuzz` preset")
  endif()

  # The in-memory adapter, for the target that takes a datagram to the host.
  add_library(tarn_fuzz_adapter STATIC tests/support/memory_adapter.cpp
              tests/support/manual_clock.cpp)
  target_link_libraries(tarn_fuzz_adapter PUBLIC tarn_state Threads::Threads)

  add_custom_target(fuzzers)
  function(tarn_add_fuzzer name)
    add_executable(${name} fuzz/${name}.cpp)
    target_link_libraries(${name} PRIVATE ${ARGN})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/fuzzers)
    add_dependencies(fuzzers ${name})
  endfunction()

  tarn_add_fuzzer(user_count_fuzzer tarn_control)
  tarn_add_fuzzer(quota_status_fuzzer tarn_control)
  tarn_add_fuzzer(decrypt_packet_fuzzer tarn_crypto)
  tarn_add_fuzzer(inbound_datagram_fuzzer tarn_datapath tarn_fuzz_adapter)
  tarn_add_fuzzer(command_output_fuzzer tarn_host_network)
  tarn_add_fuzzer(route_dump_fuzzer tarn_host_platform)
  tarn_add_fuzzer(translators_fuzzer tarn_translators)

  # The server's readers: the key datagram, the usage report, the IPv4
  # header checks with the address mapping, and its whole receive path.
  tarn_add_fuzzer(key_datagram_fuzzer tarn_server_core OpenSSL::Crypto)
  tarn_add_fuzzer(usage_report_fuzzer tarn_control)
  tarn_add_fuzzer(ipv4_mapping_fuzzer tarn_server_core)
  tarn_add_fuzzer(server_datagram_fuzzer tarn_server_core OpenSSL::Crypto)
endif()
