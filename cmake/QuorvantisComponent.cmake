# One shared precompiled header for every target: the coroutine frame pool (which must come before
# any coroutine), the standard library and the heavy third-party headers almost every file
# includes. Targets reuse it, so it is compiled once per build.
add_library(quorvantis_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
target_link_libraries(quorvantis_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt)
target_precompile_headers(quorvantis_pch PRIVATE
  ${PROJECT_SOURCE_DIR}/src/quorvantis/async/frame_pool.hpp <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
  <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
  <fmt/format.h> <nlohmann/json.hpp>)

# Executables share the libraries' precompiled header, so they compile as position-independent
# code too (-fPIC rather than -fPIE).
function(quorvantis_use_pch target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE -fPIC)
  target_precompile_headers(${target} REUSE_FROM quorvantis_pch)
endfunction()

# Test binaries compile with lighter flags: little optimisation and line tables only, which is all
# a failing test needs, at a fraction of the compile time. Their own precompiled header, built with
# the same flags, adds the test framework and the Asio parts the asynchronous tests use.
set(QUORVANTIS_TEST_FLAGS -O1 -g1 -fPIC)
if(QUORVANTIS_BUILD_TESTS)
  add_library(quorvantis_test_pch OBJECT ${CMAKE_CURRENT_LIST_DIR}/pch.cpp)
  target_link_libraries(quorvantis_test_pch PUBLIC nlohmann_json::nlohmann_json fmt::fmt GTest::gmock GTest::gtest
                                                   Boost::headers)
  set_target_properties(quorvantis_test_pch PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(quorvantis_test_pch PRIVATE ${QUORVANTIS_TEST_FLAGS})
  target_precompile_headers(quorvantis_test_pch PRIVATE
    ${PROJECT_SOURCE_DIR}/src/quorvantis/async/frame_pool.hpp <algorithm> <atomic> <chrono> <cstdint> <expected> <functional> <map> <memory> <mutex>
    <optional> <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>
    <fmt/format.h> <nlohmann/json.hpp> <gtest/gtest.h> <gmock/gmock.h>
    <boost/asio/awaitable.hpp> <boost/asio/co_spawn.hpp> <boost/asio/io_context.hpp>
    <boost/asio/steady_timer.hpp> <boost/asio/this_coro.hpp> <boost/asio/use_awaitable.hpp>)
endif()

function(quorvantis_test_flags target)
  set_target_properties(${target} PROPERTIES POSITION_INDEPENDENT_CODE OFF)
  target_compile_options(${target} PRIVATE ${QUORVANTIS_TEST_FLAGS})
  target_precompile_headers(${target} REUSE_FROM quorvantis_test_pch)
endfunction()

# quorvantis_component(<name> [RECURSE] [DEPS <targets>...] [TEST_DEPS <targets>...] [EXCLUDE <files>...])
#
# Builds the static library quorvantis_<name> from the component directory's *.cpp files, and,
# when tests are on, the GoogleTest binary quorvantis_<name>_tests from its *_test.cpp files,
# registered with CTest. With RECURSE, the files of its subdirectories count too.
function(quorvantis_component name)
  cmake_parse_arguments(ARG "RECURSE" "" "DEPS;TEST_DEPS;EXCLUDE" ${ARGN})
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
  if(sources)
    add_library(${lib} STATIC ${sources})
    target_include_directories(${lib} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} PUBLIC nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
    target_precompile_headers(${lib} REUSE_FROM quorvantis_pch)
  else()
    # A component of headers only, so far.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(${lib} INTERFACE nlohmann_json::nlohmann_json fmt::fmt ${ARG_DEPS})
  endif()

  if(QUORVANTIS_BUILD_TESTS AND tests)
    add_executable(${lib}_tests ${tests})
    target_link_libraries(${lib}_tests PRIVATE ${lib} ${ARG_TEST_DEPS} GTest::gmock GTest::gtest_main)
    quorvantis_test_flags(${lib}_tests)
    # From the build root, so sources named relative to it (ccache with a base directory rewrites
    # __FILE__ that way) still find their fixtures.
    add_test(NAME ${lib}_tests COMMAND ${lib}_tests WORKING_DIRECTORY ${CMAKE_BINARY_DIR})
  endif()
endfunction()
