# A build that runs only some labels' tests (the sanitizer pass) names them
# here, as the regular expression given to `ctest -L`: the test programs of
# the other labels are then left out of the default build target. They stay
# registered, so a plain `ctest` there shows them as not built.
set(KY_TEST_LABELS "" CACHE STRING "Build only the test programs whose label matches this regular expression (empty: all)")

# The test programs' own code (assertions, fixtures) is built with little
# optimisation: at -O2 it takes twice as long to compile, most of the build.
# The code under test, in the libraries the programs link, keeps the build's flags.
set(KY_TEST_CODE_FLAGS $<$<NOT:$<CONFIG:Debug>>:-Og>)

# Parsing gtest.h is a large part of compiling a test file, so every test
# program shares one precompiled copy of it (built by kytest_pch; programs
# whose flags differ, as Qt's -fPIC, fall back to the header). ccache cannot
# reuse objects built against a precompiled header without extra settings, so
# it stays off by default where a compiler launcher is set.
if(CMAKE_CXX_COMPILER_LAUNCHER)
  set(KY_TEST_PCH_DEFAULT OFF)
else()
  set(KY_TEST_PCH_DEFAULT ON)
endif()
option(KY_TEST_PCH "Precompile gtest.h once for all test programs" ${KY_TEST_PCH_DEFAULT})
# GCC takes the header only where the flags it was built with match: Qt's
# targets bring -fPIC, the thread library -pthread to some, so all get both.
set(KY_TEST_PCH_FLAGS -fPIC -pthread)

function(ky_test_pch target sources)
  # The shared header is C++ only; a program with C files keeps the plain header.
  set(c_sources ${sources})
  list(FILTER c_sources INCLUDE REGEX "\\.c$")
  if(NOT KY_TEST_PCH OR c_sources)
    return()
  endif()
  if(NOT TARGET kytest_pch)
    file(CONFIGURE OUTPUT ${CMAKE_BINARY_DIR}/kytest_pch/main.cpp CONTENT "int main() { return 0; }\n")
    add_executable(kytest_pch EXCLUDE_FROM_ALL ${CMAKE_BINARY_DIR}/kytest_pch/main.cpp)
    target_link_libraries(kytest_pch PRIVATE GTest::gtest Threads::Threads)
    target_precompile_headers(kytest_pch PRIVATE <gtest/gtest.h>)
    target_compile_options(kytest_pch PRIVATE ${KY_TEST_CODE_FLAGS} ${KY_TEST_PCH_FLAGS})
  endif()
  target_precompile_headers(${target} REUSE_FROM kytest_pch)
  target_compile_options(${target} PRIVATE ${KY_TEST_PCH_FLAGS})
endfunction()

# ky_add_test_support(<target> [OBJECT] SOURCES <files...> [LIBS <libs...>])
# Test code that several test programs share (clients, fixtures, a main),
# compiled once with the test programs' flags; a program names it in its
# LIBS. A static library by default, so a program takes only the files it
# uses; OBJECT puts every file into every program that links it (a main).
# Built only for the programs that link it.
function(ky_add_test_support target)
  cmake_parse_arguments(ARG "OBJECT" "" "SOURCES;LIBS" ${ARGN})
  if(ARG_OBJECT)
    add_library(${target} OBJECT EXCLUDE_FROM_ALL ${ARG_SOURCES})
  else()
    add_library(${target} STATIC EXCLUDE_FROM_ALL ${ARG_SOURCES})
  endif()
  target_compile_options(${target} PRIVATE ${KY_TEST_CODE_FLAGS})
  ky_test_pch(${target} "${ARG_SOURCES}")
  target_link_libraries(${target} PUBLIC ${ARG_LIBS} GTest::gtest Threads::Threads)
endfunction()

# ky_add_gtest(<target> LABEL <label> [OPTIMIZED] SOURCES <files...> [LIBS <libs...>] [ENV <VAR=value...>])
# Builds a GoogleTest executable and registers each of its tests with CTest
# under the subsystem label. OPTIMIZED adds the label `optimized`: a library
# program whose result can depend on the optimiser (a wipe before a free, a
# race that shows only at speed, a peer that cannot run under the sanitizers),
# which the main pass runs beside the sanitizer pass's run of every library test.
function(ky_add_gtest target)
  cmake_parse_arguments(ARG "OPTIMIZED" "LABEL;TIMEOUT" "SOURCES;LIBS;ENV" ${ARGN})
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set(labels ${ARG_LABEL})
  if(ARG_OPTIMIZED)
    list(APPEND labels optimized)
  endif()
  add_executable(${target} ${ARG_SOURCES})
  # The program is built when any of its labels matches.
  set(wanted ON)
  if(KY_TEST_LABELS)
    set(wanted OFF)
    foreach(label IN LISTS labels)
      if(label MATCHES "${KY_TEST_LABELS}")
        set(wanted ON)
      endif()
    endforeach()
  endif()
  if(NOT wanted)
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  target_compile_options(${target} PRIVATE ${KY_TEST_CODE_FLAGS})
  ky_test_pch(${target} "${ARG_SOURCES}")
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
  # A list does not survive the discovery's properties, so a second label is
  # set by a script CTest runs after the discovered tests are added.
  if(ARG_OPTIMIZED)
    set(script ${CMAKE_CURRENT_BINARY_DIR}/${target}_labels.cmake)
    file(WRITE ${script} "foreach(test IN LISTS ${target}_TESTS)\n"
                         "  set_tests_properties(\"\${test}\" PROPERTIES LABELS \"${labels}\")\n"
                         "endforeach()\n")
    set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${script})
  endif()
endfunction()

# ky_add_export_test(<library target> <list file> <label>)
# Checks that the library exports exactly the names in the list file.
function(ky_add_export_test target list label)
  add_test(NAME ${target}_exports
           COMMAND ${PROJECT_SOURCE_DIR}/cmake/check-exports.sh $<TARGET_FILE:${target}> ${list})
  set_tests_properties(${target}_exports PROPERTIES LABELS ${label})
endfunction()
