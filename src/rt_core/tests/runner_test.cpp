#include "rt_core/session/runner.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "rt_core/tests/front_fixture.hpp"

namespace halcyte {
namespace {

using testing::FrontQueues;

std::uint64_t tag_of(const InferenceRequest& request) {
  std::uint64_t tag = 0;
  std::memcpy(&tag, request.tag.data(), 8);
  return tag;
}

std::unique_ptr<Runner> make_runner(FrontQueues& q, std::optional<BatchConfig> batch = std::nullopt) {
  return std::make_unique<Runner>(q.request_tx, q.output_tx, q.output_rx, testing::front_graph(batch), q.shutdown_tx,
                                  q.signal, q.sess_id, 0);
}

Task<std::string> run_once(const Runner* runner) {
  std::vector<HostBuffer> outputs = co_await runner->run(testing::inputs());
  std::string joined;
  for (const HostBuffer& out : outputs) joined += testing::text(out) + ";";
  co_return joined;
}

// Two calls in flight, answered in the opposite order: each gets its own.
Task<void> two_calls(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  JoinHandle<std::string> first = spawn(run_once(runner.get()));
  std::optional<InferenceRequest> a = co_await q->request_rx.recv();
  JoinHandle<std::string> second = spawn(run_once(runner.get()));
  std::optional<InferenceRequest> b = co_await q->request_rx.recv();
  EXPECT_EQ(tag_of(*a), 0U);
  EXPECT_EQ(tag_of(*b), 1U);
  EXPECT_EQ(a->inputs.size(), 2U);
  EXPECT_EQ(a->inputs[0].first, 1U);
  EXPECT_FALSE(a->output_filter.has_value());
  co_await q->output_tx.send(testing::output_event(std::move(b->tag), testing::one_output(7, "second")));
  co_await q->output_tx.send(testing::output_event(std::move(a->tag), testing::one_output(7, "first")));
  {
    auto got = co_await second;
    EXPECT_EQ(got, "second;");
  }
  {
    auto got = co_await first;
    EXPECT_EQ(got, "first;");
  }
  EXPECT_EQ(runner->pending_responses(), 0U);
}

TEST(Runner, ConcurrentCallsGetTheirOwnOutputs) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(two_calls(&q));
}

// Outputs of a has_more event and the last event, in arrival order.
Task<void> partial_then_last(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  JoinHandle<std::string> call = spawn(run_once(runner.get()));
  std::optional<InferenceRequest> request = co_await q->request_rx.recv();
  co_await q->output_tx.send(testing::output_event(request->tag.clone(), testing::one_output(9, "x"), true));
  co_await q->output_tx.send(testing::output_event(std::move(request->tag), testing::one_output(7, "y")));
  {
    auto got = co_await call;
    EXPECT_EQ(got, "x;y;");
  }
}

TEST(Runner, PartialEventsAddUpUntilTheLast) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(partial_then_last(&q));
}

Task<std::string> bad_call(const Runner* runner, std::vector<HostBuffer> inputs) {
  try {
    co_await runner->run(std::move(inputs));
  } catch (const RtError& error) {
    co_return error.message();
  }
  co_return "";
}

// A further call, with `before` arriving while it waits: it gets only its
// own output and leaves no entry. Its tag.
Task<std::uint64_t> next_call_gets_its_own(const Runner* runner, FrontQueues* q, OutputEvent before) {
  JoinHandle<std::string> next = spawn(run_once(runner));
  std::optional<InferenceRequest> request = co_await q->request_rx.recv();
  const std::uint64_t tag = tag_of(*request);
  co_await q->output_tx.send(std::move(before));
  co_await q->output_tx.send(testing::output_event(std::move(request->tag), testing::one_output(7, "fresh")));
  {
    auto got = co_await next;
    EXPECT_EQ(got, "fresh;");
  }
  EXPECT_EQ(runner->pending_responses(), 0U);
  co_return tag;
}

// A part of a request's outputs, then its error: the call fails with the
// driver's error, the part is dropped with the entry, an error for a
// tag that no call waits for is ignored, and the next call gets only its own outputs.
Task<void> failed_request(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  JoinHandle<std::string> failing = spawn(bad_call(runner.get(), testing::inputs()));
  std::optional<InferenceRequest> request = co_await q->request_rx.recv();
  co_await q->output_tx.send(testing::output_event(request->tag.clone(), testing::one_output(7, "part"), true));
  // Events as locals: a temporary of them inside a co_await is mishandled by GCC 12.
  OutputEvent failure{OutputEvent::Error{std::move(request->tag), DriverError::no_available_device()}};
  co_await q->output_tx.send(std::move(failure));
  {
    auto got = co_await failing;
    EXPECT_EQ(got, "runtime error: No available device");
  }
  EXPECT_EQ(runner->pending_responses(), 0U);
  OutputEvent unknown{
      OutputEvent::Error{testing::bytes(std::string("\x05\0\0\0\0\0\0\0", 8)), DriverError::no_available_device()}};
  {
    auto tag = co_await next_call_gets_its_own(runner.get(), q, std::move(unknown));
    EXPECT_EQ(tag, 1U);
  }
}

