# Run by CTest before it runs anything: lists the cases of one GoogleTest
# program and registers one test per suite, "<prefix><Suite>", which runs that
# suite's cases in one process. The list is remade whenever the program is newer.
# Inputs: HALCYTE_TEST_EXE, HALCYTE_TEST_PREFIX, HALCYTE_TEST_DIR,
# HALCYTE_TEST_ENV, HALCYTE_TEST_LIST, HALCYTE_TEST_LABELS and
# HALCYTE_TEST_INCLUDE (the file that sets them: a newer one remakes the list).

if(NOT EXISTS "${HALCYTE_TEST_EXE}")
  # Fails visibly instead of leaving the program's tests out.
  add_test("${HALCYTE_TEST_PREFIX}NOT_BUILT" "${HALCYTE_TEST_EXE}")
  return()
endif()

if(NOT EXISTS "${HALCYTE_TEST_LIST}" OR "${HALCYTE_TEST_EXE}" IS_NEWER_THAN "${HALCYTE_TEST_LIST}"
   OR "${HALCYTE_TEST_INCLUDE}" IS_NEWER_THAN "${HALCYTE_TEST_LIST}")
  execute_process(
    COMMAND "${HALCYTE_TEST_EXE}" --gtest_list_tests
    WORKING_DIRECTORY "${HALCYTE_TEST_DIR}"
    OUTPUT_VARIABLE listing ERROR_VARIABLE errors RESULT_VARIABLE result TIMEOUT 120)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${HALCYTE_TEST_EXE} --gtest_list_tests failed (${result}):\n${listing}\n${errors}")
  endif()
  string(REPLACE ";" "\\;" listing "${listing}")
  string(REPLACE "\n" ";" lines "${listing}")
  set(script "")
  foreach(line IN LISTS lines)
    # Suite lines end in "." (typed suites add "  # TypeParam = ..."); case lines are indented.
    if(line MATCHES "^([^ #]+)\\.( +#.*)?$")
      set(suite "${CMAKE_MATCH_1}")
      # A mutation suite feeds a reader thousands of broken inputs and takes
      # seconds; one whose reader hangs fails at this bound instead of holding
      # up CI.
      set(timeout "")
      if(suite MATCHES "Mutation$")
        set(timeout " TIMEOUT 300")
      endif()
      # The suites that take longest under the sanitizers start first (CTest
      # starts a higher COST first): a clean tree has no timings of its own, and
      # one of them left to run alone at the end holds up a two-core run.
      if(suite MATCHES "^(EinsumContract|Select|TransposeWidths/[0-9]+|PermutedCopies|MemoryCache|WaitStress|AluFp32Units|AluMacTree|TavrinDotProductEngine|Conv2dArm|DotConv|OnnxDecodeMutation|BridgeDeadline)$")
        string(APPEND timeout " COST 10")
      endif()
      string(APPEND script
        "add_test([==[${HALCYTE_TEST_PREFIX}${suite}]==] [==[${HALCYTE_TEST_EXE}]==]"
        " [==[--gtest_filter=${suite}.*]==])\n"
        "set_tests_properties([==[${HALCYTE_TEST_PREFIX}${suite}]==] PROPERTIES"
        " WORKING_DIRECTORY [==[${HALCYTE_TEST_DIR}]==] ENVIRONMENT [==[${HALCYTE_TEST_ENV}]==]"
        " LABELS [==[${HALCYTE_TEST_LABELS}]==]${timeout})\n")
    endif()
  endforeach()
  file(WRITE "${HALCYTE_TEST_LIST}" "${script}")
endif()
include("${HALCYTE_TEST_LIST}")
