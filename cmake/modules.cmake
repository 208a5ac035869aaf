# Module layout. Every folder below base/, agent/, platform/, testsupport/, update/ and service/
# that holds a CMakeLists.txt is one module; its target is plv_<name>, named after its folder
# (plv_base_utils for base/utils, plv_platform_service for platform/service where the plain
# name would be taken). Our own folders are lower case; folders that keep the package names of
# the system's design (IdleState, sqlDrivers, seeders, fileManipulate, versionControl) keep that
# spelling, so the mix of styles is deliberate. scripts/check-layout checks the layering.
#
# plv_module(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>] [SOURCES_EXCLUDE <files...>]
#            [UNITY_SKIP <files...>])
#
# Builds the .cpp files of the calling folder (not its sub-folders) into the static library
# plv_<name>, and the *_test.cpp files beside them into the test program plv_<name>_tests,
# whose cases CTest discovers. A folder without library sources gives an INTERFACE library.
# UNITY_SKIP names files that are compiled on their own in a unity build (see plv_unity_skip).
function(plv_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;SOURCES_EXCLUDE;UNITY_SKIP" ${ARGN})
  plv_unity_skip(${M_UNITY_SKIP})
  file(GLOB all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    get_filename_component(fname ${src} NAME)
    if(fname MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    elseif(NOT fname IN_LIST M_SOURCES_EXCLUDE)
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(target plv_${M_NAME})
  if(lib_sources)
    add_library(${target} STATIC ${lib_sources})
    target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} PUBLIC ${M_DEPS})
    plv_lib_pch(${target})
  else()
    add_library(${target} INTERFACE)
    target_include_directories(${target} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${target} INTERFACE ${M_DEPS})
  endif()
  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
        PLV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PLV_BINARY_DIR="${CMAKE_BINARY_DIR}"
        PLV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    plv_test_pch(${target}_tests)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ENVIRONMENT "PLV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# plv_importer(NAME <namespace> [DEPS <targets...>] [TEST_DEPS <targets...>]
#              [UNITY_SKIP <files...>])
#
# Called once, from the CMakeLists.txt of an importer's version folder
# (agent/imports/<tool>/<toolVersion>/). Builds every .cpp file of that folder and of all its
# sub-folders into the static library plv_importer_<namespace>, and every *_test.cpp among them
# into the test program plv_importer_<namespace>_tests, whose PLV_TEST_DATA_DIR is the
# folder's testdata/. The library links the importer kit and the agent core; kestrum links every
# importer library without further edits (the importer still joins the registry with its one
# line in agent/importers.cpp).
function(plv_importer)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;UNITY_SKIP" ${ARGN})
  plv_unity_skip(${M_UNITY_SKIP})
  file(GLOB_RECURSE all_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  set(lib_sources "")
  set(test_sources "")
  foreach(src IN LISTS all_sources)
    if(src MATCHES "/testdata/")
      continue()
    endif()
    if(src MATCHES "_test\\.cpp$")
      list(APPEND test_sources ${src})
    else()
      list(APPEND lib_sources ${src})
    endif()
  endforeach()
  set(target plv_importer_${M_NAME})
  set(core_deps plv_kit plv_imports plv_http plv_httpclient plv_repositories plv_utils
                plv_variables)
  add_library(${target} STATIC ${lib_sources})
  target_include_directories(${target} PUBLIC ${CMAKE_SOURCE_DIR})
  target_link_libraries(${target} PUBLIC ${core_deps} ${M_DEPS})
  plv_lib_pch(${target})
  set_property(GLOBAL APPEND PROPERTY PLV_IMPORTER_TARGETS ${target})
  if(test_sources)
    add_executable(${target}_tests ${test_sources})
    target_link_libraries(${target}_tests PRIVATE ${target} plv_testsupport_importer plv_httpfake
                          plv_testsupport_temp ${M_TEST_DEPS} GTest::gmock GTest::gtest_main)
    target_compile_definitions(${target}_tests PRIVATE
        PLV_SOURCE_DIR="${CMAKE_SOURCE_DIR}" PLV_BINARY_DIR="${CMAKE_BINARY_DIR}"
        PLV_TEST_DATA_DIR="${CMAKE_CURRENT_SOURCE_DIR}/testdata")
    plv_test_pch(${target}_tests)
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ENVIRONMENT "PLV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()

# plv_lib_pch(<target>)
#
# Libraries share one precompiled header of the standard and library headers that nearly every
# file of theirs reads (nlohmann-json, tl::expected and the standard containers, strings and
# streams). Only headers that no compile definition of a library changes belong here: GCC
# refuses a precompiled header whose macros differ from the file's (-Winvalid-pch, an error
# under -Werror), which is why fmt and date, whose targets bring definitions, stay out.
set(PLV_PCH_HEADERS
    <algorithm> <atomic> <chrono> <cstdint> <functional> <map> <memory> <mutex> <optional>
    <set> <sstream> <string> <string_view> <tuple> <unordered_map> <utility> <vector>
    <nlohmann/json.hpp> <tl/expected.hpp>)

function(plv_lib_pch target)
  if(NOT PLV_PCH)
    return()
  endif()
  if(NOT TARGET plv_lib_pch)
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/plv_lib_pch.cpp)
      file(WRITE ${CMAKE_BINARY_DIR}/plv_lib_pch.cpp "")
    endif()
    add_library(plv_lib_pch OBJECT ${CMAKE_BINARY_DIR}/plv_lib_pch.cpp)
    set_target_properties(plv_lib_pch PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(plv_lib_pch PRIVATE nlohmann_json::nlohmann_json tl::expected)
    target_precompile_headers(plv_lib_pch PRIVATE ${PLV_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM plv_lib_pch)
  plv_pch_gcc12_warnings(${target})
endfunction()

# With a precompiled header read first, GCC 12 at -O3 inlines std::string's insert and copy
# differently and reports impossible bounds there (the family of GCC bug 105329, fixed in
# GCC 13): those two warnings are turned off where a precompiled header is used (and in test
# programs, which always had one), on GCC 12 only.
function(plv_pch_gcc12_warnings target)
  if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
    target_compile_options(${target} PRIVATE -Wno-array-bounds -Wno-stringop-overflow)
  endif()
endfunction()

# plv_test_optimization(<target>)
#
# A test program's own code (its cases, GoogleTest's macros and matchers) is compiled without
# optimisation in every build type: optimising it costs about a third of the whole build's
# compile time and tests nothing. The libraries it tests keep the build type's flags, so a
# Release build still runs the optimised code under test. PLV_TEST_OPTIMIZATION names another
# level (empty: the build type's own).
set(PLV_TEST_OPTIMIZATION "-O0" CACHE STRING
    "Optimisation of test programs' own code (empty: the build type's)")

function(plv_test_optimization target)
  if(PLV_TEST_OPTIMIZATION)
    target_compile_options(${target} PRIVATE ${PLV_TEST_OPTIMIZATION})
  endif()
endfunction()

# plv_test_pch(<target>)
#
# Test programs share one precompiled header of GoogleTest, GoogleMock and the libraries'
# headers: those cost more to compile than most test files themselves. GCC uses it only where
# the compiler settings match (every file is compiled with -pthread, GoogleTest's own flag, for
# that); a mismatch is an error (-Winvalid-pch under -Werror), never a silent slow build.
function(plv_test_pch target)
  plv_pch_gcc12_warnings(${target})
  plv_test_optimization(${target})
  if(NOT PLV_PCH)
    return()
  endif()
  if(NOT TARGET plv_test_pch)
    if(NOT EXISTS ${CMAKE_BINARY_DIR}/plv_test_pch.cpp)
      file(WRITE ${CMAKE_BINARY_DIR}/plv_test_pch.cpp "")
    endif()
    add_library(plv_test_pch OBJECT ${CMAKE_BINARY_DIR}/plv_test_pch.cpp)
    set_target_properties(plv_test_pch PROPERTIES UNITY_BUILD OFF)
    target_link_libraries(plv_test_pch PRIVATE GTest::gmock GTest::gtest nlohmann_json::nlohmann_json
                          tl::expected)
    target_compile_options(plv_test_pch PRIVATE -pthread)
    plv_test_optimization(plv_test_pch)
    target_precompile_headers(plv_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>
                              ${PLV_PCH_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM plv_test_pch)
endfunction()

# plv_unity_skip(<files...>)
#
# With PLV_UNITY_BUILD every target compiles its files in batches, one translation unit per
# batch: the headers that all of them include are read, instantiated and compiled once per
# batch instead of once per file. Files whose file-local names (anonymous namespaces) would meet
# another file's in one batch are named here, relative to the calling folder, and compiled on
# their own.
function(plv_unity_skip)
  if(ARGN)
    set_source_files_properties(${ARGN} DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}
                                PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  endif()
endfunction()

# plv_untested_programs(<targets...>)
#
# Programs that no test runs (the demonstration's stand-ins, the publishing tool). A sanitizer
# build exists to run the tests, so it leaves them out of `all`; the normal build keeps them.
function(plv_untested_programs)
  if(PLV_SANITIZE)
    set_target_properties(${ARGN} PROPERTIES EXCLUDE_FROM_ALL ON)
  endif()
endfunction()
