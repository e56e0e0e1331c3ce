# Test helpers shared by every test directory.
#
# GoogleTest comes from Debian's sources (/usr/src/googletest) for every target, so that the
# Windows build gets a MinGW copy and the sanitizer builds an instrumented one.
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL SYSTEM)

# Test code is built without optimisation in the optimised configurations: the library under
# test keeps its optimisation, while the tests' own code (GoogleTest's templates above all) is
# what most of the build time goes to, and how fast it runs does not matter.
set(KX_TEST_CODE_OPTIONS $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-O0>)
# Nor with debug information, which a third to half of a test program's link time went to, where
# nothing reads it: only the sanitizers' reports read it, to name the lines of a stack.
if(NOT KX_ASAN AND NOT KX_TSAN)
  list(APPEND KX_TEST_CODE_OPTIONS -g0)
endif()
foreach(target gtest gmock gtest_main gmock_main)
  target_compile_options(${target} PRIVATE ${KX_TEST_CODE_OPTIONS})
endforeach()

# GoogleTest's and the standard library's headers, which most of a test file's compile time goes
# to parsing, are parsed once per configuration: every test program reuses this header.
add_executable(kx_test_pch ${CMAKE_CURRENT_LIST_DIR}/test_pch.cpp)
target_compile_options(kx_test_pch PRIVATE ${KX_TEST_CODE_OPTIONS})
target_link_libraries(kx_test_pch PRIVATE kx_core GTest::gtest GTest::gmock)
target_precompile_headers(kx_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h> <algorithm> <atomic> <chrono>
                          <functional> <map> <memory> <optional> <string> <thread> <vector>)
set_target_properties(kx_test_pch PROPERTIES EXCLUDE_FROM_ALL ON)

# Where the fake resource manager and its variants are put:
# Linux: a directory named by LD_LIBRARY_PATH; Windows: copied into Wine's system directory.
set(KX_FAKE_DIR ${CMAKE_BINARY_DIR}/fake-lib)
file(MAKE_DIRECTORY ${KX_FAKE_DIR})

if(WIN32 AND CMAKE_CROSSCOMPILING)
  set(KX_WINEPREFIX ${CMAKE_BINARY_DIR}/wineprefix)
  set(KX_WINE_SYSTEM_DIR ${KX_FAKE_DIR})
  configure_file(${CMAKE_SOURCE_DIR}/cmake/wine-run.sh.in ${CMAKE_BINARY_DIR}/wine-run.sh @ONLY
                 FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${CMAKE_BINARY_DIR}/wine-run.sh)
endif()
# The emulator as one line of words, for the shell and Python tests that start the build's
# programs themselves (Wine, qemu-user for the Arm builds; empty in a native build).
list(JOIN CMAKE_CROSSCOMPILING_EMULATOR " " KX_RUNNER)

include(GoogleTest)

# The unit-test programs a configuration builds and runs (a preset names them; empty: every
# one). A program left out is still defined, so that what names it elsewhere holds, but is
# neither built by default nor run.
set(KX_TEST_PROGRAMS "" CACHE STRING "The unit-test programs to build and run (empty: all)")

# kx_test_program_wanted(TARGET VAR): whether this configuration runs TARGET's cases.
function(kx_test_program_wanted target var)
  if(NOT KX_TEST_PROGRAMS OR target IN_LIST KX_TEST_PROGRAMS)
    set(${var} TRUE PARENT_SCOPE)
  else()
    set(${var} FALSE PARENT_SCOPE)
  endif()
endfunction()

# Windows runs each program in a few processes (gtest's shards) rather than one per case: a
# case under Wine costs Wine's start-up, a tenth of a second or more, where the case itself
# takes milliseconds.
set(KX_GTEST_SHARDS 2 CACHE STRING "The gtest shards each Windows unit-test program runs in")
# Where each shard leaves gtest's report of its cases, which the test command counts.
set(KX_GTEST_XML_DIR ${CMAKE_BINARY_DIR}/gtest-xml)

