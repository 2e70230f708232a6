# The session record and its clock, beneath everything that reads them.
add_library(tarn_state STATIC core/session_state.cpp)
target_link_libraries(tarn_state PUBLIC nlohmann_json::nlohmann_json Threads::Threads)

if(TARN_BUILD_TESTS)
  tarn_add_test(NAME session_state_test SOURCES tests/session_state_test.cpp LIBS tarn_state)
endif()
