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
  # Every memory access is checked through a call instead of inline code: the
  # same checks, a tenth less code to compile in the largest units.
  add_compile_options(--param=asan-instrumentation-with-call-threshold=0)
  # Lets code turn off what would hide faults from the sanitizers (allocation caches).
  add_compile_definitions(HALCYTE_SANITIZE=1)
endif()

# ThreadSanitizer where threads meet. The tsan preset lists the folders whose
# targets (libraries, programs, tests) are compiled with -fsanitize=thread;
# everything else in its tree is compiled plain (without optimisation) and
# linked into the same instrumented programs, which the sanitizer runtime
# allows. Instrumented code runs several times slower, so it goes where
# threads share data: races inside an uninstrumented library go unseen, which
# is right only for code no two threads run on shared data. Synchronisation
# must be visible to the sanitizer too (locks always are, through the runtime;
# atomics only in instrumented code), so a library whose atomics order other
# threads' accesses (nd's shared storage) is instrumented. The data-parallel
# pool's hand-offs never are (TBB is not instrumented): loops on it state
# theirs (base/fork_join.hpp).
set(HALCYTE_TSAN_FOLDERS "" CACHE STRING
    "Folders (relative to the project, e.g. src/async) whose targets are compiled with -fsanitize=thread")
if(HALCYTE_TSAN_FOLDERS)
  add_link_options(-fsanitize=thread)
  # Loops on the data-parallel pool state their order (base/fork_join.hpp).
  add_compile_definitions(HALCYTE_THREAD_SANITIZER=1)
endif()

# Whether TARGET is compiled with ThreadSanitizer (a folder of
# HALCYTE_TSAN_FOLDERS holds it).
function(halcyte_thread_sanitized target out)
  get_target_property(dir ${target} SOURCE_DIR)
  file(RELATIVE_PATH dir ${PROJECT_SOURCE_DIR} ${dir})
  foreach(folder IN LISTS HALCYTE_TSAN_FOLDERS)
    if(dir STREQUAL folder OR dir MATCHES "^${folder}/")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# Every compiled target below DIR, recursively.
function(halcyte_compiled_targets dir out)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  set(result "")
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type MATCHES "^(STATIC_LIBRARY|SHARED_LIBRARY|MODULE_LIBRARY|OBJECT_LIBRARY|EXECUTABLE)$")
      list(APPEND result ${target})
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    halcyte_compiled_targets(${subdir} more)
    list(APPEND result ${more})
  endforeach()
  set(${out} ${result} PARENT_SCOPE)
endfunction()

# Called once every target is declared: instruments the targets of
# HALCYTE_TSAN_FOLDERS.
function(halcyte_thread_sanitize)
  if(NOT HALCYTE_TSAN_FOLDERS)
    return()
  endif()
  halcyte_compiled_targets(${PROJECT_SOURCE_DIR} targets)
  foreach(target IN LISTS targets)
    halcyte_thread_sanitized(${target} instrumented)
    if(instrumented)
      target_compile_options(${target} PRIVATE -fsanitize=thread)
      # The pool's templates hand items over through a library the sanitizer
      # does not see into: their inline code would race in its eyes, so a
      # source that instantiates them compiles plain, and states the order
      # its loops keep (base/fork_join.hpp). It goes without its target's
      # precompiled header, which was compiled instrumented.
      get_target_property(sources ${target} SOURCES)
      foreach(source IN LISTS sources)
        if(IS_ABSOLUTE ${source})
          file(STRINGS ${source} pool REGEX "^#include <tbb/(parallel_[a-z_]+|task_group)\\.h>")
          if(pool)
            set_source_files_properties(${source} TARGET_DIRECTORY ${target} PROPERTIES
                                        COMPILE_OPTIONS -fno-sanitize=thread SKIP_PRECOMPILE_HEADERS ON)
          endif()
        endif()
      endforeach()
    else()
      # The plain code only carries the concurrent code's tests here, and
      # compiles in about half the time without optimisation.
      target_compile_options(${target} PRIVATE -O0)
    endif()
  endforeach()
endfunction()

