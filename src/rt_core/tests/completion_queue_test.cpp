/*
 * Tests the sending and receiving front ends against queues that the test itself holds, so it can
 * play the driver: take requests, send output events, drop an end or signal the shutdown. The link
 * between the two sides is the encoded context, which goes out as a request's tag and has to come
 * back with the matching completion. The coroutines do the checking, and each `TEST` creates the
 * queues and an executor and blocks until its coroutine is done. The queues are passed as
 * pointers, which stay valid because of that blocking.
 */
#include "rt_core/session/completion_queue.hpp"

#include <gtest/gtest.h>

#include "base/testing.hpp"
#include "device_api/tests/log_lines.hpp"
#include "rt_core/session/submitter.hpp"
#include "rt_core/tests/front_fixture.hpp"

namespace halcyte {
namespace {

using testing::FrontQueues;

Submitter make_submitter(FrontQueues& q) {
  return Submitter(q.request_tx, q.output_tx, testing::front_graph(), q.signal, q.sess_id, 0);
}
CompletionQueue make_queue(FrontQueues& q) {
  return CompletionQueue(q.output_rx, testing::front_graph(), q.shutdown_tx, q.signal, q.sess_id, 0);
}

// Ends each output with a semicolon, so one comparison covers number, order and content.
std::string outputs_text(const Completed& done) {
  std::string joined;
  for (const HostBuffer& out : done.outputs) joined += testing::text(out) + ";";
  return joined;
}

TEST(SubmitContext, EncodesCountThenNumbers) {
  // An empty context is still a count of 0, which takes 8 bytes.
  EXPECT_EQ(encode_context({}), std::vector<std::byte>(8, std::byte{0}));
  const std::vector<std::byte> two = encode_context({1, 2});
  // 8 bytes for the count and 8 for each of the two numbers; offsets 0, 8 and 16 hold their low
  // bytes.
  EXPECT_EQ(two.size(), 24U);
  EXPECT_EQ(two[0], std::byte{2});
  EXPECT_EQ(two[8], std::byte{1});
  EXPECT_EQ(two[16], std::byte{2});
  EXPECT_EQ(decode_context(two), (SubmitContext{1, 2}));
  std::vector<std::byte> longer = two;
  longer.push_back(std::byte{9});
  EXPECT_EQ(decode_context(longer), (SubmitContext{1, 2}));
  // With 23 bytes left, the count of 2 exceeds the (23 - 8) / 8 = 1 number that fits.
  const std::vector<std::byte> cut(two.begin(), two.end() - 1);
  EXPECT_PANIC(decode_context(cut), "called `Result::unwrap()` on an `Err` value: Io(Kind(UnexpectedEof))");
  // A count beyond the bytes is refused before anything is reserved.
  std::vector<std::byte> huge(8, std::byte{0xff});
  // The count reads as the largest 64-bit value, while no bytes follow it, so the limit is 0.
  EXPECT_PANIC(decode_context(huge), "called `Result::unwrap()` on an `Err` value: Io(Kind(UnexpectedEof))");
}

// Returns the error's text, or an empty string when the request was queued, so the caller can
// compare the outcome as a plain value.
Task<std::string> submit_failure(const Submitter* submitter, std::vector<HostBuffer> inputs) {
  try {
    SubmitContext context{1};
    co_await submitter->submit(std::move(inputs), std::move(context));
  } catch (const RtError& error) {
    co_return error.message();
  }
  co_return "";
}

Task<void> wrong_inputs(FrontQueues* q) {
  Submitter submitter = make_submitter(*q);
  testing::LogLines log(tracing::Level::Info);
  {
    // The buffers are 17 bytes long where the model expects 16, so the length check fails and logs
    // both numbers.
    auto got = co_await submit_failure(&submitter, testing::inputs(17, 3));
    EXPECT_EQ(got, "bad input tensor size");
  }
  EXPECT_EQ(log.containing("buffer len is: 17, and tensor meta buffer size is: 16").size(), 1U);
  log.clear();
  std::vector<HostBuffer> too_few;
  too_few.push_back(HostBuffer::allocate(16));
  {
    auto got = co_await submit_failure(&submitter, std::move(too_few));
    EXPECT_EQ(got, "bad input tensor size");
  }
  // A wrong count is refused before any length is compared, so nothing is logged even though the
  // one buffer has the right size.
  EXPECT_TRUE(log.containing("buffer len is").empty());
  // Neither refused request may have reached the queue.
  EXPECT_FALSE(q->request_rx.ready());
  // Dropping the receiver makes the next send fail. The inputs are valid this time, so the error
  // can come only from the queue.
  q->request_rx.reset();
  {
    auto got = co_await submit_failure(&submitter, testing::inputs());
    EXPECT_EQ(got, "session has been already terminated");
  }
}

TEST(Submitter, RefusesWhatCannotBeQueued) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({});
  executor.block_on(wrong_inputs(&q));
}

// The driver's side: answers every queued request in the order given by
// `order` (indices into the requests taken), with the context as output.
Task<void> answer(FrontQueues* q, std::vector<std::size_t> order) {
  std::vector<InferenceRequest> taken;
  // All requests are taken before the first answer, since an order such as {1, 0} needs the later
  // one first. The task waits until as many requests have come as `order` has entries.
  for (std::size_t i = 0; i < order.size(); ++i) taken.push_back(*co_await q->request_rx.recv());
  for (std::size_t i : order) {
    const std::string out = "out" + std::to_string(i);
    // The request's own tag is handed back unchanged; this is how the context reaches the
    // completion.
    co_await taken[i].output_tx.send(testing::output_event(std::move(taken[i].tag), testing::one_output(7, out)));
  }
}

Task<void> out_of_order(FrontQueues* q) {
  Submitter submitter = make_submitter(*q);
  CompletionQueue queue = make_queue(*q);
  // The second request is answered first, so the first completion must carry context 2 and the
  // text "out1".
  std::vector<std::size_t> order{1, 0};
  // Started before the submits, so that the driver's side takes requests while they are being
  // queued.
  JoinHandle<void> driver = spawn(answer(q, std::move(order)));
  SubmitContext one{1};
  SubmitContext two{2};
  co_await submitter.submit(testing::inputs(), std::move(one));
  co_await submitter.submit(testing::inputs(), std::move(two));
  CompletionItem first = co_await queue.recv();
  CompletionItem second = co_await queue.recv();
  co_await driver;
  EXPECT_TRUE(std::holds_alternative<Completed>(first));
  EXPECT_TRUE(std::holds_alternative<Completed>(second));
  EXPECT_EQ(std::get<Completed>(first).context, (SubmitContext{2}));
  EXPECT_EQ(outputs_text(std::get<Completed>(first)), "out1;");
  EXPECT_EQ(std::get<Completed>(second).context, (SubmitContext{1}));
}

TEST(CompletionQueue, CompletesInFinishingOrderWithEachContext) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({.worker_threads = 2});
  executor.block_on(out_of_order(&q));
}

