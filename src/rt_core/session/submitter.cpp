/*
 * Turns a caller's buffers and context into a queued request. The context is encoded as bytes and
 * travels as the request's tag, which `decode_context` turns back into numbers on the receiving
 * side. Inputs are checked before anything is queued.
 */
#include "rt_core/session/submitter.hpp"

#include "base/panic.hpp"
#include "telemetry/vocabulary.hpp"

namespace halcyte {

namespace {

void put_u64(std::vector<std::byte>& out, std::uint64_t value) {
  // Lowest byte first: 258 is written as 2, 1 and six zeros.
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::byte>(value >> (8 * i)));
}

std::uint64_t get_u64(std::span<const std::byte> bytes, std::size_t at) {
  if (bytes.size() < at + 8) panic_unwrap_err("Io(Kind(UnexpectedEof))");
  std::uint64_t value = 0;
  // Goes from the highest byte down, so that each shift makes room for the next lower one.
  for (int i = 7; i >= 0; --i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
  return value;
}

}  // namespace

std::vector<std::byte> encode_context(const SubmitContext& context) {
  std::vector<std::byte> out;
  out.reserve(8 * (context.size() + 1));
  put_u64(out, context.size());
  for (std::uint64_t number : context) put_u64(out, number);
  return out;
}

SubmitContext decode_context(std::span<const std::byte> bytes) {
  // Reading the count proves that 8 bytes are present, so the subtraction below cannot wrap. For
  // 23 bytes the limit is (23 - 8) / 8 = 1, and a count of 2 panics.
  const std::uint64_t count = get_u64(bytes, 0);
  // The count is outside input as far as this decoder knows: check it
  // against the bytes before reserving anything.
  if (count > (bytes.size() - 8) / 8) panic_unwrap_err("Io(Kind(UnexpectedEof))");
  SubmitContext context;
  context.reserve(count);
  for (std::uint64_t i = 0; i < count; ++i) context.push_back(get_u64(bytes, 8 + 8 * i));
  return context;
}

// The graph is needed only during construction: the metadata and the sizes are kept, not the graph
// pointer. A model index outside the graph panics here, not at the first submit.
Submitter::Submitter(Sender<InferenceRequest> request_tx, Sender<OutputEvent> output_tx,
                     std::shared_ptr<const TaskGraph> task_graph,
                     std::shared_ptr<const ShutdownSignal> terminated_signal, SessionId sess_id,
                     std::uint64_t model_index)
    : request_tx_(std::move(request_tx)),
      output_tx_(std::move(output_tx)),
      model_(model_metadata(*task_graph, model_index)),
      terminated_signal_(std::move(terminated_signal)),
      input_sizes_(model_input_sizes(*task_graph, model_index)),
      sess_id_(sess_id),
      model_index_(model_index) {}

Task<void> Submitter::submit(std::vector<HostBuffer> inputs, SubmitContext context) const {
  tracing::Span span = HALCYTE_PROFILE_SPAN(telemetry::ProfileSpan::Submit);
  TensorBuffers accepted = check_input_sizes(std::move(inputs), input_sizes_, true);
  const std::vector<std::byte> encoded = encode_context(context);
  InferenceRequest request{HostBuffer::copy_from(encoded), std::move(accepted), output_tx_, std::nullopt, model_index_};
  // A failed send means that the receiving end is gone, which the caller sees as the session's
  // end.
  if (!co_await request_tx_.send(std::move(request))) throw RtError::plain(RtError::Kind::SessionTerminated);
}

}  // namespace halcyte