# halcyte_component(NAME DEPS ... [PRIVATE_DEPS ...] [TEST_DEPS ...] [NO_TSAN])
# Creates the library halcyte_NAME from the folder's *.cpp files (sub-folders
# included, tests/ and tests_*/ excluded), include root src/. DEPS are the
# components and libraries the public headers include, PRIVATE_DEPS those only
# the sources include. When tests are on, every *.cpp under tests/ goes into one
# executable, test_NAME, whose suites CTest lists one by one as "NAME.Suite";
# NO_TSAN keeps it out of the ThreadSanitizer run (halcyte_test).
function(halcyte_component name)
  cmake_parse_arguments(ARG "NO_TSAN" "" "DEPS;PRIVATE_DEPS;TEST_DEPS" ${ARGN})
  file(GLOB_RECURSE sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER sources EXCLUDE REGEX "/tests(_[a-z_]+)?/")
  if(sources)
    add_library(halcyte_${name} STATIC ${sources})
    set_property(GLOBAL APPEND PROPERTY HALCYTE_LIBRARIES halcyte_${name})
    target_include_directories(halcyte_${name} PUBLIC ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(halcyte_${name} PRIVATE ${HALCYTE_CXX_FLAGS})
    target_link_libraries(halcyte_${name} PUBLIC ${ARG_DEPS} PRIVATE ${ARG_PRIVATE_DEPS})
    # The CI presets compile HALCYTE_LIBRARY_UNITY sources to a unit: names
    # local to a source must be unique within its component.
    if(HALCYTE_LIBRARY_UNITY)
      set_target_properties(halcyte_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALCYTE_LIBRARY_UNITY})
      target_compile_options(halcyte_${name} PRIVATE -Wno-subobject-linkage)
      # Files whose top level changes what later files of a unit see compile
      # alone: a using-directive (its names would join overload resolution
      # there), <fmt/ranges.h> (it gives every range type fmt's formatter
      # beside the project's own, for axis lists) and a target pragma, or an
      # instruction set's section macro that holds one (base/isa_sections.hpp,
      # and the executor's row lanes' sections that open by it): code for one
      # vector ISA stays in a unit of its own.
      foreach(source IN LISTS sources)
        file(STRINGS ${source} leaks
             REGEX "^(#include <fmt/ranges\\.h>|using namespace |#pragma GCC target|HALCYTE_(ISA|ROW_LANES)_[A-Z0-9_]+_BEGIN)")
        if(leaks)
          set_source_files_properties(${source} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
        endif()
      endforeach()
    endif()
  else()
    # Header-only so far.
    add_library(halcyte_${name} INTERFACE)
    target_include_directories(halcyte_${name} INTERFACE ${PROJECT_SOURCE_DIR}/src)
    target_link_libraries(halcyte_${name} INTERFACE ${ARG_DEPS})
  endif()
  if(HALCYTE_TESTS)
    file(GLOB_RECURSE test_sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/*.cpp)
    if(test_sources)
      set(no_tsan "")
      if(ARG_NO_TSAN)
        set(no_tsan NO_TSAN)
      endif()
      halcyte_test(${name} ${test_sources} ${no_tsan} DEPS halcyte_${name} ${ARG_TEST_DEPS})
    endif()
  endif()
endfunction()

# halcyte_test(NAME SOURCES... DEPS ... [ENV ...]): one GoogleTest executable,
# test_NAME, whose suites CTest runs one by one with the given environment.
# A program in a folder of HALCYTE_TSAN_FOLDERS joins the ThreadSanitizer run
# (the target tsan_tests and the CTest label "tsan") unless it is NO_TSAN: one
# thread reading outside bytes, where the sanitizer would only cost time, or
# a suite too long for it whose shared code a focused program of the same
# folder drives on many threads.
function(halcyte_test name)
  cmake_parse_arguments(ARG "NO_TSAN" "" "DEPS;ENV" ${ARGN})
  add_executable(test_${name} ${ARG_UNPARSED_ARGUMENTS})
  set(labels "")
  halcyte_thread_sanitized(test_${name} instrumented)
  if(instrumented AND NOT ARG_NO_TSAN)
    if(NOT TARGET tsan_tests)
      add_custom_target(tsan_tests)
    endif()
    add_dependencies(tsan_tests test_${name})
    set(labels "tsan")
  endif()
  # Test files are compiled without optimisation (the libraries they link keep
  # theirs): optimising gtest/gmock expansions costs a third of each file's
  # compile and buys the tests nothing. Comes after the build type's -O, so it wins.
  target_compile_options(test_${name} PRIVATE ${HALCYTE_CXX_FLAGS} -O0)
  # A component's test files are compiled HALCYTE_TEST_UNITY to a translation
  # unit: most of a test file's compile is the project headers it shares with
  # its neighbours.
  # Names local to one test file (anonymous namespaces, statics) must therefore
  # be unique within its component. GCC takes the included test files for
  # headers and would warn of their types that use an anonymous namespace.
  set_target_properties(test_${name} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE ${HALCYTE_TEST_UNITY})
  target_compile_options(test_${name} PRIVATE -Wno-subobject-linkage)
  # Gets the shared precompiled header in halcyte_precompile_headers().
  set_property(GLOBAL APPEND PROPERTY HALCYTE_TEST_PROGRAMS test_${name})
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
set(HALCYTE_TEST_LABELS [==[${labels}]==])
set(HALCYTE_TEST_INCLUDE [==[${include_file}]==])
include([==[${PROJECT_SOURCE_DIR}/cmake/halcyte_test_suites.cmake]==])
")
  set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES "${include_file}")
endfunction()

# Precompiled headers: the headers nearly every source includes are parsed once
# per preset, in one header per kind of target, instead of in every source.
# GCC refuses (and -Werror turns -Winvalid-pch into an error) a header
# precompiled with other options or with other predefined macros that it
# tests, so a header is shared only by targets of identical options: one per
# optimisation level (libraries -O1, tests -O0), code model (-fPIC or not) and
# ThreadSanitizer or not, all with fmt's usage requirements (FMT_SHARED).
set(HALCYTE_LIBRARY_PCH_HEADERS
  <algorithm> <array> <atomic> <cstdint> <cstring> <functional> <limits> <map> <memory> <optional>
  <span> <string> <string_view> <unordered_map> <utility> <variant> <vector>)
# GoogleTest's headers bring most of the standard library already.
set(HALCYTE_TEST_PCH_HEADERS <gmock/gmock.h> <gtest/gtest.h> <cstring> <source_location> <span>)

# Whether TARGET's compiles see fmt's usage requirements.
function(halcyte_links_fmt target out)
  set(pending ${target})
  set(seen "")
  while(pending)
    list(POP_FRONT pending item)
    if(item STREQUAL "fmt::fmt")
      set(${out} TRUE PARENT_SCOPE)
      return()
    endif()
    if(NOT TARGET ${item} OR item IN_LIST seen)
      continue()
    endif()
    list(APPEND seen ${item})
    get_target_property(type ${item} TYPE)
    set(deps "")
    if(NOT type STREQUAL "INTERFACE_LIBRARY")
      get_target_property(direct ${item} LINK_LIBRARIES)
      if(direct)
        list(APPEND deps ${direct})
      endif()
    endif()
    get_target_property(interface ${item} INTERFACE_LINK_LIBRARIES)
    if(interface)
      list(APPEND deps ${interface})
    endif()
    foreach(dep IN LISTS deps)
      string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" dep "${dep}")
      list(APPEND pending ${dep})
    endforeach()
  endwhile()
  set(${out} FALSE PARENT_SCOPE)
endfunction()

# halcyte_reuse_pch(TARGET PREFIX OPTIONS ... LIBRARIES ... HEADERS ...):
# TARGET reuses the header of those HEADERS and fmt's (base/fmt_instances.hpp)
# precompiled with OPTIONS and TARGET's code model; a target that does not see
# fmt goes without.
function(halcyte_reuse_pch target prefix)
  cmake_parse_arguments(ARG "" "" "OPTIONS;LIBRARIES;HEADERS" ${ARGN})
  set(host ${prefix})
  get_target_property(pic ${target} POSITION_INDEPENDENT_CODE)
  if(pic)
    set(pic ON)
    string(APPEND host _pic)
  else()
    set(pic OFF)
  endif()
  halcyte_links_fmt(${target} has_fmt)
  if(NOT has_fmt)
    # One source per preset: a header of its own would cost more than it saves.
    return()
  endif()
  halcyte_thread_sanitized(${target} instrumented)
  if(instrumented AND HALCYTE_TSAN_FOLDERS)
    string(APPEND host _tsan)
    list(APPEND ARG_OPTIONS -fsanitize=thread)
  elseif(HALCYTE_TSAN_FOLDERS)
    list(APPEND ARG_OPTIONS -O0)  # as halcyte_thread_sanitize() compiles the plain targets
  endif()
  list(APPEND ARG_LIBRARIES fmt::fmt)
  # fmt's header, with its engine declared compiled in the fmt library.
  list(APPEND ARG_HEADERS ${PROJECT_SOURCE_DIR}/src/base/fmt_instances.hpp)
  if(NOT TARGET ${host})
    set(pch_source ${PROJECT_BINARY_DIR}/${host}.cpp)
    file(CONFIGURE OUTPUT ${pch_source} CONTENT "")
    add_library(${host} OBJECT ${pch_source})
    target_compile_options(${host} PRIVATE ${ARG_OPTIONS})
    target_link_libraries(${host} PRIVATE ${ARG_LIBRARIES})
    set_property(TARGET ${host} PROPERTY POSITION_INDEPENDENT_CODE ${pic})
    target_precompile_headers(${host} PRIVATE ${ARG_HEADERS})
  endif()
  target_precompile_headers(${target} REUSE_FROM ${host})
endfunction()

# Called once every target is declared and has its final code model.
function(halcyte_precompile_headers)
  get_property(libraries GLOBAL PROPERTY HALCYTE_LIBRARIES)
  foreach(library IN LISTS libraries)
    halcyte_reuse_pch(${library} halcyte_library_pch
      OPTIONS ${HALCYTE_CXX_FLAGS} HEADERS ${HALCYTE_LIBRARY_PCH_HEADERS})
  endforeach()
  get_property(tests GLOBAL PROPERTY HALCYTE_TEST_PROGRAMS)
  foreach(test IN LISTS tests)
    # Same -O as the test files.
    halcyte_reuse_pch(${test} halcyte_test_pch
      OPTIONS ${HALCYTE_CXX_FLAGS} -O0 LIBRARIES GTest::gtest GTest::gmock HEADERS ${HALCYTE_TEST_PCH_HEADERS})
  endforeach()
endfunction()
