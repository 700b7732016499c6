#pragma once
// Puts a stand-in `apt` first on PATH for one test, so that the report's
// package query answers at once with a known version line.

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "telemetry/tests/trace_file.hpp"

namespace halcyte::testing {

class FakeAptOnPath {
 public:
  FakeAptOnPath() : old_path_(std::getenv("PATH") ? std::getenv("PATH") : "") {
    const auto apt = dir_.file("apt");
    std::ofstream(apt) << "#!/bin/sh\necho \"Package: halcyte-libhal-tavrin\"\necho \"Version: 9.8.7\"\n";
    ::chmod(apt.c_str(), 0755);
    ::setenv("PATH", (dir_.file("").string() + ":" + old_path_).c_str(), 1);
  }
  ~FakeAptOnPath() { ::setenv("PATH", old_path_.c_str(), 1); }
  FakeAptOnPath(const FakeAptOnPath&) = delete;
  FakeAptOnPath& operator=(const FakeAptOnPath&) = delete;

 private:
  telemetry::testing::TraceDir dir_;
  std::string old_path_;
};

}  // namespace halcyte::testing