HostBuffer context_tag(SubmitContext context) { return HostBuffer::copy_from(encode_context(context)); }

TensorBuffers outputs_of(std::vector<std::pair<std::uint32_t, std::string>> pairs) {
  TensorBuffers out;
  for (auto& [tensor, text] : pairs) out.emplace_back(tensor, testing::bytes(text));
  return out;
}

// Request [5]: tensors 5 and 3, then 4: merged with the stored map (3, 5).
// Request [6]: tensor 2 twice before the last event: the later buffer stays.
std::vector<OutputEvent> partial_fixture() {
  std::vector<OutputEvent> events;
  // The final `true` marks an event as partial, with more to come for the same context; an event
  // without it completes the request.
  events.push_back(testing::output_event(context_tag({5}), outputs_of({{5, "t5"}, {3, "t3"}}), true));
  events.push_back(testing::output_event(context_tag({5}), outputs_of({{4, "t4"}})));
  events.push_back(testing::output_event(context_tag({6}), outputs_of({{2, "old"}}), true));
  events.push_back(testing::output_event(context_tag({6}), outputs_of({{2, "new"}}), true));
  // A last event without outputs still completes the request with what was stored before.
  events.push_back(testing::output_event(context_tag({6}), {}));
  return events;
}

Task<void> partial_events(FrontQueues* q) {
  CompletionQueue queue = make_queue(*q);
  std::vector<OutputEvent> events = partial_fixture();
  // All the events are sent before the first `recv`, so the output queue must have room for the
  // five of them.
  for (OutputEvent& event : events) co_await q->output_tx.send(std::move(event));
  // Drops the last sender, as this test makes no submitter that would hold another. Without this,
  // the final calls of `recv` would wait instead of reporting the end.
  q->output_tx.reset();
  CompletionItem merged = co_await queue.recv();
  // The tensors arrived as 5, 3 and 4; the outputs come out in ascending tensor order.
  EXPECT_EQ(outputs_text(std::get<Completed>(merged)), "t3;t4;t5;");
  CompletionItem replaced = co_await queue.recv();
  EXPECT_EQ(std::get<Completed>(replaced).context, (SubmitContext{6}));
  EXPECT_EQ(outputs_text(std::get<Completed>(replaced)), "new;");
  // Completed requests must leave no stored parts behind.
  EXPECT_EQ(queue.partial_requests(), 0U);
  // Every sender gone: the end, and again on the next call.
  {
    CompletionItem got = co_await queue.recv();
    EXPECT_TRUE(std::holds_alternative<QueueEnd>(got));
  }
  {
    CompletionItem got = co_await queue.recv();
    EXPECT_TRUE(std::holds_alternative<QueueEnd>(got));
  }
}

