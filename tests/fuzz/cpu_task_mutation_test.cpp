// A seeded, bounded mutation test of CPU tasks: executables of CPU tasks,
// whose operators and tensors come from the executor's tests (sound
// instances of the common kinds, a few chains of them, every kind built
// from its defaults, and forms that once ran without bound or grew), are
// changed: every field of the sound instances at each of its edge values in
// turn (paddings near 2^64, extents, the sizes of a shape carried in a
// field), every axis of their tensors grown to a few hundred KiB (filter
// and window extents, a constant the operator works in place on) and the
// axes each operand broadcasts over grown together; each form's quantity at
// each of its values (cpu_task_seeds.hpp: a transposed convolution's kernel
// widened to 65536 taps of edge bytes, strides of 0 over 2^28 and 2^40
// positions, a sub-graph's own intermediates past a run's share, an
// embedded Loop's trip count up to 10^12); then at random one field, one
// tensor (shape, labels, sizes, element type, a constant's data, a view of
// it whose axis spans far more than it stores at a stride of 0) or a few
// payload bytes at a time. Each mutant goes through what a registration
// does (decode, checks, task graph), and then each CPU task runs through
// the runtime's CPU executor on generated inputs of the sizes the
// executable declares. The embedded models' forms need ONNX Runtime's
// library: without it they are left out, unless HALCYTE_REQUIRE_ONNXRUNTIME
// is 1, which fails the test.
//
// A mutant must load and run or be answered with an Error, in a time that
// its seed's, measured first on this machine, and its declared tensors (a
// sub-graph's own among them) justify, and a heap those tensors justify. A
// stop (other than the specified ones: the unimplemented operators' "not
// yet implemented: <operator>", the operators that need ATen, and an arm's
// "not implemented" / "not yet implemented" of a case it does not compute),
// a foreign exception, a sanitizer report, a signal, a case past its time
// or memory, an answer slower or a heap peak larger than its declared bytes
// allow, a host-only input past the bound, or an embedded model's run that
// its time limit ends where its plan counts the whole run is a finding (a
// run only that limit ends may hold its request a little longer). The cases
// run in child processes (forked_cases.hpp), so a finding that ends the
// process ends one child only.
//
// A finding may be listed in KNOWN_FINDINGS while its fix is open; any other
// fails the test. The list is empty: every finding met so far is fixed.

#include <cxxabi.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <typeinfo>
#include <vector>

#include "base/checked.hpp"
#include "base/panic.hpp"
#include "executor/interp/onnxruntime/ort_api.hpp"
#include "npu_config/config.hpp"
#include "npu_ir/container.hpp"
#include "npu_ir/wire.hpp"
#include "npu_ir_common/shape_labeled.hpp"
#include "npu_ir_common/shape_lowered.hpp"
#include "npu_ir_common/shape_strided.hpp"
#include "npu_ir_common/shape_tagged.hpp"
#include "rt_core/graph/task_graph.hpp"
#include "sim/compiler_bridge/stand_in_compiler.hpp"
#include "tests/common/compiler_like.hpp"
#include "tests/fuzz/cpu_task_seeds.hpp"
#include "tests/fuzz/element_types.hpp"
#include "tests/fuzz/forked_cases.hpp"
#include "tests/fuzz/operator_fields.hpp"
#include "tests/fuzz/registration.hpp"

#if defined(__SANITIZE_ADDRESS__)
// An allocation past the bound is reported where it is asked for, ending the
// case's child, instead of being made.
extern "C" const char* __asan_default_options() { return "max_allocation_size_mb=1024"; }
#endif

