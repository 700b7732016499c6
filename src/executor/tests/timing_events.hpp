#pragma once
// A tracing layer that keeps the messages of the execution entry's timing
// events, for tests that count them.

#include <string>
#include <vector>

#include "executor/dispatch/calculate.hpp"
#include "tracing/subscriber.hpp"

namespace halcyte::executor_testing {

class TimingEvents : public tracing::Layer {
 public:
  void on_event(const tracing::Event& event, const tracing::Context&) override {
    if (event.metadata.target == CALCULATE_TRACE_TARGET) seen.emplace_back(event.message());
  }
  std::vector<std::string> seen;
};

}  // namespace halcyte::executor_testing