TEST(CompletionQueue, PartialOutputsMergeWithTheLastEvent) {
  FrontQueues q(4, 8);
  Executor executor = Executor::multi_thread({});
  executor.block_on(partial_events(&q));
}

Task<void> error_event(FrontQueues* q) {
  CompletionQueue queue = make_queue(*q);
  // A part of the failing request arrived before its error: it must not leak
  // into a later request that reuses the context.
  OutputEvent part = testing::output_event(context_tag(SubmitContext{9}), testing::one_output(1, "stale"), true);
  co_await q->output_tx.send(std::move(part));
  OutputEvent failure{OutputEvent::Error{context_tag(SubmitContext{9}), DriverError::no_available_device()}};
  co_await q->output_tx.send(std::move(failure));
  OutputEvent done = testing::output_event(context_tag(SubmitContext{9}), testing::one_output(2, "fresh"));
  co_await q->output_tx.send(std::move(done));
  CompletionItem failed = co_await queue.recv();
  // A fatal gtest assertion uses a plain `return`, which a coroutine does not allow, so the
  // failure is recorded and the coroutine left by hand before `std::get` could throw.
  if (!std::holds_alternative<Failed>(failed)) {
    ADD_FAILURE() << "no failure";
    co_return;
  }
  EXPECT_EQ(std::get<Failed>(failed).context, (SubmitContext{9}));
  EXPECT_EQ(std::get<Failed>(failed).error.message(), "runtime error: No available device");
  // The queue goes on with the next event.
  CompletionItem next = co_await queue.recv();
  if (!std::holds_alternative<Completed>(next)) {
    ADD_FAILURE() << "no result";
    co_return;
  }
  Completed& completed = std::get<Completed>(next);
  EXPECT_EQ(completed.context, (SubmitContext{9}));
  // One output means that the "stale" part was discarded together with the failed request.
  EXPECT_EQ(completed.outputs.size(), 1U);
  if (completed.outputs.size() == 1) {
    EXPECT_EQ(testing::text(completed.outputs[0]), "fresh");
  }
}

TEST(CompletionQueue, ErrorEventFailsItsOwnRequest) {
  FrontQueues q;
  Executor executor = Executor::multi_thread({});
  executor.block_on(error_event(&q));
}

Task<void> close_queue(FrontQueues* q, bool signalled) {
  CompletionQueue queue = make_queue(*q);
  // Signalled beforehand, the session counts as ended and `close` returns true; without the signal
  // it has to return false.
  if (signalled) q->signal->signal();
  {
    auto got = co_await queue.close();
    EXPECT_EQ(got, signalled);
  }
  {
    // The notice is expected in both cases, whether or not the session ended.
    auto got = co_await q->shutdown_rx.recv();
    EXPECT_EQ(got, NOTICE_MODEL_CLOSED);
  }
  {
    // The queue reports its end after `close` even though the test still holds a sender.
    CompletionItem got = co_await queue.recv();
    EXPECT_TRUE(std::holds_alternative<QueueEnd>(got));
  }
}

TEST(CompletionQueue, CloseReportsWhetherTheSessionEnded) {
  for (bool signalled : {true, false}) {
    // Fresh queues for each pass, so the signal given in the first cannot carry over into the
    // second.
    FrontQueues q;
    Executor executor = Executor::multi_thread({});
    executor.block_on(close_queue(&q, signalled));
  }
}

}  // namespace
}  // namespace halcyte
