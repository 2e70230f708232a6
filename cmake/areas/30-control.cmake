# The socket layer: IPv4 UDP with the semantics the tunnel relies on.
add_library(tarn_sockets STATIC platform/linux/sockets.cpp)

# The control channel: the control datagrams and the session key exchange.
add_library(tarn_control STATIC control/control_datagrams.cpp control/key_exchange.cpp
            control/server_datagrams.cpp)
target_link_libraries(tarn_control PUBLIC tarn_state tarn_sockets OpenSSL::Crypto
                      nlohmann_json::nlohmann_json)

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME sockets_test SOURCES tests/sockets_test.cpp LIBS tarn_sockets)
  tarn_add_test(NAME control_datagrams_test SOURCES tests/control_datagrams_test.cpp
                LIBS tarn_control OpenSSL::Crypto)
  tarn_add_test(NAME key_exchange_test SOURCES tests/key_exchange_test.cpp
                LIBS tarn_control OpenSSL::Crypto)
endif()
