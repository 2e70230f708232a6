# The folder table that keeps includes running downward, and its own test.
if(TARN_BUILD_TESTS)
  add_test(NAME layering_check_test
           COMMAND bash ${CMAKE_SOURCE_DIR}/tests/layering_check_test.sh ${CMAKE_SOURCE_DIR})
endif()
