/*
 * Carries finished span records from a tracer through its provider to the span processors and on
 * to their exporters. The simple processor exports under its own lock; the batch processor fills a
 * queue under a mutex, and its worker drains it, releasing the mutex during each export. Flushes
 * are matched to the worker's passes by two counters, and shut-down raises a flag, wakes the
 * worker and joins it.
 */
#include "tracing/pipeline.hpp"

#include <algorithm>
#include <random>

#include <fmt/format.h>

#include "base/error.hpp"
#include "tracing/span.hpp"

namespace halcyte::tracing {
namespace {

std::mt19937_64& generator() {
  thread_local std::mt19937_64 g = [] {
    std::random_device device;
    std::seed_seq seed{device(), device(), device(), device()};
    return std::mt19937_64(seed);
  }();
  return g;
}

std::uint64_t nonzero_random() {
  std::uint64_t v = 0;
  while (v == 0) v = generator()();
  return v;
}

}  // namespace

// A non-zero low half is enough to keep the whole id non-zero, so the high half may be any value.
TraceId random_trace_id() { return {generator()(), nonzero_random()}; }

std::uint64_t random_span_id() { return nonzero_random(); }

std::string attribute_text(const AttributeValue& value) {
  return std::visit([](const auto& v) { return Value(v).text(); }, value);
}

void SpanRecord::set_attribute(std::string key, AttributeValue value) {
  for (auto& [k, v] : attributes) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  attributes.emplace_back(std::move(key), std::move(value));
}

// The pointer leads into the `attributes` vector, so adding an attribute may invalidate it.
const AttributeValue* SpanRecord::attribute(std::string_view key) const {
  for (const auto& [k, v] : attributes)
    if (k == key) return &v;
  return nullptr;
}

void report_pipeline_error(std::string_view message) { HALCYTE_EVENT(Level::Warn, PIPELINE_TARGET, "{}", message); }

// ---- Simple processor ------------------------------------------------------------

SimpleSpanProcessor::SimpleSpanProcessor(std::unique_ptr<SpanExporter> exporter) : exporter_(std::move(exporter)) {}

SimpleSpanProcessor::~SimpleSpanProcessor() { shutdown(); }

void SimpleSpanProcessor::on_end(SpanRecord record) {
  std::lock_guard lock(mutex_);
  if (!exporter_) return;
  std::vector<SpanRecord> one;
  one.push_back(std::move(record));
  if (const ExportResult result = exporter_->export_batch(std::move(one)); !result.ok())
    report_pipeline_error(result.error);
}

void SimpleSpanProcessor::shutdown() {
  std::lock_guard lock(mutex_);
  if (!exporter_) return;
  if (const ExportResult result = exporter_->shutdown(); !result.ok()) report_pipeline_error(result.error);
  // The null exporter makes a later `on_end` or a second shut-down, such as the destructor's,
  // return early.
  exporter_.reset();
}

// ---- Batch processor -------------------------------------------------------------

namespace {
// Runs before the worker starts. With a batch size of 0 the worker's wait condition would always
// hold while its batches stayed empty.
BatchConfig checked(BatchConfig config) {
  if (config.max_queue_size == 0 || config.max_export_batch_size == 0)
    throw Error(fmt::format("invalid span batch settings: queue size {} and export batch size {} must be at least 1",
                            config.max_queue_size, config.max_export_batch_size));
  return config;
}
}  // namespace

// A batch larger than the queue could never fill, so the size is capped: a queue of 100 with
// batches of 512 exports 100 at a time.
BatchSpanProcessor::BatchSpanProcessor(std::unique_ptr<SpanExporter> exporter, BatchConfig config)
    : config_(checked(config)),
      batch_size_(std::min(config.max_export_batch_size, config.max_queue_size)),
      exporter_(std::move(exporter)) {
  worker_ = std::thread([this] { run(); });
}

BatchSpanProcessor::~BatchSpanProcessor() { shutdown(); }

void BatchSpanProcessor::on_end(SpanRecord record) {
  std::unique_lock lock(mutex_);
  if (stopping_) return;
  if (queue_.size() >= config_.max_queue_size) {
    ++dropped_total_;
    ++dropped_unreported_;
    return;
  }
  queue_.push_back(std::move(record));
  // Equality signals once, as the queue reaches a full batch. Records beyond that need no signal,
  // because the worker keeps taking full batches before it waits again.
  const bool full_batch = queue_.size() == batch_size_;
  lock.unlock();
  if (full_batch) wake_.notify_one();
}

bool BatchSpanProcessor::force_flush(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  if (finished_) return true;
  // The ticket numbers this request; the wait ends once a pass that began at or after it has
  // completed, or once the worker has finished.
  const std::uint64_t ticket = ++flush_requested_;
  wake_.notify_one();
  return flushed_.wait_for(lock, timeout, [&] { return flush_done_ >= ticket || finished_; });
}

void BatchSpanProcessor::shutdown() {
  {
    // The flag changes under the mutex so that the worker cannot miss the wake-up between testing
    // its condition and going to sleep.
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_one();
  std::call_once(join_once_, [this] { worker_.join(); });
}

std::uint64_t BatchSpanProcessor::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_total_;
}

// Called by the worker with the mutex released; the batch is empty when there are only drops to
// report.
void BatchSpanProcessor::export_batch(std::vector<SpanRecord> batch, std::uint64_t dropped) {
  if (dropped != 0)
    report_pipeline_error(
        fmt::format("{} spans were dropped: the span queue was full ({} spans)", dropped, config_.max_queue_size));
  if (batch.empty()) return;
  const std::size_t size = batch.size();
  const auto start = std::chrono::steady_clock::now();
  const ExportResult result = exporter_->export_batch(std::move(batch));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (!result.ok()) report_pipeline_error(fmt::format("exporting {} spans failed: {}", size, result.error));
  if (took > config_.max_export_timeout)
    report_pipeline_error(fmt::format("exporting {} spans took {} ms, longer than the export timeout of {} ms", size,
                                      took.count(), config_.max_export_timeout.count()));
}

void BatchSpanProcessor::run() {
  set_thread_name("span-processor");
  std::unique_lock lock(mutex_);
  auto deadline = std::chrono::steady_clock::now() + config_.scheduled_delay;
  for (;;) {
    wake_.wait_until(lock, deadline,
                     [&] { return stopping_ || flush_requested_ != flush_done_ || queue_.size() >= batch_size_; });
    const bool timer = std::chrono::steady_clock::now() >= deadline;
    // Taken before exporting, so a flush requested during an export gets a higher number and is
    // served by the next pass.
    const std::uint64_t flush_ticket = flush_requested_;
    // On a timer or a flush: what is queued now, in batches; on stop:
    // everything; otherwise full batches only.
    std::size_t owed = (timer || flush_ticket != flush_done_) ? queue_.size() : 0;
    for (;;) {
      std::size_t take = std::min(batch_size_, queue_.size());
      // With batches of 4 and 10 records queued, a timer pass takes 4, 4 and 2; a pass woken by a
      // full batch takes 4 and 4 and leaves 2 waiting.
      if (!stopping_ && owed == 0 && take < batch_size_) take = 0;
      const std::uint64_t dropped = std::exchange(dropped_unreported_, 0);
      if (take == 0 && dropped == 0) break;
      std::vector<SpanRecord> batch;
      batch.reserve(take);
      for (std::size_t i = 0; i < take; ++i) {
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      // Records that arrive during an export can join the last batch, so it may exceed what is
      // owed; the minimum keeps the unsigned count from wrapping.
      owed -= std::min(owed, take);
      lock.unlock();
      export_batch(std::move(batch), dropped);
      lock.lock();
    }
    if (flush_ticket != flush_done_) {
      flush_done_ = flush_ticket;
      flushed_.notify_all();
    }
    // The mutex is held from the inner loop's exit to here, so stopping at this point means the
    // queue is empty, and `on_end` accepts nothing more.
    if (stopping_) break;
    // Only a timer pass moves the deadline; passes for full batches or flushes leave it as it was.
    if (timer) deadline = std::chrono::steady_clock::now() + config_.scheduled_delay;
  }
  lock.unlock();
  if (const ExportResult result = exporter_->shutdown(); !result.ok()) report_pipeline_error(result.error);
  exporter_.reset();
  lock.lock();
  finished_ = true;
  flushed_.notify_all();
}

// ---- Provider --------------------------------------------------------------------

TracerProvider::TracerProvider(std::vector<std::unique_ptr<SpanProcessor>> processors)
    : processors_(std::move(processors)) {}

TracerProvider::~TracerProvider() { shutdown(); }

void TracerProvider::on_end(SpanRecord record) {
  // Each processor but the last gets a copy; the last takes the record itself.
  for (std::size_t i = 0; i + 1 < processors_.size(); ++i) processors_[i]->on_end(record);
  if (!processors_.empty()) processors_.back()->on_end(std::move(record));
}

bool TracerProvider::force_flush(std::chrono::milliseconds timeout) {
  bool all = true;
  // The call stands before `&& all` so that one timeout does not skip the remaining processors.
  // The timeout applies to each in turn: two processors given 5 s may take 10 s.
  for (const auto& processor : processors_) all = processor->force_flush(timeout) && all;
  return all;
}

void TracerProvider::shutdown() {
  std::call_once(shutdown_once_, [this] {
    for (const auto& processor : processors_) processor->shutdown();
  });
}

void Tracer::end_span(SpanRecord record) const {
  // The locked pointer keeps the provider alive until `on_end` returns.
  if (const std::shared_ptr<TracerProvider> provider = provider_.lock()) provider->on_end(std::move(record));
}

}  // namespace halcyte::tracing
