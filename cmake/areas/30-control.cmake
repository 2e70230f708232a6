# The socket layer: IPv4 UDP with the semantics the tunnel relies on.
add_library(tarn_sockets STATIC platform/linux/sockets.cpp)

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME sockets_test SOURCES tests/sockets_test.cpp LIBS tarn_sockets)
endif()
