# plv_module(NAME <name> [DEPS <targets...>] [TEST_DEPS <targets...>] [SOURCES_EXCLUDE <files...>])
#
# Builds the .cpp files of the calling folder (not its sub-folders) into the static library
# plv_<name>, and the *_test.cpp files beside them into the test program plv_<name>_tests,
# whose cases CTest discovers. A folder without library sources gives an INTERFACE library.
function(plv_module)
  cmake_parse_arguments(M "" "NAME" "DEPS;TEST_DEPS;SOURCES_EXCLUDE" ${ARGN})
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
    gtest_discover_tests(${target}_tests DISCOVERY_TIMEOUT 60
        PROPERTIES TIMEOUT 300 ENVIRONMENT "PLV_BINARY_DIR=${CMAKE_BINARY_DIR}")
  endif()
endfunction()
