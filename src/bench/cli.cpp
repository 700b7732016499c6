/*
 * Parses the benchmark's command line into a BenchArgs value, or into an exit status with the text
 * to print. parse_cli collects the option values as strings, apart from the verbose flag, and lets
 * validators judge them while CLI11 parses. It converts them only after the parse has succeeded,
 * so the conversions can rely on those checks. parse_cli itself neither prints nor exits;
 * build_cli does both and returns only when there are arguments to run with.
 */
#include "bench/cli.hpp"

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/text.hpp"

namespace halcyte {

namespace {

constexpr std::string_view ABOUT = "halcyte-bench runs a onnx or Halcyte executable with random generated input values";

constexpr std::string_view AFTER_HELP =
    "EXAMPLES: \n"
    "\n"
    "    halcyte-bench ./model.onnx --workload L -n 1000 -b 8 \n"
    "\n"
    "    -> Runs benchmark using model.onnx focused on latency-oriented-workload with 1000 queries and batch size 8. \n"
    "\n"
    "    halcyte-bench ./model.onnx --workload T -n 1000 -b 8 -w 8 -t 8 \n"
    "\n"
    "    -> Runs benchmark using model.onnx focused on throughput-oriented-workload with 1000 queries, batch size 8, 8 "
    "workers and 8 io threads.";

constexpr std::string_view INVALID_UTF8 = "invalid UTF-8 was detected in one or more arguments";

// CLI11 takes an empty string from a validator as acceptance and anything else as the error
// message; the checks below follow the same rule.
std::string check_text(const std::string& text) { return is_valid_utf8(text) ? "" : std::string(INVALID_UTF8); }

std::string check_workload(const std::string& text) {
  // Tested first, so that ill-formed bytes are reported as such and not as an unknown workload.
  if (!is_valid_utf8(text)) return std::string(INVALID_UTF8);
  return parse_workload(text) ? "" : std::string(bench_config_error_message(BenchConfigError::BenchWorkloadError));
}

std::string check_u64(const std::string& text) {
  const auto parsed = parse_u64(text);
  if (const auto* message = std::get_if<std::string_view>(&parsed)) return std::string(*message);
  return "";
}

// Only for text that check_u64 accepts: for any other, parse_u64 returns a message and std::get
// throws.
std::uint64_t to_u64(const std::string& text) { return std::get<std::uint64_t>(parse_u64(text)); }

// Adapts a plain check function to CLI11, whose validators receive the value by mutable reference;
// the checks used here leave it unchanged.
CLI::Validator validator(std::string (*check)(const std::string&)) {
  return CLI::Validator([check](std::string& value) { return check(value); }, "", "");
}

// "/usr/bin/tool" gives "tool"; a path without a slash comes back whole.
std::string program_name(const std::string& path) {
  const auto slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

// Accepts decimal digits with at most one leading "+"; a "-" or a blank counts as an invalid
// digit. The messages are views of string literals, so they stay valid after the call.
std::variant<std::uint64_t, std::string_view> parse_u64(std::string_view text) {
  if (text.empty()) return std::string_view("cannot parse integer from empty string");
  std::string_view digits = text;
  if (digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::string_view("invalid digit found in string");
  std::uint64_t value = 0;
  // Remembered instead of returned at once, so that a bad digit later in an overlong number is
  // still reported as an invalid digit.
  bool overflow = false;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::string_view("invalid digit found in string");
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying whether value * 10 + digit still fits. With 1844674407370955161
    // read so far, a 5 gives exactly UINT64_MAX and passes, while a 6 lowers the bound to
    // 1844674407370955160 and sets the flag.
    if (value > (UINT64_MAX - digit) / 10) overflow = true;
    // May wrap around after an overflow, which is well defined for unsigned numbers; the value is
    // then not returned.
    value = value * 10 + digit;
  }
  if (overflow) return std::string_view("number too large to fit in target type");
  return value;
}

std::variant<BenchArgs, CliExit> parse_cli(const std::vector<std::string>& args) {
  CLI::App app(fmt::format("{} {}\n{}", BENCH_NAME, BENCH_VERSION, ABOUT),
               program_name(args.empty() ? "halcyte-bench" : args.front()));
  app.footer(std::string(AFTER_HELP));
  app.set_help_flag("-h,--help", "Print help information");
  app.set_version_flag("-V,--version", fmt::format("{} {}", BENCH_NAME, BENCH_VERSION), "Print version information");
  app.get_formatter()->column_width(34);

  // An option that is not given keeps the value set here. default_str further down changes only
  // what the help shows, so a new default has to be entered in both places.
  std::string model_path;
  std::string workload = "L";
  std::string compiler_config;
  std::string devices;
  std::string worker_num = "1";
  std::string batch;
  std::string io_thread_num = "1";
  std::string min_duration = "0";
  std::string min_query_count = "1";
  std::string trace_output;
  bool verbose = false;
  std::string bench_result_path;

  // The numeric options: a value name and a default where the help shows one.
  const auto add_number = [&app](const std::string& names, std::string& value, const std::string& help,
                                 const std::string& value_name, const char* default_value) {
    // The value stays text, so that a bad number is refused with the messages of parse_u64 and not
    // with CLI11's own conversion error.
    CLI::Option* option = app.add_option(names, value, help)->type_name(value_name)->check(validator(check_u64));
    // A null pointer means that the help shows no default, as for the batch size.
    if (default_value != nullptr) option->default_str(default_value);
    return option;
  };

  app.add_option("model-path", model_path)->required()->type_name("");
  app.add_option("--workload", workload,
                 "Sets the bench workload which can be either latency-oriented (L) or throughput-oriented (T)")
      ->type_name("<workload>")
      ->default_str("L")
      ->check(validator(check_workload));
  // The option pointer is kept to ask after the parse whether the option was given; the string
  // alone cannot tell an absent option from an empty value. The option belongs to `app`, so the
  // pointer holds as long as `app` does.
  auto* compiler_config_opt = app.add_option("-C,--compiler-config", compiler_config,
                                             "Sets a file path for compiler configuration (YAML format)")
                                  ->type_name("<compiler-config>");
  auto* devices_opt = app.add_option("-d,--devices", devices,
                                     "Designates NPU devices to be used (e.g., \"tavrin(2)*1\" or \"npu0pe0-1\")")
                          ->type_name("<devices>")
                          ->check(validator(check_text));
  add_number("-w,--workers", worker_num, "Sets the number of workers", "<number>", "1");
  auto* batch_opt = add_number("-b,--batch", batch,
                               "Sets the number of batch size, which should be exponents of two. For inputs in ENF "
                               "format, batch size must equal batch sized used for compilation",
                               "<number>", nullptr);
  add_number("-t,--io-threads", io_thread_num, "Sets the number of I/O Threads", "<number>", "1");
  add_number(
      "--duration", min_duration,
      "Sets the minimum test time in seconds. Both min_query_count and min_duration should be met to finish the test",
      "<min-duration>", "0");
  add_number("-n,--queries", min_query_count,
             "Sets the minimum number of test queries. Both min_query_count and min_duration_ms should be met to "
             "finish the test",
             "<min-query-count>", "1");
  auto* trace_opt = app.add_option("-T,--trace-output", trace_output,
                                   "Sets a file path for profiling result (Chrome Trace JSON format)")
                        ->type_name("<trace-output>");
  app.add_flag("-v,--verbose", verbose, "Print verbose log");
  auto* output_opt =
      app.add_option("-o,--output", bench_result_path, "Create json file that has information about the benchmark")
          ->type_name("<bench-result-path>")
          ->check(validator(check_text));

  // Leaves out the program name in front. An empty argument list has none, and begin() + 1 would
  // then step past the end.
  std::vector<std::string> rest(args.empty() ? args.begin() : args.begin() + 1, args.end());
  std::reverse(rest.begin(),
               rest.end());  // CLI11 takes its arguments back to front
  try {
    // CLI11 reports requests for help and version as exceptions derived from ParseError. Their
    // handlers must stand before the general one, or both would end as errors with status 1.
    app.parse(rest);
  } catch (const CLI::CallForHelp&) {
    return CliExit{0, app.help(), ""};
  } catch (const CLI::CallForVersion& e) {
    return CliExit{0, std::string(e.what()) + "\n", ""};
  } catch (const CLI::ParseError& e) {
    return CliExit{1, "", fmt::format("error: {}\n\nFor more information, try '--help'.\n", e.what())};
  }

  BenchArgs out;
  out.model_path = model_path;
  // The dereference relies on check_workload having accepted the text. The default "L" is not run
  // through the validator, so parse_workload has to know it.
  out.workload = *parse_workload(workload);
  if (compiler_config_opt->count() > 0) out.compiler_config = compiler_config;
  if (devices_opt->count() > 0) out.devices = devices;
  out.worker_num = to_u64(worker_num);
  // The test is also needed for the conversion: without the option the text is empty, and to_u64
  // would throw.
  if (batch_opt->count() > 0) out.batch = to_u64(batch);
  out.io_thread_num = to_u64(io_thread_num);
  out.min_duration = to_u64(min_duration);
  out.min_query_count = to_u64(min_query_count);
  if (trace_opt->count() > 0) out.trace_output = trace_output;
  out.verbose = verbose;
  if (output_opt->count() > 0) out.bench_result_path = bench_result_path;
  return out;
}

// Passes argv on whole, with the program name first, as parse_cli expects.
BenchArgs build_cli(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = parse_cli(args);
  // Help, version and errors all end here; one of the two texts is empty in each case, so writing
  // both is harmless.
  if (auto* exit = std::get_if<CliExit>(&parsed)) {
    std::fputs(exit->out.c_str(), stdout);
    std::fputs(exit->err.c_str(), stderr);
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(exit->status);
  }
  // std::exit does not return, so the variant holds BenchArgs at this point.
  return std::get<BenchArgs>(std::move(parsed));
}

}  // namespace halcyte
