#pragma once
// The debug traces of the quantized 2-D convolutions: per output element a
// slice trace before the sum (where the window lies, every operand pair, the
// bias) and a requantization trace after it. Each is one DEBUG event with a
// single `message` field inside its own DEBUG span "conv_calc", both under
// CONV_TRACE_TARGET. Nothing is formatted unless a layer of the calling
// thread's subscriber takes the event; a convolution asks
// conv_trace_may_be_wanted() once per call, before its loops. Thread-safe:
// events of different threads interleave whole.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "nd/array.hpp"
#include "npu_alu/requant_params.hpp"

namespace halcyte {

inline constexpr std::string_view CONV_TRACE_TARGET = "npu_alu::quantization::convolution";

// Whether a layer would take either event now: the level hint, then the
// callsites' interest and the layers' enabled and skip answers. False under
// a layer registry with nothing registered, and under the profiling layer,
// whose filter takes only its own target.
bool conv_trace_may_be_wanted();

// The grouped convolution's extra line: the group and its input channels.
struct ConvTraceGroup {
  std::uint64_t group = 0;
  std::uint64_t group_depth = 0;
};

// Where one output element's window lies, in input and output.
struct ConvTracePosition {
  std::uint64_t first_row = 0;
  std::uint64_t window_height = 0;
  std::uint64_t first_column = 0;
  std::uint64_t window_width = 0;
  std::uint64_t output_row = 0;
  std::uint64_t output_column = 0;
  std::uint64_t output_channel = 0;
};

// The pair list: window and kernel walked together in row-major order up to
// the shorter one, "(x,w), " in upper-case hexadecimal, a line "\n<k>:\t"
// before every pair k that is a multiple of 32.
std::string conv_pair_list(const nd::ArrayView<std::int32_t>& window, const nd::ArrayView<std::int32_t>& kernel);

// The slice trace's message; without `group` the depthwise form.
std::string conv_slice_message(const ConvRequantParams& params, std::optional<ConvTraceGroup> group,
                               const ConvTracePosition& position, const nd::ArrayView<std::int32_t>& window,
                               const nd::ArrayView<std::int32_t>& kernel, std::int32_t bias);
// The requantization trace's message; `multipliers` and `shifts` hold one
// entry per channel ("index out of bounds: ..." stops otherwise).
std::string conv_requant_message(std::int32_t acc, std::int32_t quantized, std::span<const std::int32_t> multipliers,
                                 std::span<const std::int8_t> shifts, std::uint64_t channel,
                                 const ConvRequantParams& params);

// Emit the two traces when wanted; `kernel` is the channel's kernel with its
// filter zero point already removed.
void trace_conv_slice(const ConvRequantParams& params, std::optional<ConvTraceGroup> group,
                      const ConvTracePosition& position, const nd::ArrayView<std::int32_t>& window,
                      const nd::ArrayView<std::int32_t>& kernel, std::int32_t bias);
void trace_conv_requant(std::int32_t acc, std::int32_t quantized, std::span<const std::int32_t> multipliers,
                        std::span<const std::int8_t> shifts, std::uint64_t channel, const ConvRequantParams& params);

}  // namespace halcyte
