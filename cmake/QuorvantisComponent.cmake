# Build cost is kept down three ways: every target reuses one of two precompiled headers, which
# hold the standard library and the heavy third-party headers almost every file includes; sources
# compile in unity batches (QUORVANTIS_UNITY_BUILD), so a header's templates are parsed and
# instantiated once per batch rather than once per file; and tests build with lighter flags.
#
# Both precompiled headers start with the coroutine frame pool: its specialisations of Asio's frame
# allocation must be seen before any coroutine is compiled, in every file, or a frame could be freed
# by the other pair. quorvantis_force_frame_pool() checks that no target escapes this.
set(QUORVANTIS_UNITY_BATCH 12 CACHE STRING "Sources per unity batch")
# Flags added to the components off the hot paths (QUORVANTIS_COLD_COMPONENTS); the wheel sets -O1,
# which compiles them in about four fifths of the time at no cost the benchmarks can see.
set(QUORVANTIS_COLD_FLAGS "" CACHE STRING "Extra compile flags of the components off the hot paths")

# Headers are named from src/, never by absolute path: the generated header and the compiled header
# are then the same in every checkout, so a fresh clone takes its objects from the compiler cache.
set(QUORVANTIS_FRAME_POOL_HEADER quorvantis/async/frame_pool.hpp)
set(quorvantis_pch_headers
  <${QUORVANTIS_FRAME_POOL_HEADER}>
  <algorithm> <array> <atomic> <chrono> <concepts> <cstddef> <cstdint> <deque> <expected> <filesystem>
  <functional> <future> <limits> <map> <memory> <mutex> <optional> <set> <span> <string> <string_view> <thread>
  <tuple> <type_traits> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <boost/describe/enum.hpp> <boost/describe/enumerators.hpp>
  <boost/asio/any_io_executor.hpp> <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
  <boost/asio/post.hpp> <boost/asio/steady_timer.hpp> <boost/asio/strand.hpp> <boost/asio/this_coro.hpp>
  <boost/asio/use_awaitable.hpp>)

