# AES and randomness from the host, and the packet cipher built on them.
add_library(tarn_crypto STATIC platform/linux/aes.cpp core/packet_cipher.cpp)
target_link_libraries(tarn_crypto PUBLIC tarn_state OpenSSL::Crypto)

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME aes_layer_test SOURCES tests/aes_layer_test.cpp LIBS tarn_crypto)
  tarn_add_test(NAME packet_cipher_test SOURCES tests/packet_cipher_test.cpp LIBS tarn_crypto)
endif()

if(TARN_BUILD_BENCH)
  add_executable(cipher_bench bench/cipher_bench.cpp)
  target_link_libraries(cipher_bench PRIVATE tarn_crypto benchmark::benchmark)
endif()