namespace halcyte {
namespace {

using testing::CaseOutcome;
using testing::CpuTaskSeed;

constexpr std::uint64_t SEED = 0xc0de'2026'0067;
// After the seeds, the sweep of their edges and their grown tensors.
constexpr std::uint64_t RANDOM_MUTANTS = 15000;
constexpr unsigned WORKERS = 2;
// The watchdog's least time for a case: past it (and past twice what a case
// of its seed grown by one tensor may take, on this machine) a case is work
// the file declares without bound.
constexpr auto CASE_TIME = std::chrono::seconds(2);
constexpr std::uint64_t CASE_MEMORY = std::uint64_t{1} << 30;
// A small device: the slot, and so every NPU tensor and graph output, is at
// most its DRAM.
constexpr std::uint64_t DEVICE_DRAM = std::uint64_t{64} << 20;
// The largest input a case generates: the cases are sized for small tensors.
constexpr std::uint64_t HOST_INPUT_BOUND = std::uint64_t{4} << 20;
// A mutant's time is held to what this machine measured in the same run,
// before the mutants: each seed runs SEED_RUNS times, and a mutant may take
// SEED_MULTIPLE times its seed's least time, TIME_FLOOR more (what a busy
// machine's scheduling adds to any case), and for each byte it declares past
// its seed's PER_BYTE_MULTIPLE times what a byte of an element-wise probe
// took (its inputs generated, copied in, computed and copied out; a grown
// kind's byte costs up to about 50 of those), at least TIME_NS_PER_BYTE_FLOOR.
// A mutant ten times slower than its seed (one of 25 ms or more) for the
// bytes it declares is past that; a case past its time is run once more
// before it counts.
constexpr int SEED_RUNS = 3;
constexpr int SEED_MULTIPLE = 4;
constexpr auto TIME_FLOOR = std::chrono::milliseconds(150);
constexpr double PER_BYTE_MULTIPLE = 150;
constexpr double TIME_NS_PER_BYTE_FLOOR = 2000;
// What a case may hold for the tensors it declares: registration, the
// graph's buffers, its inputs, the executor's work and the copied results.
// Under the sanitizers a case of small tensors holds at most about 4 MB of
// heap, and a grown one at most about 21 bytes of heap a byte.
constexpr std::uint64_t HEAP_BASE = std::uint64_t{64} << 20;
constexpr std::uint64_t HEAP_PER_BYTE = 64;
// A grown tensor's size: enough that a cost per element shows.
constexpr std::uint64_t GROWN_BYTES = std::uint64_t{256} << 10;
// How much longer than its declared bytes justify a request may wait for
// the error of an embedded model's run that only its time limit ends (a
// loop of the trip count the run gives): what a user is held by a run that
// would never end of itself. Every other embedded run the plan counts, so
// that limit ending one is a finding.
constexpr auto EMBEDDED_HOLD = std::chrono::milliseconds(1000);
// How the operator's error begins when its time limit ended the run.
constexpr std::string_view TIME_LIMIT_END = "OnnxRuntime ended its call";

// The verdicts a case may end with; every other is a finding.
bool is_answer(const std::string& verdict) {
  return verdict == "ok" || verdict == "refused" || verdict == "error" || verdict == "unimplemented" ||
         verdict == "unsupported" || verdict == "large" || verdict == "skipped";
}

std::uint64_t machine_memory() {
  return static_cast<std::uint64_t>(::sysconf(_SC_PHYS_PAGES)) * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// Open findings: the operator kinds they are met with (separated by blanks;
// empty for any kind), a fragment of "<verdict>: <message>" and one of the
// place (a file, no line: lines move), and what is at fault. A finding that
// ends the process has one form under the sanitizers and another without.
enum class Form : std::uint8_t {
  Any,
  Sanitized,  // under the sanitizers only
  Plain,      // without them only
  Slow,       // when a case runs slowly enough to meet the time limit
};
struct KnownFinding {
  const char* kinds;
  const char* message;
  const char* site;
  const char* cause;
  Form form = Form::Any;
};

#if defined(__SANITIZE_ADDRESS__)
constexpr Form BUILD_FORM = Form::Sanitized;
#else
constexpr Form BUILD_FORM = Form::Plain;
#endif
const std::vector<KnownFinding> KNOWN_FINDINGS = {};

bool has_word(std::string_view words, std::string_view word) {
  while (!words.empty()) {
    const std::size_t blank = words.find(' ');
    if (words.substr(0, blank) == word) return true;
    if (blank == std::string_view::npos) break;
    words.remove_prefix(blank + 1);
  }
  return false;
}

const KnownFinding* known(const std::string& kind, const std::string& finding) {
  for (const KnownFinding& entry : KNOWN_FINDINGS)
    if ((entry.kinds[0] == '\0' || has_word(entry.kinds, kind)) && finding.find(entry.message) != std::string::npos &&
        finding.find(entry.site) != std::string::npos)
      return &entry;
  return nullptr;
}

Config small_device() {
  Config config = tavrin_config();
  config.size_dram = DEVICE_DRAM;
  return config;
}

// ---- Mutants -----------------------------------------------------------------

struct Mutant {
  std::size_t seed = 0;
  std::string change;  // what was changed, "<what> = <value>"
  std::string key;     // the changed place without its value
  std::vector<std::uint8_t> container;
  // The bytes its sub-graphs' own tensors declare, which no task lists.
  std::uint64_t inner_bytes = 0;
  // How many times its seed's work it is written to do where its tensors
  // do not say (a loop's trips stretched).
  std::uint64_t work_multiple = 1;
};

// The operator's tensors, the first of them for a tensor change.
std::vector<TensorIndex> operator_tensors(const Executable& exe) {
  std::vector<TensorIndex> out;
  for (const Operator& op : exe.low_level_ir.external_operators) {
    for (TensorIndex t : op.option.inputs()) out.push_back(t);
    for (TensorIndex t : op.option.outputs()) out.push_back(t);
  }
  std::sort(out.begin(), out.end(), [](TensorIndex a, TensorIndex b) { return a.inner < b.inner; });
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// One size, label or kind of a tensor's shape changed.
std::string mutate_shape(TensorShape& shape, std::mt19937_64& random) {
  const std::uint64_t value = testing::edge_number(random);
  AxisSizeMap* map = nullptr;
  if (auto* labeled = shape.get_if<LabeledShape>()) map = &labeled->axis_size_map;
  if (auto* lowered = shape.get_if<LoweredActivationShape>()) {
    if (random() % 2 == 0) {
      if (random() % 2) {
        lowered->last_dim_alignment = value;
        return fmt::format("last_dim_alignment = {}", value);
      }
      lowered->partition_ndim = value;
      return fmt::format("partition_ndim = {}", value);
    }
    map = &lowered->axis_size_map;
  }
  if (map != nullptr && map->len() > 0) {
    const std::size_t axis = random() % map->len();
    switch (random() % 4) {
      case 0: {
        const AxisLabel label = ALL_AXIS_LABELS[random() % ALL_AXIS_LABELS.size()];
        std::vector<AxisSizeEntry> entries(map->entries().begin(), map->entries().end());
        entries[axis].label = label;
        *map = AxisSizeMap::from_pairs(entries);
        return fmt::format("label of axis {} = {}", axis, label.short_name());
      }
      case 1: {
        const nd::Shape sizes = map->sizes();
        shape = TensorShape(UnlabeledShape{sizes});
        return "unlabelled, same sizes";
      }
      default: map->entries_mut()[axis].size = value; return fmt::format("size of axis {} = {}", axis, value);
    }
  }
  if (auto* unlabeled = shape.get_if<UnlabeledShape>()) {
    std::vector<std::uint64_t> sizes(unlabeled->sizes.begin(), unlabeled->sizes.end());
    switch (random() % 4) {
      case 0:
        sizes.push_back(value);
        unlabeled->sizes = nd::Shape(sizes);
        return fmt::format("an axis of {} more", value);
      case 1:
        if (sizes.size() == 4) {
          shape = TensorShape(LabeledShape::nhwc(sizes[0], sizes[1], sizes[2], sizes[3]));
          return "labelled N, H, W, C";
        }
        [[fallthrough]];
      default:
        if (sizes.empty()) return "no change";
        sizes[random() % sizes.size()] = value;
        unlabeled->sizes = nd::Shape(sizes);
        return fmt::format("an axis size = {}", value);
    }
  }
  if (auto* tagged = shape.get_if<TaggedShape>()) {
    if (tagged->ndim() == 0) return "no change";
    tagged->axes_mut()[random() % tagged->ndim()].size = value;
    return fmt::format("a tagged axis size = {}", value);
  }
  return "no change";
}

// A shape declared as a view of its sizes whose one axis spans far more
// positions than it stores, at a stride of 0; "" for a shape that is no
// plain layout of its sizes.
std::string stride_0_view(TensorShape& shape, std::mt19937_64& random) {
  StridedShape view;
  if (const auto* labeled = shape.get_if<LabeledShape>()) {
    view = StridedShape::from_labeled(*labeled);
  } else if (const auto* plain = shape.get_if<UnlabeledShape>()) {
    view = StridedShape::from_unlabeled(*plain);
  } else if (const auto* tagged = shape.get_if<TaggedShape>()) {
    view = StridedShape::from_tagged_shape(*tagged);
  } else {
    return "";
  }
  if (view.axes.empty()) return "";
  const std::uint64_t span =
      random() % 3 == 0 ? testing::edge_number(random) : std::uint64_t{1} << (random() % 2 ? 28 : 40);
  const std::size_t axis = random() % view.axes.size();
  view.axes[axis].size = span;
  view.axes[axis].stride = 0;
  shape = TensorShape(std::move(view));
  return fmt::format("a view whose axis {} spans {} at a stride of 0", axis, span);
}

// One tensor of the operator changed: its shape, its element type, a
// constant's data, or its shape declared as a view of stride 0.
std::string mutate_tensor(Executable& exe, std::mt19937_64& random, std::string& key) {
  const std::vector<TensorIndex> tensors = operator_tensors(exe);
  if (tensors.empty()) return "no change";
  const TensorIndex index = tensors[random() % tensors.size()];
  auto found = exe.low_level_ir.tensors.inner.find(index);
  if (found == exe.low_level_ir.tensors.inner.end()) return "no change";
  Tensor& tensor = found->second;
  const std::string what = fmt::format("tensor {}", index.inner);
  switch (random() % 5) {
    case 0:
      tensor.element_type = testing::edge_element_type(random);
      key = what + " element type";
      return fmt::format("{} element type = {}", what, display(tensor.element_type));
    case 1:
      if (tensor.has_buffer()) {
        const std::uint64_t size = tensor.buffer.size();
        const std::uint64_t to = random() % 2 ? size / 2 : size + 1 + random() % 64;
        std::vector<std::uint8_t> bytes(to, 0x5a);
        tensor.buffer = Buffer::from_vec(std::move(bytes));
        key = what + " data";
        return fmt::format("{} data of {} B", what, to);
      }
      [[fallthrough]];
    case 2:
      if (const std::string view = stride_0_view(tensor.shape, random); !view.empty()) {
        key = what + " stride 0";
        return what + " " + view;
      }
      [[fallthrough]];
    default: {
      const std::string change = mutate_shape(tensor.shape, random);
      key = what + " shape";
      return what + " " + change;
    }
  }
}

// ---- Grown tensors -------------------------------------------------------

// The axes of a shape whose sizes can be changed alone: labelled, lowered,
// plain and tagged shapes.
std::size_t axis_count(const TensorShape& shape) {
  if (const AxisSizeMap* map = shape.size_map()) return map->len();
  if (const auto* plain = shape.get_if<UnlabeledShape>()) return plain->sizes.size();
  if (const auto* tagged = shape.get_if<TaggedShape>()) return tagged->ndim();
  return 0;
}

std::uint64_t axis_size(const TensorShape& shape, std::size_t axis) {
  if (const AxisSizeMap* map = shape.size_map()) return map->entries()[axis].size;
  if (const auto* plain = shape.get_if<UnlabeledShape>()) return plain->sizes[axis];
  return shape.get_if<TaggedShape>()->axes()[axis].size;
}

void set_axis_size(TensorShape& shape, std::size_t axis, std::uint64_t size) {
  if (AxisSizeMap* map = shape.size_map()) {
    map->entries_mut()[axis].size = size;
  } else if (auto* plain = shape.get_if<UnlabeledShape>()) {
    std::vector<std::uint64_t> sizes(plain->sizes.begin(), plain->sizes.end());
    sizes[axis] = size;
    plain->sizes = nd::Shape(sizes);
  } else {
    shape.get_if<TaggedShape>()->axes_mut()[axis].size = size;
  }
}

std::optional<std::uint64_t> bytes_of(const Tensor& tensor) {
  try {
    return tensor.size_in_bytes();
  } catch (const Error&) {
    return std::nullopt;
  } catch (const Panic&) {
    return std::nullopt;
  }
}

// The bytes a sub-graph's tensors that hold no data declare, a nested
// graph's included; nothing for another kind.
std::uint64_t subgraph_bytes(const OperatorOption& op) {
  const auto* graph = op.get_if<OperatorOption::SubGraph>();
  if (graph == nullptr) return 0;
  std::uint64_t total = 0;
  for (const auto& [index, tensor] : graph->inner.tensors.inner)
    if (tensor.buffer.size() == 0) total = saturating_add(total, bytes_of(tensor).value_or(0));
  for (const Operator& inner : graph->inner.operators) total = saturating_add(total, subgraph_bytes(inner.option));
  return total;
}

std::uint64_t subgraph_bytes(const Executable& exe) {
  std::uint64_t total = 0;
  for (const Operator& op : exe.low_level_ir.external_operators)
    total = saturating_add(total, subgraph_bytes(op.option));
  return total;
}

// Axis `axis` of `tensor` grown so that it holds about `bytes`, a constant
// with data of its new size; "" when it cannot grow.
std::string grow_axis(Tensor& tensor, std::size_t axis, std::uint64_t bytes) {
  const std::optional<std::uint64_t> now = bytes_of(tensor);
  const std::uint64_t size = axis_size(tensor.shape, axis);
  if (!now || *now == 0 || size == 0 || bytes / *now < 2) return "";
  const std::uint64_t grown = size * (bytes / *now);
  set_axis_size(tensor.shape, axis, grown);
  if (tensor.buffer.size() != 0) {
    const std::optional<std::uint64_t> stored = bytes_of(tensor);
    if (!stored) return "";
    std::vector<std::uint8_t> data(*stored);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 % 251);
    tensor.buffer = Buffer::from_vec(std::move(data));
  }
  return fmt::format("axis {} = {}", axis, grown);
}

// The axes `tensor` has that `other` broadcasts (size 1 or absent there,
// right-aligned), the first of them.
std::optional<std::size_t> broadcast_axis(const Tensor& tensor, const Tensor& other) {
  const std::size_t n = axis_count(tensor.shape), m = axis_count(other.shape);
  for (std::size_t k = 1; k <= n; ++k) {
    const std::uint64_t mine = axis_size(tensor.shape, n - k);
    const std::uint64_t theirs = k <= m ? axis_size(other.shape, m - k) : 1;
    if (mine > 1 && theirs == 1) return n - k;
  }
  return std::nullopt;
}

// One growth of a sound instance: an axis of one of its operator's tensors,
// or the broadcast axes of two of its inputs together.
struct Growth {
  std::size_t seed = 0;
  std::size_t op = 0;
  TensorIndex tensor{};
  std::size_t axis = 0;
  std::optional<TensorIndex> partner;
};

std::vector<Growth> growths(const std::vector<CpuTaskSeed>& seeds, std::size_t rich) {
  std::vector<Growth> out;
  for (std::size_t s = 0; s < rich; ++s) {
    const LowLevelIr& lir = seeds[s].executable.low_level_ir;
    for (std::size_t op = 0; op < lir.external_operators.size(); ++op) {
      const OperatorOption& option = lir.external_operators[op].option;
      std::vector<TensorIndex> tensors = option.inputs();
      for (TensorIndex t : option.outputs())
        if (std::find(tensors.begin(), tensors.end(), t) == tensors.end()) tensors.push_back(t);
      for (const TensorIndex t : tensors)
        for (std::size_t axis = 0; axis < axis_count(lir.tensors.inner.at(t).shape); ++axis)
          out.push_back({s, op, t, axis, std::nullopt});
      const std::vector<TensorIndex> inputs = option.inputs();
      for (std::size_t a = 0; a < inputs.size(); ++a)
        for (std::size_t b = a + 1; b < inputs.size(); ++b) {
          const Tensor& x = lir.tensors.inner.at(inputs[a]);
          const Tensor& y = lir.tensors.inner.at(inputs[b]);
          if (inputs[a] != inputs[b] && broadcast_axis(x, y) && broadcast_axis(y, x))
            out.push_back({s, op, inputs[a], 0, inputs[b]});
        }
    }
  }
  return out;
}

// As a compiler sizes a slot: every model output fits its DRAM.
void fit_slot(Executable& exe) {
  constexpr std::uint64_t ALIGNMENT = sim::STAND_IN_SLOT_ALIGNMENT;
  for (const TensorIndex output : exe.low_level_ir.outputs)
    if (const std::optional<std::uint64_t> bytes = bytes_of(exe.low_level_ir.tensors.inner.at(output)))
      exe.description.dram_size = std::max(exe.description.dram_size, (*bytes + ALIGNMENT - 1) / ALIGNMENT * ALIGNMENT);
}

// The growth applied to `exe`; "<what> = <value>", or "no change".
std::string grow(Executable& exe, const Growth& g, std::string& key) {
  auto& tensors = exe.low_level_ir.tensors.inner;
  std::string change;
  if (!g.partner) {
    key = fmt::format("tensor {} grown", g.tensor.inner);
    const std::string grown = grow_axis(tensors.at(g.tensor), g.axis, GROWN_BYTES);
    change = grown.empty() ? "no change" : fmt::format("tensor {} {}", g.tensor.inner, grown);
  } else {
    key = fmt::format("tensors {} and {} broadcast", g.tensor.inner, g.partner->inner);
    Tensor& x = tensors.at(g.tensor);
    Tensor& y = tensors.at(*g.partner);
    const std::size_t x_axis = *broadcast_axis(x, y), y_axis = *broadcast_axis(y, x);
    const std::string a = grow_axis(x, x_axis, GROWN_BYTES / 2), b = grow_axis(y, y_axis, GROWN_BYTES / 2);
    change = fmt::format("tensor {} {}; tensor {} {}", g.tensor.inner, a.empty() ? "kept" : a, g.partner->inner,
                         b.empty() ? "kept" : b);
  }
  fit_slot(exe);
  return change;
}

// One to four payload bytes changed, the container rebuilt around them so
// that the decoder reads the change.
std::vector<std::uint8_t> flip_bytes(std::vector<std::uint8_t> payload, std::mt19937_64& random, std::string& change) {
  const int count = 1 + static_cast<int>(random() % 4);
  for (int k = 0; k < count && !payload.empty(); ++k) {
    const std::size_t at = random() % payload.size();
    testing::mutate_byte(payload[at], random());
    change += fmt::format("{}byte {} = {:#04x}", k ? ", " : "", at, payload[at]);
  }
  return make_container("enf", payload);
}

// The record a changed field belongs to ("Conv2d.padding" of
// "Conv2d.padding.top = 7"): a time limit met through one of its fields is
// met through its neighbours too, and costs the whole limit each time.
std::string field_family(const std::string& change) {
  const std::string path = change.substr(0, change.find(" = "));
  const std::size_t dot = path.rfind('.');
  return dot == std::string::npos || path.find('.') == dot ? path : path.substr(0, dot);
}

class Mutants {
 public:
  Mutants(const Config& config, bool embedded_models) {
    seeds_ = testing::rich_cpu_task_seeds(config);
    rich_ = seeds_.size();
    for (CpuTaskSeed& seed : testing::default_cpu_task_seeds(config)) seeds_.push_back(std::move(seed));
    defaults_end_ = seeds_.size();
    for (CpuTaskSeed& seed : testing::form_cpu_task_seeds(config, embedded_models)) seeds_.push_back(std::move(seed));
    for (std::size_t s = 0; s < seeds_.size(); ++s)
      for (std::size_t k = 0; k < seeds_[s].stretches.size(); ++k)
        for (std::size_t v = 0; v < seeds_[s].stretches[k].values.size(); ++v) stretches_.push_back({s, k, v});
    for (std::size_t s = 0; s < rich_; ++s) {
      const Executable& exe = seeds_[s].executable;
      for (std::size_t op = 0; op < exe.low_level_ir.external_operators.size(); ++op) {
        const std::size_t edges =
            testing::field_edges(exe.low_level_ir.external_operators[op].option, operator_tensors(exe));
        sweep_.push_back({s, op, sweep_count_});
        sweep_count_ += edges;
      }
    }
    growths_ = growths(seeds_, rich_);
  }

  const std::vector<CpuTaskSeed>& seeds() const { return seeds_; }
  std::uint64_t count() const {
    return seeds_.size() + sweep_count_ + growths_.size() + stretches_.size() + RANDOM_MUTANTS;
  }

  // The seeds as they are first; then each field of the sound instances at
  // each of its edges; then their grown tensors; then each stretch of a seed
  // at each of its values; then random mutants, half of them of the sound
  // instances and half of the kinds from their defaults.
  Mutant make(std::uint64_t i) const {
    Mutant m;
    if (i < seeds_.size()) {
      m.seed = i;
      m.change = "the seed";
      m.key = "the seed";
      m.inner_bytes = subgraph_bytes(seeds_[i].executable);
      m.container = sim::encode_executable_container(seeds_[i].executable);
      return m;
    }
    if (i - seeds_.size() < sweep_count_) {
      const std::uint64_t k = i - seeds_.size();
      const auto part = std::prev(std::upper_bound(sweep_.begin(), sweep_.end(), k,
                                                   [](std::uint64_t at, const SweepPart& p) { return at < p.first; }));
      m.seed = part->seed;
      Executable exe = seeds_[m.seed].executable;
      const std::vector<TensorIndex> tensors = operator_tensors(exe);
      m.change =
          testing::set_field_edge(exe.low_level_ir.external_operators[part->op].option, tensors, k - part->first);
      m.key = field_family(m.change);
      m.container = sim::encode_executable_container(exe);
      return m;
    }
    if (i - seeds_.size() - sweep_count_ < growths_.size()) {
      const Growth& g = growths_[i - seeds_.size() - sweep_count_];
      m.seed = g.seed;
      Executable exe = seeds_[m.seed].executable;
      m.change = grow(exe, g, m.key);
      m.inner_bytes = subgraph_bytes(exe);
      m.container = sim::encode_executable_container(exe);
      return m;
    }
    if (const StretchAt* stretched = stretch_at(i)) {
      const StretchAt& at = *stretched;
      const testing::SeedStretch& stretch = seeds_[at.seed].stretches[at.stretch];
      const std::uint64_t value = stretch.values[at.value];
      m.seed = at.seed;
      m.change = fmt::format("{} (n = {})", stretch.what, value);
      m.key = stretch.what;
      if (stretch.scales_work && stretch.first != 0)
        m.work_multiple = std::max<std::uint64_t>(1, value / stretch.first);
      Executable exe = stretch.make(value);
      m.inner_bytes = subgraph_bytes(exe);
      m.container = sim::encode_executable_container(exe);
      return m;
    }
    std::mt19937_64 random(SEED ^ (i * 0x9E3779B97F4A7C15ULL));
    m.seed = random() % 2 ? random() % rich_ : rich_ + random() % (defaults_end_ - rich_);
    Executable exe = seeds_[m.seed].executable;
    auto& operators = exe.low_level_ir.external_operators;
    Operator& op = operators[random() % operators.size()];
    const std::vector<TensorIndex> tensors = operator_tensors(exe);
    const auto field = [&] {
      const std::string change = testing::mutate_operator_field(op.option, tensors, random);
      m.key += (m.key.empty() ? "" : "; ") + field_family(change);
      return change;
    };
    const auto tensor = [&] {
      std::string key;
      const std::string change = mutate_tensor(exe, random, key);
      m.key += (m.key.empty() ? "" : "; ") + key;
      return change;
    };
    const std::uint64_t how = random() % 20;
    if (how < 8) {
      m.change = field();
    } else if (how < 14) {
      m.change = tensor();
    } else if (how < 18) {
      m.key = "bytes";
      m.inner_bytes = subgraph_bytes(exe);
      m.container = flip_bytes(encode_payload(exe), random, m.change);
      return m;
    } else if (how == 18) {
      m.change = field();
      m.change += "; " + tensor();
    } else if (random() % 2) {
      m.change = field();
      m.change += "; " + field();
    } else {
      m.key = "lists of tensors emptied";
      m.change = fmt::format("{} tensors of the lists dropped", testing::clear_tensor_lists(op.option));
    }
    m.inner_bytes = subgraph_bytes(exe);
    m.container = sim::encode_executable_container(exe);
    return m;
  }

  std::size_t seed_of(std::uint64_t i) const {
    return i < seeds_.size() ? i : stretch_at(i) ? stretch_at(i)->seed : make(i).seed;
  }
  std::string kind(std::uint64_t i) const {
    return std::string(seeds_[seed_of(i)].executable.low_level_ir.external_operators.front().option.name());
  }
  std::string key(std::uint64_t i) const {
    if (const StretchAt* at = stretch_at(i))
      return seeds_[at->seed].label + ": " + seeds_[at->seed].stretches[at->stretch].what;
    const Mutant m = make(i);
    return seeds_[m.seed].label + ": " + m.key;
  }
  std::string describe(std::uint64_t i) const {
    const Mutant m = make(i);
    return fmt::format("mutant {} of {}: {}", i, seeds_[m.seed].label, m.change);
  }

 private:
  // The edges of one operator of a sound instance, from sweep index `first` on.
  struct SweepPart {
    std::size_t seed = 0;
    std::size_t op = 0;
    std::uint64_t first = 0;
  };

  // Value `value` of stretch `stretch` of seed `seed`.
  struct StretchAt {
    std::size_t seed = 0;
    std::size_t stretch = 0;
    std::size_t value = 0;
  };
  // Mutant i's stretch, when it is one: known without making the mutant,
  // which for a widened filter takes a while.
  const StretchAt* stretch_at(std::uint64_t i) const {
    const std::uint64_t first = seeds_.size() + sweep_count_ + growths_.size();
    return i >= first && i - first < stretches_.size() ? &stretches_[i - first] : nullptr;
  }

  // The sound instances, then the kinds from their defaults, then the forms.
  std::vector<CpuTaskSeed> seeds_;
  std::size_t rich_ = 0;
  std::size_t defaults_end_ = 0;
  std::vector<StretchAt> stretches_;
  std::vector<SweepPart> sweep_;
  std::uint64_t sweep_count_ = 0;
  std::vector<Growth> growths_;
};

// ---- One case --------------------------------------------------------------

std::string where(const std::source_location& at) {
  std::string file = at.file_name();
  for (const char* root : {"/src/", "/sim/", "/tests/"})
    if (const std::size_t r = file.find(root); r != std::string::npos) {
      file = file.substr(r + 1);
      break;
    }
  return fmt::format("{}:{}", file, at.line());
}

std::string type_name(const std::exception& error) {
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(error).name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : typeid(error).name();
  std::free(name);
  return out;
}

// The unimplemented operators stop with "not yet implemented: <operator>",
// and the operators that need ATen stop as this build has none; an arm stops
// with "not implemented: " or "not yet implemented: " and the case for a case
// it does not compute.
std::string verdict_of_stop(const std::string& kind, const std::string& message) {
  static const char* const unimplemented[] = {
      "Not",          "Equal", "Less", "And", "Where", "GreaterOrEqual", "InstanceNormalization", "ScatterElements",
      "ConvTranspose"};
  for (const char* op : unimplemented)
    if (kind == op && message == std::string("not yet implemented: ") + op) return "unimplemented";
  if (message.find("is not supported without use_aten_ops feature") != std::string::npos) return "unimplemented";
  if (message.starts_with("not implemented") || message.starts_with("not yet implemented")) return "unsupported";
  return "stop";
}

// Values the arms compute with: small floats for the float kinds, any bytes
// for the rest.
HostBuffer generated_input(const TensorInfo& info, std::uint64_t size, std::mt19937_64& random) {
  HostBuffer buffer = HostBuffer::allocate(size);
  std::byte* data = buffer.data();
  if (info.element_type.kind() == ElementKind::Float32 && random() % 8 != 0) {
    for (std::uint64_t i = 0; i + 4 <= size; i += 4) {
      const float v = static_cast<float>(static_cast<int>(random() % 801) - 400) / 100.0F;
      std::memcpy(data + i, &v, 4);
    }
  } else {
    for (std::uint64_t i = 0; i < size; ++i) data[i] = static_cast<std::byte>(random());
  }
  return buffer;
}

// Runs every CPU task of the graph in task order, each on the buffers that
// came before it: the graph's own, those of earlier tasks, or generated.
CaseOutcome run_cpu_tasks(const TaskGraph& graph, std::uint64_t i) {
  std::mt19937_64 random(SEED + i);
  std::map<std::uint32_t, HostBuffer> buffers;
  for (const auto& [tensor, buffer] : graph.initial_host_buffers)
    if (graph.host_ready_tensors.contains(tensor)) buffers.emplace(tensor, buffer.clone());
  for (const GraphTask& task : graph.tasks) {
    if (!task.kind.is_cpu()) continue;
    const std::uint64_t op = std::get<TaskKind::Cpu>(task.kind.kind).op;
    const std::string kind = graph.cpu_operators.at(op).name;
    try {
      for (std::uint32_t tensor : task.inputs) {
        if (buffers.contains(tensor)) continue;
        const TensorInfo& info = graph.tensor_metadata.at(tensor);
        const std::uint64_t size = graph.size_in_bytes(tensor);
        // What no bound tied to this machine's memory lets through; below
        // that, an input larger than the cases are sized for is not run.
        if (size > machine_memory())
          return {"unbounded", kind,
                  fmt::format("registration accepts host-only input tensor {} of {} B", tensor, size)};
        if (size > HOST_INPUT_BOUND) return {"large", kind, fmt::format("input tensor {} of {} B", tensor, size)};
        buffers.emplace(tensor, generated_input(info, size, random));
      }
      // A run clones its task's template map.
      if (task.id >= graph.cpu_task_maps.size() || !graph.cpu_task_maps[task.id])
        return {"stop", kind, "a CPU task without a tensor map for it to clone"};
      std::unique_ptr<CpuTensorMap> map = graph.cpu_task_maps[task.id]->clone();
      for (std::uint32_t tensor : task.inputs) {
        try {
          map->set_tensor_buffer(tensor, buffers.at(tensor).bytes());
        } catch (const Error&) {
          // As a run does: the executor reports a missing input itself.
        }
      }
      for (CpuOutput& output : graph.cpu->calculate(op, *map)) buffers[output.tensor] = std::move(output.buffer);
    } catch (const Error& error) {
      return {"error", kind, error_chain(error)};
    } catch (const Panic& stop) {
      return {verdict_of_stop(kind, stop.message()), kind,
              fmt::format("panicked: {} ({})", stop.message(), where(stop.where()))};
    } catch (const std::exception& other) {
      return {"foreign", kind, fmt::format("{}: {}", type_name(other), other.what())};
    }
  }
  return {"ok", "", ""};
}

// The bytes the CPU tasks' tensors declare, each tensor once.
std::uint64_t declared_bytes(const TaskGraph& graph) {
  std::set<std::uint32_t> seen;
  std::uint64_t total = 0;
  for (const GraphTask& task : graph.tasks) {
    if (!task.kind.is_cpu()) continue;
    for (const std::vector<std::uint32_t>* list : {&task.inputs, &task.outputs})
      for (const std::uint32_t tensor : *list) {
        if (!seen.insert(tensor).second) continue;
        try {
          total = saturating_add(total, graph.size_in_bytes(tensor));
        } catch (const Error&) {
          // A size the graph cannot give counts nothing.
        }
      }
  }
  return total;
}

std::uint64_t heap_bound(std::uint64_t declared) {
  return saturating_add(HEAP_BASE, saturating_mul(declared, HEAP_PER_BYTE));
}

// One registration and run of the mutant; `declared` is set, and told to
// `on_declared`, once its graph stands.
CaseOutcome attempt(const Mutant& mutant, const std::string& seed_kind, std::uint64_t i,
                    std::optional<std::uint64_t>& declared,
                    const std::function<void(std::uint64_t)>& on_declared = {}) {
  static const Config device = small_device();
  CaseOutcome outcome;
  {
    std::optional<TaskGraph> graph;
    try {
      ModelSource source;
      source.data = std::make_shared<const std::vector<std::uint8_t>>(mutant.container);
      source.size = mutant.container.size();
      graph.emplace(testing::register_executable(mutant.container, source, device, 1));
    } catch (const Error& refusal) {
      outcome = {"refused", seed_kind, error_chain(refusal)};
      return outcome;
    } catch (const Panic& stop) {
      outcome = {"stop", seed_kind,
                 fmt::format("panicked at registration: {} ({})", stop.message(), where(stop.where()))};
      return outcome;
    } catch (const std::exception& other) {
      outcome = {"foreign", seed_kind, fmt::format("at registration: {}: {}", type_name(other), other.what())};
      return outcome;
    }
    declared = declared_bytes(*graph);
    if (on_declared) on_declared(*declared);
    outcome = run_cpu_tasks(*graph, i);
    if (outcome.kind.empty()) outcome.kind = seed_kind;
  }
  return outcome;
}

// What this machine measured before the mutants: each seed's least time
// and the bytes it declares, and what a byte of the probe took.
struct Pace {
  std::vector<std::chrono::microseconds> seed_time;
  std::vector<std::uint64_t> seed_bytes;
  double probe_ns_per_byte = 0;

  double ns_per_byte() const { return std::max(TIME_NS_PER_BYTE_FLOOR, PER_BYTE_MULTIPLE * probe_ns_per_byte); }
  // What a mutant of `seed` declaring `bytes` may take.
  std::chrono::milliseconds time_bound(std::size_t seed, std::uint64_t bytes) const {
    const std::uint64_t grown = bytes > seed_bytes[seed] ? bytes - seed_bytes[seed] : 0;
    const double ns = static_cast<double>(grown) * ns_per_byte();
    const auto per_bytes =
        std::chrono::milliseconds(ns >= 1e15 ? std::uint64_t{1'000'000'000} : static_cast<std::uint64_t>(ns / 1e6));
    return TIME_FLOOR + std::chrono::ceil<std::chrono::milliseconds>(seed_time[seed] * SEED_MULTIPLE) + per_bytes;
  }
  // The watchdog's: twice what a case of its seed grown by one tensor may take.
  std::chrono::milliseconds case_time(std::size_t seed) const {
    return std::max<std::chrono::milliseconds>(CASE_TIME,
                                               2 * time_bound(seed, saturating_add(seed_bytes[seed], GROWN_BYTES)));
  }
};

// One registration and run of the mutant, timed, and the heap it held.
struct Attempted {
  CaseOutcome outcome;
  std::optional<std::uint64_t> declared;
  std::uint64_t peak = 0;
  std::chrono::microseconds took{0};
};

Attempted timed_attempt(const Mutant& mutant, const std::string& seed_kind, std::uint64_t i,
                        const std::function<void(std::uint64_t)>& on_declared = {}) {
  using Clock = std::chrono::steady_clock;
  Attempted a;
  const auto began = Clock::now();
  a.peak = testing::peak_heap_of([&] { a.outcome = attempt(mutant, seed_kind, i, a.declared, on_declared); });
  a.took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - began);
  return a;
}

// A registered sub-graph's own tensors are declared too.
std::uint64_t mutant_bytes(const Mutant& mutant, const std::optional<std::uint64_t>& declared) {
  return declared ? saturating_add(*declared, mutant.inner_bytes) : 0;
}

// An answer must come within the time its seed took on this machine and
// the heap its declared tensors justify; a registration's refusal within
// those of none.
CaseOutcome run_mutant(const Mutants& mutants, const Pace& pace, std::uint64_t i) {
  using std::chrono::milliseconds;
  const auto began = std::chrono::steady_clock::now();
  const Mutant mutant = mutants.make(i);
  const std::string seed_kind = mutants.kind(i);
  const bool ended_by_time_limit = mutants.seeds()[mutant.seed].ended_by_time_limit;
  // Work its tensors do not show is its seed's run that many times over.
  const auto bound_of = [&](std::uint64_t bytes) {
    const auto repeated = std::chrono::ceil<milliseconds>(pace.seed_time[mutant.seed] * SEED_MULTIPLE *
                                                          static_cast<std::int64_t>(mutant.work_multiple - 1));
    return pace.time_bound(mutant.seed, bytes) + repeated + (ended_by_time_limit ? EMBEDDED_HOLD : milliseconds(0));
  };
  // Once its graph stands, the case may take three times its bound before
  // the watchdog ends it: what it declares may be more than its seed grown.
  const Attempted first = timed_attempt(mutant, seed_kind, i, [&](std::uint64_t declared) {
    testing::extend_case_time(3 * bound_of(saturating_add(declared, mutant.inner_bytes)));
  });
  const CaseOutcome& outcome = first.outcome;
  if (!is_answer(outcome.verdict)) return outcome;
  if (!ended_by_time_limit && outcome.verdict == "error" && outcome.message.find(TIME_LIMIT_END) != std::string::npos)
    return {"overrun", outcome.kind, outcome.message};
  const std::uint64_t bytes = mutant_bytes(mutant, first.declared);
  if (first.peak > heap_bound(bytes))
    return {
        "memory", outcome.kind,
        fmt::format("held {} B of heap for {} B of declared tensors, past {} B", first.peak, bytes, heap_bound(bytes))};
  const milliseconds bound = bound_of(bytes);
  auto took = std::chrono::duration_cast<milliseconds>(first.took);
  if (took > bound) {
    // A loaded machine may hold one run up: slow is when a second run is too.
    testing::extend_case_time(std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - began) +
                              3 * bound);
    took = std::min(took, std::chrono::duration_cast<milliseconds>(timed_attempt(mutant, seed_kind, i).took));
    if (took > bound)
      return {"slow", outcome.kind,
              fmt::format("took {} ms for {} B of declared tensors, past {} ms (its seed {} ms for {} B; {}: {})",
                          took.count(), bytes, bound.count(),
                          std::chrono::duration_cast<milliseconds>(pace.seed_time[mutant.seed]).count(),
                          pace.seed_bytes[mutant.seed], outcome.verdict, outcome.message.substr(0, 200))};
  }
  return outcome;
}

// The probe of what a byte costs: an element-wise Add of `elements` floats
// a tensor, its inputs generated.
Executable probe_executable(std::uint64_t elements) {
  TensorMap tensors;
  for (const std::uint64_t t : {1, 2, 3})
    tensors.inner.emplace(
        TensorIndex{t}, Tensor(TensorShape(UnlabeledShape{nd::Shape({elements})}), ElementType(ElementKind::Float32)));
  return testing::cpu_operators_executable(
      tavrin_config(), std::move(tensors),
      {OperatorOption(OperatorOption::Add{TensorIndex{1}, TensorIndex{2}, TensorIndex{3}})});
}

// Each seed SEED_RUNS times, then the probe small and grown as often, each
// run in a child as the mutants are; what they took makes the pace.
class PaceRuns {
 public:
  explicit PaceRuns(const Mutants& mutants) : mutants_(mutants) {
    for (const std::uint64_t elements : {std::uint64_t{16}, GROWN_BYTES / 4}) {
      Mutant probe;
      probe.seed = mutants.seeds().size();
      probe.change = fmt::format("the probe of {} elements", elements);
      probe.key = probe.change;
      probe.container = sim::encode_executable_container(probe_executable(elements));
      probes_.push_back(std::move(probe));
    }
  }

  std::uint64_t count() const { return (mutants_.seeds().size() + probes_.size()) * SEED_RUNS; }
  // Run i: its verdict, and "<microseconds> <declared bytes>" for its message.
  CaseOutcome run(std::uint64_t i) const {
    const std::uint64_t which = i / SEED_RUNS;
    const bool seed = which < mutants_.seeds().size();
    const Mutant mutant = seed ? mutants_.make(which) : probes_[which - mutants_.seeds().size()];
    const Attempted a = timed_attempt(mutant, seed ? mutants_.kind(which) : "Add", which);
    return {a.outcome.verdict, a.outcome.kind, fmt::format("{} {}", a.took.count(), mutant_bytes(mutant, a.declared))};
  }
  std::string describe(std::uint64_t i) const {
    const std::uint64_t which = i / SEED_RUNS;
    return which < mutants_.seeds().size() ? mutants_.describe(which) : probes_[which - mutants_.seeds().size()].change;
  }
  std::string kind(std::uint64_t i) const {
    const std::uint64_t which = i / SEED_RUNS;
    return which < mutants_.seeds().size() ? mutants_.kind(which) : "Add";
  }

  // The least time of each, from the runs' outcomes; nothing where none answered.
  Pace pace(const std::vector<CaseOutcome>& runs) const {
    const std::size_t n = mutants_.seeds().size() + probes_.size();
    std::vector<std::optional<std::chrono::microseconds>> least(n);
    std::vector<std::uint64_t> bytes(n, 0);
    for (std::uint64_t i = 0; i < runs.size(); ++i) {
      if (!is_answer(runs[i].verdict) || runs[i].verdict == "skipped") continue;
      std::istringstream fields(runs[i].message);
      std::int64_t us = 0;
      std::uint64_t declared = 0;
      if (!(fields >> us >> declared)) continue;
      std::optional<std::chrono::microseconds>& at = least[i / SEED_RUNS];
      at = std::min(at.value_or(std::chrono::microseconds::max()), std::chrono::microseconds(us));
      bytes[i / SEED_RUNS] = declared;
    }
    Pace out;
    for (std::size_t s = 0; s < mutants_.seeds().size(); ++s) {
      out.seed_time.push_back(least[s].value_or(std::chrono::microseconds(0)));
      out.seed_bytes.push_back(bytes[s]);
    }
    const std::size_t small = mutants_.seeds().size(), grown = small + 1;
    if (least[small] && least[grown] && bytes[grown] > bytes[small])
      out.probe_ns_per_byte = std::max(0.0, 1e3 * static_cast<double>((*least[grown] - *least[small]).count()) /
                                                static_cast<double>(bytes[grown] - bytes[small]));
    return out;
  }

 private:
  const Mutants& mutants_;
  std::vector<Mutant> probes_;
};

// ---- The test ----------------------------------------------------------------

// A finding's place in the report: its verdict and message with the numbers
// and lists left out, so that one fault met with many values, or by many
// kinds, counts once.
std::string finding_key(const CaseOutcome& outcome) {
  std::string bare;
  int depth = 0;
  for (char c : outcome.message) {
    if (c == '[' && depth++ == 0) bare += "[..]";
    if (depth == 0) bare += c;
    if (c == ']' && depth > 0) --depth;
  }
  // A run of number characters with a digit in it, and the float words, read as one '#'.
  const auto number_char = [](char c) {
    return (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '+' || c == 'e';
  };
  std::string text = outcome.verdict + ": ";
  for (std::size_t at = 0; at < bare.size();) {
    std::size_t end = at;
    while (end < bare.size() && number_char(bare[end])) ++end;
    const std::string run = bare.substr(at, end - at);
    if (run.find_first_of("0123456789") != std::string::npos) {
      text += '#';
      at = end;
      continue;
    }
    bool word = false;
    for (const char* special : {"inf", "NaN", "nan"})
      if (bare.compare(at, std::strlen(special), special) == 0) {
        if (text.ends_with('-')) text.pop_back();
        text += '#';
        at += std::strlen(special);
        word = true;
        break;
      }
    if (!word) text += bare[at++];
  }
  // Axis labels, alone ("`H`") or in a shape's text ("NxCxHxW"): one lookup
  // fault, whichever label it misses.
  static const std::regex label_chain(R"(\b[A-Z][a-z]?(x[A-Z][a-z]?)+\b)");
  static const std::regex one_label("`[A-Za-z]+`");
  return std::regex_replace(std::regex_replace(text, label_chain, "<axes>"), one_label, "`..`");
}

// Whether ONNX Runtime's library loads, asked in a child so that this
// process, which forks the cases, loads nothing of it.
bool onnxruntime_loads() {
  const pid_t child = ::fork();
  if (child == 0) {
    try {
      (void)onnxruntime_api();
    } catch (const Error&) {
      std::_Exit(1);
    }
    std::_Exit(0);
  }
  int status = 0;
  return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

TEST(CpuTaskMutation, MutantsRunOrAreAnsweredWithAnError) {
  // The embedded models' cases need ONNX Runtime's library; as the
  // operator's own tests, they are left out without it unless it is required.
  const bool embedded_models = onnxruntime_loads();
  if (!embedded_models) {
    const char* required = std::getenv("HALCYTE_REQUIRE_ONNXRUNTIME");
    if (required != nullptr && std::string_view(required) == "1") {
      FAIL() << "ONNX Runtime does not load from " << onnxruntime_library_path();
    }
    std::cout << "[cpu task mutants] without ONNX Runtime (" << onnxruntime_library_path()
              << " does not load): the embedded models' cases are left out\n";
  }
  const Mutants mutants(tavrin_config(), embedded_models);
  // First what this machine takes: the seeds and the probe, in children.
  const PaceRuns pace_runs(mutants);
  testing::ForkedCases runs;
  runs.count = pace_runs.count();
  runs.workers = WORKERS;
  runs.case_time = CASE_TIME * 5;
  runs.case_memory = CASE_MEMORY;
  runs.run = [&](std::uint64_t i) { return pace_runs.run(i); };
  runs.describe = [&](std::uint64_t i) { return pace_runs.describe(i); };
  runs.kind = [&](std::uint64_t i) { return pace_runs.kind(i); };
  const auto paced_from = std::chrono::steady_clock::now();
  const Pace pace = pace_runs.pace(testing::run_forked_cases(runs));
  {
    std::vector<std::chrono::microseconds> times = pace.seed_time;
    std::sort(times.begin(), times.end());
    std::cout << fmt::format(
        "[cpu task mutants] {} seeds' least times (of {} runs, {:.1f} s): median {:.1f} ms, slowest {:.1f} ms; the "
        "probe {:.1f} ns a byte, a grown byte allowed {:.0f} ns\n",
        times.size(), SEED_RUNS, std::chrono::duration<double>(std::chrono::steady_clock::now() - paced_from).count(),
        1e-3 * static_cast<double>(times[times.size() / 2].count()), 1e-3 * static_cast<double>(times.back().count()),
        pace.probe_ns_per_byte, pace.ns_per_byte());
  }
  testing::ForkedCases cases;
  cases.count = mutants.count();
  cases.workers = WORKERS;
  cases.case_time = CASE_TIME;
  cases.time_of = [&](std::uint64_t i) { return pace.case_time(mutants.seed_of(i)); };
  cases.case_memory = CASE_MEMORY;
  cases.run = [&](std::uint64_t i) { return run_mutant(mutants, pace, i); };
  cases.describe = [&](std::uint64_t i) { return mutants.describe(i); };
  cases.kind = [&](std::uint64_t i) { return mutants.kind(i); };
  cases.key = [&](std::uint64_t i) { return mutants.key(i); };
  const std::vector<CaseOutcome> outcomes = testing::run_forked_cases(cases);

  // The sound instances and the forms that compute do so as they stand.
  for (std::size_t s = 0; s < mutants.seeds().size(); ++s) {
    const CpuTaskSeed& seed = mutants.seeds()[s];
    const bool embedded =
        seed.executable.low_level_ir.external_operators.front().option.is<OperatorOption::OnnxRuntime>();
    if (seed.computes && (embedded_models || !embedded)) {
      EXPECT_EQ(outcomes[s].verdict, "ok") << seed.label << ": " << outcomes[s].message;
    }
  }

  std::map<std::string, std::uint64_t> verdicts;
  struct Finding {
    std::uint64_t first = 0;
    std::uint64_t count = 0;
    std::set<std::string> kinds;
    const KnownFinding* known = nullptr;
  };
  std::map<std::string, Finding> findings;
  std::set<const KnownFinding*> seen;
  for (std::uint64_t i = 0; i < outcomes.size(); ++i) {
    const CaseOutcome& outcome = outcomes[i];
    ++verdicts[outcome.verdict];
    if (is_answer(outcome.verdict)) continue;
    const KnownFinding* entry = known(outcome.kind, outcome.verdict + ": " + outcome.message);
    // Known and new cases of one message are apart: a kind the entry does not name is news.
    const std::string key = (entry ? "known " : "new ") + finding_key(outcome);
    auto [it, fresh] = findings.try_emplace(key, Finding{i, 0, {}, entry});
    ++it->second.count;
    it->second.kinds.insert(outcome.kind);
    if (entry) seen.insert(entry);
  }
  std::string summary;
  for (const auto& [verdict, count] : verdicts) summary += fmt::format(" {} {},", verdict, count);
  // How close the cases that were answered came to the time limit.
  const auto slowest = std::max_element(outcomes.begin(), outcomes.end(), [](const auto& a, const auto& b) {
    return (is_answer(a.verdict) ? a.took : a.took.zero()) < (is_answer(b.verdict) ? b.took : b.took.zero());
  });
  std::cout << "[cpu task mutants]" << summary << " " << findings.size() << " distinct findings; the slowest answer "
            << slowest->took.count() / 1000 << " ms ("
            << mutants.describe(static_cast<std::uint64_t>(slowest - outcomes.begin())) << ")\n";
  // Answers that came near the limit: the kinds whose cases a slower machine
  // may see end past their time.
  for (std::uint64_t i = 0; i < outcomes.size(); ++i)
    if (is_answer(outcomes[i].verdict) && outcomes[i].took * 4 > cases.time_of(i))
      std::cout << fmt::format("  slow {} ms: {}\n", outcomes[i].took.count() / 1000, mutants.describe(i));
  int reported = 0;
  for (const auto& [key, finding] : findings) {
    const CaseOutcome& outcome = outcomes[finding.first];
    std::string kinds;
    for (const std::string& kind : finding.kinds) kinds += (kinds.empty() ? "" : ", ") + kind;
    const std::string line = fmt::format("x{} [{}] {}: {}\n    first: {}", finding.count, kinds, outcome.verdict,
                                         outcome.message, mutants.describe(finding.first));
    std::cout << (finding.known ? fmt::format("  known ({}) ", finding.known->cause) : std::string("  NEW ")) << line
              << "\n";
    if (!finding.known && reported++ < 60) ADD_FAILURE() << line;
  }
  // The specified stops of cases an arm does not compute, for the record:
  // one line per place.
  std::map<std::string, std::pair<std::uint64_t, std::set<std::string>>> unsupported;
  for (std::uint64_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i].verdict != "unsupported") continue;
    const std::string& message = outcomes[i].message;
    unsupported.try_emplace(message.substr(message.rfind(" (")), i, std::set<std::string>{})
        .first->second.second.insert(outcomes[i].kind);
  }
  for (const auto& [place, first_and_kinds] : unsupported) {
    std::string kinds;
    for (const std::string& kind : first_and_kinds.second) kinds += (kinds.empty() ? "" : ", ") + kind;
    std::cout << fmt::format("  specified [{}] {}\n", kinds, outcomes[first_and_kinds.first].message.substr(0, 160));
  }
  for (const KnownFinding& entry : KNOWN_FINDINGS)
    if (!seen.contains(&entry) && (entry.form == Form::Any || entry.form == BUILD_FORM))
      std::cout << "  no longer met (its entry can go): [" << entry.kinds << "] " << entry.message << " | "
                << entry.site << "\n";
}

}  // namespace
}  // namespace halcyte
