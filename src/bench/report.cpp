/*
 * Turns the statistics of a finished run into figures, and those into a text or a JSON report.
 * BenchResult::from takes over the BenchStats and derives the query count, the rate and the
 * latency figures, which print_report lays out as text. For JSON, collect_environment first adds
 * the revision, versions and model digest, then write_bench_report_json serialises the lot. The
 * inference phase must have ended and the elapsed times must be recorded before BenchResult::from
 * is called, because it reads both. A shell that cannot start throws, whereas an unreadable model
 * file only leaves its digest empty.
 */
#include "bench/report.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include "base/panic.hpp"
#include "base/text.hpp"

// Handed to posix_spawn so that the shell inherits this process's environment, including the PATH
// it needs to find git and apt.
extern char** environ;

namespace halcyte {

namespace {

// Paired by index with PERCENTILE_KEYS, so both arrays must change together. The report functions
// look the keys up with at(), which throws for a key that is not in the map.
constexpr std::array<double, 4> PERCENTILES = {50.0, 95.0, 99.0, 99.9};
constexpr std::array<const char*, 4> PERCENTILE_KEYS = {"50", "95", "99", "99.9"};

std::string us(u128 value) { return u128_text(value) + " us"; }

std::string qps_text(double qps) { return fmt::format("{:.2f}/s", qps); }

}  // namespace

LatencyStats LatencyStats::from(std::vector<u128> latencies) {
  LatencyStats out;
  const std::size_t n = latencies.size();
  // Filled before the early return, so that an empty run still has each key the reports look up.
  for (const char* key : PERCENTILE_KEYS) out.percentiles[key] = 0;
  if (n == 0) return out;
  std::sort(latencies.begin(), latencies.end());
  for (std::size_t i = 0; i < PERCENTILES.size(); ++i) {
    // With 10 latencies the 95th percentile gives ceil(9.5) = 10, which is past the last index, so
    // the fallback below picks the largest latency.
    const double position = std::ceil(PERCENTILES[i] / 100.0 * static_cast<double>(n));
    // Saturating conversion; position is never negative or NaN here.
    const auto index = position >= 18446744073709551616.0 ? UINT64_MAX : static_cast<std::uint64_t>(position);
    out.percentiles[PERCENTILE_KEYS[i]] = index < n ? latencies[index] : latencies.back();
  }
  out.min = latencies.front();
  out.max = latencies.back();
  u128 sum = 0;
  for (const u128 v : latencies) sum += v;
  // Integer division drops the fraction: latencies of 1 and 2 give a mean of 1. The 128-bit sum
  // leaves ample room for adding up many values.
  out.mean = sum / n;
  return out;
}

BenchResult BenchResult::from(BenchStats stats) {
  // The parameter is moved from here, so everything below has to read result.stats instead.
  BenchResult result{{}, 0, 0.0, std::move(stats)};
  const std::uint64_t entries = result.stats.elapsed_times().size();
  // The map holds one entry per distinct key, so two requests sharing a key would also make the
  // counts differ and panic here.
  check_eq(result.stats.completed_request_count(), entries);
  // Each entry is a whole request: 10 requests with a batch size of 8 count as 80 queries.
  result.total_queries = entries * result.stats.batch_size();
  result.latency_stats = LatencyStats::from(result.stats.latencies_in_micros());
  // Over the exact run time: whole milliseconds would make a short run's
  // rate infinite or several times too high. An empty run has no rate
  // rather than 0 / 0.
  const auto seconds = std::chrono::duration<double>(result.effective_run_time()).count();
  result.qps = result.total_queries == 0 ? 0.0 : static_cast<double>(result.total_queries) / seconds;
  return result;
}

std::chrono::nanoseconds BenchResult::effective_run_time() const {
  // Two tasks add wasted time in parallel, so the sum can pass the phase.
  return std::max(stats.total_inference_time() - stats.wasted_time(), std::chrono::nanoseconds{0});
}

std::string print_latency_stats(const LatencyStats& stats) {
  return fmt::format(
      "\nPer-query latency:\nMin latency (us)    : {}\nMax latency (us)    : {}\nMean latency (us)   : {}\n50th "
      "percentile (us): {}\n95th percentile (us): {}\n99th percentile (us): {}\n99.9th percentile (us): {}",
      u128_text(stats.min), u128_text(stats.max), u128_text(stats.mean), u128_text(stats.percentiles.at("50")),
      u128_text(stats.percentiles.at("95")), u128_text(stats.percentiles.at("99")),
      u128_text(stats.percentiles.at("99.9")));
}

std::string print_report(const BenchResult& result) {
  const std::string rule(70, '=');
  const std::string queries =
      fmt::format("{} queries executed with batch size {}", result.total_queries, result.stats.batch_size());
  const std::string qps = "QPS(Throughput): " + qps_text(result.qps);
  std::string out;
  if (result.stats.workload() == BenchWorkload::Latency) {
    out = fmt::format(
        "{}\nThis benchmark was executed with latency-workload which prioritizes latency of individual queries over "
        "throughput.\n{}\nLatency stats are as follows\n{}\n{}",
        rule, queries, qps, print_latency_stats(result.latency_stats));
  } else {
    out = fmt::format(
        "{}\nThis benchmark was executed with throughput-workload which prioritizes throughput over latency of "
        "individual queries.\n{}\n{}\nLatency stats are as follows\n{}\nIncreasing number of workers and io_threads "
        "will increase throughout",
        rule, queries, qps, print_latency_stats(result.latency_stats));
  }
  // The line appears only when something failed, so a run without failures keeps the plain report.
  if (const std::uint64_t failed = result.stats.failed_request_count(); failed > 0) {
    out += fmt::format("\nFailed requests: {}", failed);
  }
  return out;
}

namespace {

// Unicode white space as UTF-8: the ASCII ones and the multi-byte spaces.
std::size_t whitespace_at(std::string_view text, std::size_t i) {
  // Needs i to be inside the text. The result is the length in bytes of the white space character
  // starting at i, or 0 when there is none.
  const auto c = static_cast<unsigned char>(text[i]);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
  static constexpr std::string_view MULTI[] = {"\u0085", "\u00a0", "\u1680", "\u2000", "\u2001", "\u2002", "\u2003",
                                               "\u2004", "\u2005", "\u2006", "\u2007", "\u2008", "\u2009", "\u200a",
                                               "\u2028", "\u2029", "\u202f", "\u205f", "\u3000"};
  for (const std::string_view space : MULTI) {
    // Near the end of the text substr returns a shorter piece, which cannot equal the full
    // sequence, so nothing is read past the end.
    if (text.substr(i, space.size()) == space) return space.size();
  }
  return 0;
}

std::size_t whitespace_before(std::string_view text, std::size_t end) {
  // UTF-8 cannot be decoded backwards directly, so each possible start is tried, up to the three
  // bytes of the longest space. The match must end exactly at `end`: for a trailing U+3000 (bytes
  // e3 80 80), lengths 1 and 2 hit continuation bytes and fail, and length 3 matches.
  for (std::size_t len = 1; len <= std::min<std::size_t>(3, end); ++len) {
    if (whitespace_at(text, end - len) == len) return len;
  }
  return 0;
}

std::string trim_unicode(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    const std::size_t len = whitespace_at(text, begin);
    if (len == 0) break;
    begin += len;
  }
  std::size_t end = text.size();
  // Stopping at begin makes a text of nothing but white space come out empty.
  while (end > begin) {
    const std::size_t len = whitespace_before(text, end);
    if (len == 0) break;
    end -= len;
  }
  return std::string(text.substr(begin, end - begin));
}

}  // namespace

