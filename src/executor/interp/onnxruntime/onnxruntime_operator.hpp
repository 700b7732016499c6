#pragma once
// The operator `OnnxRuntime`: a whole ONNX model run on the host through
// ONNX Runtime (ort_api.hpp). An EmbeddedSession is made from the model's
// bytes, once where the executable is prepared (its model is a constant) or
// for one call; the given buffers, with their tensors' shapes, feed the
// session's inputs by position among the inputs that are not overridable
// initializers, read in place; every session output comes back as a new
// buffer with its dimensions as an unlabeled shape.
//
// Errors: OnnxRuntimeError with the library's message (loading, session,
// tensor creation, run, ...); "'x' is not a tensor but ONNX_TYPE_SEQUENCE";
// "<shape> is not compatitble shape with [1, 3]"; "not implemented:
// ONNX_TENSOR_ELEMENT_DATA_TYPE_DOUBLE" for an element type outside float,
// uint8, int8, int32, int64 and bool; and, for what a malformed operator
// gives, a given shape of another rank than the input's, fewer buffers than
// kept inputs, a buffer not a multiple of its element width, a size that
// does not fit 63 bits. A session kept or made for one call gives the same
// results and errors. Every handle is released on every path.
//
// A session allocates through an allocator of its own that counts every
// block against its grant (the operator's plan states it as scratch, so the
// budget and every call's reservation count it) and gives each back to the
// heap as the library frees it, so between calls a kept session holds
// nothing of it. Calls at once on one session share its grant. A model
// that needs more fails with
// ExecutorError "the embedded model's run failed within its <n> B of host
// memory" and the library's message nested. Sessions are made one at a time.
//
// A call's run is held to a time limit derived from `work`, the element
// work its plan states (embedded_work.hpp), at a rate far below any
// machine's (RUN_RATE), plus `base` (RUN_TIME_BASE unless the runtime's
// options set another): one watchdog thread for the process, on the steady
// clock, sets a run's terminate flag when its limit passes from the run's
// start, and the call fails with ExecutorError "OnnxRuntime ended its call:
// the embedded model's run went past the <n> ms its plan allows (<work>
// element operations at 4194304 a second, and <base> ms)", the library's
// message nested. The plan counts what the model declares, so the limit
// binds what it could not count (a loop of a trip count only the run knows,
// or of none), which ends within the base.
//
// The session computes on the CPUs of the thread that makes it: its threads,
// that thread's among them, are as many as the executor's parallel loops
// take there (the arena's, within the process's limit), never more than the
// CPUs that thread or the process may run on, and they wait without
// spinning.
//
// The library's log goes through the tracing core as lines of the owner
// "onnxruntime", nothing of it to standard error by itself: its VERBOSE as
// TRACE, its INFO (a session's steps) as DEBUG, WARNING as WARN, ERROR and
// FATAL as ERROR. The library keeps one environment for the process, made
// at the first session; each session, and each run, asks the library for
// the lines the tracing core takes when it is made.
//
// Thread-safe: a session is immutable once made and runs on many threads
// at once; calls share the library, its environment and its default
// allocator, whose name queries are serialised by one process-wide lock.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "executor/interp/onnxruntime/ort_api.hpp"
#include "npu_ir_common/buffer.hpp"
#include "npu_ir_common/shape.hpp"

namespace halcyte {

struct OnnxRuntimeResult {
  std::vector<Buffer> buffers;
  std::vector<TensorShape> shapes;
};

// Element operations a second: four times and more below the slowest of the
// library's kernels on one core (a cumulative sum, a cubic resize, a
// transform of odd length do about 2^24 of what the plan counts a second;
// most do 2^28 and more), so a loaded or slow machine still runs a real
// model within its limit. The limit is at most a year.
inline constexpr std::uint64_t RUN_RATE = std::uint64_t{1} << 22;
// What a run may take past its work: the library's fixed costs, many times
// over, and what the plan could not count; a loop that would never end holds
// its request about this long.
inline constexpr std::chrono::milliseconds RUN_TIME_BASE{500};

// The time limits of every run in the process, on one thread that sleeps
// until the first deadline it has seen: a run that ends in time costs two
// short holds of its lock, and wakes the thread only when its deadline comes
// before the one the thread sleeps until. Made at the first run, never destroyed (runs may end on other
// threads while the process exits). Thread-safe.
class RunWatchdog {
 public:
  using Clock = std::chrono::steady_clock;
  // A run being watched: its terminate flag is set, once, if it is still
  // watched at its deadline. `options` outlives its watch.
  struct Watch {
    ort::RunOptions* options;
    Clock::time_point deadline;
    bool fired = false;
  };

