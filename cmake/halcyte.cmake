# Shared flags and the helper that declares one component: a library from the
# folder's sources plus one test executable per file under its tests/ folder.

# Bit-exact floating point where the NPU is modelled: no fused multiply-add
# contraction, no fast-math, no host-specific instruction selection.
set(HALCYTE_CXX_FLAGS -ffp-contract=off -fno-fast-math -Wall -Wextra)
if(HALCYTE_WERROR)
  list(APPEND HALCYTE_CXX_FLAGS -Werror)
endif()
if(HALCYTE_SANITIZE)
  set(HALCYTE_SANITIZER_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=undefined
      -fno-omit-frame-pointer)
  add_compile_options(${HALCYTE_SANITIZER_FLAGS})
  add_link_options(${HALCYTE_SANITIZER_FLAGS})
endif()

# halcyte_component(NAME DEPS ... [TEST_DEPS ...])
# Creates the library halcyte_NAME from the folder's *.cpp files, include root
# src/, and, when tests are on, a test executable per src/NAME/tests/*.cpp
# discovered into CTest.
function(halcyte_component name)
  cmake_parse_arguments(ARG "" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  if(sources)
    add_library(halcyte_${name} STATIC ${sources})
    target_include_directories(halcyte_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(halcyte_${name} PRIVATE ${HALCYTE_CXX_FLAGS})
    target_link_libraries(halcyte_${name} PUBLIC ${ARG_DEPS})
  else()
    # Header-only so far.
    add_library(halcyte_${name} INTERFACE)
    target_include_directories(halcyte_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(halcyte_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(HALCYTE_TESTS)
    file(GLOB test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    foreach(test_source IN LISTS test_sources)
      get_filename_component(test_name ${test_source} NAME_WE)
      halcyte_test(${name}_${test_name} ${test_source} DEPS halcyte_${name} ${ARG_TEST_DEPS})
    endforeach()
  endif()
endfunction()

# halcyte_test(NAME SOURCE DEPS ... [ENV ...]): one GoogleTest executable.
function(halcyte_test name source)
  cmake_parse_arguments(ARG "" "" "DEPS;ENV" ${ARGN})
  add_executable(test_${name} ${source})
  target_compile_options(test_${name} PRIVATE ${HALCYTE_CXX_FLAGS})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE
    HALCYTE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  gtest_discover_tests(test_${name}
    DISCOVERY_MODE PRE_TEST
    PROPERTIES ENVIRONMENT "${ARG_ENV}")
endfunction()
