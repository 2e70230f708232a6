# The Windows tests, run under Wine. Each test has its own working directory
# and its own Wine prefix (under build/windows/wine/), made as hard links to
# one prefix that the first test sets up, so no test meets another's Wine
# state and only one prefix is booted per run.
enable_testing()

# GoogleTest from the sources Debian's libgtest-dev ships.
set(TARN_GTEST_DIR /usr/src/googletest/googletest)
add_library(tarn_gtest STATIC ${TARN_GTEST_DIR}/src/gtest-all.cc)
target_include_directories(tarn_gtest SYSTEM PUBLIC ${TARN_GTEST_DIR}/include
                           PRIVATE ${TARN_GTEST_DIR})
target_compile_options(tarn_gtest PRIVATE -w)

# What every Windows test links: GoogleTest with a main that starts Winsock,
# and the tests' own helpers on Windows.
add_library(tarn_test_support STATIC
            tests/windows/test_main.cpp
            tests/support/test_support_windows.cpp
            tests/support/udp_peer_windows.cpp
            tests/support/manual_clock.cpp)
target_link_libraries(tarn_test_support PUBLIC tarn_gtest tarn_client_core)

# The in-memory adapter linked into the pump tests...
add_library(tarn_test_fakes STATIC tests/support/memory_adapter.cpp)
target_link_libraries(tarn_test_fakes PUBLIC tarn_client_core)

# ...and as stand-in wintun.dll files, kept in the tests' own folder and
# nowhere near the client: the whole in-memory adapter, one with the nine
# names and no read event, and nine that each lack one name.
set(TARN_STAND_IN_DIR ${CMAKE_BINARY_DIR}/tests/stand-in)
add_library(stand_in_wintun SHARED tests/support/memory_adapter.cpp)
set_target_properties(stand_in_wintun PROPERTIES OUTPUT_NAME wintun PREFIX ""
                      RUNTIME_OUTPUT_DIRECTORY ${TARN_STAND_IN_DIR})
set(TARN_STAND_INS stand_in_wintun)
set(omit 0)
foreach(name nine-only without-WintunCreateAdapter without-WintunOpenAdapter
             without-WintunStartSession without-WintunReceivePacket
             without-WintunReleaseReceivePacket without-WintunAllocateSendPacket
             without-WintunSendPacket without-WintunEndSession without-WintunCloseAdapter)
  add_library(stand_in_wintun_${omit} SHARED tests/support/fake_wintun.cpp)
  target_compile_definitions(stand_in_wintun_${omit} PRIVATE TARN_FAKE_WINTUN_OMIT=${omit})
  set_target_properties(stand_in_wintun_${omit} PROPERTIES OUTPUT_NAME wintun-${name} PREFIX ""
                        RUNTIME_OUTPUT_DIRECTORY ${TARN_STAND_IN_DIR})
  list(APPEND TARN_STAND_INS stand_in_wintun_${omit})
  math(EXPR omit "${omit} + 1")
endforeach()

set(TARN_WINE_DIR ${CMAKE_BINARY_DIR}/wine)
set(TARN_WINE_RUN ${CMAKE_SOURCE_DIR}/tests/windows/run-under-wine.sh)

# The one prefix the others are linked from; every Wine test needs it.
add_test(NAME wine_prefix COMMAND bash ${TARN_WINE_RUN} --make-template)
set_tests_properties(wine_prefix PROPERTIES FIXTURES_SETUP wine_prefix TIMEOUT 300
                     ENVIRONMENT "TARN_WINE_DIR=${TARN_WINE_DIR}")

# tarn_add_wine_test(NAME n SOURCES s... [LIBS l...] [ARGS a...] [TIMEOUT s])
function(tarn_add_wine_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "SOURCES;LIBS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarn_test_support tarn_client_core)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(workdir ${CMAKE_BINARY_DIR}/test-work/${T_NAME})
  file(MAKE_DIRECTORY ${workdir})
  add_test(NAME ${T_NAME} COMMAND bash ${TARN_WINE_RUN} $<TARGET_FILE:${T_NAME}> ${T_ARGS}
           WORKING_DIRECTORY ${workdir})
  # The stand-ins' folder as Wine names it: Z: is the host's root.
  string(REPLACE "/" "\\\\" stand_in_dos "Z:${TARN_STAND_IN_DIR}")
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77 FIXTURES_REQUIRED wine_prefix
                       LABELS wine
                       ENVIRONMENT "TARN_WINE_DIR=${TARN_WINE_DIR};TARN_WINE_PREFIX=${TARN_WINE_DIR}/${T_NAME};WINEPATH=;TARN_STAND_IN_DIR=${stand_in_dos}")
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

