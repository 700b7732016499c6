#include "npu_utils/graphviz.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string_view>

#include "base/panic.hpp"

namespace halcyte {
namespace {

constexpr std::string_view DOT_HEADER = "digraph DAG {\nrankdir=TB;\n";
constexpr std::string_view DOT_FOOTER = "}\n";

std::error_code last_error() { return {errno, std::generic_category()}; }

std::error_code write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace

std::error_code dump_dot_graph(const DotGraph& graph) {
  if (graph.enabled == 0) return {};
  const std::filesystem::path path(graph.path);
  if (path.has_parent_path()) {
    // A failure here shows up as the open error below.
    std::error_code ignored;
    std::filesystem::create_directories(path.parent_path(), ignored);
  }
  const int fd = ::open(graph.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return last_error();
  std::error_code error = write_all(fd, DOT_HEADER);
  if (!error) error = write_all(fd, graph.body);
  if (!error) error = write_all(fd, DOT_FOOTER);
  // A failed close can lose written data; report it rather than success.
  if (::close(fd) != 0 && !error) error = last_error();
  return error;
}

struct DotGraphHandle::Holder {
  std::mutex mutex;
  DotGraph graph;

  ~Holder() {
    // The last reference is gone: no other handle can hold the mutex.
    (void)dump_dot_graph(graph);
  }
};

DotGraphHandle::DotGraphHandle() : holder_(std::make_shared<Holder>()) {}

DotGraphHandle& DotGraphHandle::operator=(DotGraphHandle other) noexcept {
  // `other` takes the old holder and dumps it when it ends.
  holder_.swap(other.holder_);
  return *this;
}

DotGraphHandle::~DotGraphHandle() {
  if (!holder_) return;
  {
    std::lock_guard<std::mutex> guard(holder_->mutex);
    (void)dump_dot_graph(holder_->graph);
  }
  holder_.reset();
}

DotGraphHandle::Locked DotGraphHandle::lock() const {
  check(holder_ != nullptr, "holder_ != nullptr");
  return Locked(holder_->mutex, holder_->graph);
}

}  // namespace halcyte
