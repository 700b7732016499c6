#pragma once
// For the mutation tests whose cases may end the process: the cases run in
// child processes, several at once, each child running cases one after
// another until one ends it (a sanitizer report, a signal, a stop that
// escapes, or the watchdog of mutation_guard.hpp on a case past its time or
// memory); the parent then records that case with what the child printed and
// starts a new child at the next case. The parent only forks and reads: it
// must not have run the code under test (a child inherits no threads).

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace halcyte::testing {

// What became of one case.
struct CaseOutcome {
  // "ok", "error" and the like as the case reports it; "died" when the case
  // ended its process, "skipped" when its key had already ended one.
  std::string verdict;
  std::string kind;                   // what the case exercised (an operator kind)
  std::string message;                // the error, the stop, or the end of the child's output
  std::chrono::microseconds took{0};  // of a case that ended in its child
};

struct ForkedCases {
  std::uint64_t count = 0;
  unsigned workers = 2;
  std::chrono::milliseconds case_time{2000};
  // The time case i may take, where it differs from case_time (a bound
  // measured on this machine before the cases run).
  std::function<std::chrono::milliseconds(std::uint64_t)> time_of;
  std::uint64_t case_memory = std::uint64_t{1} << 30;
  // Runs case i in a child.
  std::function<CaseOutcome(std::uint64_t)> run;
  // What case i is, for the report of a case that ended its child.
  std::function<std::string(std::uint64_t)> describe;
  // The kind case i exercises, for a case that ended its child.
  std::function<std::string(std::uint64_t)> kind;
  // Cases of a key that once ended a child past its time or memory are
  // skipped from then on: the finding is in, and each would cost the whole
  // time limit again.
  std::function<std::string(std::uint64_t)> key;
};

// The outcome of every case, by index. A child's end that no case explains
// (the child stopped between cases) fails the calling test.
std::vector<CaseOutcome> run_forked_cases(const ForkedCases& cases);

// The time case i may take: its own where the cases give one.
std::chrono::milliseconds case_time_of(const ForkedCases& cases, std::uint64_t i);

// Called by a running case that has learnt it may take longer than its time
// (a bound it sets by what it declares): its watchdog, and the parent, let it
// run `case_time` from its start. Nothing outside a child of
// run_forked_cases.
void extend_case_time(std::chrono::milliseconds case_time);

// Where the project's sources are, and the folder its compiler ran in: a
// report names a source by its path, absolute or relative to that folder.
struct SourceTree {
  std::filesystem::path source;
  std::filesystem::path build;
};

// This build's, as CMake configured it.
SourceTree this_source_tree();

// The part of a child's output that names its end: the sanitizer's report
// line and the first frame in the project's code (a source inside `tree`,
// outside this harness), the watchdog's line, or the last line. Places in
// the project read from the tree's top folder.
std::string end_of_child(const std::string& output, int status, const SourceTree& tree = this_source_tree());

}  // namespace halcyte::testing