# The cipher through CNG: the shared tests of the AES layer and the packet
# cipher. Left out here: two that check how the Linux layer keeps keys in
# the caller's storage (CNG keeps its own, and makes CBC keys by default);
# the comparison with the openssl command line, which Wine has not (the same
# comparison runs against the static libcrypto in cng_cipher_test instead);
# and the bad-padding table, because Wine's CNG checks only that the pad count
# is at most 16, where Windows' checks every pad byte.
tarn_add_wine_test(NAME aes_layer_test SOURCES tests/aes_layer_test.cpp LIBS tarn_libcrypto
                   ARGS --gtest_filter=-AesLayer.KeysNeedCbcA256BitSecretAndRoomyStorage:AesLayer.ANewKeyInReusedStorageIsNotTakenForTheOldOne)
tarn_add_wine_test(NAME packet_cipher_test SOURCES tests/packet_cipher_test.cpp
                   LIBS tarn_libcrypto ARGS --gtest_filter=-PacketCipher.AgreesWithTheOpensslCommandLine:PacketCipher.RefusesBadPadding)
tarn_add_wine_test(NAME cng_cipher_test SOURCES tests/windows/cng_cipher_test.cpp
                   LIBS tarn_libcrypto)

# The control channel: the key exchange through the static libcrypto to a
# loopback receiver, and the control datagrams.
tarn_add_wine_test(NAME key_exchange_test SOURCES tests/key_exchange_test.cpp LIBS tarn_libcrypto)
tarn_add_wine_test(NAME control_datagrams_test SOURCES tests/control_datagrams_test.cpp)

# Winsock.
tarn_add_wine_test(NAME winsock_layer_test SOURCES tests/windows/winsock_layer_test.cpp)

# The outbound pump over the linked-in adapter and a driven clock. The
# inbound pump's and the reporter's shared tests tell servers and strangers
# apart by their loopback addresses, which Wine cannot: it binds every
# loopback address as 0.0.0.0 and names 127.0.0.1 as every sender. Both
# pumps and the reporter run in wintun_dll_test instead, on 127.0.0.1.
tarn_add_wine_test(NAME outbound_pump_test SOURCES tests/outbound_pump_test.cpp
                   LIBS tarn_test_fakes)

# The loader and a whole session's workers over the stand-in wintun.dll.
tarn_add_wine_test(NAME wintun_dll_test SOURCES tests/windows/wintun_dll_test.cpp)
add_dependencies(wintun_dll_test ${TARN_STAND_INS})

# Both hold the server's port 5555, which under Wine is 0.0.0.0:5555.
set_tests_properties(outbound_pump_test wintun_dll_test PROPERTIES RESOURCE_LOCK udp_port_5555)

# The real client under Wine and Xvfb, driven through its window.
add_test(NAME client_window_test
         COMMAND bash ${CMAKE_SOURCE_DIR}/tests/windows/client_window_test.sh
                 $<TARGET_FILE:tarn-vpn> $<TARGET_FILE:text_finder>
         WORKING_DIRECTORY ${CMAKE_BINARY_DIR}/test-work)
set_tests_properties(client_window_test PROPERTIES FIXTURES_REQUIRED wine_prefix LABELS "wine;gl"
                     TIMEOUT 300 SKIP_RETURN_CODE 77
                     ENVIRONMENT "TARN_WINE_DIR=${TARN_WINE_DIR};TARN_WINE_PREFIX=${TARN_WINE_DIR}/client_window_test;TARN_SOURCE_DIR=${CMAKE_SOURCE_DIR}")

# Finds a line of text, drawn in the library's default font, in a screenshot.
add_executable(text_finder tests/windows/text_finder.cpp)
target_link_libraries(text_finder PRIVATE tarn_imgui)
set_target_properties(text_finder PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
