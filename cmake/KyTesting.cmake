# ky_add_gtest(<target> LABEL <label> SOURCES <files...> [LIBS <libs...>] [ENV <VAR=value...>])
# Builds a GoogleTest executable and registers each of its tests with CTest
# under the subsystem label.
function(ky_add_gtest target)
  cmake_parse_arguments(ARG "" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  target_link_libraries(${target} PRIVATE ${ARG_LIBS} kytestenv GTest::gtest GTest::gtest_main Threads::Threads)
  set_target_properties(${target} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  # Extra variables go through `cmake -E env` as the launcher of both the
  # discovery run and the tests: a list in the ENVIRONMENT property does not
  # survive test discovery.
  if(ARG_ENV)
    set_target_properties(${target} PROPERTIES
      CROSSCOMPILING_EMULATOR "${CMAKE_COMMAND};-E;env;${ARG_ENV}")
  endif()
  gtest_discover_tests(${target}
    DISCOVERY_TIMEOUT 60
    DISCOVERY_MODE PRE_TEST
    PROPERTIES LABELS ${ARG_LABEL} TIMEOUT ${ARG_TIMEOUT}
               ENVIRONMENT "KY_TEST_BUILD_DIR=${CMAKE_BINARY_DIR}")
endfunction()

# ky_add_export_test(<library target> <list file> <label>)
# Checks that the library exports exactly the names in the list file.
function(ky_add_export_test target list label)
  add_test(NAME ${target}_exports
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exports.sh $<TARGET_FILE:${target}> ${list})
  set_tests_properties(${target}_exports PROPERTIES LABELS ${label})
endfunction()
