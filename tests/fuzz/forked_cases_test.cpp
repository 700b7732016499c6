// The child-process runner of the mutation tests: a case that ends its child
// is recorded with what ended it, and the cases after it still run; a case
// of a time of its own, given or learnt as it runs, is held to that one.

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir.hpp"
#include "tests/fuzz/forked_cases.hpp"

namespace halcyte {
namespace {

TEST(ForkedCases, ACaseThatEndsItsChildIsRecordedAndTheNextOnesRun) {
  testing::ForkedCases cases;
  cases.count = 8;
  cases.workers = 2;
  cases.case_time = std::chrono::milliseconds(300);
  // Case 6 is given a time of its own, past what it takes.
  cases.time_of = [](std::uint64_t i) { return std::chrono::milliseconds(i == 6 ? 3000 : 300); };
  cases.run = [](std::uint64_t i) -> testing::CaseOutcome {
    switch (i) {
      case 1: ::raise(SIGFPE); break;
      case 2:
        std::fprintf(stderr, "halcyte: about to end\n");
        std::fflush(stderr);
        ::_exit(7);
      case 3:  // past its time: the watchdog ends the child
      case 5:  // the same key: skipped once the first was met
        std::this_thread::sleep_for(std::chrono::seconds(5));
        break;
      case 7:  // a case that learns it takes longer
        testing::extend_case_time(std::chrono::seconds(3));
        [[fallthrough]];
      case 6: std::this_thread::sleep_for(std::chrono::milliseconds(600)); break;
      default: break;
    }
    return {"ok", "Kind", std::to_string(i)};
  };
  cases.describe = [](std::uint64_t i) { return "case " + std::to_string(i); };
  cases.kind = [](std::uint64_t) { return std::string("Kind"); };
  cases.key = [](std::uint64_t i) { return i == 3 || i == 5 ? std::string("slow") : std::to_string(i); };
  const std::vector<testing::CaseOutcome> outcomes = testing::run_forked_cases(cases);
  ASSERT_EQ(outcomes.size(), 8u);
  for (const std::uint64_t i : {0, 4, 6, 7}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(outcomes[i].verdict, "ok");
    EXPECT_EQ(outcomes[i].message, std::to_string(i));
  }
  EXPECT_EQ(outcomes[1].verdict, "died");
  EXPECT_EQ(outcomes[1].kind, "Kind");
#if defined(__SANITIZE_ADDRESS__)
  EXPECT_EQ(outcomes[1].message, "AddressSanitizer: FPE");  // the sanitizer's handler reports the signal
#else
  EXPECT_EQ(outcomes[1].message, "killed by signal 8 (Floating point exception)");
#endif
  EXPECT_EQ(outcomes[2].message, "exit status 7: halcyte: about to end");
  EXPECT_EQ(outcomes[3].message, "ran past its time");
  // Case 5 runs on case 3's worker, in a child started after case 3 was met.
  EXPECT_EQ(outcomes[5].verdict, "skipped");
}

// What a sanitizer prints, read back as its finding and the first frame in
// the project's code, outside the harness, wherever the checkout lies: this
// build's; one at the root's src/, where the sanitizer runtime's own
// relative paths climb into it; one built out of its tree under paths with
// spaces; one in a folder src/ built in its build/, where glibc's relative
// paths land inside it. Frames of another library's build and of another
// checkout are not this one's; a relative name is the tree's where it holds
// the file.
TEST(ForkedCases, TheEndOfAChildNamesTheReportAndThePlace) {
  namespace fs = std::filesystem;
  const std::string source = "src/executor/ops/conv/conv_common.cpp";
  const testing::TempDir scratch("forked-cases");
  const fs::path checkout = scratch.path() / "src";
  fs::create_directories(checkout / "build");
  fs::create_directories((checkout / source).parent_path());
  std::ofstream(checkout / source).put('\n');
  const struct {
    const char* label;
    testing::SourceTree tree;
    bool on_disk;
  } trees[] = {
      {"this build", testing::this_source_tree(), true},
      {"a checkout at /src", {"/src", "/src/build/test"}, false},
      {"a checkout built elsewhere", {"/home/dev/my checkouts/halcyte", "/tmp/halcyte build"}, false},
      {"a checkout in a folder src, built in its build/", {checkout, checkout / "build"}, true},
  };
  for (const auto& t : trees) {
    SCOPED_TRACE(t.label);
    const std::string root = t.tree.source.string() + "/";
    std::vector<std::string> names{root + source};
    if (t.on_disk) names.push_back((t.tree.source / source).lexically_relative(t.tree.build).string());
    for (const std::string& name : names) {
      SCOPED_TRACE(name);
      const std::string asan =
          "==12==ERROR: AddressSanitizer: heap-buffer-overflow on address 0x6020 at pc 0x1\n"
          "    #0 0x4a in __interceptor_memcpy ../../../../src/libsanitizer/asan/asan_interceptors.cpp:1\n"
          "    #1 0x4e in __pthread_kill_implementation nptl/pthread_kill.c:44\n"
          "    #2 0x4f in __GI_raise ../sysdeps/posix/raise.c:26\n"
          "    #3 0x4d in halcyte::pad_nhwc<int>(int) /elsewhere/src/executor/ops/conv/conv_common.cpp:1\n"
          "    #4 0x4b in halcyte::pad_nhwc<float>(halcyte::nd::ArrayView<float>) " +
          name +
          ":135:9\n"
          "    #5 0x4c in run_cpu_tasks " +
          root +
          "tests/fuzz/cpu_task_mutation_test.cpp:12\n"
          "SUMMARY: AddressSanitizer: heap-buffer-overflow (/lib/libasan.so+0x1) in memcpy\n";
      EXPECT_EQ(testing::end_of_child(asan, 1 << 8, t.tree),
                "AddressSanitizer: heap-buffer-overflow at " + source + ":135 (halcyte::pad_nhwc<float>)");
      EXPECT_EQ(testing::end_of_child(name + ":226:70: runtime error: division by zero\n"
                                             "SUMMARY: UndefinedBehaviorSanitizer: undefined-behavior\n",
                                      1 << 8, t.tree),
                "runtime error: division by zero at " + source + ":226");
    }
    // The harness's own frames are passed over.
    const std::string in_harness =
        "==12==ERROR: AddressSanitizer: SEGV on unknown address 0x0\n"
        "    #0 0x4f in __GI_raise ../sysdeps/posix/raise.c:26\n"
        "    #1 0x4c in run_cpu_tasks " +
        root + "tests/fuzz/cpu_task_mutation_test.cpp:12\n";
    EXPECT_EQ(testing::end_of_child(in_harness, 1 << 8, t.tree), "AddressSanitizer: SEGV");
    EXPECT_EQ(testing::end_of_child("/usr/include/c++/12/bits/stl_vector.h:1123:34: runtime error: load of null\n",
                                    1 << 8, t.tree),
              "runtime error: load of null at /usr/include/c++/12/bits/stl_vector.h:1123");
  }
  EXPECT_EQ(testing::end_of_child("the reader grew past its memory bound on this input:\ncase 4\n", 3 << 8),
            "grew past its memory bound");
  // A report the watchdog cut short is still the sanitizer's finding; a case
  // already late when it crashed is the watchdog's.
  const std::string cut_short =
      "==12==ERROR: AddressSanitizer: FPE on unknown address 0x3e8 (pc 0x1 bp 0x2 sp 0x3 T0)\n"
      "the reader ran past its time on this input:\ncase 1\n";
  EXPECT_EQ(testing::end_of_child(cut_short, 3 << 8), "AddressSanitizer: FPE");
  EXPECT_EQ(testing::end_of_child("the reader ran past its time on this input:\ncase 1\n" + cut_short, 3 << 8),
            "ran past its time");
}

}  // namespace
}  // namespace halcyte