# kx_add_gtest(NAME SOURCES... [LIBS libs...] [ENV VAR=VALUE...] [FILTER expr])
# One test executable, built as a unity build, whose cases kx_gtest_cases makes tests of. Tests
# see the fake resource manager under the platform's library name unless they say otherwise
# through ENV.
function(kx_add_gtest name)
  cmake_parse_arguments(ARG "" "FILTER" "SOURCES;LIBS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES} ${ARG_UNPARSED_ARGUMENTS})
  if(CMAKE_SYSTEM_NAME STREQUAL "Linux")
    # Ends only once the tests' threads have gone: LeakSanitizer's check at exit can crash on
    # one still ending.
    set(threads_gone ${PROJECT_SOURCE_DIR}/tests/support/threads_gone_linux.cpp)
    target_sources(${name} PRIVATE ${threads_gone})
    set_source_files_properties(${threads_gone} TARGET_DIRECTORY ${name} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
  target_compile_options(${name} PRIVATE ${KX_TEST_CODE_OPTIONS})
  target_precompile_headers(${name} REUSE_FROM kx_test_pch)
  target_link_libraries(${name} PRIVATE kx_core GTest::gtest GTest::gmock GTest::gtest_main ${ARG_LIBS})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR "${CMAKE_CROSSCOMPILING_EMULATOR}" UNITY_BUILD ON)
  kx_test_program_wanted(${name} wanted)
  if(NOT wanted)
    set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
  kx_gtest_cases(${name} ${name} FILTER "${ARG_FILTER}" ENV ${ARG_ENV})
endfunction()

# kx_gtest_cases(TARGET PREFIX [FILTER expr] [ENV VAR=VALUE...])
# The cases of TARGET that FILTER (gtest's syntax) selects, with the fake's directory on the
# loader's path (ENV may set another) and ENV. Linux: each case a CTest test named PREFIX.Case,
# so that they run in parallel; the cases are listed when CTest starts, by running the program.
# Windows: KX_GTEST_SHARDS tests PREFIX.shardIofN, each running its share of the cases in one
# process and leaving gtest's report in KX_GTEST_XML_DIR, and PREFIX.whole, running them all in
# one process, so that cases that meet only there are tried together too.
function(kx_gtest_cases target prefix)
  cmake_parse_arguments(ARG "" "FILTER" "ENV" ${ARGN})
  kx_test_program_wanted(${target} wanted)
  if(NOT wanted)
    return()
  endif()
  set(env ${ARG_ENV})
  if(NOT WIN32 AND NOT env MATCHES "(^|;)LD_LIBRARY_PATH=")
    list(APPEND env "LD_LIBRARY_PATH=${KX_FAKE_DIR}")
  endif()
  if(NOT ARG_FILTER)
    set(ARG_FILTER "*")
  endif()
  if(WIN32)
    set(shards ${KX_GTEST_SHARDS})
    foreach(shard RANGE 1 ${shards})
      set(name ${prefix}.shard${shard}of${shards})
      math(EXPR index "${shard} - 1")
      # Wine maps the drive Z: to the root of the file system.
      add_test(NAME ${name} COMMAND ${target} --gtest_filter=${ARG_FILTER}
                                    --gtest_output=xml:Z:${KX_GTEST_XML_DIR}/${name}.xml)
      set_tests_properties(${name} PROPERTIES
                           ENVIRONMENT "${env};GTEST_TOTAL_SHARDS=${shards};GTEST_SHARD_INDEX=${index}"
                           LABELS gtest_shard TIMEOUT 300 COST 50)
    endforeach()
    add_test(NAME ${prefix}.whole COMMAND ${target} --gtest_filter=${ARG_FILTER})
    # It takes as long as the shards together: it starts before them.
    set_tests_properties(${prefix}.whole PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300 COST 60)
    return()
  endif()
  # One property value: its entries must reach the generated script as a list.
  string(REPLACE ";" "\\;" env "${env}")
  gtest_discover_tests(${target} TEST_PREFIX ${prefix}. TEST_FILTER "${ARG_FILTER}" TEST_LIST ${prefix}_cases
                       NO_PRETTY_TYPES NO_PRETTY_VALUES DISCOVERY_MODE PRE_TEST DISCOVERY_TIMEOUT 120
                       PROPERTIES ENVIRONMENT "${env}" TIMEOUT 300)
endfunction()

# Tests that install the system's package, or count on its absence, hold this lock while they
# run: a command prefix (flock on a file of the machine's), since the suites of the seven
# configurations run beside each other and CTest's RESOURCE_LOCK holds only inside one of them.
# They name RESOURCE_LOCK kx_system_package too, so that their own suite does not spend its
# slots waiting.
set(KX_SYSTEM_PACKAGE_LOCK flock /tmp/kx_system_package.lock)

# kx_scripted_tests_first()
# The tests this directory adds by name (scripts against a real pcscd, brokers, browsers,
# packages) take seconds to a minute each, most of it waiting, where a unit program's case takes
# milliseconds: CTest starts the costlier tests first, so these run beside the cases rather than
# after them.
function(kx_scripted_tests_first)
  get_property(tests DIRECTORY PROPERTY TESTS)
  if(tests)
    set_tests_properties(${tests} PROPERTIES COST 100)
  endif()
endfunction()
