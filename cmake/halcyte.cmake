# Shared flags and the helper that declares one component: a library from the
# folder's sources plus one test executable for the whole component.

# Bit-exact floating point where the NPU is modelled: no fused multiply-add
# contraction, no fast-math, no host-specific instruction selection.
set(HALCYTE_CXX_FLAGS -ffp-contract=off -fno-fast-math -Wall -Wextra)
if(HALCYTE_WERROR)
  list(APPEND HALCYTE_CXX_FLAGS -Werror)
endif()
# lld links the large sanitizer test programs in a fraction of the default
# linker's time.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld HALCYTE_HAVE_LLD)
if(HALCYTE_HAVE_LLD)
  add_link_options(-fuse-ld=lld)
endif()

if(HALCYTE_SANITIZE)
  set(HALCYTE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${HALCYTE_SANITIZER_FLAGS})
  add_link_options(${HALCYTE_SANITIZER_FLAGS})
  # Lets code turn off what would hide faults from the sanitizers (allocation caches).
  add_compile_definitions(HALCYTE_SANITIZE=1)
endif()

# halcyte_component(NAME DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...])
# Creates the library halcyte_NAME from the folder's *.cpp files (sub-folders
# included, tests/ and tests_*/ excluded), include root src/. DEPS are the
# components and libraries the public headers include, PRIVATE_DEPS those only
# the sources include. When tests are on, every *.cpp under tests/ goes into one
# executable, test_NAME, whose suites CTest lists one by one as "NAME.Suite".
function(halcyte_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests(_[a-z_]+)?/")
  if(sources)
    add_library(halcyte_${name} STATIC ${sources})
    set_property(GLOBAL APPEND PROPERTY HALCYTE_LIBRARIES halcyte_${name})
    target_include_directories(halcyte_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(halcyte_${name} PRIVATE ${HALCYTE_CXX_FLAGS})
    target_link_libraries(halcyte_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
  else()
    # Header-only so far.
    add_library(halcyte_${name} INTERFACE)
    target_include_directories(halcyte_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(halcyte_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(HALCYTE_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      halcyte_test(${name} ${test_sources} DEPS halcyte_${name} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# halcyte_test(NAME SOURCES... DEPS ... [ENV ...]): one GoogleTest executable,
# test_NAME, whose suites CTest runs one by one with the given environment.
function(halcyte_test name)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  add_executable(test_${name} ${ARG_UNPARSED_ARGUMENTS})
  # Test files are compiled without optimisation (the libraries they link keep
  # theirs): optimising gtest/gmock expansions costs a third of each file's
  # compile and buys the tests nothing. Comes after the build type's -O, so it wins.
  target_compile_options(test_${name} PRIVATE ${HALCYTE_CXX_FLAGS} -O0)
  # GoogleTest's headers cost every test file seconds to parse: one
  # precompiled header serves every test program.
  if(NOT TARGET halcyte_test_pch)
    set(pch_source ${PROJECT_BINARY_DIR}/halcyte_test_pch.cpp)
    file(CONFIGURE OUTPUT ${pch_source} CONTENT "")
    add_library(halcyte_test_pch OBJECT ${pch_source})
    # Same -O as the test files: GCC refuses a header precompiled with another.
    target_compile_options(halcyte_test_pch PRIVATE ${HALCYTE_CXX_FLAGS} -O0)
    target_link_libraries(halcyte_test_pch PRIVATE GTest::gtest GTest::gmock)
    target_precompile_headers(halcyte_test_pch PRIVATE <gmock/gmock.h> <gtest/gtest.h>)
  endif()
  target_precompile_headers(test_${name} REUSE_FROM halcyte_test_pch)
  # CTest starts every case in a process of its own; as a position-independent
  # executable, a sanitized test program spends a third of each start applying
  # over a million relocations.
  target_link_options(test_${name} PRIVATE -no-pie)
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    HALCYTE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  # A sanitized process costs more to start and end than most cases take to
  # run: CTest runs each suite in one process ("NAME.Suite"), and a failure's
  # output names the failing cases.
  set(include_file "${CMAKE_CURRENT_BINARY_DIR}/test_${name}_include.cmake")
  file(GENERATE OUTPUT "${include_file}" CONTENT "\
set(HALCYTE_TEST_EXE [==[$<TARGET_FILE:test_${name}>]==])
set(HALCYTE_TEST_PREFIX [==[${name}.]==])
set(HALCYTE_TEST_DIR [==[${CMAKE_CURRENT_BINARY_DIR}]==])
set(HALCYTE_TEST_ENV [==[${ARG_ENV}]==])
set(HALCYTE_TEST_LIST [==[${CMAKE_CURRENT_BINARY_DIR}/test_${name}_suites.cmake]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/halcyte_test_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()
