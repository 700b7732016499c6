/*
 * Builds the text of two debug messages about one output element of a quantized convolution, the
 * operands before the sum and the requantized result, and emits each as an event inside a span.
 * Both trace functions pass their formatter as a lambda to emit_in_span, which calls it once the
 * event has been accepted. The static call sites are the only state shared between calls, and the
 * formatters can be called without any tracing.
 */
#include "npu_alu/conv_trace.hpp"

#include <vector>

#include <fmt/format.h>

#include "base/panic.hpp"
#include "tracing/span.hpp"

namespace halcyte {

namespace {

using tracing::Callsite;
using tracing::Kind;
using tracing::Level;
using tracing::Metadata;

// Separate call sites for the two traces, each span bearing the same name.
constinit Callsite SLICE_SPAN{
    Metadata{"conv_calc", CONV_TRACE_TARGET, Level::Debug, Kind::Span, {}, __FILE__, __LINE__}};
constinit Callsite SLICE_EVENT{
    Metadata{"conv slice", CONV_TRACE_TARGET, Level::Debug, Kind::Event, {"message"}, __FILE__, __LINE__}};
constinit Callsite REQUANT_SPAN{
    Metadata{"conv_calc", CONV_TRACE_TARGET, Level::Debug, Kind::Span, {}, __FILE__, __LINE__}};
constinit Callsite REQUANT_EVENT{
    Metadata{"conv requant", CONV_TRACE_TARGET, Level::Debug, Kind::Event, {"message"}, __FILE__, __LINE__}};

// The trailer every message ends with: a comma, a line feed and 28 spaces.
constexpr std::string_view TRAILER = ",\n                            ";

// Hexadecimal needs the two's complement pattern, not a signed number: -1 prints as FFFFFFFF.
std::uint32_t bits(std::int32_t v) { return static_cast<std::uint32_t>(v); }

// Copies the elements in logical order, so that two views with different shapes or strides can be
// paired by one flat index.
std::vector<std::int32_t> row_major(const nd::ArrayView<std::int32_t>& a) {
  std::vector<std::int32_t> out;
  out.reserve(a.len());
  nd::for_each(a, [&out](std::int32_t v) { out.push_back(v); });
  return out;
}

// The message comes as a callable so that a refused event costs no formatting.
template <typename MakeMessage>
void emit_in_span(Callsite& span_site, Callsite& event_site, MakeMessage&& make_message) {
  // The event decides, not the span: without this return a span could be opened with nothing in
  // it.
  if (!tracing::wanted(event_site)) return;
  const tracing::Span span = HALCYTE_SPAN(span_site);
  // Destruction runs in reverse order, so the span is left before it is itself destroyed; the
  // event below is sent while both are alive.
  const auto entered = span.enter();
  if (const auto begin = tracing::begin(event_site)) begin.event_message(make_message());
}

}  // namespace

bool conv_trace_may_be_wanted() { return tracing::wanted(SLICE_EVENT) || tracing::wanted(REQUANT_EVENT); }

std::string conv_pair_list(const nd::ArrayView<std::int32_t>& window, const nd::ArrayView<std::int32_t>& kernel) {
  const std::vector<std::int32_t> xs = row_major(window);
  const std::vector<std::int32_t> ws = row_major(kernel);
  std::string out;
  // Stopping at the shorter list keeps both indices in range; if either view is empty the result
  // is an empty string.
  for (std::size_t k = 0; k < std::min(xs.size(), ws.size()); ++k) {
    // Pair 0 also starts a line, so 33 pairs give two lines, headed 0 and 32.
    if (k % 32 == 0) fmt::format_to(std::back_inserter(out), "\n{}:\t", k);
    fmt::format_to(std::back_inserter(out), "({:X},{:X}), ", bits(xs[k]), bits(ws[k]));
  }
  return out;
}

std::string conv_slice_message(const ConvRequantParams& params, std::optional<ConvTraceGroup> group,
                               const ConvTracePosition& p, const nd::ArrayView<std::int32_t>& window,
                               const nd::ArrayView<std::int32_t>& kernel, std::int32_t bias) {
  std::string out = fmt::format("\nslice:  NxHP[{}],\n", params.setting);
  // Without a group the whole line is left out, not printed empty.
  if (group) fmt::format_to(std::back_inserter(out), "common: G[{}], |C|={},\n", group->group, group->group_depth);
  // A window is printed as start and extent: first row 2 and height 3 give H[2.._+3]. The bias is
  // in hexadecimal like the pairs.
  fmt::format_to(std::back_inserter(out),
                 "input:  H[{}.._+{}]W[{}.._+{}],\noutput: H[{}]W[{}]C[{}],\ninput_slice X weight_slice: {},\nbias: "
                 "{:X}{}",
                 p.first_row, p.window_height, p.first_column, p.window_width, p.output_row, p.output_column,
                 p.output_channel, conv_pair_list(window, kernel), bits(bias), TRAILER);
  return out;
}

std::string conv_requant_message(std::int32_t acc, std::int32_t quantized, std::span<const std::int32_t> multipliers,
                                 std::span<const std::int8_t> shifts, std::uint64_t channel,
                                 const ConvRequantParams& params) {
  // Indexing a span is unchecked, so the channel is tested against each table separately before
  // the format call reads them.
  if (channel >= multipliers.size()) [[unlikely]]
    panic_index_out_of_bounds(multipliers.size(), channel);
  if (channel >= shifts.size()) [[unlikely]]
    panic_index_out_of_bounds(shifts.size(), channel);
  return fmt::format("\nacc: {},\nquantized: {} (multiplier({}), left_shift({}), output_offset({})){}", acc, quantized,
                     multipliers[channel], static_cast<int>(shifts[channel]), params.output_zero_point, TRAILER);
}

void trace_conv_slice(const ConvRequantParams& params, std::optional<ConvTraceGroup> group,
                      const ConvTracePosition& position, const nd::ArrayView<std::int32_t>& window,
                      const nd::ArrayView<std::int32_t>& kernel, std::int32_t bias) {
  // Capturing by reference is enough because emit_in_span runs the lambda before it returns.
  emit_in_span(SLICE_SPAN, SLICE_EVENT,
               [&] { return conv_slice_message(params, group, position, window, kernel, bias); });
}

void trace_conv_requant(std::int32_t acc, std::int32_t quantized, std::span<const std::int32_t> multipliers,
                        std::span<const std::int8_t> shifts, std::uint64_t channel, const ConvRequantParams& params) {
  emit_in_span(REQUANT_SPAN, REQUANT_EVENT,
               [&] { return conv_requant_message(acc, quantized, multipliers, shifts, channel, params); });
}

}  // namespace halcyte