std::string run_shell(const std::string& command) {
  int out_pipe[2];
  // Close-on-exec keeps both pipe ends out of the shell. The copy that dup2 puts on descriptor 1
  // does not carry the flag and stays open there.
  if (::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw BenchError(fmt::format("failed to run {}: {}", command, std::strerror(errno)));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  const std::string shell = "/bin/sh";
  const std::string dash_c = "-c";
  // The command is a single argument, so the shell itself parses any pipe in it, as the apt query
  // in collect_environment needs. The casts only satisfy the char* signature.
  char* argv[] = {const_cast<char*>(shell.c_str()), const_cast<char*>(dash_c.c_str()),
                  const_cast<char*>(command.c_str()), nullptr};
  pid_t pid = 0;
  const int spawned = ::posix_spawn(&pid, shell.c_str(), &actions, nullptr, argv, environ);
  // The parent must also give up its write end after this; while it stayed open, the read loop
  // would never see end of file.
  posix_spawn_file_actions_destroy(&actions);
  ::close(out_pipe[1]);
  if (spawned != 0) {
    ::close(out_pipe[0]);
    // posix_spawn returns the error number rather than setting errno, hence strerror(spawned).
    throw BenchError(fmt::format("failed to run {}: {}", command, std::strerror(spawned)));
  }
  std::string output;
  std::array<char, 4096> chunk{};
  for (;;) {
    // The pipe is drained before waiting for the child. In the other order, a child that filled
    // the pipe would block on its write while this process blocked in waitpid.
    const ssize_t n = ::read(out_pipe[0], chunk.data(), chunk.size());
    if (n > 0) {
      output.append(chunk.data(), static_cast<std::size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(out_pipe[0]);
  int status = 0;
  // Reaps the child so that it does not stay behind as a zombie; a wait interrupted by a signal is
  // repeated.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!is_valid_utf8(output)) throw BenchError(fmt::format("the output of {} is not valid UTF-8", command));
  return trim_unicode(output);
}

std::string format_compiler_version(const CompilerVersion& version) {
  return fmt::format("{} (rev: {} built_at: {})", version.version, version.git_revision, version.build_time);
}

std::string md5_line(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  // The smart pointer frees the context on each of the return paths below.
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) return "";
  std::array<char, 1 << 16> chunk{};
  while (in) {
    in.read(chunk.data(), chunk.size());
    // The last read usually comes up short and sets the fail state, yet its bytes still count, so
    // gcount is used and not the stream state. A file of 70000 bytes arrives as 65536 and then
    // 4464.
    if (in.gcount() > 0) EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  }
  // Reaching end of file also ends the loop; only bad() tells a real read error apart from it.
  if (in.bad()) return "";
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return "";
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex + "  " + path.native();
}

BenchReport collect_environment(BenchResult result, const std::filesystem::path& model_path,
                                RuntimeProvider& provider) {
  BenchReport report;
  // Since run_shell ignores the exit status, a failing git leaves whatever it wrote to standard
  // output, possibly an empty string, and the report is still made.
  report.git_revision = run_shell("git rev-parse --short HEAD");
  // A provider that throws here ends the whole collection, and no report is returned.
  report.compiler_version = format_compiler_version(provider.compiler_version());
  // grep keeps the whole matching line, so the value includes its label and not just the number.
  report.hal_version = run_shell("apt show halcyte-libhal-tavrin | grep Version");
  ResultSummary& summary = report.result;
  summary.mode = std::string(workload_name(result.stats.workload()));
  // Nanoseconds are cut to whole microseconds for display: 1999 ns becomes "1 us". The rate was
  // already computed from the exact time.
  summary.total_run_time = fmt::format("{} us", result.effective_run_time().count() / 1000);
  summary.total_num_queries = result.total_queries;
  summary.batch_size = result.stats.batch_size();
  summary.qps = qps_text(result.qps);
  const LatencyStats& latency = result.latency_stats;
  summary.latency_stats = {{"min", us(latency.min)},
                           {"max", us(latency.max)},
                           {"mean", us(latency.mean)},
                           {"50th percentile", us(latency.percentiles.at("50"))},
                           {"95th percentile", us(latency.percentiles.at("95"))},
                           {"99th percentile", us(latency.percentiles.at("99"))},
                           {"99.9th percentile", us(latency.percentiles.at("99.9"))}};
  summary.failed_requests = result.stats.failed_request_count();
  report.model_data = {model_path.native(), md5_line(model_path)};
  return report;
}

std::string write_bench_report_json(const BenchReport& report) {
  using Json = nlohmann::ordered_json;
  // The ordered JSON type keeps insertion order, so the order of the assignments here is the order
  // of the keys in the output.
  Json latency = Json::object();
  for (const auto& [key, value] : report.result.latency_stats) latency[key] = value;
  Json result = Json::object();
  result["mode"] = report.result.mode;
  result["total run time"] = report.result.total_run_time;
  result["total num queries"] = report.result.total_num_queries;
  result["batch size"] = report.result.batch_size;
  result["qps"] = report.result.qps;
  result["latency stats"] = std::move(latency);
  // Present only when requests failed, so readers of the report must treat a missing key as zero.
  if (report.result.failed_requests > 0) result["failed requests"] = report.result.failed_requests;
  Json root = Json::object();
  root["model_data"] = Json{{"path", report.model_data.path}, {"md5", report.model_data.md5}};
  root["compiler_version"] = report.compiler_version;
  root["hal_version"] = report.hal_version;
  root["git_revision"] = report.git_revision;
  root["result"] = std::move(result);
  // A model path that is not UTF-8 still makes a valid report.
  std::string out;
  out.reserve(128);
  // An indent of -1 selects the compact single-line form.
  out = root.dump(-1, ' ', false, Json::error_handler_t::replace);
  return out;
}

}  // namespace halcyte
