# tarn_add_test(NAME n SOURCES s... [LIBS l...] [LABELS x...] [NETNS] [ARGS a...])
#
# Every test is its own process with its own working directory, so parallel
# runs never share the files the client keeps in its working directory.
# NETNS runs the test inside a fresh network namespace of its own (root only;
# skipped with a message otherwise, and failed instead when CI=true).
# Label "gl" marks tests that need a display and OpenGL; the sanitizer trees
# leave those out because Mesa and Xvfb bring sanitizer noise of their own.
function(tarn_add_test)
  cmake_parse_arguments(T "NETNS" "NAME;TIMEOUT" "SOURCES;LIBS;LABELS;ARGS" ${ARGN})
  add_executable(${T_NAME} ${T_SOURCES})
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} tarn_test_support GTest::gtest GTest::gtest_main
                        Threads::Threads)
  set_target_properties(${T_NAME} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  set(workdir ${CMAKE_BINARY_DIR}/test-work/${T_NAME})
  file(MAKE_DIRECTORY ${workdir})
  if(T_NETNS)
    add_test(NAME ${T_NAME}
             COMMAND ${CMAKE_SOURCE_DIR}/tests/support/run-in-netns.sh $<TARGET_FILE:${T_NAME}> ${T_ARGS}
             WORKING_DIRECTORY ${workdir})
    list(APPEND T_LABELS root)
  else()
    add_test(NAME ${T_NAME} COMMAND $<TARGET_FILE:${T_NAME}> ${T_ARGS} WORKING_DIRECTORY ${workdir})
  endif()
  set_tests_properties(${T_NAME} PROPERTIES SKIP_RETURN_CODE 77
                       ENVIRONMENT "TARN_SOURCE_DIR=${CMAKE_SOURCE_DIR};TARN_BINARY_DIR=${CMAKE_BINARY_DIR};TARN_RUNTIME_DIR=${TARN_RUNTIME_DIR}")
  if(T_LABELS)
    set_tests_properties(${T_NAME} PROPERTIES LABELS "${T_LABELS}")
  endif()
  if(T_TIMEOUT)
    set_tests_properties(${T_NAME} PROPERTIES TIMEOUT ${T_TIMEOUT})
  endif()
endfunction()

add_library(tarn_test_support STATIC ${CMAKE_SOURCE_DIR}/tests/support/test_support.cpp)
target_link_libraries(tarn_test_support PUBLIC GTest::gtest)
