# Seeded, bounded mutation tests of the readers of outside bytes. Each program
# is one CTest entry with a time limit, so a reader that loops fails the run
# instead of hanging CI; the programs' own watchdogs bound each case's time and
# memory and name the input. They are among the longest tests: they start
# first (COST).
function(halcyte_mutation_test name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  add_executable(test_${name} ${ARG_UNPARSED_ARGUMENTS})
  target_compile_options(test_${name} PRIVATE ${HALCYTE_CXX_FLAGS} -O0)
  target_link_options(test_${name} PRIVATE -no-pie)
  target_include_directories(test_${name} PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(test_${name} PRIVATE ${ARG_DEPS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(test_${name} PRIVATE HALCYTE_TEST_DATA_DIR="${PROJECT_SOURCE_DIR}/tests/data")
  add_test(NAME fuzz.${name} COMMAND test_${name})
  set_tests_properties(fuzz.${name} PROPERTIES TIMEOUT 120 COST 10)
endfunction()

set(fuzz_dir ${CMAKE_CURRENT_LIST_DIR})
halcyte_mutation_test(yaml_mutation ${fuzz_dir}/yaml_mutation_test.cpp
  DEPS halcyte_bench halcyte_npu_config halcyte_base)
halcyte_mutation_test(enf_decode_mutation ${fuzz_dir}/enf_decode_mutation_test.cpp
  DEPS halcyte_npu_ir halcyte_npu_config halcyte_sim_compiler halcyte_sim_onnx_model fmt::fmt)