TEST(Runner, ErrorEventFailsItsOwnCallOnly) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(failed_request(&q));
}

// A call abandoned while it waits (its executor shut down): its entry goes,
// and the event that comes for its tag later wakes nobody else.
Task<void> abandoned_call(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  std::optional<InferenceRequest> abandoned;
  {
    Executor caller = Executor::multi_thread({.worker_threads = 1});
    caller.handle().spawn(run_once(runner.get()));
    abandoned = co_await q->request_rx.recv();
  }
  EXPECT_EQ(runner->pending_responses(), 0U);
  OutputEvent stale = testing::output_event(std::move(abandoned->tag), testing::one_output(7, "stale"));
  co_await next_call_gets_its_own(runner.get(), q, std::move(stale));
}

TEST(Runner, AbandonedCallsEventIsDropped) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(abandoned_call(&q));
}

Task<void> bad_sizes(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  std::vector<HostBuffer> too_few;
  too_few.push_back(HostBuffer::allocate(16));
  std::vector<HostBuffer> too_many = testing::inputs();
  too_many.push_back(HostBuffer::allocate(1));
  {
    auto got = co_await bad_call(runner.get(), std::move(too_few));
    EXPECT_EQ(got, "bad input tensor size");
  }
  {
    auto got = co_await bad_call(runner.get(), std::move(too_many));
    EXPECT_EQ(got, "bad input tensor size");
  }
  {
    auto got = co_await bad_call(runner.get(), testing::inputs(16, 2));
    EXPECT_EQ(got, "bad input tensor size");
  }
  EXPECT_FALSE(q->request_rx.ready());
  // No tag was taken on the way.
  JoinHandle<std::string> call = spawn(run_once(runner.get()));
  std::optional<InferenceRequest> request = co_await q->request_rx.recv();
  EXPECT_EQ(tag_of(*request), 0U);
  co_await q->output_tx.send(testing::output_event(std::move(request->tag), {}));
  co_await call;
}

TEST(Runner, WrongInputsFailWithoutATag) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(bad_sizes(&q));
}

TEST(Runner, BatchedSessionExpectsOneRequestsShare) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({});
  executor.block_on([](FrontQueues* q) -> Task<void> {
    std::unique_ptr<Runner> runner = make_runner(*q, BatchConfig{4, std::nullopt});
    EXPECT_EQ(runner->input_sizes(), (InputSizes{{4, 1}, {0, 2}}));
    co_return;
  }(&q));
}

Task<void> closed_session(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  q->request_rx.reset();
  {
    auto got = co_await bad_call(runner.get(), testing::inputs());
    EXPECT_EQ(got, "session has been already terminated");
  }
  EXPECT_EQ(runner->pending_responses(), 0U);
}

TEST(Runner, ClosedRequestQueueIsSessionTerminated) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({});
  executor.block_on(closed_session(&q));
}

// A tag the runner cannot read ends its receiving task; the call waiting
// then fails instead of waiting for ever.
Task<void> broken_tag(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  JoinHandle<std::string> call = spawn(bad_call(runner.get(), testing::inputs()));
  std::optional<InferenceRequest> request = co_await q->request_rx.recv();
  co_await q->output_tx.send(testing::output_event(testing::bytes("short"), {}));
  {
    auto got = co_await call;
    EXPECT_EQ(got, "session has been already terminated");
  }
}

TEST(Runner, BrokenReceiverReleasesWaitingCalls) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(broken_tag(&q));
}

Task<void> close_runner(FrontQueues* q) {
  std::unique_ptr<Runner> runner = make_runner(*q);
  q->signal->signal();
  {
    bool got = co_await runner->close();
    EXPECT_TRUE(got);
  }
  std::optional<ShutdownNotice> notice = co_await q->shutdown_rx.recv();
  EXPECT_EQ(notice, NOTICE_MODEL_CLOSED);
}

TEST(Runner, CloseSendsTheModelClosedNotice) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({});
  executor.block_on(close_runner(&q));
}

}  // namespace
}  // namespace halcyte