add_library(quorvantis_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_include_directories(quorvantis_pch PUBLIC ${PROJECT_SOURCE_DIR}/src)
target_link_libraries(quorvantis_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt Boost::headers)
target_precompile_headers(quorvantis_pch PRIVATE ${quorvantis_pch_headers})

# Executables share the libraries' precompiled header, so they compile as position-independent
# code too (-fPIC rather than -fPIE).
function(quorvantis_use_pch target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC)
  target_precompile_headers(${target} REUSE_FROM quorvantis_pch)
endfunction()

# Test code (tests, the probes, benchmarks, test-only programs) defines QUORVANTIS_TEST_CODE, which
# every test helper (`*_testing.hpp`) requires: a library unit that includes one fails to compile.
# Libraries and the extension module never define it; quorvantis_check_test_guard() checks both.
function(quorvantis_test_code target)
  target_compile_definitions(${target} PRIVATE QUORVANTIS_TEST_CODE)
endfunction()

# Test binaries compile with lighter flags: little optimisation and line tables only, which is all
# a failing test needs, at a fraction of the compile time. Their own precompiled header, built with
# the same flags, adds the test framework.
# Tests name their own files (GoogleTest's messages, fixtures found beside a source) through
# __FILE__, which a unity batch would give as an absolute path: named relative to the build root,
# where the tests run, every checkout compiles them alike and shares their compiler cache.
file(RELATIVE_PATH quorvantis_source_from_build ${CMAKE_BINARY_DIR} ${PROJECT_SOURCE_DIR})
if(quorvantis_source_from_build STREQUAL "")
  set(quorvantis_source_from_build .)
endif()
set(QUORVANTIS_TEST_FLAGS -O1 -g1 -fPIC -fmacro-prefix-map=${PROJECT_SOURCE_DIR}=${quorvantis_source_from_build})
if(QUORVANTIS_BUILD_TESTS)
  include(GoogleTest)
  add_library(quorvantis_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_include_directories(quorvantis_test_pch PUBLIC ${PROJECT_SOURCE_DIR}/src)
  target_link_libraries(quorvantis_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest
                                                   Boost::headers)
  set_target_properties(quorvantis_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(quorvantis_test_pch PRIVATE ${QUORVANTIS_TEST_FLAGS})
  # Compiled as the tests that reuse it are.
  quorvantis_test_code(quorvantis_test_pch)
  target_precompile_headers(quorvantis_test_pch PRIVATE
    ${quorvantis_pch_headers} <boost/asio/use_future.hpp> <gtest/gtest.h> <gmock/gmock.h>)
endif()

function(quorvantis_test_flags target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE ${QUORVANTIS_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM quorvantis_test_pch)
  quorvantis_test_code(${target})
endfunction()

# A static library of test helpers worth compiling once (a test double of many coroutines), which
# the tests, probes and benchmarks that use it link. Test code, built as the tests are; in a tree of
# benchmarks without tests, as the benchmarks are.
function(quorvantis_test_library target)
  add_library(${target} STATIC ${ARGN})
  if(QUORVANTIS_BUILD_TESTS)
    quorvantis_test_flags(${target})
  else()
    quorvantis_use_pch(${target})
    quorvantis_test_code(${target})
  endif()
endfunction()

# Compiles a target's sources in unity batches. A source that cannot join a batch is marked with
# SKIP_UNITY_BUILD_INCLUSION beside a comment that says why.
function(quorvantis_unity target)
  if(QUORVANTIS_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE BATCH
                                               UNITY_BUILD_BATCH_SIZE ${QUORVANTIS_UNITY_BATCH}
                                               UNITY_BUILD_RELOCATABLE ON)
    # A batch includes .cpp files, which GCC then takes for headers and warns about the anonymous
    # types their coroutine frames use: a warning about the batch, not the code.
    target_compile_options(${target} PRIVATE -Wno-subobject-linkage)
  endif()
endfunction()

# quorvantis_component(<name> [RECURSE] [DEPS <targets>...] [TEST_DEPS <targets>...] [TEST_LIBRARY <target>]
#                      [EXCLUDE <files>...])
#
# Builds the static library quorvantis_<name> from the component directory's *.cpp files, and,
# when tests are on, the GoogleTest binary quorvantis_<name>_tests from its *_test.cpp files,
# registered with CTest test by test. With RECURSE, the files of its subdirectories count too. The tests link
# the component's library, or TEST_LIBRARY in its place when that library cannot live in a plain
# executable (the extension module's needs the interpreter that loads it).
function(quorvantis_component name)
  cmake_parse_arguments(ARG "RECURSE" "TEST_LIBRARY" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
  set(glob GLOB)
  if(ARG_RECURSE)
    set(glob GLOB_RECURSE)
  endif()
  file(${glob} sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(${glob} tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  foreach(file IN LISTS tests ARG_EXCLUDE)
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
    list(REMOVE_ITEM sources ${file})
  endforeach()

  set(lib quorvantis_${name})
  set(group)
  if(QUORVANTIS_MERGE_GROUPS)
    foreach(candidate IN LISTS QUORVANTIS_GROUPS)
      if(name IN_LIST QUORVANTIS_GROUP_${candidate})
        set(group ${candidate})
      endif()
    endforeach()
  endif()
  if(group AND sources)
    # The component's objects compile in its group's batch; the component itself only carries its
    # usage requirements.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
    set_property(GLOBAL APPEND PROPERTY QUORVANTIS_GROUP_${group}_SOURCES ${sources})
    set_property(GLOBAL APPEND PROPERTY QUORVANTIS_GROUP_${group}_ADDED ${name})
    get_property(added GLOBAL PROPERTY QUORVANTIS_GROUP_${group}_ADDED)
    list(LENGTH added added_count)
    list(LENGTH QUORVANTIS_GROUP_${group} member_count)
    if(added_count EQUAL member_count)
      quorvantis_group_library(${group})
    endif()
  elseif(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
    target_precompile_headers(${lib} REUSE_FROM quorvantis_pch)
    quorvantis_unity(${lib})
    if(QUORVANTIS_COLD_FLAGS AND name IN_LIST QUORVANTIS_COLD_COMPONENTS)
      target_compile_options(${lib} PRIVATE ${QUORVANTIS_COLD_FLAGS})
    endif()
  else()
    # A component of headers only, so far.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
  endif()

  if(QUORVANTIS_BUILD_TESTS AND tests)
    set(tested ${lib})
    if(ARG_TEST_LIBRARY)
      set(tested ${ARG_TEST_LIBRARY})
    endif()
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${tested} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    quorvantis_test_flags(${lib}_tests)
    quorvantis_unity(${lib}_tests)
    # One CTest entry per test, read from the sources when CMake configures (listing the binaries
    # would run each at build time), so `ctest -R` picks a test. Named after the component, as two
    # components may hold a test of the same name; a parameterised test is one entry of a pattern.
    # From the build root, so sources named relative to it (ccache with a base directory rewrites
    # __FILE__ that way) still find their fixtures.
    gtest_add_tests(TARGET ${lib}_tests SOURCES ${tests} WORKING_DIRECTORY ${CMAKE_BINARY_DIR}
                    TEST_PREFIX ${name}. TEST_LIST component_tests)
    if(QUORVANTIS_TSAN_SUPPRESSIONS)
      set_tests_properties(${component_tests} PROPERTIES ENVIRONMENT_MODIFICATION
                           "TSAN_OPTIONS=string_append: suppressions=${QUORVANTIS_TSAN_SUPPRESSIONS}")
    endif()
  endif()
endfunction()

# The object library of a group of components (QUORVANTIS_MERGE_GROUPS), made once its last member
# is added: one unity batch of every member's sources, so what their headers share is parsed,
# instantiated and optimised once. The module links these objects directly.
function(quorvantis_group_library group)
  set(target quorvantis_group_${group})
  get_property(sources GLOBAL PROPERTY QUORVANTIS_GROUP_${group}_SOURCES)
  add_library(${target} OBJECT ${sources})
  set(members)
  set(cold_members)
  foreach(member IN LISTS QUORVANTIS_GROUP_${group})
    list(APPEND members quorvantis_${member})
    if(member IN_LIST QUORVANTIS_COLD_COMPONENTS)
      list(APPEND cold_members ${member})
    endif()
  endforeach()
  target_link_libraries(${target} PUBLIC ${members})
  target_precompile_headers(${target} REUSE_FROM quorvantis_pch)
  quorvantis_unity(${target})
  if(QUORVANTIS_UNITY_BUILD)
    set_target_properties(${target} PROPERTIES UNITY_BUILD_BATCH_SIZE 0)
  endif()
  if(cold_members)
    if(NOT cold_members STREQUAL QUORVANTIS_GROUP_${group})
      message(FATAL_ERROR "group ${group} mixes hot and cold components")
    endif()
    if(QUORVANTIS_COLD_FLAGS)
      target_compile_options(${target} PRIVATE ${QUORVANTIS_COLD_FLAGS})
    endif()
  endif()
  set_property(GLOBAL APPEND PROPERTY QUORVANTIS_GROUP_TARGETS ${target})
endfunction()

# Every compiled target either reuses one of the two precompiled headers (which start with the frame
# pool) or has the frame pool's header forced in front of each of its files by a compile flag; with
# precompiled headers disabled, every target gets the flag. A source that skips its target's
# precompiled header gets the flag itself. C files (SQLite's) have no coroutines and take none.
function(quorvantis_force_frame_pool)
  set(directories ${PROJECT_SOURCE_DIR})
  set(forced)
  foreach(option IN ITEMS -include ${QUORVANTIS_FRAME_POOL_HEADER} -I${PROJECT_SOURCE_DIR}/src)
    list(APPEND forced $<$<COMPILE_LANGUAGE:CXX>:${option}>)
  endforeach()
  while(directories)
    list(POP_FRONT directories directory)
    get_property(subdirectories DIRECTORY ${directory} PROPERTY SUBDIRECTORIES)
    list(APPEND directories ${subdirectories})
    get_property(targets DIRECTORY ${directory} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(target IN LISTS targets)
      get_target_property(type ${target} TYPE)
      if(NOT type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
        continue()
      endif()
      get_target_property(reuse ${target} PRECOMPILE_HEADERS_REUSE_FROM)
      get_target_property(disabled ${target} DISABLE_PRECOMPILE_HEADERS)
      if(CMAKE_DISABLE_PRECOMPILE_HEADERS OR disabled
         OR NOT (reuse MATCHES "^quorvantis_(test_)?pch$" OR target MATCHES "^quorvantis_(test_)?pch$"))
        target_compile_options(${target} PRIVATE ${forced})
        continue()
      endif()
      get_target_property(target_sources ${target} SOURCES)
      get_target_property(source_dir ${target} SOURCE_DIR)
      foreach(source IN LISTS target_sources)
        get_source_file_property(skip ${source} DIRECTORY ${source_dir} SKIP_PRECOMPILE_HEADERS)
        if(skip)
          set_property(SOURCE ${source} DIRECTORY ${source_dir} APPEND PROPERTY COMPILE_OPTIONS ${forced})
        endif()
      endforeach()
    endforeach()
  endwhile()
endfunction()

# A CTest entry that plants an include of a test helper in a unit of every compiled library (each
# component's, the extension module's) and expects the guard to stop it, and the same unit with
# QUORVANTIS_TEST_CODE to compile; it also checks that every helper opens with the guard. The units'
# command lines come from compile_commands.json, so the check sees their precompiled header too.
function(quorvantis_check_test_guard)
  if(NOT QUORVANTIS_BUILD_TESTS)
    return()
  endif()
  set(libraries)
  foreach(target IN LISTS QUORVANTIS_COMPONENT_LIBS ITEMS _native)
    get_target_property(type ${target} TYPE)
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      list(APPEND libraries ${target})
    endif()
  endforeach()
  add_test(NAME test_helper_guard
           COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-test-guard
                   ${CMAKE_BINARY_DIR}/compile_commands.json quorvantis/base/hex_pattern_testing.hpp ${libraries})
  # The check itself, against a test binary's unit and a helper without the guard.
  add_test(NAME test_helper_guard_check_test
           COMMAND ${Python_EXECUTABLE} ${PROJECT_SOURCE_DIR}/scripts/check-test-guard --self-test
                   ${CMAKE_BINARY_DIR}/compile_commands.json quorvantis/base/hex_pattern_testing.hpp
                   quorvantis_base_tests)
endfunction()