  static RunWatchdog& process();
  void start(Watch& watch);
  // Whether its flag was set; it is not set after this returns.
  bool stop(Watch& watch);

 private:
  explicit RunWatchdog(const OrtApi& api);
  void watch();

  const OrtApi& api_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::set<std::pair<Clock::time_point, Watch*>> watches_;
  Clock::time_point waking_ = Clock::time_point::max();  // when the thread looks again
};

// A session of one model, its memory held to `grant`. Throws
// OnnxRuntimeError with the library's message when it refuses the model.
class SessionAllocator;

class EmbeddedSession {
 public:
  EmbeddedSession(std::span<const std::byte> model, std::uint64_t grant);
  ~EmbeddedSession();
  EmbeddedSession(const EmbeddedSession&) = delete;
  EmbeddedSession& operator=(const EmbeddedSession&) = delete;

  // One run over `buffers`, held to the limit of `work` and `base`.
  OnnxRuntimeResult run(std::span<const std::reference_wrapper<const Buffer>> buffers,
                        std::span<const std::reference_wrapper<const TensorShape>> shapes, std::uint64_t work,
                        std::chrono::milliseconds base = RUN_TIME_BASE) const;

  // An output laid out before the run, for the library to write into:
  // its dimensions and element code. The call then neither asks the
  // session's allocator for it nor copies it.
  struct PresetOutput {
    std::vector<std::int64_t> dims;
    int code = 0;
  };
  // The same, output i written into a buffer of `presets[i]` where it has
  // one. A run that fails so runs again as `run` does, so that it fails as
  // that does (a result of other sizes than the preset's among them).
  OnnxRuntimeResult run(std::span<const std::reference_wrapper<const Buffer>> buffers,
                        std::span<const std::reference_wrapper<const TensorShape>> shapes, std::uint64_t work,
                        std::chrono::milliseconds base, std::span<const std::optional<PresetOutput>> presets) const;

  std::uint64_t grant() const noexcept { return grant_; }

 private:
  struct Input;
  const OrtApi& api_;
  std::unique_ptr<SessionAllocator> allocator_;  // outlives the session, which allocates through it
  OrtHandle<ort::Session, OrtApi::ReleaseSession> session_;
  std::uint64_t grant_;
  int log_level_;              // the library's severity the session logs at
  std::vector<Input> inputs_;  // the kept ones, in order
  std::vector<std::string> output_names_;
  std::vector<const char*> output_pointers_;
  OrtHandle<ort::MemoryInfo, OrtApi::ReleaseMemoryInfo> memory_;

  // The options of runs that ended of themselves, for the next runs: making
  // them cost a run of a one-node model a tenth of its time. As many as ran
  // at once, up to MOST_SPARE_OPTIONS.
  using RunOptions = OrtHandle<ort::RunOptions, OrtApi::ReleaseRunOptions>;
  static constexpr std::size_t MOST_SPARE_OPTIONS = 64;
  RunOptions spare_run_options() const;
  void keep_run_options(RunOptions options) const;
  mutable std::mutex spare_lock_;
  mutable std::vector<RunOptions> spare_options_;
};

// A session made for this call alone, run once.
OnnxRuntimeResult calculate_onnxruntime_operator(std::span<const std::byte> model,
                                                 std::span<const std::reference_wrapper<const Buffer>> buffers,
                                                 std::span<const std::reference_wrapper<const TensorShape>> shapes,
                                                 std::uint64_t grant, std::uint64_t work,
                                                 std::chrono::milliseconds base = RUN_TIME_BASE);

// The positions of the session's inputs whose names are not names of
// overridable initializers, ascending.
std::vector<std::size_t> onnxruntime_input_positions(const OrtApi& api, const ort::Session* session);

}  // namespace halcyte
