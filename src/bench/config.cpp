/*
 * Turns a BenchConfig into what a run needs and refuses values it cannot use. Option text, the
 * compiler file and the numeric limits each have a check that reports by exception, except
 * parse_workload, which returns nullopt. The two load generator configurations are derived by
 * fixed precedence among optional settings, and the debug functions render them through
 * duration_debug. The functions share no mutable state.
 */
#include "bench/config.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "base/text.hpp"
#include "base/yaml_document.hpp"

namespace halcyte {

std::string_view workload_name(BenchWorkload workload) {
  return workload == BenchWorkload::Latency ? "Latency" : "Throughput";
}

std::string_view bench_config_error_message(BenchConfigError error) {
  return error == BenchConfigError::InvaidBatchSize ? "batch size must be a positive integer"
                                                    : "invalid bench mode. please use either latency or throughput.";
}

std::string_view bench_config_error_name(BenchConfigError error) {
  return error == BenchConfigError::InvaidBatchSize ? "InvaidBatchSize" : "BenchWorkloadError";
}

namespace {

// No letter outside ASCII lower-cases into the letters of "latency" or
// "throughput", so ASCII folding decides like full Unicode lower-casing.
std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool is_prefix_of(std::string_view text, std::string_view word) {
  // The length test comes first, so a longer text such as "latencyx" never matches, while an empty
  // text matches every word.
  return text.size() <= word.size() && word.substr(0, text.size()) == text;
}

}  // namespace

std::optional<BenchWorkload> parse_workload(std::string_view text) {
  const std::string lowered = lower_ascii(text);
  // The two words differ in their first letter, so the order matters only for the empty text,
  // which both would accept: it gives Latency. "TH" is lowered to "th" and gives Throughput.
  if (is_prefix_of(lowered, "latency")) return BenchWorkload::Latency;
  if (is_prefix_of(lowered, "throughput")) return BenchWorkload::Throughput;
  return std::nullopt;
}

// The base class is built before kind_, so the message has to use the parameter; reading the
// member there would read it uninitialized.
CompilerConfigError::CompilerConfigError(Kind kind, std::string detail)
    : BenchError(fmt::format("{}({})", kind == Kind::Io ? "Io" : "Yaml", detail)), kind_(kind) {}

CompilerConfig load_compiler_config(const std::filesystem::path& path) {
  std::string text;
  try {
    text = read_file_bounded(path.native());
  } catch (const FileReadError& e) {
    // A nonzero code is an errno value and is reported with the system's text for it. Zero means
    // the reader failed without one, so its own message is reported as InvalidData.
    if (e.os_error() != 0) {
      throw CompilerConfigError(
          CompilerConfigError::Kind::Io,
          fmt::format("Os {{ code: {}, message: {} }}", e.os_error(), debug_str(std::strerror(e.os_error()))));
    }
    throw CompilerConfigError(CompilerConfigError::Kind::Io,
                              fmt::format("Custom {{ kind: InvalidData, error: {} }}", debug_str(e.message())));
  }
  // Checked before parsing, so badly encoded bytes are reported as kind Io, not Yaml.
  if (!is_valid_utf8(text)) {
    throw CompilerConfigError(CompilerConfigError::Kind::Io,
                              "Custom { kind: InvalidData, error: \"stream did not contain valid UTF-8\" }");
  }
  std::optional<YAML::Node> document;
  try {
    document = load_yaml_document(text);
  } catch (const YamlError& e) {
    if (e.kind() == YamlError::Kind::MoreThanOneDocument) {
      throw CompilerConfigError(CompilerConfigError::Kind::Yaml,
                                "deserializing from YAML containing more than one document is not supported");
    }
    throw CompilerConfigError(CompilerConfigError::Kind::Yaml, e.message());
  }
  // Text that holds no document parses without an exception but leaves nothing to return, so it
  // becomes an error here.
  if (!document) throw CompilerConfigError(CompilerConfigError::Kind::Yaml, "EOF while parsing a value");
  return *document;
}

void check_batch_size(const BenchConfig& config) {
  // An absent batch compares unequal to 0 and passes; only an explicit 0 throws.
  if (config.batch == std::uint64_t{0}) {
    throw BenchError(std::string(bench_config_error_message(BenchConfigError::InvaidBatchSize)));
  }
}

void check_run_numbers(const BenchConfig& config) {
  const auto check = [](std::string_view what, std::uint64_t value, std::uint64_t most) {
    if (value == 0) throw BenchError(fmt::format("{} must be a positive integer", what));
    if (value > most) throw BenchError(fmt::format("{} must be at most {}, not {}", what, most, value));
  };
  check("the number of workers (-w, --workers)", config.worker_num, MAX_WORKERS);
  check("the number of I/O threads (-t, --io-threads)", config.io_thread_num, MAX_IO_THREADS);
  // An absent batch counts as 1 here. The limit is inclusive: 1048576 passes and 1048577 is
  // refused.
  if (config.batch_size() > MAX_BATCH_SIZE) {
    throw BenchError(
        fmt::format("the batch size (-b, --batch) must be at most {}, not {}", MAX_BATCH_SIZE, config.batch_size()));
  }
}

std::chrono::nanoseconds seconds_duration(std::uint64_t seconds) {
  // The division rounds down to 9223372036 seconds, the last whole second whose nanoseconds fit in
  // a signed 64-bit count. Without the test below, converting a larger value would overflow.
  constexpr auto MAX_SECONDS = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max() / 1'000'000'000);
  if (seconds > MAX_SECONDS) return std::chrono::nanoseconds::max();
  return std::chrono::seconds(static_cast<std::int64_t>(seconds));
}

ExperimentConfig ExperimentConfig::from_bench_config(const BenchConfig& config) {
  // First match wins: until_fail overrides both counts and the duration, while an absent or false
  // value falls through. An explicit query_count then discards min_query_count and min_duration.
  // Otherwise the minimum is min_query_count, then the query list's length, then 1.
  if (config.until_fail == true) return {true, 0, std::chrono::nanoseconds{0}};
  if (config.query_count) return {false, *config.query_count, std::chrono::nanoseconds{0}};
  return {false, config.min_query_count.value_or(config.query_list_len.value_or(1)),
          config.min_duration.value_or(std::chrono::nanoseconds{0})};
}

std::string ExperimentConfig::debug() const {
  return DebugRecord("ExperimentConfig")
      .field("until_fail", debug_bool(until_fail))
      .field("min_query_count", std::to_string(min_query_count))
      .field("min_duration", duration_debug(min_duration))
      .finish();
}

WorkloadConfig workload_config_from_bench_config(const BenchConfig& config) {
  const auto warmup = config.warmup.value_or(std::chrono::nanoseconds{0});
  const auto fail = [] {
    throw BenchError("only one or none of target-qps, target-ratio or sleep-time-us should be specified");
  };
  // Each branch tests only the settings that earlier branches have not ruled out, which covers
  // every conflicting pair. fail() throws, so the return after it is not reached. With no setting
  // present, warmup is dropped, as NoLimit has no place for it.
  if (config.target_qps) {
    if (config.target_ratio || config.sleep_time) fail();
    return TargetQps{*config.target_qps, warmup};
  }
  if (config.target_ratio) {
    if (config.sleep_time) fail();
    return TargetRatio{*config.target_ratio, warmup};
  }
  if (config.sleep_time) return FixedSleep{*config.sleep_time, warmup};
  return NoLimit{};
}

std::string workload_config_debug(const WorkloadConfig& config) {
  struct Visitor {
    std::string operator()(const NoLimit&) const { return "NoLimit"; }
    std::string operator()(const TargetQps& c) const {
      return debug_tuple("TargetQps", {debug_f64(c.qps), duration_debug(c.warmup)});
    }
    std::string operator()(const TargetRatio& c) const {
      return debug_tuple("TargetRatio", {debug_f64(c.ratio), duration_debug(c.warmup)});
    }
    std::string operator()(const FixedSleep& c) const {
      return debug_tuple("FixedSleep", {duration_debug(c.sleep), duration_debug(c.warmup)});
    }
  };
  // The visitor has one overload per alternative and no catch-all, so a new pacing type will not
  // compile until it is given a text.
  return std::visit(Visitor{}, config);
}

namespace {

// integer part, then the fraction with trailing zeros dropped.
std::string decimal(std::uint64_t whole, std::uint64_t fraction, std::uint64_t fraction_scale, std::string_view unit) {
  std::string out = std::to_string(whole);
  if (fraction != 0) {
    std::string digits;
    // fraction_scale is the place value of the first fractional digit, so leading zeros are kept:
    // fraction 50 at scale 100 yields "050", trimmed to "05".
    for (std::uint64_t scale = fraction_scale; scale > 0; scale /= 10) {
      digits.push_back(static_cast<char>('0' + (fraction / scale) % 10));
    }
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += unit;
  return out;
}

}  // namespace

std::string duration_debug(std::chrono::nanoseconds duration) {
  // Negative durations become 0 before the cast, which would otherwise wrap them to huge values.
  const auto total = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  const std::uint64_t secs = total / 1'000'000'000;
  const std::uint64_t nanos = total % 1'000'000'000;
  // Each scale is a tenth of its unit in the remainder's own units. 1500000000 ns splits into 1
  // and 500000000, giving "1.5s"; 1050 ns splits into 1 and 50, giving "1.05µs".
  if (secs > 0) return decimal(secs, nanos, 100'000'000, "s");
  if (nanos >= 1'000'000) return decimal(nanos / 1'000'000, nanos % 1'000'000, 100'000, "ms");
  if (nanos >= 1'000) return decimal(nanos / 1'000, nanos % 1'000, 100, "\u00b5s");
  return decimal(nanos, 0, 1, "ns");
}

}  // namespace halcyte
